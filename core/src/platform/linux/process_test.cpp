// Child processes, command-line quoting, system folders and the ANSI code page on the Linux stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora::platform;
using velmora::test::MachineScope;
using velmora::test::TempDir;

namespace {

void put(const fs::path& p, const std::string& text, bool executable = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (executable) ::chmod(p.c_str(), 0755);
}

TEST(WindowsCommandLine, ArgumentsAreQuotedSoTheChildSplitsThemBack) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/info", "/info"},
      {"", "\"\""},
      {"C:\\Velmora Media\\diskpart.txt", "\"C:\\Velmora Media\\diskpart.txt\""},
      {"C:\\With Space\\", "\"C:\\With Space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\no\\spaces\\", "C:\\no\\spaces\\"},
      {"/mountdir:C:\\Velmora Media\\mount", "\"/mountdir:C:\\Velmora Media\\mount\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;

  std::vector<std::string> args = {"/s", "C:\\Work Folder\\diskpart.txt"};
  EXPECT_EQ(windows_command_line("C:\\Windows\\System32\\diskpart.exe", args),
            "\"C:\\Windows\\System32\\diskpart.exe\" /s \"C:\\Work Folder\\diskpart.txt\"");
}

class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    sys32_ = tmp_.path() / "c" / "Windows" / "System32";
    fs::create_directories(sys32_);
    put(tmp_.path() / "machine.json",
        R"({"disks": [], "volumes": [{"letter": "C", "folder": ")" + (tmp_.path() / "c").string() +
            R"(", "drive_type": "fixed"}], "system": {"windows_folder": ")" +
            (tmp_.path() / "c" / "Windows").string() + R"(", "ansi_code_page": 950}})");
    scope_ = std::make_unique<MachineScope>(tmp_.path() / "machine.json");
  }
  TempDir tmp_;
  fs::path sys32_;
  std::unique_ptr<MachineScope> scope_;
};

TEST_F(Processes, BothStreamsAreCapturedWholeWithArgumentsIntact) {
  // More than a pipe holds on each stream, interleaved, so a reader that drains one stream at a time
  // would block the child.
  put(sys32_ / "tool.exe",
      "#!/bin/sh\n"
      "printf 'arg1=[%s] arg2=[%s] count=%s\\n' \"$1\" \"$2\" \"$#\"\n"
      "read line && echo \"stdin had: $line\"\n"
      "i=0; while [ $i -lt 3000 ]; do echo \"out line $i ................................\"; "
      "echo \"err line $i ................................\" >&2; i=$((i+1)); done\n"
      "exit 3\n",
      true);
  std::vector<std::string> args = {"C:\\Velmora Media\\x.txt", "/mountdir:\"q\""};
  auto r = run_process(system_directory() + "\\tool.exe", args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_bytes.rfind("arg1=[C:\\Velmora Media\\x.txt] arg2=[/mountdir:\"q\"] count=2\n", 0), 0u);
  EXPECT_EQ(r->stdout_bytes.find("stdin had"), std::string::npos);
  EXPECT_NE(r->stdout_bytes.find("out line 2999"), std::string::npos);
  EXPECT_EQ(r->stdout_bytes.find("err line"), std::string::npos);
  EXPECT_NE(r->stderr_bytes.find("err line 2999"), std::string::npos);
  EXPECT_GT(r->stderr_bytes.size(), 3000u * 40);
}

TEST_F(Processes, AProgramThatCannotStartSaysWhy) {
  auto missing = run_process("C:\\Windows\\System32\\none.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), win::kFileNotFound);
  put(sys32_ / "plain.exe", "not a program");
  auto not_runnable = run_process("C:\\Windows\\System32\\plain.exe", {});
  ASSERT_FALSE(not_runnable);
  EXPECT_EQ(not_runnable.error(), win::kAccessDenied);
}

// Reads a file once it holds a whole line, or gives up after a minute (a started interpreter is slow on a
// busy machine).
std::string wait_for_line(const fs::path& p) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() == '\n') return text;
    ::usleep(10000);
  }
  return "";
}

