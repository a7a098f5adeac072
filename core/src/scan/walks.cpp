#include "scan/walks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "scan/file_fields.h"
#include "util/crc32.h"

#if VELMORA_HAVE_ZLIB
#include <zlib.h>
#endif

namespace velmora {

namespace {

using R = SizeRule;

using namespace file_fields;

WalkResult need(uint64_t at, uint32_t n) { return {WalkResult::Need, at, n}; }
WalkResult fail() { return {}; }
WalkResult done(const Walk& w, uint64_t end) {
  if (end <= w.start || end > w.limit) return fail();
  return {WalkResult::Done, end, 0};
}

// Structures read by one walk at most: a file that claims more is no file the rule can size.
constexpr uint32_t kMaxSteps = 1u << 24;

uint32_t crc32_of(const std::byte* p, size_t n) { return crc32(std::span<const std::byte>(p, n)); }

// ---- GIF: the header, the colour tables and the blocks up to the trailer ----

WalkResult gif_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 13> b{};
  for (;;) {
    if (w.pos >= w.limit) return fail();
    switch (w.phase) {
      case 0: {  // header and logical screen descriptor
        if (!v.get(w.start, 13, b.data())) return need(w.start, 13);
        const uint32_t packed = u8(&b[10]);
        w.pos = w.start + 13 + (packed & 0x80 ? 3u << ((packed & 7) + 1) : 0);
        w.phase = 1;
        break;
      }
      case 1: {  // a block
        if (!v.get(w.pos, 1, b.data())) return need(w.pos, 1);
        const uint32_t t = u8(&b[0]);
        if (t == 0x3B) return done(w, w.pos + 1);
        if (t == 0x21) {  // extension: label, then sub-blocks
          w.pos += 2;
          w.phase = 2;
        } else if (t == 0x2C) {  // image descriptor, local colour table, LZW code size, then sub-blocks
          if (!v.get(w.pos, 10, b.data())) return need(w.pos, 10);
          const uint32_t packed = u8(&b[9]);
          w.pos += 10 + (packed & 0x80 ? 3u << ((packed & 7) + 1) : 0) + 1;
          w.phase = 2;
        } else {
          return fail();
        }
        if (++w.steps > kMaxSteps) return fail();
        break;
      }
      default: {  // sub-blocks up to the empty one; most lie in the range, read without a copy
        for (;;) {
          if (w.pos >= w.limit) return fail();
          std::byte len{};
          if (const std::byte* p = v.ptr(w.pos, 1))
            len = *p;
          else if (!v.get(w.pos, 1, &len))
            return need(w.pos, 1);
          w.pos += 1 + u8(&len);
          if (len == std::byte{0}) break;
        }
        w.phase = 1;
        break;
      }
    }
  }
}

// ---- TIFF and CR2: the directories, to the furthest end of a directory, a value, a strip or a tile ----

uint32_t tiff_type_size(uint32_t type) {
  static constexpr uint8_t kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < std::size(kSize) ? kSize[type] : 0;
}

enum : uint8_t { kTiffHeader, kTiffNext, kTiffEntries, kTiffOffsets, kTiffCounts, kTiffIfdList };
constexpr uint8_t kTaskDirectory = 0, kTaskIfdList = 0xFF;
constexpr uint32_t kMaxTiffEntries = 4096;
constexpr uint32_t kMaxTiffDirectories = 1024;

bool tiff_push(Walk& w, Walk::Task t) {
  if (w.task_count == w.tasks.size()) return false;
  w.tasks[w.task_count++] = t;
  return true;
}

// The file must hold [off, off + len).
bool tiff_reach(Walk& w, uint64_t off, uint64_t len) {
  if (off + len > w.limit - w.start) return false;
  w.end = std::max(w.end, off + len);
  return true;
}

WalkResult tiff_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 12> b{};
  auto get16 = [&](const std::byte* p) { return w.big_endian ? be16(p) : le16(p); };
  auto get32 = [&](const std::byte* p) { return w.big_endian ? be32(p) : le32(p); };
  auto value = [&](const std::byte* p, uint32_t type) { return type == 3 ? get16(p) : get32(p); };
  for (;;) {
    switch (w.phase) {
      case kTiffHeader: {
        if (!v.get(w.start, 8, b.data())) return need(w.start, 8);
        w.big_endian = b[0] == std::byte('M');
        const uint32_t first = get32(&b[4]);
        if (first < 8 || !tiff_reach(w, 0, 8) || !tiff_push(w, {first, 0, 0, kTaskDirectory})) return fail();
        w.phase = kTiffNext;
        break;
      }
      case kTiffNext: {
        // An image without strips or tiles is no file the directories can size.
        if (w.task_count == 0) return w.has_data ? done(w, w.start + w.end) : fail();
        const Walk::Task t = w.tasks[--w.task_count];
        if (t.type == kTaskDirectory) {
          if (!v.get(w.start + t.at, 2, b.data())) {
            ++w.task_count;
            return need(w.start + t.at, 2);
          }
          const uint32_t n = get16(&b[0]);
          if (n == 0 && w.steps == 0)
            return {WalkResult::Drop, w.start, 0};  // a first directory is never empty
          if (n == 0 || n > kMaxTiffEntries || ++w.steps > kMaxTiffDirectories ||
              !tiff_reach(w, t.at, 2 + 12 * uint64_t(n) + 4))
            return fail();
          w.pos = w.start + t.at + 2;  // the next entry
          w.a = n;                     // entries left
          w.b = 0;                     // the offsets entry of the directory, kept until its counts come
          w.c = 0;
          w.phase = kTiffEntries;
        } else if (t.type == kTaskIfdList) {
          w.tasks[w.task_count++] = t;  // read one by one below
          w.phase = kTiffIfdList;
        } else {
          w.tasks[w.task_count++] = t;
          w.phase = kTiffOffsets;
        }
        break;
      }
      case kTiffEntries: {
        while (w.a > 0) {
          if (!v.get(w.pos, 12, b.data())) return need(w.pos, 12);
          const uint32_t tag = get16(&b[0]), type = get16(&b[2]), count = get32(&b[4]);
          const uint32_t ts = tiff_type_size(type);
          const uint64_t size = uint64_t(ts) * count;
          const uint32_t off = get32(&b[8]);
          if (size > 4 && !tiff_reach(w, off, size)) return fail();
          const bool offsets = tag == 273 || tag == 324 || tag == 513;
          const bool counts = tag == 279 || tag == 325 || tag == 514;
          if (offsets) {
            if (type != 3 && type != 4) return fail();
            w.has_data = w.has_data || tag != 513;
            // Kept as the entry: type and count above, the value field below.
            w.b = uint64_t(tag) << 48 | uint64_t(type) << 40 | count;
            w.c = size <= 4 ? (type == 3 && count == 2 ? uint64_t(get16(&b[8])) << 32 | get16(&b[10]) : off)
                            : off;
          } else if (counts) {
            if (w.b == 0 || (type != 3 && type != 4)) return fail();
            const uint32_t otype = uint32_t(w.b >> 40) & 0xFF, ocount = uint32_t(w.b);
            if (ocount != count) return fail();
            if (count == 1) {
              if (!tiff_reach(w, w.c, value(&b[8], type))) return fail();
            } else if (count == 2 && type == 3 && otype == 3) {
              if (!tiff_reach(w, w.c >> 32, get16(&b[8])) || !tiff_reach(w, w.c & 0xFFFFFFFF, get16(&b[10])))
                return fail();
            } else if (size > 4 && uint64_t(tiff_type_size(otype)) * count > 4) {
              if (!tiff_push(w, {w.c, off, count, uint8_t(otype << 4 | type)})) return fail();
            } else {
              return fail();
            }
            w.b = 0;
          } else if (tag == 330 || tag == 34665 || tag == 34853 || tag == 40965) {
            // Directories the entry points at: sub-images, Exif, GPS, interoperability.
            if (count == 1) {
              if (off != 0 && !tiff_push(w, {off, 0, 0, kTaskDirectory})) return fail();
            } else if (count > 1 && count <= 256) {
              if (!tiff_push(w, {off, 0, count, kTaskIfdList})) return fail();
            }
          }
          w.pos += 12;
          --w.a;
        }
        if (w.b != 0) return fail();  // offsets without their byte counts
        if (!v.get(w.pos, 4, b.data())) return need(w.pos, 4);
        if (const uint32_t next = get32(&b[0]); next != 0 && !tiff_push(w, {next, 0, 0, kTaskDirectory}))
          return fail();
        w.phase = kTiffNext;
        break;
      }
      case kTiffIfdList: {
        Walk::Task& t = w.tasks[w.task_count - 1];
        if (!v.get(w.start + t.at, 4, b.data())) return need(w.start + t.at, 4);
        const uint32_t at = get32(&b[0]);
        t.at += 4;
        if (--t.count == 0) --w.task_count;
        if (at != 0 && !tiff_push(w, {at, 0, 0, kTaskDirectory})) return fail();
        if (w.task_count == 0 || w.tasks[w.task_count - 1].type != kTaskIfdList) w.phase = kTiffNext;
        break;
      }
      case kTiffOffsets:
      case kTiffCounts: {
        // One strip's offset and count per step: the offset waits in `c` for its count, so that the two
        // arrays need not be in view at once.
        Walk::Task& t = w.tasks[w.task_count - 1];
        const uint32_t ot = t.type >> 4, ct = t.type & 15;
        const uint32_t os = tiff_type_size(ot), cs = tiff_type_size(ct);
        if (w.phase == kTiffOffsets) {
          if (!v.get(w.start + t.at, os, b.data())) return need(w.start + t.at, os);
          w.c = value(&b[0], ot);
          w.phase = kTiffCounts;
        }
        if (!v.get(w.start + t.counts, cs, b.data())) return need(w.start + t.counts, cs);
        if (!tiff_reach(w, w.c, value(&b[0], ct))) return fail();
        t.at += os;
        t.counts += cs;
        w.phase = kTiffOffsets;
        if (--t.count == 0) {
          --w.task_count;
          w.phase = kTiffNext;
        }
        if (++w.steps > kMaxSteps) return fail();
        break;
      }
      default:
        return fail();
    }
  }
}

