#include "util/unicode_lower.h"

#include <algorithm>
#include <cstdint>

#include "util/unicode_lower_data.h"
#include "util/utf.h"

namespace velmora {

namespace {

namespace ud = unicode_data;

constexpr uint32_t kCapitalSigma = 0x03A3;
constexpr uint32_t kSmallSigma = 0x03C3;
constexpr uint32_t kFinalSigma = 0x03C2;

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
    char32_t cp = 0;
    size_t n = decode_utf8(s, i, cp);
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
    append_utf8(out, it->lower);
    return;
  }
  for (size_t k = 0; k < ud::kLowerMultiCount; ++k) {
    if (ud::kLowerMulti[k].code == cp) {
      for (uint32_t j = 0; j < ud::kLowerMulti[k].count; ++j) append_utf8(out, ud::kLowerMulti[k].lower[j]);
      return;
    }
  }
  append_utf8(out, cp);
}

// Characters of the Basic Multilingual Plane that lower-casing can touch: those with a mapping, the cased and
// the case-ignorable ones. Every other character (most of CJK, for one) is copied as it stands and ends a
// cased run, which a bit test tells without the three table searches.
class BmpCaseBits {
 public:
  BmpCaseBits() {
    auto set = [&](uint32_t first, uint32_t last) {
      for (uint32_t cp = first; cp <= last && cp < 0x10000; ++cp) bits_[cp >> 6] |= uint64_t{1} << (cp & 63);
    };
    for (size_t k = 0; k < ud::kLowerSingleCount; ++k)
      set(ud::kLowerSingle[k].code, ud::kLowerSingle[k].code);
    for (size_t k = 0; k < ud::kLowerMultiCount; ++k) set(ud::kLowerMulti[k].code, ud::kLowerMulti[k].code);
    for (size_t k = 0; k < ud::kCasedCount; ++k) set(ud::kCased[k].first, ud::kCased[k].last);
    for (size_t k = 0; k < ud::kCaseIgnorableCount; ++k)
      set(ud::kCaseIgnorable[k].first, ud::kCaseIgnorable[k].last);
    set(kCapitalSigma, kCapitalSigma);
  }
  bool untouched(uint32_t cp) const {
    return cp < 0x10000 && (bits_[cp >> 6] & (uint64_t{1} << (cp & 63))) == 0;
  }

 private:
  uint64_t bits_[0x10000 / 64] = {};
};

const BmpCaseBits& bmp_case_bits() {
  static const BmpCaseBits bits;
  return bits;
}

}  // namespace

void append_lower(std::string& out, std::string_view text) {
  const BmpCaseBits& untouchable = bmp_case_bits();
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
    char32_t cp = 0;
    size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      out.push_back(static_cast<char>(c));
      after_cased = false;
      ++i;
      continue;
    }
    if (untouchable.untouched(cp)) {
      out.append(text.substr(i, n));
      after_cased = false;
      i += n;
      continue;
    }
    if (cp == kCapitalSigma) {
      append_utf8(out, after_cased && sigma_ends_word(text, i + n) ? kFinalSigma : kSmallSigma);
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
