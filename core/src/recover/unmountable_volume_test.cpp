// Volumes the system cannot mount although their files are there or plainly out of reach: one whose first
// sector was lost (Windows shows it RAW), read through the copy of its boot sector in its last sector by the
// quick scan and the restore alike; and one that BitLocker encrypts, which every scan names as such instead
// of finding nothing. Both on the MBR disk of tests/fixtures/make_ntfs_image.py.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "disk/volumes.h"
#include "index/query.h"
#include "mft/ntfs_test_util.h"
#include "platform/machine.h"
#include "recover/job_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class UnmountableVolume : public ntfs_test::NtfsImageOf<&ntfs_test::ntfs_basic_fixture> {
 protected:
  // Disk 0 is `image` with its partition as C: (described with the length `length`, or running to the
  // disk's end without one, the free-space query failing), E: a folder to restore into.
  fs::path machine(const fs::path& image, std::optional<uint64_t> length,
                   const json& extra = json::object()) {
    fs::create_directories(dir_.path() / "e");
    json c = {{"letter", "C"}, {"disk", 0}, {"offset", fixture_->partition_offset}};
    if (length) {
      c["length"] = *length;
    } else {
      c["fail_queries"] = {"free_space"};
    }
    c.update(extra);
    const json m = {{"disks", {{{"image", image.string()}, {"model", "Lost Boot"}}}},
                    {"volumes",
                     {c,
                      {{"letter", "E"},
                       {"folder", (dir_.path() / "e").string()},
                       {"label", "BACKUP"},
                       {"drive_type", "fixed"}}}},
                    {"system", {{"elevated", true}}}};
    const fs::path path = dir_.path() / "lost-machine.json";
    std::ofstream(path) << m.dump();
    return path;
  }

  static ScanStatus run(ScanTarget target, ScanMode mode, std::vector<FileEntry>* entries = nullptr) {
    ScanOptions o;
    o.target = target;
    o.mode = mode;
    auto job = start_scan_job(o);
    EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
    if (!job) return {};
    recover_test::wait_until_finished("the scan", std::chrono::seconds(120),
                                      [&] { return !is_scan_running(*job); });
    drop_scan_job(*job);
    if (entries) *entries = query_entries(*job->index(), Query{}).items;
    return scan_status_snapshot(*job);
  }
};

using Listing = std::map<uint64_t, std::tuple<std::string, uint64_t, bool, std::optional<uint64_t>>>;
Listing listing(const std::vector<FileEntry>& entries) {
  Listing out;
  for (const FileEntry& e : entries) out[*e.mft_record] = {e.path, e.size, e.deleted, e.data_offset};
  return out;
}

// The quick scan lists the volume as it lists the intact one and says where the boot sector came from; the
// restore, which knows nothing of the volume's length, finds the copy where the partition entry ends the
// volume, and gives every file its bytes. The deep scan reads the volume as before.
TEST_F(UnmountableVolume, AVolumeWhoseFirstSectorIsLostIsScannedAndRestoredAsTheIntactOne) {
  std::vector<FileEntry> intact;
  {
    test::MachineScope scope(machine(fixture_->disk, fixture_->partition_bytes));
    ASSERT_EQ(run(VolumeTarget{"C:"}, ScanMode::Quick, &intact).phase, ScanPhase::Completed);
  }
  const fs::path lost = ntfs_test::damaged_copy(dir_.path(), fixture_->disk, fixture_->partition_offset,
                                                std::vector<uint8_t>(512, 0));
  const char kNote[] = "開機磁區已損毀，已改用磁碟區最後一個磁區的備份開機磁區";
  // The length from the system, and none: the described extent then runs on past the partition.
  for (const std::optional<uint64_t> length :
       {std::optional(fixture_->partition_bytes), std::optional<uint64_t>()}) {
    SCOPED_TRACE(length ? "length known" : "length unknown");
    test::MachineScope scope(machine(lost, length));
    auto volumes = enumerate_volumes();
    ASSERT_TRUE(volumes);
    ASSERT_TRUE(volumes->at(0).is_raw) << "the system sees no file system on the volume";
    std::vector<FileEntry> found;
    const ScanStatus s = run(VolumeTarget{"C:"}, ScanMode::Quick, &found);
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
    EXPECT_EQ(listing(found), listing(intact));
    EXPECT_NE(s.current.find(kNote), std::string::npos) << s.current;
    EXPECT_EQ(s.damage_notes, std::vector<std::string>{kNote});

    std::vector<FileEntry> restore;
    std::map<std::string, std::string> digests;
    for (const auto& f : fixture_->files)
      if (f.sha256 && !f.deleted) digests[f.path] = *f.sha256;
    for (const FileEntry& e : found)
      if (digests.count(e.path)) restore.push_back(e);
    ASSERT_FALSE(restore.empty());
    RecoverOptions ro;
    ro.destination = "E:\\Out";
    SourceInfo source{{0}, "C:", 0};
    auto job = start_restore_job(restore, source, 0, fixture_->partition_offset, ro);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    recover_test::finish_restore(*job);
    const std::vector<RestoreFileResult> results = restore_results_snapshot(*job);
    ASSERT_EQ(results.size(), restore.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].status, RestoreOutcome::Ok) << restore[i].path << ": " << results[i].message;
      auto host = platform::host_path_for(results[i].written_path);
      ASSERT_TRUE(host) << results[i].written_path;
      EXPECT_EQ(ntfs_test::sha256_hex(test::file_contents(*host)), digests[restore[i].path])
          << restore[i].path;
    }
    fs::remove_all(dir_.path() / "e" / "Out");
  }
  // Without a copy to stand in, the quick scan is refused as before.
  fs::rename(lost, dir_.path() / "lost.img");
  const fs::path both = ntfs_test::damaged_copy(dir_.path(), dir_.path() / "lost.img",
                                                fixture_->partition_offset + fixture_->partition_bytes - 512,
                                                std::vector<uint8_t>(512, 0));
  test::MachineScope scope(machine(both, fixture_->partition_bytes));
  const ScanStatus s = run(VolumeTarget{"C:"}, ScanMode::Quick);
  EXPECT_EQ(s.phase, ScanPhase::Failed);
  EXPECT_EQ(s.error.value_or(""), "此目標無法做快速掃描（非 NTFS 或整碟掃描），請改用深層掃描");
}

