#include "mft/ntfs_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "disk/physical_disks.h"
#include "mft/mft_paths.h"
#include "mft/ntfs_test_util.h"
#include "util/le_bytes.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ntfs_test::damaged_copy;
using ntfs_test::data_attribute_at;
using ntfs_test::ManifestFile;
using ntfs_test::NtfsFixture;
using ntfs_test::raw_record;
using ntfs_test::RawRecord;
using ntfs_test::sha256_hex;
using ntfs_test::with_record;

// Everything the quick pass would find on the fixture, keyed by path.
struct Found {
  std::map<std::string, FileEntry> by_path;  // user files
  std::map<uint64_t, FileEntry> by_record;   // every file, the volume's own included
  uint64_t processed = 0;
  uint64_t deleted = 0;
};

Found scan_volume(NtfsVolume& v, uint32_t chunk = 1024) {
  MftCollection c;
  c.geometry = {v.starting_offset, v.bytes_per_cluster, v.source->sector_size, v.cluster_count};
  std::vector<MftFileRecord> records;
  for (uint64_t first = 0; first < v.record_count; first += chunk) {
    records.clear();
    read_mft_chunk(v, first, chunk, records);
    for (auto& r : records) c.add(std::move(r));
  }
  c.resolve_extension_records();
  const FolderPaths paths = rebuild_mft_paths(c.directories);
  Found f;
  f.processed = c.processed;
  f.deleted = c.deleted;
  for (auto& file : c.files) {
    FileEntry e = mft_file_entry(paths, std::move(file));
    f.by_record.emplace(*e.mft_record, e);
    // The volume's own files (records below 24) and the contents of $Extend are not user files.
    if (*e.mft_record < 24 || e.path.rfind("$Extend\\", 0) == 0) continue;
    f.by_path.emplace(e.path, std::move(e));
  }
  return f;
}

using ntfs_test::NtfsImageOf;

class NtfsImage : public NtfsImageOf<&ntfs_test::ntfs_basic_fixture> {};
class NtfsImage4k : public NtfsImageOf<&ntfs_test::ntfs_4k_fixture> {};
class NtfsImageCompressed : public NtfsImageOf<&ntfs_test::ntfs_compressed_fixture> {};

// Every file of the fixture's manifest is found where it was written, and reads back exactly by SHA-256,
// with nothing counted as unreadable and no sign of damage. Returns how many files were read back.
template <class Suite>
int expect_every_file_read_back(Suite& t, const NtfsFixture& fx, const Found& found) {
  int checked = 0;
  for (const ManifestFile& m : fx.files) {
    auto it = found.by_path.find(m.path);
    if (it == found.by_path.end() || !m.sha256) continue;
    const FileEntry& e = it->second;
    const MftFileRecord rec = t.record_of(e);
    if (rec.named) EXPECT_EQ(rec.name, e.name) << m.path;
    const NtfsFileData data = read_file_data(t.volume_, rec, rec.size);
    EXPECT_EQ(data.unreadable_bytes, 0u) << m.path;
    if (m.attribute_list) EXPECT_TRUE(rec.has_attribute_list) << m.path;
    EXPECT_EQ(data.bytes.size(), m.size) << m.path;
    EXPECT_EQ(sha256_hex(data.bytes), *m.sha256) << m.path;  // deleted files too: nothing overwrote them
    EXPECT_EQ(file_data_length(t.volume_, rec), m.size) << m.path;
    EXPECT_FALSE(stream_extent(rec, rec.runs, t.volume_.bytes_per_cluster, t.volume_.cluster_count).damaged)
        << m.path;
    EXPECT_EQ(e.confidence, mft_confidence(rec)) << m.path;
    ++checked;
  }
  return checked;
}

TEST_F(NtfsImage, OpensTheVolume) {
  open();
  EXPECT_EQ(volume_.starting_offset, fixture_->partition_offset);
  EXPECT_EQ(volume_.bytes_per_sector, 512u);
  EXPECT_EQ(volume_.bytes_per_cluster, 4096u);
  EXPECT_EQ(volume_.record_size, 1024u);
  EXPECT_EQ(volume_.cluster_count, fixture_->partition_bytes / 4096 - 1)
      << "the boot sector leaves out its backup";
  EXPECT_GE(volume_.record_count, fixture_->files.size());
  EXPECT_LE(volume_.record_count * volume_.record_size,
            run_clusters(volume_.runs) * volume_.bytes_per_cluster);
}

