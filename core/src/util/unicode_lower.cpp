#include "util/unicode_lower.h"

#include <algorithm>
#include <cstdint>

#include "util/unicode_lower_data.h"

namespace velmora {

namespace {

namespace ud = unicode_data;

constexpr uint32_t kCapitalSigma = 0x03A3;
constexpr uint32_t kSmallSigma = 0x03C3;
constexpr uint32_t kFinalSigma = 0x03C2;

// Decodes one well-formed UTF-8 sequence at `s[i]`; returns its length, or 0 when the bytes there are not
// a well-formed sequence (overlong forms, surrogates and values past U+10FFFF included).
size_t decode(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t left = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = (uint32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (uint32_t(c & 0x07) << 18) | (uint32_t(b(1) & 0x3F) << 12) | (uint32_t(b(2) & 0x3F) << 6) |
         (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

void encode(std::string& out, uint32_t cp) {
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

bool in_ranges(const ud::CodeRange* ranges, size_t count, uint32_t cp) {
  const ud::CodeRange* end = ranges + count;
  const ud::CodeRange* it =
      std::upper_bound(ranges, end, cp, [](uint32_t v, const ud::CodeRange& r) { return v < r.first; });
  return it != ranges && cp <= (it - 1)->last;
}

bool is_cased(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  return in_ranges(ud::kCased, ud::kCasedCount, cp);
}

bool is_case_ignorable(uint32_t cp) { return in_ranges(ud::kCaseIgnorable, ud::kCaseIgnorableCount, cp); }

// After a capital sigma: true unless the first character that is not case-ignorable is cased.
bool sigma_ends_word(std::string_view s, size_t i) {
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = decode(s, i, cp);
    if (n == 0) return true;
    if (!is_case_ignorable(cp)) return !is_cased(cp);
    i += n;
  }
  return true;
}

void append_mapped(std::string& out, uint32_t cp) {
  const ud::LowerPair* end = ud::kLowerSingle + ud::kLowerSingleCount;
  const ud::LowerPair* it = std::lower_bound(ud::kLowerSingle, end, cp,
                                             [](const ud::LowerPair& p, uint32_t v) { return p.code < v; });
  if (it != end && it->code == cp) {
    encode(out, it->lower);
    return;
  }
  for (size_t k = 0; k < ud::kLowerMultiCount; ++k) {
    if (ud::kLowerMulti[k].code == cp) {
      for (uint32_t j = 0; j < ud::kLowerMulti[k].count; ++j) encode(out, ud::kLowerMulti[k].lower[j]);
      return;
    }
  }
  encode(out, cp);
}

}  // namespace

void append_lower(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  // Whether the last character before the current position that is not case-ignorable is cased: the first
  // half of the final-sigma condition. Characters that are both cased and case-ignorable (modifier letters)
  // are skipped as ignorable on both sides of the sigma, as ICU and CPython do.
  bool after_cased = false;
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      // ASCII: only the letters are cased; of the rest only ' . : ^ ` are case-ignorable.
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      if (letter)
        after_cased = true;
      else if (c != '\'' && c != '.' && c != ':' && c != '^' && c != '`')
        after_cased = false;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decode(text, i, cp);
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      after_cased = false;
      ++i;
      continue;
    }
    if (cp == kCapitalSigma) {
      encode(out, after_cased && sigma_ends_word(text, i + n) ? kFinalSigma : kSmallSigma);
    } else {
      append_mapped(out, cp);
    }
    if (!is_case_ignorable(cp)) after_cased = is_cased(cp);
    i += n;
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

}  // namespace velmora
