#include "util/utf.h"

#include <array>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf, Utf8ReadersReplaceEachByteThatBeginsNoWellFormedSequence) {
  struct Case {
    std::string_view input;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", ""},
      {"a\xC3\xA9\xE7\xA3\x81\xF0\x9F\x98\x80", "a\xC3\xA9\xE7\xA3\x81\xF0\x9F\x98\x80"},  // 1 to 4 bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                            // overlong "/"
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong, 3 bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate U+D800
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"x\xE7\xA3", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                                // cut off at the end
      {"\xE7"
       "a",
       "\xEF\xBF\xBD"
       "a"},                                     // continuation missing
      {"\x80\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // stray bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.input), c.lossy) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.lossy) << testing::PrintToString(c.input);
    // The wide form that the Windows calls take replaces exactly the same bytes.
    EXPECT_EQ(utf16_to_utf8_lossy(utf8_to_utf16_lossy(c.input)), c.lossy) << testing::PrintToString(c.input);
  }
  EXPECT_EQ(utf8_to_utf16_lossy("\xF0\x9F\x98\x80"), u"\U0001F600");
  char32_t cp = 0;
  EXPECT_EQ(decode_utf8("\xF0\x9F\x98\x80", 0, cp), 4u);
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(decode_utf8("a\xF4\x8F\xBF\xBF", 1, cp), 4u);
  EXPECT_EQ(cp, U'\U0010FFFF');
}

TEST(Utf, Utf16ReadersReplaceUnpairedSurrogates) {
  struct Case {
    std::u16string_view units;
    std::string_view utf8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"a\u00E9\u78C1", "a\xC3\xA9\xE7\xA3\x81"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string_view(u"\xD83D", 1), "\xEF\xBF\xBD"},                    // high surrogate at the end
      {std::u16string_view(u"\xD83Dx", 2), "\xEF\xBF\xBDx"},                  // high surrogate, then no low
      {std::u16string_view(u"\xDE00\xD83D", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low, then high
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8_lossy(c.units), c.utf8);
    std::string le;
    for (char16_t u : c.units) le += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    EXPECT_EQ(utf16le_to_utf8_lossy(std::as_bytes(std::span(le.data(), le.size()))), c.utf8);
    le += 'Z';  // an odd last byte is not a unit
    EXPECT_EQ(utf16le_to_utf8_lossy(std::as_bytes(std::span(le.data(), le.size()))), c.utf8);
    std::string appended = "x:";
    append_utf16le_as_utf8(appended, std::as_bytes(std::span(le.data(), le.size())));
    EXPECT_EQ(appended, "x:" + std::string(c.utf8));
  }
}

}  // namespace
}  // namespace velmora
