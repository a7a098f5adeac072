#include "scan/formats/psd.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- PSD and PSB: header, three sections by their lengths, then the image data ----

// Version, reserved bytes, channels, size, depth and colour mode.
bool psd_walk_check(std::span<const std::byte> f) {
  const std::byte* p = f.data();
  if (f.size() < 26) return true;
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

}  // namespace velmora
