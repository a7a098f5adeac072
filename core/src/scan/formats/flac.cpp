#include "scan/formats/flac.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- FLAC: the metadata blocks, then the frames, to the end of the stream's last sample ----

namespace {

// Frames carry no length: a frame ends where the next one begins, found as the first position where the
// CRC-16 of the bytes since the frame's start is zero (the frame's own CRC-16 closes it) and a frame header
// follows whose CRC-8 holds and whose number comes next. The last frame, after which nothing follows, is
// decoded to its end.

uint8_t crc8_step(uint8_t c, uint8_t x) {
  static const auto table = [] {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 0x80 ? (c << 1) ^ 0x07 : c << 1;
      t[i] = uint8_t(c);
    }
    return t;
  }();
  return table[c ^ x];
}

const std::array<uint16_t, 256>& crc16_table() {
  static const auto table = [] {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 8;
      for (int k = 0; k < 8; ++k) c = c & 0x8000 ? (c << 1) ^ 0x8005 : c << 1;
      t[i] = uint16_t(c);
    }
    return t;
  }();
  return table;
}

uint16_t crc16_step(uint16_t c, uint8_t x) { return uint16_t(c << 8) ^ crc16_table()[(c >> 8) ^ x]; }

constexpr uint32_t kFlacMaxHeader = 16;
constexpr uint32_t kFlacMaxFrame = 16u << 20;

struct FlacHeader {
  uint32_t len = 0;  // header bytes, CRC-8 included
  uint32_t block = 0;
  uint32_t bps = 0;
  uint32_t assignment = 0;
  uint64_t number = 0;
  bool variable = false;
};

enum class Judged : uint8_t { Yes, No, Cut };

// The frame header at `pos`, judged against the stream's STREAMINFO.
Judged flac_header(const WalkView& v, uint64_t pos, const Walk::Flac& s, FlacHeader& h) {
  std::array<std::byte, kFlacMaxHeader> b{};
  size_t have = 0;
  auto at = [&](size_t i) -> int {
    while (have <= i) {
      if (have == b.size() || !v.get(pos + have, 1, &b[have])) return -1;
      ++have;
    }
    return int(u8(&b[i]));
  };
  if (at(0) < 0 || at(1) < 0) return Judged::Cut;
  if (at(0) != 0xFF || (at(1) & 0xFE) != 0xF8) return Judged::No;
  if (at(3) < 0) return Judged::Cut;
  h.variable = at(1) & 1;
  const uint32_t bs = uint32_t(at(2)) >> 4, rate = uint32_t(at(2)) & 15;
  h.assignment = uint32_t(at(3)) >> 4;
  const uint32_t size = (uint32_t(at(3)) >> 1) & 7;
  if (bs == 0 || rate == 15 || h.assignment > 10 || size == 3 || (at(3) & 1)) return Judged::No;
  static constexpr uint8_t kBps[] = {0, 8, 12, 0, 16, 20, 24, 32};
  h.bps = size == 0 ? s.bps : kBps[size];
  if (h.bps != s.bps || (h.assignment < 8 ? h.assignment + 1 : 2) != s.channels) return Judged::No;
  // The frame or sample number, coded as UTF-8 is.
  size_t i = 4;
  const int first = at(i);
  if (first < 0) return Judged::Cut;
  uint32_t more = 0;
  while (more < 7 && (first & (0x80 >> more))) ++more;
  if (more == 1 || more == 7) return Judged::No;
  h.number = more == 0 ? uint32_t(first) : uint32_t(first) & (0x7Fu >> more);
  for (++i; more > 1; --more, ++i) {
    const int c = at(i);
    if (c < 0) return Judged::Cut;
    if ((c & 0xC0) != 0x80) return Judged::No;
    h.number = h.number << 6 | uint32_t(c & 0x3F);
  }
  if (bs == 6 || bs == 7) {
    const int x = at(i), y = bs == 7 ? at(i + 1) : 0;
    if (x < 0 || y < 0) return Judged::Cut;
    h.block = (bs == 6 ? uint32_t(x) : uint32_t(x) << 8 | uint32_t(y)) + 1;
    i += bs - 5;
  } else {
    h.block = bs == 1 ? 192 : bs <= 5 ? 576u << (bs - 2) : 256u << (bs - 8);
  }
  if (rate >= 12 && rate <= 14) i += rate == 12 ? 1 : 2;
  const int crc = at(i);
  if (crc < 0) return Judged::Cut;
  uint8_t c = 0;
  for (size_t k = 0; k < i; ++k) c = crc8_step(c, uint8_t(b[k]));
  if (c != crc) return Judged::No;
  if (s.max_block >= 16 && h.block > s.max_block) return Judged::No;
  h.len = uint32_t(i + 1);
  return Judged::Yes;
}

