// The registry's tests that write the machine's one job table over, as a program gone wrong or another
// user could: they run alone, and leave no entry behind.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/job_table.h"
#include "recover/job_registry.h"
#include "recover/job_table_store.h"
#include "recover/registry_test_machine.h"

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

namespace velmora {
namespace {

using Registry = test::RegistryMachine;

// The table written over after a scan's claim (every entry gone): this program still keeps its own
// restore off the disk its own scan reads, and its own image off a folder its own restore writes into.
TEST_F(Registry, AProgramChecksItsOwnClaimsWhateverTheTableSays) {
  auto scan = claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50);
  auto restore = claim_writer(places(JobKind::restore, {0}, {}, {"E:\\out"}));
  ASSERT_TRUE(scan && restore);
  auto table = platform::JobTable::open();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->locked([](platform::JobTable::Bytes& t) { ASSERT_TRUE(jobs::store_entries(t, {})); }));
  auto onto = claim_writer(places(JobKind::restore, {0}, {1}, {"E:\\b"}));
  ASSERT_FALSE(onto);
  EXPECT_NE(onto.error().text().find("正由掃描（D:）讀取"), std::string::npos) << onto.error().text();
  auto into = claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\out\\x.img"}));
  ASSERT_FALSE(into);
  EXPECT_NE(into.error().text().find("還原工作（寫入 E:\\out）"), std::string::npos) << into.error().text();
}

#ifndef _WIN32
// A program that runs but never answers: a child process stopped by a signal, reaped when the test ends.
class FrozenProgram {
 public:
  FrozenProgram() {
    char sleep[] = "/bin/sleep", forever[] = "600";
    char* argv[] = {sleep, forever, nullptr};
    if (posix_spawn(&pid_, sleep, nullptr, nullptr, argv, nullptr) != 0) pid_ = 0;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~FrozenProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // As the system tells it apart: its id and its start time (field 22 of its stat).
  platform::ProcessMark mark() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return {static_cast<uint32_t>(pid_), std::stoull(field)};
  }

 private:
  pid_t pid_ = 0;
};

// The frozen program's restore onto disk 1 among thousands of its restores elsewhere (each of which makes
// every look at the table slower): a scan of disk 1 asks it to stop, waits for it by the clock and no longer,
// is refused naming it, and takes back the stop it asked for; the restores elsewhere were never asked.
TEST_F(Registry, AScanRefusedForAWriterThatCannotStopEndsOnTimeAndTakesBackItsStop) {
  FrozenProgram frozen;
  const platform::ProcessMark owner = frozen.mark();
  ASSERT_TRUE(platform::process_runs(owner));
  const auto key = platform::disk_key(1);
  const auto elsewhere = platform::disk_key(3);
  ASSERT_TRUE(key && elsewhere);
  std::vector<jobs::Entry> entries;
  for (uint32_t i = 0; i < 3000; ++i) {
    jobs::Entry e;
    e.id = (uint64_t{owner.pid} << 32) | (i + 1);
    e.owner = owner;
    e.program = "frozen";
    e.places.kind = JobKind::restore;
    e.places.writes = {i == 0 ? 1u : 3u};
    e.places.keys.writes = {i == 0 ? *key : *elsewhere};
    e.places.place = "E:\\out" + std::to_string(i);
    entries.push_back(std::move(e));
  }
  auto table = platform::JobTable::open();
  ASSERT_TRUE(table);
  bool stored = false;
  ASSERT_TRUE(table->locked([&](platform::JobTable::Bytes& t) { stored = jobs::store_entries(t, entries); }));
  ASSERT_TRUE(stored);

  constexpr uint32_t kDeadlineMs = 3000;
  const auto began = std::chrono::steady_clock::now();
  auto scan = claim_scan(SourceInfo{{1}, "D:", {}, {}}, kDeadlineMs);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text().rfind(
                "無法確認另一個程式 frozen（PID " + std::to_string(owner.pid) +
                    "）的還原工作（寫入 E:\\out0）已停止寫入 PhysicalDrive1：它在 3 秒內沒有結束",
                0),
            0u)
      << scan.error().text();
  EXPECT_GE(waited, std::chrono::milliseconds(kDeadlineMs));
  // Only a wait counted otherwise than by the clock takes this long, however busy the machine.
  EXPECT_LT(waited, std::chrono::seconds(60));
  const auto after = registered_jobs();
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->size(), entries.size());
  for (const RegisteredJob& j : *after) EXPECT_FALSE(j.stop_asked) << j.named();
  ASSERT_TRUE(table->locked([&](platform::JobTable::Bytes& t) { stored = jobs::store_entries(t, {}); }));
}

#endif

}  // namespace
}  // namespace velmora
