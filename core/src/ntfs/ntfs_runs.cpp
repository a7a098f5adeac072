/*
 * Turns NTFS run lists into runs with absolute cluster numbers and measures them against a volume.
 * Stored offsets are signed steps, so decoding carries the last allocated cluster from run to run.
 * The other two functions work on decoded runs: one keeps the leading runs that fit, the other
 * sums lengths. Malformed input shortens the result and raises no error.
 */
#include "ntfs/ntfs_runs.h"

#include <limits>

#include "ntfs/ntfs_bytes.h"

namespace velmora {

std::vector<DataRun> decode_data_runs(std::span<const std::byte> bytes) {
  std::vector<DataRun> runs;
  uint64_t previous = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const uint8_t header = ntfs::byte_at(bytes, pos);
    if (header == 0) break;
    const size_t len_bytes = header & 0x0F;
    // Header 0x21 means one length byte, then two offset bytes: four bytes with the header.
    const size_t off_bytes = header >> 4;
    if (len_bytes == 0 || len_bytes > 8 || off_bytes > 8) break;
    if (1 + len_bytes + off_bytes > bytes.size() - pos) break;
    uint64_t length = 0;
    for (size_t i = 0; i < len_bytes; ++i)
      length |= ntfs::byte_at(bytes, pos + 1 + i) * (uint64_t{1} << (8 * i));
    if (off_bytes == 0) {
      runs.push_back({DataRun::kSparse, 0, length});
    } else {
      uint64_t raw = 0;
      for (size_t i = 0; i < off_bytes; ++i) {
        raw |= static_cast<uint64_t>(ntfs::byte_at(bytes, pos + 1 + len_bytes + i)) << (8 * i);
      }
      // The stored field's top bit is its sign: one byte 0xF0 gives magnitude 0x100 - 0xF0 = 16, a
      // step back.
      const bool negative = (raw >> (8 * off_bytes - 1)) & 1;
      uint64_t cluster = 0;
      if (negative) {
        // Two's complement of off_bytes bytes: the magnitude of the step back.
        const uint64_t magnitude = off_bytes == 8 ? (~raw + 1) : ((uint64_t{1} << (8 * off_bytes)) - raw);
        if (magnitude > previous) break;
        cluster = previous - magnitude;
      } else {
        if (raw > std::numeric_limits<uint64_t>::max() - previous) break;
        cluster = previous + raw;
      }
      if (cluster > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) break;
      runs.push_back({DataRun::kAllocated, cluster, length});
      // Sparse runs skip this, so the next offset still counts from the last allocated run.
      previous = cluster;
    }
    pos += 1 + len_bytes + off_bytes;
  }
  return runs;
}

std::vector<DataRun> runs_within_volume(std::span<const DataRun> runs, uint64_t cluster_count) {
  std::vector<DataRun> kept;
  uint64_t covered = 0;
  for (const DataRun& r : runs) {
    if (r.count > cluster_count - covered) break;
    // The start is tested first so that the subtraction cannot wrap.
    if (r.allocated() && (r.cluster > cluster_count || r.count > cluster_count - r.cluster)) break;
    covered += r.count;
    kept.push_back(r);
  }
  return kept;
}

uint64_t run_clusters(std::span<const DataRun> runs) {
  uint64_t total = 0;
  for (const DataRun& r : runs) {
    if (r.count > std::numeric_limits<uint64_t>::max() - total) return std::numeric_limits<uint64_t>::max();
    total += r.count;
  }
  return total;
}

}  // namespace velmora
