/*
 * Finds where a RAR archive ends by stepping from block to block, the header and data sizes of one
 * giving the place of the next. rar_walk_check judges the marker alone; rar_run tells the two
 * layouts apart by it and follows the blocks up to the closing one. Progress is kept in Walk, so a
 * call after a need reads the same block again from its first byte.
 */
#include "scan/formats/rar.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- RAR 4 and RAR 5: the block chain, each header's CRC checked, to the end-of-archive block ----

namespace {

// A RAR 5 variable-length integer at p (up to `avail` bytes): its value and length, 0 length when cut or
// longer than ten bytes.
std::pair<uint64_t, uint32_t> vint(const std::byte* p, size_t avail) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < avail && i < 10; ++i) {
    // Seven bits a byte, lowest first: 0x85 0x01 gives 5 + (1 << 7) = 133, length 2.
    v |= uint64_t(u8(p + i) & 0x7F) << (7 * i);
    if ((u8(p + i) & 0x80) == 0) return {v, i + 1};
  }
  return {0, 0};
}

constexpr uint32_t kMaxRarHeader = 65536;

}  // namespace

// The marker of RAR 4 or RAR 5.
bool rar_walk_check(std::span<const std::byte> f) {
  const size_t n = f.size();
  const std::byte* p = f.data();
  // Too few bytes to judge, so the start is not refused.
  if (n < 7) return true;
  if (p[4] != std::byte{0x1A} || p[5] != std::byte{0x07}) return false;
  return p[6] == std::byte{0} || (p[6] == std::byte{1} && (n < 8 || p[7] == std::byte{0}));
}

WalkResult rar_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 64> b{};
  std::vector<std::byte> header;
  for (;;) {
    if (w.phase == 0) {
      if (!v.get(w.start, 8, b.data())) return need(w.start, 8);
      // The flag only marks the RAR 5 layout here; both layouts are read little-endian.
      w.big_endian = b[6] == std::byte{1};  // RAR 5
      w.pos = w.start + (w.big_endian ? 8 : 7);
      w.phase = 1;
    }
    if (w.pos >= w.limit || ++w.steps > kMaxSteps) return fail();
    if (!w.big_endian) {
      if (!v.get(w.pos, 7, b.data())) return need(w.pos, 7);
      const uint32_t type = u8(&b[2]), flags = le16(&b[3]), size = le16(&b[5]);
      if (size < 7 || type < 0x72 || type > 0x7B) return fail();
      header.resize(size);
      if (!v.get(w.pos, size, header.data())) return need(w.pos, size);
      // The stored CRC is the low half of a CRC-32 over the header after these two bytes.
      if ((crc32_of(header.data() + 2, size - 2) & 0xFFFF) != le16(&b[0])) return fail();
      uint64_t data = 0;
      if (flags & 0x8000) {
        if (size < 11) return fail();
        data = le32(&header[7]);
        if (type == 0x74 && (flags & 0x100)) {  // a file larger than 4 GiB: the high half of its packed size
          if (size < 36) return fail();
          data |= uint64_t(le32(&header[32])) << 32;
        }
      }
      w.pos += size + data;
      if (type == 0x7B) return done(w, w.pos);
    } else {
      if (!v.get(w.pos, 7, b.data())) return need(w.pos, 7);
      // Only three bytes follow the CRC in b, so a longer size field fails.
      const auto [hsize, hl] = vint(&b[4], 3);
      if (hl == 0 || hsize == 0 || hsize > kMaxRarHeader) return fail();
      // The stated size counts neither the CRC nor itself: a one-byte field holding 10 gives 4 + 1
      // + 10 = 15.
      const uint32_t total = 4 + hl + uint32_t(hsize);
      header.resize(total);
      if (!v.get(w.pos, total, header.data())) return need(w.pos, total);
      if (crc32_of(header.data() + 4, total - 4) != le32(header.data())) return fail();
      const std::byte* p = header.data() + 4 + hl;
      size_t left = size_t(hsize);
      const auto [type, tl] = vint(p, left);
      if (tl == 0 || type < 1 || type > 5) return fail();
      p += tl, left -= tl;
      const auto [flags, fl] = vint(p, left);
      if (fl == 0) return fail();
      p += fl, left -= fl;
      uint64_t data = 0;
      if (flags & 1) {
        // The extra area lies inside the header, so its size is stepped over and not added to
        // data.
        const auto [extra, el] = vint(p, left);
        if (el == 0 || extra > left) return fail();
        p += el, left -= el;
      }
      if (flags & 2) {
        const auto [d, dl] = vint(p, left);
        if (dl == 0) return fail();
        data = d;
      }
      // Checked before the addition, as a 64-bit size could wrap w.pos.
      if (data > w.limit) return fail();
      w.pos += total + data;
      if (type == 5) return done(w, w.pos);
    }
  }
}

}  // namespace velmora