// ---- Ogg: the pages of the streams begun at the file's start, to the last stream's end ----

WalkResult ogg_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 27 + 255> b{};
  for (;;) {
    if (w.pos + 27 > w.limit) return fail();
    if (!v.get(w.pos, 27, b.data())) return need(w.pos, 27);
    if (std::memcmp(b.data(), "OggS", 4) != 0 || b[4] != std::byte{0} || (u8(&b[5]) & ~7u) != 0)
      return fail();
    const uint32_t segs = u8(&b[26]);
    if (!v.get(w.pos, 27 + segs, b.data())) return need(w.pos, 27 + segs);
    uint64_t size = 27 + segs;
    for (uint32_t i = 0; i < segs; ++i) size += u8(&b[27 + i]);
    const uint32_t flags = u8(&b[5]), serial = le32(&b[14]);
    auto* end = w.serials.begin() + w.serial_count;
    auto* it = std::find(w.serials.begin(), end, serial);
    if (flags & 2) {  // the first page of a stream: only before every stream begun has ended
      if (it != end || w.serial_count == w.serials.size() || (w.steps > 0 && w.serial_count == 0))
        return fail();
      *end = serial;
      ++w.serial_count;
    } else if (it == end) {
      return fail();  // a page of no stream of this file
    }
    w.pos += size;
    if (++w.steps > kMaxSteps) return fail();
    if (flags & 4) {
      std::copy(it + 1, w.serials.begin() + w.serial_count, it);
      if (--w.serial_count == 0) return done(w, w.pos);
    }
  }
}

// ---- PSD and PSB: header, three sections by their lengths, then the image data ----

WalkResult psd_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 26> b{};
  for (;;) {
    if (w.pos > w.limit) return fail();
    switch (w.phase) {
      case 0:
        if (!v.get(w.start, 26, b.data())) return need(w.start, 26);
        w.big_endian = be16(&b[4]) == 2;  // PSB: 8-byte lengths
        // Bytes per channel of the merged image when uncompressed, kept with the row count.
        w.a = be16(&b[12]);  // channels
        w.b = be32(&b[14]);  // rows
        w.c = be16(&b[22]) == 1 ? (be32(&b[18]) + 7) / 8 : uint64_t(be32(&b[18])) * (be16(&b[22]) / 8);
        w.pos = w.start + 26;
        w.phase = 1;
        break;
      case 1:
      case 2:
      case 3: {
        const uint32_t n = w.phase == 3 && w.big_endian ? 8 : 4;
        if (!v.get(w.pos, n, b.data())) return need(w.pos, n);
        w.pos += n + (n == 8 ? be64(&b[0]) : be32(&b[0]));
        ++w.phase;
        break;
      }
      case 4: {
        if (!v.get(w.pos, 2, b.data())) return need(w.pos, 2);
        const uint32_t compression = be16(&b[0]);
        if (compression == 0) return done(w, w.pos + 2 + w.a * w.b * w.c);
        if (compression != 1) return fail();  // ZIP-compressed data states no length
        w.pos += 2;
        w.end = w.pos + w.a * w.b * (w.big_endian ? 4 : 2);  // the image data after the byte counts
        w.phase = 5;
        break;
      }
      default: {  // the RLE byte count of each row of each channel
        const uint32_t n = w.big_endian ? 4 : 2;
        while (w.pos < w.end) {
          if (w.end > w.limit) return fail();
          if (const std::byte* p = v.ptr(w.pos, n)) {
            w.end += n == 4 ? be32(p) : be16(p);
          } else {
            if (!v.get(w.pos, n, b.data())) return need(w.pos, n);
            w.end += n == 4 ? be32(&b[0]) : be16(&b[0]);
          }
          w.pos += n;
        }
        return done(w, w.end);
      }
    }
  }
}

