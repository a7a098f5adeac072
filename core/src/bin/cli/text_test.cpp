/*
 * Pins down the console text helpers with literal inputs and outputs, mostly as tables of cases
 * run through one loop, with the failing input added to the message. The cases sit at the edges: a
 * wide character that does not fit, the first and last code points of a range, the largest 64-bit
 * number, ill-formed bytes. Some byte strings are split into adjacent literals because a hex
 * escape takes in every hex digit that follows it.
 */
#include "bin/cli/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::cli {
namespace {

TEST(FitWidth, PadsAndCutsByDisplayColumns) {
  struct Case {
    std::string text;
    uint64_t width;
    std::string want;
  };
  // Where a wide character would overrun the room left beside the ellipsis, the free column
  // becomes a space after it. Six wide characters at width 5 have a bound of 4, which two of them
  // fill exactly, so no space is added there.
  const std::vector<Case> cases = {
      {"C:", 5, "C:   "},
      {"標籤", 18, "標籤              "},
      {"", 4, "    "},
      {"ABCDEFGHIJ", 5, "ABCD…"},
      {"磁碟區磁碟區", 5, "磁碟…"},
      {"磁碟區", 4, "磁… "},
      {"磁碟區", 6, "磁碟區"},
      {"ABCDE", 5, "ABCDE"},
      {"ABC", 0, ""},
      {"AB", 1, "…"},
      // Hangul, fullwidth forms and emoji are wide; "…" and combining marks are one column.
      {"한국어", 4, "한… "},
      {"ＡＢＣ", 6, "ＡＢＣ"},
      {"😀😀", 3, "😀…"},
      {"e\xCC\x81", 2, "e\xCC\x81"},  // a combining mark counts one column too
      {"……", 2, "……"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_width(c.text, c.width), c.want) << c.text << " to " << c.width;
  }
}

TEST(FitWidth, InvalidBytesBecomeOneColumnReplacements) {
  // Written as one literal, the escape would read on into the "b", which is a hex digit too.
  EXPECT_EQ(fit_width("a\xFF"
                      "b",
                      4),
            "a\xEF\xBF\xBD"
            "b ");
  EXPECT_EQ(display_width("\xC0\xAF"), 2u);  // an overlong form is two bad bytes
}

// Many values come in pairs around an edge, such as 0x115F (wide) and 0x1160 (narrow), so a range
// that is one off in the table shows up here.
TEST(CharWidth, WideRangeEdges) {
  const std::vector<std::pair<char32_t, unsigned>> cases = {
      {0x10FF, 1},  {0x1100, 2},  {0x115F, 2}, {0x1160, 1}, {0x2E7F, 1}, {0x2E80, 2}, {0x3000, 2},
      {0x303E, 2},  {0x3041, 2},  {0x4DBF, 2}, {0x4DC0, 1}, {0x4E00, 2}, {0x9FFF, 2}, {0xA4CF, 2},
      {0xA4D0, 1},  {0xAC00, 2},  {0xD7A3, 2}, {0xD7A4, 1}, {0xF900, 2}, {0xFE30, 2}, {0xFE6F, 2},
      {0xFF01, 2},  {0xFF60, 2},  {0xFF61, 1}, {0xFFE0, 2}, {0xFFE6, 2}, {0xFFE7, 1}, {0x1F600, 2},
      {0x20000, 2}, {0x3FFFD, 2}, {0x2026, 1}, {'A', 1},    {0x0301, 1}, {0x07, 1},
  };
  // The cast prints the code point as a number; C++20 deletes writing a char32_t to a narrow
  // stream.
  for (const auto& [c, w] : cases) EXPECT_EQ(char_width(c), w) << std::hex << static_cast<uint32_t>(c);
}

TEST(ParseSelection, NumbersAndRanges) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(parse_selection("3", 20), V{2});
  // The 2 is already covered by 1-3 and 9 is above the maximum of 5, so neither adds an entry.
  EXPECT_EQ(parse_selection("1-3, 2, 9", 5), (V{0, 1, 2}));
  EXPECT_EQ(parse_selection("5-3", 8), (V{2, 3, 4}));
  EXPECT_EQ(parse_selection("+2", 8), V{1});
  EXPECT_EQ(parse_selection("2 - 4", 8), (V{1, 2, 3}));
  // The order is that of first mention: 2 gives position 1, then the range adds only position 0.
  EXPECT_EQ(parse_selection("2,2,1-2", 8), (V{1, 0}));
  EXPECT_EQ(parse_selection("1-3,7", 20), (V{0, 1, 2, 6}));
  EXPECT_EQ(parse_selection("8,1", 8), (V{7, 0}));
  EXPECT_EQ(parse_selection(",,4,,", 8), V{3});
  EXPECT_EQ(parse_selection("\xE3\x80\x80"
                            "3\t",
                            8),
            V{2});  // ideographic space trimmed
  // These fail for different reasons: 0 and 9 lie outside 1 to 8, "3 5" has a space inside, "１" is
  // a fullwidth digit, the long number overflows 64 bits, and "-2" is a range with an empty left
  // end.
  for (const char* nothing :
       {"0", "-2", "a,b", "", "3 5", "+", "-", "1-", "-1-3", "１", "99999999999999999999", "2-x", "9"}) {
    EXPECT_TRUE(parse_selection(nothing, 8).empty()) << nothing;
  }
}

