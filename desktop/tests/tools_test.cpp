// The rescue environment's tools bar and power buttons over stand-in Windows programs, the clock, and how
// toasts are shown and hidden.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "demo_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;
using Toasts = std::vector<std::pair<std::string, int>>;

class RescueTools : public DemoDesktop {
 protected:
  void SetUp() override {
    DemoDesktop::SetUp();
    system32_ = dir_ / "windows" / "System32";
    fs::create_directories(system32_);
    for (const char* tool : {"cmd.exe", "wpeutil.exe", "shutdown.exe"}) install(tool);
    machine_["system"]["windows_folder"] = (dir_ / "windows").string();
    machine_["tools"] = {{"log", (dir_ / "tools.log").string()}};
    use_machine();
  }
  void install(const char* tool) {
    fs::copy_file(VELMORA_WINTOOL, system32_ / tool, fs::copy_options::overwrite_existing);
    fs::permissions(system32_ / tool, fs::perms::owner_all, fs::perm_options::add);
  }
  // The calls the stand-ins logged, once `n` of them are there (they run on without being waited for).
  std::vector<json> calls(Harness& h, size_t n) {
    std::vector<json> out;
    h.wait_until(
        [&] {
          out.clear();
          std::ifstream in(dir_ / "tools.log");
          for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
          return out.size() >= n;
        },
        10000);
    return out;
  }
  fs::path system32_;
};

json call(const char* tool, std::vector<std::string> args) { return {{"tool", tool}, {"args", args}}; }

TEST_F(RescueTools, ToolsStartAsTheirTableSaysAndUnknownOnesAreNamed) {
  auto h = start(true);
  EXPECT_TRUE(h->flag("rescue_environment"));
  h->take_toasts();
  h->raise("launch_tool", QStringLiteral("cmd"));
  h->raise("launch_tool", QStringLiteral("diskpart"));
  h->raise("launch_tool", QStringLiteral("cmd"));  // twice: two instances
  // They run on their own, so they may log in any order.
  auto logged = calls(*h, 3);
  std::sort(logged.begin(), logged.end());
  std::vector<json> expected = {call("cmd.exe", {}), call("cmd.exe", {"/c", "start", "", "diskpart.exe"}),
                                call("cmd.exe", {})};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(logged, expected);
  EXPECT_TRUE(h->take_toasts().empty());

  h->raise("launch_tool", QStringLiteral("CMD"));
  EXPECT_EQ(h->take_toasts(), (Toasts{{"不認得的工具：CMD", 3}}));
  h->raise("launch_tool", QStringLiteral("notepad"));
  EXPECT_EQ(h->take_toasts(), (Toasts{{"無法啟動 notepad.exe：" + platform::error_text(2), 3}}));
}

TEST_F(RescueTools, PowerFallsBackToTheShutdownToolAndSaysWhenNeitherStarts) {
  auto h = start(true);
  h->take_toasts();
  h->raise("power", true);
  EXPECT_EQ(calls(*h, 1).back(), call("wpeutil.exe", {"reboot"}));
  h->raise("power", false);
  EXPECT_EQ(calls(*h, 2).back(), call("wpeutil.exe", {"shutdown"}));
  fs::remove(system32_ / "wpeutil.exe");
  h->raise("power", true);
  EXPECT_EQ(calls(*h, 3).back(), call("shutdown.exe", {"/r", "/t", "0"}));
  h->raise("power", false);
  EXPECT_EQ(calls(*h, 4).back(), call("shutdown.exe", {"/s", "/t", "0"}));
  EXPECT_TRUE(h->take_toasts().empty());
  fs::remove(system32_ / "shutdown.exe");
  h->raise("power", true);
  h->raise("power", false);
  EXPECT_EQ(h->take_toasts(), (Toasts{{"無法重新開機：" + platform::error_text(2), 3},
                                      {"無法關機：" + platform::error_text(2), 3}}));
}

