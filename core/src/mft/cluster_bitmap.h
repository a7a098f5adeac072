// The volume's cluster bitmap ($Bitmap, record 6): which clusters some file holds now. A deleted file's
// clusters that the bitmap marks in use were taken by a later file and hold its bytes, not the deleted one's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mft/ntfs_volume.h"
#include "ntfs/ntfs_runs.h"

namespace velmora {

class ClusterBitmap {
 public:
  // `bits`: bit c % 8 of byte c / 8 set for cluster c in use; it must cover `cluster_count` clusters.
  ClusterBitmap(std::vector<std::byte> bits, uint64_t cluster_count);

  uint64_t cluster_count() const { return clusters_; }
  // Clusters of [first, first + count) that are in use; clusters past the volume are not counted.
  uint64_t in_use(uint64_t first, uint64_t count) const;
  // The first cluster of [first, end) whose use differs from that of `first`; `end` (at most the volume's
  // end) when none does.
  uint64_t same_use_until(uint64_t first, uint64_t end) const;

 private:
  std::vector<std::byte> bits_;
  uint64_t clusters_ = 0;
};

// The bitmap of the volume, read whole from record 6; nothing when that record cannot be read, is not the
// volume's $Bitmap, or any of its bytes cannot be read: a bitmap known in part would judge clusters wrongly.
std::optional<ClusterBitmap> read_cluster_bitmap(NtfsVolume& volume);

// How many clusters the allocated runs of a stream hold, and how many of those are in use now.
struct ClusterUse {
  uint64_t clusters = 0;
  uint64_t taken = 0;
  bool any_taken() const { return taken > 0; }
  bool all_taken() const { return clusters > 0 && taken == clusters; }
};
ClusterUse cluster_use(const ClusterBitmap& bitmap, std::span<const DataRun> runs);

// The runs with every stretch of allocated clusters that the bitmap marks in use turned into
// DataRun::kReused (its clusters kept), so that a read gives zeros there instead of another file's bytes.
std::vector<DataRun> mark_reused_runs(const ClusterBitmap& bitmap, std::span<const DataRun> runs);

// The share of the clusters taken, 1 to 100 when any is and 99 at most while one is still free.
uint8_t reused_percent(const ClusterUse& use);

// A confidence scaled to the share of clusters still free: unchanged when none is taken, 0 when all are.
uint8_t reused_confidence(uint8_t confidence, const ClusterUse& use);

}  // namespace velmora
