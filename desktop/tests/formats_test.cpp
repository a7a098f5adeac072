// The native desktop's own text formats, case by case (what it shares with the console:
// present/texts_test.cpp).
#include "formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velmora::desktop {
namespace {

TEST(Formats, Clock) {
  EXPECT_EQ(clock_text(13 * 3600 + 5 * 60 + 59), "UTC 13:05");
  EXPECT_EQ(clock_text(1700000000), "UTC 22:13");
  EXPECT_EQ(clock_text(86400 * 20000), "UTC 00:00");
  EXPECT_EQ(clock_text(-5000), "UTC 00:00");  // a clock before 1970 counts as 0
}

TEST(Formats, FileDatesInUtc) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "—"},
      {-1, "—"},
      {1, "1970/01/01 00:00"},
      {86399, "1970/01/01 23:59"},
      {951782400, "2000/02/29 00:00"},
      {1700000000, "2023/11/14 22:13"},
      {4102444800, "2100/01/01 00:00"},
      {253402300799, "9999/12/31 23:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(modified_text(c.seconds), c.text) << c.seconds;
}

TEST(Formats, LabelsOfCategoriesAndHealth) {
  const char* icons[] = {"image", "video", "audio", "file", "archive", "database", "gear", "package"};
  for (int c = 0; c < 8; ++c) EXPECT_EQ(category_icon_id(static_cast<FileCategory>(c)), icons[c]);
  EXPECT_EQ(health_label(SmartHealth::Good), std::make_pair(std::string("健康"), 0));
  EXPECT_EQ(health_label(SmartHealth::Warning), std::make_pair(std::string("注意"), 1));
  EXPECT_EQ(health_label(SmartHealth::Critical), std::make_pair(std::string("危險"), 2));
  EXPECT_EQ(health_label(SmartHealth::Unsupported), std::make_pair(std::string(""), 3));
  EXPECT_EQ(restore_summary_text(1234, 0, 2, 0), "成功 1234 · 部分 0 · 失敗 2 · 跳過 0");
}

TEST(Formats, HexInformationLine) {
  PreviewResult p;
  p.data_offset = 0x100000;
  p.lba = 2048;
  p.sector_size = 512;
  p.bytes_read = 4096;
  EXPECT_EQ(hex_info_text(p), "位移 0x0000100000 · LBA 2,048 · 磁區 512 bytes · 已讀 4096 bytes");
}

}  // namespace
}  // namespace velmora::desktop