TEST_F(NtfsImage, FindsEveryFileWithItsFolderSizeAndTimes) {
  open();
  const Found found = scan_volume(volume_);
  std::map<std::string, const ManifestFile*> written;
  for (const ManifestFile& m : fixture_->files) {
    written[m.path] = &m;
    auto it = found.by_path.find(m.path);
    if (it == found.by_path.end()) {
      EXPECT_TRUE(m.optional) << "not found: " << m.path;
      continue;
    }
    if (m.optional) continue;
    const FileEntry& e = it->second;
    EXPECT_EQ(e.size, m.size) << m.path;
    EXPECT_EQ(e.deleted, m.deleted) << m.path;
    if (m.mtime) EXPECT_EQ(e.modified, *m.mtime) << m.path;
    if (m.crtime) EXPECT_EQ(e.created, *m.crtime) << m.path;
    EXPECT_EQ(e.name, m.path.substr(m.path.rfind('\\') + 1)) << m.path;
    EXPECT_EQ(e.fragmented, m.attribute_list) << m.path;
    if (m.resident) {
      EXPECT_EQ(e.data_offset.has_value(), !*m.resident) << m.path;
      EXPECT_EQ(e.lba.has_value(), !*m.resident) << m.path;
      if (*m.resident) EXPECT_EQ(e.confidence, 100) << m.path;
    }
    if (m.fragmented) EXPECT_GE(record_of(e).runs.size(), 9u) << m.path;
  }
  for (const auto& [path, e] : found.by_path) EXPECT_TRUE(written.count(path)) << "unexpected: " << path;

  // Record-by-record reads find the same records as the chunked reads.
  const FileEntry& photo = found.by_path.at("照片\\旅行 2023\\海邊.JPG");
  EXPECT_EQ(photo.ext, "jpg");
  EXPECT_EQ(photo.category, FileCategory::Image);
  EXPECT_EQ(photo.directory, "照片\\旅行 2023");
  EXPECT_EQ(record_of(photo).name, "海邊.JPG");
  EXPECT_EQ(found.by_path.at("Projects\\README").modified, 315'532'800);

  // Smaller chunks give the same answer.
  EXPECT_EQ(scan_volume(volume_, 7).by_path, found.by_path);
}

TEST_F(NtfsImage, ReadsEveryFileBackExactly) {
  open();
  const Found found = scan_volume(volume_);
  EXPECT_GT(expect_every_file_read_back(*this, *fixture_, found), 20);
  for (const ManifestFile& m : fixture_->files) {
    auto it = found.by_path.find(m.path);
    if (it == found.by_path.end() || !m.sha256) continue;
    const FileEntry& e = it->second;
    if (e.data_offset && m.size != 0) {
      const NtfsFileData data = read_file_data(volume_, record_of(e), 512);
      EXPECT_EQ(ntfs_test::image_bytes(fixture_->disk, *e.data_offset, data.bytes.size()), data.bytes)
          << m.path;
      EXPECT_EQ(*e.lba, *e.data_offset / 512) << m.path;
    }
  }

  // Limits cut the data; a limit of 0 reads nothing.
  const MftFileRecord photo = record_of(found.by_path.at("照片\\旅行 2023\\海邊.JPG"));
  EXPECT_EQ(read_file_data(volume_, photo, 1000).bytes.size(), 1000u);
  EXPECT_TRUE(read_file_data(volume_, photo, 0).bytes.empty());
  const MftFileRecord note = record_of(found.by_path.at("Users\\Public\\note.txt"));
  EXPECT_EQ(read_file_data(volume_, note, 5).bytes.size(), 5u);
}

TEST_F(NtfsImage, UnreadableSectorsBecomeCountedZeros) {
  open();
  const Found found = scan_volume(volume_);
  const FileEntry& turn = found.by_path.at("Users\\turn a.bin");
  const MftFileRecord rec = record_of(turn);
  ASSERT_GE(rec.runs.size(), 3u);
  const NtfsFileData clean = read_file_data(volume_, rec, rec.size);
  const DataRun second = rec.runs[1];
  const uint64_t second_at = rec.runs[0].count * 4096;
  const uint64_t lba = (volume_.starting_offset + second.cluster * 4096) / 512;

  // The second run's clusters fail with a CRC error, and so does one sector of the record of another file.
  const FileEntry& report = found.by_path.at("Users\\Public\\文件\\報告書.docx");
  auto place = locate_mft_record(volume_, *report.mft_record);
  ASSERT_TRUE(place && place->allocated);
  const uint64_t record_lba = place->disk_offset / 512;
  const fs::path faulty = ntfs_test::write_machine(
      dir_.path(), fixture_->disk,
      {R"({"lba": )" + std::to_string(lba) + R"(, "count": )" + std::to_string(second.count * 8) +
           R"(, "code": 23})",
       R"({"lba": )" + std::to_string(record_lba + 1) + R"(, "count": 1, "code": 23})"});
  test::MachineScope scope(faulty);
  open();

  const NtfsFileData damaged = read_file_data(volume_, rec, rec.size);
  ASSERT_EQ(damaged.bytes.size(), clean.bytes.size());
  EXPECT_EQ(damaged.unreadable_bytes, second.count * 4096);
  std::vector<std::byte> expected = clean.bytes;
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(second_at),
            expected.begin() + static_cast<std::ptrdiff_t>(second_at + second.count * 4096), std::byte{0});
  EXPECT_EQ(damaged.bytes, expected);

  // A failed record read is the device's error; in a chunk, only that record is lost.
  auto bad = read_mft_record(volume_, *report.mft_record);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::BadSector);
  const Found partial = scan_volume(volume_);
  EXPECT_EQ(partial.processed + 1, found.processed);
  EXPECT_FALSE(partial.by_path.count(report.path));
  EXPECT_EQ(partial.by_path.size() + 1, found.by_path.size());
}

