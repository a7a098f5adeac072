#include "util/le_bytes.h"

#include <array>
#include <limits>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(LeBytes, ReadsLittleEndianFieldsAndZeroPastTheEnd) {
  std::array<std::byte, 10> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::byte(0xF1 + i);
  EXPECT_EQ(byte_at(b, 9), 0xFA);
  EXPECT_EQ(le16(b, 1), 0xF3F2);
  EXPECT_EQ(le32(b, 6), 0xFAF9F8F7u);
  EXPECT_EQ(le64(b, 2), 0xFAF9F8F7F6F5F4F3ull);
  // A field that runs past the block, or an offset so large that offset + width wraps, reads 0.
  EXPECT_EQ(byte_at(b, 10), 0);
  EXPECT_EQ(le16(b, 9), 0);
  EXPECT_EQ(le32(b, 7), 0u);
  EXPECT_EQ(le64(b, 3), 0u);
  EXPECT_EQ(le64(b, std::numeric_limits<size_t>::max() - 3), 0u);
}

TEST(LeBytes, WritesOnlyFieldsThatFit) {
  std::array<std::byte, 8> b{};
  put_le32(b, 4, 0x11223344);
  put_le16(b, 0, 0xA1B2);
  put_byte(b, 2, 0x7F);
  EXPECT_EQ(le64(b, 0), 0x11223344007FA1B2ull);
  put_le64(b, 1, ~0ull);
  put_le32(b, std::numeric_limits<size_t>::max() - 1, ~0u);
  put_byte(b, 8, 0xFF);
  EXPECT_EQ(le64(b, 0), 0x11223344007FA1B2ull);
}

}  // namespace
}  // namespace velmora
