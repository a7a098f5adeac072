/*
 * Checks the registry's compiled tables against each other and against a written-out try order, so
 * that a reordered or mismatched row shows up here.
 */
#include "scan/formats/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace velmora {
namespace {

// The row numbers are table indices: "cr2" is row 7 but is tried sixth, which moves rows 5 and 6
// back by one. A row added to the table changes this list too.
TEST(FormatRegistry, TryOrderIsTableOrderWithCanonRawBeforeTiff) {
  // The order the carver has always tried rows in; a reordered table must leave it as it is.
  const std::vector<uint16_t> today = {0,  1,  2,  3,  4,  7,  5,  6,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
                                       24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};
  const auto order = try_order();
  EXPECT_EQ(std::vector<uint16_t>(order.begin(), order.end()), today);
  std::vector<std::string> keys;
  for (uint16_t row : order) keys.emplace_back(FORMAT_ROWS[row].key);
  EXPECT_EQ(keys[5], "cr2");
  EXPECT_EQ(keys[6], "tif");
}

TEST(FormatRegistry, RowsAreTheSignatureTable) {
  std::set<std::string_view> keys;
  for (size_t i = 0; i < kSignatureCount; ++i) {
    const auto& f = FORMAT_ROWS[i];
    EXPECT_TRUE(keys.insert(f.key).second) << f.key;
    EXPECT_EQ(f.signature.ext, SIGNATURE_TABLE[i].ext) << f.key;
    EXPECT_EQ(f.signature.header, SIGNATURE_TABLE[i].header) << f.key;
    EXPECT_EQ(f.signature.size_rule, SIGNATURE_TABLE[i].size_rule) << f.key;
    // Rows of one size rule share its size rule and walk.
    const FormatRow* first = format_of_rule(f.signature.size_rule);
    // Stops the test here, since the lines below read through the pointer.
    ASSERT_NE(first, nullptr) << f.key;
    EXPECT_EQ(first->start_size, f.start_size) << f.key;
    EXPECT_EQ(first->walk, f.walk) << f.key;
    EXPECT_EQ(first->walk_check, f.walk_check) << f.key;
    EXPECT_EQ(first->walk_reads_every_byte, f.walk_reads_every_byte) << f.key;
    // A row has a walk exactly when its rule counts as a walk rule.
    EXPECT_EQ(f.walk != nullptr, is_walk_rule(f.signature.size_rule)) << f.key;
  }
  EXPECT_EQ(FORMAT_ROWS[kIsoRow].key, "iso");
  // 99 is past the 64 entries of the look-up by rule, so the bounds check answers.
  EXPECT_EQ(format_of_rule(SizeRule(99)), nullptr);
}

}  // namespace
}  // namespace velmora
