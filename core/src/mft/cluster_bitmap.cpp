#include "mft/cluster_bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmora {
namespace {

constexpr uint64_t kBitmapRecord = 6;

}  // namespace

ClusterBitmap::ClusterBitmap(std::vector<std::byte> bits, uint64_t cluster_count)
    : bits_(std::move(bits)), clusters_(std::min<uint64_t>(cluster_count, uint64_t{bits_.size()} * 8)) {}

uint64_t ClusterBitmap::in_use(uint64_t first, uint64_t count) const {
  if (first >= clusters_) return 0;
  const uint64_t end = first + std::min(count, clusters_ - first);
  uint64_t n = 0;
  uint64_t c = first;
  // Single bits up to a byte boundary, then eight bytes at a time, then the rest bit by bit.
  for (; c < end && c % 8 != 0; ++c) n += (std::to_integer<unsigned>(bits_[c / 8]) >> (c % 8)) & 1u;
  for (; c + 64 <= end; c += 64) {
    uint64_t word;
    std::memcpy(&word, bits_.data() + c / 8, sizeof word);
    n += static_cast<uint64_t>(std::popcount(word));
  }
  for (; c < end; ++c) n += (std::to_integer<unsigned>(bits_[c / 8]) >> (c % 8)) & 1u;
  return n;
}

uint64_t ClusterBitmap::same_use_until(uint64_t first, uint64_t end) const {
  end = std::min(end, clusters_);
  if (first >= end) return end;
  const auto bit = [this](uint64_t c) { return (std::to_integer<unsigned>(bits_[c / 8]) >> (c % 8)) & 1u; };
  const unsigned use = bit(first);
  uint64_t c = first;
  // As in_use: single bits to a byte boundary, eight bytes at a time while they all agree, then the rest.
  for (; c < end && c % 8 != 0; ++c)
    if (bit(c) != use) return c;
  static_assert(std::endian::native == std::endian::little, "cluster c % 64 is bit c % 64 of a loaded word");
  const uint64_t same = use != 0 ? ~uint64_t{0} : 0;
  for (; c + 64 <= end; c += 64) {
    uint64_t word;
    std::memcpy(&word, bits_.data() + c / 8, sizeof word);
    if (word != same) return c + static_cast<uint64_t>(std::countr_zero(word ^ same));
  }
  for (; c < end; ++c)
    if (bit(c) != use) return c;
  return end;
}

std::optional<ClusterBitmap> read_cluster_bitmap(NtfsVolume& volume) {
  if (volume.cluster_count == 0) return std::nullopt;
  auto read = read_mft_record(volume, kBitmapRecord);
  if (!read || !read->has_value()) return std::nullopt;
  const MftFileRecord& record = **read;
  if (record.deleted || record.is_directory || record.name != "$Bitmap") return std::nullopt;
  const uint64_t wanted = (volume.cluster_count + 7) / 8;
  if (file_data_length(volume, record) < wanted) return std::nullopt;
  // Past a valid data length the stream reads as zeros, which here would call every cluster there free.
  if (record.initialized_size && *record.initialized_size < wanted) return std::nullopt;
  NtfsFileData data = read_file_data(volume, record, wanted);
  if (data.unreadable_bytes > 0 || data.bytes.size() < wanted) return std::nullopt;
  return ClusterBitmap(std::move(data.bytes), volume.cluster_count);
}

ClusterUse cluster_use(const ClusterBitmap& bitmap, std::span<const DataRun> runs) {
  ClusterUse u;
  for (const DataRun& r : runs) {
    if (!r.allocated() || r.cluster >= bitmap.cluster_count()) continue;
    const uint64_t count = std::min(r.count, bitmap.cluster_count() - r.cluster);
    u.clusters += count;
    u.taken += bitmap.in_use(r.cluster, count);
  }
  return u;
}

std::vector<DataRun> mark_reused_runs(const ClusterBitmap& bitmap, std::span<const DataRun> runs) {
  std::vector<DataRun> out;
  out.reserve(runs.size());
  for (const DataRun& r : runs) {
    if (!r.allocated() || r.cluster >= bitmap.cluster_count() || bitmap.in_use(r.cluster, r.count) == 0) {
      out.push_back(r);
      continue;
    }
    // Split the run where the bitmap changes between free and taken clusters, a stretch at a time: a run
    // of millions of clusters is walked a word of the bitmap at a time, not cluster by cluster.
    const uint64_t inside = std::min(r.count, bitmap.cluster_count() - r.cluster);
    const uint64_t end = r.cluster + inside;
    for (uint64_t c = r.cluster; c < end;) {
      const uint64_t next = bitmap.same_use_until(c, end);
      const uint32_t kind = bitmap.in_use(c, 1) != 0 ? DataRun::kReused : DataRun::kAllocated;
      if (!out.empty() && out.back().kind == kind && out.back().cluster + out.back().count == c) {
        out.back().count += next - c;
      } else {
        out.push_back({kind, c, next - c});
      }
      c = next;
    }
    // Clusters past the volume stay as they were: the read counts them unreadable. Counted from the run's
    // length, which a damaged run may make reach past the largest cluster number.
    if (inside < r.count) out.push_back({DataRun::kAllocated, end, r.count - inside});
  }
  return out;
}

uint8_t reused_percent(const ClusterUse& use) {
  if (!use.any_taken() || use.clusters == 0) return 0;
  if (use.taken >= use.clusters) return 100;
  // Damaged runs may sum to any count: the share is taken in floating point, which cannot overflow.
  const auto percent =
      static_cast<uint64_t>(static_cast<double>(use.taken) * 100.0 / static_cast<double>(use.clusters));
  return static_cast<uint8_t>(std::clamp<uint64_t>(percent, 1, 99));
}

uint8_t reused_confidence(uint8_t confidence, const ClusterUse& use) {
  if (!use.any_taken() || use.clusters == 0) return confidence;
  if (use.taken >= use.clusters) return 0;
  const double free = static_cast<double>(use.clusters - use.taken) / static_cast<double>(use.clusters);
  return static_cast<uint8_t>(static_cast<double>(confidence) * free);
}

}  // namespace velmora
