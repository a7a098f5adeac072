#include "scan/formats/gif.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- GIF: the header, the colour tables and the blocks up to the trailer ----

// "GIF87a" or "GIF89a".
bool gif_walk_check(std::span<const std::byte> f) {
  const size_t n = f.size();
  const std::byte* p = f.data();
  return n < 6 || ((p[4] == std::byte('7') || p[4] == std::byte('9')) && p[5] == std::byte('a'));
}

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

}  // namespace velmora
