#include "scan/formats/xml.h"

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

// ---- XML: the prolog, then the root element to the end tag that closes it, with a line end after it ----

namespace {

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

// One run of the walk over bytes in hand, p[0, n) from device offset `base`: the state in locals while the
// bytes are read, so that it stays in registers. Each step reads from p[i] on and says whether the walk goes
// on, fails, or is done at base + i.
struct XmlRun {
  enum Outcome : uint8_t { kGo, kFail, kDone };
  uint8_t phase;
  uint64_t depth, marks, tag;
  const uint8_t* p;
  size_t n;
  size_t i = 0;

  // A closing ">" after `want` of `mark` ("-->", "]]>", "?>"): `marks` counts the marks just before.
  bool close_after(uint8_t mark, uint64_t want) {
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
  }

  Outcome text() {
    const size_t lt = xml_find(p, i, n, '<');
    if (std::memchr(p + i, 0, lt - i)) return kFail;  // no XML text holds a NUL
    i = lt;
    if (i == n) return kGo;
    ++i;
    phase = kXmlLt;
    return kGo;
  }

  // After "<": a processing instruction, a declaration, an end tag or a start tag.
  Outcome markup() {
    const uint8_t c = p[i];
    marks = 0;
    if (c == '?' || c == '!' || c == '/') ++i;
    if (c == '/' && depth == 0) return kFail;  // an end tag before any element
    phase = c == '?' ? kXmlPi : c == '!' ? kXmlBang : c == '/' ? kXmlEndTag : kXmlStartTag;
    tag &= ~(kXmlQuote | kXmlSlash);
    return kGo;
  }

  // After "<!": a comment, character data or a document type.
  void declaration() {
    switch (phase) {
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
      default:  // kXmlCdataOpen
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
    }
  }

  void doctype() {
    while (i < n && p[i] != '[' && p[i] != '>') ++i;
    if (i == n) return;
    phase = p[i++] == '[' ? kXmlSubset : kXmlText;
  }

  // The "]" that ends a document type's internal subset, the ">" after it, or the ">" of an end tag.
  void closing() {
    const uint8_t want = phase == kXmlSubset ? ']' : '>';
    i = xml_find(p, i, n, want);
    if (i == n) return;
    ++i;
    if (phase == kXmlSubset) {
      phase = kXmlSubsetClose;
    } else if (phase == kXmlSubsetClose) {
      phase = kXmlText;
    } else {
      phase = --depth == 0 ? kXmlEnd : kXmlText;
    }
  }

  Outcome start_tag() {
    if (const uint8_t quote = uint8_t(tag & kXmlQuote)) {
      while (i < n && p[i] != quote) ++i;  // values are short: no call per value
      if (i == n) return kGo;
      ++i;
      tag &= ~(kXmlQuote | kXmlSlash);
      return kGo;
    }
    const size_t from = i;
    while (i < n && !kXmlTagStops[p[i]]) ++i;
    const bool slash = i > from ? p[i - 1] == '/' : (tag & kXmlSlash) != 0;
    tag = (tag & ~kXmlSlash) | (slash ? kXmlSlash : 0);
    if (i == n) return kGo;
    const uint8_t c = p[i++];
    if (c != '>') {
      tag = (tag & ~(kXmlQuote | kXmlSlash)) | c;
      return kGo;
    }
    if ((tag & kXmlRooted) && depth == 0) return kFail;  // a second root: not one document
    tag |= kXmlRooted;
    if (!slash)
      ++depth;
    else if (depth == 0)
      phase = kXmlEnd;  // an empty root element
    if (phase != kXmlEnd) phase = kXmlText;
    return kGo;
  }

  // After the root's last ">": the line end that follows it belongs to the file.
  Outcome end() {
    if (phase == kXmlEnd && p[i] == '\r') {
      ++i;
      phase = kXmlEndCr;
      return kGo;
    }
    i += p[i] == '\n' ? 1 : 0;
    return kDone;
  }

  Outcome step() {
    switch (phase) {
      case kXmlText:
        return text();
      case kXmlLt:
        return markup();
      case kXmlBang:
      case kXmlBangDash:
      case kXmlCdataOpen:
        declaration();
        return kGo;
      case kXmlPi:
        if (close_after('?', 1)) phase = kXmlText;
        return kGo;
      case kXmlComment:
        if (close_after('-', 2)) phase = kXmlText;
        return kGo;
      case kXmlCdata:
        if (close_after(']', 2)) phase = kXmlText;
        return kGo;
      case kXmlDoctype:
        doctype();
        return kGo;
      case kXmlSubset:
      case kXmlSubsetClose:
      case kXmlEndTag:
        closing();
        return kGo;
      case kXmlStartTag:
        return start_tag();
      default:  // kXmlEnd, kXmlEndCr
        return end();
    }
  }
};

}  // namespace

WalkResult xml_run(Walk& w, const WalkView& v) {
  for (;;) {
    if (w.pos >= w.limit) return w.phase >= kXmlEnd ? done(w, w.pos) : fail();
    size_t n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(v.from(w.pos, n));
    if (!p) {
      w.tentative = w.phase >= kXmlEnd ? w.pos : 0;
      return need(w.pos, 1);
    }
    n = size_t(std::min<uint64_t>(n, w.limit - w.pos));
    XmlRun r{w.phase, w.a, w.b, w.c, p, n};
    while (r.i < r.n) {
      const XmlRun::Outcome o = r.step();
      if (o == XmlRun::kFail) return fail();
      if (o == XmlRun::kDone) return done(w, w.pos + r.i);
    }
    w.phase = r.phase;
    w.a = r.depth;
    w.b = r.marks;
    w.c = r.tag;
    w.pos += r.i;
  }
}

uint64_t xml_walk_size(std::span<const std::byte> file, uint64_t max_size) {
  Walk w = walk_begin(SizeRule::XmlRoot, 0, max_size);
  const WalkResult r = xml_run(w, WalkView{0, nullptr, 0, 0, file.data(), file.size()});
  if (r.kind == WalkResult::Done) return r.at;
  return r.kind == WalkResult::Need ? w.tentative : 0;
}

// "<?xml" begins the declaration, followed by white space, or a processing instruction such as
// "<?xml-stylesheet".
StartVerdict xml_start_check(const StartBytes& b, uint64_t) {
  if (!has(b.head, 5, 1)) return more(5, 1);
  const uint32_t c = u8(b.head, 5);
  return yes_if(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-');
}

}  // namespace velmora
