#include "util/utf.h"

#include "util/le_bytes.h"

namespace velmora {

namespace {

// UTF-16 units given by `unit(i)` for i < count, appended as UTF-8.
template <class UnitAt>
void append_utf16_units_as_utf8(std::string& out, size_t count, UnitAt unit) {
  for (size_t i = 0; i < count; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      const char32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacementChar : u);
  }
}

template <class UnitAt>
std::string utf16_units_to_utf8(size_t count, UnitAt unit) {
  std::string out;
  out.reserve(count);
  append_utf16_units_as_utf8(out, count, unit);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u16string utf8_to_utf16_lossy(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8(s, i, cp);
    append_utf16(out, n == 0 ? kReplacementChar : cp);
    i += n == 0 ? 1 : n;
  }
  return out;
}

namespace {

// The bytes as UTF-8, with each byte that does not begin a well-formed sequence, and each code point
// `replaced` picks, one U+FFFD.
template <class Replaced>
std::string utf8_replacing(std::string_view s, Replaced replaced) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8(s, i, cp);
    if (n == 0 || replaced(cp)) {
      append_utf8(out, kReplacementChar);
      i += n == 0 ? 1 : n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  return utf8_replacing(s, [](char32_t) { return false; });
}

std::string visible_text(std::string_view s) {
  return utf8_replacing(s, [](char32_t cp) { return is_control_char(cp) || is_invisible_format_char(cp); });
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  return utf16_units_to_utf8(units.size(), [&](size_t i) { return units[i]; });
}

std::string utf16le_to_utf8_lossy(std::span<const std::byte> bytes) {
  return utf16_units_to_utf8(bytes.size() / 2, [&](size_t i) { return le16(bytes, 2 * i); });
}

void append_utf16le_as_utf8(std::string& out, std::span<const std::byte> bytes) {
  const size_t units = bytes.size() / 2;
  // A unit gives at most three bytes (a surrogate pair four for its two units): the text is written into
  // room made once for the longest outcome, then cut to what it took. Names are decoded by the hundred
  // thousand in a scan, so this path avoids a capacity test per byte.
  const size_t start = out.size();
  out.resize(start + 3 * units);
  char* p = out.data() + start;
  auto put = [&](char32_t cp) {
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *p++ = static_cast<char>(0xC0 | (cp >> 6));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (cp >> 12));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (cp >> 18));
      *p++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < units; ++i) {
    const char32_t u = le16(bytes, 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t lo = le16(bytes, 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    put(u >= 0xD800 && u <= 0xDFFF ? kReplacementChar : u);
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace velmora
