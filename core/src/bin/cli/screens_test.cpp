/*
 * Checks the console's texts as whole strings, so that spacing, order and line feeds count as much
 * as the words. Small builders make volumes, disks and file results with fixed sizes, and each
 * test changes only the fields it is about, often on a copy of a shared status. lines_of splits a
 * screen for comparison line by line. The last tests turn to sums that would overflow and to
 * control characters inside names and messages.
 */
#include "bin/cli/screens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bin/cli/progress.h"
#include "bin/cli/text.h"

namespace velmora::cli {
namespace {

// A closing line feed makes no extra entry, but a leading one gives an empty first line: "\na\n"
// becomes "" and "a". Screens that open with a blank line therefore start with "" in the lists
// below.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    // Text without a final line feed is kept as the last entry, not dropped.
    if (lf == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// Width is measured in display columns, sixty inside the box and one for each border. The title
// takes 21 of them, with two for each Chinese character, which leaves 60 - 21 = 39 blanks.
TEST(StartScreens, BannerBoxCloses) {
  const auto lines = lines_of(banner_text());
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& l : lines) EXPECT_EQ(display_width(l), 62u) << l;
  EXPECT_EQ(lines[1], "║   Velmora — 文字介面" + std::string(39, ' ') + "║");
}

TEST(StartScreens, RightsAndMenu) {
  EXPECT_EQ(rights_text(true), "  權限：管理員 ✓\n");
  EXPECT_EQ(lines_of(rights_text(false)),
            (std::vector<std::string>{
                "  權限：一般使用者 ✗", "  ! 沒有管理員權限就讀不到實體磁區，掃描會失敗。",
                "    從救援隨身碟開機時一律是管理員，這個警告只會在一般 Windows 底下出現。"}));
  // Built by hand because the rule in screens.cpp is local to that file; it also pins the length
  // at sixty.
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "─";
  EXPECT_EQ(main_menu_text(1234, 3), "\n" + rule + "\n" +
                                         "  1) 列出磁碟與磁碟區        4) 瀏覽掃描結果 (1234 筆)\n"
                                         "  2) 磁碟健康度 S.M.A.R.T.   5) 還原選取的檔案 (3 個)\n"
                                         "  3) 開始掃描\n"
                                         "  0) 離開\n" +
                                         rule + "\n");
}

// The sizes are chosen for their rounded forms: 10^12 / 2^30 shows as 931.3 GB, and 1536 / 1024 as
// 1.5 KB. Only letter, label and disk list vary.
VolumeInfo volume(std::string letter, std::string label, std::vector<uint32_t> disks) {
  VolumeInfo v;
  v.letter = std::move(letter);
  v.label = std::move(label);
  v.filesystem = "NTFS";
  v.total_bytes = 1000000000000ULL;
  v.free_bytes = 1536;
  v.physical_disks = std::move(disks);
  return v;
}

TEST(DiskScreens, VolumeTable) {
  // The three rows cover an empty label, one that is too long, and a volume with no physical disk,
  // shown as []. The long label keeps eight characters of two columns plus "…", 17 in all, and one
  // blank fills the column of 18.
  const std::vector<VolumeInfo> list = {
      volume("C:", "", {0}), volume("D:", "非常長的磁碟區標籤名稱超過欄寬", {0, 1}), volume("Z:", "Net", {})};
  EXPECT_EQ(lines_of(volumes_section(list)),
            (std::vector<std::string>{
                "",
                "── 磁碟區 ──",
                "  代號  標籤               檔案系統          總容量         可用  實體碟",
                "  C:                       NTFS         931.3 GB     1.5 KB  [0]",
                "  D:    非常長的磁碟區標…  NTFS         931.3 GB     1.5 KB  [0, 1]",
                "  Z:    Net                NTFS         931.3 GB     1.5 KB  []",
            }));
  // An empty list and a failed listing are different answers, and each has its own line under the
  // same heading.
  EXPECT_EQ(volumes_section(std::vector<VolumeInfo>{}), "\n── 磁碟區 ──\n  （沒有偵測到磁碟區）\n");
  const Result<std::vector<VolumeInfo>> failed = fail(CoreError::other("磁碟代號讀不到"));
  EXPECT_EQ(volumes_section(failed), "\n── 磁碟區 ──\n  ! 列舉失敗：磁碟代號讀不到\n");
}

// `smart` stays unset, so a disk made here counts as one that reported nothing until a test gives
// it a report.
PhysicalDisk disk(uint32_t index, std::string model, bool ssd, std::string bus) {
  PhysicalDisk d;
  d.index = index;
  d.model = std::move(model);
  d.size_bytes = 1000000000000ULL;
  d.is_ssd = ssd;
  d.bus_type = std::move(bus);
  return d;
}

TEST(DiskScreens, DiskTable) {
  // Indexes of one and two digits, and a model in Chinese, show that the columns after them still
  // line up: the Chinese model takes 13 columns and gets 15 blanks to reach 28.
  EXPECT_EQ(lines_of(disks_section(
                {disk(0, "Samsung SSD 980 PRO 1TB", true, "nvme"), disk(10, "威騰 外接硬碟", false, "usb")})),
            (std::vector<std::string>{
                "",
                "── 實體磁碟 ──",
                "  PhysicalDrive0   Samsung SSD 980 PRO 1TB        931.3 GB  SSD  nvme",
                "  PhysicalDrive10  威騰 外接硬碟                  931.3 GB  HDD  usb",
            }));
  EXPECT_EQ(disks_section({}), "\n── 實體磁碟 ──\n  （沒有偵測到實體磁碟）\n");
}

// Four disks for four cases: a full report, one with a zero reading, a report without readings,
// and no report.
TEST(DiskScreens, HealthBlocks) {
  PhysicalDisk full = disk(0, "Demo", false, "sata");
  SmartReport r;
  r.health = SmartHealth::Warning;
  // A negative temperature is a real reading and has to be printed, sign included.
  r.temperature_c = -5;
  r.power_on_hours = 12000;
  r.reallocated_sectors = 8;
  r.total_bytes_written = 1024ULL * 1024 * 1024 * 1024;
  full.smart = r;
  PhysicalDisk zero = disk(1, "Zero", false, "sata");
  SmartReport z;
  z.health = SmartHealth::Good;
  // Zero must give its line but not the mark that 8 gets above.
  z.reallocated_sectors = 0;
  zero.smart = z;
  PhysicalDisk bare = disk(2, "Bare", true, "nvme");
  // A default report is still a report: the health line appears as Unsupported, without the note
  // that the disk returned nothing.
  bare.smart = SmartReport{};
  const PhysicalDisk none = disk(3, "USB", false, "usb");
  EXPECT_EQ(lines_of(health_section(true, {full, zero, bare, none})),
            (std::vector<std::string>{
                "",
                "── 磁碟健康度 ──",
                "",
                "  PhysicalDrive0 Demo",
                "    健康狀態    : Warning",
                "    溫度        : -5 °C",
                "    通電時數    : 12000 小時",
                "    重新配置磁區: 8  ← 注意",
                "    累計寫入    : 1.0 TB",
                "",
                "  PhysicalDrive1 Zero",
                "    健康狀態    : Good",
                "    重新配置磁區: 0",
                "",
                "  PhysicalDrive2 Bare",
                "    健康狀態    : Unsupported",
                "",
                "  PhysicalDrive3 USB",
                "    （這顆磁碟沒有回報 S.M.A.R.T. 資料）",
            }));
  // The disk passed in has a full report, which shows that missing rights are decided first.
  EXPECT_EQ(health_section(false, {full}), "\n── 磁碟健康度 ──\n  ! 需要管理員權限才讀得到 S.M.A.R.T.。\n");
  EXPECT_EQ(health_section(true, {}), "\n── 磁碟健康度 ──\n");
}

TEST(ScanScreens, TargetsCategoriesAndProgress) {
  VolumeInfo c = volume("C:", "DEMO", {0});
  // 65011712 is 62 × 1048576, hence 62.0 MB in the label.
  c.total_bytes = 65011712;
  c.starting_offset = 1048576;
  // Models of 24 and 25 characters lie on the two sides of the limit: the first stays whole, the
  // second keeps 23 and gets "…".
  const auto targets = scan_targets(
      {c}, {disk(0, std::string(24, 'M'), false, "sata"), disk(1, std::string(25, 'N'), false, "sata")});
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].label, "C:   DEMO             NTFS       62.0 MB");
  // The target carries the bare letter, without the padding of the label.
  EXPECT_EQ(std::get<VolumeTarget>(targets[0].target).letter, "C:");
  EXPECT_EQ(targets[1].label, "PhysicalDrive0 " + std::string(24, 'M') + " 931.3 GB（整碟，分割表壞掉時用）");
  EXPECT_EQ(targets[2].label,
            "PhysicalDrive1 " + std::string(23, 'N') + "… 931.3 GB（整碟，分割表壞掉時用）");
  // Third in the list but disk 1: a target is known by the disk's own index, not by its place in
  // the menu.
  EXPECT_EQ(std::get<PhysicalTarget>(targets[2].target).index, 1u);

