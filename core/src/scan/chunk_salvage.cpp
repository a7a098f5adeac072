#include "scan/chunk_salvage.h"

#include <algorithm>

namespace velmora {

bool ChunkSalvage::next_to_dead(uint64_t offset, uint64_t length) const {
  return dead_ends_.count(offset) != 0 || dead_starts_.count(offset + length) != 0;
}

ChunkSalvage::Result ChunkSalvage::salvage(uint64_t offset, uint64_t length) {
  Result r;
  const uint64_t ss = std::max<uint32_t>(ss_, 512);
  length = length / ss * ss;
  r.bytes.assign(static_cast<size_t>(length), std::byte{0});
  if (length == 0) return r;
  // Inside a dead band the neighbours of a dead chunk are most likely dead too: two halves tell that at
  // the cost of two reads, and only a chunk of which a half reads is looked at more closely.
  refine(offset, length, next_to_dead(offset, length) ? 2 : kParts, offset, r);
  if (!r.any_read) {
    dead_starts_.insert(offset);
    dead_ends_.insert(offset + length);
  }
  return r;
}

// `length` bytes at `offset` (whole sectors, more than one) failed to read: reads them again in `parts`
// pieces, placing what comes back at offset − base in the result, and goes on into each piece that fails.
void ChunkSalvage::refine(uint64_t offset, uint64_t length, uint64_t parts, uint64_t base, Result& r) {
  const uint64_t ss = std::max<uint32_t>(ss_, 512);
  const uint64_t sectors = length / ss;
  if (sectors <= 1) {
    r.unread_sectors += sectors;
    return;
  }
  parts = std::min(parts, sectors);
  const uint64_t piece_sectors = (sectors + parts - 1) / parts;
  struct Failed {
    uint64_t offset, length;
  };
  std::vector<Failed> failed;
  bool any = false;
  for (uint64_t at = 0; at < sectors; at += piece_sectors) {
    const uint64_t n = std::min(piece_sectors, sectors - at);
    const uint64_t from = offset + at * ss;
    std::span<std::byte> out(r.bytes.data() + (from - base), static_cast<size_t>(n * ss));
    ++reads_;
    const std::optional<size_t> got = read_(from, out);
    // Whole sectors that came back count; a short answer leaves the rest to be read again.
    const uint64_t whole = got ? std::min<uint64_t>(*got, n * ss) / ss : 0;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(whole * ss), out.end(), std::byte{0});
    if (whole > 0) any = true;
    if (whole < n) failed.push_back({from + whole * ss, (n - whole) * ss});
  }
  if (any) r.any_read = true;
  // Every part failed: the piece is passed over as a whole, its sectors not read.
  if (!any) {
    r.unread_sectors += sectors;
    return;
  }
  for (const Failed& f : failed) {
    if (f.length == ss) {
      r.unread_sectors += 1;
    } else {
      refine(f.offset, f.length, kParts, base, r);
    }
  }
}

}  // namespace velmora