TEST(ParseSelection, HugeRangeEndsCostNoMoreThanTheMaximum) {
  EXPECT_EQ(parse_selection("1-18446744073709551615", 3), (std::vector<uint64_t>{0, 1, 2}));
  // Both ends exceed 20, so after clamping the lower bound is above the upper one and nothing is
  // walked.
  EXPECT_EQ(parse_selection("99999999999-18446744073709551615", 20), std::vector<uint64_t>{});
  EXPECT_EQ(parse_selection("18446744073709551615", UINT64_MAX), std::vector<uint64_t>{UINT64_MAX - 1});
}

TEST(SingleNumber, Rule) {
  EXPECT_EQ(parse_single_number("0"), 0u);
  EXPECT_EQ(parse_single_number("+2"), 2u);
  EXPECT_EQ(parse_single_number("007"), 7u);
  EXPECT_EQ(parse_single_number("18446744073709551615"), UINT64_MAX);
  // "1 " is refused because this parser does not trim; parse_selection trims each part before
  // calling it. 18446744073709551616 is one past the largest value.
  for (const char* bad : {"", "+", "-", "-1", "18446744073709551616", "1 ", "1x", "１", "++1", "0x10"}) {
    EXPECT_FALSE(parse_single_number(bad).has_value()) << bad;
  }
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim("  7 \n"), "7");
  EXPECT_EQ(trim("\t\v\f\r\n"), "");
  // U+0085 and U+00A0 lead, U+3000 and U+2028 trail: white space beyond ASCII, encoded in two or
  // three bytes.
  EXPECT_EQ(trim("\xC2\x85\xC2\xA0"
                 "x"
                 "\xE3\x80\x80\xE2\x80\xA8"),
            "x");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not White_Space
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("磁碟 ok\n"));
  // In order: a byte that UTF-8 never uses, an overlong form, a surrogate, a value past U+10FFFF,
  // a sequence cut short and a stray continuation byte.
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE7\xA3", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(Printable, ControlsAndBadBytesBecomeReplacements) {
  // Only the escape byte itself is replaced; "[2J" stays as ordinary text. Line breaks and tabs
  // are replaced too, so the result stays on one line.
  EXPECT_EQ(printable("a\x1B[2Jb\n\r\t"), "a\xEF\xBF\xBD[2Jb\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(printable("\xC2\x9B"
                      "1m\x7F"),
            "\xEF\xBF\xBD"
            "1m\xEF\xBF\xBD");  // C1 CSI and DEL
  EXPECT_EQ(printable("\xFF"), "\xEF\xBF\xBD");
  EXPECT_EQ(printable("照片 ok…"), "照片 ok…");
  // Invisible format characters show as the same mark: the override would make this read "invoiceexe.pdf".
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(printable("invoice\u202Efdp.exe"), "invoice" + r + "fdp.exe");
  EXPECT_EQ(printable("a\u200Bb\u200Dc\uFEFFd\u2066e\u2069f\u200Fg\u061Ch\u2060i"),
            "a" + r + "b" + r + "c" + r + "d" + r + "e" + r + "f" + r + "g" + r + "h" + r + "i");
  EXPECT_EQ(printable("\u202A\u202B\u202C\u202D\U000E0041"), r + r + r + r + r);
  EXPECT_EQ(printable("\u200A\u2010\u2070\uFEFE"), "\u200A\u2010\u2070\uFEFE");  // neighbours stay
}

TEST(SmallTexts, OriginsHealthDiskListsPadding) {
  EXPECT_EQ(fmt_file_origin(FileOrigin::Mft), "Mft");
  EXPECT_EQ(fmt_file_origin(FileOrigin::Carved), "Carved");
  EXPECT_EQ(fmt_health(SmartHealth::Good), "Good");
  EXPECT_EQ(fmt_health(SmartHealth::Warning), "Warning");
  EXPECT_EQ(fmt_health(SmartHealth::Critical), "Critical");
  EXPECT_EQ(fmt_health(SmartHealth::Unsupported), "Unsupported");
  EXPECT_EQ(fmt_disk_list(std::vector<uint32_t>{}), "[]");
  EXPECT_EQ(fmt_disk_list(std::vector<uint32_t>{0}), "[0]");
  EXPECT_EQ(fmt_disk_list(std::vector<uint32_t>{0, 1}), "[0, 1]");
  // Two characters get eight spaces, although the text then fills twelve display columns.
  EXPECT_EQ(pad_left("大小", 10), "        大小");
  EXPECT_EQ(pad_right("10", 3), "10 ");
  EXPECT_EQ(pad_right("1234", 3), "1234");
  EXPECT_EQ(fixed1(7.46, 5), "  7.5");
  EXPECT_EQ(fixed1(100.0, 5), "100.0");
}

}  // namespace
}  // namespace velmora::cli
