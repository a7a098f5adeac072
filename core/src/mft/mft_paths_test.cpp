#include "mft/mft_paths.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

MftFileRecord file(uint64_t number, uint64_t parent, std::string name) {
  MftFileRecord r;
  r.attribute_count = 3;
  r.data_attribute = true;
  r.record_number = number;
  r.parent = parent;
  r.name = std::move(name);
  return r;
}

TEST(MftPaths, RebuildsFolderPaths) {
  DirectoryMap d;
  d[5] = {".", 5};
  d[30] = {"Users", 5};
  d[31] = {"Public", 30};
  d[40] = {"lost", 999};  // parent overwritten
  d[41] = {"child", 40};  // grandparent missing
  d[50] = {"self", 50};   // its own parent
  const FolderPaths p = rebuild_mft_paths(d);
  EXPECT_EQ(p.size(), d.size());
  EXPECT_EQ(p.at(5).path, "");
  EXPECT_EQ(p.at(31).path, "Users\\Public");
  EXPECT_EQ(p.at(31).chain, FolderChain::Root);
  EXPECT_EQ(p.at(40).path, "$Orphaned\\lost");
  EXPECT_EQ(p.at(41).path, "$Orphaned\\lost\\child");
  EXPECT_EQ(p.at(41).chain, FolderChain::Broken);
  EXPECT_EQ(p.at(50).path, "$Orphaned\\self");
  EXPECT_EQ(p.at(50).chain, FolderChain::Looped);

  EXPECT_EQ(mft_file_path(p, 5, "note.txt"), "note.txt");
  EXPECT_EQ(mft_file_path(p, 31, "note.txt"), "Users\\Public\\note.txt");
  EXPECT_EQ(mft_file_path(p, 41, "a.jpg"), "$Orphaned\\lost\\child\\a.jpg");
  EXPECT_EQ(mft_file_path(p, 777, "a.jpg"), "$Orphaned\\a.jpg");
  EXPECT_EQ(mft_file_path(p, 0, "[無名記錄 #1234]"), "$Orphaned\\[無名記錄 #1234]");
  EXPECT_EQ(mft_file_chain(p, 777), FolderChain::Broken);
  EXPECT_EQ(mft_file_chain(p, 5), FolderChain::Root);
}

// Every level is kept up to the longest path Windows opens; a chain that loops is cut where it comes back,
// and one longer than the limit keeps the nearest names that fit; both end under "$Orphaned\", whichever
// folder the rebuild meets first.
TEST(MftPaths, DeepChainsLoopsAndThePathLimit) {
  DirectoryMap d;
  for (uint64_t i = 0; i < 70; ++i) d[100 + i] = {"d" + std::to_string(i), i == 0 ? 5 : 99 + i};
  d[300] = {"lvl0", 301};  // a folder whose parent is its own child
  d[301] = {"lvl1", 300};
  d[302] = {"below", 301};
  // 200 levels of 200-character names: past 32,767 units at level 164.
  const std::string long_name(200, 'n');
  for (uint64_t i = 0; i < 200; ++i) d[1000 + i] = {long_name, i == 0 ? 5 : 999 + i};
  const FolderPaths p = rebuild_mft_paths(d);

  std::string deep;
  for (int i = 0; i < 70; ++i) deep += (i ? "\\d" : "d") + std::to_string(i);
  EXPECT_EQ(p.at(169).path, deep);
  EXPECT_EQ(p.at(169).chain, FolderChain::Root);
  EXPECT_EQ(p.at(300).path, "$Orphaned\\lvl1\\lvl0");
  EXPECT_EQ(p.at(301).path, "$Orphaned\\lvl0\\lvl1");
  EXPECT_EQ(p.at(302).path, "$Orphaned\\lvl0\\lvl1\\below");
  for (uint64_t n : {300, 301, 302}) EXPECT_EQ(p.at(n).chain, FolderChain::Looped) << n;

  EXPECT_EQ(p.at(1162).chain, FolderChain::Root);
  EXPECT_EQ(p.at(1162).path.size(), 163u * 201 - 1);
  for (uint64_t n : {1163, 1199}) {
    const FolderPath& cut = p.at(n);
    EXPECT_EQ(cut.chain, FolderChain::TooLong) << n;
    EXPECT_EQ(cut.path.rfind("$Orphaned\\" + long_name, 0), 0u) << n;
    EXPECT_LE(cut.path.size(), kMaxFolderPathUnits) << n;
    EXPECT_GT(cut.path.size() + 201, kMaxFolderPathUnits) << n;
  }
  for (bool deleted : {false, true}) {
    EXPECT_FALSE(chain_damaged(FolderChain::Root, deleted));
    EXPECT_TRUE(chain_damaged(FolderChain::Looped, deleted));
    EXPECT_TRUE(chain_damaged(FolderChain::TooLong, deleted));
    EXPECT_EQ(chain_damaged(FolderChain::Broken, deleted), !deleted);
  }
}

