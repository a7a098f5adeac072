// UTF-8 and UTF-16 conversion shared by every layer. Text that is not well formed is never rejected here:
// each reader below says which replacement it makes, with U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends a Unicode scalar value as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends a Unicode scalar value as UTF-16: one unit, or a surrogate pair above U+FFFF.
inline void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// The well-formed UTF-8 sequence that starts at `s[i]` (i < s.size()): its length, 1 to 4, with its value in
// `cp`; 0 when the bytes there do not form one (a stray or cut-off sequence, an overlong form, a surrogate or
// a value past U+10FFFF), and `cp` is then unspecified.
inline size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (len > s.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8, with every byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// UTF-8 as UTF-16 (for the wide calls of Windows and the buffers the Linux layer fills as Windows does), with
// the same replacement as utf8_lossy: every byte that does not begin a well-formed sequence is one U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view s);

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);
// The same for UTF-16LE bytes as stored on disk; an odd last byte is ignored.
std::string utf16le_to_utf8_lossy(std::span<const std::byte> bytes);
// The same, appended to `out` (whose memory a caller can reuse from one text to the next).
void append_utf16le_as_utf8(std::string& out, std::span<const std::byte> bytes);

// The Unicode White_Space characters.
constexpr bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// C0 and C1 control characters (U+0000 to U+001F, U+007F to U+009F).
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that draw nothing yet change how the text around them reads: the soft hyphen, bidirectional
// marks, embeddings, overrides and isolates, zero-width spaces and joiners, line and paragraph separators,
// the byte-order mark, interlinear annotation marks and the tag characters. A name holding one can show as
// another name: "invoice\u202Efdp.exe" reads "invoiceexe.pdf".
constexpr bool is_invisible_format_char(char32_t c) {
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

// Text from a disk as it may be shown: every control character, every invisible format character and every
// byte that does not begin a well-formed sequence replaced by U+FFFD, so that the mark shows where they were.
std::string visible_text(std::string_view s);

}  // namespace velmora
