/*
 * Checks the elevation functions against machine descriptions written as JSON into a temporary
 * directory. Each elevation case builds a SystemMachine, which writes the file and then opens a
 * MachineScope on it, and calls the function under test while that object lives. The throttle test
 * needs no description and reads the mode back on the thread that set it.
 */
#include "disk/elevation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"

namespace velmora {
namespace {

class SystemMachine {
 public:
  explicit SystemMachine(const std::string& system_json) {
    std::ofstream json(dir_ / "machine.json");
    json << R"({ "disks": [], "volumes": [], "system": )" << system_json << " }";
    // Closing flushes the text, so the file is complete before the scope is given its path.
    json.close();
    scope_.emplace(dir_ / "machine.json");
  }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  // Declared after dir_ and so destroyed before it, while the directory still exists; optional
  // because it can only be built once the file is written.
  std::optional<test::MachineScope> scope_;
};

TEST(Elevation, AnswersTheTokensState) {
  {
    SystemMachine m(R"({ "elevated": true })");
    EXPECT_TRUE(is_process_elevated());
  }
  SystemMachine m(R"({ "elevated": false })");
  EXPECT_FALSE(is_process_elevated());
}

TEST(Elevation, RelaunchOutcomes) {
  struct Case {
    const char* relaunch;
    bool ok;
    const char* text;
  };
  // The first field is spliced in as raw JSON: "ok" and "cancel" keep their quotes, while 1223 and
  // 5 are numbers.
  const Case cases[] = {
      {R"("ok")", true, ""},
      {R"("cancel")", false, "使用者取消了權限提升請求"},
      {"1223", false, "使用者取消了權限提升請求"},
      {"5", false, "ShellExecuteW(runas) 失敗 (Win32 錯誤 5: 拒絕存取 — 請以管理員身分執行)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relaunch);
    SystemMachine m(std::string(R"({ "elevated": false, "relaunch": )") + c.relaunch + " }");
    auto r = relaunch_elevated();
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().display(), c.text);
      // rfind from position 0 is a prefix test, so only the text starting with ShellExecuteW
      // expects the Win32 kind.
      EXPECT_EQ(r.error().kind(), std::string(c.text).rfind("ShellExecuteW", 0) == 0
                                      ? CoreError::Kind::Win32
                                      : CoreError::Kind::Other);
    }
  }
}

// Each case runs on a thread of its own, as the scan thread sets its mode once at its start.
TEST(ScanThrottle, SetsPriorityAndExecutionSpeedThrottling) {
  struct Seen {
    int priority = 99;
    bool throttled = true;
  };
  auto run = [](bool on) {
    Seen s;
    std::thread t([&] {
      set_scan_throttle(on);
      s.priority = platform::current_thread_priority();
      s.throttled = platform::current_thread_power_throttled();
    });
    t.join();
    return s;
  };
  const Seen on = run(true);
  EXPECT_EQ(on.priority, -2);
  EXPECT_TRUE(on.throttled);
  const Seen off = run(false);
  EXPECT_EQ(off.priority, 0);
  EXPECT_FALSE(off.throttled);
}

}  // namespace
}  // namespace velmora