TEST(MftPaths, TrailingBackslashesOfAFolderPath) {
  FolderPaths p;
  p[9].path = "A\\\\";
  p[10].path = "\\\\";
  EXPECT_EQ(mft_file_path(p, 9, "x"), "A\\x");
  EXPECT_EQ(mft_file_path(p, 10, "x"), "x");
}

TEST(MftPaths, Confidence) {
  struct Case {
    const char* what;
    bool deleted, compressed, encrypted, list;
    size_t runs;
    bool resident;
    uint8_t expected;
  };
  const Case cases[] = {
      {"live, one run", false, false, false, false, 1, false, 100},
      {"deleted compressed, two runs", true, true, false, false, 2, false, 60},
      {"same with an attribute list", true, true, false, true, 2, false, 25},
      {"same with 9 runs", true, true, false, false, 9, false, 50},
      {"same with 65 runs", true, true, false, false, 65, false, 35},
      {"list and 65 runs", true, true, false, true, 65, false, 0},
      {"everything", true, true, true, true, 1, false, 0},
      {"encrypted", false, false, true, false, 1, false, 40},
      {"no runs", false, false, false, false, 0, false, 0},
      {"resident", true, true, true, true, 0, true, 100},
  };
  for (const Case& c : cases) {
    MftFileRecord r;
    r.deleted = c.deleted;
    r.compressed = c.compressed;
    r.encrypted = c.encrypted;
    r.has_attribute_list = c.list;
    r.runs.assign(c.runs, DataRun{DataRun::kAllocated, 1, 1});
    if (c.resident) r.resident_data.emplace();
    EXPECT_EQ(mft_confidence(r), c.expected) << c.what;
  }
}

