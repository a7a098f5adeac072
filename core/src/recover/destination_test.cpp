#include "recover/destination.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uint32_t kSourceSerial = 0x00C0FFEE;
const std::string kSameDisk = "與掃描來源位於同一顆實體硬碟 (PhysicalDrive";

// Two disks and a spread of destinations: partitions of the source disk, a volume over both disks, and
// folder volumes with chosen free space, kinds and faults.
class DestinationCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"disk0.img", "disk1.img"}) {
      std::ofstream f(dir_ / d);
      f.seekp(8 * 1024 * 1024 - 1);
      f.put('\0');
    }
    auto folder = [&](const std::string& letter, json extra) {
      fs::create_directories(dir_ / letter);
      json v = {{"letter", letter}, {"folder", (dir_ / letter).string()}, {"drive_type", "fixed"}};
      v.update(extra);
      return v;
    };
    fs::create_directories(dir_ / "E" / "mnt");
    json machine = {
        {"disks", {{{"image", (dir_ / "disk0.img").string()}}, {{"image", (dir_ / "disk1.img").string()}}}},
        {"volumes",
         {{{"letter", "C"},
           {"disk", 0},
           {"offset", 1048576},
           {"length", 3145728},
           {"label", "SRC"},
           {"filesystem", "NTFS"},
           {"serial", kSourceSerial}},
          {{"letter", "D"},
           {"disk", 0},
           {"offset", 4194304},
           {"length", 3145728},
           {"label", "OTHER"},
           {"filesystem", "NTFS"},
           {"serial", 0x1111}},
          {{"letter", "M"},
           {"extents",
            {{{"disk", 0}, {"offset", 7340032}, {"length", 1048576}},
             {{"disk", 1}, {"offset", 0}, {"length", 1048576}}}},
           {"label", "SPAN"},
           {"filesystem", "NTFS"},
           {"serial", 0x2222}},
          folder("E", {{"free_bytes", 1000000000000ull}, {"total_bytes", 2000000000000ull}}),
          // The source volume, also mounted as a folder inside E:.
          {{"letter", "F"}, {"folder", (dir_ / "E" / "mnt" / "src").string()}, {"serial", kSourceSerial}},
          folder("G", {{"drive_type", "removable"},
                       {"filesystem", "FAT32"},
                       {"free_bytes", 9019431321ull},
                       {"total_bytes", 16000000000ull}}),
          folder("H", {{"fail_queries", {{"write", 19}}}, {"free_bytes", 1000000}, {"total_bytes", 2000000}}),
          folder("I", {{"free_bytes", 1049}, {"total_bytes", 5000}}),
          folder("J", {{"free_bytes", 1050}, {"total_bytes", 5000}}),
          folder("K", {{"free_bytes", 123456700000ull}, {"total_bytes", 500000000000ull}}),
          folder("U", {{"fail_queries", {"free_space"}}}),
          folder("R", {{"drive_type", "remote"}, {"free_bytes", 1000000000}, {"total_bytes", 2000000000}})}},
        {"system", {{"elevated", true}}}};
    fs::create_directories(dir_ / "E" / "mnt" / "src");
    std::ofstream(dir_ / "machine.json") << machine.dump();
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }

  SourceInfo volume_source() const { return SourceInfo{{0}, "C: (NTFS SRC)", kSourceSerial}; }

  DestinationCheck verdict(std::string_view dest, const SourceInfo& src, uint64_t required) {
    auto r = check_restore_destination(dest, src, required);
    EXPECT_TRUE(r) << dest << ": " << (r ? "" : fmt_core_error(r.error()));
    return r ? *r : DestinationCheck{};
  }

  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> scope_;
};

