// Data runs: where the pieces of a non-resident NTFS attribute lie on the volume.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

struct DataRun {
  static constexpr uint32_t kSparse = 0;
  static constexpr uint32_t kAllocated = 1;
  // A stretch of a stream that none of its records describes (its extension record is lost): reads as zeros
  // that count as unreadable. Never decoded from a run list.
  static constexpr uint32_t kMissing = 2;
  // Clusters of a deleted file's stream that another file holds now (the volume's bitmap marks them in use):
  // read as zeros that count as overwritten. Never decoded from a run list.
  static constexpr uint32_t kReused = 3;

  uint32_t kind = kAllocated;
  uint64_t cluster = 0;  // first cluster, counted from the volume's start (allocated runs only)
  uint64_t count = 0;    // length in clusters

  bool allocated() const { return kind == kAllocated; }
  bool operator==(const DataRun&) const = default;
};

// Decodes a run list (the bytes from an attribute's run-list offset to the attribute's end). Decoding stops,
// keeping the runs so far, at the terminating zero header, at a field wider than eight bytes, at a run that
// would pass the end of the bytes, and at a cluster that would become negative or wrap around.
std::vector<DataRun> decode_data_runs(std::span<const std::byte> bytes);

// The runs that a volume of `cluster_count` clusters can hold: the list is cut before the first run that
// reaches past the volume's end or would make the runs cover more clusters than the volume has.
std::vector<DataRun> runs_within_volume(std::span<const DataRun> runs, uint64_t cluster_count);

// Clusters covered by the runs, sparse runs included; saturates instead of wrapping.
uint64_t run_clusters(std::span<const DataRun> runs);

}  // namespace velmora
