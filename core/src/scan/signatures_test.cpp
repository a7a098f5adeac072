#include "scan/signatures.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmora {
namespace {

std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(SignatureTable, RowsKeepTheirShape) {
  std::set<uint8_t> first;
  for (const auto& e : SIGNATURE_TABLE) {
    EXPECT_GE(e.header.size(), 2u) << e.ext;
    EXPECT_LE(e.header.size(), 16u) << e.ext;
    EXPECT_LE(e.footer.size(), 5u) << e.ext;
    EXPECT_GT(e.max_size, 0u) << e.ext;
    if (!e.has_footer()) {
      EXPECT_EQ(e.footer_extent, 0u) << e.ext;
      EXPECT_EQ(e.footer_reach, 0u) << e.ext;
    } else {
      // A footer is sought past the file's own buffer no further than its reach, short of the maximum size.
      EXPECT_GE(e.footer_reach, 32ull << 20) << e.ext;
      EXPECT_LT(e.footer_reach, e.max_size) << e.ext;
    }
    first.insert(uint8_t(e.header[0]));
  }
  EXPECT_EQ(first.size(), 27u);
  EXPECT_EQ(SIGNATURE_TABLE[32].header, std::string_view("SQLite format 3\0", 16));
  EXPECT_EQ(SIGNATURE_TABLE[33].header.size(), 8u);
  EXPECT_EQ(SIGNATURE_TABLE[kIsoRow].ext, "iso");
  EXPECT_EQ(SIGNATURE_TABLE[kIsoRow].header_offset, 32769u);
  EXPECT_TRUE(is_far_header(SIGNATURE_TABLE[kIsoRow]));
  EXPECT_EQ(SIGNATURE_TABLE[0].name, "JPEG 影像");
  EXPECT_EQ(SIGNATURE_TABLE[34].name, "Outlook 郵件庫");
  EXPECT_EQ(SIGNATURE_TABLE[14].max_size, 32ull << 30);
}

TEST(SignatureTable, FirstRowAtStartFollowsTableOrder) {
  using namespace std::string_literals;
  // The Office header matches the docx row before the plain zip row.
  EXPECT_EQ(first_signature_row_at_start(bytes_of("PK\x03\x04\x14\x00\x06\x00rest"s)), 23u);
  EXPECT_EQ(first_signature_row_at_start(bytes_of("PK\x03\x04\x0A\x00\x00\x00rest"s)), 27u);
  // A box type at offset 4 needs the bytes before it.
  EXPECT_EQ(first_signature_row_at_start(bytes_of("\x00\x00\x00\x18"
                                                  "ftypheic"s)),
            9u);
  EXPECT_EQ(first_signature_row_at_start(bytes_of("ftyp"s)), std::nullopt);
  EXPECT_EQ(first_signature_row_at_start(bytes_of("\xFF\xD8\xFF\xE0"s)), 0u);
  EXPECT_EQ(first_signature_row_at_start(bytes_of("hello world"s)), std::nullopt);
  EXPECT_EQ(first_signature_row_at_start({}), std::nullopt);
  EXPECT_TRUE(is_signature_extension("sqlite"));
  EXPECT_FALSE(is_signature_extension("jpeg"));
}

}  // namespace
}  // namespace velmora