// ---- FLAC: the metadata blocks, then the frames, to the end of the stream's last sample ----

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

// ---- RAR 4 and RAR 5: the block chain, each header's CRC checked, to the end-of-archive block ----

// A RAR 5 variable-length integer at p (up to `avail` bytes): its value and length, 0 length when cut or
// longer than ten bytes.
std::pair<uint64_t, uint32_t> vint(const std::byte* p, size_t avail) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < avail && i < 10; ++i) {
    v |= uint64_t(u8(p + i) & 0x7F) << (7 * i);
    if ((u8(p + i) & 0x80) == 0) return {v, i + 1};
  }
  return {0, 0};
}

constexpr uint32_t kMaxRarHeader = 65536;

WalkResult rar_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 64> b{};
  std::vector<std::byte> header;
  for (;;) {
    if (w.phase == 0) {
      if (!v.get(w.start, 8, b.data())) return need(w.start, 8);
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
      const auto [hsize, hl] = vint(&b[4], 3);
      if (hl == 0 || hsize == 0 || hsize > kMaxRarHeader) return fail();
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
        const auto [extra, el] = vint(p, left);
        if (el == 0 || extra > left) return fail();
        p += el, left -= el;
      }
      if (flags & 2) {
        const auto [d, dl] = vint(p, left);
        if (dl == 0) return fail();
        data = d;
      }
      if (data > w.limit) return fail();
      w.pos += total + data;
      if (type == 5) return done(w, w.pos);
    }
  }
}

// ---- OLE compound file: the FAT sectors, wherever they lie, to the last sector in use ----

// The file ends after the highest sector whose FAT entry is not free. The FAT sectors are read from the last
// one down, entry by entry, until one holds an entry in use (nearly always the last one does). Each is named
// by one of the header's 109 entries or, past them, by an entry of a DIFAT sector, reached along the DIFAT
// chain from its first sector.

constexpr uint32_t kOleFree = 0xFFFFFFFFu;
constexpr uint32_t kOleMarkers = 0xFFFFFFFAu;  // sector numbers from here on are markers, no sectors
constexpr uint32_t kOleHeaderEntries = 109;
constexpr uint32_t kOleHeaderBytes = 76;  // the header up to its DIFAT entries

enum : uint8_t { kOleHeader, kOleLocate, kOleScan };

WalkResult ole_run(Walk& w, const WalkView& v) {
  Walk::Ole& o = w.ole;
  std::array<std::byte, kOleHeaderBytes> b{};
  auto sector_at = [&](uint32_t s) { return w.start + ((uint64_t(s) + 1) << o.shift); };
  for (;;) {
    if (++w.steps > kMaxSteps) return fail();
    switch (w.phase) {
      case kOleHeader: {
        if (!v.get(w.start, kOleHeaderBytes, b.data())) return need(w.start, kOleHeaderBytes);
        // Byte order, sector and mini-sector sizes are fixed: a hit without them is no compound file.
        o.shift = uint8_t(le16(&b[30]));
        if (le16(&b[28]) != 0xFFFE || (o.shift != 9 && o.shift != 12) || le16(&b[32]) != 6)
          return {WalkResult::Drop, w.start, 0};
        o.fat_sectors = le32(&b[44]);
        o.difat_first = le32(&b[68]);
        o.difat_count = le32(&b[72]);
        const uint64_t sectors = (w.limit - w.start) >> o.shift;  // the most the file can hold
        const uint64_t per = (uint64_t(1) << o.shift) / 4;
        if (o.fat_sectors == 0 || o.fat_sectors > sectors / per + 1) return fail();
        if (o.fat_sectors > kOleHeaderEntries) {
          // The DIFAT sectors must name the rest of the FAT.
          const uint64_t chain = (o.fat_sectors - kOleHeaderEntries + per - 2) / (per - 1);
          if (o.difat_count < chain || o.difat_count > sectors || o.difat_first >= kOleMarkers) return fail();
        }
        o.index = o.fat_sectors - 1;
        o.difat = o.difat_first;
        o.hops = 0;
        w.phase = kOleLocate;
        break;
      }
      case kOleLocate: {  // the entry that names FAT sector `index`
        const uint32_t per = (1u << o.shift) / 4;
        uint64_t at = w.start + kOleHeaderBytes + 4 * uint64_t(o.index);
        if (o.index >= kOleHeaderEntries) {
          const uint32_t k = (o.index - kOleHeaderEntries) / (per - 1);
          const uint32_t slot = (o.index - kOleHeaderEntries) % (per - 1);
          if (o.hops > k) {  // back along the chain: from its start again
            o.difat = o.difat_first;
            o.hops = 0;
          }
          o.lowest = std::max(o.lowest, sector_at(o.difat) + (uint64_t(1) << o.shift));
          if (o.hops < k) {  // a DIFAT sector's last entry names the next one
            const uint64_t next_at = sector_at(o.difat) + 4 * uint64_t(per - 1);
            if (!v.get(next_at, 4, b.data())) return need(next_at, 4);
            o.difat = le32(&b[0]);
            if (o.difat >= kOleMarkers) return fail();
            ++o.hops;
            break;
          }
          at = sector_at(o.difat) + 4 * uint64_t(slot);
        }
        if (!v.get(at, 4, b.data())) return need(at, 4);
        const uint32_t s = le32(&b[0]);
        if (s >= kOleMarkers) return fail();
        w.pos = sector_at(s);
        o.sector_end = w.pos + (uint64_t(1) << o.shift);
        if (o.sector_end > w.limit) return fail();
        o.lowest = std::max(o.lowest, o.sector_end);
        o.used = -1;
        w.phase = kOleScan;
        break;
      }
      default: {  // the FAT sector's entries in order, the last one in use kept
        const uint64_t first = o.sector_end - (uint64_t(1) << o.shift);
        while (w.pos < o.sector_end) {
          if (const std::byte* p = v.ptr(w.pos, 4)) {  // the entries in view at once, from the highest
            const size_t n = size_t(std::min(o.sector_end, v.end()) - w.pos) / 4;
            for (size_t i = n; i-- > 0;) {
              if (le32(p + 4 * i) != kOleFree) {
                o.used = int64_t((w.pos - first) / 4 + i);
                break;
              }
            }
            w.pos += 4 * n;
          } else {
            if (!v.get(w.pos, 4, b.data())) return need(w.pos, 4);
            if (le32(&b[0]) != kOleFree) o.used = int64_t((w.pos - first) / 4);
            w.pos += 4;
          }
        }
        if (o.used >= 0) {
          const uint64_t per = (uint64_t(1) << o.shift) / 4;
          const uint64_t end = w.start + ((uint64_t(o.index) * per + uint64_t(o.used) + 2) << o.shift);
          // A FAT or DIFAT sector past the last sector in use: the FAT does not describe this file.
          if (end < o.lowest) return fail();
          return done(w, end);
        }
        if (o.index == 0) return fail();  // no sector in use at all
        --o.index;
        w.phase = kOleLocate;
        break;
      }
    }
  }
}

