/*
 * Checks the index through its public calls only: records go in by copied batch or by reference,
 * then come back as single copies, id lookups, folder totals, category positions, snapshots,
 * prefix queries and tree nodes. The small cases rest on one rule, that a record's id is its
 * position in insertion order, so expected results can be written out by hand. The deep-folder
 * case generates its folders and works out what to expect from level numbers. Most records are
 * split from a path by `entry_at`, which cuts at the last backslash.
 */
#include "index/result_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "index/query.h"
#include "index/test_entries.h"
#include "index/tree.h"

namespace velmora {
namespace {

using test::entry_at;

// The index lists its folders in no fixed order, so they are keyed by text here. Looking up a
// missing text with `[]` would add a zero total, which is why the tests check the map's size
// before they look folders up.
std::map<std::string, FolderTotal> folders_of(const ResultIndex& index) {
  std::map<std::string, FolderTotal> out;
  for (auto& [dir, t] : index_folder_totals(index)) out[dir] = t;
  return out;
}

TEST(ResultIndex, EmptyBatchChangesNothing) {
  auto index = make_result_index();
  index_insert_batch(*index, {});
  EXPECT_EQ(index_record_count(*index), 0u);
  EXPECT_TRUE(index_folder_totals(*index).empty());
  EXPECT_TRUE(index_category_positions(*index).empty());
  EXPECT_FALSE(index_entry(*index, 0).has_value());
}

TEST(ResultIndex, BatchesGetConsecutiveIdsInInsertionOrder) {
  auto index = make_result_index();
  std::vector<FileEntry> first = {entry_at("a.txt"), entry_at("b.txt"), entry_at("c.txt")};
  first[1].id = 77;  // an id set by the caller is overwritten
  index_insert_batch(*index, std::move(first));
  // The second batch continues the numbering of the first: d.txt gets id 3 and e.txt id 4.
  index_insert_batch(*index, {entry_at("d.txt"), entry_at("e.txt")});
  ASSERT_EQ(index_record_count(*index), 5u);
  const char* names[] = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  for (uint64_t id = 0; id < 5; ++id) {
    auto e = index_entry(*index, id);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->id, id);
    EXPECT_EQ(e->name, names[id]);
  }
  EXPECT_FALSE(index_entry(*index, 5).has_value());
}

// Folder texts are compared byte for byte. `Docs` and `docs` stay apart, and the path with two
// backslashes is cut at the last one, which leaves `Docs\` as a third folder. The file without a
// folder counts under the empty text. `Docs` sums its own two records across the batch, 10 + 5 =
// 15.
TEST(ResultIndex, FolderTotalsKeyOnExactDirectoryText) {
  auto index = make_result_index();
  index_insert_batch(*index,
                     {entry_at("Docs\\a.txt", 10), entry_at("docs\\b.txt", 20), entry_at("Docs\\\\c.txt", 30),
                      entry_at("Docs\\d.txt", 5), entry_at("root.txt", 7)});
  auto folders = folders_of(*index);
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders["Docs"].count, 2u);
  EXPECT_EQ(folders["Docs"].size, 15u);
  EXPECT_EQ(folders["docs"].count, 1u);
  EXPECT_EQ(folders["Docs\\"].count, 1u);
  EXPECT_EQ(folders[""].count, 1u);
  EXPECT_EQ(folders[""].size, 7u);
}

TEST(ResultIndex, CategoryListsHoldPositionsAscending) {
  auto index = make_result_index();
  index_insert_batch(*index,
                     {entry_at("a.jpg", 1, FileCategory::Image), entry_at("b.jpg", 1, FileCategory::Image)});
  auto cats = index_category_positions(*index);
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0].first, "image");
  index_insert_batch(
      *index, {entry_at("c.zip", 1, FileCategory::Archive), entry_at("d.jpg", 1, FileCategory::Image)});
  cats = index_category_positions(*index);
  // Keyed by name so that the order in which categories are listed does not matter. The positions
  // run on over both batches: a.jpg 0, b.jpg 1, c.zip 2, d.jpg 3, so the images are 0, 1 and 3.
  std::map<std::string, std::vector<uint32_t>> by_name(cats.begin(), cats.end());
  EXPECT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["image"], (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(by_name["archive"], (std::vector<uint32_t>{2}));
}

