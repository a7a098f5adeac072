// Restores and images onto storage that takes every write into its cache and then fails to write it back:
// an ext4 file system on a loop device whose backing file lies on a tmpfs too small for it. Needs root
// (losetup, mkfs.ext4, mount); elsewhere the tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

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

// A file system of 64 MiB that can write back only about 7 MiB: its image is a sparse file on an 8 MiB tmpfs.
class FailingStorage {
 public:
  explicit FailingStorage(const fs::path& dir) : tmpfs_(dir / "tmpfs"), point_(dir / "dest") {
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
    mounted_ = true;
  }
  ~FailingStorage() {
    unmount();
    loop_.reset();
    if (tmpfs_mounted_) run_quiet("umount " + shell_quote(tmpfs_.string()));
  }
  bool ok() const { return mounted_; }
  const fs::path& point() const { return point_; }
  void unmount() {
    if (mounted_) run_quiet("umount " + shell_quote(point_.string()));
    mounted_ = false;
  }
  // Mounted again from what reached the loop device, read-only and without replaying the journal: what a
  // user finds after the machine has been restarted.
  bool remount_as_written() {
    unmount();
    mounted_ =
        run_quiet("mount -o ro,noload " + shell_quote(loop_->path()) + " " + shell_quote(point_.string()));
    return mounted_;
  }

 private:
  fs::path tmpfs_, point_;
  std::unique_ptr<test::LoopDevice> loop_;
  bool tmpfs_mounted_ = false;
  bool mounted_ = false;
};

// Disk 0 holds 32 MiB of random bytes (volume D:); E: is the failing file system.
class WriteBackFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_unique<FailingStorage>(dir_.path());
    if (!storage_->ok())
      GTEST_SKIP() << "this machine gives no loop device with ext4 over a tmpfs (needs root)";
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

TEST_F(WriteBackFailure, ARestoreCallsNoFileWholeThatDidNotReachTheDisk) {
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

TEST_F(WriteBackFailure, AnImageThatDidNotReachTheDiskIsFailedAndItsLogSaysSo) {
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

}  // namespace
}  // namespace velmora