TEST_F(DestinationCheckTest, AnotherDiskIsAllowedWithItsFiguresAndSafeLine) {
  // Lower case, forward slashes, a folder that does not exist yet.
  DestinationCheck c = verdict("e:/Restore/not yet", volume_source(), 1000);
  EXPECT_TRUE(c.allowed);
  // E: is a folder of the host, on none of the machine's disks: the line names what it lies on instead.
  const std::string head = "安全：目的地 E: 不在列出的任何一顆實體硬碟上，寫入的資料落在 ";
  const std::string tail = "，與來源 PhysicalDrive[0] 無重疊";
  ASSERT_GT(c.reason.size(), head.size() + tail.size()) << c.reason;
  EXPECT_EQ(c.reason.substr(0, head.size()), head) << c.reason;
  EXPECT_EQ(c.reason.substr(c.reason.size() - tail.size()), tail) << c.reason;
  EXPECT_EQ(c.reason.find("無法得知"), std::string::npos) << c.reason;
  EXPECT_TRUE(c.warnings.empty());
  EXPECT_EQ(c.destination_root, "E:\\");
  EXPECT_TRUE(c.destination_disks.empty());
  EXPECT_EQ(c.free_bytes, 1000000000000ull);
  EXPECT_EQ(c.required_bytes, 1000u);
  // The write test cleaned up after itself.
  EXPECT_FALSE(fs::exists(dir_ / "E" / (".velmora-write-test-" + std::to_string(platform::process_id()))));
  EXPECT_EQ(fs::directory_iterator(dir_ / "E")->path().filename(), "mnt");

  // A disk source lies on disk 1 only: the other partition of disk 0 is fine, and says so.
  DestinationCheck d = verdict("D:\\x", SourceInfo{{1}, "PhysicalDrive1 (model)", std::nullopt}, 0);
  EXPECT_FALSE(d.allowed);  // D: is no folder here: its write test fails, after the disk tests passed
  EXPECT_EQ(d.reason.rfind("目的地 D: 無法寫入: I/O 錯誤: ", 0), 0u) << d.reason;
  EXPECT_EQ(d.destination_disks, std::vector<uint32_t>{0});
}

TEST_F(DestinationCheckTest, SourceVolumeOrSourceDiskIsRefusedWithTheExactReason) {
  // The source volume reached through a folder of E: that is its mount point.
  DestinationCheck m = verdict("E:\\mnt\\src\\Restore", volume_source(), 10);
  EXPECT_FALSE(m.allowed);
  EXPECT_EQ(m.reason,
            "目的地 F: 與掃描來源 C: (NTFS SRC) 是同一個磁碟區（序號 "
            "00C0FFEE）。寫入復原檔案會直接覆蓋掉尚未救出的資料，"
            "操作已阻擋。請改選另一顆實體硬碟或外接 USB 裝置。");
  EXPECT_EQ(m.destination_root, "F:\\");
  EXPECT_TRUE(m.warnings.empty());
  // The same folder, reached through a link inside E:.
  fs::create_directory_symlink(dir_ / "E" / "mnt" / "src", dir_ / "E" / "link");
  EXPECT_EQ(verdict("E:\\link\\Restore", volume_source(), 10).reason, m.reason);

  // Serial 0 never matches; a whole-disk source has none and meets only disk numbers.
  DestinationCheck zero = verdict("F:\\", SourceInfo{{5}, "x", 0}, 10);
  EXPECT_TRUE(zero.allowed) << zero.reason;

  DestinationCheck part = verdict("D:\\Restore", volume_source(), 10);
  EXPECT_FALSE(part.allowed);
  EXPECT_EQ(part.reason,
            "目的地 D: " + kSameDisk +
                "0)。即使是不同的分割區，寫入時仍可能動到正在救援的磁區，操作已阻擋。請選擇另一顆實體硬碟。");
  EXPECT_EQ(part.destination_serial, 0x1111u);
  EXPECT_EQ(part.destination_disks, std::vector<uint32_t>{0});

  EXPECT_NE(verdict("M:\\", SourceInfo{{1}, "PhysicalDrive1", std::nullopt}, 1).reason.find(kSameDisk + "1)"),
            std::string::npos);
  EXPECT_NE(verdict("m:\\", SourceInfo{{1, 0}, "both", std::nullopt}, 1).reason.find(kSameDisk + "0, 1)"),
            std::string::npos);
}

