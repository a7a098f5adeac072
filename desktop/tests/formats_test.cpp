// The native desktop's text formats, case by case.
#include "formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace velmora::desktop {
namespace {

TEST(Formats, SizesInTenthsOf1024BasedUnits) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // an exact half goes to the even digit
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {1000000, "976.6 KB"},
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {5000000000ull, "4.7 GB"},
      {uint64_t{1} << 60, "1024.0 PB"},
      {std::numeric_limits<uint64_t>::max(), "16384.0 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(Formats, CountsClockDurationsAndSpeeds) {
  EXPECT_EQ(format_count(0), "0");
  EXPECT_EQ(format_count(999), "999");
  EXPECT_EQ(format_count(1000), "1,000");
  EXPECT_EQ(format_count(1234567), "1,234,567");
  EXPECT_EQ(format_count(std::numeric_limits<uint64_t>::max()), "18,446,744,073,709,551,615");

  EXPECT_EQ(clock_text(13 * 3600 + 5 * 60 + 59), "UTC 13:05");
  EXPECT_EQ(clock_text(1700000000), "UTC 22:13");
  EXPECT_EQ(clock_text(86400 * 20000), "UTC 00:00");
  EXPECT_EQ(clock_text(-5000), "UTC 00:00");  // a clock before 1970 counts as 0

  EXPECT_EQ(duration_text(0), "00:00:00");
  EXPECT_EQ(duration_text(3661), "01:01:01");
  EXPECT_EQ(duration_text(360000), "100:00:00");

  EXPECT_EQ(speed_text(12.5), "12 MB/s");
  EXPECT_EQ(speed_text(13.5), "14 MB/s");
  EXPECT_EQ(speed_text(0.4), "0 MB/s");
  EXPECT_EQ(speed_text(99.6), "100 MB/s");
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

TEST(Formats, LabelsOfPhasesCategoriesAndHealth) {
  const char* phases[] = {
      "閒置",   "準備中…", "快速掃描 — 解析 $MFT", "深層掃描 — 比對檔案特徵", "已暫停", "掃描完成",
      "已停止", "掃描失敗"};
  for (int p = 0; p < 8; ++p) EXPECT_EQ(scan_phase_label(static_cast<ScanPhase>(p)), phases[p]);
  const char* icons[] = {"image", "video", "audio", "file", "archive", "database", "gear", "package"};
  for (int c = 0; c < 8; ++c) EXPECT_EQ(category_icon_id(static_cast<FileCategory>(c)), icons[c]);
  EXPECT_EQ(health_label(SmartHealth::Good), std::make_pair(std::string("健康"), 0));
  EXPECT_EQ(health_label(SmartHealth::Warning), std::make_pair(std::string("注意"), 1));
  EXPECT_EQ(health_label(SmartHealth::Critical), std::make_pair(std::string("危險"), 2));
  EXPECT_EQ(health_label(SmartHealth::Unsupported), std::make_pair(std::string(""), 3));
  EXPECT_EQ(restore_summary_text(1234, 0, 2, 0), "成功 1234 · 部分 0 · 失敗 2 · 跳過 0");
}

TEST(Formats, HexLinesLineUpWithTheHeader) {
  EXPECT_EQ(kHexHeader.size(), 66u);
  EXPECT_EQ(kHexHeader.find("ASCII"), 61u);  // column 62

  const HexRow full{0x10, "46 49 4C 45 30 00 03 00 2A 20 31 00 00 00 00 00", "FILE0...* 1....."};
  EXPECT_EQ(hex_line(full), "00000010  46 49 4C 45 30 00 03 00  2A 20 31 00 00 00 00 00  |FILE0...* 1.....|");
  const HexRow eight{0xFF0, "01 02 03 04 05 06 07 08", "........"};
  const HexRow five{0x1000, "41 42 43 44 45", "ABCDE"};
  const std::string e = hex_line(eight), f = hex_line(five), g = hex_line(full);
  EXPECT_EQ(e, "00000FF0  01 02 03 04 05 06 07 08  " + std::string(23, ' ') + "  |........|");
  EXPECT_EQ(f, "00001000  41 42 43 44 45" + std::string(9, ' ') + "  " + std::string(23, ' ') + "  |ABCDE|");
  // Every row's bar and first character stand where the header puts ASCII.
  for (const std::string* line : {&e, &f, &g}) {
    EXPECT_EQ(line->find('|'), 60u) << *line;
    EXPECT_EQ(line->substr(0, 8).size(), 8u);
  }

  PreviewResult p;
  p.data_offset = 0x100000;
  p.lba = 2048;
  p.sector_size = 512;
  p.bytes_read = 4096;
  EXPECT_EQ(hex_info_text(p), "位移 0x0000100000 · LBA 2,048 · 磁區 512 bytes · 已讀 4096 bytes");
}

}  // namespace
}  // namespace velmora::desktop
