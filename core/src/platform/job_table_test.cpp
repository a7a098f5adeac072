// The machine's job table as the registry of jobs uses it: every opening in every process reaches the same
// memory, a lock held elsewhere holds nobody up past its bound, and a process is told apart from any later
// one that got its id.
#include "platform/job_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

// A table of this test's own, gone when the test ends.
class OwnTable {
 public:
  OwnTable() : name_(JobTable::name() + "-test-" + std::to_string(this_process_mark().pid)) {}
  ~OwnTable() {
#ifndef _WIN32
    ::shm_unlink(name_.c_str());
#endif
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST(JobTable, TwoOpeningsReachTheSameMemoryUnderOneLock) {
  auto a = JobTable::open();
  auto b = JobTable::open();
  ASSERT_TRUE(a) << a.error().why;
  ASSERT_TRUE(b) << b.error().why;
  // The table's last byte lies beyond any text the registry writes; it is put back as it was.
  std::byte before{}, seen{};
  const size_t last = JobTable::kBytes - 1;
  ASSERT_TRUE(a->locked([&](JobTable::Bytes& t) {
    ASSERT_TRUE(t.read(last, {&before, 1}));
    const std::byte mark{0x5a};
    ASSERT_TRUE(t.write(last, {&mark, 1}));
  }));
  ASSERT_TRUE(b->locked([&](JobTable::Bytes& t) {
    ASSERT_TRUE(t.read(last, {&seen, 1}));
    ASSERT_TRUE(t.write(last, {&before, 1}));
  }));
  EXPECT_EQ(seen, std::byte{0x5a});
  // Nothing reaches past the table's end, in either direction.
  ASSERT_TRUE(a->locked([&](JobTable::Bytes& t) {
    std::byte two[2]{};
    EXPECT_FALSE(t.read(last, two));
    EXPECT_FALSE(t.write(last, two));
  }));
  EXPECT_FALSE(a->word(JobTable::kBytes - 4));
}

// The word the registry polls without the lock is the one written under it.
TEST(JobTable, AWordIsReadWithoutTheLock) {
  OwnTable own;
  auto t = JobTable::open_named(own.name());
  ASSERT_TRUE(t) << t.error().why;
  EXPECT_EQ(t->word(8), 0u);  // a new table is zeros
  const uint64_t v = 0x0102030405060708ull;
  ASSERT_TRUE(
      t->locked([&](JobTable::Bytes& b) { ASSERT_TRUE(b.write(8, std::as_bytes(std::span(&v, 1)))); }));
  auto other = JobTable::open_named(own.name());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->word(8), v);
}

// Another opening (another process's, or another thread's of this one) that keeps the lock makes `locked`
// give up after its bound, never wait for ever; once it lets go the lock is had again.
TEST(JobTable, ALockHeldElsewhereFailsAfterItsBound) {
  OwnTable own;
  auto holder = JobTable::open_named(own.name());
  auto waiter = JobTable::open_named(own.name());
  ASSERT_TRUE(holder && waiter);
  std::promise<void> held, release;
  auto let_go = release.get_future().share();
  std::thread keep([&] {
    (void)holder->locked([&](JobTable::Bytes&) {
      held.set_value();
      let_go.wait();
    });
  });
  held.get_future().wait();
  auto attempt = std::async(std::launch::async, [&] {
    const auto from = std::chrono::steady_clock::now();
    const SysStatus s = waiter->locked([](JobTable::Bytes&) {});
    return std::make_pair(s ? 0u : s.error(), std::chrono::steady_clock::now() - from);
  });
  const bool answered = attempt.wait_for(60s) == std::future_status::ready;
  release.set_value();
  keep.join();
  ASSERT_TRUE(answered) << "locked() still waits after 60 s";
  const auto [code, waited] = attempt.get();
  EXPECT_EQ(code, win::kWaitTimeout);
  EXPECT_GE(waited, std::chrono::milliseconds(JobTable::kLockWaitMs));
  EXPECT_TRUE(waiter->locked([](JobTable::Bytes&) {}));
}

TEST(JobTable, AProcessIsToldApartFromALaterOneWithItsId) {
  const ProcessMark self = this_process_mark();
  EXPECT_NE(self.pid, 0u);
  EXPECT_TRUE(process_runs(self));
  EXPECT_FALSE(process_runs({self.pid, self.started + 1}));
  EXPECT_FALSE(process_runs({0x7ffffff0u, self.started}));
  EXPECT_FALSE(program_name().empty());
}

}  // namespace
}  // namespace velmora::platform
