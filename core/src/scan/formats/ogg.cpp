#include "scan/formats/ogg.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- Ogg: the pages of the streams begun at the file's start, to the last stream's end ----

// The first page of a stream: version 0, known flags, beginning of stream.
bool ogg_walk_check(std::span<const std::byte> f) {
  const std::byte* p = f.data();
  return f.size() < 6 || (p[4] == std::byte{0} && (u8(p + 5) & ~7u) == 0 && (u8(p + 5) & 2) != 0);
}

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

}  // namespace velmora