TEST(MftPaths, CollectsFoldersAndFiles) {
  MftCollection c;
  c.geometry = {1048576, 4096, 512, 1000};
  auto dir = file(30, 5, "Docs");
  dir.is_directory = true;
  c.add(std::move(dir));
  auto later = file(30, 5, "Documents");  // a later record of the same number replaces the folder
  later.is_directory = true;
  c.add(std::move(later));

  auto sparse_then_data = file(64, 30, "photo.JPG");
  sparse_then_data.runs = {{DataRun::kSparse, 0, 4}, {DataRun::kAllocated, 100, 2}};
  sparse_then_data.deleted = true;
  c.add(std::move(sparse_then_data));

  auto only_sparse = file(65, 30, "hole.bin");
  only_sparse.runs = {{DataRun::kSparse, 0, 4}};
  c.add(std::move(only_sparse));

  auto outside = file(66, 30, "far.bin");
  outside.runs = {{DataRun::kAllocated, 999, 5}};
  c.add(std::move(outside));

  auto resident = file(67, 5, "tiny.txt");
  resident.resident_data.emplace(3, std::byte{'a'});
  c.add(std::move(resident));

  auto extension = file(68, 0, "[無名記錄 #68]");
  extension.base_record = 64;
  c.add(std::move(extension));

  MftFileRecord never_used;
  never_used.record_number = 69;
  never_used.deleted = true;
  c.add(std::move(never_used));

  EXPECT_EQ(c.processed, 8u);
  EXPECT_EQ(c.deleted, 1u);
  ASSERT_EQ(c.directories.size(), 1u);
  EXPECT_EQ(c.directories.at(30).name, "Documents");
  ASSERT_EQ(c.files.size(), 4u);
  EXPECT_EQ(c.files[0].data_offset, 1048576u + 100u * 4096u);
  EXPECT_EQ(c.files[0].lba, (1048576u + 100u * 4096u) / 512u);
  EXPECT_EQ(c.files[0].confidence, 85);
  EXPECT_FALSE(c.files[1].data_offset);
  EXPECT_FALSE(c.files[1].lba);
  EXPECT_EQ(c.files[1].confidence, 100);
  EXPECT_FALSE(c.files[2].data_offset) << "a run reaching past the volume has no place on the disk";
  EXPECT_FALSE(c.files[3].data_offset);
  EXPECT_EQ(c.files[3].confidence, 100);

  const FolderPaths paths = rebuild_mft_paths(c.directories);
  FileEntry photo = mft_file_entry(paths, std::move(c.files[0]));
  EXPECT_EQ(photo.name, "photo.JPG");
  EXPECT_EQ(photo.path, "Documents\\photo.JPG");
  EXPECT_EQ(photo.directory, "Documents");
  EXPECT_EQ(photo.ext, "jpg");
  EXPECT_EQ(photo.category, FileCategory::Image);
  EXPECT_TRUE(photo.deleted);
  EXPECT_EQ(photo.origin, FileOrigin::Mft);
  EXPECT_EQ(photo.mft_record, 64u);
  EXPECT_EQ(photo.id, 0u);

  FileEntry tiny = mft_file_entry(paths, std::move(c.files[3]));
  EXPECT_EQ(tiny.path, "tiny.txt");
  EXPECT_EQ(tiny.directory, "");
}

TEST(MftPaths, Extensions) {
  struct Case {
    const char* name;
    const char* ext;
  };
  const Case cases[] = {
      {".bashrc", "bashrc"}, {"README", ""},           {"Photo.JPG", "jpg"}, {"archive.tar.GZ", "gz"},
      {"trailing.", ""},     {"ΣΟΦΙΑ.ΤΕΛΟΣ", "τελος"}, {"İ.İ", "i\xCC\x87"},
  };
  for (const Case& c : cases) {
    MftFoundFile f;
    f.name = c.name;
    f.parent = 5;
    EXPECT_EQ(mft_file_entry({}, std::move(f)).ext, c.ext) << c.name;
  }
}

