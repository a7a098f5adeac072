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
  c.resolve_extension_names();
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

std::optional<NtfsFixture> basic_fixture(std::string& error) { return ntfs_test::ntfs_fixture(error); }

// One fixture image per suite: opened through a machine description that names it as disk 0.
template <std::optional<NtfsFixture> (*Load)(std::string&)>
class NtfsImageOf : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::string error;
    fixture_ = Load(error);
    error_ = error;
  }

  void SetUp() override {
    if (!fixture_) {
      if (error_.find("failed") != std::string::npos || error_.find("cannot") != std::string::npos) {
        FAIL() << error_;
      }
      GTEST_SKIP() << error_;
    }
    machine_ = std::make_unique<test::MachineScope>(machine_for(fixture_->disk));
  }

  fs::path machine_for(const fs::path& image, const std::vector<std::string>& faults = {}) {
    return ntfs_test::write_machine(dir_.path(), image, faults, fixture_->sector);
  }

  // Opens disk 0 of the current machine description and the volume on it.
  void open() {
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    source_.emplace(std::move(*src));
    auto v = open_ntfs_volume(*source_, fixture_->partition_offset);
    ASSERT_TRUE(v) << v.error().display();
    volume_ = std::move(*v);
  }

  MftFileRecord record_of(const FileEntry& e) {
    auto r = read_mft_record(volume_, *e.mft_record);
    EXPECT_TRUE(r && r->has_value()) << e.path;
    return r && r->has_value() ? std::move(**r) : MftFileRecord{};
  }

  static inline std::optional<NtfsFixture> fixture_;
  static inline std::string error_;
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> machine_;
  std::optional<DiskSource> source_;
  NtfsVolume volume_;
};

class NtfsImage : public NtfsImageOf<&basic_fixture> {};
class NtfsImage4k : public NtfsImageOf<&ntfs_test::ntfs_4k_fixture> {};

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
    std::vector<std::string> cols;
    for (size_t at = 0, tab; at <= line.size(); at = tab + 1) {
      tab = line.find('\t', at);
      if (tab == std::string::npos) tab = line.size();
      cols.push_back(line.substr(at, tab - at));
    }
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
  };
  const uint64_t boot = fixture_->partition_offset;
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
      {"record 0 torn", mft_at + 510, {0x55, 0xAA}, "$MFT 的第 0 筆記錄無法解析 — 嘗試改用 $MFTMirr"},
  };
  for (const Case& c : cases) {
    const fs::path copy = damaged_copy(dir_.path(), fixture_->disk, c.at, c.bytes);
    test::MachineScope scope(ntfs_test::write_machine(dir_.path(), copy));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    auto v = open_ntfs_volume(*src, fixture_->partition_offset);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().kind(), CoreError::Kind::Parse) << c.what;
    EXPECT_EQ(v.error().text(), c.text) << c.what;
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
  EXPECT_EQ(volume_.record_count * 1024, mft_reach) << "the table stays what its runs hold";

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

// A volume of 4,096-byte sectors keeps a fix-up every 512 bytes of its 4,096-byte records: names, run lists
// and resident data that cross those tails read back exactly.
TEST_F(NtfsImage4k, ReadsEveryFileBackExactly) {
  open();
  EXPECT_EQ(volume_.bytes_per_sector, 4096u);
  EXPECT_EQ(volume_.record_size, 4096u);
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

}  // namespace
}  // namespace velmora
