/*
 * Reads an NTFS volume from a disk image with known contents and compares the result with a
 * manifest of the files written to it. The fixture is obtained once for the suite; before each
 * test SetUp describes it as a disk of a test machine, and the test then calls open() to get a
 * source and a volume before reading. scan_volume runs the quick pass on that volume: chunks of
 * records go into a collection, names and paths are rebuilt, and entries come out keyed by path.
 * Other tests read file data back, make sectors fail, compare with an independent tool, or damage
 * a copy of the image.
 */
#include "scan/ntfs_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "disk/physical_disks.h"
#include "scan/mft_paths.h"
#include "scan/ntfs_test_util.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ntfs_test::ManifestFile;
using ntfs_test::NtfsFixture;
using ntfs_test::sha256_hex;

// Everything the quick pass would find on the fixture, keyed by path.
struct Found {
  // The first file found with a path keeps it, as emplace does not replace an existing key.
  std::map<std::string, FileEntry> by_path;
  // Counts the records handed to the collection, so folders and the volume's own files are in it
  // although by_path leaves them out.
  uint64_t processed = 0;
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
  // Order matters: a folder or file whose name sits in an extension record gets it only here,
  // after the last record is added and before the paths are built from the folder names.
  c.resolve_extension_names();
  const FolderPaths paths = rebuild_mft_paths(c.directories);
  Found f;
  f.processed = c.processed;
  for (auto& file : c.files) {
    FileEntry e = mft_file_entry(paths, std::move(file));
    // The volume's own files (records below 24) and the contents of $Extend are not user files.
    if (*e.mft_record < 24 || e.path.rfind("$Extend\\", 0) == 0) continue;
    // std::move is only a cast here: the map's pair copies the path into its key first and moves
    // the entry into its value after that.
    f.by_path.emplace(e.path, std::move(e));
  }
  return f;
}

// Reads the image file directly, past the volume code, so that offsets are checked against an
// independent source. A read that runs off the end of the file returns only the bytes it got.
std::vector<std::byte> disk_bytes(const fs::path& image, uint64_t offset, size_t length) {
  std::vector<std::byte> out(length);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

class NtfsImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // Without a fixture the reason stays in error_, and SetUp decides for each test what to do
    // with it.
    fixture_ = ntfs_test::ntfs_fixture(error);
    error_ = error;
  }

  void SetUp() override {
    if (!fixture_) {
      // The wording of the error decides: "failed" or "cannot" makes the test fail, other reasons
      // only skip it. A changed message in the fixture code can therefore turn a failure into a
      // skip.
      if (error_.find("failed") != std::string::npos || error_.find("cannot") != std::string::npos) {
        FAIL() << error_;
      }
      GTEST_SKIP() << error_;
    }
    machine_ = std::make_unique<test::MachineScope>(ntfs_test::write_machine(dir_.path(), fixture_->disk));
  }

  // Opens disk 0 of the current machine description and the volume on it.
  void open() {
    // Returns void because the ASSERT macros need it. The source is kept in a member, as the
    // volume goes on reading through it after this call. Calling open() again replaces both, which
    // a test needs after it has changed the machine description.
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    source_.emplace(std::move(*src));
    auto v = open_ntfs_volume(*source_, fixture_->partition_offset);
    ASSERT_TRUE(v) << v.error().display();
    volume_ = std::move(*v);
  }

  MftFileRecord record_of(const FileEntry& e) {
    // Two layers: the outer result holds a device error, the inner optional is empty when there is
    // no record. Either is reported and gives an empty record, so the caller's loop can go on.
    auto r = read_mft_record(volume_, *e.mft_record);
    EXPECT_TRUE(r && r->has_value()) << e.path;
    return r && r->has_value() ? std::move(**r) : MftFileRecord{};
  }

  static inline std::optional<NtfsFixture> fixture_;
  static inline std::string error_;
  // Members are destroyed from the last to the first, so the volume and source go before the
  // machine description, and the folder holding its files goes last.
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> machine_;
  std::optional<DiskSource> source_;
  NtfsVolume volume_;
};

TEST_F(NtfsImage, OpensTheVolume) {
  open();
  EXPECT_EQ(volume_.starting_offset, fixture_->partition_offset);
  EXPECT_EQ(volume_.bytes_per_sector, 512u);
  EXPECT_EQ(volume_.bytes_per_cluster, 4096u);
  EXPECT_EQ(volume_.record_size, 1024u);
  // With 8 sectors to a cluster, one sector less costs a whole cluster: 80 sectors are 10
  // clusters, but 79 / 8 gives 9.
  EXPECT_EQ(volume_.cluster_count, fixture_->partition_bytes / 4096 - 1) << "the boot sector leaves out its backup";
  EXPECT_GE(volume_.record_count, fixture_->files.size());
  // The table's records must fit in the clusters its runs hold, 4 records of 1024 bytes in each
  // cluster of 4096.
  EXPECT_LE(volume_.record_count * volume_.record_size, run_clusters(volume_.runs) * volume_.bytes_per_cluster);
}