TEST(MftPaths, OrphanDirectory) {
  // A path whose only backslash is its first character has no directory.
  FolderPaths p;
  MftFoundFile f;
  f.name = "x";
  f.parent = 3;
  p[3].path = "\\";
  EXPECT_EQ(mft_file_entry(p, std::move(f)).directory, "");
  MftFoundFile g;
  g.name = "y";
  g.parent = 1234;
  const FileEntry e = mft_file_entry(p, std::move(g));
  EXPECT_EQ(e.path, "$Orphaned\\y");
  EXPECT_EQ(e.directory, "$Orphaned");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(MftPaths, NameFromAnExtensionRecord) {
  MftCollection c;
  c.geometry = {0, 4096, 512};
  MftFileRecord base = file(97, 0, "[無名記錄 #97]");
  base.has_attribute_list = true;
  base.runs = {{DataRun::kAllocated, 10, 1}};
  c.add(std::move(base));
  MftFileRecord named = file(40, 0, "[無名記錄 #40]");
  named.named = false;
  c.add(std::move(named));  // a base record without any name stays as it is
  MftFileRecord ext = file(100, 30, "Scattered.bin");
  ext.named = true;
  ext.base_record = 97;
  c.add(std::move(ext));
  MftFileRecord dir = file(30, 5, "Data");
  dir.is_directory = true;
  dir.named = true;
  c.add(std::move(dir));

  c.resolve_extension_names();
  ASSERT_EQ(c.files.size(), 2u);
  const FolderPaths paths = rebuild_mft_paths(c.directories);
  EXPECT_EQ(mft_file_entry(paths, std::move(c.files[0])).path, "Data\\Scattered.bin");
  EXPECT_EQ(mft_file_entry(paths, std::move(c.files[1])).path, "$Orphaned\\[無名記錄 #40]");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(MftPaths, DirectoryOfNamesWithABackslashAndFoldersWithATrailingOne) {
  FolderPaths p;
  p[30].path = "Docs\\";
  struct Case {
    uint64_t parent;
    const char* name;
    const char* path;
    const char* directory;
  };
  const Case cases[] = {
      {30, "x.TXT", "Docs\\x.TXT", "Docs"},
      {30, "a\\b.txt", "Docs\\a\\b.txt", "Docs\\a"},  // a damaged name: the directory is cut from the path
      {5, "\\c.txt", "\\c.txt", ""},
      {77, "d\\e", "$Orphaned\\d\\e", "$Orphaned\\d"},
  };
  for (const Case& c : cases) {
    MftFoundFile f;
    f.name = c.name;
    f.parent = c.parent;
    const FileEntry e = mft_file_entry(p, f);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.directory, c.directory) << c.path;
    EXPECT_EQ(e.path, mft_file_path(p, c.parent, c.name));
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(MftPaths, SizesStayWithinWhatTheRunsHoldAndDamageLowersTheConfidence) {
  MftCollection c;
  c.geometry = {1048576, 4096, 512, 1000};
  const std::vector<DataRun> two = {{DataRun::kAllocated, 100, 2}};
  auto stream = [&](uint64_t number, const char* name, uint64_t size, uint64_t allocated,
                    bool deleted = false) {
    MftFileRecord r = file(number, 5, name);
    r.named = true;
    r.runs = two;
    r.size = size;
    r.allocated_size = allocated;
    r.deleted = deleted;
    return r;
  };
  c.add(stream(40, "whole.bin", 8000, 8192));
  c.add(stream(41, "corrupt size.bin", ~uint64_t{0} - 4095, 8192));
  c.add(stream(42, "table claim.bin", uint64_t{1} << 60, uint64_t{1} << 60));
  MftFileRecord cut = stream(43, "cut.bin", 100'000, 102'400, true);
  cut.runs_cut = true;
  c.add(std::move(cut));
  c.add(stream(44, "short runs.bin", 100'000, 102'400));

  // Slots a fresh volume keeps in reserve: only standard information, no name, no data.
  for (uint64_t n = 16; n < 24; ++n) {
    MftFileRecord slot;
    slot.record_number = n;
    slot.attribute_count = 1;
    slot.deleted = true;
    slot.name = "[無名記錄 #0]";
    c.add(std::move(slot));
  }
  // Without a name but with data, or with an attribute list that may name it, a record is still a file.
  MftFileRecord nameless = file(45, 0, "[無名記錄 #45]");
  nameless.deleted = true;
  c.add(std::move(nameless));

  struct Expected {
    const char* name;
    uint64_t size;
    uint8_t confidence;
  };
  const Expected expected[] = {
      {"whole.bin", 8000, 100},        {"corrupt size.bin", 8192, 50},
      {"table claim.bin", 8192, 50},   {"cut.bin", 100'000, 43},  // deleted (85), halved and rounded up
      {"short runs.bin", 100'000, 50}, {"[無名記錄 #45]", 0, 0},
  };
  ASSERT_EQ(c.files.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(c.files[i].name, expected[i].name);
    EXPECT_EQ(c.files[i].size, expected[i].size) << expected[i].name;
    EXPECT_EQ(c.files[i].confidence, expected[i].confidence) << expected[i].name;
  }
  EXPECT_EQ(c.processed, 14u);
  EXPECT_EQ(c.deleted, 2u) << "the reserved slots are not deleted files";
}

}  // namespace
}  // namespace velmora
