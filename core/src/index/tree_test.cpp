#include "index/tree.h"

#include <gtest/gtest.h>

#include "index/test_entries.h"

namespace velmora {
namespace {

using test::entry_at;

ResultIndexPtr index_of(std::vector<FileEntry> records) {
  auto index = make_result_index();
  index_insert_batch(*index, std::move(records));
  return index;
}

TreeNode node(std::string path, std::string name, uint64_t files, uint64_t total, uint64_t size,
              bool children) {
  return {std::move(path), std::move(name), files, total, size, children};
}

TEST(FolderTree, ChildrenOfOneLevel) {
  auto index = index_of({
      entry_at("Top\\a.txt", 1), entry_at("Top\\b.txt", 2), entry_at("Top\\c.txt", 3),  // 3 directly in Top
      entry_at("Top\\Sub\\d.txt", 10), entry_at("Top\\Sub\\e.txt", 20),                 // 2 one level below
      entry_at("Top\\Sub\\Deep\\f.txt", 100),                                           // 1 two levels below
      entry_at("Only\\Below\\g.txt", 5),  // a folder with no file of its own
      entry_at("root.txt", 1000),         // in the root: counted in no node
      entry_at("Topaz\\h.txt", 7),        // begins with "Top" but is not below it
      entry_at("top\\i.txt", 8),          // differs from Top in letter case
      entry_at("Top\\Sub\\\\j.txt", 4),   // trailing backslash: the same folder as Top\Sub
  });
  struct Case {
    const char* path;
    std::vector<TreeNode> nodes;
  };
  const std::vector<TreeNode> root = {
      node("Top", "Top", 3, 7, 140, true), node("Only", "Only", 0, 1, 5, true),
      node("Topaz", "Topaz", 1, 1, 7, false), node("top", "top", 1, 1, 8, false)};
  const std::vector<TreeNode> top = {node("Top\\Sub", "Sub", 3, 4, 134, true)};
  const Case cases[] = {
      {"", root},
      {"\\\\", root},
      {"Top", top},
      {"Top\\", top},
      {"Top\\\\\\", top},
      {"TOP", {}},
      {"To", {}},
      {"Top\\Sub", {node("Top\\Sub\\Deep", "Deep", 1, 1, 100, false)}},
      {"Top\\Sub\\Deep", {}},
      {"Only", {node("Only\\Below", "Below", 1, 1, 5, false)}},
      {"Missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(index_tree_children(*index, c.path), c.nodes) << "path " << c.path;
}

TEST(FolderTree, EqualCountsOrderedByNameInByteOrder) {
  auto index = index_of({entry_at("P\\b\\1"), entry_at("P\\B\\1"), entry_at("P\\a\\1"), entry_at("P\\ab\\1"),
                         entry_at("P\\A\\1"), entry_at("P\\c\\1"), entry_at("P\\c\\2")});
  std::vector<std::string> names;
  for (const auto& n : index_tree_children(*index, "P")) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "A", "B", "a", "ab", "b"}));
}

TEST(FolderTree, FoldersStartingWithBackslashAreSkippedAtTheRoot) {
  auto index = index_of({entry_at("\\Odd\\x"), entry_at("Fine\\y")});
  auto nodes = index_tree_children(*index, "");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].path, "Fine");
  EXPECT_TRUE(index_tree_children(*make_result_index(), "").empty());
}

TEST(CategoryStats, RowsPerCategoryByCount) {
  EXPECT_TRUE(index_category_stats(*make_result_index()).empty());

  auto images =
      index_of({entry_at("a.jpg", 10, FileCategory::Image), entry_at("b.png", 5, FileCategory::Image)});
  auto rows = index_category_stats(*images);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (CategoryStat{"image", "\xE5\x9C\x96\xE7\x89\x87", 2, 15, 0}));  // 圖片

  std::vector<FileEntry> mixed;
  for (int i = 0; i < 5; ++i) mixed.push_back(entry_at("v" + std::to_string(i), 1, FileCategory::Video));
  for (int i = 0; i < 9; ++i) {
    FileEntry e = entry_at("d" + std::to_string(i), 100, FileCategory::Document);
    e.deleted = i % 3 == 0;
    mixed.push_back(e);
  }
  for (int i = 0; i < 5; ++i) mixed.push_back(entry_at("x" + std::to_string(i), 2, FileCategory::Executable));
  rows = index_category_stats(*index_of(mixed));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (CategoryStat{"document", "\xE6\x96\x87\xE4\xBB\xB6", 9, 900, 3}));  // 文件
  EXPECT_EQ(rows[1].count, 5u);
  EXPECT_EQ(rows[2].count, 5u);
  EXPECT_NE(rows[1].category, rows[2].category);
}

}  // namespace
}  // namespace velmora