// ---- ISO base media (MP4, QuickTime, M4A, HEIC): the top-level boxes, to where no box header follows ----

// Boxes summed at most, as the sum over one buffer did; more are left to the boxes seen so far.
constexpr uint64_t kMaxTopBoxes = 64;

// A box type is four printable characters: zeros or binary bytes where a header would stand end the file.
bool box_type_ok(const std::byte* p) {
  for (int k = 0; k < 4; ++k)
    if (u8(p + k) < 0x20 || u8(p + k) > 0x7E) return false;
  return true;
}

WalkResult box_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 16> b{};
  for (;;) {
    if (w.a == kMaxTopBoxes || w.pos == w.limit) return done(w, w.pos);
    if (w.pos > w.limit) return fail();
    // Where the bytes of the next box never come (the disk's end, an unreadable stretch), the file ends
    // with the boxes before it.
    w.tentative = w.a > 0 ? w.pos : 0;
    if (!v.get(w.pos, 4, b.data())) return need(w.pos, 8);
    uint64_t size = be32(&b[0]);
    if (size >= 2 && size < 8) return done(w, w.pos);
    if (!v.get(w.pos, 8, b.data())) return need(w.pos, 8);
    if (!box_type_ok(&b[4])) return done(w, w.pos);
    // One file-type box leads a file: a second one is the next file's.
    if (w.a > 0 && std::memcmp(&b[4], "ftyp", 4) == 0) return done(w, w.pos);
    if (size == 0) return fail();  // the last box runs to the file's end, which nothing states
    if (size == 1) {               // a 64-bit size follows the type
      if (!v.get(w.pos, 16, b.data())) return need(w.pos, 16);
      size = be64(&b[8]);
      if (size < 16) return done(w, w.pos);
    }
    if (size > w.limit - w.pos) return fail();
    w.pos += size;
    ++w.a;
  }
}

// ---- FLV: the header, PreviousTagSize0, then the tags, each followed by its own size ----

// Audio, video and script data tags, with or without the filter bit; the two reserved bits are zero.
bool flv_tag_ok(const std::byte* t) {
  const uint32_t type = u8(t);
  const uint32_t kind = type & 0x1F;
  return (type & 0xC0) == 0 && (kind == 8 || kind == 9 || kind == 18) && (u8(t + 8) | be16(t + 9)) == 0;
}

WalkResult flv_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 11> b{};
  for (;;) {
    if (w.pos > w.limit || ++w.steps > kMaxSteps) return fail();
    switch (w.phase) {
      case 0:  // the header, whose size field says where PreviousTagSize0 stands
        if (!v.get(w.start, 9, b.data())) return need(w.start, 9);
        w.pos = w.start + be32(&b[5]);
        w.phase = 1;
        break;
      case 1:
        if (!v.get(w.pos, 4, b.data())) return need(w.pos, 4);
        if (be32(&b[0]) != 0) return fail();
        w.pos += 4;
        w.phase = 2;
        break;
      case 2:  // a tag's header, where the walk stands; bytes that are no tag end the file
        // The file ends here if the next tag's bytes never come.
        w.tentative = w.pos;
        if (!v.get(w.pos, 11, b.data())) return need(w.pos, 11);
        if (!flv_tag_ok(b.data())) return done(w, w.pos);
        w.a = u8(&b[1]) << 16 | be16(&b[2]);  // data size
        w.phase = 3;
        break;
      default: {  // the tag's own size after its data: a tag that it does not close is none
        const uint64_t at = w.pos + 11 + w.a;
        if (!v.get(at, 4, b.data())) return need(at, 4);
        if (be32(&b[0]) != w.a + 11) return done(w, w.pos);
        w.pos = at + 4;
        w.phase = 2;
        break;
      }
    }
  }
}

// ---- JPEG: the marker segments by their lengths, the entropy-coded data of each scan, to end of image ----

enum : uint8_t { kJpegStart, kJpegSegments, kJpegScan };

// The next byte 0xFF at or after `from` among the bytes in view (the range, or the carry before it), bounded
// by `to`; `to` when there is none up to the end of the bytes in view, which `*seen` then gives.
uint64_t jpeg_next_ff(const WalkView& v, uint64_t from, uint64_t to, uint64_t* seen) {
  if (from >= v.carry_at && from < v.carry_at + v.carry_len) {
    const uint64_t end = std::min(to, v.carry_at + v.carry_len);
    for (uint64_t q = from; q < end; ++q)
      if (v.carry[q - v.carry_at] == std::byte{0xFF}) return q;
    if (end == to || end != v.at) {
      *seen = end;
      return to;
    }
    from = end;
  }
  if (from < v.at || from >= v.end()) {
    *seen = from;
    return to;
  }
  const uint64_t end = std::min(to, v.end());
  const void* hit = std::memchr(v.d + (from - v.at), 0xFF, size_t(end - from));
  *seen = end;
  return hit ? v.at + uint64_t(static_cast<const std::byte*>(hit) - v.d) : to;
}

// The bytes of an APP2 segment read for its multi-picture index: its identifier, the TIFF header and the
// first directory with the picture entries of a camera's pair or a phone's depth map. An index that lies
// further in is not read, and the file keeps the size the present rules give.
constexpr size_t kMpfRead = 256;

