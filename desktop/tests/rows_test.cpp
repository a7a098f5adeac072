// The records behind the window's lists, built from volumes, disks and folders as the core reports them,
// and the rule for the save location's sub-folder.
#include "rows.h"

#include <gtest/gtest.h>

#include "subfolder.h"

namespace velmora::desktop {
namespace {

VolumeInfo volume(std::string letter, std::vector<uint32_t> disks, uint64_t total = 1ull << 30,
                  uint64_t free = 1ull << 29) {
  VolumeInfo v;
  v.letter = letter;
  v.root = letter + "\\";
  v.label = "";
  v.filesystem = "NTFS";
  v.drive_type = "fixed";
  v.total_bytes = total;
  v.free_bytes = free;
  v.physical_disks = std::move(disks);
  return v;
}

PhysicalDisk disk(uint32_t index, bool ssd, std::optional<SmartHealth> health) {
  PhysicalDisk d;
  d.index = index;
  d.model = "Disk " + std::to_string(index);
  d.bus_type = "nvme";
  d.size_bytes = 512ull << 30;
  d.bytes_per_sector = 512;
  d.bytes_per_physical_sector = 4096;
  d.is_ssd = ssd;
  if (health) {
    d.smart.emplace();
    d.smart->health = *health;
  }
  return d;
}

TEST(SourceRows, VolumesOnADiskThenEveryDisk) {
  VolumeInfo c = volume("C:", {1, 0});
  c.label = "系統";
  VolumeInfo net = volume("Z:", {});
  VolumeInfo raw = volume("R:", {0});
  raw.is_raw = true;
  raw.drive_type = "removable";
  VolumeInfo usb = volume("U:", {1});
  usb.drive_type = "removable";
  VolumeInfo empty = volume("E:", {0}, 0, 0);
  VolumeInfo over = volume("O:", {7}, 100, 200);
  const std::vector<PhysicalDisk> disks = {disk(0, false, SmartHealth::Critical),
                                           disk(1, true, SmartHealth::Good)};
  const auto rows = source_rows({c, net, raw, usb, empty, over}, disks);
  ASSERT_EQ(rows.size(), 7u);

  // A volume on two disks takes its badge and health from the lower-numbered one.
  EXPECT_EQ(rows[0], (SourceRow{"NTFS · 1.0 GB 總容量 · 可用 512.0 MB", "危險", "volume:C:", "HDD",
                                "系統 (C:)", 2, 0.5f, false}));
  EXPECT_EQ(rows[1].id, "volume:R:");  // Z: lies on no disk and gets no row
  EXPECT_EQ(rows[1].badge, "RAW");     // raw wins over removable
  EXPECT_EQ(rows[1].subtitle, "RAW（檔案系統已損毀） · 1.0 GB 總容量 · 可用 512.0 MB");
  EXPECT_EQ(rows[1].title, "本機磁碟 (R:)");
  EXPECT_EQ(rows[2].badge, "USB");  // removable, whatever the disk's solid-state flag
  EXPECT_EQ(rows[2].health_text, "健康");
  EXPECT_EQ(rows[3].used_fraction, 0.0f);  // total 0
  EXPECT_EQ(rows[4].used_fraction, 0.0f);  // free beyond total is never a negative fraction
  EXPECT_EQ(rows[4].badge, "—");           // its disk is not listed
  EXPECT_EQ(rows[4].health_level, 3);
  EXPECT_EQ(rows[5], (SourceRow{"Disk 0 · NVME · 512.0 GB · 僅能深層掃描", "危險", "physical:0", "HDD",
                                "PhysicalDrive0 — 整碟", 2, 0.0f, true}));
  EXPECT_EQ(rows[6].badge, "SSD");

  // A removable stick's whole-disk row says USB, as its volume does, whatever its medium.
  for (bool ssd : {false, true}) {
    PhysicalDisk stick = disk(4, ssd, std::nullopt);
    stick.removable = true;
    VolumeInfo on_stick = volume("F:", {4});
    on_stick.drive_type = "removable";
    const auto stick_rows = source_rows({on_stick}, {stick});
    ASSERT_EQ(stick_rows.size(), 2u);
    EXPECT_EQ(stick_rows[0].badge, "USB");
    EXPECT_EQ(stick_rows[1].badge, "USB") << ssd;
  }

  // Without rights no report is read: every row is level 3 without a label.
  PhysicalDisk bare = disk(3, false, std::nullopt);
  bare.model = "";
  const auto plain = source_rows({volume("D:", {3})}, {bare});
  EXPECT_EQ(plain[0].health_text, "");
  EXPECT_EQ(plain[0].health_level, 3);
  EXPECT_EQ(plain[1].subtitle, "未知型號 · NVME · 512.0 GB · 僅能深層掃描");
}

TEST(DiskHealthRows, MeasurementsWhenReportedAndAReasonWhenNot) {
  PhysicalDisk d = disk(2, true, SmartHealth::Warning);
  d.bus_type = "sata";
  d.smart->summary = "磁碟有重新配置的磁區。";
  d.smart->temperature_c = -5;
  d.smart->power_on_hours = 1234567;
  d.smart->reallocated_sectors = 1234;
  d.smart->total_bytes_written = 1500000000000ull;
  EXPECT_EQ(disk_health_row(d, true),
            (DiskHealthRow{"PhysicalDrive2 · 512.0 GB · 磁區 512B/4096B · SSD", "注意", "通電 1,234,567 小時",
                           "Disk 2 (SATA)", "重配磁區 1234", "磁碟有重新配置的磁區。", "溫度 -5°C",
                           "累計寫入 1.5 TB", 1}));
  d.smart->temperature_c.reset();
  d.smart->total_bytes_written.reset();
  const DiskHealthRow partial = disk_health_row(d, true);
  EXPECT_EQ(partial.temperature_text, "");
  EXPECT_EQ(partial.written_text, "");

  PhysicalDisk none = disk(0, false, std::nullopt);
  none.model = "";
  const DiskHealthRow unsupported = disk_health_row(none, true);
  EXPECT_EQ(unsupported.health_text, "不支援");
  EXPECT_EQ(unsupported.health_level, 3);
  EXPECT_EQ(unsupported.summary, "需要管理員權限才能讀取 S.M.A.R.T.");
  EXPECT_EQ(unsupported.title, "未知型號 (NVME)");
  EXPECT_EQ(unsupported.hours_text, "");
  EXPECT_EQ(disk_health_row(none, false).health_text, "需權限");
}

TEST(FolderRows, ParentRowAndAtMost400SubFolders) {
  EXPECT_EQ(parent_folder(""), "");
  EXPECT_EQ(parent_folder("Photos"), "");
  EXPECT_EQ(parent_folder("\\Photos"), "");
  EXPECT_EQ(parent_folder("Photos\\2023\\Trip"), "Photos\\2023");

  std::vector<TreeNode> children;
  for (int i = 0; i < 401; ++i)
    children.push_back({"Photos\\f" + std::to_string(i), "f" + std::to_string(i), 1, 1234, 0, i == 0});
  EXPECT_TRUE(folder_rows("", {}).empty());
  const auto top = folder_rows("", {children[0]});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0], (FolderRow{"1,234", "f0", "Photos\\f0", 0, true, false}));
  const auto rows = folder_rows("Photos", children);
  ASSERT_EQ(rows.size(), 401u);
  EXPECT_EQ(rows[0], (FolderRow{"", "上一層", "", 0, false, true}));
  EXPECT_EQ(rows[400].label, "f399");
}

