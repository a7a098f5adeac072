/*
 * Checks the escaping through json_string() with a table of inputs, and the writer's commas,
 * numbers and nulls through one nested document compared as exact text.
 */
#include "commands/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace velmora::app {
namespace {

TEST(JsonWriter, TextsAreEscapedAndBytesThatAreNoUtf8BecomeReplacementCharacters) {
  // Some literals are split because a \x escape takes in every hex digit after it, so the b after
  // \xFF would join it. Inputs with an explicit length can hold a NUL, where a plain literal would
  // end.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"照片\\2023 旅行", "\"照片\\\\2023 旅行\""},
      {"\xF0\x9F\x93\xB7", "\"\xF0\x9F\x93\xB7\""},  // four-byte sequence kept
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},                       // stray byte
      {"\xC3", "\"\xEF\xBF\xBD\""},  // cut sequence at the end
      {"\xE6\x96"
       "x",
       "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},                             // cut sequence in the middle
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong slash
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate half
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json_string(c.in), c.out);
    // Whatever the bytes, the text is JSON a strict reader takes.
    EXPECT_FALSE(nlohmann::json::parse(c.out, nullptr, false).is_discarded());
  }
}

TEST(JsonWriter, NestingNumbersAndNull) {
  JsonWriter w;
  w.begin_object();
  // The largest uint64_t does not fit in int64_t, so a detour through the signed overload would
  // show.
  w.field("a", uint64_t{18446744073709551615ull}).field("b", int64_t{-5}).field("c", true);
  w.key("d")
      .begin_array()
      .number(1.5)
      .number(100.0)
      .number(std::nan(""))
      .number(std::numeric_limits<double>::infinity());
  // An empty object followed by an empty array shows that closing a bracket asks for a comma,
  // although nothing was written inside.
  w.begin_object().end_object().begin_array().end_array().end_array();
  // The comma before "f" depends on the empty optional counting as a written value.
  w.key("e").optional(std::optional<uint64_t>{}).key("f").optional(std::optional<std::string>{"x"});
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\"a\":18446744073709551615,\"b\":-5,\"c\":true,\"d\":[1.5,100.0,null,null,{},[]],\"e\":null,"
            "\"f\":\"x\"}");
}

}  // namespace
}  // namespace velmora::app