TEST(ResultIndex, RecordsComeBackUnchanged) {
  FileEntry full = entry_at("Users\\\xE5\xBC\xB5\xE4\xB8\x89\\Photo.JPG", 123456, FileCategory::Image);
  // Before 1970, so the sign has to survive storage.
  full.modified = -86400;
  full.created = 1700000000;
  full.deleted = true;
  full.origin = FileOrigin::Mft;
  full.confidence = 55;
  full.data_offset = 1048576;
  full.lba = 2048;
  full.mft_record = 42;
  full.compressed = true;
  full.fragmented = true;
  FileEntry carved =
      entry_at("$Carved\\\xE5\x9C\x96\xE7\x89\x87\\carved_000000100000.jpg", 9, FileCategory::Image);
  carved.origin = FileOrigin::Carved;
  carved.encrypted = true;
  // Zero is a real offset and sector here: both must come back as set values, not as absent ones.
  carved.data_offset = 0;
  carved.lba = 0;
  // A path that is not its folder joined with its name is kept as given.
  FileEntry odd = entry_at("x.txt");
  odd.path = "Elsewhere\\x.txt";
  FileEntry long_path =
      entry_at(std::string(600000, 'p') + "\\y.txt");  // longer than a shared text block quarter
  auto index = make_result_index();
  index_insert_batch(*index, {full, carved, odd, long_path});
  const FileEntry* expected[] = {&full, &carved, &odd, &long_path};
  for (uint64_t id = 0; id < 4; ++id) {
    FileEntry want = *expected[id];
    // The id is the one field the insert assigns; everything else must equal what was handed in.
    want.id = id;
    EXPECT_EQ(index_entry(*index, id), want) << id;
  }
}

TEST(ResultIndex, EntriesForIdsInIndexOrderEachOnce) {
  auto index = make_result_index();
  std::vector<FileEntry> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(entry_at("f" + std::to_string(i)));
  index_insert_batch(*index, std::move(batch));
  // Out of order, with a repeat and an id the index does not hold: the answer is 2, then 5 once,
  // and 999 is passed over.
  const uint64_t ids[] = {5, 2, 5, 999};
  auto got = entries_for_ids(*index, ids);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 2u);
  EXPECT_EQ(got[0].name, "f2");
  EXPECT_EQ(got[1].id, 5u);
  EXPECT_TRUE(entries_for_ids(*index, {}).empty());
}

TEST(ResultIndex, CopiesOutliveTheIndex) {
  auto index = make_result_index();
  index_insert_batch(*index, {entry_at("Some\\Folder\\kept.txt", 3)});
  auto copy = index_entry(*index, 0);
  auto many = entries_for_ids(*index, std::vector<uint64_t>{0});
  // Drops the only holder, which frees the index and its text blocks. The copies read below must
  // therefore own their texts.
  index.reset();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->path, "Some\\Folder\\kept.txt");
  EXPECT_EQ(copy->directory, "Some\\Folder");
  EXPECT_EQ(many.at(0).name, "kept.txt");
}

