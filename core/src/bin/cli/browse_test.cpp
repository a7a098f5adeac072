// The browser's pages over a growing index: the ids it keeps from one screen to the next are taken again as
// soon as the index or the query has changed, so that every page shows the index as it stands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bin/cli/actions.h"
#include "bin/cli/screens.h"

namespace velmora::cli {
namespace {

FileEntry record(const std::string& name, uint8_t confidence) {
  FileEntry e;
  e.name = name;
  e.directory = "docs";
  e.path = "docs\\" + name;
  e.ext = "txt";
  e.category = FileCategory::Document;
  e.size = 1000;
  e.confidence = confidence;
  return e;
}

std::vector<std::string> page_names(ConsoleState& state, const ResultIndexPtr& index, uint64_t& total,
                                    uint64_t& pages) {
  total = load_browser_page(state, index, pages);
  std::vector<std::string> out;
  for (const FileEntry& e : state.page_entries) out.push_back(e.name);
  return out;
}

TEST(BrowserPages, FollowTheIndexAsItGrowsTheQueryAndANewScan) {
  ResultIndexPtr index = make_result_index();
  std::vector<FileEntry> batch;
  for (int i = 0; i < 45; ++i) batch.push_back(record("f" + std::to_string(i) + ".txt", 50));
  index_insert_batch(*index, batch);

  ConsoleState state;
  uint64_t total = 0, pages = 0;
  const std::vector<std::string> first = page_names(state, index, total, pages);
  EXPECT_EQ(total, 45u);
  EXPECT_EQ(pages, 3u);
  ASSERT_EQ(first.size(), kPageSize);
  state.page = 2;
  EXPECT_EQ(page_names(state, index, total, pages).size(), 5u);
  state.page = 0;
  EXPECT_EQ(page_names(state, index, total, pages), first);

  // A running scan adds better records: the next screen shows them first, and the last page grows.
  index_insert_batch(*index, {record("new-a.txt", 90), record("new-b.txt", 80)});
  const std::vector<std::string> grown = page_names(state, index, total, pages);
  EXPECT_EQ(total, 47u);
  ASSERT_GE(grown.size(), 2u);
  EXPECT_EQ(grown[0], "new-a.txt");
  EXPECT_EQ(grown[1], "new-b.txt");
  state.page = 2;
  EXPECT_EQ(page_names(state, index, total, pages).size(), 7u);

  // Another query, then the first one again.
  state.page = 0;
  state.query.keyword = "new-";
  EXPECT_EQ(page_names(state, index, total, pages), (std::vector<std::string>{"new-a.txt", "new-b.txt"}));
  state.query.keyword.clear();
  EXPECT_EQ(page_names(state, index, total, pages), grown);
  state.query.sortBy = "name";
  state.query.sortDesc = false;
  EXPECT_EQ(page_names(state, index, total, pages)[0], "f0.txt");
  state.query = startup_query();

  // A new scan's index with as many records is another index.
  ResultIndexPtr other = make_result_index();
  std::vector<FileEntry> same_count;
  for (int i = 0; i < 47; ++i) same_count.push_back(record("g" + std::to_string(i) + ".txt", 60));
  index_insert_batch(*other, same_count);
  index.reset();
  const std::vector<std::string> fresh = page_names(state, other, total, pages);
  EXPECT_EQ(total, 47u);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[0].substr(0, 1), "g");
}

}  // namespace
}  // namespace velmora::cli
