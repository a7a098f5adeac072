#include "mft/mft_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "mft/cluster_bitmap.h"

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

// Every level is kept up to the longest path Windows opens. A chain that loops is cut above its member with
// the lowest record number, and one that would pass the limit starts again where it would: both start under
// "$Orphaned\", and the folders below build on them.
TEST(MftPaths, DeepChainsLoopsAndThePathLimit) {
  DirectoryMap d;
  for (uint64_t i = 0; i < 70; ++i) d[100 + i] = {"d" + std::to_string(i), i == 0 ? 5 : 99 + i};
  d[300] = {"lvl0", 301};  // a folder whose parent is its own child
  d[301] = {"lvl1", 300};
  d[302] = {"below", 301};
  // 400 levels of 200-character names: past 32,767 units at level 164, and again 162 levels below.
  const std::string long_name(200, 'n');
  for (uint64_t i = 0; i < 400; ++i) d[1000 + i] = {long_name, i == 0 ? 5 : 999 + i};
  const FolderPaths p = rebuild_mft_paths(d);

  std::string deep;
  for (int i = 0; i < 70; ++i) deep += (i ? "\\d" : "d") + std::to_string(i);
  EXPECT_EQ(p.at(169).path, deep);
  EXPECT_EQ(p.at(169).chain, FolderChain::Root);
  EXPECT_EQ(p.at(300).path, "$Orphaned\\lvl0");
  EXPECT_EQ(p.at(301).path, "$Orphaned\\lvl0\\lvl1");
  EXPECT_EQ(p.at(302).path, "$Orphaned\\lvl0\\lvl1\\below");
  for (uint64_t n : {300, 301, 302}) EXPECT_EQ(p.at(n).chain, FolderChain::Looped) << n;

  // "$Orphaned" and `names` of the long names, or the root's chain of them.
  auto long_names = [&](const char* head, size_t names) {
    std::string s = head;
    for (size_t i = 0; i < names; ++i) s += (s.empty() ? "" : "\\") + long_name;
    return s;
  };
  struct Case {
    uint64_t folder;
    std::string path;
    FolderChain chain;
  };
  const Case cases[] = {
      {1162, long_names("", 163), FolderChain::Root},
      {1163, long_names("$Orphaned", 1), FolderChain::TooLong},  // starts again
      {1199, long_names("$Orphaned", 37), FolderChain::TooLong},
      {1324, long_names("$Orphaned", 162), FolderChain::TooLong},  // 9 + 162 * 201 units: the most that fit
      {1325, long_names("$Orphaned", 1), FolderChain::TooLong},    // and again
      {1399, long_names("$Orphaned", 75), FolderChain::TooLong},
  };
  for (const Case& c : cases) {
    const FolderPath got = p.at(c.folder);
    EXPECT_EQ(got.path, c.path) << c.folder;
    EXPECT_EQ(got.chain, c.chain) << c.folder;
    EXPECT_EQ(got.units, c.path.size()) << c.folder;
  }
  EXPECT_EQ(p.at(1324).units, 9u + 162 * 201);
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

  c.resolve_extension_records();
  ASSERT_EQ(c.files.size(), 2u);
  const FolderPaths paths = rebuild_mft_paths(c.directories);
  EXPECT_EQ(mft_file_entry(paths, std::move(c.files[0])).path, "Data\\Scattered.bin");
  EXPECT_EQ(mft_file_entry(paths, std::move(c.files[1])).path, "$Orphaned\\[無名記錄 #40]");
}

