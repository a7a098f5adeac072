// The job table on the Linux stand-in refuses every object that is not the one root made for the suite,
// and an object cut short under a running program reads short instead of killing it.
#include "platform/job_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::platform {
namespace {

std::string own_name() { return JobTable::name() + "-linux-test-" + std::to_string(::getpid()); }

// Makes the object `name` as another program might have: `uid`'s, with `mode`, of `size` bytes.
void make_object(const std::string& name, uid_t uid, mode_t mode, off_t size) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  ASSERT_GE(fd, 0) << name;
  ASSERT_EQ(::fchmod(fd, mode), 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::fchown(fd, uid, 0), 0);
  ::close(fd);
}

TEST(LinuxJobTable, AnObjectTheSuiteDidNotMakeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making objects of other users takes root";
  const struct {
    const char* what;
    uid_t uid;
    mode_t mode;
    off_t size;
    const char* named;  // what the refusal says of it
  } rows[] = {
      {"another user's, mode 0600", 1000, 0600, JobTable::kBytes, "擁有者是 uid 1000、權限 0600"},
      {"another user's, open to all", 1000, 0666, JobTable::kBytes, "擁有者是 uid 1000、權限 0666"},
      {"root's, open to all", 0, 0666, JobTable::kBytes, "擁有者是 uid 0、權限 0666"},
      {"root's, readable by its group", 0, 0640, JobTable::kBytes, "權限 0640"},
      {"root's, cut short", 0, 0600, 4096, "大小 4096 位元組"},
      {"root's, grown", 0, 0600, 2 * JobTable::kBytes, "大小 2097152 位元組"},
  };
  const std::string name = own_name();
  for (const auto& row : rows) {
    make_object(name, row.uid, row.mode, row.size);
    auto t = JobTable::open_named(name);
    ASSERT_FALSE(t) << row.what;
    EXPECT_EQ(t.error().code, win::kAccessDenied) << row.what;
    EXPECT_NE(t.error().why.find("/dev/shm" + name), std::string::npos) << t.error().why;
    EXPECT_NE(t.error().why.find(row.named), std::string::npos) << t.error().why;
    EXPECT_NE(t.error().why.find(JobTable::how_to_clear()), std::string::npos) << t.error().why;
    // Refused, not taken over: the object is as it was.
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.uid) << row.what;
    EXPECT_EQ(st.st_mode & 07777, row.mode) << row.what;
    EXPECT_EQ(st.st_size, row.size) << row.what;
    ::shm_unlink(name.c_str());
  }
  // A link at the table's name is not followed.
  std::filesystem::create_symlink("/dev/null", "/dev/shm" + name);
  auto linked = JobTable::open_named(name);
  EXPECT_FALSE(linked);
  ::shm_unlink(name.c_str());
  // What root makes itself is the table.
  auto made = JobTable::open_named(name);
  ASSERT_TRUE(made) << made.error().why;
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), JobTable::kBytes);
  // A second link to it would outlive the name's deletion: the table has one link only.
  const std::string link = "/dev/shm" + name + "-link";
  ASSERT_EQ(::link(("/dev/shm" + name).c_str(), link.c_str()), 0);
  EXPECT_TRUE(made->replaced());
  auto linked_twice = JobTable::open_named(name);
  ASSERT_FALSE(linked_twice);
  EXPECT_NE(linked_twice.error().why.find("連結數 2"), std::string::npos) << linked_twice.error().why;
  ::unlink(link.c_str());
  ::shm_unlink(name.c_str());
}

// The object held is told from the table at the name once that is deleted, or another is made there.
TEST(LinuxJobTable, ATableDeletedOrMadeAgainIsToldReplaced) {
  const std::string name = own_name();
  auto held = JobTable::open_named(name);
  ASSERT_TRUE(held) << held.error().why;
  EXPECT_FALSE(held->replaced());
  ASSERT_LT(*held->age_ms(), 60000u);
  ASSERT_EQ(::shm_unlink(name.c_str()), 0);
  EXPECT_TRUE(held->replaced());
  auto again = JobTable::open_named(name);
  ASSERT_TRUE(again) << again.error().why;
  EXPECT_TRUE(held->replaced());
  EXPECT_FALSE(again->replaced());
  ::shm_unlink(name.c_str());
}

// A program that is not root neither makes the table nor opens root's.
TEST(LinuxJobTable, AProgramThatIsNotRootNeitherMakesNorOpensIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's id takes root";
  const std::string name = own_name();
  const std::string made = name + "-made";
  auto root_table = JobTable::open_named(made);
  ASSERT_TRUE(root_table) << root_table.error().why;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const auto fresh = JobTable::open_named(name);
    const auto existing = JobTable::open_named(made);
    const bool said = !fresh && fresh.error().why.find("root") != std::string::npos && !existing &&
                      existing.error().why.find("root") != std::string::npos;
    ::_exit(fresh ? 11 : existing ? 12 : said ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended " << status;
  struct stat st {};
  EXPECT_NE(::stat(("/dev/shm" + name).c_str(), &st), 0) << "a non-root program made the table";
  ::shm_unlink(name.c_str());
  ::shm_unlink(made.c_str());
}

// The object cut short from outside while the program holds it open: reads past its new end are false,
// writes do not grow it again, and the program lives on.
TEST(LinuxJobTable, AnObjectCutShortUnderARunningProgramReadsShort) {
  const std::string name = own_name();
  auto t = JobTable::open_named(name);
  ASSERT_TRUE(t) << t.error().why;
  const int outside = ::shm_open(name.c_str(), O_RDWR, 0);
  ASSERT_GE(outside, 0);
  ASSERT_EQ(::ftruncate(outside, 4096), 0);
  ASSERT_TRUE(t->locked([&](JobTable::Bytes& b) {
    std::vector<std::byte> head(64), slot(64);
    EXPECT_TRUE(b.read(0, head));
    EXPECT_FALSE(b.read(JobTable::kBytes / 2, slot));
    EXPECT_FALSE(b.write(JobTable::kBytes / 2, slot));
    EXPECT_FALSE(b.write(0, head));
  }));
  EXPECT_TRUE(t->word(8));
  EXPECT_FALSE(t->word(JobTable::kBytes - 8));
  struct stat st {};
  ASSERT_EQ(::fstat(outside, &st), 0);
  EXPECT_EQ(st.st_size, 4096);
  ::close(outside);
  ::shm_unlink(name.c_str());
}

}  // namespace
}  // namespace velmora::platform
