#include "scan/formats/png.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- PNG: the signature, then the chunks by their lengths, to the end of the IEND chunk ----

namespace {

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

}  // namespace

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

}  // namespace velmora