// Bits of a frame from its first byte, each byte added to the CRC-16 as it is taken.
struct FlacBits {
  const WalkView& v;
  uint64_t pos;
  uint64_t bound;  // the frame may not reach past it
  uint16_t crc = 0;
  uint8_t cur = 0;
  uint8_t left = 0;
  bool cut = false;   // a byte is not in view
  bool over = false;  // past the bound

  bool ok() const { return !cut && !over; }
  bool fetch() {
    if (pos >= bound) return !(over = true);
    std::byte b{};
    if (!v.get(pos, 1, &b)) return !(cut = true);
    cur = uint8_t(b);
    crc = crc16_step(crc, cur);
    ++pos;
    left = 8;
    return true;
  }
  uint32_t bit() {
    if (left == 0 && !fetch()) return 0;
    return (cur >> --left) & 1;
  }
  uint64_t read(uint32_t n) {
    uint64_t x = 0;
    while (n-- > 0 && ok()) x = x << 1 | bit();
    return x;
  }
  void skip(uint64_t n) {
    while (n > 0 && ok()) {
      if (left == 0 && !fetch()) return;
      const uint32_t k = uint32_t(std::min<uint64_t>(n, left));
      left = uint8_t(left - k);
      n -= k;
    }
  }
  // Zero bits before a one.
  uint32_t unary() {
    uint32_t n = 0;
    while (ok() && bit() == 0) ++n;
    return n;
  }
};

// Reads one frame's subframes to the frame's end; false when they break the format's rules.
bool flac_subframes(FlacBits& r, const FlacHeader& h) {
  const uint32_t channels = h.assignment < 8 ? h.assignment + 1 : 2;
  for (uint32_t ch = 0; ch < channels && r.ok(); ++ch) {
    const bool side =
        (h.assignment == 9 && ch == 0) || ((h.assignment == 8 || h.assignment == 10) && ch == 1);
    int32_t bps = int32_t(h.bps) + (side ? 1 : 0);
    if (r.bit() != 0) return false;
    const uint32_t type = uint32_t(r.read(6));
    if (r.bit()) bps -= int32_t(r.unary()) + 1;
    if (!r.ok()) return true;
    if (bps <= 0) return false;
    uint32_t order = 0;
    if (type == 0) {
      r.skip(uint64_t(bps));
      continue;
    }
    if (type == 1) {
      r.skip(uint64_t(h.block) * uint64_t(bps));
      continue;
    }
    if (type >= 8 && type <= 12) {
      order = type - 8;
      r.skip(uint64_t(order) * uint64_t(bps));
    } else if (type >= 32) {
      order = type - 31;
      r.skip(uint64_t(order) * uint64_t(bps));
      const uint32_t precision = uint32_t(r.read(4));
      if (precision == 15) return false;
      r.skip(5 + uint64_t(order) * (precision + 1));
    } else {
      return false;
    }
    // The residual: Rice-coded partitions.
    const uint32_t method = uint32_t(r.read(2));
    if (method > 1) return false;
    const uint32_t param_bits = method == 0 ? 4 : 5, escape = method == 0 ? 15 : 31;
    const uint32_t porder = uint32_t(r.read(4));
    if (!r.ok()) return true;
    if ((h.block >> porder) << porder != h.block || (h.block >> porder) < order) return false;
    for (uint32_t p = 0; p < (1u << porder) && r.ok(); ++p) {
      const uint32_t n = (h.block >> porder) - (p == 0 ? order : 0);
      const uint32_t param = uint32_t(r.read(param_bits));
      if (param == escape) {
        r.skip(uint64_t(n) * r.read(5));
        continue;
      }
      for (uint32_t k = 0; k < n && r.ok(); ++k) {
        r.unary();
        r.skip(param);
      }
    }
  }
  return true;
}

}  // namespace

// The STREAMINFO block comes first and is 34 bytes long.
bool flac_walk_check(std::span<const std::byte> f) {
  const std::byte* p = f.data();
  return f.size() < 8 || ((u8(p + 4) & 0x7F) == 0 && u8(p + 5) == 0 && u8(p + 6) == 0 && u8(p + 7) == 34);
}

