#include "index/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <unordered_map>

#include "index/query.h"
#include "index/test_entries.h"
#include "util/saturating.h"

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

// The children computed the plain way from every folder text that holds records: each text below `path`
// (trailing backslashes dropped) counts toward the beginning of it up to the next backslash after `path`.
std::vector<TreeNode> model_children(const ResultIndex& index, std::string_view path) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
    return s;
  };
  const std::string_view p = strip(path);
  const size_t n = p.size();
  const auto folders = index_folder_totals(index);
  std::unordered_map<std::string_view, TreeNode> table;
  for (const auto& [text, t] : folders) {
    const std::string_view d = strip(text);
    const size_t h = d.size();
    if (h == 0) continue;
    size_t start = 0;
    if (n > 0) {
      if (h <= n || d.substr(0, n) != p || d[n] != '\\') continue;
      start = n + 1;
    }
    size_t k = d.find('\\', start);
    if (k == std::string_view::npos) k = h;
    if (k == 0) continue;
    TreeNode& node = table[d.substr(0, k)];
    node.totalCount += t.count;
    node.totalSize = saturating_add(node.totalSize, t.size);
    if (k == h)
      node.fileCount += t.count;
    else
      node.hasChildren = true;
  }
  std::vector<TreeNode> out;
  for (auto& [sub, node] : table) {
    node.path = std::string(sub);
    const size_t slash = sub.rfind('\\');
    node.name = std::string(slash == std::string_view::npos ? sub : sub.substr(slash + 1));
    out.push_back(std::move(node));
  }
  std::sort(out.begin(), out.end(), [](const TreeNode& a, const TreeNode& b) {
    if (a.totalCount != b.totalCount) return a.totalCount > b.totalCount;
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  return out;
}

// Folder texts from a few components, empty ones and doubled, leading and trailing backslashes among them,
// inserted in random order (children before their parents as often as after), one record per text or more.
TEST(FolderTree, RandomOddTextsGiveThePlainChildren) {
  // A long component makes texts that pass the length up to which a folder keeps its whole text.
  const std::string parts[] = {"a", "b", "A", "", "ab", "\xE5\x9C\x96", "a b", std::string(200, 'L')};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    const size_t count = 1 + rng() % 60;
    for (size_t i = 0; i < count; ++i) {
      std::string t;
      const size_t depth = 1 + rng() % 5;
      for (size_t d = 0; d < depth; ++d) {
        if (d > 0 || rng() % 6 == 0) t += '\\';
        t += parts[rng() % std::size(parts)];
      }
      if (rng() % 5 == 0) t += rng() % 2 ? "\\" : "\\\\";
      texts.push_back(t);
    }
    std::vector<FileEntry> records;
    for (size_t i = 0; i < count * 2; ++i) {
      const std::string& dir = texts[rng() % texts.size()];
      records.push_back(entry_at(dir + "\\f" + std::to_string(i), 1 + rng() % 1000));
    }
    if (seed % 4 == 0) records.push_back(entry_at("in the root", 3));
    auto index = make_result_index();
    // Batches of varying size, so that folders appear across several inserts.
    for (size_t i = 0; i < records.size();) {
      const size_t take = std::min(records.size() - i, size_t{1} + rng() % 7);
      index_insert_batch(*index, std::vector<FileEntry>(records.begin() + i, records.begin() + i + take));
      i += take;
    }
    // Every beginning of every text (each backslash run and random cuts), and a few that name no folder.
    std::vector<std::string> paths = {"", "\\", "\\\\", "a", "A", "zz", "a\\\\", "\\a"};
    for (const auto& t : texts)
      for (size_t cut = 0; cut <= t.size(); ++cut) paths.push_back(t.substr(0, cut));
    for (const auto& path : paths)
      ASSERT_EQ(index_tree_children(*index, path), model_children(*index, path))
          << "seed " << seed << " path \"" << path << "\"";
  }
}

// Paths cut at their front rather than nested (as a table's looped chains give them): each text is 1,000
// components from a different start below "$Orphaned", so its beginnings are other texts' only by chance.
// A node per component of every text would take some 100 MB; the index keeps the texts whole once the
// nodes would cost more than the texts, and the tree and the prefix view still answer as from the texts.
TEST(FolderTree, TextsCutAtTheirFrontCostNoMoreThanTheirTexts) {
  constexpr size_t kTexts = 1000, kWidth = 1000;
  std::vector<FileEntry> records;
  uint64_t text_bytes = 0;
  for (size_t i = 0; i < kTexts; ++i) {
    std::string dir = "$Orphaned";
    for (size_t c = i; c < i + kWidth; ++c) dir += "\\c" + std::to_string(c);
    text_bytes += dir.size();
    records.push_back(entry_at(dir + "\\f" + std::to_string(i), i + 1));
    if (i % 100 == 0) records.push_back(entry_at("$Orphaned\\c" + std::to_string(i) + "\\g", 7));
  }
  records.push_back(entry_at("Top\\x", 1));
  auto index = make_result_index();
  index_insert_batch(*index, records);
  // A few times the texts (slabs are reserved by doubling) and the start credit, against over 120 MB when
  // every component took a node.
  EXPECT_LT(index_memory_bytes(*index), 4 * text_bytes + (uint64_t{16} << 20));

  const std::string& deep = records[2].directory;  // kept as nodes: the first texts are within the credit
  std::vector<std::string> paths = {"",
                                    "$Orphaned",
                                    "$Orphaned\\c0",
                                    "$Orphaned\\c500",
                                    "$Orphaned\\c900\\",
                                    "Top",
                                    deep,
                                    deep.substr(0, deep.find("\\c300"))};
  for (const auto& path : paths)
    EXPECT_EQ(index_tree_children(*index, path), model_children(*index, path)) << path.substr(0, 40);
  for (const std::string prefix : {std::string("$orphaned\\c9"), records.back().directory,
                                   records[700].directory.substr(0, 3000), deep + "\\F"}) {
    Query q;
    q.pathPrefix = prefix;
    std::vector<uint64_t> want;
    for (size_t id = 0; id < records.size(); ++id) {
      std::string lower = records[id].path;
      for (char& ch : lower) ch = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
      std::string p = prefix;
      for (char& ch : p) ch = ch >= 'A' && ch <= 'Z' ? char(ch + 32) : ch;
      if (lower.starts_with(p)) want.push_back(id);
    }
    EXPECT_EQ(select_view_ids(*index, q), want) << prefix.substr(0, 40);
  }
  // Every text comes back whole.
  const IndexSnapshot snap = index_snapshot(*index);
  for (uint32_t pos = 0; pos < snap.count(); ++pos) ASSERT_EQ(snap.path(snap.entry(pos)), records[pos].path);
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
