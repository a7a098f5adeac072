// Restores and images onto storage that takes every write into its cache and then fails to write it back:
// an ext4 file system on a loop device whose backing file lies on a tmpfs too small for it, written either
// directly or through an NTFS image on it mounted with ntfs-3g (FUSE, whose syncfs reports nothing: the USB
// stick formatted NTFS of most Linux rescues). Needs root (losetup, mkfs.ext4, mount; mkntfs, ntfs-3g and
// /dev/fuse for the second); elsewhere the tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "ntfs_fixture.h"
#include "recover/imaging.h"
#include "recover/job_test_util.h"
#include "recover/restore_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test::run_quiet;
using test::shell_quote;

// What the destination volume E: is.
enum class Destination {
  Ext4,          // the failing ext4 itself
  NtfsOnFailing  // an NTFS image on it, mounted through ntfs-3g
};

// A file system of 64 MiB that can write back only about 7 MiB: its image is a sparse file on an 8 MiB tmpfs.
// With an NTFS destination, a sparse 48 MiB NTFS image on it is the destination.
class FailingStorage {
 public:
  FailingStorage(const fs::path& dir, Destination kind)
      : tmpfs_(dir / "tmpfs"), point_(dir / "dest"), ntfs_point_(dir / "ntfs") {
    fs::create_directories(tmpfs_);
    fs::create_directories(point_);
    if (!run_quiet("mount -t tmpfs -o size=8m tmpfs " + shell_quote(tmpfs_.string()))) return;
    tmpfs_mounted_ = true;
    const fs::path image = tmpfs_ / "fs.img";
    if (!run_quiet("truncate -s 64M " + shell_quote(image.string())) ||
        !run_quiet("mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 " +
                   shell_quote(image.string())))
      return;
    loop_ = std::make_unique<test::LoopDevice>(image);
    if (loop_->path().empty()) return;
    if (!run_quiet("mount " + shell_quote(loop_->path()) + " " + shell_quote(point_.string()))) return;
    ext4_mounted_ = true;
    if (kind == Destination::NtfsOnFailing) {
      ntfs_image_ = point_ / "ntfs.img";
      // Made and written back while the tmpfs still has room.
      if (!run_quiet("test -e /dev/fuse && command -v ntfs-3g > /dev/null && truncate -s 48M " +
                     shell_quote(ntfs_image_.string()) + " && mkntfs -F -q -f " +
                     shell_quote(ntfs_image_.string()) + " > /dev/null 2>&1 && sync -f " +
                     shell_quote(point_.string())))
        return;
      // The folder the second restore writes into already holds files: its index has left the folder's
      // table record and has room for more names, so that adding one rewrites what is written already.
      // (A folder that outgrows its table record while the medium fails loses every name in it, those of
      // files flushed before included: ntfs-3g writes the index's new block and the record that points at
      // it with no journal between them, a damage no flush of a file can prevent.)
      if (!mount_ntfs("")) return;
      fs::create_directories(ntfs_point_ / "Second");
      for (int i = 0; i < 24; ++i) std::ofstream(ntfs_point_ / "Second" / ("kept-" + std::to_string(i))) << i;
      ntfs_.reset();
      test::wait_until_released(ntfs_image_);
      if (!run_quiet("sync -f " + shell_quote(point_.string())) || !mount_ntfs("")) return;
    }
    ok_ = true;
  }
  ~FailingStorage() {
    unmount();
    loop_.reset();
    if (tmpfs_mounted_) run_quiet("umount " + shell_quote(tmpfs_.string()));
  }
  bool ok() const { return ok_; }
  // The folder of E:.
  const fs::path& point() const { return ntfs_ ? ntfs_point_ : point_; }
  // Mounted again from what reached the loop device, read-only and without replaying the journal: what a
  // user finds after the machine has been restarted (and the stick put in again).
  bool remount_as_written() {
    const bool ntfs = !ntfs_image_.empty();
    unmount();
    if (!ntfs) {
      ext4_mounted_ =
          run_quiet("mount -o ro,noload " + shell_quote(loop_->path()) + " " + shell_quote(point_.string()));
      return ext4_mounted_;
    }
    // Beneath the NTFS volume the ext4 stands for the stick's own medium, and what it committed to its
    // journal is on that medium: a copy of what reached the device, mounted with its journal replayed, is
    // what the next machine reads.
    const fs::path copy = tmpfs_.parent_path() / "as-written.img";
    if (!run_quiet("cp --sparse=always " + shell_quote((tmpfs_ / "fs.img").string()) + " " +
                   shell_quote(copy.string())))
      return false;
    loop_.reset();
    loop_ = std::make_unique<test::LoopDevice>(copy);
    ext4_mounted_ = !loop_->path().empty() &&
                    run_quiet("mount " + shell_quote(loop_->path()) + " " + shell_quote(point_.string()));
    return ext4_mounted_ && mount_ntfs("ro");
  }

 private:
  bool mount_ntfs(const std::string& options) {
    ntfs_ = std::make_unique<test::NtfsMount>(ntfs_image_.string(), ntfs_point_, options);
    if (!ntfs_->ok()) ntfs_.reset();
    return ntfs_ != nullptr;
  }
  void unmount() {
    if (ntfs_) {
      ntfs_.reset();
      // ntfs-3g may still be writing when its unmount returns.
      test::wait_until_released(ntfs_image_);
    }
    if (ext4_mounted_) run_quiet("umount " + shell_quote(point_.string()));
    ext4_mounted_ = false;
  }

  fs::path tmpfs_, point_, ntfs_point_, ntfs_image_;
  std::unique_ptr<test::LoopDevice> loop_;
  std::unique_ptr<test::NtfsMount> ntfs_;
  bool tmpfs_mounted_ = false;
  bool ext4_mounted_ = false;
  bool ok_ = false;
};

