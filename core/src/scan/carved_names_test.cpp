/*
 * Checks the conversion of a carver hit into a file record by building hits by hand and comparing
 * the returned fields, with no disk image or scan behind them.
 */
#include "scan/carved_names.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

CarvedHit hit_at(uint64_t start, std::string_view ext, FileCategory c) {
  // The initializer is positional, so its values must follow the member order of CarvedHit. Size
  // 1234 and confidence 87 are fixed here and expected back unchanged in the record test.
  return CarvedHit{ext, "x", SizeSource::Footer, start, 1234, 87, c, false, 0};
}

TEST(CarvedFileName, BuildsTheWholeRecord) {
  const FileEntry e = carved_file_name(hit_at(0, "jpg", FileCategory::Image), 512);
  EXPECT_EQ(e.name, "carved_000000000000.jpg");
  // Folder names are compared byte for byte, so this literal and the one in the implementation
  // must be encoded alike.
  EXPECT_EQ(e.directory, "$Carved\\圖片");
  EXPECT_EQ(e.path, "$Carved\\圖片\\carved_000000000000.jpg");
  EXPECT_EQ(e.ext, "jpg");
  EXPECT_EQ(e.category, FileCategory::Image);
  EXPECT_EQ(e.size, 1234u);
  EXPECT_EQ(e.confidence, 87);
  EXPECT_EQ(e.id, 0u);
  EXPECT_EQ(e.modified, 0);
  EXPECT_EQ(e.created, 0);
  EXPECT_TRUE(e.deleted);
  EXPECT_EQ(e.origin, FileOrigin::Carved);
  EXPECT_EQ(e.data_offset, 0u);
  // Start 0 gives sector 0 for any divisor; the division itself is tested below with a nonzero
  // start.
  EXPECT_EQ(e.lba, 0u);
  EXPECT_EQ(e.mft_record, std::nullopt);
  EXPECT_FALSE(e.compressed || e.encrypted || e.fragmented);
}

TEST(CarvedFileName, HexDigitsAndSectors) {
  EXPECT_EQ(carved_file_name(hit_at(0x1F400, "png", FileCategory::Image), 512).name,
            "carved_00000001F400.png");
  EXPECT_EQ(carved_file_name(hit_at(0xABCDEF012345, "7z", FileCategory::Archive), 512).name,
            "carved_ABCDEF012345.7z");
  // Twelve digits are a minimum width, not a limit: 2^48 needs thirteen, and cutting it to twelve
  // would give the same name as offset 0.
  EXPECT_EQ(carved_file_name(hit_at(1ull << 48, "iso", FileCategory::Archive), 512).name,
            "carved_1000000000000.iso");
  EXPECT_EQ(carved_file_name(hit_at(~0ull, "exe", FileCategory::Executable), 512).name,
            "carved_FFFFFFFFFFFFFFFF.exe");
  // Sector sizes below 512, zero included, count as 512, and the quotient rounds down: 1000000 /
  // 512 gives 1953, while 4096 below gives 244.
  for (uint32_t sector : {0u, 256u, 512u})
    EXPECT_EQ(carved_file_name(hit_at(1000000, "jpg", FileCategory::Image), sector).lba, 1000000u / 512);
  EXPECT_EQ(carved_file_name(hit_at(1000000, "jpg", FileCategory::Image), 4096).lba, 1000000u / 4096);
}

TEST(CarvedFileName, FolderComesFromTheHitsCategory) {
  const struct {
    std::string_view ext;
    FileCategory category;
    std::string_view dir;
  } cases[] = {{"avi", FileCategory::Video, "$Carved\\影片"},
               {"wav", FileCategory::Audio, "$Carved\\音訊"},
               {"pdf", FileCategory::Document, "$Carved\\文件"},
               {"zip", FileCategory::Archive, "$Carved\\壓縮檔"},
               {"pst", FileCategory::Database, "$Carved\\資料庫"},
               {"exe", FileCategory::Executable, "$Carved\\程式"},
               // The row's category decides, even where the extension alone would say otherwise.
               {"iso", FileCategory::Other, "$Carved\\其他"}};
  for (const auto& c : cases) {
    const FileEntry e = carved_file_name(hit_at(512, c.ext, c.category), 512);
    EXPECT_EQ(e.directory, c.dir) << c.ext;
    EXPECT_EQ(e.category, c.category) << c.ext;
    // Built from the returned name, so this checks only how folder and name are joined.
    EXPECT_EQ(e.path, std::string(c.dir) + "\\" + e.name);
  }
}

}  // namespace
}  // namespace velmora
