#include "util/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Readers overlap so that the lock is never free of readers: a reader-preferring lock would keep the
// writer out until the readers stop. Here the writer must get through all its rounds while they run; the
// readers stop at the deadline in any case, so a writer kept out fails the test instead of hanging it.
TEST(FairRwLock, WriterGetsInWhileReadersOverlap) {
  FairRwLock lock;
  std::atomic<bool> readers_stop{false};
  std::atomic<uint64_t> reads_during_writes{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!readers_stop) {
        std::shared_lock l(lock);
        std::this_thread::sleep_for(200us);
        ++reads_during_writes;
      }
    });
  }
  // Until the readers overlap, each having read at least once (or the deadline has passed).
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       reads_during_writes < 8 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  int value = 0;
  constexpr int kRounds = 200;
  std::promise<void> rounds_done;
  std::future<void> rounds = rounds_done.get_future();
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock l(lock);
      ++value;
    }
    rounds_done.set_value();
  });
  const bool in_time = rounds.wait_for(20s) == std::future_status::ready;
  readers_stop = true;
  for (auto& t : readers) t.join();
  writer.join();
  EXPECT_TRUE(in_time) << "the writer did not get through " << kRounds
                       << " rounds in 20 s while readers overlapped";
  EXPECT_EQ(value, kRounds);
  EXPECT_GT(reads_during_writes.load(), 0u);
}

// A writer that takes the lock back to back must still let queued readers in between its turns.
TEST(FairRwLock, ReadersGetInBetweenBackToBackWrites) {
  FairRwLock lock;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::thread writer([&] {
    while (!stop) {
      std::unique_lock l(lock);
      std::this_thread::sleep_for(100us);
      ++writes;
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> finished{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Only once the writer has begun its turns: readers that finished first would test nothing.
      for (const auto until = std::chrono::steady_clock::now() + 20s;
           writes == 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
      for (int i = 0; i < 50; ++i) std::shared_lock l(lock);
      ++finished;
    });
  }
  // The writer stops at the deadline in any case, so readers kept out fail the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (finished < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const int in_time = finished.load();
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(in_time, 3) << "readers kept out for 20 s by back-to-back writes";
  EXPECT_GT(writes.load(), 0u);
}

}  // namespace
}  // namespace velmora
