#include "util/unicode_lower.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/unicode_lower_data.h"
#include "util/utf.h"

namespace velmora {
namespace {

struct LowerCase {
  const char* input;
  const char* lower;
};

TEST(UnicodeLower, FullMappingTable) {
  const LowerCase cases[] = {
      {"", ""},
      {"Hello World.TXT", "hello world.txt"},
      {"already lower 123_-", "already lower 123_-"},
      {"\xCE\x8C\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x8C\xCF\x83\xCE\xBF\xCF\x82"},  // ΌΣΟΣ -> όσος
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ -> i + combining dot
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"\xCE\xA3", "\xCF\x83"},                                      // a lone capital sigma is not word-final
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                      // ΣΑ: initial sigma
      {"\xCE\x91\xCE\xA3.\xCE\x92", "\xCE\xB1\xCF\x83.\xCE\xB2"},    // the full stop is case-ignorable
      {"\xCE\x91\xCE\xA3\\\xCE\x92", "\xCE\xB1\xCF\x82\\\xCE\xB2"},  // a backslash ends the word
      {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},  // case-ignorable between the letter and the sigma
      {"\xCE\x91\xCE\xA3 x", "\xCE\xB1\xCF\x82 x"},
      {"\xCA\xB0\xCE\xA3", "\xCA\xB0\xCF\x83"},  // a modifier letter is skipped as case-ignorable
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // ẞ -> ß
      {"\xC7\x84", "\xC7\x86"},                  // Ǆ -> ǆ
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},          // fullwidth ＡＢ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                          // Deseret, four bytes
      {"\xE7\x85\xA7\xE7\x89\x87.JPG", "\xE7\x85\xA7\xE7\x89\x87.jpg"},  // 照片.JPG
      {"\xFF"
       "A\xC0\xAF"
       "B",
       "\xFF"
       "a\xC0\xAF"
       "b"},                               // malformed bytes pass through
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},  // an encoded surrogate is malformed
      {"\xE2\x82", "\xE2\x82"},            // truncated sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
}

TEST(UnicodeLower, AppendsToExistingText) {
  std::string out = "x:";
  append_lower(out, "AB");
  EXPECT_EQ(out, "x:ab");
}

TEST(UnicodeLower, EveryBmpCharacterMapsAndEndsOrKeepsACasedRun) {
  // Every character of the Basic Multilingual Plane between a capital alpha and a capital sigma: the
  // character takes its mapping from the tables, and the sigma is final exactly when the last character that
  // is not case-ignorable is cased.
  namespace ud = unicode_data;
  auto in_ranges = [](const ud::CodeRange* r, size_t n, uint32_t cp) {
    return std::any_of(r, r + n, [&](const ud::CodeRange& x) { return cp >= x.first && cp <= x.last; });
  };
  for (uint32_t cp = 0x80; cp < 0x10000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, cp);
    std::string want = "\xCE\xB1";  // α
    const auto* single = std::find_if(ud::kLowerSingle, ud::kLowerSingle + ud::kLowerSingleCount,
                                      [&](const ud::LowerPair& p) { return p.code == cp; });
    if (cp == 0x03A3) {
      want += "\xCF\x83";  // a sigma followed by a sigma is not word-final
    } else if (single != ud::kLowerSingle + ud::kLowerSingleCount) {
      append_utf8(want, single->lower);
    } else if (cp == 0x0130) {
      want += "i\xCC\x87";
    } else {
      want += one;
    }
    const bool ignorable = in_ranges(ud::kCaseIgnorable, ud::kCaseIgnorableCount, cp);
    const bool cased = in_ranges(ud::kCased, ud::kCasedCount, cp);
    want += (ignorable || cased) ? "\xCF\x82" : "\xCF\x83";
    ASSERT_EQ(to_lower("\xCE\x91" + one + "\xCE\xA3"), want) << std::hex << cp;
  }
}

}  // namespace
}  // namespace velmora
