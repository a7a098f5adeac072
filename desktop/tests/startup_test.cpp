// Start-up of the program itself: the start-up error file when no display can be opened, the software
// renderer chosen in the rescue environment, and velmora-native under Xvfb on the demo machine, with a
// screenshot kept in the build folder (desktop/tests/screenshots).
#include <gtest/gtest.h>

#include <QtGlobal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "demo_fixture.h"
#include "startup.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell command with a deadline; its standard output and exit status.
velmora::test::ShellOutput run(const std::string& command) {
  return velmora::test::run_output("timeout 90 " + command);
}

// The program copied into a folder of its own, where it writes its start-up error file.
fs::path copy_program(const fs::path& folder) {
  const fs::path copy = folder / "velmora-native";
  fs::copy_file(VELMORA_NATIVE_PROGRAM, copy);
  return copy;
}

TEST(StartupErrorFile, SixLinesEachEndingInCrLf) {
  EXPECT_EQ(startup_error_text("no display\n"),
            "velmora-native 無法啟動介面。\r\n\r\nno display\r\n\r\n"
            "多半是這個環境缺少圖形介面需要的元件。文字版（velmora-cli.exe）\r\n"
            "功能相同，開機腳本會自動接手。\r\n");
  // A reason of several lines keeps them, each ending in CR LF too.
  EXPECT_EQ(startup_error_text("a\nb\r\nc")
                .rfind("velmora-native 無法啟動介面。\r\n\r\na\r\nb\r\nc\r\n\r\n多半", 0),
            0u);
}

TEST(Startup, WithoutADisplayTheReasonIsLeftBesideTheProgram) {
  velmora::test::TempDir dir;
  const fs::path program = copy_program(dir.path());
  std::ofstream(dir / "startup-error.txt") << "from an earlier run";
  const auto [out, status] = run("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                 velmora::test::shell_quote(program.string()) + " 2>/dev/null");
  EXPECT_EQ(status, 1);
  const std::string text = velmora::test::file_contents(dir / "startup-error.txt");
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
    lines.push_back(text.substr(start, crlf - start));
  EXPECT_EQ(start, text.size()) << "the last line ends in CR LF";
  ASSERT_GE(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "velmora-native 無法啟動介面。");
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(lines[2].find("could not connect to display"), std::string::npos) << text;
  EXPECT_EQ(lines[lines.size() - 3], "");
  EXPECT_EQ(lines[lines.size() - 2], "多半是這個環境缺少圖形介面需要的元件。文字版（velmora-cli.exe）");
  EXPECT_EQ(lines.back(), "功能相同，開機腳本會自動接手。");
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("from an earlier run"), std::string::npos);
}

TEST(Startup, TheRescueEnvironmentSelectsTheSoftwareRendererUnlessTheUserChoseOne) {
  EnvScope root("SystemRoot", std::nullopt);
  struct Case {
    const char* rescue;
    std::optional<std::string> backend, expected;
  } cases[] = {
      {"1", std::nullopt, "software"},
      {"1", "", ""},
      {"1", "opengl", "opengl"},
      {"0", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvScope rescue("VELMORA_RESCUE_DESKTOP", c.rescue);
    EnvScope backend("QT_QUICK_BACKEND", c.backend);
    prepare_environment();
    const std::optional<std::string> now = qEnvironmentVariableIsSet("QT_QUICK_BACKEND")
                                               ? std::optional(qgetenv("QT_QUICK_BACKEND").toStdString())
                                               : std::nullopt;
    EXPECT_EQ(now, c.expected) << c.rescue << " " << c.backend.value_or("(unset)");
  }
}

TEST_F(DemoDesktop, TheProgramOpensItsWindowUnderXvfbAndEndsWhenItIsClosed) {
  velmora::test::TempDir bin;
  const fs::path program = copy_program(bin.path());
  const fs::path machine = dir_ / "machine.json";

  std::ofstream(bin / "startup-error.txt") << "from an earlier run";
  auto windowed = xvfb_session(program, machine, screenshot_path("velmora-native-windowed.png"), false, "",
                               "20,100=srgb(248,250,252)");
  EXPECT_EQ(windowed["error"], "");
  EXPECT_EQ(windowed["size"], "1180x760");
  EXPECT_EQ(windowed["pixel"], "srgb(248,250,252)");
  EXPECT_EQ(windowed["header"], "srgb(255,255,255)");
  EXPECT_EQ(windowed["exit"], "0");
  EXPECT_FALSE(fs::exists(bin / "startup-error.txt"))
      << "a stale start-up error file stays after a good start";

  // In the rescue environment the window takes the whole screen, drawn by the software renderer, with the
  // tools bar's slate along its bottom edge.
  auto rescue = xvfb_session(program, machine, screenshot_path("velmora-native-rescue.png"), true, "",
                             "20,100=srgb(248,250,252) 1170,750=srgb(248,250,252) 600,790=srgb(27,35,53)");
  EXPECT_EQ(rescue["error"], "");
  EXPECT_EQ(rescue["size"], "1280x800");
  EXPECT_EQ(rescue["pixel"], "srgb(248,250,252)");
  EXPECT_EQ(rescue["header"], "srgb(255,255,255)");
  EXPECT_EQ(rescue["corner"], "srgb(248,250,252)");
  EXPECT_EQ(rescue["band"], "srgb(27,35,53)");
  EXPECT_EQ(rescue["exit"], "0");
}

}  // namespace
}  // namespace velmora::desktop::test