// The Sleuth Kit's listing of the same volume: record number, path, deleted flag and size of every file.
// Returns how many files were compared.
size_t compare_with_fls(const NtfsFixture& fx, const Found& found, const fs::path& dir) {
  const fs::path listing = dir / "fls.txt";
  const std::string cmd = "fls -r -p -l -o " + std::to_string(fx.partition_offset / 512) + " '" +
                          fx.disk.string() + "' >'" + listing.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(listing);
  std::string line;
  size_t compared = 0;
  std::set<std::string> listed;
  while (std::getline(in, line)) {
    // "r/r 79-128-2:\tUsers/Public/note.txt\tmtime\tatime\tctime\tcrtime\tsize\tuid\tgid", "-/r * 92-..."
    // when deleted
    const std::vector<std::string> cols = ntfs_test::fls_columns(line);
    if (cols.size() < 7 || cols[0].find("/r") == std::string::npos) continue;
    std::string path = cols[1];
    if (path.find(':') != std::string::npos || path.rfind('$', 0) == 0) continue;  // streams and system files
    for (char& c : path) c = c == '/' ? '\\' : c;
    const bool deleted = cols[0].find('*') != std::string::npos;
    const uint64_t record = std::stoull(cols[0].substr(cols[0].find_last_of(' ') + 1));
    listed.insert(path);
    auto it = found.by_path.find(path);
    EXPECT_NE(it, found.by_path.end()) << path;
    if (it == found.by_path.end()) continue;
    EXPECT_EQ(*it->second.mft_record, record) << path;
    EXPECT_EQ(it->second.deleted, deleted) << path;
    EXPECT_EQ(it->second.size, std::stoull(cols[6])) << path;
    ++compared;
  }
  for (const auto& [path, e] : found.by_path)
    EXPECT_TRUE(listed.count(path)) << "not listed by fls: " << path;
  return compared;
}

TEST_F(NtfsImage, AgreesWithTheSleuthKit) {
  if (std::system("command -v fls >/dev/null 2>&1") != 0) GTEST_SKIP() << "fls (sleuthkit) is missing";
  open();
  EXPECT_GT(compare_with_fls(*fixture_, scan_volume(volume_), dir_.path()), 100u);
}

TEST_F(NtfsImage, DamagedBootSectorOrRecordZero) {
  open();
  const uint64_t mft_at = locate_mft_record(volume_, 0)->disk_offset;
  struct Case {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
    std::string text;
    bool mirror_too = false;  // the same bytes at the same place of the mirror's copy
    // The same bytes in the copy of the boot sector in the volume's last sector, which would stand in.
    bool backup_too = true;
  };
  const uint64_t boot = fixture_->partition_offset;
  const std::vector<std::byte> boot_bytes = ntfs_test::image_bytes(fixture_->disk, boot, 512);
  const uint64_t mirror_at = boot + le64(boot_bytes, 56) * volume_.bytes_per_cluster;
  const Case cases[] = {
      {"foreign OEM ID",
       boot + 3,
       {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '},
       "不是 NTFS 磁碟區 (OEM ID = EXFAT   )"},
      {"bytes per sector of 768",
       boot + 11,
       {0x00, 0x03},
       "Boot Sector 的磁區大小 768 bytes 不合理 — 已損毀"},
      {"record shift of 40", boot + 64, {0xD8}, "Boot Sector 的 MFT 記錄大小參數 -40 不合理 — 已損毀"},
      {"record 0 and its mirror torn",
       mft_at + 510,
       {0x55, 0xAA},
       "$MFT 的第 0 筆記錄無法解析 — 嘗試改用 $MFTMirr",
       true,
       false},
  };
  const uint64_t backup = boot + fixture_->partition_bytes - 512;
  for (const Case& c : cases) {
    fs::path copy = damaged_copy(dir_.path(), fixture_->disk, c.at, c.bytes);
    if (c.mirror_too) {
      fs::rename(copy, dir_.path() / "first.img");
      copy = damaged_copy(dir_.path(), dir_.path() / "first.img", c.at - mft_at + mirror_at, c.bytes);
    }
    if (c.backup_too) {
      fs::rename(copy, dir_.path() / "first.img");
      copy = damaged_copy(dir_.path(), dir_.path() / "first.img", c.at - boot + backup, c.bytes);
    }
    test::MachineScope scope(ntfs_test::write_machine(dir_.path(), copy));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    auto v = open_ntfs_volume(*src, fixture_->partition_offset);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().kind(), CoreError::Kind::Parse) << c.what;
    EXPECT_EQ(v.error().text(), c.text) << c.what;
  }
}