  EXPECT_EQ(category_menu_text(),
            "  1) 圖片      2) 文件      3) 影片      4) 音訊    \n"
            "  5) 壓縮檔    6) 資料庫    7) 程式      8) 其他    \n\n");

  ScanStatus s;
  // This status is the base for the rest of the test. Variants are made as copies, so the later
  // checks on `s` see only the changes made to `s` itself.
  s.phase = ScanPhase::DeepScan;
  s.percent = 42.25;
  s.bytes_done = 23 * 1048576;
  s.bytes_total = 62 * 1048576;
  // Undoes the factor 1e6 in scan_progress_text: the product is 1.2 × 1048576 bytes per second,
  // shown as 1.2 MB/s.
  s.speed_mbps = 1.2 * 1048576 / 1e6;
  s.files_found = 12345;
  s.deleted_found = 7;
  s.eta_known = true;
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, so the line must say 01:02:05.
  s.eta_seconds = 3725;
  s.elapsed_seconds = 15;
  {
    // Sizes and speed in the unit of the total, the elapsed time, the time left or its unknown form, and the
    // stop: its hint while a key can stop the scan, its acknowledgement once asked.
    const std::string head =
        "  深層掃描 (特徵碼)              42.2%     23.0 / 62.0 MB    1.2 MB/s  找到 12,345    已刪除 7  ";
    ScanStatus unknown = s;
    unknown.eta_known = false;
    unknown.eta_seconds = 0;
    // Its case below asks for the hint as well, yet expects none, because a stop already requested
    // replaces it with the stopping label.
    ScanStatus stopping = s;
    stopping.stopping = true;
    // A total of 14848 bytes is 14.5 KB, so the 1000 bytes done read as 1.0 and even a speed of
    // zero is given in KB/s.
    ScanStatus small = s;
    small.bytes_done = 1000;
    small.bytes_total = 14848;
    small.speed_mbps = 0.0;
    // `status` is a reference, so the copies above have to outlive the table.
    struct Case {
      const char* what;
      const ScanStatus& status;
      bool hint;
      std::string line;
    } cases[] = {
        {"known", s, false, head + "       經過 00:00:15 剩 01:02:05     "},
        {"unknown", unknown, false, head + "       經過 00:00:15 剩 --:--:--     "},
        {"hint", s, true, head + "       經過 00:00:15 剩 01:02:05   [q] 停止    "},
        {"stopping", stopping, true,
         "  正在停止…                   42.2%     23.0 / 62.0 MB    1.2 MB/s  找到 12,345    已刪除 7        "
         " "
         "經過 "
         "00:00:15 剩 01:02:05     "},
        {"small", small, false,
         "  深層掃描 (特徵碼)              42.2%      1.0 / 14.5 KB    0.0 KB/s  找到 12,345    已刪除 7    "
         "     "
         "經過 00:00:15 剩 01:02:05     "},
    };
    for (const Case& c : cases) EXPECT_EQ(scan_progress_text(c.status, c.hint), c.line) << c.what;
  }
  // No bad sectors, damaged records, notes or "but" clause: the one combination that earns the
  // tick.
  s.phase = ScanPhase::Completed;
  EXPECT_EQ(scan_outcome_text(s), "  ✓ 掃描完成：找到 12,345 個檔案，其中 7 個已刪除\n");
  {
    // What the scan could not read is said, and the scan gets no tick.
    ScanStatus lost = s;
    lost.bad_sectors = 46;
    // Only the words after "，但" may reach the second line. The first line is built from the
    // counters, which is why it shows 12,345 although this sentence has 12345.
    lost.current =
        "掃描完成，找到 12345 個檔案，但主檔案表 ($MFT) 有 46 個磁區無法讀取，記錄在這些磁區中的檔案可能遺漏";
    EXPECT_EQ(scan_outcome_text(lost),
              "  ! 掃描完成：找到 12,345 個檔案，其中 7 個已刪除\n"
              "  ! 主檔案表 ($MFT) 有 46 個磁區無法讀取，記錄在這些磁區中的檔案可能遺漏\n");
    // Without the clause the note has to come from the counters, here the 46 sectors alone.
    lost.current = "掃描完成";
    EXPECT_EQ(scan_outcome_text(lost),
              "  ! 掃描完成：找到 12,345 個檔案，其中 7 個已刪除\n  ! 有 46 個磁區無法讀取\n");
    // Records that could not be parsed are a loss too, with or without unreadable sectors.
    lost.damaged_records = 200;
    EXPECT_EQ(scan_outcome_text(lost),
              "  ! 掃描完成：找到 12,345 個檔案，其中 7 個已刪除\n"
              "  ! 有 46 個磁區無法讀取；有 200 筆主檔案表記錄已損毀，其中的檔案可能遺漏\n");
    // The sector count is zero now, and the clause must again win over the note built from the 200
    // records.
    lost.bad_sectors = 0;
    lost.current =
        "掃描完成，找到 12345 個檔案，但主檔案表 ($MFT) 有 200 "
        "筆記錄已損毀、無法解析，其中的檔案未列出，改用深層"
        "掃描可能找回這些檔案";
    EXPECT_EQ(scan_outcome_text(lost),
              "  ! 掃描完成：找到 12,345 個檔案，其中 7 個已刪除\n"
              "  ! 主檔案表 ($MFT) 有 200 "
              "筆記錄已損毀、無法解析，其中的檔案未列出，改用深層掃描可能找回這些檔案\n");
  }
  {
    // A table that could not be confirmed is damage too, though every count is 0.
    ScanStatus damaged = s;
    // With every counter at zero a damage note alone has to take the tick away.
    damaged.damage_notes = {"$MFT 的第 0 筆記錄與 $MFTMirr 的副本不符，已改用副本"};
    damaged.current = "掃描完成";
    EXPECT_EQ(scan_outcome_text(damaged),
              "  ! 掃描完成：找到 12,345 個檔案，其中 7 個已刪除\n"
              "  ! $MFT 的第 0 筆記錄與 $MFTMirr 的副本不符，已改用副本\n");
  }
  s.phase = ScanPhase::Cancelled;
  EXPECT_EQ(scan_outcome_text(s), "  ! 掃描已停止，已找到的結果仍可救援\n");
  s.phase = ScanPhase::Failed;
  // The error is still unset here, so the line ends right after the colon.
  EXPECT_EQ(scan_outcome_text(s), "  ! 掃描失敗：\n");
  s.error = "讀取失敗";
  EXPECT_EQ(scan_outcome_text(s), "  ! 掃描失敗：讀取失敗\n");
  EXPECT_EQ(scan_phase_label(ScanPhase::Idle, FrontEnd::Console), "閒置");
  EXPECT_EQ(scan_phase_label(ScanPhase::Paused, FrontEnd::Console), "已暫停");
}