// 20,000 folders each inside the one before, a file in each, as a quick scan gives them for a crafted table:
// each text is its parent's and "\dN", starting again below "$Orphaned" once a text would pass 32,767
// units. The index keeps a folder as its parent and last component, so this costs it a few megabytes
// rather than the texts' 300; the texts, queries and tree still come back as from the whole texts.
TEST(ResultIndex, DeeplyNestedFoldersCostLittleAndComeBackWhole) {
  constexpr size_t kLevels = 20000;
  // One empty string to begin with, so the first level becomes `d0` with no backslash before it. A
  // level is kept as a chain and a length, since its folder text is the beginning of that chain;
  // storing each text whole would take hundreds of megabytes.
  std::vector<std::string> chains(1);
  struct Level {
    size_t chain;
    size_t length;
  };
  std::vector<Level> levels;
  std::vector<std::string> names;
  for (size_t i = 0; i < kLevels; ++i) {
    const std::string part = "d" + std::to_string(i);
    if (chains.back().size() + 1 + part.size() > 32767) chains.push_back("$Orphaned");
    if (!chains.back().empty()) chains.back() += '\\';
    chains.back() += part;
    levels.push_back({chains.size() - 1, chains.back().size()});
    names.push_back("f" + std::to_string(i) + ".txt");
  }
  // The parts add up to about 128,900 bytes, which fills three chains and most of a fourth. The
  // chains begin at levels 0, 5646, 10947 and 15626.
  ASSERT_GE(chains.size(), 4u);
  // Returns a view into `chains`, so it may only be used now that the chains have stopped growing.
  auto dir = [&](size_t i) { return std::string_view(chains[levels[i].chain]).substr(0, levels[i].length); };
  auto joined = [&](size_t i) { return std::string(dir(i)) + "\\" + names[i]; };

  // The yardstick for memory: as many folders and files, but with every folder at the top level.
  uint64_t flat_bytes = 0;
  {
    auto flat = make_result_index();
    std::vector<FileEntryRef> batch(kLevels);
    // Sized up front because the records hold views of these strings, which must stay in place
    // until the insert returns.
    std::vector<std::string> tops(kLevels);
    for (size_t i = 0; i < kLevels; ++i) {
      tops[i] = "d" + std::to_string(i);
      batch[i].name = names[i];
      batch[i].directory = tops[i];
      batch[i].ext = "txt";
      batch[i].path_joined = true;
    }
    index_insert_refs(*flat, batch);
    flat_bytes = index_memory_bytes(*flat);
  }

  for (const bool deepest_first : {false, true}) {
    SCOPED_TRACE(deepest_first ? "deepest first" : "parents first");
    // Deepest first, the first record of a chain makes the index add all of that folder's parents
    // before any of them holds a record. Both orders must give the same folders and answers.
    std::vector<size_t> order(kLevels);
    for (size_t i = 0; i < kLevels; ++i) order[i] = deepest_first ? kLevels - 1 - i : i;
    auto index = make_result_index();
    std::vector<FileEntryRef> batch;
    for (size_t i : order) {
      FileEntryRef r;
      r.name = names[i];
      r.directory = dir(i);
      r.ext = "txt";
      r.path_joined = true;
      r.size = i;
      batch.push_back(r);
      // Four full batches and a last one of 3616 records, so chains continue from one insert to
      // the next.
      if (batch.size() == 4096) {
        index_insert_refs(*index, batch);
        batch.clear();
      }
    }
    index_insert_refs(*index, batch);
    ASSERT_EQ(index_record_count(*index), kLevels);
    // No more than the same folders side by side, and a few megabytes.
    EXPECT_LT(index_memory_bytes(*index), uint64_t{16} << 20);
    EXPECT_LE(index_memory_bytes(*index), flat_bytes + (uint64_t{1} << 20));

    const IndexSnapshot snap = index_snapshot(*index);
    std::vector<uint32_t> pos_of(kLevels);
    std::string text;
    for (uint32_t pos = 0; pos < snap.count(); ++pos) {
      // `order` leads from position to level and `pos_of` back again; deepest first, position 0
      // holds level 19999.
      const size_t i = order[pos];
      pos_of[i] = pos;
      const StoredEntry& e = snap.entry(pos);
      text.clear();
      snap.append_directory(e, text);
      ASSERT_EQ(text, dir(i)) << i;
      if (i % 97 == 0) ASSERT_EQ(snap.path(e), joined(i)) << i;
    }
    const FileEntry copy = clone_file_entry(snap, pos_of[kLevels - 1]);
    EXPECT_EQ(copy.directory, dir(kLevels - 1));
    EXPECT_EQ(copy.path, joined(kLevels - 1));
    // The folders holding records and "$Orphaned", met only as a parent.
    EXPECT_EQ(snap.folder_count(), kLevels + 1);

    // A folder deep in the second chain: the prefix takes it and everything below it in its chain; with its
    // file's name begun, only that file; the same in upper case.
    size_t k = 1;
    while (levels[k].chain != 1) ++k;
    // Level 5646 opens the second chain, so this is 6646, well inside it. Levels of one chain are
    // consecutive, so `k` up to `chain_end` is this folder and everything below it.
    k += 1000;
    size_t chain_end = k;
    while (chain_end < kLevels && levels[chain_end].chain == 1) ++chain_end;
    // Turns a range of levels into the ascending positions a query should return. The sort is
    // needed because positions run against the levels when the deepest folder goes in first.
    auto positions = [&](size_t from, size_t to) {
      std::vector<uint64_t> out;
      for (size_t i = from; i < to; ++i) out.push_back(pos_of[i]);
      std::sort(out.begin(), out.end());
      return out;
    };
    std::string upper(dir(k));
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? char(c - 32) : c;
    struct PrefixCase {
      std::string prefix;
      std::vector<uint64_t> positions;
    };
    // Below the folder, `\f` can only begin its own file and `\d` only its one child folder. The
    // last prefix is in lower case and takes all chains after the first, which share one
    // `$Orphaned`.
    const PrefixCase prefixes[] = {
        {std::string(dir(k)), positions(k, chain_end)},
        {upper, positions(k, chain_end)},
        {std::string(dir(k)) + "\\f", positions(k, k + 1)},
        {std::string(dir(k)) + "\\d", positions(k + 1, chain_end)},
        {std::string(dir(k)) + "x", {}},
        {"$orphaned\\", positions(levels[k - 1000].chain == 1 ? k - 1000 : k, kLevels)},
    };
    for (const auto& c : prefixes) {
      Query q;
      q.pathPrefix = c.prefix;
      // Ids equal positions, so the two lists compare directly. The prefixes run to tens of
      // thousands of characters, so a failure prints only the length and the beginning.
      EXPECT_EQ(select_view_ids(*index, q), c.positions) << c.prefix.size() << " " << c.prefix.substr(0, 40);
    }

    // The tree: at the root the first chain's top and "$Orphaned"; below a deep folder its one child.
    const auto root = index_tree_children(*index, "");
    ASSERT_EQ(root.size(), 2u);
    // Levels count from 0, so the first level of the second chain is also the number of records in
    // the first: 5646. `$Orphaned` has the other 14354 and comes first, as children are sorted by
    // falling total.
    const size_t first_chain = k - 1000;
    EXPECT_EQ(root[1].path, "d0");
    EXPECT_EQ(root[1].totalCount, first_chain);
    EXPECT_EQ(root[0].path, "$Orphaned");
    EXPECT_EQ(root[0].fileCount, 0u);
    EXPECT_EQ(root[0].totalCount, kLevels - first_chain);
    EXPECT_TRUE(root[0].hasChildren);
    // The trailing backslash is dropped before the lookup, so this asks for the children of
    // `dir(k)` itself.
    const auto below = index_tree_children(*index, std::string(dir(k)) + "\\");
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0].path, dir(k + 1));
    EXPECT_EQ(below[0].name, "d" + std::to_string(k + 1));
    EXPECT_EQ(below[0].fileCount, 1u);
    // The folder's own record is left out: 10947 - 6646 - 1 = 4300 records at or below the child.
    EXPECT_EQ(below[0].totalCount, chain_end - k - 1);
    EXPECT_TRUE(below[0].hasChildren);
    uint64_t size = 0;
    // Each record's size was set to its level number.
    for (size_t i = k + 1; i < chain_end; ++i) size += i;
    EXPECT_EQ(below[0].totalSize, size);
    EXPECT_TRUE(index_tree_children(*index, dir(kLevels - 1)).empty());
  }
}

