/*
 * Checks filtering, sorting and windowing of index records in two ways: against expected ids
 * written out by hand for a ten-record sample, and against a plain recomputation over randomly
 * built records. Records are inserted in a known order, so a record's id equals its position, and
 * expected results are simply lists of positions. The hand-written cases pin down boundaries, ties
 * and window arithmetic. The random ones compare the threaded sort and the folder-by-folder prefix
 * test with code that lower-cases whole paths and sorts on one thread; their generators are seeded
 * with constants, so a failure repeats.
 */
#include "index/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "index/test_entries.h"
#include "util/unicode_lower.h"

namespace velmora {
namespace {

using test::entry_at;

// Takes the path, size and category first, then overwrites confidence, modification time and the
// deleted flag on the entry built from them.
FileEntry rec(std::string path, uint64_t size, FileCategory cat, uint8_t confidence, int64_t modified,
              bool deleted) {
  FileEntry e = entry_at(std::move(path), size, cat);
  e.confidence = confidence;
  e.modified = modified;
  e.deleted = deleted;
  return e;
}

// Positions 0 to 9; the comments give what the cases below rely on.
std::vector<FileEntry> sample() {
  // The order is part of the expectations: a record put in the middle shifts the ids in nearly
  // every case below. Values sit on boundaries on purpose: sizes 999, 1000 and 1001 are
  // neighbours, times -50 and -1 lie before 1970, confidence 0 and size 0 occur in different
  // records, and the names at 0 and 9 differ in letter case only.
  return {
      rec("Users\\Photos\\Beach.JPG", 1000, FileCategory::Image, 90, 100, false),   // 0
      rec("Users\\Photos\\beach2.jpg", 2000, FileCategory::Image, 0, -50, true),    // 1
      rec("Users\\Docs\\Report.docx", 1000, FileCategory::Document, 100, 0, true),  // 2
      rec("Users\\Docs\\empty.txt", 0, FileCategory::Document, 100, 5, false),      // 3
      rec("Music\\song.mp3", 999, FileCategory::Audio, 40, 100, true),              // 4
      rec("readme", 1001, FileCategory::Other, 70, -1, false),                      // 5
      rec("Photoshop\\tool.exe", 50, FileCategory::Executable, 80, 3, false),       // 6
      rec("\xCE\x8C\xCE\xA3\xCE\x9F\xCE\xA3\\\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91.txt",
          10,                                     // ΌΣΟΣ\ΣΟΦΙΑ.txt
          FileCategory::Document, 60, 7, false),  // 7
      rec("$Carved\\\xE5\x9C\x96\xE7\x89\x87\\carved_000000001000.jpg", 4000, FileCategory::Image, 50, 0,
          true),                                                                   // 8
      rec("Users\\Photos\\BEACH.jpg", 1000, FileCategory::Image, 90, 100, false),  // 9
  };
}

// `ids` is what remains after the window, `total` the number of matches before it: offset 2 with
// limit 3 over ten matches gives three ids and a total of 10.
struct QueryCase {
  const char* what;
  Query query;
  std::vector<uint64_t> ids;
  uint64_t total;
};

// Lets a table row build its query in place; members the setup leaves alone keep their neutral
// defaults.
Query q(auto&& setup) {
  Query query;
  setup(query);
  return query;
}

TEST(Query, FiltersSortsAndWindows) {
  auto index = make_result_index();
  index_insert_batch(*index, sample());
  const QueryCase cases[] = {
      {"neutral query: everything in position order", Query{}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {"categories name no records", q([](Query& x) { x.categories = {"video"}; }), {}, 0},
      {"category names are exact", q([](Query& x) { x.categories = {"Image"}; }), {}, 0},
      {"unknown names add nothing",
       q([](Query& x) {
         // The unknown name is skipped because a known one stands beside it. With no known name at
         // all, as in the case before, the result is empty rather than unfiltered.
         x.categories = {"foo", "audio"};
       }),
       {4},
       1},
      {"several categories in position order",
       q([](Query& x) {
         // Documents are at 2, 3 and 7, images at 0, 1, 8 and 9. The two lists are merged by
         // position, so naming documents first does not put them first.
         x.categories = {"document", "image"};
       }),
       {0, 1, 2, 3, 7, 8, 9},
       7},
      {"a repeated category counts once",
       q([](Query& x) {
         // Without dropping the repeat, the merge would walk the audio list twice and return 4
         // twice.
         x.categories = {"audio", "audio"};
       }),
       {4},
       1},
      {"deleted only", q([](Query& x) { x.deletedOnly = true; }), {1, 2, 4, 8}, 4},
      {"restorable only drops size 0 and confidence 0",
       q([](Query& x) { x.restorableOnly = true; }),
       {0, 2, 4, 5, 6, 7, 8, 9},
       8},
      {"min and max size 1000",
       q([](Query& x) {
         // Both bounds are inclusive: 1000 passes, while 999 at position 4 and 1001 at position 5
         // fall out on either side.
         x.minSize = 1000;
         x.maxSize = 1000;
       }),
       {0, 2, 9},
       3},
      {"min size alone", q([](Query& x) { x.minSize = 1001; }), {1, 5, 8}, 3},
      {"max size alone", q([](Query& x) { x.maxSize = 10; }), {3, 7}, 2},
      {"min confidence", q([](Query& x) { x.minConfidence = 90; }), {0, 2, 3, 9}, 4},
      {"min confidence above 100", q([](Query& x) { x.minConfidence = 101; }), {}, 0},
      {"keyword in any case", q([](Query& x) { x.keyword = "BEACH"; }), {0, 1, 9}, 3},
      {"keyword lower case", q([](Query& x) { x.keyword = "beach"; }), {0, 1, 9}, 3},
      {"keyword only in a folder finds nothing", q([](Query& x) { x.keyword = "photos"; }), {}, 0},
      {"keyword in Greek with a sigma", q([](Query& x) { x.keyword = "\xCF\x83\xCE\xBF\xCF\x86"; }), {7}, 1},
      {"path prefix ending inside a folder name",
       q([](Query& x) { x.pathPrefix = "users\\PHOTO"; }),
       {0, 1, 9},
       3},
      {"path prefix without the backslash", q([](Query& x) { x.pathPrefix = "Photo"; }), {6}, 1},
      {"path prefix into the name", q([](Query& x) { x.pathPrefix = "USERS\\DOCS\\re"; }), {2}, 1},
      {"path prefix of a root file", q([](Query& x) { x.pathPrefix = "READ"; }), {5}, 1},
      {"path prefix longer than the path", q([](Query& x) { x.pathPrefix = "readme.txt"; }), {}, 0},
      {"path prefix lower-cased with its final sigma",
       q([](Query& x) { x.pathPrefix = "\xCE\x8C\xCE\xA3\xCE\x9F\xCE\xA3\\"; }),
       {7},
       1},
      {"path prefix in Chinese", q([](Query& x) { x.pathPrefix = "$carved\\\xE5\x9C\x96"; }), {8}, 1},
      {"tests combine",
       q([](Query& x) {
         // Images 0, 1, 8 and 9 shrink to 1 and 8 by the deleted flag, then to 8 by size, since
         // record 1 has only 2000 bytes.
         x.categories = {"image"};
         x.deletedOnly = true;
         x.minSize = 3000;
       }),
       {8},
       1},
      {"sort by size, ties in position order",
       q([](Query& x) { x.sortBy = "size"; }),
       {3, 7, 6, 4, 0, 2, 9, 5, 1, 8},
       10},
      {"sort by size descending",
       q([](Query& x) {
         // Descending reverses the finished ascending list, ties included: records 0, 2 and 9, all
         // of size 1000, come out as 9, 2, 0.
         x.sortBy = "size";
         x.sortDesc = true;
       }),
       {8, 1, 5, 9, 2, 0, 4, 6, 7, 3},
       10},
      {"sort by modified: before 1970 first",
       q([](Query& x) { x.sortBy = "modified"; }),
       {1, 5, 2, 8, 6, 3, 7, 0, 4, 9},
       10},
      {"sort by confidence",
       q([](Query& x) { x.sortBy = "confidence"; }),
       {1, 4, 8, 7, 5, 6, 0, 9, 2, 3},
       10},
      {"sort by name, lower-cased, equal names in position order",
       q([](Query& x) { x.sortBy = "name"; }),
       {0, 9, 1, 8, 3, 5, 2, 4, 6, 7},
       10},
      {"sort by name descending is the exact reverse",
       q([](Query& x) {
         // Records 0 and 9 both lower-case to "beach.jpg", so their position order flips too. The
         // Greek name leads because its UTF-8 bytes compare above the ASCII ones.
         x.sortBy = "name";
         x.sortDesc = true;
       }),
       {7, 6, 4, 2, 5, 3, 8, 1, 9, 0},
       10},
      {"sort keys are exact", q([](Query& x) { x.sortBy = "Size"; }), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {"no sort descending: positions reversed",
       q([](Query& x) { x.sortDesc = true; }),
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
       10},
      {"offset and limit",
       q([](Query& x) {
         // The window is [2, 5) of the ten matches; the total still counts them all.
         x.offset = 2;
         x.limit = 3;
       }),
       {2, 3, 4},
       10},
      {"limit 0 runs to the end", q([](Query& x) { x.offset = 7; }), {7, 8, 9}, 10},
      {"offset past the matches",
       q([](Query& x) {
         // The offset is first clamped to 10, so the window becomes [10, 10): no items, and no
         // read past the matches.
         x.offset = 11;
         x.limit = 5;
       }),
       {},
       10},
      {"limit that would overflow",
       q([](Query& x) {
         // Adding 8 to the largest 64-bit value would wrap round to 7, an end before the
         // beginning. The end is pinned to the maximum instead and then cut to 10.
         x.offset = 8;
         x.limit = std::numeric_limits<uint64_t>::max();
       }),
       {8, 9},
       10},
      {"window after filter and sort",
       q([](Query& x) {
         // By size the images run 0, 9, 1, 8, the first two tied at 1000. Skipping one and taking
         // two leaves 9 and 1.
         x.categories = {"image"};
         x.sortBy = "size";
         x.offset = 1;
         x.limit = 2;
       }),
       {9, 1},
       4},
  };
  // Each case goes through both entry points, which must cut the same window from the same order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(select_view_ids(*index, c.query), c.ids);
    QueryPage page = query_entries(*index, c.query);
    EXPECT_EQ(page.total, c.total);
    std::vector<uint64_t> item_ids;
    for (const auto& e : page.items) item_ids.push_back(e.id);
    EXPECT_EQ(item_ids, c.ids);
  }
}

// An offset of 3 over no matches clamps to 0, and the sort must cope with an array of no keys.
TEST(Query, EmptyIndexGivesNothing) {
  auto index = make_result_index();
  Query all;
  all.sortBy = "name";
  all.offset = 3;
  EXPECT_EQ(query_entries(*index, all).total, 0u);
  EXPECT_TRUE(query_entries(*index, all).items.empty());
  EXPECT_TRUE(select_view_ids(*index, Query{}).empty());
}

TEST(Query, SizeTiesFollowPositions) {
  auto index = make_result_index();
  index_insert_batch(*index, {entry_at("a", 5), entry_at("b", 3), entry_at("c", 5)});
  Query by_size;
  by_size.sortBy = "size";
  EXPECT_EQ(select_view_ids(*index, by_size), (std::vector<uint64_t>{1, 0, 2}));
  // A descending sort that kept ties in position order would give 0, 2, 1; the exact reverse gives
  // 2, 0, 1.
  by_size.sortDesc = true;
  EXPECT_EQ(select_view_ids(*index, by_size), (std::vector<uint64_t>{2, 0, 1}));
}

TEST(Query, PathPrefixTestsThePathAsStored) {
  // A record whose path is not its folder joined with its name is tested on its own path.
  FileEntry odd = entry_at("Z\\x.txt");
  odd.path = "Elsewhere\\X.TXT";
  auto index = make_result_index();
  index_insert_batch(*index, {odd, entry_at("Z\\y.txt")});
  Query q;
  q.pathPrefix = "ELSEWHERE\\x";
  EXPECT_EQ(select_view_ids(*index, q), (std::vector<uint64_t>{0}));
  // Record 0 was built from Z\x.txt but is judged by the path it now carries, so only record 1
  // matches.
  q.pathPrefix = "z\\";
  EXPECT_EQ(select_view_ids(*index, q), (std::vector<uint64_t>{1}));
}

// A folder is itself and what lies below it: a sibling whose name begins with the folder's name stays out.
TEST(Query, AFolderPrefixKeepsItsSiblingsOut) {
  auto index = make_result_index();
  index_insert_batch(*index, {entry_at("test_dir\\a.txt", 1, FileCategory::Document),
                              entry_at("test_dir_2\\b.txt", 1, FileCategory::Document),
                              entry_at("Test_Dir\\sub\\c.txt", 1, FileCategory::Document),
                              entry_at("test_dir.txt", 1, FileCategory::Document)});
  struct Case {
    const char* folder;
    std::vector<uint64_t> ids;
  } cases[] = {{"test_dir", {0, 2}}, {"test_dir\\", {0, 2}}, {"TEST_DIR\\sub", {2}},
               {"test_dir_2", {1}},  {"", {0, 1, 2, 3}},     {"\\", {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    Query query;
    // For "test_dir" the prefix is "test_dir\", which "test_dir_2\b.txt" and "test_dir.txt" both
    // miss at the ninth character. A trailing backslash is stripped and put back, so it changes
    // nothing; the two root spellings give an empty prefix and keep all four records.
    query.pathPrefix = folder_path_prefix(c.folder);
    EXPECT_EQ(select_view_ids(*index, query), c.ids) << c.folder;
  }
}

TEST(Query, ItemsAreFullCopies) {
  auto index = make_result_index();
  auto records = sample();
  index_insert_batch(*index, records);
  Query one;
  one.offset = 7;
  one.limit = 1;
  QueryPage page = query_entries(*index, one);
  // The index goes before the items are looked at, so an item that still referred to the index's
  // storage would not survive the comparison.
  index.reset();
  ASSERT_EQ(page.items.size(), 1u);
  // The sample leaves the id to the index, which numbers by position; whole entries are compared,
  // so the expected one needs it too.
  records[7].id = 7;
  EXPECT_EQ(page.items[0], records[7]);
}

// The same selection and order computed the plain way, over stored records.
std::vector<uint64_t> reference(const std::vector<FileEntry>& all, const Query& query) {
  // Requires that every entry's id equals its place in `all`, because the sorts below look entries
  // up by id. The window is not applied: queries compared with this must leave offset and limit at
  // 0.
  std::vector<uint64_t> ids;
  const std::string kw = to_lower(query.keyword);
  const std::string prefix = to_lower(query.pathPrefix);
  for (const auto& e : all) {
    if (!query.categories.empty() && std::find(query.categories.begin(), query.categories.end(),
                                               category_name(e.category)) == query.categories.end())
      continue;
    if (query.deletedOnly && !e.deleted) continue;
    if (query.restorableOnly && (e.confidence == 0 || e.size == 0)) continue;
    if (query.minSize && e.size < query.minSize) continue;
    if (query.maxSize && e.size > query.maxSize) continue;
    if (e.confidence < query.minConfidence) continue;
    // The whole path is lower-cased in one go here, whereas the index settles the prefix folder by
    // folder, so agreement also checks that splitting at backslashes changes nothing.
    if (!prefix.empty() && !to_lower(e.path).starts_with(prefix)) continue;
    if (!kw.empty() && to_lower(e.name).find(kw) == std::string::npos) continue;
    ids.push_back(e.id);
  }
  // The ids are collected in ascending order, so a stable sort leaves ties in position order, the
  // same outcome as the position tie-break in the index's sort keys.
  auto by = [&](auto key) {
    std::stable_sort(ids.begin(), ids.end(),
                     [&](uint64_t a, uint64_t b) { return key(all[a]) < key(all[b]); });
  };
  if (query.sortBy == "size") by([](const FileEntry& e) { return e.size; });
  if (query.sortBy == "modified") by([](const FileEntry& e) { return e.modified; });
  if (query.sortBy == "confidence") by([](const FileEntry& e) { return e.confidence; });
  if (query.sortBy == "name") {
    // Indexed by id, hence sized for all entries and not just the matches. It must outlive the
    // sort, whose keys are views into these strings.
    std::vector<std::string> lower(all.size());
    for (auto id : ids) lower[id] = to_lower(all[id].name);
    by([&](const FileEntry& e) { return std::string_view(lower[e.id]); });
  }
  if (query.sortDesc) std::reverse(ids.begin(), ids.end());
  return ids;
}

// Enough records for the sort to run on several threads, with names that share long beginnings, differ in
// case only, or are beginnings of one another.
TEST(Query, LargeIndexMatchesPlainComputation) {
  std::mt19937 rng(12345);
  // The "Document final version " stem is 23 bytes long, so such names agree in the 16 bytes held
  // in the sort key and must be told apart by the rest of the text. The empty stem leaves digits
  // only, which also makes short names that begin one another.
  const char* stems[] = {
      "IMG_20230101_", "img_20230101_", "Document final version ", "\xCE\xA3\xCE\xA3", "a", "", "zz",
      "Report"};
  const char* folders[] = {"", "Users\\Photos", "Users\\photos", "Data\\\xE6\x96\x87\xE4\xBB\xB6", "X"};
  std::vector<FileEntry> all;
  const size_t n = 200000;  // three sorted runs: the odd run is carried through a merge round
  all.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string name = std::string(stems[rng() % 8]) + std::to_string(rng() % 5000);
    if (rng() % 4 == 0) name += ".JPG";
    std::string folder = folders[rng() % 5];
    FileEntry e = entry_at(folder.empty() ? name : folder + "\\" + name, rng() % 2000,
                           static_cast<FileCategory>(rng() % 8));
    // The reference looks entries up by this id, and the index assigns the same number by
    // position.
    e.id = i;
    // With about 2000 different times and sizes and 101 confidences over 200000 records, ties are
    // plentiful, so the position tie-break is tested throughout.
    e.modified = static_cast<int64_t>(rng() % 2001) - 1000;
    e.confidence = static_cast<uint8_t>(rng() % 101);
    e.deleted = rng() % 3 == 0;
    all.push_back(e);
  }
  auto index = make_result_index();
  // Inserts 24 batches of 8192 and a last one of 3392.
  for (size_t i = 0; i < n; i += 8192)
    index_insert_batch(*index, std::vector<FileEntry>(all.begin() + i, all.begin() + std::min(n, i + 8192)));
  // Queries 0 to 3 sort all the records, which allows parallel_sort 200000 / 65536 = 3 threads if
  // the machine has them.
  Query queries[8];
  queries[0].sortBy = "name";
  queries[1].sortBy = "name";
  queries[1].sortDesc = true;
  queries[2].sortBy = "size";
  queries[3].sortBy = "modified";
  queries[3].sortDesc = true;
  queries[4].sortBy = "confidence";
  queries[4].categories = {"image", "other", "video"};
  // Runs through the folder and on into the name, and matches both spellings of the Photos folder,
  // which lower-case alike.
  queries[5].pathPrefix = "users\\PHOTOS\\img";
  queries[5].sortBy = "name";
  queries[6].keyword = "\xCF\x83\xCF\x82";  // σς: the name ends in ΣΣ followed by digits, so no final form
  queries[7].keyword = "\xCF\x83\xCF\x83";
  queries[7].restorableOnly = true;
  queries[7].minSize = 100;
  for (const auto& query : queries) {
    SCOPED_TRACE(query.sortBy + "/" + query.keyword + "/" + query.pathPrefix);
    EXPECT_EQ(select_view_ids(*index, query), reference(all, query));
  }
  // Sorting buffers are kept for the next query and reused rather than piled up.
  const uint64_t kept = index_query_scratch_bytes(*index);
  EXPECT_GT(kept, 0u);
  // These two name sorts and one size sort have all run before, so the kept buffers already fit
  // them and the byte count must not move.
  for (int i = 0; i < 3; ++i) select_view_ids(*index, queries[i]);
  EXPECT_EQ(index_query_scratch_bytes(*index), kept);
}

// Folder texts whose components change length when lower-cased (U+0130), end in a capital sigma, hold a
// stray UTF-8 lead byte, are empty or begin with a backslash; prefixes cut anywhere in the paths, as typed
// and lower-cased.
TEST(Query, PathPrefixOverOddFoldersMatchesPlainComputation) {
  // Two of the 150-letter parts with a backslash make 301 bytes, beyond the 256 up to which a
  // folder's whole text is kept together, so folders found only through their parents are covered
  // too.
  const std::string parts[] = {"a",         "A",    "",   "\xC4\xB0x",    "\xCE\xA3",
                               "a\xCE\xA3", "\xC3", "ab", "\xE5\x9C\x96", std::string(150, 'L')};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> folders = {""};
    for (int i = 0; i < 25; ++i) {
      std::string t;
      const size_t depth = 1 + rng() % 5;
      for (size_t d = 0; d < depth; ++d) {
        // Later parts always get a separator, and about one text in six also begins with one.
        // Together with the empty part this yields doubled, leading and trailing backslashes.
        if (d > 0 || rng() % 6 == 0) t += '\\';
        t += parts[rng() % std::size(parts)];
      }
      folders.push_back(t);
    }
    std::vector<FileEntry> all;
    for (size_t i = 0; i < 200; ++i) {
      const std::string& dir = folders[rng() % folders.size()];
      const std::string name = parts[rng() % std::size(parts)] + std::to_string(i % 7);
      // A root file gets no backslash; the name ends in a digit, so it is never empty.
      FileEntry e = entry_at(dir.empty() ? name : dir + "\\" + name);
      e.id = i;
      all.push_back(e);
    }
    auto index = make_result_index();
    index_insert_batch(*index, all);
    std::vector<std::string> prefixes = {"\\", "\\\\", "a\\", "\xCF\x83"};
    for (int i = 0; i < 60; ++i) {
      const std::string& path = all[rng() % all.size()].path;
      const std::string text = i % 2 ? path : to_lower(path);
      // The length runs from 1 to the whole path, since an empty prefix would filter nothing. The
      // cut counts bytes, so it may split a multi-byte character.
      prefixes.push_back(text.substr(0, 1 + rng() % text.size()));
    }
    for (const auto& prefix : prefixes) {
      Query query;
      query.pathPrefix = prefix;
      // Stops at the first mismatch; the seed and prefix in the message are enough to rebuild the
      // failing round.
      ASSERT_EQ(select_view_ids(*index, query), reference(all, query)) << "seed " << seed << " " << prefix;
    }
  }
}

}  // namespace
}  // namespace velmora