// A volume whose first sector was zeroed, overwritten or cannot be read is opened through the copy of its
// boot sector in its last sector, wherever its length comes from: the caller's, or, when the caller does not
// know it or names one that is not the volume's (an extent running to the disk's end), the partition entry's.
// The table is the intact one's and the volume says where its boot sector came from. A copy whose sector
// count does not put it in that last sector is not taken.
TEST_F(NtfsImage, ALostBootSectorIsTakenFromTheCopyInTheLastSector) {
  open();
  const std::vector<DataRun> intact_runs = volume_.runs;
  const uint64_t intact_records = volume_.record_count;
  const uint64_t boot = fixture_->partition_offset;
  const uint64_t size = fixture_->partition_bytes;
  const uint64_t disk = fs::file_size(fixture_->disk);
  const std::string lba = std::to_string(boot / 512);
  struct Case {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
    std::vector<std::string> faults;
    uint64_t length;  // what the caller says of the volume's length
    bool opens;
  };
  const Case cases[] = {
      {"first sector zeroed, length unknown", boot, std::vector<uint8_t>(512, 0), {}, 0, true},
      {"first sector zeroed, length known", boot, std::vector<uint8_t>(512, 0), {}, size, true},
      {"first sector zeroed, length to the disk's end",
       boot,
       std::vector<uint8_t>(512, 0),
       {},
       disk - boot,
       true},
      {"first sector overwritten", boot, std::vector<uint8_t>(512, 0xA5), {}, size, true},
      {"first sector unreadable",
       boot + 3,
       {'N'},
       {R"({"lba": )" + lba + R"(, "count": 1, "code": 23})"},
       0,
       true},
      // The copy's sector count, one sector short, puts it one sector early.
      {"the copy disagrees with the volume's size", boot, std::vector<uint8_t>(512, 0), {}, size, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path copy = damaged_copy(dir_.path(), fixture_->disk, c.at, c.bytes);
    if (!c.opens) {
      const std::vector<std::byte> sector = ntfs_test::image_bytes(fixture_->disk, boot + size - 512, 512);
      const uint64_t shorter = le64(sector, 40) - 1;
      std::vector<uint8_t> count(8);
      for (int i = 0; i < 8; ++i) count[i] = static_cast<uint8_t>(shorter >> (8 * i));
      fs::rename(copy, dir_.path() / "first.img");
      copy = damaged_copy(dir_.path(), dir_.path() / "first.img", boot + size - 512 + 40, count);
    }
    test::MachineScope scope(ntfs_test::write_machine(dir_.path(), copy, c.faults));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    auto v = open_ntfs_volume(*src, boot, c.length);
    if (!c.opens) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().text().starts_with("不是 NTFS 磁碟區")) << v.error().text();
      EXPECT_EQ(v.error().kind(), CoreError::Kind::Parse);
      continue;
    }
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->runs, intact_runs);
    EXPECT_EQ(v->record_count, intact_records);
    EXPECT_TRUE(v->table_check.boot_from_backup);
    const std::vector<std::string> notes = table_check_notes(v->table_check);
    EXPECT_EQ(notes, std::vector<std::string>{"開機磁區已損毀，已改用磁碟區最後一個磁區的備份開機磁區"});
    auto root = read_mft_record(*v, 5);
    ASSERT_TRUE(root && root->has_value());
    EXPECT_TRUE((*root)->is_directory);
  }
}

