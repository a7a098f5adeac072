#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "test_support.h"

namespace {

// A temporary folder that takes no new folder ends the test with a message naming it and the error, instead
// of a test program that never returns. The folder is made in a child process, so that a TempDir still
// trying can be stopped, and the parent's environment is left alone.
TEST(TempDir, AFolderThatTakesNoNewFolderFailsWithAMessage) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // Nothing can be made in /proc, not even by root.
    ::setenv("TMPDIR", "/proc", 1);
    std::string text;
    try {
      velmora::test::TempDir dir;
      text = "made " + dir.path().string();
    } catch (const std::exception& e) {
      text = e.what();
    }
    [[maybe_unused]] const ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  pollfd answer{fds[0], POLLIN, 0};
  const int ready = ::poll(&answer, 1, 20000);
  if (ready <= 0) ::kill(child, SIGKILL);
  std::string text;
  char buf[512];
  for (ssize_t n; ready > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_GT(ready, 0) << "TempDir was still trying after 20 s";
  EXPECT_NE(text.find("cannot create a temporary folder in /proc"), std::string::npos) << text;
  EXPECT_NE(text.find(std::make_error_code(std::errc::no_such_file_or_directory).message()),
            std::string::npos)
      << text;
}

}  // namespace