// The end of the last picture a multi-picture index names, as a device offset: `p` holds `n` bytes of the
// segment from its identifier, whose TIFF header (the base of the offsets) stands at `base`. `base` when the
// index names no picture after the first, 0 when it cannot be read.
uint64_t mpf_end(const std::byte* p, size_t n, uint64_t base) {
  const std::byte* t = p + 4;
  const size_t len = n - 4;
  bool big = false;
  if (std::memcmp(t, "II*\0", 4) == 0) {
    big = false;
  } else if (std::memcmp(t, "MM\0*", 4) == 0) {
    big = true;
  } else {
    return 0;
  }
  auto r16 = [&](size_t at) { return big ? be16(t + at) : le16(t + at); };
  auto r32 = [&](size_t at) { return big ? be32(t + at) : le32(t + at); };
  const uint64_t ifd = r32(4);
  if (ifd < 8 || ifd + 2 > len) return 0;
  const uint32_t count = r16(size_t(ifd));
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t e = ifd + 2 + 12 * uint64_t(k);
    if (e + 12 > len) return 0;
    if (r16(size_t(e)) != 0xB002) continue;  // the picture entries
    const uint64_t bytes = r32(size_t(e) + 4), at = r32(size_t(e) + 8);
    if (r16(size_t(e) + 2) != 7 || bytes == 0 || bytes % 16 != 0 || at + bytes > len) return 0;
    uint64_t end = base;
    for (uint64_t i = 0; i < bytes / 16; ++i) {
      const size_t q = size_t(at + 16 * i);
      const uint64_t size = r32(q + 4), offset = r32(q + 8);
      // The first picture is this one (offset 0); each other lies after its index.
      if ((i == 0) != (offset == 0)) return 0;
      if (i > 0) end = std::max(end, base + offset + size);
    }
    return end;
  }
  return 0;
}

WalkResult jpeg_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 4> b{};
  std::array<std::byte, kMpfRead> seg{};
  for (;;) {
    // Every turn moves on by a byte at least; the scan data's stuffed bytes are not counted as structures.
    if (w.pos >= w.limit || (w.phase != kJpegScan && ++w.steps > kMaxSteps)) return fail();
    switch (w.phase) {
      case kJpegStart:
        if (!v.get(w.start, 2, b.data())) return need(w.start, 2);
        if (b[0] != std::byte{0xFF} || b[1] != std::byte{0xD8}) return fail();
        w.pos = w.start + 2;
        w.phase = kJpegSegments;
        break;
      case kJpegSegments: {  // a marker where the walk stands
        if (!v.get(w.pos, 2, b.data())) return need(w.pos, 2);
        if (b[0] != std::byte{0xFF}) return fail();
        const uint32_t m = u8(&b[1]);
        if (m == 0xFF) {  // a fill byte before the marker
          ++w.pos;
          break;
        }
        // The end of image; the pictures a multi-picture index names after it belong to the file.
        if (m == 0xD9) return done(w, std::max(w.pos + 2, w.end));
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // standalone: TEM, a restart marker
          w.pos += 2;
          break;
        }
        // Reserved codes and a second start of image are no marker of this file.
        if (m < 0xC0 || m == 0xD8) return fail();
        if (!v.get(w.pos, 4, b.data())) return need(w.pos, 4);
        const uint32_t len = be16(&b[2]);
        if (len < 2) return fail();
        if (m == 0xE2 && len >= 2 + 4 + 8 + 2) {
          if (!v.get(w.pos + 4, 4, seg.data())) return need(w.pos + 4, 4);
          if (std::memcmp(seg.data(), "MPF\0", 4) == 0) {
            const size_t n = std::min<size_t>(len - 2, kMpfRead);
            if (!v.get(w.pos + 4, n, seg.data())) return need(w.pos + 4, uint32_t(n));
            const uint64_t end = mpf_end(seg.data(), n, w.pos + 8);
            if (end == 0 || end > w.limit) return fail();
            w.end = std::max(w.end, end);
          }
        }
        // An application segment is passed whole, with whatever it holds (an Exif thumbnail's own
        // end-of-image marker among it).
        w.pos += 2 + uint64_t(len);
        if (m == 0xDA) w.phase = kJpegScan;
        break;
      }
      default: {  // scan data: stuffed bytes and restart markers belong to it, any other marker ends it
        if (w.pos >= v.at && w.pos < v.end()) {
          // Within the range, the bytes after each 0xFF are read in place; the carry goes the general way.
          const size_t n = size_t(std::min(w.limit, v.end()) - v.at);
          size_t i = size_t(w.pos - v.at);
          for (;;) {
            const void* hit = std::memchr(v.d + i, 0xFF, n - i);
            if (!hit) {
              i = n;
              break;
            }
            const size_t j = size_t(static_cast<const std::byte*>(hit) - v.d);
            if (j + 1 == n) {
              i = j;
              break;
            }
            const uint32_t m = u8(v.d + j + 1);
            if (m == 0x00 || (m & 0xF8) == 0xD0) {
              i = j + 2;
            } else if (m == 0xFF) {
              i = j + 1;
            } else {
              i = j;
              w.phase = kJpegSegments;
              break;
            }
          }
          w.pos = v.at + i;
          if (w.phase == kJpegSegments) break;
          if (w.pos >= w.limit) return fail();
          if (w.pos + 1 == v.at + n && w.pos + 1 < v.end()) return fail();  // a marker at the limit
          return need(w.pos, w.pos < v.end() ? 2 : 1);
        }
        uint64_t seen = 0;
        const uint64_t q = jpeg_next_ff(v, w.pos, w.limit, &seen);
        if (q == w.limit) {
          if (seen >= w.limit) return fail();
          w.pos = seen;
          return need(seen, 1);
        }
        if (!v.get(q, 2, b.data())) {
          w.pos = q;
          return need(q, 2);
        }
        const uint32_t m = u8(&b[1]);
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
          w.pos = q + 2;
        } else if (m == 0xFF) {
          w.pos = q + 1;  // fill bytes before a marker
        } else {
          w.pos = q;
          w.phase = kJpegSegments;
        }
        break;
      }
    }
  }
}

// ---- PNG: the signature, then the chunks by their lengths, to the end of the IEND chunk ----

// Chunks up to this length have their CRC checked: the header and text chunks, never the image data, and
// few enough bytes that a chunk cut by a buffer's end fits the walk's carry.
constexpr uint32_t kPngCheckedChunk = 256;