TEST_F(NtfsImage, ACutRunListGivesTheStatedSizeWithTheLostPartCountedAsUnreadable) {
  open();
  const FileEntry turn = scan_volume(volume_).by_path.at("Users\\turn a.bin");
  const MftFileRecord clean_record = record_of(turn);
  const NtfsFileData clean = read_file_data(volume_, clean_record, UINT64_MAX);
  ASSERT_GE(clean_record.runs.size(), 9u);
  const auto& runs = clean_record.runs;
  const uint64_t kept = (runs[0].count + runs[1].count + runs[2].count) * 4096;

  // The header of the fourth run becomes the list's end: the decoder keeps three runs.
  RawRecord raw = raw_record(volume_, fixture_->disk, *turn.mft_record);
  ntfs_test::end_run_list_after(raw, 3);
  test::MachineScope scope(machine_for(with_record(dir_.path(), fixture_->disk, raw)));
  open();

  const FileEntry cut = scan_volume(volume_).by_path.at("Users\\turn a.bin");
  const MftFileRecord record = record_of(cut);
  ASSERT_EQ(record.runs.size(), 3u);
  EXPECT_TRUE(record.runs_cut);
  EXPECT_EQ(cut.size, clean.bytes.size()) << "the stated size, which the allocation backs";
  EXPECT_EQ(cut.confidence, damaged_stream_confidence(mft_confidence(record)));
  EXPECT_LT(cut.confidence, turn.confidence);

  EXPECT_EQ(file_data_length(volume_, record), clean.bytes.size());
  const NtfsFileData data = read_file_data(volume_, record, UINT64_MAX);
  std::vector<std::byte> expected(clean.bytes.begin(),
                                  clean.bytes.begin() + static_cast<std::ptrdiff_t>(kept));
  expected.resize(clean.bytes.size(), std::byte{0});
  EXPECT_EQ(data.bytes, expected);
  EXPECT_EQ(data.unreadable_bytes, clean.bytes.size() - kept);
  const NtfsFileData range = read_file_data_range(volume_, record, kept - 100, 300);
  EXPECT_EQ(range.bytes, std::vector<std::byte>(expected.begin() + static_cast<std::ptrdiff_t>(kept - 100),
                                                expected.begin() + static_cast<std::ptrdiff_t>(kept + 200)));
  EXPECT_EQ(range.unreadable_bytes, 200u);
  EXPECT_EQ(read_file_data_range(volume_, record, 0, kept).unreadable_bytes, 0u);
}

TEST_F(NtfsImage, ACorruptSizeIsBoundedByWhatTheRunsHold) {
  open();
  const Found found = scan_volume(volume_);
  const FileEntry photo = found.by_path.at("照片\\旅行 2023\\海邊.JPG");
  const MftFileRecord clean = record_of(photo);
  const uint64_t reach = run_clusters(clean.runs) * 4096;
  ASSERT_EQ(clean.allocated_size, reach);
  const uint64_t mft_reach = run_clusters(volume_.runs) * 4096;
  ASSERT_LE(found.by_record.at(0).size, mft_reach);

  // The photo's data size becomes 2^64 - 4,096 bytes; the table's own record claims 2^60 bytes, allocated.
  RawRecord raw = raw_record(volume_, fixture_->disk, *photo.mft_record);
  put_le64(raw.bytes, data_attribute_at(raw.bytes) + 48, ~uint64_t{0} - 4095);
  const fs::path first = with_record(dir_.path(), fixture_->disk, raw);
  const fs::path second = dir_ / "second.img";
  fs::rename(first, second);
  RawRecord table = raw_record(volume_, second, 0);
  const size_t table_attr = data_attribute_at(table.bytes);
  put_le64(table.bytes, table_attr + 40, uint64_t{1} << 60);
  put_le64(table.bytes, table_attr + 48, uint64_t{1} << 60);
  test::MachineScope scope(machine_for(with_record(dir_.path(), second, table)));
  open();
  // Record 0 no longer agrees with the mirror, whose copy gives the table's true size.
  EXPECT_TRUE(volume_.table_check.record_zero_differs);
  EXPECT_LE(volume_.record_count * 1024, mft_reach) << "the table stays within what its runs hold";

  const Found damaged = scan_volume(volume_);
  const FileEntry& big = damaged.by_path.at(photo.path);
  EXPECT_EQ(big.size, reach);
  EXPECT_EQ(big.confidence, damaged_stream_confidence(photo.confidence));
  EXPECT_EQ(damaged.by_record.at(0).size, mft_reach);
  EXPECT_EQ(damaged.by_record.at(0).confidence, damaged_stream_confidence(found.by_record.at(0).confidence));
  uint64_t total = 0;
  for (const auto& [n, e] : damaged.by_record) total += e.size;
  EXPECT_LT(total, fixture_->partition_bytes * 2) << "no size reaches past what the volume's runs hold";

  const MftFileRecord record = record_of(big);
  EXPECT_EQ(file_data_length(volume_, record), reach);
  const NtfsFileData data = read_file_data(volume_, record, UINT64_MAX);
  ASSERT_EQ(data.bytes.size(), reach);
  EXPECT_EQ(data.unreadable_bytes, 0u);
  const NtfsFileData original = read_file_data(volume_, clean, UINT64_MAX);
  EXPECT_TRUE(std::equal(original.bytes.begin(), original.bytes.end(), data.bytes.begin()));
}