// A progress line wider than the terminal would wrap, and each redraw would then leave a row behind.
TEST(ScanScreens, TheProgressLineFitsTheTerminal) {
  ScanStatus s;
  s.phase = ScanPhase::DeepScan;
  s.percent = 100.0;
  // Done equals total, so the line shows its amounts at full length.
  s.bytes_done = s.bytes_total = 62 * 1000 * 1000;
  s.speed_mbps = 276.0;
  s.files_found = 39;
  s.eta_known = true;
  const std::string line = scan_progress_text(s, true);
  ASSERT_EQ(display_width(line), 143u);  // 139 columns of text and four closing blanks
  // Cuts the four closing blanks, one byte each, so no character is split.
  const std::string bare = line.substr(0, line.size() - 4);
  // Each shown line stays at least one column short of the terminal: 143 columns fit in 144, the
  // bare 139 in 140, and a terminal of 120 leaves 119, reached by cutting the text.
  struct Case {
    const char* what;
    std::optional<unsigned> columns;
    std::string shown;
  } cases[] = {
      {"not a terminal, or it does not say", std::nullopt, line},
      {"room for the whole line", 144, line},
      {"the closing blanks go first", 140, bare},
      {"then the end of the text", 120, fit_width(bare, 119)},
      {"a terminal too narrow for anything", 1, line},
  };
  for (const Case& c : cases) {
    const std::string shown = fit_terminal_line(line, c.columns);
    EXPECT_EQ(shown, c.shown) << c.what;
    // The terminal of one column is left out, since its line is returned whole and can't meet the
    // bound.
    if (c.columns && *c.columns > 1) EXPECT_LT(display_width(shown), *c.columns) << c.what;
  }
  EXPECT_NE(fit_terminal_line(line, 120).find("…"), std::string::npos) << "a cut line says so";
}