TEST_F(Processes, AStartedProgramRunsOnWithoutBeingWaitedFor) {
  const fs::path log = tmp_.path() / "started.log";
  // The program is still running when start_process returns: it waits for a file that is made afterwards.
  const fs::path go = tmp_.path() / "go";
  const std::string wait =
      "i=0; while [ ! -e '" + go.string() + "' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done";
  const std::string record =
      "printf '%s|' \"$#\" \"$@\" >> '" + log.string() + "'; echo >> '" + log.string() + "'";
  put(sys32_ / "tool.exe", "#!/bin/sh\n" + wait + "\n" + record + "\n", true);
  put(tmp_.path() / "c" / "Windows" / "only-here.exe",
      "#!/bin/sh\necho windows-folder >> '" + log.string() + "2'\n", true);

  std::vector<std::string> args = {"/c", "start", "", "diskpart.exe"};
  ASSERT_TRUE(start_process("tool.exe", args));
  EXPECT_FALSE(fs::exists(log));
  put(go, "");
  EXPECT_EQ(wait_for_line(log), "4|/c|start||diskpart.exe|\n");

  // The Windows folder is searched after System32, and a full path is taken as it is.
  ASSERT_TRUE(start_process("only-here.exe", {}));
  EXPECT_EQ(wait_for_line(tmp_.path() / "started.log2"), "windows-folder\n");
  fs::remove(log);
  ASSERT_TRUE(start_process("C:\\Windows\\System32\\tool.exe", args));
  EXPECT_EQ(wait_for_line(log), "4|/c|start||diskpart.exe|\n");
}

// A child lists the descriptors its shell holds, while this program holds a listening socket and a file
// opened without close-on-exec: the child has its three standard streams and nothing else, whether it is
// waited for or started to run on.
TEST_F(Processes, AChildKeepsOnlyItsStandardStreams) {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  const int plain = ::open((tmp_.path() / "machine.json").c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  fs::create_symlink("/bin/sh", tmp_.path() / "c" / "sh");

  auto waited = run_process("C:\\sh", std::vector<std::string>{"-c", "ls /proc/$$/fd; true"});
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(waited->stdout_bytes, "0\n1\n2\n");

  // Here ls lists its own descriptors, as the shell keeps a copy of its output while redirecting it: the
  // three streams and the folder it reads (3).
  const fs::path log = tmp_.path() / "fds.log";
  const std::string list =
      "ls /proc/self/fd > '" + log.string() + ".tmp'; mv '" + log.string() + ".tmp' '" + log.string() + "'";
  ASSERT_TRUE(start_process("C:\\sh", std::vector<std::string>{"-c", list}));
  EXPECT_EQ(wait_for_line(log), "0\n1\n2\n3\n");
  ::close(plain);
  ::close(listening);
}

TEST_F(Processes, AProgramThatCannotBeStartedSaysWhy) {
  auto missing = start_process("none.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), win::kFileNotFound);
  put(sys32_ / "plain.exe", "not a program");
  auto not_runnable = start_process("plain.exe", {});
  ASSERT_FALSE(not_runnable);
  EXPECT_EQ(not_runnable.error(), win::kAccessDenied);
  put(sys32_ / "garbage.exe", std::string("\x7f\x45\x4c\x46garbage", 11), true);
  auto garbage = start_process("garbage.exe", {});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), win::kBadExeFormat);
}

TEST_F(Processes, SystemFoldersComeFromTheMachineNotTheEnvironment) {
  setenv("SystemRoot", "D:\\Evil", 1);
  setenv("SystemDrive", "D:", 1);
  EXPECT_EQ(windows_directory(), "C:\\Windows");
  EXPECT_EQ(system_directory(), "C:\\Windows\\System32");
  EXPECT_EQ(system_drive(), "C:");
  unsetenv("SystemRoot");
  unsetenv("SystemDrive");

  setenv("VELMORA_TEST_VALUE", "值", 1);
  EXPECT_EQ(environment_variable("VELMORA_TEST_VALUE"), std::optional<std::string>("值"));
  setenv("VELMORA_TEST_VALUE", "\xff\xfe", 1);
  EXPECT_EQ(environment_variable("VELMORA_TEST_VALUE"), std::nullopt);
  unsetenv("VELMORA_TEST_VALUE");
  EXPECT_EQ(environment_variable("VELMORA_TEST_VALUE"), std::nullopt);
}

TEST_F(Processes, AnsiBytesAreReadInTheMachinesCodePage) {
  // "錯誤" in Big5 (CP950), then a lone lead byte at the end.
  EXPECT_EQ(ansi_to_utf16("\xbf\xf9\xbb\x7e"), u"錯誤");
  EXPECT_EQ(ansi_to_utf16("ok \xbf\xf9\xbb\x7e\r\n"), u"ok 錯誤\r\n");
  std::u16string broken = ansi_to_utf16(
      "a\xff"
      "b");
  EXPECT_EQ(broken, u"a\uFFFDb");
  EXPECT_EQ(ansi_to_utf16(""), u"");
}

}  // namespace