TEST_F(DestinationCheckTest, FreeSpaceNeedsAFivePercentMargin) {
  DestinationCheck i = verdict("I:\\", volume_source(), 1000);
  EXPECT_FALSE(i.allowed);
  EXPECT_EQ(i.reason,
            "目的地 I: 可用空間 1.0 KB，不足以存放 1.1 KB "
            "的復原資料。寫到一半空間用盡會讓檔案全部不完整，操作已阻擋。");
  EXPECT_EQ(i.free_bytes, 1049u);

  DestinationCheck j = verdict("J:\\", volume_source(), 1000);
  EXPECT_TRUE(j.allowed) << j.reason;
  EXPECT_EQ(j.warnings, std::vector<std::string>{"目的地剩餘空間只比需求多 0%，建議預留更多餘裕。"});

  // needed = 190,476,190,476 + 9,523,809,523 = 199,999,999,999 bytes.
  DestinationCheck k = verdict("K:\\", volume_source(), 190476190476ull);
  EXPECT_EQ(k.reason,
            "目的地 K: 可用空間 123.5 GB，不足以存放 200.0 GB "
            "的復原資料。寫到一半空間用盡會讓檔案全部不完整，操作已阻擋。");
}

// A free space the system does not tell is no room: the check refuses, and says which it was.
TEST_F(DestinationCheckTest, UnknownFreeSpaceRefuses) {
  DestinationCheck u = verdict("U:\\", volume_source(), 14848);
  EXPECT_FALSE(u.allowed);
  EXPECT_EQ(u.reason,
            "目的地 U: 的可用空間無法得知，無法確認放得下 15.6 KB "
            "的復原資料。寫到一半空間用盡會讓檔案全部不完整，操作已阻擋。");
}

TEST_F(DestinationCheckTest, FailedWriteTestRefuses) {
  DestinationCheck h = verdict("H:\\Restore", volume_source(), 10);
  EXPECT_FALSE(h.allowed);
  EXPECT_EQ(h.reason, "目的地 H: 無法寫入: I/O 錯誤: 媒體有防寫保護。");
  auto direct = destination_write_test("H:\\");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(destination_write_test("E:\\"));
}

TEST_F(DestinationCheckTest, WarningsComeInTheirOrder) {
  // Removable FAT32 with more than 4 GiB to write and little room: needed 4,509,715,661 bytes.
  DestinationCheck g = verdict("G:\\Rescue", volume_source(), 4294967297ull);
  ASSERT_TRUE(g.allowed) << g.reason;
  ASSERT_EQ(g.warnings.size(), 3u);
  EXPECT_EQ(g.warnings[0], "G: 是可卸除裝置。救援期間請勿拔除，否則已寫入的檔案可能損毀。");
  EXPECT_EQ(g.warnings[1],
            "目的地是 FAT32，單一檔案上限 4 GB。超過的檔案會寫入失敗，建議改用 NTFS 或 exFAT。");
  EXPECT_EQ(g.warnings[2], "目的地剩餘空間只比需求多 100%，建議預留更多餘裕。");
  // Exactly 4 GiB: no FAT32 warning.
  DestinationCheck exact = verdict("G:\\", volume_source(), 4294967296ull);
  for (const auto& w : exact.warnings) EXPECT_EQ(w.find("FAT32"), std::string::npos) << w;

  DestinationCheck r = verdict("R:\\", volume_source(), 0);
  ASSERT_TRUE(r.allowed);
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{"目的地是網路磁碟機，寫入速度會成為瓶頸，且連線中斷會中止救援。"});
}

TEST_F(DestinationCheckTest, NetworkPathsAndUnknownDrivesAreErrors) {
  const std::string unc = "目的地是網路路徑。救援資料應該先寫到本機磁碟 —— 網路中斷會造成檔案不完整";
  for (const char* p : {"\\\\server\\share\\x", "//server/share", "\\\\?\\UNC\\server\\share", "\\\\"}) {
    auto r = check_restore_destination(p, volume_source(), 1);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), CoreError::unsafe_destination(unc)) << p;
    EXPECT_EQ(fmt_core_error(r.error()), "目的地不安全，操作已阻擋: " + unc);
  }
  auto q = check_restore_destination("q:\\Restore", volume_source(), 1);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error(), CoreError::unsafe_destination("目的地磁碟機 Q:\\ 不存在或無法存取"));
}

