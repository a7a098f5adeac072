#include "scan/formats/jpeg.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;
using namespace start_bytes;

// ---- JPEG: the marker segments by their lengths, the entropy-coded data of each scan, to end of image ----

namespace {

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

}  // namespace

JpegHead jpeg_head_marker(uint32_t m, bool frame) {
  // Reserved codes, restart markers, a second start of image and an end of image have no place here.
  if (m < 0xC0 || (m >= 0xD0 && m <= 0xD9)) return JpegHead::Broken;
  if (m == 0xDA) return frame ? JpegHead::Scan : JpegHead::Broken;
  return JpegHead::Segment;
}

bool jpeg_is_frame(uint32_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

bool jpeg_scan_header_fits(uint32_t len, uint32_t components) {
  return components >= 1 && components <= 4 && len == 6 + 2 * components;
}

WalkResult jpeg_run(Walk& w, const WalkView& v) {
  // The longest read of fixed bytes: a scan header's marker, length and count of components.
  std::array<std::byte, 5> b{};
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
        // The file is confirmed once the walk reaches its first scan through a well-formed header.
        w.confirmed = false;
        break;
      case kJpegSegments: {  // a marker where the walk stands
        if (!v.get(w.pos, 2, b.data())) return need(w.pos, 2);
        if (b[0] != std::byte{0xFF}) return fail();
        const uint32_t m = u8(&b[1]);
        if (m == 0xFF) {  // a fill byte before the marker
          ++w.pos;
          break;
        }
        if (!w.confirmed) {
          if (w.steps > kMaxJpegHeadSegments) return fail();
          const JpegHead head = jpeg_head_marker(m, w.c != 0);
          if (head == JpegHead::Broken) return fail();
          if (head == JpegHead::Scan) {
            if (!v.get(w.pos, 5, b.data())) return need(w.pos, 5);
            if (!jpeg_scan_header_fits(be16(&b[2]), u8(&b[4]))) return fail();
            w.confirmed = true;
          }
          if (jpeg_is_frame(m)) w.c = 1;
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

StartVerdict jpeg_start_check(const StartBytes& b, uint64_t max_size) {
  const Bytes f = b.head;
  uint64_t at = 2;
  bool frame = false;
  for (uint32_t steps = 0;; ++steps) {
    if (at >= max_size || steps > kMaxJpegHeadSegments) return no();
    if (!has(f, at, 2)) return more(at, 2);
    const uint32_t m = u8(f, at + 1);
    if (u8(f, at) != 0xFF) return no();
    if (m == 0xFF) {  // a fill byte before the marker
      ++at;
      continue;
    }
    switch (jpeg_head_marker(m, frame)) {
      case JpegHead::Broken:
        return no();
      case JpegHead::Scan:
        if (!has(f, at, 5)) return more(at, 5);
        return yes_if(jpeg_scan_header_fits(be16(f.data() + at + 2), u8(f, at + 4)));
      case JpegHead::Segment:
        break;
    }
    frame = frame || jpeg_is_frame(m);
    if (!has(f, at + 2, 2)) return more(at + 2, 2);
    const uint32_t len = be16(f.data() + at + 2);
    if (len < 2) return no();
    at += 2 + uint64_t(len);
  }
}

}  // namespace velmora