TEST(BrowserScreens, HeaderRowsAndDetails) {
  Query q;
  // 1234 records at 20 a page make 62 pages, and page index 0 is shown as the first.
  EXPECT_EQ(browser_header(1234, 0, 62, q), "── 共 1,234 筆，第 1/62 頁 ──\n");
  q.keyword = "週會";
  q.deletedOnly = true;
  // No matches still read as page 1 of 1, with both filters named so that the empty list explains
  // itself.
  EXPECT_EQ(browser_header(0, 0, 1, q), "── 共 0 筆，第 1/1 頁，關鍵字「週會」，只看已刪除 ──\n");
  EXPECT_EQ(browser_column_header(),
            "  編號 檔名                                       大小    可修復  位置\n");

  FileEntry e;
  e.id = 9;
  e.name = "2023-10-09 週會.txt";
  e.path = "文件\\工作\\2023-10-09 週會.txt";
  e.directory = "文件\\工作";
  // 8100 / 1024 is about 7.91, shown as 7.9 KB in the row; the details add the exact count.
  e.size = 8100;
  e.confidence = 85;
  e.category = FileCategory::Document;
  e.deleted = true;
  e.lba = 4242;
  e.fragmented = true;  // restored whole, so the details carry no warning for it
  e.encrypted = true;
  EXPECT_EQ(browser_row(e, 3, true),
            "  *3   " + fit_width(e.name, 34) + "     7.9 KB    85%  " + fit_width(e.directory, 40) + "\n");
  FileEntry root = e;
  root.directory.clear();
  // Seven places: two blanks, the blank of an unselected row, "12" padded to three, and the
  // separator.
  EXPECT_EQ(browser_row(root, 12, false).substr(0, 7), "   12  ");
  // A file without a directory shows "—", one column wide, and 39 blanks to fill the 40.
  EXPECT_NE(browser_row(root, 12, false).find("%  —" + std::string(39, ' ') + "\n"), std::string::npos);

  // A name read from the disk cannot break the row or send a terminal command.
  FileEntry hostile = e;
  // Holds a window title command and a line feed, which would break the table if printed as they
  // are.
  hostile.name = "a\x1B]0;x\x07\nb.txt";
  const std::string row = browser_row(hostile, 1, false);
  EXPECT_EQ(row.find('\x1B'), std::string::npos);
  EXPECT_EQ(row.find('\n'), row.size() - 1);
  // Equal width shows that the replacements are measured before the name is fitted, so the columns
  // behind it stay in place.
  EXPECT_EQ(display_width(row), display_width(browser_row(e, 1, false)));

  EXPECT_EQ(lines_of(details_text(e)), (std::vector<std::string>{
                                           "",
                                           "  檔名      : 2023-10-09 週會.txt",
                                           "  完整路徑  : 文件\\工作\\2023-10-09 週會.txt",
                                           "  大小      : 7.9 KB (8100 bytes)",
                                           "  分類      : 文件",
                                           "  可修復率  : 85%",
                                           "  已刪除    : 是",
                                           "  來源      : Mft",
                                           "  起始 LBA  : 4242",
                                           "  ! EFS 加密，救出來也需要原本的金鑰才能開啟。",
                                       }));
  FileEntry reused = e;
  // Encryption is switched off so that the remaining warning is the one about reused space, which
  // must come last.
  reused.encrypted = false;
  reused.reused_percent = 40;
  EXPECT_EQ(lines_of(details_text(reused)).back(),
            "  ! 磁碟空間已有 40% 被其他檔案重新使用，這部分內容已被覆寫。");
  // Lacks a position on the disk, encryption and reuse, so the blank line and the seven fixed
  // lines make the 8 expected.
  FileEntry carved;
  carved.name = "f0001.jpg";
  carved.origin = FileOrigin::Carved;
  carved.category = FileCategory::Image;
  const auto lines = lines_of(details_text(carved));
  EXPECT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "  分類      : 圖片");
  EXPECT_EQ(lines[6], "  已刪除    : 否");
  EXPECT_EQ(lines[7], "  來源      : Carved");
}

