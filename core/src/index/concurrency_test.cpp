/*
 * Three reader threads keep asking one index for answers while the test's own thread inserts 150
 * batches of 1000 records. Each reader takes one kind of answer, and any count that is no multiple
 * of the batch size is a fault. Readers only bump atomic counters; the expectations run after the
 * joins, when the numbers are final.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "index/query.h"
#include "index/test_entries.h"
#include "index/tree.h"
#include "util/rw_lock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::entry_at;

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
        // The statistics and the image query below are separate calls with inserts possibly
        // landing between them, so each count is checked by itself and never against the other.
        for (const auto& row : index_category_stats(*index)) n += row.count;
        Query some;
        some.categories = {"image"};
        uint64_t images = select_view_ids(*index, some).size();
        // A batch has 1000 / 4 = 250 images (i = 0, 4, 8 and so on), so a remainder means part of
        // a batch was visible.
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
  // Must come before the joins: readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(batches_written.load(), kBatches);
  EXPECT_EQ(index_record_count(*index), uint64_t{kBatches} * kBatch);
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_GT(checks.load(), 0u);
}

}  // namespace
}  // namespace velmora