TEST(ResultIndex, FolderTotalsLeaveOutFoldersMetOnlyAsParents) {
  auto index = make_result_index();
  // The first path also brings in `a` and `a\b` as parents. `a\b` never gets a record and is not
  // listed; `a` is listed for y.txt alone, with size 2, because totals do not include the folders
  // below.
  index_insert_batch(*index, {entry_at("a\\b\\c\\x.txt", 4), entry_at("a\\y.txt", 2)});
  auto folders = folders_of(*index);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders["a\\b\\c"].count, 1u);
  EXPECT_EQ(folders["a"].size, 2u);
}

TEST(ResultIndex, MemoryCountGrowsWithRecords) {
  auto index = make_result_index();
  // Measured rather than taken as zero, since an index may hold memory before its first record.
  uint64_t empty = index_memory_bytes(*index);
  index_insert_batch(*index, {entry_at("a\\b.txt")});
  EXPECT_GT(index_memory_bytes(*index), empty);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(ResultIndex, RecordsHandedOverByReferenceMatchTheirCopies) {
  // The same records through both inserts: joined paths, a path that is not its folder and name, a root file.
  std::vector<FileEntry> entries = {test::entry_at("專案\\資料夾\\a.JPG", 10, FileCategory::Image),
                                    test::entry_at("b.txt", 20), test::entry_at("x\\y.bin", 5)};
  entries[0].deleted = true;
  entries[0].data_offset = 4096;
  entries[0].lba = 8;
  entries[0].mft_record = 64;
  entries[2].path = "x\\odd\\y.bin";  // kept as it is, not rebuilt from the folder
  std::vector<FileEntryRef> refs;
  for (const FileEntry& e : entries) {
    FileEntryRef r;
    r.name = e.name;
    r.directory = e.directory;
    r.ext = e.ext;
    r.path = e.path;
    // Only the third record has a path that differs from its folder and name, so only there is
    // `path` read; the others have theirs rebuilt.
    r.path_joined = &e != &entries[2];
    r.category = e.category;
    r.size = e.size;
    r.deleted = e.deleted;
    r.confidence = e.confidence;
    r.data_offset = e.data_offset;
    r.lba = e.lba;
    r.mft_record = e.mft_record;
    refs.push_back(r);
    EXPECT_EQ(file_entry_from_ref(r), e);
  }
  auto by_copy = make_result_index();
  auto by_ref = make_result_index();
  // Passes a copy. `refs` still points into the texts of `entries`, so moving them away here would
  // break the next insert.
  index_insert_batch(*by_copy, entries);
  index_insert_refs(*by_ref, refs);
  ASSERT_EQ(index_record_count(*by_ref), 3u);
  for (uint64_t id = 0; id < 3; ++id) EXPECT_EQ(index_entry(*by_ref, id), index_entry(*by_copy, id));
  const auto copied = folders_of(*by_copy), referenced = folders_of(*by_ref);
  ASSERT_EQ(referenced.size(), copied.size());
  // With equal sizes, finding each copied folder through `at` shows that both indexes hold the
  // same set.
  for (const auto& [dir, t] : copied) {
    EXPECT_EQ(referenced.at(dir).count, t.count) << dir;
    EXPECT_EQ(referenced.at(dir).size, t.size) << dir;
  }
  index_insert_refs(*by_ref, {});
  EXPECT_EQ(index_record_count(*by_ref), 3u);
}

}  // namespace
}  // namespace velmora
