// The pure pieces of the rescue-media builder: tool output, scripts, the start files, the parsers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "recover/media_build.h"
#include "recover/media_precheck.h"
#include "recover/media_tools.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

TEST(ToolOutputTail, KeepsTheLastTwelveNonBlankLinesUnchanged) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "  line " + std::to_string(i) + "\r\n\r\n \t\u3000\n";
  std::string expected;
  for (int i = 19; i <= 30; ++i)
    expected += (i == 19 ? "" : "\n") + std::string("  line ") + std::to_string(i);
  EXPECT_EQ(tool_output_tail(thirty), expected);
  EXPECT_EQ(tool_output_tail("a\nb\n\nc\nd\ne"), "a\nb\nc\nd\ne");
  EXPECT_EQ(tool_output_tail(""), "");
  // No line feed follows, so the carriage return is part of the text and survives.
  EXPECT_EQ(tool_output_tail("only\r"), "only\r");
}

// Gives each test a machine described by a JSON file, whose drive C: is a folder inside a
// temporary directory. A test calls describe() before using any code that asks the platform for
// folders, code pages or processes.
class WithMachine : public ::testing::Test {
 protected:
  // `system_extra` is pasted into the "system" object right after its first member, so it is
  // either empty or begins with a comma.
  void describe(const std::string& system_extra) {
    fs::create_directories(tmp_.path() / "c" / "Windows" / "System32");
    std::ofstream(tmp_.path() / "m.json")
        << R"({"disks": [], "volumes": [{"letter": "C", "folder": ")" << (tmp_.path() / "c").string()
        << R"(", "drive_type": "fixed"}], "system": {"windows_folder": ")"
        << (tmp_.path() / "c" / "Windows").string() << "\"" << system_extra << "}}";
    scope_ = std::make_unique<test::MachineScope>(tmp_.path() / "m.json");
  }
  // Declared before `scope_` and therefore destroyed after it: the folder outlives the machine
  // that refers to it.
  test::TempDir tmp_;
  std::unique_ptr<test::MachineScope> scope_;
};

TEST_F(WithMachine, OutputIsUtf8WhenValidElseTheAnsiCodePage) {
  describe(R"(, "ansi_code_page": 950)");
  EXPECT_EQ(decode_tool_output("作業成功"), "作業成功");
  // The last character's second byte is 0x5C, the same as a backslash, so the bytes must be
  // converted as pairs and not one at a time.
  EXPECT_EQ(decode_tool_output("\xa7@\xb7~\xa6\xa8\xa5\\"), "作業成功");  // Big5
  EXPECT_EQ(decode_tool_output("ok \xff!"), "ok \uFFFD!");
}

TEST_F(WithMachine, BrokenBytesFallBackToUtf8WithReplacements) {
  describe(R"(, "ansi_code_page": 99999)");  // a code page the system cannot convert from
  // 0xC3 needs a continuation byte and gets "(", which gives one replacement and keeps the "(".
  // The cut-off sequence 0xE4 0xBD at the end gives two, one for each byte.
  EXPECT_EQ(decode_tool_output("a\xc3(b\xe4\xbd"), "a\uFFFD(b\uFFFD\uFFFD");
}

TEST_F(WithMachine, ToolsAreTakenFromTheSystemFolderNotTheEnvironment) {
  describe("");
  // Both variables point at drive D:, so a path built from the environment would show up in the
  // expectations below. They are unset at the end so that later tests in this process do not
  // inherit them.
  test::set_env("SystemRoot", "D:\\Elsewhere");
  test::set_env("SystemDrive", "D:");
  EXPECT_EQ(system_tool_path("diskpart.exe"), "C:\\Windows\\System32\\diskpart.exe");
  EXPECT_EQ(media_work_folder(), "C:\\VelmoraMedia");
  test::unset_env("SystemRoot");
  test::unset_env("SystemDrive");
}