// A BitLocker header at the partition's start: the quick and the deep scan of the volume fail with the reason
// (locked: unlock it first; unlocked, which the system tells by its file system, that the disk holds only
// encrypted bytes), and a deep scan of the whole disk names the partition it could not read in its end note.
TEST_F(UnmountableVolume, ABitLockerVolumeIsNamedByEveryScan) {
  std::vector<uint8_t> header(512, 0);
  const uint8_t head[] = {0xEB, 0x58, 0x90, '-', 'F', 'V', 'E', '-', 'F', 'S', '-', 0x00, 0x02, 0x08};
  std::copy(std::begin(head), std::end(head), header.begin());
  const uint8_t guid[] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                          0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01};
  std::copy(std::begin(guid), std::end(guid), header.begin() + 0xA0);  // BitLocker's volume identifier
  header[510] = 0x55;
  header[511] = 0xAA;
  const fs::path locked =
      ntfs_test::damaged_copy(dir_.path(), fixture_->disk, fixture_->partition_offset, header);
  struct Case {
    const char* what;
    json extra;
    const char* says;
  };
  const Case cases[] = {
      {"locked", json::object(),
       "此磁碟區以 BitLocker 加密且尚未解鎖，無法讀取其中的檔案：請先在 Windows 中解鎖"},
      {"unlocked",
       {{"filesystem", "NTFS"}, {"label", "Data"}, {"serial", 1}},
       "Windows 雖已將它解鎖，但掃描是從實體磁碟讀取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::MachineScope scope(machine(locked, fixture_->partition_bytes, c.extra));
    for (const ScanMode mode : {ScanMode::Quick, ScanMode::Deep, ScanMode::Both}) {
      const ScanStatus s = run(VolumeTarget{"C:"}, mode);
      EXPECT_EQ(s.phase, ScanPhase::Failed);
      EXPECT_NE(s.error.value_or("").find(c.says), std::string::npos) << s.error.value_or("");
    }
  }
  test::MachineScope scope(machine(locked, fixture_->partition_bytes));
  const ScanStatus s = run(PhysicalTarget{0}, ScanMode::Deep);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  const std::string part = "PhysicalDrive0 的第 1 個分割區（" + std::to_string(fixture_->partition_offset) +
                           " 至 " +
                           std::to_string(fixture_->partition_offset + fixture_->partition_bytes - 1) +
                           " bytes）是以 BitLocker 加密的磁碟區";
  EXPECT_NE(s.current.find(part), std::string::npos) << s.current;
  ASSERT_EQ(s.damage_notes.size(), 1u);
  EXPECT_TRUE(s.damage_notes[0].starts_with(part)) << s.damage_notes[0];
}

}  // namespace
}  // namespace velmora