// A chunk type is four ASCII letters.
bool png_type_ok(const std::byte* p) {
  for (int k = 0; k < 4; ++k) {
    const uint32_t c = u8(p + k) | 0x20;  // upper case letters as lower case
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

WalkResult png_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 12 + kPngCheckedChunk> b{};
  for (;;) {
    if (w.pos >= w.limit || ++w.steps > kMaxSteps) return fail();
    if (w.phase == 0) {  // the signature, then the image header chunk, which comes first and is 13 bytes
      if (!v.get(w.start, 16, b.data())) return need(w.start, 16);
      if (std::memcmp(b.data(), "\x89PNG\r\n\x1A\n", 8) != 0 || be32(&b[8]) != 13 ||
          std::memcmp(&b[12], "IHDR", 4) != 0)
        return fail();
      w.pos = w.start + 8;
      w.phase = 1;
      continue;
    }
    // A chunk: length, type, data, then the CRC-32 of type and data.
    if (!v.get(w.pos, 8, b.data())) return need(w.pos, 8);
    const uint32_t len = be32(&b[0]);
    if (len > 0x7FFFFFFFu || !png_type_ok(&b[4])) return fail();
    const uint64_t end = w.pos + 12 + uint64_t(len);
    if (end > w.limit) return fail();
    const bool last = std::memcmp(&b[4], "IEND", 4) == 0;
    if (last && len != 0) return fail();
    if (len <= kPngCheckedChunk) {
      if (!v.get(w.pos, 12 + len, b.data())) return need(w.pos, 12 + len);
      if (crc32_of(&b[4], 4 + len) != be32(&b[8 + len])) return fail();
    }
    if (last) return done(w, end);
    w.pos = end;
  }
}

// ---- RTF: the group the file opens, to the brace that closes it, with the writer's line end after it ----

// Only braces, backslashes and NUL (which no RTF holds outside "\binN" data) change the walk: the bytes
// between them are passed over by a table look-up each, and the N bytes of "\binN" by their count.
constexpr std::array<bool, 256> kRtfStops = [] {
  std::array<bool, 256> t{};
  t['{'] = t['}'] = t['\\'] = t[0] = true;
  return t;
}();

// Where the walk stands: in text; after a backslash; after "\b" or "\bi"; reading the count of "\bin" (in
// `b`); after the closing brace, or after the "\r" that follows it. `a` is the depth of groups.
enum : uint8_t { kRtfText, kRtfEscape, kRtfB, kRtfBi, kRtfBinCount, kRtfEnd, kRtfEndCr };

WalkResult rtf_run(Walk& w, const WalkView& v) {
  for (;;) {
    if (w.pos >= w.limit) return w.phase >= kRtfEnd ? done(w, w.pos) : fail();
    size_t n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(v.from(w.pos, n));
    if (!p) {
      // The line end after the closing brace is waited for; without it the file ends at what came.
      w.tentative = w.phase >= kRtfEnd ? w.pos : 0;
      return need(w.pos, 1);
    }
    n = size_t(std::min<uint64_t>(n, w.limit - w.pos));
    const uint64_t base = w.pos;
    size_t i = 0;
    while (i < n) {
      switch (w.phase) {
        case kRtfText: {
          while (i < n && !kRtfStops[p[i]]) ++i;
          if (i == n) break;
          const uint8_t c = p[i++];
          if (c == '\\') {
            w.phase = kRtfEscape;
          } else if (c == '{') {
            ++w.a;
          } else if (c == '}') {
            if (w.a == 0) return fail();
            if (--w.a == 0) w.phase = kRtfEnd;
          } else {
            return fail();  // a NUL
          }
          break;
        }
        case kRtfEscape:  // an escaped brace or backslash, or a control word's first letter
          w.phase = p[i++] == 'b' ? kRtfB : kRtfText;
          break;
        case kRtfB:
        case kRtfBi:
          if (p[i] == (w.phase == kRtfB ? 'i' : 'n')) {
            ++i;
            w.phase = w.phase == kRtfB ? kRtfBi : kRtfBinCount;
            w.b = 0;
          } else {
            w.phase = kRtfText;
          }
          break;
        case kRtfBinCount: {
          // "\binN" and an optional space are followed by N bytes of binary data, which may hold any byte.
          const uint32_t digit = uint32_t(p[i]) - '0';
          if (digit < 10) {
            w.b = w.b * 10 + digit;
            ++i;
            if (w.b >= w.limit - w.start) return fail();
            break;
          }
          if (p[i] == ' ') ++i;
          const uint64_t to = base + i + w.b;
          if (to >= w.limit) return fail();  // the group cannot close after the data
          w.phase = kRtfText;
          if (to - base > n) {
            w.pos = to;
            goto next;
          }
          i = size_t(to - base);
          break;
        }
        case kRtfEnd:
          if (p[i] == '\r') {
            ++i;
            w.phase = kRtfEndCr;
            break;
          }
          return done(w, base + i + (p[i] == '\n' ? 1 : 0));
        default:  // kRtfEndCr
          return done(w, base + i + (p[i] == '\n' ? 1 : 0));
      }
    }
    w.pos = base + i;
  next:;
  }
}

// ---- XML: the prolog, then the root element to the end tag that closes it, with a line end after it ----

// Where the walk stands. `a` is the depth of elements; `b` counts what the phase matches (the letters of
// "CDATA[" after "<![", the "-" or "]" before a closing ">", a "?" before it); `c` holds the quote a start
// tag is in, whether the root began and whether the tag's last byte was "/". End tags are not matched to
// start tags by name: the depth alone says where the root closes, so the state stays a few counters.
enum : uint8_t {
  kXmlText,
  kXmlLt,           // after "<"
  kXmlBang,         // after "<!"
  kXmlBangDash,     // after "<!-"
  kXmlCdataOpen,    // after "<![" and `b` letters of "CDATA["
  kXmlPi,           // in "<?...?>"
  kXmlComment,      // in "<!--...-->"
  kXmlCdata,        // in "<![CDATA[...]]>"
  kXmlDoctype,      // in "<!...>", before a "[" or the ">"
  kXmlSubset,       // in a document type's internal subset, before its "]"
  kXmlSubsetClose,  // after it, before the ">"
  kXmlEndTag,       // in "</...>"
  kXmlStartTag,     // in a start tag, to its ">" outside quoted values
  kXmlEnd,          // after the root's last ">"
  kXmlEndCr         // after the "\r" that follows it
};
constexpr uint64_t kXmlQuote = 0xFF, kXmlRooted = 0x100, kXmlSlash = 0x200;

constexpr std::array<bool, 256> kXmlTagStops = [] {
  std::array<bool, 256> t{};
  t['>'] = t['"'] = t['\''] = true;
  return t;
}();

// The position of the first `c` in p[i, n), or n.
size_t xml_find(const uint8_t* p, size_t i, size_t n, uint8_t c) {
  const void* q = std::memchr(p + i, c, n - i);
  return q ? size_t(static_cast<const uint8_t*>(q) - p) : n;
}

WalkResult xml_run(Walk& w, const WalkView& v) {
  // The state in locals while the bytes are read, so that it stays in registers.
  uint8_t phase = w.phase;
  uint64_t depth = w.a, marks = w.b, tag = w.c;
  for (;;) {
    if (w.pos >= w.limit) return phase >= kXmlEnd ? done(w, w.pos) : fail();
    size_t n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(v.from(w.pos, n));
    if (!p) {
      w.tentative = phase >= kXmlEnd ? w.pos : 0;
      w.phase = phase;
      w.a = depth;
      w.b = marks;
      w.c = tag;
      return need(w.pos, 1);
    }
    n = size_t(std::min<uint64_t>(n, w.limit - w.pos));
    const uint64_t base = w.pos;
    size_t i = 0;
    // A closing ">" after `want` of `mark` ("-->", "]]>", "?>"): `b` counts the marks just before.
    const auto close_after = [&](uint8_t mark, uint64_t want) {
      while (i < n) {
        if (marks == 0) {
          i = xml_find(p, i, n, mark);
          if (i == n) return false;
        }
        const uint8_t c = p[i++];
        if (c == '>' && marks >= want) return true;
        marks = c == mark ? std::min<uint64_t>(marks + 1, want) : 0;
      }
      return false;
    };
    while (i < n) {
      switch (phase) {
        case kXmlText: {
          const size_t lt = xml_find(p, i, n, '<');
          if (std::memchr(p + i, 0, lt - i)) return fail();  // no XML text holds a NUL
          i = lt;
          if (i == n) break;
          ++i;
          phase = kXmlLt;
          break;
        }
        case kXmlLt: {
          const uint8_t c = p[i];
          marks = 0;
          if (c == '?' || c == '!' || c == '/') ++i;
          if (c == '/' && depth == 0) return fail();  // an end tag before any element
          phase = c == '?' ? kXmlPi : c == '!' ? kXmlBang : c == '/' ? kXmlEndTag : kXmlStartTag;
          tag &= ~(kXmlQuote | kXmlSlash);
          break;
        }
        case kXmlBang:
          if (p[i] == '-' || p[i] == '[') {
            phase = p[i] == '-' ? kXmlBangDash : kXmlCdataOpen;
            ++i;
          } else {
            phase = kXmlDoctype;
          }
          break;
        case kXmlBangDash:
          if (p[i] == '-') {
            ++i;
            phase = kXmlComment;
          } else {
            phase = kXmlDoctype;
          }
          break;
        case kXmlCdataOpen:
          // Not character data after all: a document type whose internal subset began at the "[".
          if (p[i] != uint8_t("CDATA["[marks])) {
            phase = kXmlSubset;
            break;
          }
          ++i;
          if (++marks == 6) {
            marks = 0;
            phase = kXmlCdata;
          }
          break;
        case kXmlPi:
          if (close_after('?', 1)) phase = kXmlText;
          break;
        case kXmlComment:
          if (close_after('-', 2)) phase = kXmlText;
          break;
        case kXmlCdata:
          if (close_after(']', 2)) phase = kXmlText;
          break;
        case kXmlDoctype:
          while (i < n && p[i] != '[' && p[i] != '>') ++i;
          if (i == n) break;
          phase = p[i++] == '[' ? kXmlSubset : kXmlText;
          break;
        case kXmlSubset:
        case kXmlSubsetClose:
        case kXmlEndTag: {
          const uint8_t want = phase == kXmlSubset ? ']' : '>';
          i = xml_find(p, i, n, want);
          if (i == n) break;
          ++i;
          if (phase == kXmlSubset) {
            phase = kXmlSubsetClose;
          } else if (phase == kXmlSubsetClose) {
            phase = kXmlText;
          } else {
            phase = --depth == 0 ? kXmlEnd : kXmlText;
          }
          break;
        }
        case kXmlStartTag: {
          if (const uint8_t quote = uint8_t(tag & kXmlQuote)) {
            while (i < n && p[i] != quote) ++i;  // values are short: no call per value
            if (i == n) break;
            ++i;
            tag &= ~(kXmlQuote | kXmlSlash);
            break;
          }
          const size_t from = i;
          while (i < n && !kXmlTagStops[p[i]]) ++i;
          const bool slash = i > from ? p[i - 1] == '/' : (tag & kXmlSlash) != 0;
          tag = (tag & ~kXmlSlash) | (slash ? kXmlSlash : 0);
          if (i == n) break;
          const uint8_t c = p[i++];
          if (c != '>') {
            tag = (tag & ~(kXmlQuote | kXmlSlash)) | c;
            break;
          }
          if ((tag & kXmlRooted) && depth == 0) return fail();  // a second root: not one document
          tag |= kXmlRooted;
          if (!slash)
            ++depth;
          else if (depth == 0)
            phase = kXmlEnd;  // an empty root element
          if (phase != kXmlEnd) phase = kXmlText;
          break;
        }
        case kXmlEnd:
          if (p[i] == '\r') {
            ++i;
            phase = kXmlEndCr;
            break;
          }
          return done(w, base + i + (p[i] == '\n' ? 1 : 0));
        default:  // kXmlEndCr
          return done(w, base + i + (p[i] == '\n' ? 1 : 0));
      }
    }
    w.pos = base + i;
  }
}

}  // namespace

