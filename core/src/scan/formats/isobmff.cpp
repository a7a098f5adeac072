#include "scan/formats/isobmff.h"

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

// ---- ISO base media (MP4, QuickTime, M4A, HEIC): the top-level boxes, to where no box header follows ----

namespace {

// Boxes summed at most, as the sum over one buffer did; more are left to the boxes seen so far.
constexpr uint64_t kMaxTopBoxes = 64;

// A box type is four printable characters: zeros or binary bytes where a header would stand end the file.
bool box_type_ok(const std::byte* p) {
  for (int k = 0; k < 4; ++k)
    if (u8(p + k) < 0x20 || u8(p + k) > 0x7E) return false;
  return true;
}

}  // namespace

StartVerdict box_start_check(const StartBytes& b, uint64_t) {
  const Bytes f = b.head;
  const auto code = [&](size_t at) {
    for (size_t i = 0; i < 4; ++i)
      if (u8(f, at + i) < 0x20 || u8(f, at + i) > 0x7E) return false;
    return true;
  };
  if (!has(f, 0, 16)) return more(0, 16);
  const uint64_t size = be32(f, 0);
  if (equal(f, 4, "ftyp")) return yes_if(size >= 16 && (size - 16) % 4 == 0 && code(8));
  // A movie box: its first child (after a 64-bit size, when the box has one) fits inside it.
  if (size == 1) {
    if (!has(f, 0, 24)) return more(0, 24);
    const uint64_t large = uint64_t(be32(f, 8)) << 32 | be32(f, 12), child = be32(f, 16);
    return yes_if(large >= 24 && child >= 8 && child <= large - 16 && code(20));
  }
  const uint64_t child = be32(f, 8);
  return yes_if(size >= 16 && child >= 8 && child <= size - 8 && code(12));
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
    // One file-type box leads a file, and one movie box describes it: a second one of either is the next
    // file's (a QuickTime movie that begins with its movie box may follow an MP4 with no gap).
    if (w.a > 0 && std::memcmp(&b[4], "ftyp", 4) == 0) return done(w, w.pos);
    const bool movie = std::memcmp(&b[4], "moov", 4) == 0;
    if (movie && w.b != 0) return done(w, w.pos);
    if (size == 0) return fail();  // the last box runs to the file's end, which nothing states
    if (size == 1) {               // a 64-bit size follows the type
      if (!v.get(w.pos, 16, b.data())) return need(w.pos, 16);
      size = be64(&b[8]);
      if (size < 16) return done(w, w.pos);
    }
    if (size > w.limit - w.pos) return fail();
    w.pos += size;
    ++w.a;
    if (movie) w.b = 1;
  }
}

bool box_walk_visits(const std::function<bool(uint64_t, std::span<std::byte>)>& read, uint64_t start,
                     uint64_t end, uint64_t at) {
  std::array<std::byte, 16> b{};
  uint64_t pos = start;
  bool movie = false;
  for (uint64_t boxes = 0; boxes < kMaxTopBoxes && pos < at && pos < end; ++boxes) {
    // The same steps as the walk's: a header that ends the walk ends the file before `at`.
    if (!read(pos, std::span<std::byte>(b.data(), 8))) return false;
    uint64_t size = be32(&b[0]);
    if ((size >= 2 && size < 8) || size == 0 || !box_type_ok(&b[4])) return false;
    if (boxes > 0 && std::memcmp(&b[4], "ftyp", 4) == 0) return false;
    if (std::memcmp(&b[4], "moov", 4) == 0) {
      if (movie) return false;
      movie = true;
    }
    if (size == 1) {
      if (!read(pos, std::span<std::byte>(b.data(), 16))) return false;
      size = be64(&b[8]);
      if (size < 16) return false;
    }
    if (size > end - pos) return false;
    pos += size;
  }
  return pos == at && at < end;
}

uint64_t box_walk_size(std::span<const std::byte> file, uint64_t max_size) {
  const uint64_t r = file.size();
  uint64_t t = 0;
  int movies = 0;
  for (int boxes = 0; boxes < 64;) {
    // A header cut by the end of what was read: the file ends with the boxes before it, as the pass's walk
    // ends where the next box's bytes never come.
    if (t + 4 > r) return boxes > 0 ? t : 0;
    const uint64_t box = be32(file.data() + t);
    if (box < 8) break;
    if (t + 8 > r) return boxes > 0 ? t : 0;
    bool printable = true;
    for (int k = 4; k < 8; ++k) {
      const auto b = uint8_t(file[t + k]);
      printable = printable && b >= 0x20 && b <= 0x7E;
    }
    if (!printable) break;
    const bool movie = std::memcmp(file.data() + t + 4, "moov", 4) == 0;
    if (movie && movies++ > 0) break;  // the next file's movie box
    t += box;
    ++boxes;
    if (t >= r) break;
  }
  return t >= 8 && t <= max_size ? t : 0;
}

}  // namespace velmora
