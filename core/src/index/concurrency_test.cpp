#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "index/query.h"
#include "index/rw_lock.h"
#include "index/test_entries.h"
#include "index/tree.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::entry_at;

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
  std::this_thread::sleep_for(20ms);  // let the readers pile up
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

// Readers query, browse and count while the writer inserts; every answer reflects whole batches only.
TEST(IndexConcurrency, ReadersSeeWholeBatches) {
  constexpr int kBatches = 150;
  constexpr int kBatch = 1000;
  auto index = make_result_index();
  std::atomic<bool> done{false};
  std::atomic<int> batches_written{0};
  std::atomic<uint64_t> checks{0};
  std::atomic<uint64_t> faults{0};
  auto reader = [&](int kind) {
    while (!done) {
      uint64_t n = 0;
      if (kind == 0) {
        Query by_name;
        by_name.sortBy = "name";
        QueryPage page = query_entries(*index, by_name);
        n = page.total;
        for (size_t i = 1; i < page.items.size(); ++i)
          if (page.items[i - 1].name > page.items[i].name) ++faults;
      } else if (kind == 1) {
        for (const auto& node : index_tree_children(*index, "")) n += node.totalCount;
      } else {
        for (const auto& row : index_category_stats(*index)) n += row.count;
        Query some;
        some.categories = {"image"};
        uint64_t images = select_view_ids(*index, some).size();
        if (images % (kBatch / 4) != 0) ++faults;
      }
      if (n % kBatch != 0) ++faults;
      ++checks;
    }
  };
  std::vector<std::thread> readers;
  for (int k = 0; k < 3; ++k) readers.emplace_back(reader, k);
  for (int b = 0; b < kBatches; ++b) {
    std::vector<FileEntry> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      // Every batch holds 250 images, spread over two top folders.
      batch.push_back(entry_at((i % 2 ? "Even\\f" : "Odd\\g") + std::to_string(b * kBatch + i), 1,
                               i % 4 == 0 ? FileCategory::Image : FileCategory::Document));
    }
    index_insert_batch(*index, std::move(batch));
    ++batches_written;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(batches_written.load(), kBatches);
  EXPECT_EQ(index_record_count(*index), uint64_t{kBatches} * kBatch);
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_GT(checks.load(), 0u);
}

}  // namespace
}  // namespace velmora