TEST(DestinationRows, SourceVolumesTaggedAndUnusableDrivesLeftOut) {
  VolumeInfo d = volume("D:", {1});
  d.label = "Backup";
  VolumeInfo c = volume("C:", {0});
  VolumeInfo x = volume("X:", {2});
  VolumeInfo net = volume("N:", {});
  net.drive_type = "remote";
  VolumeInfo cd = volume("Q:", {3});
  cd.drive_type = "cdrom";
  VolumeInfo raw = volume("R:", {1});
  raw.is_raw = true;
  const auto rows = destination_rows({c, d, x, net, cd, raw}, {0});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DestinationRow{"可用 512.0 MB / 共 1.0 GB", "來源磁碟", "C:\\", "C:  (NTFS)", false}));
  EXPECT_EQ(rows[1], (DestinationRow{"可用 512.0 MB / 共 1.0 GB", "", "D:\\", "D:  Backup  (NTFS)", true}));
  // Before any scan nothing is a source.
  for (const auto& r : destination_rows({c, d}, {})) EXPECT_TRUE(r.selectable);
}

TEST(Subfolder, OnePlainFolderNameOrTheRoot) {
  struct Case {
    const char16_t* text;
    std::optional<std::string> name;
  } cases[] = {
      {u"Velmora", "Velmora"},
      {u" /Rescue\\ ", "Rescue"},
      {u"\u3000救回的檔案\t", "救回的檔案"},  // any Unicode white space
      {u"///", ""},
      {u"", ""},
      {u"a.b", "a.b"},
      {u"Rescue\\2024", std::nullopt},
      {u"a/b", std::nullopt},
      {u"..", std::nullopt},
      {u"\\..\\", std::nullopt},
      {u".", std::nullopt},
      {u"D:", std::nullopt},
      {u"x:y", std::nullopt},
      {u"name.", std::nullopt},
      {u"a?b", std::nullopt},
      {u"a\u0001b", std::nullopt},
      {u"CON", std::nullopt},
      {u"con.txt", std::nullopt},
      {u"Nul ", std::nullopt},
      {u"LPT1", std::nullopt},
      {u"COM\u00B9", std::nullopt},
      {u"COM10", "COM10"},
      {u"COM0", "COM0"},
      {u"CONOUT$.txt", "CONOUT$.txt"},
      {u"CONSOLE", "CONSOLE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain_subfolder(QString::fromUtf16(c.text)), c.name)
        << QString::fromUtf16(c.text).toStdString();
}

}  // namespace
}  // namespace velmora::desktop