WalkResult flac_run(Walk& w, const WalkView& v) {
  Walk::Flac& s = w.flac;
  std::array<std::byte, 34> b{};
  const uint64_t most_frame = s.max_frame ? s.max_frame : kFlacMaxFrame;
  for (;;) {
    if (w.pos >= w.limit || ++w.steps > kMaxSteps) return fail();
    switch (w.phase) {
      case 0: {  // a metadata block header, and STREAMINFO in full
        if (w.pos == w.start) w.pos = w.start + 4;
        if (!v.get(w.pos, 4, b.data())) return need(w.pos, 4);
        const uint32_t type = u8(&b[0]) & 0x7F, len = u8(&b[1]) << 16 | be16(&b[2]);
        const bool last = u8(&b[0]) & 0x80;
        if (type == 127 || (w.pos == w.start + 4) != (type == 0)) return fail();
        if (type == 0) {
          if (len != 34) return fail();
          if (!v.get(w.pos + 4, 34, b.data())) return need(w.pos, 4 + 34);
          s.max_block = be16(&b[2]);
          s.max_frame = u8(&b[7]) << 16 | be16(&b[8]);
          s.channels = uint8_t(((u8(&b[12]) >> 1) & 7) + 1);
          s.bps = uint8_t(((u8(&b[12]) & 1) << 4 | u8(&b[13]) >> 4) + 1);
          s.total = uint64_t(u8(&b[13]) & 15) << 32 | be32(&b[14]);
        }
        w.pos += 4 + uint64_t(len);
        // Without the stream's length the last frame cannot be told.
        if (last) {
          if (s.total == 0) return fail();
          w.phase = 1;
        }
        break;
      }
      case 1: {  // a frame header, where the walk stands
        FlacHeader h;
        const Judged j = flac_header(v, w.pos, s, h);
        if (j == Judged::Cut) return need(w.pos, kFlacMaxHeader);
        if (j == Judged::No) return fail();
        if (s.variable < 0) s.variable = h.variable;
        if (h.variable != bool(s.variable) || h.number != (h.variable ? s.samples : s.frames)) return fail();
        if (s.samples + h.block > s.total) return fail();
        s.frame_start = w.pos;
        s.block = h.block;
        if (s.samples + h.block == s.total) {
          w.phase = 3;
          break;
        }
        s.crc = 0;
        for (uint32_t i = 0; i < h.len; ++i) {
          std::byte x{};
          v.get(w.pos + i, 1, &x);
          s.crc = crc16_step(s.crc, uint8_t(x));
        }
        w.pos += h.len;
        w.phase = 2;
        break;
      }
      case 2: {  // the bytes of a frame, to where the next frame's header comes
        const auto& table = crc16_table();
        for (;;) {
          size_t n = 0;
          const std::byte* p = v.from(w.pos, n);
          if (!p) return need(w.pos, 1);
          n = size_t(std::min<uint64_t>(
              n, s.frame_start + most_frame + 1 - std::min(w.pos, s.frame_start + most_frame)));
          if (n == 0) return fail();  // longer than any frame of the stream
          uint16_t c = s.crc;
          size_t i = 0;
          for (; i < n; ++i) {
            const uint8_t x = uint8_t(p[i]);
            if (c == 0 && x == 0xFF) break;
            c = uint16_t(c << 8) ^ table[(c >> 8) ^ x];
          }
          s.crc = c;
          w.pos += i;
          if (i == n) continue;
          FlacHeader h;
          const Judged j = flac_header(v, w.pos, s, h);
          if (j == Judged::Cut) return need(w.pos, kFlacMaxHeader);
          const uint64_t next = s.variable ? s.samples + s.block : s.frames + 1;
          if (j == Judged::Yes && h.variable == bool(s.variable) && h.number == next) {
            s.samples += s.block;
            ++s.frames;
            w.phase = 1;
            break;
          }
          s.crc = crc16_step(s.crc, 0xFF);
          ++w.pos;
        }
        break;
      }
      default: {  // the last frame: its subframes are read to its end, which its CRC-16 must close
        FlacHeader h;
        const Judged j = flac_header(v, s.frame_start, s, h);
        if (j == Judged::Cut) return need(s.frame_start, kFlacMaxHeader);
        if (j == Judged::No) return fail();
        FlacBits r{v, s.frame_start, std::min(w.limit, s.frame_start + most_frame)};
        r.skip(uint64_t(h.len) * 8);
        const bool fits = flac_subframes(r, h);
        r.skip(r.left);  // the padding to a byte
        r.skip(16);      // the CRC-16
        if (r.cut) return need(s.frame_start, uint32_t(r.pos - s.frame_start + 1));
        if (!fits || r.over || r.crc != 0) return fail();
        return done(w, r.pos);
      }
    }
  }
}

}  // namespace velmora
