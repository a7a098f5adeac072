// A restore never writes to the disk it recovers from, whatever is planted in or around the destination:
// links to the mounted source volume, links and second names of the disk image at a target, a destination
// on the source disk seen only through the host's mount table. Every test ends by checking that the source
// image is byte for byte what it was. They plant real links, pipes, FUSE mounts and loop devices, which the
// Linux stand-in follows; the Windows side of the same rules is the platform layer's.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "disk/volumes.h"
#include "index/query.h"
#include "mft/ntfs_test_util.h"
#include "ntfs_fixture.h"
#include "platform/machine.h"
#include "recover/job_registry.h"
#include "recover/job_test_util.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string sha_of_file(const fs::path& p) {
  const std::string bytes = test::file_contents(p);
  return ntfs_test::sha256_hex(bytes);
}

using test::pseudo_random_bytes;

using test::EnvScope;

RestoreStatus finish(RestoreJob& job) { return recover_test::finish_restore(job); }

RecoverOptions to(std::string destination, CollisionPolicy policy = CollisionPolicy::Rename) {
  RecoverOptions o;
  o.destination = std::move(destination);
  o.collision = policy;
  return o;
}

// A whole-disk NTFS volume made by mkntfs and filled through the ntfs-3g FUSE mount, as the disk of a
// machine with the folder volume E:; the test quick-scans it.
class SourceSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_tool("mkntfs")) << "mkntfs is missing";
    image_ = dir_ / "source.img";
    files_ = {{"a.txt", std::string(5000, 'a')},
              {"docs/b.bin", pseudo_random_bytes(150000, 7)},
              {"docs/c.txt", "small and resident"}};
    ASSERT_TRUE(test::make_ntfs_image(image_, "SOURCE", 32, {files_.begin(), files_.end()}, dir_ / "fill"));
    fs::create_directories(dir_ / "e");
    use_machine();
    scan();
    sha_before_ = sha_of_file(image_);
  }

  void TearDown() override {
    // Nothing any test did reached the source disk.
    EXPECT_EQ(sha_of_file(image_), sha_before_);
  }

  void use_machine(json faults = json::array()) {
    scope_.reset();
    json machine = {{"disks", {{{"image", image_.string()}, {"faults", faults}}}},
                    {"volumes",
                     {{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
                      {{"letter", "E"}, {"folder", (dir_ / "e").string()}, {"label", "BACKUP"}}}}};
    std::ofstream(dir_ / "machine.json") << machine.dump();
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }

  void scan() {
    ScanOptions o;
    o.target = VolumeTarget{"C:"};
    o.mode = ScanMode::Quick;
    auto job = start_scan_job(o);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    while (is_scan_running(*job)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drop_scan_job(*job);
    ASSERT_EQ(scan_status_snapshot(*job).phase, ScanPhase::Completed);
    entries_ = query_entries(*job->index(), Query{}).items;
    source_ = SourceInfo{job->source().disks, job->source().label, job->source().serial};
    ASSERT_EQ(source_.disks, std::vector<uint32_t>{0});
  }

  const FileEntry& entry(const std::string& name) {
    for (const auto& e : entries_)
      if (e.name == name && !e.deleted) return e;
    ADD_FAILURE() << name << " was not found";
    return entries_.front();
  }

  // A carved record over `size` bytes of the raw disk from `offset`, named as the test needs.
  static FileEntry carved(std::string name, uint64_t offset, uint64_t size, std::string directory = "") {
    FileEntry e;
    e.origin = FileOrigin::Carved;
    e.name = std::move(name);
    e.directory = std::move(directory);
    e.data_offset = offset;
    e.size = size;
    return e;
  }

  std::vector<RestoreFileResult> restore(std::vector<FileEntry> records, const RecoverOptions& o,
                                         RestoreStatus* status = nullptr) {
    auto job = start_restore_job(std::move(records), source_, 0, 0, o);
    EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
    if (!job) return {};
    RestoreStatus s = finish(*job);
    if (status) *status = s;
    return restore_results_snapshot(*job);
  }

  std::string raw(uint64_t offset, uint64_t size) { return test::file_contents(image_).substr(offset, size); }

  std::string host_file(const std::string& windows_path) {
    auto host = platform::host_path_for(windows_path);
    EXPECT_TRUE(host) << windows_path;
    return host ? test::file_contents(*host) : std::string();
  }

  test::TempDir dir_;
  fs::path image_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<test::MachineScope> scope_;
  std::vector<FileEntry> entries_;
  SourceInfo source_;
  std::string sha_before_;
};

TEST_F(SourceSafety, ALinkInTheDestinationToTheMountedSourceIsRefused) {
  // Mounted for writing, as a user would have it; without access times, so that looking changes nothing.
  test::NtfsMount m(image_.string(), dir_ / "source-mounted", "noatime");
  ASSERT_TRUE(m.ok());
  fs::create_directory_symlink(m.point(), dir_ / "e" / "link");

  // The destination as typed is on E:, but the data would land on the source volume.
  auto verdict = check_restore_destination("E:\\link\\out", source_, 1000);
  EXPECT_TRUE(!verdict || !verdict->allowed) << verdict->reason;
  auto job = start_restore_job(entries_, source_, 0, 0, to("E:\\link\\out"));
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().kind(), CoreError::Kind::UnsafeDestination);

  // A link further down, on the way to a record's folder, is not followed either: those records fail and
  // the others are restored.
  fs::create_directories(dir_ / "e" / "out");
  fs::create_directory_symlink(m.point() / "docs", dir_ / "e" / "out" / "docs");
  RestoreStatus status;
  const auto results = restore(entries_, to("E:\\out"), &status);
  bool any_docs = false, a_restored = false;
  for (const auto& r : results) {
    if (r.name == "b.bin" || r.name == "c.txt") {
      any_docs = true;
      EXPECT_EQ(r.status, RestoreOutcome::Failed) << r.name << ": " << r.message;
      EXPECT_EQ(r.message, "建立資料夾失敗: " + platform::error_text(platform::win::kStoppedOnSymlink));
      EXPECT_EQ(r.written_path, "E:\\out\\docs\\" + r.name);
    }
    if (r.name == "a.txt" && r.status == RestoreOutcome::Ok) a_restored = true;
  }
  EXPECT_TRUE(any_docs);
  EXPECT_TRUE(a_restored);
  std::set<std::string> names;
  for (const auto& f : fs::recursive_directory_iterator(m.point()))
    names.insert(f.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "docs", "b.bin", "c.txt"}));
}