TEST(RestoreScreens, ProgressAndSummary) {
  RestoreStatus s;
  // Rounded to one decimal, 66.666 becomes 66.7; speed and time left keep their defaults and show
  // as zero and unknown.
  s.percent = 66.666;
  s.done = 2;
  s.total = 3;
  s.ok_count = 1;
  s.partial_count = 1;
  s.bytes_written = 1048576;
  s.bytes_total = 6186598;
  s.elapsed_seconds = 61;
  EXPECT_EQ(
      restore_progress_text(s),
      "  還原中  66.7%  2/3  成功 1 部分 1 失敗 0  1.0 / 5.9 MB  0.0 MB/s 剩 --:--:-- 經過 00:01:01    ");
  {
    // Before its first file the job says what it reads; a stop is acknowledged at once.
    RestoreStatus preparing;
    preparing.total = 3;
    preparing.percent = 2.5;
    preparing.elapsed_seconds = 4;
    // With no file done yet, a text that begins this way takes the place of the counters, which
    // would all be zero.
    preparing.current = "準備還原（第 2 / 2 步）：讀取叢集使用表 ($Bitmap)，已讀取磁碟 7 次…";
    EXPECT_EQ(restore_progress_text(preparing, true),
              "  還原中   2.5%  準備還原（第 2 / 2 步）：讀取叢集使用表 ($Bitmap)，已讀取磁碟 7 次… 經過 "
              "00:00:04  [q] 停止    ");
    // The hint is still asked for, but the stopping label has to replace it.
    preparing.stopping = true;
    EXPECT_EQ(restore_progress_text(preparing, true),
              "  正在停止…   2.5%  準備還原（第 2 / 2 步）：讀取叢集使用表 ($Bitmap)，已讀取磁碟 7 次… 經過 "
              "00:00:04    ");
    // A stopped job is not told as complete, and says how many files it did not come to.
    RestoreStatus stopped = s;
    stopped.finished = true;
    stopped.stopped_short = true;
    // Two files done out of 13 leave 11 that the job did not come to.
    stopped.total = 13;
    EXPECT_EQ(lines_of(restore_summary(stopped, "E:\\x", {})).front(),
              "  ! 還原已停止：成功 1、部分救回 1、失敗 0、跳過 0，未還原 11 個");
  }
  s.skipped_count = 1;
  // The partial file is known only from the counter here, as the result list is empty; the closing
  // note must appear all the same, in its wording for unreadable sectors.
  EXPECT_EQ(lines_of(restore_summary(s, "E:\\救回", {})),
            (std::vector<std::string>{"  ✓ 完成：成功 1、部分救回 1、失敗 0、跳過 1", "  檔案在：E:\\救回",
                                      "  「部分救回」代表有磁區讀不到，那些位置被填了 0x00。"}));
  s.partial_count = 0;
  // Without partial files only the headline and the destination remain.
  EXPECT_EQ(lines_of(restore_summary(s, "E:\\x", {})).size(), 2u);
  // The counters are still set, which shows that a job error drops them and the destination.
  s.error = "無法開啟來源";
  EXPECT_EQ(restore_summary(s, "E:\\x", {}), "  ! 還原失敗：無法開啟來源\n");
}