// Records 16 to 23 of a fresh volume are kept in reserve: no name, no data, never a file.
TEST(FreshNtfsVolume, ReservedRecordsAreNoDeletedFiles) {
  test::TempDir dir;
  const fs::path image = dir / "fresh.img";
  std::ofstream(image, std::ios::binary).close();
  fs::resize_file(image, 8 * 1024 * 1024);
  const std::string cmd = "mkntfs -F -Q -q -s 512 -c 4096 '" + image.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  test::MachineScope scope(ntfs_test::write_machine(dir.path(), image));
  auto src = open_disk_source(0);
  ASSERT_TRUE(src) << src.error().display();
  auto v = open_ntfs_volume(*src, 0);
  ASSERT_TRUE(v) << v.error().display();
  const Found found = scan_volume(*v);
  EXPECT_EQ(found.deleted, 0u);
  for (const auto& [n, e] : found.by_record) EXPECT_FALSE(n >= 16 && n < 24) << e.path;
  EXPECT_TRUE(found.by_record.count(0)) << "the volume's own files are still found";
}

// Fresh volumes of every sector and cluster size mkntfs makes are confirmed whole: their table agrees with
// the boot sector and the mirror, so no scan of them is told damaged.
TEST(FreshNtfsVolume, EveryGeometryIsConfirmed) {
  struct Geometry {
    uint32_t sector, cluster;
  };
  // Clusters above 64 KiB (written as a negative power of two) up to the 2 MiB Windows formats; mkntfs
  // needs 256 clusters of 2 MiB for its log.
  const Geometry geometries[] = {{512, 512},     {512, 1024},    {512, 2048},    {512, 4096},
                                 {512, 8192},    {512, 65536},   {1024, 1024},   {2048, 4096},
                                 {4096, 4096},   {4096, 16384},  {4096, 65536},  {512, 131072},
                                 {512, 2097152}, {4096, 262144}, {4096, 2097152}};
  for (const Geometry g : geometries) {
    SCOPED_TRACE("sector " + std::to_string(g.sector) + ", cluster " + std::to_string(g.cluster));
    test::TempDir dir;
    const fs::path image = dir / "fresh.img";
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, std::max<uint64_t>(32 * 1024 * 1024, uint64_t{g.cluster} * 256));
    const std::string cmd = "mkntfs -F -Q -q -s " + std::to_string(g.sector) + " -c " +
                            std::to_string(g.cluster) + " '" + image.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    test::MachineScope scope(ntfs_test::write_machine(dir.path(), image, {}, g.sector));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    auto v = open_ntfs_volume(*src, 0);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->bytes_per_cluster, g.cluster);
    const TableCheck& c = v->table_check;
    EXPECT_TRUE(c.confirmed()) << ::testing::PrintToString(table_check_notes(c));
  }
}

// A volume of 4,096-byte sectors keeps a fix-up every 512 bytes of its 4,096-byte records: names, run lists
// and resident data that cross those tails read back exactly.
TEST_F(NtfsImage4k, ReadsEveryFileBackExactly) {
  open();
  EXPECT_EQ(volume_.bytes_per_sector, 4096u);
  EXPECT_EQ(volume_.record_size, 4096u);
  EXPECT_TRUE(volume_.table_check.confirmed()) << "records of 4,096 bytes agree with the mirror";
  const Found found = scan_volume(volume_);
  bool resident = false, nonresident = false;
  for (const ManifestFile& m : fixture_->files) {
    auto it = found.by_path.find(m.path);
    ASSERT_NE(it, found.by_path.end()) << "not found: " << m.path;
    const FileEntry& e = it->second;
    EXPECT_EQ(e.size, m.size) << m.path;
    EXPECT_EQ(e.deleted, m.deleted) << m.path;
    if (m.mtime) EXPECT_EQ(e.modified, *m.mtime) << m.path;
    if (m.resident) EXPECT_EQ(e.data_offset.has_value(), !*m.resident) << m.path;
    if (m.fragmented) EXPECT_GE(record_of(e).runs.size(), 9u) << m.path;
    resident |= m.resident.value_or(false);
    nonresident |= !m.resident.value_or(true);
  }
  EXPECT_TRUE(resident && nonresident);
  EXPECT_EQ(found.by_path.size(), fixture_->files.size());
  EXPECT_EQ(expect_every_file_read_back(*this, *fixture_, found), static_cast<int>(fixture_->files.size()));
  EXPECT_EQ(found.deleted, 2u) << "gone.pdf and gone.txt, and none of the reserved records";
  if (std::system("command -v fls >/dev/null 2>&1") == 0) {
    EXPECT_EQ(compare_with_fls(*fixture_, found, dir_.path()), fixture_->files.size());
  }
}