TEST_F(SourceSafety, OverwriteReplacesAPlainFileOnlyAndNeverWritesThroughIt) {
  fs::create_directories(dir_ / "e" / "ovr" / "folder");
  fs::create_symlink(image_, dir_ / "e" / "ovr" / "a.txt");
  fs::create_hard_link(image_, dir_ / "e" / "ovr" / "hard.txt");
  ASSERT_EQ(::mkfifo((dir_ / "e" / "ovr" / "pipe").c_str(), 0644), 0);
  std::ofstream(dir_ / "e" / "ovr" / "stale.txt") << "stale";
  const FileEntry& a = entry("a.txt");
  const uint64_t at = *a.data_offset;
  RecoverOptions o = to("E:\\ovr", CollisionPolicy::Overwrite);
  o.preserve_structure = false;
  const auto results = restore({a, carved("hard.txt", at, 5000), carved("pipe", at, 5000),
                                carved("folder", at, 5000), carved("stale.txt", at, 5000)},
                               o);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].message, "目的地的同名項目是連結、交接點或掛載資料夾，為避免寫到其他位置，不予覆寫");
  EXPECT_EQ(results[1].message, "寫入失敗: " + platform::error_text(platform::win::kAccessDenied));
  EXPECT_EQ(results[2].message, "目的地的同名項目不是一般檔案，不予覆寫");
  EXPECT_EQ(results[3].message, "目的地的同名項目是資料夾，無法覆寫");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i].status, RestoreOutcome::Failed) << results[i].name;
    EXPECT_EQ(results[i].bytes, 0u);
  }
  EXPECT_EQ(results[4].status, RestoreOutcome::Ok) << results[4].message;
  EXPECT_EQ(host_file("E:\\ovr\\stale.txt"), files_["a.txt"]);
  EXPECT_EQ(fs::file_size(image_), 32u << 20);
}