// ---- GZip: the deflate stream inflated to its end, then the 8-byte trailer (zlib checks both) ----

#if VELMORA_HAVE_ZLIB
struct GzipStream {
  z_stream z{};
  bool open = false;
  ~GzipStream() {
    if (open) inflateEnd(&z);
  }
};

bool gzip_walk_available() { return true; }

namespace {
WalkResult gzip_run(Walk& w, const WalkView& v) {
  if (!w.gz) {
    w.gz = std::make_shared<GzipStream>();
    if (inflateInit2(&w.gz->z, 16 + MAX_WBITS) != Z_OK) return fail();
    w.gz->open = true;
    w.pos = w.start;
  }
  z_stream& z = w.gz->z;
  static thread_local std::array<unsigned char, 65536> sink;
  for (;;) {
    if (w.pos >= w.limit) return fail();
    std::byte one{};
    const std::byte* p = v.ptr(w.pos, 1);
    size_t avail = p ? size_t(v.end() - w.pos) : 0;
    if (!p) {
      if (!v.get(w.pos, 1, &one)) return need(w.pos, 1);
      p = &one;
      avail = 1;
    }
    avail = size_t(std::min<uint64_t>(avail, std::min<uint64_t>(w.limit - w.pos, 1u << 30)));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(p));
    z.avail_in = uInt(avail);
    int r = Z_OK;
    while (z.avail_in > 0 && r == Z_OK) {
      z.next_out = sink.data();
      z.avail_out = uInt(sink.size());
      r = inflate(&z, Z_NO_FLUSH);
    }
    w.pos += avail - z.avail_in;
    if (r == Z_STREAM_END) {
      inflateEnd(&z);
      w.gz->open = false;
      return done(w, w.pos);
    }
    if (r != Z_OK && r != Z_BUF_ERROR) return fail();
  }
}
}  // namespace
#else
struct GzipStream {};
bool gzip_walk_available() { return false; }
namespace {
WalkResult gzip_run(Walk&, const WalkView&) { return fail(); }
}  // namespace
#endif