TEST_F(NtfsImage, FindsEveryFileWithItsFolderSizeAndTimes) {
  open();
  const Found found = scan_volume(volume_);
  std::map<std::string, const ManifestFile*> written;
  for (const ManifestFile& m : fixture_->files) {
    // Optional files are entered too, so that finding one is not reported as unexpected at the
    // end.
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
    // For a file in the root rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
    // name. For "Projects\README" it gives 8, and the name begins at 9.
    EXPECT_EQ(e.name, m.path.substr(m.path.rfind('\\') + 1)) << m.path;
    EXPECT_EQ(e.fragmented, m.attribute_list) << m.path;
    if (m.resident) {
      // Resident data lies inside the record itself, so it has no place of its own on the disk to
      // report.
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
  int checked = 0;
  for (const ManifestFile& m : fixture_->files) {
    auto it = found.by_path.find(m.path);
    // A file that was not found is passed over here; the test of names and sizes reports it.
    if (it == found.by_path.end() || !m.sha256) continue;
    const FileEntry& e = it->second;
    const MftFileRecord rec = record_of(e);
    const NtfsFileData data = read_file_data(volume_, rec, rec.size);
    EXPECT_EQ(data.unreadable_bytes, 0u) << m.path;
    if (m.attribute_list) EXPECT_TRUE(rec.has_attribute_list) << m.path;
    EXPECT_EQ(data.bytes.size(), m.size) << m.path;
    EXPECT_EQ(sha256_hex(data.bytes), *m.sha256) << m.path;  // deleted files too: nothing overwrote them
    // The reported offset must lead to the file's first bytes on the raw disk, compared over at
    // most one sector.
    if (e.data_offset && !data.bytes.empty()) {
      const size_t n = std::min<size_t>(512, data.bytes.size());
      EXPECT_EQ(disk_bytes(fixture_->disk, *e.data_offset, n),
                std::vector<std::byte>(data.bytes.begin(), data.bytes.begin() + static_cast<std::ptrdiff_t>(n)))
          << m.path;
      EXPECT_EQ(*e.lba, *e.data_offset / 512) << m.path;
    }
    ++checked;
  }
  // Keeps the test from passing when the loop skipped nearly everything.
  EXPECT_GT(checked, 20);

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
  // The second run begins in the file where the first ends: after a first run of 3 clusters, at
  // byte 12288.
  const uint64_t second_at = rec.runs[0].count * 4096;
  // Clusters count from the start of the volume, sectors from the start of the disk. With a volume
  // at 1048576, cluster 100 lies at byte 1458176, which is sector 2848.
  const uint64_t lba = (volume_.starting_offset + second.cluster * 4096) / 512;

  // The second run's clusters fail with a CRC error, and so does one sector of the record of another file.
  const FileEntry& report = found.by_path.at("Users\\Public\\文件\\報告書.docx");
  // Located while the disk still reads without faults, since the sector to fail must be known
  // before the faulty machine is written.
  auto place = locate_mft_record(volume_, *report.mft_record);
  ASSERT_TRUE(place && place->allocated);
  const uint64_t record_lba = place->disk_offset / 512;
  // Each cluster is 8 sectors, hence the count. For the record only the second of its two sectors
  // fails, which must be enough to lose the whole record.
  const fs::path faulty = ntfs_test::write_machine(
      dir_.path(), fixture_->disk,
      {R"({"lba": )" + std::to_string(lba) + R"(, "count": )" + std::to_string(second.count * 8) + R"(, "code": 23})",
       R"({"lba": )" + std::to_string(record_lba + 1) + R"(, "count": 1, "code": 23})"});
  test::MachineScope scope(faulty);
  open();

  // Uses the record parsed before the faults were added: the image is the same, so its runs still
  // hold and only the data reads can fail.
  const NtfsFileData damaged = read_file_data(volume_, rec, rec.size);
  ASSERT_EQ(damaged.bytes.size(), clean.bytes.size());
  EXPECT_EQ(damaged.unreadable_bytes, second.count * 4096);
  std::vector<std::byte> expected = clean.bytes;
  // Zeros fill exactly the failed run, so the data of the later runs keeps its position in the
  // file.
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(second_at),
            expected.begin() + static_cast<std::ptrdiff_t>(second_at + second.count * 4096), std::byte{0});
  EXPECT_EQ(damaged.bytes, expected);

  // A failed record read is the device's error; in a chunk, only that record is lost.
  auto bad = read_mft_record(volume_, *report.mft_record);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::BadSector);
  const Found partial = scan_volume(volume_);
  // The lost record never reaches the collection, so exactly one is missing from the count. Its
  // neighbours in the same chunk must still arrive.
  EXPECT_EQ(partial.processed + 1, found.processed);
  EXPECT_FALSE(partial.by_path.count(report.path));
  EXPECT_EQ(partial.by_path.size() + 1, found.by_path.size());
}

