#include "scan/formats/flv.h"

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

// ---- FLV: the header, PreviousTagSize0, then the tags, each followed by its own size ----

namespace {

// Audio, video and script data tags, with or without the filter bit; the two reserved bits are zero.
bool flv_tag_ok(const std::byte* t) {
  const uint32_t type = u8(t);
  const uint32_t kind = type & 0x1F;
  return (type & 0xC0) == 0 && (kind == 8 || kind == 9 || kind == 18) && (u8(t + 8) | be16(t + 9)) == 0;
}

}  // namespace

// Only the audio and video flags are defined; the header is 9 bytes at least.
bool flv_walk_check(std::span<const std::byte> f) {
  const std::byte* p = f.data();
  return f.size() < 9 || ((u8(p + 4) & 0xFA) == 0 && be32(p + 5) >= 9);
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

StartVerdict flv_start_check(const StartBytes& b, uint64_t) {
  const Bytes f = b.head;
  if (!has(f, 4, 1)) return more(4, 1);
  if ((u8(f, 4) & 0xFA) != 0) return no();  // only the audio and video flags are defined
  if (!has(f, 5, 4)) return more(5, 4);
  return yes_if(be32(f, 5) >= 9);
}

}  // namespace velmora