// What a destination may be, checked wherever the current folder is: inside E:, where a relative path
// used to be taken as E:'s, an empty one as the current folder itself.
TEST_F(DestinationCheckTest, OnlyAFullPathOnADriveIsADestination) {
  const std::string none = "尚未指定目的地資料夾。請選擇另一顆實體硬碟上的資料夾，例如 E:\\Recovered";
  const std::string not_full =
      "目的地必須是含磁碟機代號的完整路徑，例如 E:\\Recovered；相對路徑無法確定會寫到哪裡: ";
  const std::string device = "目的地是裝置路徑，不是資料夾: ";
  struct Case {
    std::string given;
    std::string expected;  // the full path, or the refusal's text
    bool refused;
  };
  const std::vector<Case> cases = {
      {"e:/Restore/not yet", "E:\\Restore\\not yet", false},
      {"E:", "E:\\", false},
      {"E:\\", "E:\\", false},
      {"E:\\a\\\\b\\.\\c\\", "E:\\a\\b\\c", false},
      // Climbing stops at the root, as the system resolves it.
      {"P:\\..\\..\\tmp\\x", "P:\\tmp\\x", false},
      {"E:\\a\\..\\..\\b", "E:\\b", false},
      {"\\\\?\\E:\\x", "E:\\x", false},
      {"\\\\.\\e:\\x\\..", "E:\\", false},
      {"", none, true},
      {"   ", none, true},
      {"relative\\dir", not_full + "relative\\dir", true},
      {"Restore/sub", not_full + "Restore/sub", true},
      {"\\Restore", not_full + "\\Restore", true},
      {"E:Restore", not_full + "E:Restore", true},
      {"1:\\x", not_full + "1:\\x", true},
      {"\\\\.\\PhysicalDrive0", device + "\\\\.\\PhysicalDrive0", true},
      {"\\\\.\\C:", device + "\\\\.\\C:", true},
      {"\\\\?\\E:", device + "\\\\?\\E:", true},
      {"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\x",
       device + "\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\x", true},
      {"\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1",
       device + "\\\\?\\GLOBALROOT\\Device\\Harddisk0\\Partition1", true},
      {"E:\\Restore\\CON", device + "E:\\Restore\\CON", true},
      {"E:\\nul.txt\\x", device + "E:\\nul.txt\\x", true},
      {"e:/com1", device + "e:/com1", true},
      {"E:\\x:stream", "目的地路徑中的「x:stream」不是可用的資料夾名稱: E:\\x:stream", true},
      {"E:\\dir.\\x", "目的地路徑中的「dir.」不是可用的資料夾名稱: E:\\dir.\\x", true},
      {"E:\\a?b", "目的地路徑中的「a?b」不是可用的資料夾名稱: E:\\a?b", true},
  };
  const fs::path old = fs::current_path();
  fs::current_path(dir_ / "E");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    auto full = absolute_destination(c.given);
    auto check = check_restore_destination(c.given, volume_source(), 1);
    if (c.refused) {
      ASSERT_FALSE(full) << *full;
      EXPECT_EQ(full.error(), CoreError::unsafe_destination(c.expected));
      ASSERT_FALSE(check) << check->reason;
      EXPECT_EQ(check.error(), full.error());
    } else {
      ASSERT_TRUE(full) << fmt_core_error(full.error());
      EXPECT_EQ(*full, c.expected);
    }
  }
  fs::current_path(old);
  // Nothing was made where the current folder is.
  EXPECT_EQ(fs::directory_iterator(dir_ / "E")->path().filename(), "mnt");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "E"), fs::directory_iterator()), 1);

  // A host path of this stand-in, as its folder dialogs give one, is full too.
  auto host = absolute_destination((dir_ / "E").string() + "/./sub/..//x/");
  ASSERT_TRUE(host) << fmt_core_error(host.error());
  EXPECT_EQ(*host, (dir_ / "E" / "x").string());

  // The source volume behind "\\\\?\\" is the source volume, refused as that and not as a share.
  DestinationCheck behind = verdict("\\\\?\\C:\\Restore", volume_source(), 10);
  EXPECT_FALSE(behind.allowed);
  EXPECT_EQ(behind.reason.rfind("目的地 C: 與掃描來源 C: (NTFS SRC) 是同一個磁碟區", 0), 0u) << behind.reason;
  EXPECT_EQ(verdict("\\\\?\\e:\\Restore", volume_source(), 10).destination_root, "E:\\");
}

}  // namespace
}  // namespace velmora
