#include "util/unicode_lower.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