// The Sleuth Kit's listing of the same volume: record number, path, deleted flag and size of every file.
TEST_F(NtfsImage, AgreesWithTheSleuthKit) {
  if (std::system("command -v fls >/dev/null 2>&1") != 0) GTEST_SKIP() << "fls (sleuthkit) is missing";
  const fs::path listing = dir_ / "fls.txt";
  // fls takes the start of the volume in sectors, not bytes.
  const std::string cmd = "fls -r -p -l -o " + std::to_string(fixture_->partition_offset / 512) + " '" +
                          fixture_->disk.string() + "' >'" + listing.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  open();
  const Found found = scan_volume(volume_);

  std::ifstream in(listing);
  std::string line;
  size_t compared = 0;
  std::set<std::string> listed;
  while (std::getline(in, line)) {
    // "r/r 79-128-2:\tUsers/Public/note.txt\tmtime\tatime\tctime\tcrtime\tsize\tuid\tgid", "-/r * 92-..." when deleted
    std::vector<std::string> cols;
    // The bound is <= so that an empty column after a final tab is kept. For "a<tab>b" the columns
    // begin at 0 and 2; the last one sets tab to the line's length 3, so the next start, 4, ends
    // the loop.
    for (size_t at = 0, tab; at <= line.size(); at = tab + 1) {
      tab = line.find('\t', at);
      if (tab == std::string::npos) tab = line.size();
      cols.push_back(line.substr(at, tab - at));
    }
    // "/r" matches regular files, both present ("r/r") and deleted ("-/r"), and passes over
    // folders. Seven columns are needed because the size is read from the seventh.
    if (cols.size() < 7 || cols[0].find("/r") == std::string::npos) continue;
    std::string path = cols[1];
    if (path.find(':') != std::string::npos || path.rfind('$', 0) == 0) continue;  // streams and system files
    for (char& c : path) c = c == '/' ? '\\' : c;
    const bool deleted = cols[0].find('*') != std::string::npos;
    // The number follows the last space, and stoull stops at the first hyphen: "r/r 79-128-2:"
    // gives 79, "-/r * 92-..." gives 92.
    const uint64_t record = std::stoull(cols[0].substr(cols[0].find_last_of(' ') + 1));
    listed.insert(path);
    auto it = found.by_path.find(path);
    ASSERT_NE(it, found.by_path.end()) << path;
    EXPECT_EQ(*it->second.mft_record, record) << path;
    EXPECT_EQ(it->second.deleted, deleted) << path;
    EXPECT_EQ(it->second.size, std::stoull(cols[6])) << path;
    ++compared;
  }
  EXPECT_GT(compared, 100u);
  for (const auto& [path, e] : found.by_path) EXPECT_TRUE(listed.count(path)) << "not listed by fls: " << path;
}

// A copy of the fixture with some bytes replaced.
fs::path damaged_copy(const fs::path& dir, const fs::path& image, uint64_t at, std::vector<uint8_t> bytes) {
  const fs::path copy = dir / "damaged.img";
  // The copy has the same name on each call, so overwriting it clears the damage of the case
  // before.
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  // Opening for both reading and writing keeps the contents; for writing alone the file would be
  // emptied.
  std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return copy;
}

TEST_F(NtfsImage, DamagedBootSectorOrRecordZero) {
  open();
  // Taken from the intact volume, as the damaged copies below do not open.
  const uint64_t mft_at = locate_mft_record(volume_, 0)->disk_offset;
  struct Case {
    const char* what;
    uint64_t at;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const uint64_t boot = fixture_->partition_offset;
  // 0x00, 0x03 is little-endian 0x0300, which is 768. 0xD8 read as a signed byte is 216 - 256 =
  // -40. Offset 510 holds the last two bytes of the record's first sector, where NTFS keeps a
  // check value that must match the one in the record's header.
  const Case cases[] = {
      {"foreign OEM ID", boot + 3, {'E', 'X', 'F', 'A', 'T', ' ', ' ', ' '}, "不是 NTFS 磁碟區 (OEM ID = EXFAT   )"},
      {"bytes per sector of 768", boot + 11, {0x00, 0x03}, "Boot Sector 的磁區大小 768 bytes 不合理 — 已損毀"},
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
    // The whole message is compared, including the bad value it quotes, so a change of wording
    // must be made here too.
    EXPECT_EQ(v.error().text(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace velmora
