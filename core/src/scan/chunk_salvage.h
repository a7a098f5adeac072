// What the deep pass does with a read chunk that failed as a whole: it reads the chunk again in smaller
// pieces, down to single sectors, so that a few bad sectors cost only themselves and not the readable data
// around them. A piece whose every part fails is passed over without reading each of its sectors, so a long
// dead band costs a few reads per chunk rather than one per sector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace velmora {

class ChunkSalvage {
 public:
  // Reads `out.size()` bytes (whole sectors) at a device offset: the bytes that came back, which may be fewer
  // than asked, or nothing when the read failed.
  using ReadFn = std::function<std::optional<size_t>(uint64_t offset, std::span<std::byte> out)>;

  // Pieces a failed piece is split into; a chunk next to one found dead is only halved first.
  static constexpr uint64_t kParts = 16;

  ChunkSalvage(ReadFn read, uint32_t sector_size) : read_(std::move(read)), ss_(sector_size) {}

  struct Result {
    std::vector<std::byte> bytes;  // the chunk, zeros where sectors could not be read
    uint64_t unread_sectors = 0;   // sectors of the chunk that were not read
    bool any_read = false;         // some sector of the chunk came back
  };

  // The chunk [offset, offset + length) of whole sectors, after its one read failed.
  Result salvage(uint64_t offset, uint64_t length);

  // Reads issued so far, failed ones included.
  uint64_t reads() const { return reads_; }

 private:
  void refine(uint64_t offset, uint64_t length, uint64_t parts, uint64_t base, Result& r);
  bool next_to_dead(uint64_t offset, uint64_t length) const;

  ReadFn read_;
  uint32_t ss_;
  uint64_t reads_ = 0;
  // Chunks of which nothing could be read, by their first and one-past-last offsets.
  std::set<uint64_t> dead_starts_, dead_ends_;
};

}  // namespace velmora