TEST_F(WithMachine, RunToolWordsEveryFailure) {
  describe("");
  const fs::path sys32 = tmp_.path() / "c" / "Windows" / "System32";
  auto missing = run_tool("C:\\Windows\\System32\\none.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "無法執行 C:\\Windows\\System32\\none.exe：系統找不到指定的檔案。");

  // A shell script stands in for the tool. It prints 30 numbered lines with blank ones between,
  // then one line on standard error, and exits with 5.
  std::ofstream(sys32 / "noisy.exe")
      << "#!/bin/sh\n"
         "i=1; while [ $i -le 30 ]; do echo \"out $i\"; echo; i=$((i+1)); done\n"
         "echo 'err line' >&2\nexit 5\n";
  fs::permissions(sys32 / "noisy.exe", fs::perms::owner_all);
  auto failed = run_tool("C:\\Windows\\System32\\noisy.exe", {"a b"});
  ASSERT_FALSE(failed);
  std::string tail;
  // The error line takes one of the twelve places in the tail, leaving eleven for standard output:
  // 20 to 30.
  for (int i = 20; i <= 30; ++i) tail += "out " + std::to_string(i) + "\n";
  EXPECT_EQ(failed.error().display(), "noisy.exe 回傳錯誤碼 5：\n" + tail + "err line");

  // Standard error is written first, yet the result must begin with standard output. The script
  // prints only its first argument, so a path split at its space would come back cut short.
  std::ofstream(sys32 / "both.exe") << "#!/bin/sh\necho err >&2\necho \"out [$1]\"\n";
  fs::permissions(sys32 / "both.exe", fs::perms::owner_all);
  auto ok = run_tool("C:\\Windows\\System32\\both.exe", {"C:\\Velmora Media\\x"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "out [C:\\Velmora Media\\x]\nerr\n");
}

TEST(DiskpartScript, IsTheEightLinesWithTheDiskAndLabel) {
  EXPECT_EQ(diskpart_script(3, "VELMORA"),
            "select disk 3\r\nclean\r\ncreate partition primary\r\nselect partition 1\r\n"
            "format fs=fat32 quick label=\"VELMORA\"\r\nactive\r\nassign\r\nexit\r\n");
}

TEST(StartFiles, ByteForByte) {
  const std::string head =
      "@echo off\r\ntitle Velmora\r\ncd /d X:\\Velmora\r\necho Initializing devices "
      "...\r\nwpeinit\r\necho.\r\n";
  const std::string tail =
      ":done\r\necho.\r\necho Velmora has exited. Type exit to shut down.\r\ncmd.exe\r\n";
  // The sizes pin the expected text itself, so a slip in these constants is reported here and not
  // as a mismatch in the generated file.
  ASSERT_EQ(head.size(), 91u);
  ASSERT_EQ(tail.size(), 73u);
  // With two programs, the first gets an exit-code test: 0 jumps to :done, anything else reports
  // the code and goes on to the second. The last has nothing to fall back to and runs straight
  // into :done.
  EXPECT_EQ(start_cmd_text({"velmora-native.exe", "velmora-cli.exe"}),
            head +
                "echo Starting velmora-native.exe ...\r\n\"X:\\Velmora\\velmora-native.exe\"\r\n"
                "if %errorlevel% equ 0 goto :done\r\n"
                "echo velmora-native.exe failed with code %errorlevel%, falling back.\r\n"
                "if exist startup-error.txt type startup-error.txt\r\necho.\r\n"
                "echo Starting velmora-cli.exe ...\r\n\"X:\\Velmora\\velmora-cli.exe\"\r\n" +
                tail);
  EXPECT_EQ(start_cmd_text({"velmora-cli.exe"}),
            head + "echo Starting velmora-cli.exe ...\r\n\"X:\\Velmora\\velmora-cli.exe\"\r\n" + tail);
  EXPECT_EQ(winpeshl_ini_text(), "[LaunchApps]\r\nX:\\Velmora\\start.cmd\r\n");
  EXPECT_EQ(winpeshl_ini_text().size(), 36u);
}

TEST(ReagentcInfo, LocationAndVersionAreTheFirstOfTheirKind) {
  auto info = parse_reagentc_info(
      "Windows Recovery Environment (Windows RE) and system reset configuration\r\n"
      "    Windows RE status:         Enabled\r\n"
      "    Windows RE location:       \\\\?\\GLOBALROOT\\device\\harddisk0\\partition4\\Recovery\\WindowsRE  "
      "\r\n"
      "    Build:  10.0.22621\r\n"
      "    Other:  10.0.x.1\r\n"
      "    Version:  10.0.22621.1\r\n"
      "    Later: 11.0.0.0\r\n"
      "    \\\\?\\GLOBALROOT\\device\\harddisk1\\partition1\r\n");
  EXPECT_EQ(info.location, "\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4\\Recovery\\WindowsRE");
  EXPECT_EQ(info.version, "10.0.22621.1");
  EXPECT_TRUE(info.enabled);
  // The labels are translated here while the state word stays English, and a location label with
  // nothing after it gives an empty location.
  auto off =
      parse_reagentc_info("    Windows RE 狀態:           Disabled\n    Windows RE 位置:           \n");
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.location, "");
  EXPECT_EQ(off.version, "");
  EXPECT_EQ(parse_reagentc_info("1.2.3.4").version, "1.2.3.4");
  // Four parts are not enough when one of them is empty.
  EXPECT_EQ(parse_reagentc_info("v: 1..2.3").version, "");
}

TEST(BcdGuid, OnlyTheFirstBracesCount) {
  EXPECT_EQ(parse_bcd_guid("The entry {3f2504e0-4f89-11d3-9a0c-0305e82c3301} was successfully created."),
            std::optional<std::string>("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"));
  EXPECT_EQ(parse_bcd_guid("已順利建立項目 {3F2504E0-4F89-11D3-9A0C-0305E82C3301}。"),
            std::optional<std::string>("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"));
  // The search does not move on to the valid identifier once the first braces hold something else.
  EXPECT_EQ(parse_bcd_guid("{bootmgr} then {3f2504e0-4f89-11d3-9a0c-0305e82c3301}"), std::nullopt);
  EXPECT_EQ(parse_bcd_guid("no braces"), std::nullopt);
  EXPECT_EQ(parse_bcd_guid("{3f2504e0-4f89-11d3-9a0c-0305e82c3301"), std::nullopt);
  // The final "g" is no hexadecimal digit, although the length and the dashes are right.
  EXPECT_EQ(parse_bcd_guid("{3f2504e0-4f89-11d3-9a0c-0305e82c330g}"), std::nullopt);
}

}  // namespace

// With nothing recovered yet, the work files once went to the system drive even when its disks could not
// be told, and a scan of the disk they landed on was not refused while the build wrote there.
TEST_F(WithMachine, NoWorkFolderOnASystemDriveWhoseDisksCannotBeTold) {
  // The system drive is Z:, but the only volume described is C:, so nothing tells which disks lie
  // beneath Z:.
  describe(R"(, "system_drive": "Z")");
  // No source is protected and no stick is named, so the refusal rests on the unknown disks alone.
  // The demand for 2^60 bytes keeps C: from being chosen instead.
  const MediaWorkPlace place = choose_media_work_place({}, std::nullopt, 1ull << 60);
  EXPECT_EQ(place.folder, "");
  EXPECT_TRUE(place.disks.empty());
  // `rfind` with position 0 matches only at the start, so the rest of the message is left open.
  EXPECT_EQ(place.problem.rfind("系統磁碟 Z: 無法確認位於哪一顆實體硬碟，製作救援媒體的暫存檔", 0), 0u)
      << place.problem;
}
