// The whole native desktop once through, as the program runs in the rescue environment under Xvfb on the
// demo machine: the source list, a quick scan of the NTFS volume C:, the results, a file previewed in the
// hex view, the folder volume E: chosen with a subfolder in the save-location section, and a restore of the
// files the fixture put on C:, each of which must come back equal to its original. The program photographs
// every step into the build folder (desktop/tests/screenshots/end-to-end-*.png), to be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "demo_fixture.h"
#include "formats.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

using Report = std::multimap<std::string, std::string>;

std::vector<std::string> all(const Report& report, const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = report.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

std::string one(const Report& report, const std::string& key) {
  const auto values = all(report, key);
  EXPECT_EQ(values.size(), 1u) << key;
  return values.empty() ? "" : values.front();
}

using velmora::test::shell_quote;

// The first sector of the volume's master file table, from its boot sector.
uint64_t mft_lba(const std::string& disk, uint64_t volume_offset) {
  const auto at = [&](size_t offset, size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
      v |= uint64_t{static_cast<unsigned char>(disk.at(volume_offset + offset + i))} << (8 * i);
    return v;
  };
  return (volume_offset + at(0x30, 8) * at(0x0D, 1) * at(0x0B, 2)) / 512;
}

// The hex view of a file's first 4,096 bytes as a person reads it: the column header, then per 16 bytes the
// offset, two groups of eight bytes and the printable ones.
std::vector<std::string> hex_view(const std::string& bytes) {
  std::vector<std::string> lines{"OFFSET    00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   ASCII"};
  const size_t shown = std::min<size_t>(bytes.size(), 4096);
  for (size_t at = 0; at < shown; at += 16) {
    char offset[16];
    std::snprintf(offset, sizeof offset, "%08zX", at);
    std::string half[2], ascii;
    for (size_t i = at; i < std::min(shown, at + 16); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02X", b);
      std::string& h = half[(i - at) / 8];
      h += (h.empty() ? "" : " ") + std::string(hex);
      ascii += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    }
    for (std::string& h : half) h.resize(23, ' ');
    lines.push_back(std::string(offset) + "  " + half[0] + "  " + half[1] + "  |" + ascii + "|");
  }
  return lines;
}

TEST_F(DemoDesktop, TheProgramScansPreviewsAndRestoresTheDemoVolumeUnderXvfb) {
  // One sector of the table reads slowly, so that the scan is still running when the scan page is
  // photographed; the bytes are the demo disk's own.
  const uint64_t offset = machine_["volumes"][0]["offset"].get<uint64_t>();
  const std::string disk = velmora::test::file_contents(machine_["disks"][0]["image"].get<std::string>());
  machine_["disks"][0]["faults"] =
      json::array({{{"lba", mft_lba(disk, offset) + 60}, {"count", 1}, {"delay_ms", 3000}}});
  use_machine();
  ASSERT_TRUE(machine_["volumes"][0].contains("free_bytes")) << "the demo machine tells C:'s free space";
  const uint64_t free = machine_["volumes"][0]["free_bytes"].get<uint64_t>();
  EXPECT_GT(free, 0u);

  const json contents = demo_contents();
  std::vector<std::string> names;
  uint64_t total = 0;
  size_t deleted = 0;
  for (const auto& [path, f] : contents.items()) {
    names.push_back(path.substr(path.rfind('\\') + 1));
    total += f["size"].get<uint64_t>();
    deleted += f["deleted"].get<bool>() ? 1 : 0;
  }
  const std::string subfolder = "救回 2024";
  const fs::path report_file = dir_ / "report.txt";
  std::string command =
      "timeout 280 env VELMORA_MACHINE=" + shell_quote((dir_ / "machine.json").string()) +
      " VELMORA_RESCUE_DESKTOP=1 bash " +
      shell_quote((velmora::test::source_dir() / "desktop/tests/tools/xvfb_run.sh").string()) + " " +
      shell_quote(VELMORA_END_TO_END) + " " + shell_quote(report_file.string()) + " " +
      shell_quote(screenshot_path("end-to-end-").string()) + " " + shell_quote("生日.jpg") + " " +
      shell_quote("E:\\") + " " + shell_quote(subfolder);
  for (const std::string& n : names) command += " " + shell_quote(n);
  const int status =
      velmora::test::run_shell(command + " >" + shell_quote((dir_ / "program.log").string()) + " 2>&1");
  const std::string log = velmora::test::file_contents(dir_ / "program.log");
  EXPECT_EQ(status, 0) << log;

  Report report;
  const std::string text = velmora::test::file_contents(report_file);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) report.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  ASSERT_EQ(all(report, "error"), std::vector<std::string>{}) << log;
  ASSERT_EQ(one(report, "done"), "1") << text;

  // Every step photographed.
  const std::vector<std::string> shots = all(report, "shot");
  ASSERT_EQ(shots.size(), 7u);
  for (const char* step :
       {"1-sources", "2-scan", "3-results", "4-hex", "5-save-location", "6-destination", "7-restored"}) {
    const fs::path shot = screenshot_path(std::string("end-to-end-") + step + ".png");
    EXPECT_NE(std::find(shots.begin(), shots.end(), shot.string()), shots.end()) << step;
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << shot;
  }

  // The sources: the volume with its free space, and the whole disk.
  EXPECT_EQ(all(report, "source"),
            (std::vector<std::string>{
                "volume:C: | DEMO (C:) | NTFS · 62.0 MB 總容量 · 可用 " + size_text(free, FrontEnd::Native),
                "physical:0 | PhysicalDrive0 — 整碟 | Velmora Demo Disk · SATA · 64.0 MB · "
                "僅能深層掃描"}));

  // The quick scan of C: found every file put there, the deleted ones too, and read every sector.
  EXPECT_EQ(one(report, "source_id"), "volume:C:");
  EXPECT_EQ(one(report, "scan_phase"), "掃描完成");
  const std::string found = one(report, "found_text");
  EXPECT_EQ(one(report, "scan_status"), "掃描完成，找到 " + found + " 個檔案");
  EXPECT_GE(std::stoul(found), contents.size());
  EXPECT_EQ(one(report, "deleted_found_text"), std::to_string(deleted));
  EXPECT_EQ(one(report, "bad_sectors_text"), "");

  // The files checked, the picture's details open.
  EXPECT_EQ(one(report, "selected_count_text"), std::to_string(contents.size()));
  EXPECT_EQ(one(report, "selected_size_text"), size_text(total, FrontEnd::Native));
  EXPECT_EQ(one(report, "detail_name"), "生日.jpg");
  EXPECT_EQ(one(report, "detail_path"), "照片\\家人\\生日.jpg");

  // The destination list: C: lies on the scanned disk and is marked so; E: may be chosen.
  EXPECT_EQ(all(report, "dest_row"), (std::vector<std::string>{"C:\\ | C:  DEMO  (NTFS) | 來源磁碟 | false",
                                                               "E:\\ | E:  BACKUP  (NTFS) |  | true"}));
  EXPECT_EQ(one(report, "dest_path"), "E:\\" + subfolder);
  EXPECT_EQ(one(report, "dest_safe"), "true");
  EXPECT_EQ(one(report, "dest_check_text").rfind("目的地安全：E:\\ 與來源磁碟無重疊，可用空間 ", 0), 0u);

  // The restore: every file back, told once at its start and once at its end.
  const std::string n = std::to_string(contents.size());
  EXPECT_EQ(one(report, "restore_status"), "還原完成：成功 " + n + "，部分 0，失敗 0，跳過 0");
  EXPECT_EQ(one(report, "restore_summary"), "成功 " + n + " · 部分 0 · 失敗 0 · 跳過 0");
  EXPECT_EQ(one(report, "restore_percent"), "100.000000");
  const std::vector<std::string> toasts = all(report, "toast");
  EXPECT_NE(std::find(toasts.begin(), toasts.end(), "開始還原 " + n + " 個檔案 | 1"), toasts.end());
  EXPECT_EQ(toasts.back(), one(report, "restore_status") + " | 1");

  // E: holds the subfolder alone, and in it each file at its path, equal to its original.
  const fs::path e = restore_folder();
  std::set<fs::path> restored;
  for (const auto& entry : fs::recursive_directory_iterator(e))
    if (entry.is_regular_file()) restored.insert(fs::relative(entry.path(), e / subfolder));
  std::set<fs::path> expected;
  for (const auto& [path, f] : contents.items()) {
    std::string rel = path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    expected.insert(fs::path(rel));
    EXPECT_EQ(sha256_of(velmora::test::file_contents(e / subfolder / rel)), f["sha256"].get<std::string>())
        << path;
  }
  EXPECT_EQ(restored, expected);

  // The hex view showed the picture's first bytes, the ones restored.
  EXPECT_EQ(one(report, "hex_title"), "Hex 檢視器 — 生日.jpg");
  EXPECT_EQ(one(report, "hex_info").rfind("位移 0x", 0), 0u);
  EXPECT_NE(one(report, "hex_info").find(" · 已讀 4096 bytes"), std::string::npos);
  const std::string verdict = one(report, "hex_verdict");
  EXPECT_NE(verdict.find("標頭特徵完整"), std::string::npos) << verdict;
  EXPECT_EQ(all(report, "hex_line"),
            hex_view(velmora::test::file_contents(e / subfolder / "照片/家人/生日.jpg")));
}

}  // namespace
}  // namespace velmora::desktop::test
