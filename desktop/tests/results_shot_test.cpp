// The results page of the program's own window under Xvfb, walked there through its callbacks after a scan
// of the demo volume, with a picture's details open: a screenshot kept in the build folder
// (desktop/tests/screenshots) to be looked at, and the few colours that say the walk arrived.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "demo_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> session(const fs::path& machine, const fs::path& shot, bool rescue,
                                           const std::string& points) {
  const fs::path script = velmora::test::source_dir() / "desktop" / "tests" / "tools" / "xvfb_session.sh";
  const std::string command = "timeout 90 bash '" + script.string() + "' '" VELMORA_RESULTS_WALK "' '" +
                              machine.string() + "' '" + shot.string() + "' " + (rescue ? "1" : "0") +
                              " '' '" + points + "'";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_TRUE(p);
  if (!p) return {};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::map<std::string, std::string> values;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

fs::path screenshot(const char* name) {
  const fs::path folder =
      fs::path(VELMORA_NATIVE_PROGRAM).parent_path().parent_path() / "desktop" / "tests" / "screenshots";
  fs::create_directories(folder);
  return folder / name;
}

TEST_F(DemoDesktop, TheResultsPageWithAFilesDetailsUnderXvfb) {
  const fs::path machine = dir_ / "machine.json";
  // In a window of 1180 x 760 the list's first row spans y 152 to 196: the picture's, tinted as the file
  // in the details pane, its box checked.
  auto windowed = session(machine, screenshot("results-details-windowed.png"), false, "300,190 245,174");
  EXPECT_EQ(windowed["error"], "");
  EXPECT_EQ(windowed["size"], "1180x760");
  EXPECT_EQ(windowed["header"], "srgb(255,255,255)");
  EXPECT_EQ(windowed["at_300_190"], "srgb(239,246,255)");
  EXPECT_EQ(windowed["at_245_174"], "srgb(37,99,235)");
  EXPECT_EQ(windowed["exit"], "0");
  // The rescue environment's whole screen, drawn by the software renderer, over the tools bar.
  auto rescue = session(machine, screenshot("results-details-rescue.png"), true, "350,190 281,174");
  EXPECT_EQ(rescue["error"], "");
  EXPECT_EQ(rescue["size"], "1280x800");
  EXPECT_EQ(rescue["at_350_190"], "srgb(239,246,255)");
  EXPECT_EQ(rescue["at_281_174"], "srgb(37,99,235)");
  EXPECT_EQ(rescue["band"], "srgb(27,35,53)");
  EXPECT_EQ(rescue["exit"], "0");
}

}  // namespace
}  // namespace velmora::desktop::test