TEST_F(SourceSafety, RecordsThatMeetAtOneNameNeverOverwriteEachOther) {
  const uint64_t base = *entry("a.txt").data_offset;
  std::string long_a = std::string(200, 'L') + std::string(50, 'a') + ".txt";
  std::string long_b = std::string(200, 'L') + std::string(50, 'b') + ".txt";
  FileEntry deleted = carved("same.txt", base, 100);
  deleted.deleted = true;
  const std::vector<FileEntry> records = {deleted,
                                          carved("same.txt", base + 100, 100),
                                          carved("a:b.txt", base + 200, 100),
                                          carved("a_b.txt", base + 300, 100),
                                          carved(long_a, base + 400, 100),
                                          carved(long_b, base + 500, 100),
                                          carved("CASE.txt", base + 600, 100),
                                          carved("case.txt", base + 700, 100)};
  const std::string content = raw(base, 800);
  for (CollisionPolicy policy :
       {CollisionPolicy::Rename, CollisionPolicy::Skip, CollisionPolicy::Overwrite}) {
    const std::string folder = "E:\\meet" + std::to_string(static_cast<int>(policy));
    const auto results = restore(records, to(folder, policy));
    ASSERT_EQ(results.size(), records.size());
    std::set<std::string> paths;
    for (size_t i = 0; i < results.size(); ++i) {
      const auto& r = results[i];
      ASSERT_EQ(r.status, RestoreOutcome::Ok) << r.name << ": " << r.message;
      EXPECT_TRUE(paths.insert(r.written_path).second) << r.written_path;
      EXPECT_EQ(host_file(r.written_path), content.substr(i * 100, 100)) << r.written_path;
      if (i % 2 == 1) {
        // The later of each pair went to the next free name, and says so.
        EXPECT_NE(r.message.find("本次還原已有同名的檔案，改存為「"), std::string::npos) << r.message;
        EXPECT_NE(r.written_path.find(" (2)"), std::string::npos) << r.written_path;
      } else {
        EXPECT_EQ(r.message, "已救出 100 bytes");
      }
    }
  }
}

TEST_F(SourceSafety, ALongCjkNameIsCutToWhatTheHostTakesAndKeepsItsExtension) {
  std::string name;
  for (int i = 0; i < 251; ++i) name += "檔";
  name += ".txt";  // 255 UTF-16 units: the longest legal NTFS name
  const uint64_t base = *entry("a.txt").data_offset;
  const auto results = restore({carved(name, base, 300), carved(name, base + 300, 300)}, to("E:\\long"));
  ASSERT_EQ(results.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(results[i].status, RestoreOutcome::Ok) << results[i].message;
    const std::string file = results[i].written_path.substr(std::string("E:\\long\\").size());
    EXPECT_LE(file.size(), 255u);
    EXPECT_EQ(file.substr(file.size() - 4), ".txt");
    EXPECT_EQ(host_file(results[i].written_path), raw(base + 300 * i, 300));
  }
  EXPECT_NE(results[0].written_path, results[1].written_path);
}

TEST_F(SourceSafety, AShortReadIsReadAgainThenZeroFilledAndCounted) {
  const FileEntry& b = entry("b.bin");
  ASSERT_TRUE(b.lba);
  // The medium answers sectors 10 to 13 of the file with success but no bytes, as a disk that shrank.
  use_machine(json::array({{{"lba", *b.lba + 10}, {"count", 4}, {"short", true}}}));
  const auto results = restore({b, carved("b-carved.bin", *b.data_offset, b.size)}, to("E:\\short"));
  ASSERT_EQ(results.size(), 2u);
  std::string expected = files_["docs/b.bin"];
  std::fill(expected.begin() + 10 * 512, expected.begin() + 14 * 512, '\0');
  for (const auto& r : results) {
    EXPECT_EQ(r.status, RestoreOutcome::Partial) << r.name << ": " << r.message;
    EXPECT_EQ(r.zero_filled, 4u * 512) << r.name;
    EXPECT_EQ(r.bytes, b.size);
    EXPECT_EQ(host_file(r.written_path), expected) << r.name;
  }
}