// Leaves `overwritten` and `written_path` at their defaults; a test that needs them sets them
// afterwards.
RestoreFileResult file_result(std::string name, RestoreOutcome status, std::string message) {
  RestoreFileResult r;
  r.name = std::move(name);
  r.status = status;
  r.message = std::move(message);
  return r;
}

// The restored file between the two failed ones must not be named, and the failed ones keep the
// order of the list.
TEST(RestoreScreens, SummaryGivesTheReasonOfEveryFailedRecord) {
  RestoreStatus s;
  s.ok_count = 1;
  s.failed_count = 2;
  const std::vector<RestoreFileResult> results = {
      file_result("a.jpg", RestoreOutcome::Failed, "MFT 記錄 #41 已無法解析"),
      file_result("b.txt", RestoreOutcome::Ok, "已救出 10 bytes"),
      file_result("c.pdf", RestoreOutcome::Failed, "內容為空 —— 這筆記錄的資料叢集已被覆寫"),
  };
  EXPECT_EQ(lines_of(restore_summary(s, "E:\\救回", results)),
            (std::vector<std::string>{
                "  ✓ 完成：成功 1、部分救回 0、失敗 2、跳過 0", "  ! 失敗 a.jpg：MFT 記錄 #41 已無法解析",
                "  ! 失敗 c.pdf：內容為空 —— 這筆記錄的資料叢集已被覆寫", "  檔案在：E:\\救回"}));
}