// What each compression unit of a stream holds by its runs: 'p' every cluster on the disk (stored plain), 'c'
// some clusters then sparse ones (LZNT1 data), 's' no cluster (zeros).
std::string unit_kinds(const std::vector<DataRun>& runs, uint64_t unit_clusters) {
  std::string kinds;
  uint64_t in_unit = 0, stored = 0;
  for (const DataRun& r : runs) {
    for (uint64_t i = 0; i < r.count; ++i) {
      stored += r.allocated() ? 1 : 0;
      if (++in_unit < unit_clusters) continue;
      kinds += stored == unit_clusters ? 'p' : stored == 0 ? 's' : 'c';
      in_unit = stored = 0;
    }
  }
  return kinds;
}

// The disk cluster that holds cluster `vcn` of the stream.
uint64_t cluster_of(const std::vector<DataRun>& runs, uint64_t vcn) {
  for (const DataRun& r : runs) {
    if (vcn < r.count) return r.allocated() ? r.cluster + vcn : UINT64_MAX;
    vcn -= r.count;
  }
  return UINT64_MAX;
}

// Files that NTFS keeps compressed read back decompressed, exactly, whether their units are compressed,
// stored plain because they would not shrink, or left sparse; the plain file beside them is read as before.
TEST_F(NtfsImageCompressed, ReadsCompressedFilesBackDecompressed) {
  open();
  EXPECT_TRUE(volume_.table_check.confirmed());
  const Found found = scan_volume(volume_);
  EXPECT_EQ(expect_every_file_read_back(*this, *fixture_, found), static_cast<int>(fixture_->files.size()));
  std::map<std::string, std::string> kinds;
  for (const ManifestFile& m : fixture_->files) {
    const MftFileRecord rec = record_of(found.by_path.at(m.path));
    EXPECT_EQ(rec.stream_compressed, m.compressed) << m.path;
    EXPECT_EQ(rec.compressed, m.compressed) << m.path;
    if (!m.compressed) continue;
    EXPECT_EQ(rec.compression_unit, 4) << m.path;
    kinds[m.path] = unit_kinds(rec.runs, 16);
  }
  // The fixture holds every kind of unit where it was meant to.
  EXPECT_GE(kinds["Packed\\log.txt"].size(), 5u);
  EXPECT_EQ(kinds["Packed\\log.txt"].find_first_not_of('c'), std::string::npos) << kinds["Packed\\log.txt"];
  EXPECT_NE(kinds["Packed\\mixed.bin"].find("pc"), std::string::npos) << kinds["Packed\\mixed.bin"];
  EXPECT_NE(kinds["Packed\\zeros.bin"].find("css"), std::string::npos) << kinds["Packed\\zeros.bin"];
  EXPECT_NE(kinds["Packed\\hole.txt"].find('s'), std::string::npos) << kinds["Packed\\hole.txt"];
  EXPECT_EQ(kinds["Packed\\random.bin"].substr(0, 1), "p");
  EXPECT_GT(kinds["Packed\\large.txt"].size(), 64u) << "more than a restore piece";
}

// A stream read in pieces, cut anywhere inside units and chunks, gives the bytes of the whole read: every
// unit a piece touches is decoded whole.
TEST_F(NtfsImageCompressed, PiecesCutInsideUnitsGiveTheWholeStream) {
  open();
  const Found found = scan_volume(volume_);
  for (const ManifestFile& m : fixture_->files) {
    if (!m.compressed) continue;
    const MftFileRecord rec = record_of(found.by_path.at(m.path));
    const NtfsFileData whole = read_file_data(volume_, rec, UINT64_MAX);
    ASSERT_EQ(sha256_hex(whole.bytes), *m.sha256) << m.path;
    for (const uint64_t piece : {uint64_t{999}, uint64_t{65537}, (uint64_t{4} << 20) + 1}) {
      if (piece < 4096 && m.size > (1 << 20)) continue;
      std::vector<std::byte> joined;
      uint64_t unreadable = 0;
      for (uint64_t at = 0; at < m.size; at += piece) {
        const NtfsFileData d = read_file_data_range(volume_, rec, at, piece);
        EXPECT_EQ(d.bytes.size(), std::min(piece, m.size - at)) << m.path << " at " << at;
        joined.insert(joined.end(), d.bytes.begin(), d.bytes.end());
        unreadable += d.unreadable_bytes;
      }
      EXPECT_EQ(unreadable, 0u) << m.path << " in pieces of " << piece;
      EXPECT_TRUE(joined == whole.bytes) << m.path << " in pieces of " << piece;
    }
  }
}