TEST_F(SourceSafety, EachUnreadableSectorOfACarvedFileCountsOnceAndWhole) {
  // 5 MiB from 100 bytes into sector 4096: the restore's 4 MiB piece ends 100 bytes into sector 12288,
  // which is unreadable, and the file ends 88 bytes into another unreadable sector.
  const uint64_t start = 4096ull * 512 + 100;
  const uint64_t size = 5ull << 20;
  const uint64_t straddling = 4096 + 8192;
  const uint64_t last = (start + size - 1) / 512;
  use_machine(json::array({{{"lba", straddling}, {"code", 23}}, {{"lba", last}, {"code", 23}}}));
  const auto results = restore({carved("five.bin", start, size)}, to("E:\\count"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, RestoreOutcome::Partial);
  EXPECT_EQ(results[0].zero_filled, 1024u) << results[0].message;
  EXPECT_EQ(results[0].bytes, size);
}

TEST_F(SourceSafety, AFailedRecordKeepsThePathItWasToBeWrittenTo) {
  FileEntry no_offset = carved("lost.jpg", 0, 100, "$Carved\\圖片");
  no_offset.data_offset.reset();
  FileEntry gone = entry("a.txt");
  gone.name = "renamed.txt";
  const auto results = restore({no_offset, gone}, to("E:\\failed"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].message, "缺少資料位移");
  EXPECT_EQ(results[0].written_path, "E:\\failed\\$Carved\\圖片\\lost.jpg");
  EXPECT_EQ(results[1].status, RestoreOutcome::Failed);
  EXPECT_EQ(results[1].written_path, "E:\\failed\\renamed.txt");
}

// A record refused before anything was made for it (another job makes the file at its place) names no copy
// left there, and none is; the record beside it is written.
TEST_F(SourceSafety, ARecordRefusedBeforeItsFileWasMadeNamesNoCopy) {
  JobPlaces image;
  image.kind = JobKind::image;
  image.files = {"E:\\refused\\a.txt"};
  image.place = image.files[0];
  auto held = claim_writer(image);
  ASSERT_TRUE(held) << held.error().text();
  const auto results = restore({entry("a.txt"), entry("c.txt")}, to("E:\\refused"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].status, RestoreOutcome::Failed);
  EXPECT_NE(results[0].message.find("正在寫入的檔案，不予覆寫"), std::string::npos) << results[0].message;
  EXPECT_EQ(results[0].written_path, "");
  EXPECT_FALSE(fs::exists(dir_ / "e" / "refused" / "a.txt"));
  EXPECT_EQ(results[1].status, RestoreOutcome::Ok) << results[1].message;
}

// A restore goes only to a full path on a drive: from inside E:, an empty, relative or drive-less
// destination would land beneath the current folder, and a device is no folder. Nothing is written for
// any of them. A path that climbs is written where it really leads, and says so.
TEST_F(SourceSafety, ARestoreGoesOnlyToAFullPathOnADrive) {
  fs::create_directories(dir_ / "e" / "work");
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "e" / "work");
  for (const char* refused : {"", "relative\\dir", "\\Rooted", "E:Restore", "\\\\.\\E:", "E:\\CON\\x"}) {
    auto job = start_restore_job({entry("a.txt")}, source_, 0, 0, to(refused));
    EXPECT_FALSE(job) << refused;
    if (!job) EXPECT_EQ(job.error().kind(), CoreError::Kind::UnsafeDestination) << refused;
  }
  const auto results = restore({entry("a.txt")}, to("e:/work/../..\\Up/./Here\\"));
  const auto behind = restore({entry("a.txt")}, to("\\\\?\\E:\\Behind"));
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(dir_ / "e" / "work"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].written_path, "E:\\Up\\Here\\a.txt");
  EXPECT_EQ(test::file_contents(dir_ / "e" / "Up" / "Here" / "a.txt"), files_["a.txt"]);
  ASSERT_EQ(behind.size(), 1u);
  EXPECT_EQ(behind[0].written_path, "E:\\Behind\\a.txt");
  EXPECT_EQ(host_file(behind[0].written_path), files_["a.txt"]);
}

