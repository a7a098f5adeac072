// Quick scans of real ntfs-3g volumes whose table was damaged by a few bytes: each finds what can be found
// and ends with a note of what was wrong, never as a clean scan with files missing.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "disk/physical_disks.h"
#include "index/query.h"
#include "mft/ntfs_test_util.h"
#include "scan/scan_job.h"
#include "util/le_bytes.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ntfs_test::RawRecord;

// Runs one scan from start to end and hands back its last status, with the result index through
// `index` when the caller wants it. A job that cannot start is recorded as a test failure and
// gives a default status, so callers still check the phase.
ScanStatus quick_scan_to_end(ResultIndexPtr* index = nullptr,
                             const std::string& letter = "C:", ScanMode mode = ScanMode::Quick) {
  ScanOptions o;
  o.target = VolumeTarget{letter};
  o.mode = mode;
  auto job = start_scan_job(o);
  EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
  if (!job) return {};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (is_scan_running(*job) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Dropped before the index and status are read: a scan still running after the 120 seconds is
  // ended here, and the caller's check for Completed then fails instead of the test hanging.
  drop_scan_job(*job);
  if (index) *index = job->index();
  return scan_status_snapshot(*job);
}

// A record's bytes at a place of the disk, its fix-ups undone.
RawRecord record_at(const fs::path& image, uint64_t at, uint32_t size) {
  RawRecord r{at, ntfs_test::image_bytes(image, at, size)};
  auto header = parse_record_header(r.bytes);
  // Empty bytes mark a record whose header does not parse or whose fix-ups do not match; `at`
  // stays set, since it is the place the changed record is written back to.
  if (!header || !apply_fixups(r.bytes, *header)) r.bytes.clear();
  return r;
}

// A fixture volume opened, and scanned as C: through machines of its own.
template <std::optional<ntfs_test::NtfsFixture> (*Load)(std::string&)>
class TableDamageOf : public ntfs_test::NtfsImageOf<Load> {
 public:
  // The order matters: the machine must name the fixture's disk before the volume is opened, and
  // the mirror's place is worked out from the opened volume's cluster size.
  void SetUp() override {
    ntfs_test::NtfsImageOf<Load>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before the fixture is touched.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    use(this->fixture_->disk);
    this->open();
    ASSERT_TRUE(this->volume_.table_check.confirmed());
    const auto boot = ntfs_test::image_bytes(this->fixture_->disk, this->fixture_->partition_offset, 512);
    // The boot sector holds the mirror's place as a cluster number counted from the partition's
    // start; here it becomes a byte offset on the disk.
    mirror_at_ = this->fixture_->partition_offset + le64(boot, 56) * this->volume_.bytes_per_cluster;
  }

  // The machine names `image` as its only disk; the volume on it is C:.
  void use(const fs::path& image) {
    const fs::path path = this->dir_.path() / ("machine" + std::to_string(++machines_) + ".json");
    std::ofstream(path) << R"({"disks": [{"image": ")" << image.string() << R"("}]})";
    // The old scope ends before the new one is made. Assignment alone would build the new scope
    // first and destroy the old one after it, undoing things in the wrong order.
    this->machine_.reset();
    this->machine_ = std::make_unique<test::MachineScope>(path);
  }

  // A copy of `image` with the record written back, in a file of its own.
  fs::path written(const fs::path& image, const RawRecord& r) {
    // The numbered name keeps each copy apart, so one damaged image can be the source of the next,
    // as in the cases that damage both record 0 and its mirror.
    const fs::path out = this->dir_.path() / ("image" + std::to_string(++images_) + ".img");
    fs::rename(ntfs_test::with_record(this->dir_.path(), image, r), out);
    return out;
  }

  // The place comes from `volume_`, opened on the undamaged fixture and not reopened by `use`, so
  // it also holds for copies whose boot sector or record 0 is damaged.
  RawRecord table_zero(const fs::path& image) const {
    return record_at(image, locate_mft_record(this->volume_, 0)->disk_offset, this->volume_.record_size);
  }
  RawRecord mirror_zero(const fs::path& image) const {
    return record_at(image, mirror_at_, this->volume_.record_size);
  }

  uint64_t mirror_at_ = 0;
  int machines_ = 0, images_ = 0;
};

class TableDamage : public TableDamageOf<&ntfs_test::ntfs_basic_fixture> {};
class DeepTree : public TableDamageOf<&ntfs_test::ntfs_deep_fixture> {};

// The run list of record 0 turned into one sparse run of the same length.
void make_runs_sparse(RawRecord& r) {
  // A run starts with a byte whose low half gives the size of its length field and whose high half
  // that of its cluster offset. Clearing the high half leaves a run without a place, which is a
  // sparse one. The zero after the length ends the list: a first byte of 0x31 becomes 0x01, and
  // the byte two places on becomes 0.
  const size_t attr = ntfs_test::data_attribute_at(r.bytes);
  ASSERT_NE(attr, 0u);
  const size_t at = attr + le16(r.bytes, attr + 32);
  const uint8_t length_bytes = std::to_integer<uint8_t>(r.bytes[at]) & 0x0F;
  r.bytes[at] = std::byte{length_bytes};
  r.bytes[at + 1 + length_bytes] = std::byte{0};
}

// Changes the data size alone and leaves the run list as it was. Records are counted as 1024
// bytes, so 300 of them give 307,200.
void cut_size(RawRecord& r, uint64_t records) {
  const size_t attr = ntfs_test::data_attribute_at(r.bytes);
  ASSERT_NE(attr, 0u);
  put_le64(r.bytes, attr + 48, records * 1024);
}

TEST_F(TableDamage, EachDamageIsToldAndWhatCanBeFoundIsFound) {
  ResultIndexPtr clean_index;
  const ScanStatus clean = quick_scan_to_end(&clean_index);
  ASSERT_EQ(clean.phase, ScanPhase::Completed);
  ASSERT_EQ(clean.current, "掃描完成，找到 " + std::to_string(clean.files_found) + " 個檔案");
  ASSERT_TRUE(clean.damage_notes.empty());
  ASSERT_GT(clean.files_found, 500u);
  const fs::path disk = fixture_->disk;
  const uint64_t boot = fixture_->partition_offset;
  const uint64_t table_cluster = volume_.runs.front().cluster;
  // Counted from the undamaged bitmap, as the expected note names this exact number; the check
  // below makes sure that a cut at 300 really hides files.
  uint64_t in_use_past_300 = 0;
  for (uint64_t n = 300; n < volume_.record_bitmap.size() * 8; ++n)
    in_use_past_300 += volume_.bitmap_in_use(n);
  ASSERT_GT(in_use_past_300, 100u);
  // The table lies in more than one run: a run list of one run holds only the first one's records.
  ASSERT_GT(volume_.runs.size(), 1u);
  // The number of records the first run holds, which is also the first record number beyond it: 64
  // clusters of 4096 bytes with records of 1024 would give 256, so records 0 to 255 lie in it.
  const uint64_t first_run = volume_.runs.front().count * volume_.bytes_per_cluster / volume_.record_size;
  uint64_t in_use_past_first_run = 0;
  for (uint64_t n = first_run; n < volume_.record_count; ++n)
    in_use_past_first_run += volume_.bitmap_in_use(n);

  // `damage` is a function so that each image is made when its case runs. `notes` are compared in
  // full and in order; `all_found` says whether the counts must equal the clean scan's or the
  // files found must be fewer.
  struct Case {
    const char* what;
    std::function<fs::path()> damage;
    std::vector<std::string> notes;
    bool all_found;
  };
  const std::string place = std::to_string(table_cluster);
  const uint64_t mirror_cluster = (mirror_at_ - boot) / volume_.bytes_per_cluster;
  const Case cases[] = {
      {"the boot sector's table cluster moved by one byte",
       [&] {
         const uint8_t low = std::to_integer<uint8_t>(ntfs_test::image_bytes(disk, boot + 48, 1).at(0));
         // XOR with a value other than zero cannot give the same byte back, so the place differs
         // whatever the fixture's cluster is: 4 becomes 151. The expected notes work out the same
         // number.
         const uint8_t moved = static_cast<uint8_t>(low ^ 0x93);
         const fs::path out = dir_.path() / "moved.img";
         fs::rename(ntfs_test::damaged_copy(dir_.path(), disk, boot + 48, {moved}), out);
         return out;
       },
       {"開機磁區所指位置（叢集 " +
            std::to_string((table_cluster & ~uint64_t{0xFF}) | ((table_cluster & 0xFF) ^ 0x93)) +
            "）上沒有可用的 $MFT 第 0 筆記錄，已改用 $MFTMirr 的副本",
        "開機磁區記錄的 $MFT 位置（叢集 " +
            std::to_string((table_cluster & ~uint64_t{0xFF}) | ((table_cluster & 0xFF) ^ 0x93)) +
            "）與 $MFTMirr 記錄的（叢集 " + place + "）不符，已從叢集 " + place + " 讀取"},
       true},
      {"the boot sector's table cluster moved onto the mirror, whose record 0 is the same",
       [&] {
         // The mirror's cluster number is written over the table's. A usable record 0 is found
         // there, so the one note expected is about the two places that disagree.
         const auto mirror = ntfs_test::image_bytes(disk, boot + 56, 8);
         std::vector<uint8_t> bytes;
         for (const std::byte b : mirror) bytes.push_back(std::to_integer<uint8_t>(b));
         const fs::path out = dir_.path() / "onto-mirror.img";
         fs::rename(ntfs_test::damaged_copy(dir_.path(), disk, boot + 48, bytes), out);
         return out;
       },
       {"開機磁區記錄的 $MFT 位置（叢集 " + std::to_string(mirror_cluster) + "）與 $MFTMirr 記錄的（叢集 " +
        place + "）不符，已從叢集 " + place + " 讀取"},
       true},
      {"record 0's run list one sparse run",
       [&] {
         // The mirror stays whole here and in the next case, so its copy of record 0 still leads
         // to the full table and no file may be missing.
         RawRecord r = table_zero(disk);
         make_runs_sparse(r);
         return written(disk, r);
       },
       {"$MFT 的第 0 筆記錄與 $MFTMirr 的副本不符，已改用副本"},
       true},
      {"record 0's data size cut to 300 records",
       [&] {
         RawRecord r = table_zero(disk);
         cut_size(r, 300);
         return written(disk, r);
       },
       {"$MFT 的第 0 筆記錄與 $MFTMirr 的副本不符，已改用副本"},
       true},
      {"record 0 and its mirror one sparse run: the boot sector's place, the other runs lost",
       [&] {
         RawRecord r = table_zero(disk);
         make_runs_sparse(r);
         // The mirror is read from and written to the copy that already holds the damaged record
         // 0, so the last image carries both damages.
         const fs::path first = written(disk, r);
         RawRecord m = mirror_zero(first);
         make_runs_sparse(m);
         return written(first, m);
       },
       {"$MFTMirr 無法讀取或已損毀，$MFT 的第 0 筆記錄未經確認",
        "$MFT 第 0 筆記錄的資料位置已損毀，已改從開機磁區記錄的位置（叢集 " + place + "）讀取",
        "$MFT 有 " + std::to_string(in_use_past_first_run) +
            " 筆記錄位於稀疏或超出磁碟區的區段，無法讀取，其中的檔案未列出"},
       false},
      {"record 0 and its mirror cut to 300 records",
       [&] {
         // Both copies get the same cut and so agree with each other; what gives the loss away is
         // the table's bitmap, with records in use past 300.
         RawRecord r = table_zero(disk);
         cut_size(r, 300);
         const fs::path first = written(disk, r);
         RawRecord m = mirror_zero(first);
         cut_size(m, 300);
         return written(first, m);
       },
       {"$MFT 的大小只到 300 筆記錄，其點陣圖標示之後還有 " + std::to_string(in_use_past_300) +
        " 筆記錄在使用中，這些記錄中的檔案未列出"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    use(c.damage());
    const ScanStatus s = quick_scan_to_end();
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
    EXPECT_EQ(s.damage_notes, c.notes);
    std::string end = "掃描完成，找到 " + std::to_string(s.files_found) + " 個檔案";
    // The first note follows "，但" and later ones "；", so two notes A and B end the text as
    // "，但A；B", and a clean scan's text has neither.
    for (size_t i = 0; i < c.notes.size(); ++i) end += (i == 0 ? "，但" : "；") + c.notes[i];
    EXPECT_EQ(s.current, end);
    if (c.all_found) {
      EXPECT_EQ(s.files_found, clean.files_found);
      EXPECT_EQ(s.deleted_found, clean.deleted_found);
    } else {
      // How many files are lost depends on the fixture's layout, so the test asks for fewer than
      // the clean scan found and leaves the deleted ones uncompared.
      EXPECT_LT(s.files_found, clean.files_found);
    }
  }
}

// Every level of a tree 70 folders deep is kept; a folder whose parent reference points at its own child
// puts the files below it under "$Orphaned\\", the loop cut above its member with the lower record number,
// and the end text counts them.
TEST_F(DeepTree, SeventyLevelsKeepTheirPathAndALoopEndsOrphaned) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += (i ? "\\d" : "d") + std::string(i < 10 ? "0" : "") + std::to_string(i);
  auto paths_of = [](const ResultIndexPtr& index) {
    std::map<std::string, FileEntry> out;
    // The pair's key is copied from `e.path` before the entry itself is moved, as a pair's first
    // member is built first. Of two entries with the same path the first is kept.
    for (FileEntry& e : query_entries(*index, Query{}).items) out.emplace(e.path, std::move(e));
    return out;
  };
  ResultIndexPtr clean_index;
  const ScanStatus clean = quick_scan_to_end(&clean_index);
  ASSERT_EQ(clean.phase, ScanPhase::Completed);
  EXPECT_TRUE(clean.damage_notes.empty());
  const auto clean_paths = paths_of(clean_index);
  ASSERT_TRUE(clean_paths.count(deep + "\\bottom.txt"));
  EXPECT_EQ(clean_paths.at(deep + "\\bottom.txt").directory, deep);
  ASSERT_TRUE(clean_paths.count("lvl0\\lvl1\\inner.txt"));

  // lvl0's parent reference becomes lvl1's record number, its sequence number kept.
  std::map<std::string, uint64_t> folders;
  std::vector<MftFileRecord> records;
  read_mft_chunk(volume_, 0, static_cast<uint32_t>(volume_.record_count), records);
  // Deleted folders are left out, so that an old record of the same name cannot take the place of
  // the live one.
  for (const MftFileRecord& r : records)
    if (r.is_directory && !r.deleted) folders[r.name] = r.record_number;
  ASSERT_TRUE(folders.count("lvl0") && folders.count("lvl1"));
  ASSERT_LT(folders.at("lvl0"), folders.at("lvl1"));  // made first, lvl0 starts the loop's paths
  RawRecord raw = ntfs_test::raw_record(volume_, fixture_->disk, folders.at("lvl0"));
  int names = 0;
  // Walks the record's attributes: the first one's offset is at byte 20, each attribute's length
  // at its byte 4, and the type 0xFFFFFFFF ends the list.
  for (size_t p = le16(raw.bytes, 20); p + 24 <= raw.bytes.size() && le32(raw.bytes, p) != 0xFFFFFFFF;
       p += le32(raw.bytes, p + 4)) {
    // Type 0x30 is a file name attribute. A folder may have more than one, such as a long and a
    // short name, and each carries its own parent reference, so all of them are changed.
    if (le32(raw.bytes, p) != 0x30) continue;
    const size_t value = p + le16(raw.bytes, p + 20);
    // The low 48 bits of the reference are the record number and the high 16 the sequence number;
    // the mask clears the former and keeps the latter.
    put_le64(raw.bytes, value, (le64(raw.bytes, value) & ~((uint64_t{1} << 48) - 1)) | folders.at("lvl1"));
    ++names;
  }
  ASSERT_GE(names, 1);
  use(written(fixture_->disk, raw));

  ResultIndexPtr index;
  const ScanStatus s = quick_scan_to_end(&index);
  ASSERT_EQ(s.phase, ScanPhase::Completed);
  // The two files are outer.txt in lvl0 and inner.txt in lvl1; the folders in the loop are not
  // counted.
  const std::string note = "2 個檔案的資料夾路徑斷裂或繞成迴圈，已放在 $Orphaned\\ 之下";
  EXPECT_EQ(s.damage_notes, std::vector<std::string>{note});
  EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(s.files_found) + " 個檔案，但" + note);
  // The files move to another path but none is lost, so the total equals the clean scan's.
  EXPECT_EQ(s.files_found, clean.files_found);
  const auto looped = paths_of(index);
  // The deep tree has no part in the loop, so its paths must come out unchanged.
  EXPECT_TRUE(looped.count(deep + "\\bottom.txt"));
  EXPECT_TRUE(looped.count("$Orphaned\\lvl0\\outer.txt"));
  EXPECT_TRUE(looped.count("$Orphaned\\lvl0\\lvl1\\inner.txt"));
  EXPECT_FALSE(looped.count("lvl0\\lvl1\\inner.txt"));
}

// A disk whose primary GPT entry array no longer matches its checksum: its volumes lie where the backup table
// puts them, and every scan of it says the partition table is damaged.
TEST(DamagedPartitionTable, EveryScanOfTheDiskSaysSo) {
  if (!test::have_tool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
  test::TempDir dir;
  const fs::path img = dir / "gpt.img";
  // The file has to exist before it can be resized; it then grows to 20 MiB, room for both
  // partitions and the backup table at its end.
  std::ofstream(img).close();
  fs::resize_file(img, 20 << 20);
  ASSERT_TRUE(test::run_quiet("sgdisk -n 1:2048:+4M -t 1:0700 -n 2:0:+2M -t 2:8300 " + img.string()));
  {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 512 + 128 + 32);  // the second entry's first LBA
    // Partitions start at multiples of 2048 sectors by default, so this low byte was 0 and 0x20
    // moves the start by 32 sectors. The array's checksum no longer fits, while the backup at the
    // disk's end is untouched.
    f.put(static_cast<char>(0x20));
  }
  std::ofstream(dir / "m.json") << R"({"disks": [{"image": ")" << img.string() << R"("}]})";
  test::MachineScope scope(dir / "m.json");
  auto table = read_partition_table(0);
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ(*table, (PartitionInfo{std::string(kStyleGptBackup), 2}));

  // Neither partition was formatted, so the scan is a deep one, which can read the volume without
  // a file system's table.
  const ScanStatus s = quick_scan_to_end(nullptr, "D:", ScanMode::Deep);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  const std::string note = "PhysicalDrive0 的主要 GPT 分割表已損毀，磁碟區位置取自備份分割表";
  EXPECT_EQ(s.damage_notes, std::vector<std::string>{note});
  EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(s.files_found) + " 個檔案，但" + note);
  // The first partition is 4 MiB and the second 2 MiB, so this size also shows that D: is the
  // second one.
  EXPECT_EQ(s.bytes_total, 2u << 20) << "the backup's size of the second partition";
}

}  // namespace
}  // namespace velmora