// Of two partial files only the one that lost space to another file gets a line of its own; the
// one with unreadable sectors is just counted.
TEST(RestoreScreens, SummaryNamesFilesAnotherFileOverwrote) {
  RestoreStatus s;
  s.partial_count = 2;
  s.failed_count = 1;
  std::vector<RestoreFileResult> results = {
      file_result("a.jpg", RestoreOutcome::Partial,
                  "已救出 8192 bytes，其中 512 bytes 因壞軌填 0（內容不完整）"),
      file_result(
          "b.doc", RestoreOutcome::Partial,
          "已救出 8192 bytes，其中 4096 bytes 的空間已被其他檔案重新使用、內容已被覆寫，填 0（內容不完整）"),
      file_result("c.pdf", RestoreOutcome::Failed,
                  "內容已被覆寫 —— 這個檔案的空間已全部被其他檔案重新使用，原始內容已遺失"),
  };
  // This one value makes b.doc named and also switches the closing note to the wording that
  // mentions reused space.
  results[1].overwritten = 4096;
  EXPECT_EQ(lines_of(restore_summary(s, "E:\\救回", results)),
            (std::vector<std::string>{
                "  ✓ 完成：成功 0、部分救回 2、失敗 1、跳過 0",
                "  ! 部分 b.doc：已救出 8192 bytes，其中 4096 bytes "
                "的空間已被其他檔案重新使用、內容已被覆寫，填 0（內容不完整）",
                "  ! 失敗 c.pdf：內容已被覆寫 —— 這個檔案的空間已全部被其他檔案重新使用，原始內容已遺失",
                "  檔案在：E:\\救回",
                "  「部分救回」代表有磁區讀不到，或空間已被其他檔案重新使用，那些位置被填了 0x00。"}));
}

TEST(RestoreScreens, SummaryNamesTheIncompleteCopiesFailedFilesLeft) {
  RestoreStatus s;
  s.failed_count = 2;
  std::vector<RestoreFileResult> results = {
      file_result("a.jpg", RestoreOutcome::Failed, "寫入失敗: 磁碟空間不足。"),
      file_result("b.txt", RestoreOutcome::Failed, "缺少資料位移"),
  };
  // Only the first file has a path, so only it gets the line about a copy, while the general
  // warning comes once, after all the failures.
  results[0].written_path = "E:\\救回\\a.jpg";
  EXPECT_EQ(
      lines_of(restore_summary(s, "E:\\救回", results)),
      (std::vector<std::string>{
          "  ✓ 完成：成功 0、部分救回 0、失敗 2、跳過 0", "  ! 失敗 a.jpg：寫入失敗: 磁碟空間不足。",
          "    不完整的副本：E:\\救回\\a.jpg", "  ! 失敗 b.txt：缺少資料位移",
          "  失敗的檔案可能已在上列路徑留下不完整的副本，請勿當作完整檔案使用。", "  檔案在：E:\\救回"}));
}

