#include "scan/formats/rtf.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- RTF: the group the file opens, to the brace that closes it, with the writer's line end after it ----

namespace {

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

}  // namespace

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

uint64_t rtf_walk_size(std::span<const std::byte> file, uint64_t max_size) {
  Walk w = walk_begin(SizeRule::RtfGroups, 0, max_size);
  const WalkResult r = rtf_run(w, WalkView{0, nullptr, 0, 0, file.data(), file.size()});
  if (r.kind == WalkResult::Done) return r.at;
  return r.kind == WalkResult::Need ? w.tentative : 0;
}

}  // namespace velmora