// A record read again is the file the scan saw only with its name, its in-use state and its sequence number
// all as they were; what changed decides what the reason says. The sequence is kept from the scan through the
// found-file record.
TEST(MftPaths, ARecordReadAgainIsJudgedByItsNameStateAndSequence) {
  MftFileRecord at_scan = file(69, 5, "report.txt");
  at_scan.named = true;
  at_scan.deleted = true;
  at_scan.sequence = 2;
  const DirectoryMap no_folders;
  const FileEntry found =
      mft_file_entry(rebuild_mft_paths(no_folders), make_found_file(at_scan, at_scan.name, {0, 4096, 512}));
  ASSERT_EQ(found.mft_sequence, std::optional<uint16_t>(2));
  FileEntry unknown_sequence = found;
  unknown_sequence.mft_sequence.reset();

  struct Case {
    const char* what;
    const FileEntry& found;
    std::string name;
    bool named;
    bool list;  // the record carries an attribute list
    bool deleted;
    uint16_t sequence;
    const char* reason;  // nullptr: still the file
  };
  const Case cases[] = {
      {"unchanged", found, "report.txt", true, false, true, 2, nullptr},
      {"another name", found, "other.doc", true, false, true, 2,
       "MFT 記錄 #69 已被新檔案「other.doc」佔用，原始內容已遺失"},
      {"taken under the same name", found, "report.txt", true, false, false, 2,
       "MFT 記錄 #69 在掃描後已被新檔案「report.txt」佔用，原始內容已遺失"},
      {"used and let go again", found, "report.txt", true, false, true, 3,
       "MFT 記錄 #69 在掃描後曾被其他檔案使用又刪除，原始內容已遺失"},
      {"name in an extension record, unchanged", found, "[無名記錄 #69]", false, true, true, 2, nullptr},
      {"name in an extension record, taken", found, "[無名記錄 #69]", false, true, false, 2,
       "MFT 記錄 #69 在掃描後已被其他檔案佔用，原始內容已遺失"},
      {"no sequence from the scan, same state", unknown_sequence, "report.txt", true, false, true, 9,
       nullptr},
      {"no sequence from the scan, in use now", unknown_sequence, "report.txt", true, false, false, 9,
       "MFT 記錄 #69 在掃描後已被新檔案「report.txt」佔用，原始內容已遺失"},
  };
  for (const Case& c : cases) {
    MftFileRecord now = at_scan;
    now.name = c.name;
    now.named = c.named;
    now.has_attribute_list = c.list;
    now.deleted = c.deleted;
    now.sequence = c.sequence;
    const std::optional<std::string> reason = record_changed_since_scan(c.found, now);
    EXPECT_EQ(reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt) << c.what;
  }
  // A file in use at the scan and deleted since is told so.
  FileEntry live = found;
  live.deleted = false;
  MftFileRecord deleted_since = at_scan;
  deleted_since.sequence = 3;
  EXPECT_EQ(record_changed_since_scan(live, deleted_since),
            std::optional<std::string>("MFT 記錄 #69 的檔案在掃描後已被刪除，請重新掃描後再還原"));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A file whose base record filled up keeps its data attribute, first piece included, in extension records,
// which the table may hold before or after the base: the scan lists it with the size, confidence and data
// place of the whole stream, and leaves out the pieces of an earlier file that held the base's slot.
TEST(MftPaths, DataInExtensionRecordsIsTheFilesWholeStream) {
  MftCollection c;
  c.geometry = {1048576, 4096, 512, 1'000'000};
  auto piece = [](uint64_t number, uint64_t base, uint16_t base_sequence, uint64_t vcn,
                  std::vector<DataRun> runs) {
    MftFileRecord e = file(number, 0, "[無名記錄 #" + std::to_string(number) + "]");
    e.named = false;
    e.base_record = base;
    e.base_sequence = base_sequence;
    e.data_first_vcn = vcn;
    e.runs = std::move(runs);
    return e;
  };
  MftFileRecord head = piece(30, 67, 2, 0, {{DataRun::kAllocated, 5000, 10}});
  head.stream_head = true;
  head.size = 1'228'800;
  head.allocated_size = 1'228'800;
  head.initialized_size = 1'228'800;
  std::vector<DataRun> later;
  for (uint64_t i = 0; i < 290; ++i) later.push_back({DataRun::kAllocated, 6000 + 2 * i, 1});
  MftFileRecord stale = piece(31, 67, 1, 0, {{DataRun::kAllocated, 9000, 300}});
  stale.stream_head = true;
  stale.size = 1'228'800 * 2;
  stale.allocated_size = stale.size;
  c.add(std::move(head));   // the first piece, before its base
  c.add(std::move(stale));  // left by the file that held record 67 before
  MftFileRecord base = file(67, 5, "target.bin");
  base.named = true;
  base.sequence = 2;
  base.has_attribute_list = true;
  base.data_attribute = false;
  c.add(std::move(base));
  c.add(piece(90, 67, 2, 10, later));  // the rest, after it
  ASSERT_EQ(c.files.size(), 1u);
  EXPECT_EQ(c.files[0].size, 0u);  // until the whole table is read

  c.resolve_extension_records();
  const MftFoundFile& f = c.files[0];
  EXPECT_EQ(f.size, 1'228'800u);
  EXPECT_EQ(f.data_offset, 1048576u + 5000u * 4096u);
  MftFileRecord whole;
  whole.has_attribute_list = true;
  whole.runs = {{DataRun::kAllocated, 5000, 10}};
  whole.runs.insert(whole.runs.end(), later.begin(), later.end());
  EXPECT_EQ(f.confidence, mft_confidence(whole));  // 291 runs and an attribute list
  EXPECT_EQ(f.confidence, 40);
  EXPECT_EQ(f.name, "target.bin");
  EXPECT_EQ(f.parent, 5u);
  EXPECT_TRUE(f.named);

  // Deleted, its clusters are judged against the volume's bitmap across all its pieces: the later piece's
  // clusters are in use again, the first piece's are still free.
  std::vector<std::byte> bits(1'000'000 / 8);
  for (uint64_t c = 6000; c < 6000 + 2 * 290; ++c) bits[c / 8] |= std::byte{1} << (c % 8);
  const ClusterBitmap clusters(std::move(bits), 1'000'000);
  MftCollection d;
  d.geometry = c.geometry;
  d.geometry.clusters = &clusters;
  MftFileRecord deleted_head = piece(30, 67, 2, 0, {{DataRun::kAllocated, 5000, 10}});
  deleted_head.stream_head = true;
  deleted_head.size = deleted_head.allocated_size = 1'228'800;
  deleted_head.deleted = true;
  d.add(std::move(deleted_head));
  MftFileRecord deleted_base = file(67, 5, "target.bin");
  deleted_base.named = true;
  deleted_base.sequence = 3;  // counted on when it was freed
  deleted_base.deleted = true;
  deleted_base.has_attribute_list = true;
  d.add(std::move(deleted_base));
  MftFileRecord deleted_rest = piece(90, 67, 2, 10, later);
  deleted_rest.deleted = true;
  d.add(std::move(deleted_rest));
  d.resolve_extension_records();
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_EQ(d.files[0].size, 1'228'800u);
  EXPECT_EQ(d.files[0].reused_percent, 290 * 100 / 300);
}

TEST(MftPaths, ASystemCompressedFileIsRatedByItsCompressedStreamWhereverItsRecordsHoldIt) {
  MftCollection c;
  c.geometry = {1048576, 4096, 512, 1'000'000};
  auto sparse_file = [](uint64_t number, const char* name) {
    MftFileRecord f = file(number, 5, name);
    f.named = true;
    f.stream_head = true;
    f.size = 40'000;
    f.allocated_size = 40'960;
    f.initialized_size = 0;
    f.runs = {{DataRun::kSparse, 0, 10}};
    return f;
  };
  std::vector<std::byte> value(24);
  value[0] = std::byte{0x17};
  value[3] = std::byte{0x80};  // 0x80000017
  auto wof_piece = [](uint64_t first_vcn, std::vector<DataRun> runs) {
    MftFileRecord w;
    w.data_first_vcn = first_vcn;
    w.stream_head = first_vcn == 0;
    w.size = w.allocated_size = 3 * 4096;
    w.runs = std::move(runs);
    return w;
  };
  // All in the base record.
  MftFileRecord own = sparse_file(70, "own.dll");
  own.has_reparse_point = own.reparse_value_known = true;
  own.reparse_tag = kReparseTagSystemCompressed;
  own.reparse_value = value;
  own.wof_stream.push_back(wof_piece(0, {{DataRun::kAllocated, 800, 3}}));
  c.add(std::move(own));
  // The reparse point and the compressed stream moved into an extension record of a full base.
  MftFileRecord base = sparse_file(71, "moved.dll");
  base.sequence = 4;
  base.has_attribute_list = true;
  c.add(std::move(base));
  MftFileRecord ext = file(95, 0, "[無名記錄 #95]");
  ext.named = false;
  ext.data_attribute = true;
  ext.base_record = 71;
  ext.base_sequence = 4;
  ext.has_reparse_point = ext.reparse_value_known = true;
  ext.reparse_tag = kReparseTagSystemCompressed;
  ext.reparse_value = value;
  ext.wof_stream.push_back(wof_piece(0, {{DataRun::kAllocated, 900, 3}}));
  c.add(std::move(ext));
  c.resolve_extension_records();
  ASSERT_EQ(c.files.size(), 2u);
  for (const MftFoundFile& f : c.files) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_EQ(f.data_place, DataPlace::SystemCompressed);
    EXPECT_EQ(f.size, 40'000u);
    EXPECT_EQ(f.elsewhere_percent, 0);
  }
  EXPECT_EQ(c.files[0].data_offset, 1048576u + 800u * 4096u);
  EXPECT_EQ(c.files[0].confidence, 100);
  EXPECT_EQ(c.files[1].data_offset, 1048576u + 900u * 4096u);
  EXPECT_EQ(c.files[1].confidence, 100 - 35);  // an attribute list
}

TEST(MftPaths, AnExtensionRecordIsHeldAsJoinStreamPiecesReadsIt) {
  MftFileRecord r;
  r.record_number = 0x0000'1234'5678'9ABCull;
  r.base_record = 0x0000'FFFF'0000'0001ull;
  r.base_sequence = 0xFFFE;
  r.size = UINT64_MAX - 7;
  r.allocated_size = uint64_t{1} << 40;
  r.data_first_vcn = 12;
  r.compression_unit = 4;
  r.deleted = r.data_attribute = r.encrypted = r.runs_cut = r.stream_conflict = true;
  // Far forward and back again, sparse, missing and reused stretches, counts of every width.
  r.runs = {{DataRun::kAllocated, 0x00FF'FFFF'FFFF'FFFFull, 1},
            {DataRun::kAllocated, 3, UINT64_MAX},
            {DataRun::kSparse, 0, 0x80},
            {DataRun::kMissing, 0, 7},
            {DataRun::kAllocated, 3, 0x7F},
            {DataRun::kReused, 0, 1},
            {DataRun::kAllocated, 0x7FFF'FFFF'FFFF'FFFFull, 2}};
  r.run_pieces = {{12, 0, 3}, {40, 4, 3}};
  MftFileRecord head;
  head.base_record = 9;
  head.stream_head = head.resident = head.compressed = head.stream_compressed = true;
  head.size = 700;
  head.initialized_size = 0;
  HeldStreamPieces held;
  held.add(r);
  held.add(head);
  ASSERT_EQ(held.size(), 2u);
  for (size_t i = 0; i < held.size(); ++i) {
    const MftFileRecord& was = i == 0 ? r : head;
    const MftFileRecord now = held.unpack(i);
    EXPECT_EQ(held.record_number(i), was.record_number);
    EXPECT_EQ(held.base_record(i), was.base_record);
    EXPECT_EQ(now.runs, was.runs) << i;
    EXPECT_EQ(now.run_pieces, was.run_pieces) << i;
    const auto fields = [](const MftFileRecord& x) {
      return std::tuple(x.record_number, x.base_record, x.base_sequence, x.size, x.allocated_size,
                        x.initialized_size, x.data_first_vcn, x.compression_unit, x.deleted, x.data_attribute,
                        x.compressed, x.encrypted, x.runs_cut, x.stream_head, x.resident, x.stream_conflict,
                        x.stream_compressed);
    };
    EXPECT_TRUE(fields(now) == fields(was)) << i;
  }
}

TEST(MftPaths, ABaseGathersOnlyThePiecesItCanAskFor) {
  const uint64_t kBase = 40;
  auto piece = [](uint64_t number, uint64_t base) {
    MftFileRecord e = file(number, 0, "");
    e.named = false;
    e.base_record = base;
    e.base_sequence = 1;
    e.data_first_vcn = number;  // one cluster each, the stream's cluster n in record n
    e.runs = {{DataRun::kAllocated, 10'000 + number, 1}};
    return e;
  };
  auto base_record = [&](std::vector<uint64_t> names) {
    MftFileRecord b = file(kBase, 5, "big.bin");
    b.named = true;
    b.sequence = 1;
    b.has_attribute_list = true;
    for (uint64_t n : names) b.data_pieces.push_back({n, n});
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint64_t> listed;  // records the base's list names; empty: a list not at hand
    bool base_first;
    uint64_t extensions;  // records 1..n continue the base, each a cluster of it
    uint64_t held_after;  // extension records held once the table is read (before the join)
  };
  const uint64_t many = kMaxDataPieces + 100;
  std::vector<uint64_t> three = {2, 3, 5};
  Case cases[] = {
      {"its list first: only what it names", three, true, 6, 3},
      {"its list after: all held, only what it names joined", three, false, 6, 6},
      {"no list at hand, more than a base may gather", {}, true, many, many},
  };
  for (const Case& c : cases) {
    MftCollection m;
    m.geometry = {1048576, 4096, 512, 1'000'000};
    if (c.base_first) m.add(base_record(c.listed));
    for (uint64_t n = 1; n <= c.extensions; ++n) m.add(piece(n < kBase ? n : n + 1, kBase));
    m.add(piece(7, kBase + 1));  // another base's
    if (!c.base_first) m.add(base_record(c.listed));
    EXPECT_EQ(m.extension_pieces.size(), c.held_after + 1) << c.what;
    m.resolve_extension_records();
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.extension_pieces.size(), 0u);
    // The stream begins with the first piece joined: what the list names, or any piece without it.
    const uint64_t first = c.listed.empty() ? 1 : c.listed[0];
    EXPECT_EQ(m.files[0].data_offset, 1048576u + (10'000u + first) * 4096u) << c.what;
  }
}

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

namespace velmora {
namespace {

uint32_t units_of(std::string_view text) {
  uint32_t n = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    n += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
  }
  return n;
}

// The rules of folder paths followed one folder at a time, however slowly: what the rebuilt table must give.
class PathModel {
 public:
  explicit PathModel(const DirectoryMap& d) : d_(d) {}

  FolderPath at(uint64_t n) {
    if (n == kRootFolderRecord) return {};
    if (auto known = memo_.find(n); known != memo_.end()) return known->second;
    auto dir = d_.find(n);
    if (dir == d_.end()) return {"$Orphaned", FolderChain::Broken, 9};
    FolderPath p;
    if (lowest_of_loop(n) == n) {
      p = start(dir->second.name, FolderChain::Looped);
    } else {
      // The parent: up to the root, to a folder not in the table, or round a loop to its lowest member.
      const FolderPath parent = at(dir->second.parent);
      const uint32_t units = parent.units + (parent.path.empty() ? 0 : 1) + units_of(dir->second.name);
      if (units > kMaxFolderPathUnits) {
        p = start(dir->second.name,
                  parent.chain == FolderChain::Looped ? FolderChain::Looped : FolderChain::TooLong);
      } else {
        p = {parent.path + (parent.path.empty() ? "" : "\\") + dir->second.name, parent.chain, units};
      }
    }
    return memo_[n] = p;
  }

 private:
  // The member with the lowest record number of the loop through `n`; nothing when `n` is on no loop.
  std::optional<uint64_t> lowest_of_loop(uint64_t n) const {
    uint64_t m = n, lowest = n;
    for (size_t k = 0; k < d_.size(); ++k) {
      auto it = d_.find(m);
      if (it == d_.end() || it->second.parent == kRootFolderRecord) return std::nullopt;
      m = it->second.parent;
      if (m == n) return lowest;
      lowest = std::min(lowest, m);
    }
    return std::nullopt;
  }
  static FolderPath start(const std::string& name, FolderChain chain) {
    return {"$Orphaned\\" + name, chain, 10 + units_of(name)};
  }

  const DirectoryMap& d_;
  std::map<uint64_t, FolderPath> memo_;
};

// Random tables of deep chains, loops, broken chains, empty names, long names and names beyond the BMP (the
// seeds give chains of all four ends): the paths kept as text, those joined on request and the model agree
// byte for byte, and so do the files in them.
TEST(MftPaths, KeptAndJoinedPathsFollowTheRules) {
  const std::string pieces[] = {"", "é", "\xF0\x9F\x98\x80", "a\\b", "x"};
  for (const uint32_t seed : {1u, 5u, 7u, 8u}) {
    std::mt19937 rng(seed);
    DirectoryMap d;
    d[5] = {".", 5};
    constexpr uint64_t kFirst = 100, kCount = 3000;
    for (uint64_t i = 0; i < kCount; ++i) {
      const uint32_t r = rng() % 1000;
      uint64_t parent = kFirst + rng() % kCount;  // anywhere: loops
      if (r < 3 || i == 0) {
        parent = 5;
      } else if (r < 6) {
        parent = 99999;  // a record the table no longer holds
      } else if (r < 995) {
        parent = kFirst + i - 1 - rng() % std::min<uint64_t>(i, 4);  // deep chains
      }
      std::string name;
      const uint32_t kind = rng() % 20;
      if (kind < 8) {
        name.assign(1 + rng() % 12, static_cast<char>('a' + rng() % 26));
      } else if (kind < 18) {
        name.assign(150 + rng() % 106, 'n');
      } else if (kind == 18) {
        for (int k = 0; k < 6; ++k) name += pieces[rng() % std::size(pieces)];
      }
      d[kFirst + i] = {name, parent};
    }
    PathModel model(d);
    FolderPaths hand;  // the model's paths set as whole texts
    for (const auto& [n, dir] : d) hand[n] = model.at(n);
    for (const size_t kept : {size_t{0}, size_t{20'000}, kept_path_bytes(d.size())}) {
      const FolderPaths p = rebuild_mft_paths(d, kept);
      ASSERT_EQ(p.size(), d.size());
      MftBatchTexts texts;
      for (const auto& [n, dir] : d) {
        const FolderPath want = hand.at(n), got = p.at(n);
        ASSERT_EQ(got.path, want.path) << seed << " " << kept << " " << n;
        ASSERT_EQ(got.chain, want.chain) << n;
        ASSERT_EQ(got.units, want.units) << n;
        for (const char* name : {"f.TXT", "g\\h"}) {
          MftFoundFile f;
          f.name = name;
          f.parent = n;
          FolderChain chain{}, want_chain{};
          const FileEntry e = file_entry_from_ref(mft_file_entry_ref(p, f, texts, &chain));
          const FileEntry w = file_entry_from_ref(mft_file_entry_ref(hand, f, texts, &want_chain));
          ASSERT_EQ(e.path, w.path) << n;
          ASSERT_EQ(e.directory, w.directory) << n;
          ASSERT_EQ(chain, want_chain) << n;
        }
        texts.clear();
      }
    }
  }
}

// A damaged table that nests 60,000 folders and closes a loop of 20,000: the chains start again each time
// they would pass the path limit, yet what the paths hold stays a few megabytes (not a path limit's worth
// for each folder), and the rebuild with the hand-over of their files takes well under a second of processor
// time.
TEST(MftPaths, DeepChainsAndLongLoopsHoldLittleMemory) {
  DirectoryMap d;
  constexpr uint64_t kDepth = 60'000, kLoop = 20'000, kLoopFirst = 100'000;
  for (uint64_t i = 0; i < kDepth; ++i) d[100 + i] = {"a", i == 0 ? 5 : 99 + i};
  auto loop_name = [](uint64_t j) { return "L" + std::to_string(j); };
  for (uint64_t j = 0; j < kLoop; ++j) d[kLoopFirst + j] = {loop_name(j), kLoopFirst + (j + 1) % kLoop};

  // One-letter names fit 16,384 levels below the root; then "$Orphaned" and 16,379 at most, over and over.
  constexpr uint64_t kRootLevels = 16'384, kCutLevels = 16'379;
  auto names_at = [&](uint64_t level) {
    return level < kRootLevels ? level + 1 : (level - kRootLevels) % kCutLevels + 1;
  };
  const std::clock_t started = std::clock();
  const FolderPaths p = rebuild_mft_paths(d);
  MftBatchTexts texts;
  uint64_t cut = 0;
  for (uint64_t level = 0; level < kDepth; level += 50) {
    MftFoundFile f;
    f.name = "f.txt";
    f.parent = 100 + level;
    FolderChain chain{};
    const FileEntryRef e = mft_file_entry_ref(p, f, texts, &chain);
    const bool below_cut = level >= kRootLevels;
    const size_t want = (below_cut ? 9 : -1) + 2 * names_at(level);
    if (chain == (below_cut ? FolderChain::TooLong : FolderChain::Root) && e.directory.size() == want &&
        e.directory.starts_with(below_cut ? "$Orphaned\\a" : "a"))
      ++cut;
    texts.clear();
  }
  const double seconds = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
  EXPECT_LT(p.text_bytes(), size_t{64} << 20);
  EXPECT_LT(seconds, 10.0);
  EXPECT_EQ(cut, kDepth / 50) << "files whose folder path is as the rule gives it";

  auto chain_of = [](const char* head, size_t names) {
    std::string s = head;
    for (size_t i = 0; i < names; ++i) s += s.empty() ? "a" : "\\a";
    return s;
  };
  EXPECT_EQ(p.at(100 + 16'383).path, chain_of("", kRootLevels));
  EXPECT_EQ(p.at(100 + 16'383).chain, FolderChain::Root);
  for (uint64_t level : {16'384u, 16'385u, 32'762u, 32'763u, 49'141u, 49'142u, 59'999u}) {
    const FolderPath below = p.at(100 + level);
    EXPECT_EQ(below.path, chain_of("$Orphaned", names_at(level))) << level;
    EXPECT_EQ(below.chain, FolderChain::TooLong) << level;
    EXPECT_EQ(below.units, below.path.size()) << level;
  }
  EXPECT_EQ(p.at(100 + 32'762).units, kMaxFolderPathUnits);

  // The loop is cut above L0 (its lowest record number); the others follow it down the loop, L19999 first,
  // starting again under "$Orphaned" where they would pass the limit.
  std::map<uint64_t, std::string> want;
  std::string path;
  for (uint64_t k = 0; k < kLoop; ++k) {
    const uint64_t j = (kLoop - k) % kLoop;
    const std::string name = loop_name(j);
    if (k == 0 || path.size() + 1 + name.size() > kMaxFolderPathUnits) path = "$Orphaned";
    path += "\\" + name;
    if (j % 1'111 == 0 || j == 1 || j == kLoop - 1) want[j] = path;
  }
  for (const auto& [j, text] : want) {
    const FolderPath member = p.at(kLoopFirst + j);
    EXPECT_EQ(member.path, text) << j;
    EXPECT_EQ(member.chain, FolderChain::Looped) << j;
    EXPECT_EQ(member.units, text.size()) << j;
  }
}

// The folders of a table are met in whatever order its map holds them: the paths of loops, and of the
// folders below them, are the same for every order.
TEST(MftPaths, ALoopHasTheSamePathsWhicheverMemberIsMetFirst) {
  struct Dir {
    uint64_t number;
    const char* name;
    uint64_t parent;
  };
  const std::string wide(250, 'w');
  // A loop 40 → 90 → 70 → 40 (each folder's parent after it), entered from below at 61 and 62; a folder that
  // is its own parent; another loop, below which hangs a third folder.
  std::vector<Dir> dirs = {
      {5, ".", 5},   {70, "c", 40},    {40, "a", 90}, {90, "b", 70}, {61, "x", 90},
      {62, "y", 61}, {80, "self", 80}, {33, "q", 34}, {34, "p", 33}, {35, "r", 34},
  };
  // A loop of 200 long names, past the path limit round it.
  std::vector<std::string> names;
  for (uint64_t i = 0; i < 200; ++i) names.push_back(wide + std::to_string(i));
  for (uint64_t i = 0; i < 200; ++i) dirs.push_back({1000 + i, names[i].c_str(), 1000 + (i + 1) % 200});

  std::vector<std::map<uint64_t, FolderPath>> results;
  std::set<uint64_t> met_first;
  std::mt19937 rng(3);
  for (const size_t buckets : {1u, 7u, 64u, 1'000u}) {
    for (int order = 0; order < 3; ++order) {
      DirectoryMap d(buckets);
      for (const Dir& x : dirs) d[x.number] = {x.name, x.parent};
      met_first.insert(d.begin()->first);
      const FolderPaths p = rebuild_mft_paths(d);
      std::map<uint64_t, FolderPath> paths;
      for (const Dir& x : dirs) paths[x.number] = p.at(x.number);
      results.push_back(std::move(paths));
      std::shuffle(dirs.begin(), dirs.end(), rng);
    }
  }
  EXPECT_GT(met_first.size(), 2u) << "the maps begin with different folders";
  for (size_t i = 1; i < results.size(); ++i) {
    for (const auto& [n, path] : results[0]) {
      EXPECT_EQ(results[i].at(n).path, path.path) << i << " " << n;
      EXPECT_EQ(results[i].at(n).chain, path.chain) << i << " " << n;
    }
  }
  const auto& first = results[0];
  EXPECT_EQ(first.at(40).path, "$Orphaned\\a");
  EXPECT_EQ(first.at(70).path, "$Orphaned\\a\\c");
  EXPECT_EQ(first.at(90).path, "$Orphaned\\a\\c\\b");
  EXPECT_EQ(first.at(62).path, "$Orphaned\\a\\c\\b\\x\\y");
  EXPECT_EQ(first.at(80).path, "$Orphaned\\self");
  EXPECT_EQ(first.at(35).path, "$Orphaned\\q\\p\\r");
  for (uint64_t n : {40, 62, 80, 35, 1000, 1199}) EXPECT_EQ(first.at(n).chain, FolderChain::Looped) << n;
  // The long loop starts at its lowest member and follows it down, 1199 first: 129 of its names fit below
  // "$Orphaned", and the rest start again at 1071.
  EXPECT_EQ(first.at(1000).path, "$Orphaned\\" + names[0]);
  EXPECT_EQ(first.at(1199).path, "$Orphaned\\" + names[0] + "\\" + names[199]);
  EXPECT_EQ(first.at(1072).path.size(), 9 + 129 + names[0].size() + 100 * 253 + 28 * 252);
  EXPECT_EQ(first.at(1071).path, "$Orphaned\\" + names[71]);
  EXPECT_EQ(first.at(1070).path, "$Orphaned\\" + names[71] + "\\" + names[70]);
  size_t starts = 0;
  for (uint64_t n = 1000; n < 1200; ++n) {
    const FolderPath& x = first.at(n);
    EXPECT_LE(x.units, kMaxFolderPathUnits) << n;
    if (std::count(x.path.begin(), x.path.end(), '\\') == 1) ++starts;
  }
  EXPECT_EQ(starts, 2u);
}

}  // namespace
}  // namespace velmora
