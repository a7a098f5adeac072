#include "index/result_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "index/test_entries.h"

namespace velmora {
namespace {

using test::entry_at;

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
  std::map<std::string, std::vector<uint32_t>> by_name(cats.begin(), cats.end());
  EXPECT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["image"], (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_EQ(by_name["archive"], (std::vector<uint32_t>{2}));
}

TEST(ResultIndex, RecordsComeBackUnchanged) {
  FileEntry full = entry_at("Users\\\xE5\xBC\xB5\xE4\xB8\x89\\Photo.JPG", 123456, FileCategory::Image);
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
    want.id = id;
    EXPECT_EQ(index_entry(*index, id), want) << id;
  }
}

TEST(ResultIndex, EntriesForIdsInIndexOrderEachOnce) {
  auto index = make_result_index();
  std::vector<FileEntry> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(entry_at("f" + std::to_string(i)));
  index_insert_batch(*index, std::move(batch));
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
  index.reset();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->path, "Some\\Folder\\kept.txt");
  EXPECT_EQ(copy->directory, "Some\\Folder");
  EXPECT_EQ(many.at(0).name, "kept.txt");
}

TEST(ResultIndex, MemoryCountGrowsWithRecords) {
  auto index = make_result_index();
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
  index_insert_batch(*by_copy, entries);
  index_insert_refs(*by_ref, refs);
  ASSERT_EQ(index_record_count(*by_ref), 3u);
  for (uint64_t id = 0; id < 3; ++id) EXPECT_EQ(index_entry(*by_ref, id), index_entry(*by_copy, id));
  const auto copied = folders_of(*by_copy), referenced = folders_of(*by_ref);
  ASSERT_EQ(referenced.size(), copied.size());
  for (const auto& [dir, t] : copied) {
    EXPECT_EQ(referenced.at(dir).count, t.count) << dir;
    EXPECT_EQ(referenced.at(dir).size, t.size) << dir;
  }
  index_insert_refs(*by_ref, {});
  EXPECT_EQ(index_record_count(*by_ref), 3u);
}

}  // namespace
}  // namespace velmora
