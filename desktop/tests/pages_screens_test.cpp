// The source page and the scan page of the program itself under Xvfb: a machine with several disks, the
// list driven from the keyboard, and a deep scan of a damaged disk started with the pointer and photographed
// while it runs. The screenshots stay in the build folder (desktop/tests/screenshots), to be looked at.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "demo_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

// An NVMe health log page: critical warning, spare and its threshold, per cent used, 45 °C.
std::string nvme_log(const fs::path& p, int critical, int used) {
  return velmora::desktop::test::nvme_log(p, {{"critical_warning", critical},
                                              {"temperature_k", 318},
                                              {"available_spare", 100},
                                              {"spare_threshold", 10},
                                              {"percentage_used", used}});
}

// The start button's left end on the source page of the 1180 x 760 window: blue while it can be pressed.
constexpr const char* kStartButton = "1030,700";
constexpr const char* kEnabled = "srgb(37,99,235)";
constexpr const char* kStartButtonEnabled = "1030,700=srgb(37,99,235)";

TEST_F(DemoDesktop, TheSourceAndScanPagesUnderXvfb) {
  // The demo disk and its volume, a worn NVMe disk, a failing one and a USB stick, with volumes on each.
  json m = machine_;
  m["volumes"][0]["free_bytes"] = 23'000'000;
  m["disks"].push_back({{"image", blank_image(dir_ / "worn.img", 1'000'204'886'016)},
                        {"model", "Velmora NVMe 1TB"},
                        {"serial", "VN-1"},
                        {"bus", "nvme"},
                        {"ssd", true},
                        {"nvme_health_log", nvme_log(dir_ / "worn.nvme.bin", 0, 95)}});
  m["disks"].push_back({{"image", blank_image(dir_ / "failing.img", 512'110'190'592)},
                        {"model", "Velmora NVMe 512GB"},
                        {"bus", "nvme"},
                        {"ssd", true},
                        {"nvme_health_log", nvme_log(dir_ / "failing.nvme.bin", 1, 12)}});
  m["disks"].push_back({{"image", blank_image(dir_ / "stick.img", 32'010'928'128)},
                        {"model", "USB Flash Disk"},
                        {"bus", "usb"},
                        {"removable", true}});
  m["volumes"].push_back({{"letter", "D"},
                          {"disk", 1},
                          {"label", "資料"},
                          {"filesystem", "NTFS"},
                          {"total_bytes", 1'000'202'788'864},
                          {"free_bytes", 214'748'364'800}});
  m["volumes"].push_back({{"letter", "F"},
                          {"disk", 2},
                          {"label", "工作"},
                          {"filesystem", "NTFS"},
                          {"total_bytes", 512'108'093'440},
                          {"free_bytes", 30'064'771'072}});
  m["volumes"].push_back({{"letter", "G"}, {"disk", 3}, {"offset", 0}, {"length", 1'048'576}});
  const fs::path machine = write_machine(dir_ / "several", (fs::create_directories(dir_ / "several"), m));

  // Two steps down the list from the keyboard choose D:, which enables "開始掃描".
  auto sources =
      xvfb_session(VELMORA_NATIVE_PROGRAM, machine, screenshot_path("velmora-native-sources.png"), false,
                   "key --window %W Down\nkey --window %W Down\n", kStartButtonEnabled, 240);
  EXPECT_EQ(sources["error"], "");
  EXPECT_EQ(sources["size"], "1180x760");
  EXPECT_EQ(sources["probe1"], kEnabled) << "the chosen source enables the start button";
  EXPECT_EQ(sources["exit"], "0");

  // The whole demo disk, each MiB slowed down and with an unreadable run: End chooses it, a click starts
  // it, and the page is photographed while the scan runs.
  json damaged = machine_;
  json faults = slow_disk();
  for (json& f : faults) f["delay_ms"] = 1500;
  faults.insert(faults.begin(), json{{"lba", 2 * 2048 + 100}, {"count", 16}, {"code", 23}});
  damaged["disks"][0]["faults"] = faults;
  fs::create_directories(dir_ / "damaged");
  const fs::path damaged_machine = write_machine(dir_ / "damaged", damaged);
  auto scan =
      xvfb_session(VELMORA_NATIVE_PROGRAM, damaged_machine, screenshot_path("velmora-native-scan.png"), false,
                   std::string("key --window %W End\nwait ") + kStartButtonEnabled +
                       "\nmousemove --window %W 1084 700 click 1\n",
                   std::string(kStartButton) + "=srgb(248,250,252)", 240);
  EXPECT_EQ(scan["error"], "");
  EXPECT_EQ(scan["probe1"], "srgb(248,250,252)") << "the scan page took the source page's place";
  EXPECT_EQ(scan["exit"], "0");
}

}  // namespace
}  // namespace velmora::desktop::test