// A compressed unit that cannot be read whole or does not decode gives zeros for all its bytes, counted as
// unreadable, and every other unit is exact; in a unit stored plain, only the unreadable sectors are lost.
TEST_F(NtfsImageCompressed, DamagedUnitsAreCountedZerosAndTheRestIsExact) {
  open();
  const Found found = scan_volume(volume_);
  const FileEntry log = found.by_path.at("Packed\\log.txt");
  const FileEntry mixed = found.by_path.at("Packed\\mixed.bin");
  const MftFileRecord log_rec = record_of(log), mixed_rec = record_of(mixed);
  const NtfsFileData log_clean = read_file_data(volume_, log_rec, UINT64_MAX);
  const NtfsFileData mixed_clean = read_file_data(volume_, mixed_rec, UINT64_MAX);
  ASSERT_EQ(unit_kinds(mixed_rec.runs, 16).substr(0, 2), "pc");
  const uint64_t unit = 16 * 4096;
  auto lba_of = [&](const MftFileRecord& rec, uint64_t vcn) {
    return (volume_.starting_offset + cluster_of(rec.runs, vcn) * 4096) / 512;
  };
  auto fault = [](uint64_t lba) {
    return R"({"lba": )" + std::to_string(lba) + R"(, "count": 1, "code": 23})";
  };
  struct Case {
    const char* what;
    const MftFileRecord* rec;
    const NtfsFileData* clean;
    fs::path image;
    std::vector<std::string> faults;
    uint64_t lost_at, lost;  // the stretch that comes back as counted zeros
  };
  std::vector<Case> cases;
  cases.push_back({"a bad sector in compressed unit 1",
                   &log_rec,
                   &log_clean,
                   fixture_->disk,
                   {fault(lba_of(log_rec, 16) + 3)},
                   unit,
                   unit});
  cases.push_back({"a bad sector in the compressed unit after a plain one",
                   &mixed_rec,
                   &mixed_clean,
                   fixture_->disk,
                   {fault(lba_of(mixed_rec, 17))},
                   unit,
                   unit});
  cases.push_back({"a bad sector in a plain unit",
                   &mixed_rec,
                   &mixed_clean,
                   fixture_->disk,
                   {fault(lba_of(mixed_rec, 2) + 5)},
                   2 * 4096 + 5 * 512,
                   512});
  // Another copy for each garbled cluster.
  test::TempDir garbled_dir;
  cases.push_back({"a garbled cluster in compressed unit 2",
                   &log_rec,
                   &log_clean,
                   damaged_copy(garbled_dir.path(), fixture_->disk,
                                volume_.starting_offset + cluster_of(log_rec.runs, 32) * 4096,
                                std::vector<uint8_t>(4096, 0xFF)),
                   {},
                   2 * unit,
                   unit});
  for (const Case& c : cases) {
    test::MachineScope scope(ntfs_test::write_machine(dir_.path(), c.image, c.faults));
    open();
    const NtfsFileData damaged = read_file_data(volume_, *c.rec, UINT64_MAX);
    EXPECT_EQ(damaged.unreadable_bytes, c.lost) << c.what;
    std::vector<std::byte> expected = c.clean->bytes;
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(c.lost_at), c.lost, std::byte{0});
    EXPECT_TRUE(damaged.bytes == expected) << c.what;
    // A piece that starts inside the damaged unit counts only its own share of it.
    const NtfsFileData piece = read_file_data_range(volume_, *c.rec, c.lost_at + c.lost / 2, c.lost);
    EXPECT_EQ(piece.unreadable_bytes, c.lost - c.lost / 2) << c.what;
  }
}

// A compression unit field that no NTFS writes leaves nothing to decode the stream by: all of it is counted
// as unreadable rather than copied as it lies on the disk.
TEST_F(NtfsImageCompressed, AnUndecodableUnitSizeCountsTheWholeStream) {
  open();
  const Found found = scan_volume(volume_);
  const FileEntry log = found.by_path.at("Packed\\log.txt");
  for (const uint8_t field : {uint8_t{0}, uint8_t{9}}) {
    open();
    RawRecord raw = raw_record(volume_, fixture_->disk, *log.mft_record);
    const size_t attr = data_attribute_at(raw.bytes);
    ASSERT_NE(attr, 0u);
    ASSERT_EQ(raw.bytes[attr + 34], std::byte{4});
    raw.bytes[attr + 34] = std::byte{field};
    test::MachineScope scope(machine_for(with_record(dir_.path(), fixture_->disk, raw)));
    open();
    const MftFileRecord rec = record_of(log);
    ASSERT_TRUE(rec.stream_compressed);
    const NtfsFileData d = read_file_data(volume_, rec, UINT64_MAX);
    EXPECT_EQ(d.bytes.size(), log.size) << int{field};
    EXPECT_EQ(d.unreadable_bytes, log.size) << int{field};
    EXPECT_TRUE(std::all_of(d.bytes.begin(), d.bytes.end(), [](std::byte b) { return b == std::byte{0}; }));
  }
}

}  // namespace
}  // namespace velmora