bool walk_reads_every_byte(SizeRule rule) {
  return rule == R::RtfGroups || rule == R::XmlRoot || rule == R::JpegMarkers;
}

uint64_t rtf_walk_size(std::span<const std::byte> file, uint64_t max_size) {
  Walk w = walk_begin(R::RtfGroups, 0, max_size);
  const WalkResult r = rtf_run(w, WalkView{0, nullptr, 0, 0, file.data(), file.size()});
  if (r.kind == WalkResult::Done) return r.at;
  return r.kind == WalkResult::Need ? w.tentative : 0;
}

uint64_t xml_walk_size(std::span<const std::byte> file, uint64_t max_size) {
  Walk w = walk_begin(R::XmlRoot, 0, max_size);
  const WalkResult r = xml_run(w, WalkView{0, nullptr, 0, 0, file.data(), file.size()});
  if (r.kind == WalkResult::Done) return r.at;
  return r.kind == WalkResult::Need ? w.tentative : 0;
}

bool WalkView::get(uint64_t pos, size_t n, std::byte* out) const {
  if (const std::byte* p = ptr(pos, n)) {
    std::memcpy(out, p, n);
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t q = pos + i;
    if (q >= at && q - at < len)
      out[i] = d[q - at];
    else if (q >= carry_at && q - carry_at < carry_len)
      out[i] = carry[q - carry_at];
    else
      return false;
  }
  return true;
}

bool walk_hit_possible(SizeRule rule, std::span<const std::byte> f) {
  const size_t n = f.size();
  const std::byte* p = f.data();
  switch (rule) {
    case R::GifBlocks:  // "GIF87a" or "GIF89a"
      return n < 6 || ((p[4] == std::byte('7') || p[4] == std::byte('9')) && p[5] == std::byte('a'));
    case R::TiffIfds: {  // the first directory lies past the header and holds at least one entry
      if (n < 8) return true;
      const bool be = p[0] == std::byte('M');
      const uint32_t first = be ? be32(p + 4) : le32(p + 4);
      return first >= 8;
    }
    case R::OggPages:  // the first page of a stream: version 0, known flags, beginning of stream
      return n < 6 || (p[4] == std::byte{0} && (u8(p + 5) & ~7u) == 0 && (u8(p + 5) & 2) != 0);
    case R::FlacFrames:  // the STREAMINFO block comes first and is 34 bytes long
      return n < 8 || ((u8(p + 4) & 0x7F) == 0 && u8(p + 5) == 0 && u8(p + 6) == 0 && u8(p + 7) == 34);
    case R::RarBlocks:  // the marker of RAR 4 or RAR 5
      if (n < 7) return true;
      if (p[4] != std::byte{0x1A} || p[5] != std::byte{0x07}) return false;
      return p[6] == std::byte{0} || (p[6] == std::byte{1} && (n < 8 || p[7] == std::byte{0}));
    case R::GzipStream:  // reserved flag bits are zero
      return n < 4 || (u8(p + 3) & 0xE0) == 0;
    case R::PsdSections: {  // version, reserved bytes, channels, size, depth and colour mode
      if (n < 26) return true;
      const uint32_t version = be16(p + 4);
      if (version != 1 && version != 2) return false;
      for (size_t i = 6; i < 12; ++i)
        if (p[i] != std::byte{0}) return false;
      const uint32_t channels = be16(p + 12), h = be32(p + 14), wd = be32(p + 18), depth = be16(p + 22),
                     mode = be16(p + 24);
      const uint32_t most = version == 1 ? 30000 : 300000;
      if (channels < 1 || channels > 56 || h < 1 || h > most || wd < 1 || wd > most) return false;
      if (depth != 1 && depth != 8 && depth != 16 && depth != 32) return false;
      return mode <= 4 || (mode >= 7 && mode <= 9);
    }
    case R::FlvTags:  // only the audio and video flags are defined; the header is 9 bytes at least
      return n < 9 || ((u8(p + 4) & 0xFA) == 0 && be32(p + 5) >= 9);
    default:
      return true;
  }
}

Walk walk_begin(SizeRule rule, uint64_t start, uint64_t limit) {
  Walk w;
  w.rule = rule;
  w.start = start;
  w.limit = limit;
  w.pos = start;
  return w;
}

WalkResult walk_run(Walk& w, const WalkView& v) {
  if (!w.checked) {
    // The fixed bytes are judged whole, whatever buffer cuts them, so that a hit is dropped or kept the same
    // in any order of buffers. TIFF's first directory count is judged by the walk itself.
    std::array<std::byte, kWalkCheckBytes> b{};
    if (!v.get(w.start, b.size(), b.data())) return need(w.start, uint32_t(b.size()));
    if (!walk_hit_possible(w.rule, b)) return {WalkResult::Drop, w.start, 0};
    w.checked = true;
  }
  switch (w.rule) {
    case R::GifBlocks:
      return gif_run(w, v);
    case R::TiffIfds:
      return tiff_run(w, v);
    case R::OggPages:
      return ogg_run(w, v);
    case R::RarBlocks:
      return rar_run(w, v);
    case R::GzipStream:
      return gzip_run(w, v);
    case R::PsdSections:
      return psd_run(w, v);
    case R::FlacFrames:
      return flac_run(w, v);
    case R::OleFat:
      return ole_run(w, v);
    case R::RtfGroups:
      return rtf_run(w, v);
    case R::XmlRoot:
      return xml_run(w, v);
    case R::BoxWalk:
      return box_run(w, v);
    case R::FlvTags:
      return flv_run(w, v);
    case R::JpegMarkers:
      return jpeg_run(w, v);
    case R::PngChunks:
      return png_run(w, v);
    default:
      return fail();
  }
}

}  // namespace velmora