// Disk 0 holds 32 MiB of random bytes (volume D:); E: is the failing file system, or the NTFS volume on it.
class WriteBackFailure : public ::testing::TestWithParam<Destination> {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<FailingStorage>(dir_.path(), GetParam());
    if (!storage_->ok())
      GTEST_SKIP() << "this machine gives no loop device with ext4 over a tmpfs"
                   << (GetParam() == Destination::NtfsOnFailing ? " and an ntfs-3g mount on it" : "")
                   << " (needs root)";
    std::mt19937_64 rng(31);
    disk_.resize(32 << 20);
    for (auto& c : disk_) c = static_cast<char>(rng());
    std::ofstream(dir_ / "disk0.raw", std::ios::binary) << disk_;
    json machine = {{"disks", {{{"image", (dir_ / "disk0.raw").string()}, {"model", "Source Disk"}}}},
                    {"volumes",
                     {{{"letter", "D"}, {"disk", 0}, {"offset", 0}, {"filesystem", "NTFS"}, {"serial", 7}},
                      {{"letter", "E"}, {"folder", storage_->point().string()}, {"drive_type", "fixed"}}}}};
    std::ofstream(dir_ / "machine.json") << machine.dump();
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }
  void TearDown() override {
    scope_.reset();
    storage_.reset();
  }

  static FileEntry carved(uint64_t id, uint64_t offset, uint64_t size) {
    FileEntry e;
    e.id = id;
    e.origin = FileOrigin::Carved;
    e.name = "f" + std::to_string(id) + ".bin";
    e.data_offset = offset;
    e.size = size;
    e.confidence = 90;
    return e;
  }

  std::pair<RestoreStatus, std::vector<RestoreFileResult>> restore(std::vector<FileEntry> records,
                                                                   const std::string& folder) {
    RecoverOptions o;
    o.destination = "E:\\" + folder;
    SourceInfo source{{0}, "PhysicalDrive0 (Source Disk)", std::nullopt};
    auto job = start_restore_job(std::move(records), source, 0, 0, o);
    EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
    if (!job) return {};
    const RestoreStatus status = recover_test::finish_restore(*job);
    return {status, restore_results_snapshot(*job)};
  }

  test::TempDir dir_;
  std::unique_ptr<FailingStorage> storage_;
  std::unique_ptr<test::MachineScope> scope_;
  std::string disk_;
};

TEST_P(WriteBackFailure, ARestoreCallsNoFileWholeThatDidNotReachTheDisk) {
  // A first restore that fits is whole.
  auto [first, first_results] = restore({carved(0, 0, 1 << 20)}, "First");
  ASSERT_EQ(first_results.size(), 1u);
  EXPECT_EQ(first_results[0].status, RestoreOutcome::Ok) << first_results[0].message;

  // Then 16 MiB that the cache takes and the device cannot hold.
  std::vector<FileEntry> records;
  for (uint64_t i = 0; i < 8; ++i) records.push_back(carved(i + 1, (i + 1) * (2 << 20), 2 << 20));
  auto [s, results] = restore(records, "Second");
  ASSERT_EQ(results.size(), 8u);
  EXPECT_GT(s.failed_count, 0u);
  EXPECT_EQ(s.ok_count + s.failed_count, 8u);
  EXPECT_NE(s.current.find("失敗的檔案可能已在所列路徑留下不完整的副本"), std::string::npos) << s.current;
  for (const RestoreFileResult& r : results) {
    if (r.status != RestoreOutcome::Failed) continue;
    EXPECT_EQ(r.message.rfind("寫入失敗: ", 0), 0u) << r.message;
    EXPECT_GT(r.message.size(), std::string("寫入失敗: ").size());  // the system's reason follows
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_FALSE(r.written_path.empty());
  }

  // What was called whole is whole on the device.
  ASSERT_TRUE(storage_->remount_as_written());
  EXPECT_TRUE(test::file_contents(storage_->point() / "First" / "f0.bin") == disk_.substr(0, 1 << 20));
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].status != RestoreOutcome::Ok) continue;
    const fs::path file = storage_->point() / "Second" / ("f" + std::to_string(i + 1) + ".bin");
    EXPECT_TRUE(test::file_contents(file) == disk_.substr((i + 1) * (2 << 20), 2 << 20)) << file;
  }
}

TEST_P(WriteBackFailure, AnImageThatDidNotReachTheDiskIsFailedAndItsLogSaysSo) {
  ImageOptions o;
  o.disk_index = 0;
  o.output = "E:\\disk0.img";
  auto started = start_imaging_job(o);
  ASSERT_TRUE(started) << fmt_core_error(started.error());
  const ImagingStatus s = recover_test::finish_imaging(started->first);
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(s.current, "映像建立失敗");
  ASSERT_TRUE(s.error.has_value()) << s.current;
  EXPECT_FALSE(s.error->empty());

  // Whatever of the log reached the device, it never ends as a complete image's log does.
  ASSERT_TRUE(storage_->remount_as_written());
  const std::string log = test::file_contents(storage_->point() / "disk0.badsectors.log");
  const size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
  const std::string last_line = log.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_EQ(last_line.rfind("# 合計", 0), std::string::npos) << last_line;
}

INSTANTIATE_TEST_SUITE_P(Destinations, WriteBackFailure,
                         ::testing::Values(Destination::Ext4, Destination::NtfsOnFailing),
                         [](const ::testing::TestParamInfo<Destination>& p) {
                           return p.param == Destination::Ext4 ? "Ext4" : "NtfsThroughNtfs3g";
                         });

}  // namespace
}  // namespace velmora
