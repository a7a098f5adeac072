// The results page of the program's own window under Xvfb, walked there through its callbacks after a scan
// of the demo volume, with a picture's details open: a screenshot kept in the build folder
// (desktop/tests/screenshots) to be looked at, and the few colours that say the walk arrived.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "demo_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

TEST_F(DemoDesktop, TheResultsPageWithAFilesDetailsUnderXvfb) {
  const fs::path machine = dir_ / "machine.json";
  // In a window of 1180 x 760 the list's first row spans y 152 to 196: the picture's, tinted as the file
  // in the details pane, its box checked.
  auto windowed = xvfb_session(VELMORA_RESULTS_WALK, machine, screenshot_path("results-details-windowed.png"),
                               false, "", "300,190=srgb(239,246,255) 245,174=srgb(37,99,235)");
  EXPECT_EQ(windowed["error"], "");
  EXPECT_EQ(windowed["size"], "1180x760");
  EXPECT_EQ(windowed["header"], "srgb(255,255,255)");
  EXPECT_EQ(windowed["at_300_190"], "srgb(239,246,255)");
  EXPECT_EQ(windowed["at_245_174"], "srgb(37,99,235)");
  EXPECT_EQ(windowed["exit"], "0");
  // The rescue environment's whole screen, drawn by the software renderer, over the tools bar.
  auto rescue =
      xvfb_session(VELMORA_RESULTS_WALK, machine, screenshot_path("results-details-rescue.png"), true, "",
                   "350,190=srgb(239,246,255) 281,174=srgb(37,99,235) 600,790=srgb(27,35,53)");
  EXPECT_EQ(rescue["error"], "");
  EXPECT_EQ(rescue["size"], "1280x800");
  EXPECT_EQ(rescue["at_350_190"], "srgb(239,246,255)");
  EXPECT_EQ(rescue["at_281_174"], "srgb(37,99,235)");
  EXPECT_EQ(rescue["band"], "srgb(27,35,53)");
  EXPECT_EQ(rescue["exit"], "0");
}

}  // namespace
}  // namespace velmora::desktop::test