TEST(RestoreScreens, TotalSizeSaturates) {
  FileEntry huge;
  // With 8192 added, the true sum is 2^64 + 4096, just past what 64 bits can hold.
  huge.size = UINT64_MAX - 4095;  // 2^64 - 4096
  FileEntry small;
  small.size = 8192;
  EXPECT_EQ(restore_intro_text({small, small}), "\n  要還原 2 個檔案，共 16.0 KB。\n");
  EXPECT_EQ(restore_intro_text({huge}),
            "\n  要還原 1 個檔案，共 " + size_text(UINT64_MAX - 4095, FrontEnd::Console) + "。\n");
  // Wrapped, the sum would be 4 KB.
  EXPECT_EQ(restore_intro_text({huge, small}),
            "\n  要還原 2 個檔案，共 " + size_text(UINT64_MAX, FrontEnd::Console) + "。\n");
  // The sum reaches the maximum at the second record and has to stay there when the third is
  // added.
  EXPECT_EQ(restore_intro_text({small, huge, huge}),
            "\n  要還原 3 個檔案，共 " + size_text(UINT64_MAX, FrontEnd::Console) + "。\n");
}

// Core texts embed names and labels read from a disk: on the screen they must not move the cursor, end the
// line early or send a terminal command (here: set the window title, clear the screen).
TEST(CoreTexts, AreShownPrintable) {
  // The literal is split before "2J" because a hex escape takes in every hex digit that follows,
  // so "\x9B2" would be read as one escape. The bytes C2 9B are the UTF-8 form of a control
  // character that can open a terminal command like ESC [.
  const std::string hostile =
      "C: (NTFS \x1B]0;PWNED\x07\x1B[2J\x1B[H\r\n\xC2\x9B"
      "2J)";
  ScanStatus failed_scan;
  failed_scan.phase = ScanPhase::Failed;
  failed_scan.error = "無法取得 " + hostile + " 的大小";
  RestoreStatus failed_restore;
  failed_restore.error = hostile;
  RestoreStatus done;
  done.failed_count = 1;
  const std::vector<RestoreFileResult> results = {
      file_result(hostile, RestoreOutcome::Failed, "已被新檔案「" + hostile + "」佔用")};
  const Result<std::vector<VolumeInfo>> failed_list = fail(CoreError::other("無法列舉 " + hostile));
  // `lines` is the number of line feeds the screen has by itself. The failed volume list has
  // three: the blank line, the heading and the error. One more would mean that a line feed from
  // the text got through.
  const struct {
    const char* what;
    std::string text;
    size_t lines;
  } cases[] = {
      {"volume list failure", volumes_section(failed_list), 3},
      {"scan failure", scan_outcome_text(failed_scan), 1},
      {"restore failure", restore_summary(failed_restore, "E:\\x", {}), 1},
      {"failed record", restore_summary(done, "E:\\x", results), 3},
      {"destination", restore_summary(RestoreStatus{}, hostile, {}), 2},
  };
  for (const auto& c : cases) {
    const std::string& t = c.text;
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), static_cast<std::ptrdiff_t>(c.lines)) << c.what;
    // The length 4 is given because the string would otherwise end at the "\0" and leave NUL out
    // of the search.
    EXPECT_EQ(t.find_first_of(std::string("\x1B\x07\r\0", 4)), std::string::npos) << c.what;
    EXPECT_EQ(t.find("\xC2\x9B"), std::string::npos) << c.what;
    // EF BF BD is U+FFFD, the replacement character: the ESC has to turn into it while the
    // readable rest stays, so the text is neutralised and not dropped.
    EXPECT_NE(t.find("\xEF\xBF\xBD]0;PWNED"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace velmora::cli