TEST_F(RescueTools, PowerWhileAJobRunsAsksFirst) {
  machine_["disks"][0]["faults"] = slow_disk();
  use_machine();
  // The second press is awaited for 7 s on the desktop's own clock, moved here by hand.
  int64_t ms = 0;
  DesktopHooks hooks;
  hooks.steady_ms = [&] { return ms; };
  auto h = start(true, hooks);
  h->raise("select_source", QStringLiteral("physical:0"));
  h->raise("begin_scan");
  ASSERT_TRUE(h->wait_until([&] { return h->flag("scanning"); }));
  h->take_toasts();

  h->raise("power", false);
  const Toasts asked = h->take_toasts();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(
      asked[0],
      std::make_pair(std::string("還有工作在進行中（掃描或還原）。再按一次「關機」會停止工作並關機。"), 2));
  h->pump(300);
  EXPECT_FALSE(fs::exists(dir_ / "tools.log"));
  // A second press after the 7 s asks again.
  ms += 7001;
  h->raise("power", false);
  EXPECT_EQ(h->take_toasts().size(), 1u);
  // Another button does not confirm this one.
  ms += 6999;
  h->raise("power", true);
  EXPECT_EQ(h->take_toasts().size(), 1u);
  h->pump(300);
  EXPECT_FALSE(fs::exists(dir_ / "tools.log"));

  ms += 6999;
  h->raise("power", true);
  EXPECT_EQ(calls(*h, 1), (std::vector<json>{call("wpeutil.exe", {"reboot"})}));
  // The scan was stopped before the system was asked to go down.
  h->desktop().state().with(
      [](DesktopFields& f) { EXPECT_EQ(f.scan_job->status().phase, ScanPhase::Cancelled); });
}

TEST_F(DemoDesktop, TheClockShowsUtcHoursAndMinutesInTheRescueEnvironmentOnly) {
  int64_t now = 13 * 3600 + 5 * 60 + 59;
  DesktopHooks hooks;
  hooks.now = [&] { return now; };
  auto h = start(true, hooks);
  EXPECT_EQ(h->text("clock_text"), "UTC 13:05");
  now = 86400 * 365;
  h->desktop().tick_clock();
  EXPECT_EQ(h->text("clock_text"), "UTC 00:00");
  now = -1;
  h->desktop().tick_clock();
  EXPECT_EQ(h->text("clock_text"), "UTC 00:00");

  auto outside = start(false, hooks);
  EXPECT_EQ(outside->text("clock_text"), "");
}

// How long a toast stays is read on the desktop's steady clock, moved here by hand: 3 s for information
// (and the neutral kind 0), 7 s for warnings and errors, each toast its own whole time.
TEST_F(DemoDesktop, EachToastIsHiddenByItsOwnTimerOnly) {
  int64_t ms = 5'000'000;
  DesktopHooks hooks;
  hooks.steady_ms = [&] { return ms; };
  auto h = start(false, hooks);
  const auto advance = [&](int64_t step) {
    ms += step;
    h->desktop().tick();
  };

  // The same text shown again is a new toast: the first one's time leaves it, and it stays its whole time.
  h->raise("reload_sources");
  advance(2000);
  h->raise("reload_sources");
  advance(2999);
  EXPECT_EQ(h->text("toast_text"), "磁碟清單已重新載入");
  advance(1);
  EXPECT_EQ(h->text("toast_text"), "");

  // A warning, then an information toast with another text: the information goes after its own time,
  // and the warning's later time leaves the empty text alone.
  h->raise("begin_scan");
  EXPECT_EQ(h->integer("toast_kind"), 2);
  advance(100);
  h->raise("reload_sources");
  advance(2999);
  EXPECT_EQ(h->text("toast_text"), "磁碟清單已重新載入");
  advance(1);
  EXPECT_EQ(h->text("toast_text"), "");
  advance(7000);
  EXPECT_EQ(h->text("toast_text"), "");
  EXPECT_EQ(h->integer("toast_kind"), 1);  // the kind stays when the toast goes

  h->raise("begin_scan");
  const std::string warning = h->text("toast_text");
  EXPECT_FALSE(warning.empty());
  advance(6999);
  EXPECT_EQ(h->text("toast_text"), warning);
  advance(1);
  EXPECT_EQ(h->text("toast_text"), "");
  h->raise("create_image", QString());
  EXPECT_EQ(h->integer("toast_kind"), 0);
  advance(2999);
  EXPECT_FALSE(h->text("toast_text").empty());
  advance(1);
  EXPECT_EQ(h->text("toast_text"), "");

  // The desktop's own timer wakes it when the time is up: no tick from outside is needed.
  h->raise("reload_sources");
  ms += 3000;
  EXPECT_TRUE(h->wait_until([&] { return h->text("toast_text").empty(); }));
}

// On the system's clock a toast goes by its timer, and never before its time.
TEST_F(DemoDesktop, OnTheSystemClockAToastGoesAfterItsTime) {
  auto h = start();
  h->desktop().set_toast_durations(600, 2000);
  QElapsedTimer clock;
  clock.start();
  h->raise("reload_sources");
  EXPECT_TRUE(h->wait_until([&] { return h->text("toast_text").empty(); }));
  EXPECT_GE(clock.elapsed(), 600);
}

}  // namespace
}  // namespace velmora::desktop::test