// The host as it is, without a description: the file system of "/" lies on a disk of the host, which a
// restore of that disk must not write to. Before, folder volumes of the mount table carried no disks and
// "no disks" passed for "no overlap".
TEST(HostSourceSafety, TheHostRootIsRefusedAsDestinationForItsOwnDisk) {
  EnvScope no_machine("VELMORA_MACHINE", std::nullopt);
  EnvScope no_disks("VELMORA_DISKS", std::nullopt);
  std::optional<std::string> root_letter;
  auto volumes = enumerate_volumes();
  ASSERT_TRUE(volumes);
  SourceInfo every_disk{{}, "host", std::nullopt};
  for (uint32_t i = 0; i < 32; ++i) every_disk.disks.push_back(i);
  for (const auto& v : *volumes)
    if (platform::host_path_for(v.root) == std::optional<std::string>("/")) root_letter = v.letter;
  ASSERT_TRUE(root_letter) << "the host root is no volume";
  auto verdict = check_restore_destination(*root_letter + "\\tmp\\velmora-never", every_disk, 0);
  ASSERT_TRUE(verdict) << fmt_core_error(verdict.error());
  EXPECT_FALSE(verdict->allowed) << verdict->reason;
}

// A loop device over an NTFS image named as the host's disk, its volume mounted through ntfs-3g (listed by
// the mount table as a folder volume): restoring a scan of that disk into its own mounted file system.
TEST(HostSourceSafety, TheMountedSourceOfALoopDiskIsRefused) {
  test::TempDir dir;
  const fs::path img = dir / "loop.img";
  ASSERT_TRUE(
      test::make_ntfs_image(img, "LOOPSRC", 32, {{"keep.txt", std::string(3000, 'k')}}, dir / "fill"));
  const std::string before = sha_of_file(img);
  test::LoopDevice device(img);
  const std::string& loop = device.path();
  if (loop.empty()) GTEST_SKIP() << "no loop device on this machine";
  {
    test::NtfsMount m(loop, dir / "mounted");
    ASSERT_TRUE(m.ok());
    EnvScope no_machine("VELMORA_MACHINE", std::nullopt);
    EnvScope disks("VELMORA_DISKS", loop);
    auto volumes = enumerate_volumes();
    ASSERT_TRUE(volumes);
    std::optional<std::string> mounted;
    for (const auto& v : *volumes)
      if (platform::host_path_for(v.root) == std::optional<std::string>(m.point().string()))
        mounted = v.letter;
    ASSERT_TRUE(mounted) << "the mount is no volume";

    ScanOptions o;
    o.target = PhysicalTarget{0};
    o.mode = ScanMode::Quick;
    auto job = start_scan_job(o);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    while (is_scan_running(*job)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    drop_scan_job(*job);
    const auto found = query_entries(*job->index(), Query{}).items;
    const SourceInfo source{job->source().disks, job->source().label, std::nullopt};
    ASSERT_EQ(source.disks, std::vector<uint32_t>{0});
    auto restore = start_restore_job(found, source, 0, 0, to(*mounted + "\\Restore"));
    ASSERT_FALSE(restore);
    EXPECT_NE(fmt_core_error(restore.error()).find("與掃描來源位於同一顆實體硬碟 (PhysicalDrive0)"),
              std::string::npos)
        << fmt_core_error(restore.error());
    EXPECT_FALSE(fs::exists(m.point() / "Restore"));
  }
  EXPECT_EQ(sha_of_file(img), before);
}

}  // namespace
}  // namespace velmora
#endif  // _WIN32
