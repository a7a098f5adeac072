// The registry's rules between jobs of one program, on a described machine whose E: is a host folder and
// whose disk 1 holds the stick; the cross-program cases run in the command layer's two-program tests.
#include "recover/job_registry.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/job_table.h"
#include "recover/job_table_store.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Disks 0 to 3 are image files of their own; disk 4 is a hard link to disk 2's image and disk 5 a symbolic
// link to it, so that disks 2, 4 and 5 are one disk by three numbers. G: is a folder volume that is a
// symbolic link to E:\out; C: is a volume of disk 0, so that no test of another machine shares its places.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "e" / "out");
    fs::create_directory_symlink(tmp_.path() / "e" / "out", tmp_.path() / "g");
    for (int i = 0; i < 4; ++i) std::ofstream(image(i)) << std::string(4096, static_cast<char>(i));
    fs::create_hard_link(image(2), tmp_.path() / "disk2-link.img");
    fs::create_symlink(image(2), tmp_.path() / "disk2-symlink.img");
    describe({image(0), image(1), image(2), image(3), tmp_.path() / "disk2-link.img",
              tmp_.path() / "disk2-symlink.img"});
    scope_ = std::make_unique<test::MachineScope>(tmp_.path() / "m.json");
  }
  fs::path image(int i) const { return tmp_.path() / ("disk" + std::to_string(i) + ".img"); }
  // Writes the description with `disks` in that order.
  void describe(const std::vector<fs::path>& disks) {
    std::string list;
    for (const fs::path& d : disks)
      list += std::string(list.empty() ? "" : ",") + R"({"image": ")" + d.string() + "\"}";
    std::ofstream(tmp_.path() / "m.json")
        << R"({"disks": [)" << list << R"(], "volumes": [{"letter": "E", "folder": ")"
        << (tmp_.path() / "e").string() << R"("}, {"letter": "G", "folder": ")"
        << (tmp_.path() / "g").string() << R"("}, {"letter": "C", "disk": 0, "offset": 0}]})";
  }
  static JobPlaces places(JobKind kind, std::vector<uint32_t> reads, std::vector<uint32_t> writes,
                          std::vector<std::string> folders = {}, std::vector<std::string> files = {},
                          std::vector<uint32_t> formats = {}) {
    JobPlaces p;
    p.kind = kind;
    if (!reads.empty()) p.reads = {SourceInfo{reads, "PhysicalDrive" + std::to_string(reads[0]), {}, {}}};
    p.writes = std::move(writes);
    p.formats = std::move(formats);
    p.folders = std::move(folders);
    p.files = std::move(files);
    p.place = !p.files.empty() ? p.files[0] : !p.folders.empty() ? p.folders[0] : "PhysicalDrive1";
    return p;
  }
  test::TempDir tmp_;
  std::unique_ptr<test::MachineScope> scope_;
};

// Each row: a job running, then one that starts beside it, and whether the second is refused.
TEST_F(Registry, WhoMayStartBesideWhom) {
  const struct {
    const char* what;
    JobPlaces running, starting;
    bool refused;
  } rows[] = {
      {"a restore onto the stick a build formats",
       places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}),
       places(JobKind::restore, {0}, {1}, {"E:\\Saved"}), true},
      {"a build onto the stick a restore writes onto", places(JobKind::restore, {0}, {1}, {"E:\\Saved"}),
       places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}), true},
      {"a build of a stick a scan reads", places(JobKind::scan, {1}, {}),
       places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}), true},
      {"a restore onto a disk an image reads", places(JobKind::image, {2}, {3}, {}, {"E:\\a.img"}),
       places(JobKind::restore, {0}, {2}, {"E:\\Saved"}), true},
      {"two restores into one folder", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"e:/OUT/"}), true},
      {"a restore beneath another's folder", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"E:\\out\\more"}), true},
      {"an image into a restore's folder", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::image, {2}, {}, {}, {"E:\\out\\disk.img"}), true},
      {"an image of a disk a build writes onto",
       places(JobKind::build, {}, {1, 2}, {"C:\\VelmoraMedia"}, {}, {1}),
       places(JobKind::image, {2}, {}, {}, {"E:\\disk.img"}), true},
      {"a restore into the folder holding an image",
       places(JobKind::image, {2}, {}, {}, {"E:\\out\\disk.img"}),
       places(JobKind::restore, {0}, {}, {"E:\\out"}), false},
      {"two restores into folders side by side", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"E:\\outside"}), false},
      {"two restores reading one disk", places(JobKind::restore, {0}, {3}, {"E:\\a"}),
       places(JobKind::restore, {0}, {3}, {"E:\\b"}), false},
      // What a new job reads, another writes onto.
      {"an image of a disk a restore writes onto", places(JobKind::restore, {0}, {2}, {"E:\\Saved"}),
       places(JobKind::image, {2}, {}, {}, {"E:\\disk2.img"}), true},
      {"a restore from a disk another restore writes onto", places(JobKind::restore, {0}, {3}, {"E:\\a"}),
       places(JobKind::restore, {3}, {}, {"E:\\b"}), true},
      {"an image of a disk an image writes onto", places(JobKind::image, {0}, {1}, {}, {"E:\\a.img"}),
       places(JobKind::image, {1}, {}, {}, {"E:\\b.img"}), true},
      // One disk by other numbers: a hard link to its image, a symbolic link to it.
      {"a restore onto a hard link of the image an image reads",
       places(JobKind::image, {2}, {}, {}, {"E:\\a.img"}), places(JobKind::restore, {0}, {4}, {"E:\\b"}),
       true},
      {"an image of a symbolic link of the disk a restore writes onto",
       places(JobKind::restore, {0}, {2}, {"E:\\a"}), places(JobKind::image, {5}, {}, {}, {"E:\\b.img"}),
       true},
      {"a restore onto a disk beside the one an image reads",
       places(JobKind::image, {2}, {}, {}, {"E:\\a.img"}), places(JobKind::restore, {0}, {3}, {"E:\\b"}),
       false},
      // One folder by another volume that is a link to it.
      {"a restore into a folder volume that links to another's folder",
       places(JobKind::restore, {0}, {}, {"E:\\out"}), places(JobKind::restore, {0}, {}, {"G:\\"}), true},
      {"a restore beneath it", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"g:\\Deeper\\New"}), true},
      {"an image onto the file another image writes, by the linked volume",
       places(JobKind::image, {0}, {}, {}, {"E:\\out\\disk.img"}),
       places(JobKind::image, {1}, {}, {}, {"G:\\DISK.img"}), true},
      {"a restore into E:\\ beside the folder G: links to", places(JobKind::restore, {0}, {}, {"G:\\"}),
       places(JobKind::restore, {0}, {}, {"E:\\outside"}), false},
  };
  for (const auto& row : rows) {
    auto first = claim_writer(row.running);
    ASSERT_TRUE(first) << row.what << ": " << first.error().text();
    auto second = claim_writer(row.starting);
    EXPECT_EQ(!second, row.refused) << row.what;
    if (!second) EXPECT_FALSE(second.error().text().empty()) << row.what;
  }
  EXPECT_TRUE(registered_jobs().empty());  // every claim went with its holder
}

TEST_F(Registry, AFileAnotherJobMakesIsTakenAndNamesTheJob) {
  auto image =
      claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\spare.img", "E:\\spare.badsectors.log"}));
  auto restore = claim_writer(places(JobKind::restore, {0}, {}, {"E:\\"}));
  ASSERT_TRUE(image && restore);
  EXPECT_EQ(restore->taken_by_other("E:\\spare.img"),
            "E:\\spare.img 是映像工作（寫入 E:\\spare.img）正在寫入的檔案，不予覆寫");
  EXPECT_TRUE(restore->taken_by_other("e:\\SPARE.badsectors.log"));
  EXPECT_FALSE(restore->taken_by_other("E:\\spare.img.txt"));
  image->release();
  EXPECT_FALSE(restore->taken_by_other("E:\\spare.img"));
}

// A restore into G:, the folder volume that is a link to E:\out, meets the image written into E:\out by what
// the place is, not by its text; and the other way round.
TEST_F(Registry, AFileIsTakenWhateverVolumeNamesIt) {
  auto image = claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\out\\disk.img"}));
  auto restore = claim_writer(places(JobKind::restore, {0}, {}, {"G:\\"}));
  ASSERT_TRUE(image && restore);
  EXPECT_EQ(restore->taken_by_other("G:\\Disk.img"),
            "G:\\Disk.img 是映像工作（寫入 E:\\out\\disk.img）正在寫入的檔案，不予覆寫");
  EXPECT_FALSE(restore->taken_by_other("G:\\disk.img.txt"));
  auto other = claim_writer(places(JobKind::image, {3}, {}, {}, {"E:\\elsewhere.img"}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->taken_by_other("E:\\out\\sub\\x.bin"),
            "E:\\out\\sub\\x.bin 位於還原工作（寫入 G:\\）正在寫入的資料夾，不予寫入");
}

// The description rewritten with its disks in the other order, as the system renumbers disks when one is
// plugged in or out: the disk an image reads is disk 0 now, and a restore onto disk 0 is refused, naming
// the image; the disk that was 0 is free.
TEST_F(Registry, DisksAreMetByWhatTheyAreWhateverTheirNumbers) {
  auto imaging = claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\a.img"}));
  ASSERT_TRUE(imaging);
  describe({image(2), image(1), image(0), image(3)});
  auto onto = claim_writer(places(JobKind::restore, {1}, {0}, {"E:\\b"}));
  ASSERT_FALSE(onto);
  EXPECT_NE(onto.error().text().find("PhysicalDrive0 正由映像工作（寫入 E:\\a.img）讀取"), std::string::npos)
      << onto.error().text();
  EXPECT_TRUE(claim_writer(places(JobKind::restore, {1}, {2}, {"E:\\c"})));
  // A scan of it now stops nothing and waits for nothing but sees the image's disk as read, not written.
  EXPECT_TRUE(claim_scan(SourceInfo{{0}, "PhysicalDrive0", {}, {}}, 50));
}

// A disk that cannot be told (its image is gone) cannot be compared with any other: the job is refused.
TEST_F(Registry, AJobWhoseDiskCannotBeToldIsRefused) {
  fs::remove(image(3));
  auto refused = claim_writer(places(JobKind::restore, {0}, {3}, {"E:\\b"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("無法確認 PhysicalDrive3 是哪一顆磁碟", 0), 0u)
      << refused.error().text();
  EXPECT_FALSE(claim_scan(SourceInfo{{3}, "PhysicalDrive3", {}, {}}, 50));
}

// The table written over after a scan's claim (every entry gone): this program still keeps its own
// restore off the disk its own scan reads, and its own image off a folder its own restore writes into.
TEST_F(Registry, AProgramChecksItsOwnClaimsWhateverTheTableSays) {
  auto scan = claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50);
  auto restore = claim_writer(places(JobKind::restore, {0}, {}, {"E:\\out"}));
  ASSERT_TRUE(scan && restore);
  auto table = platform::JobTable::open();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->locked([](std::span<std::byte> t) { ASSERT_TRUE(jobs::store_entries(t, {})); }));
  auto onto = claim_writer(places(JobKind::restore, {0}, {1}, {"E:\\b"}));
  ASSERT_FALSE(onto);
  EXPECT_NE(onto.error().text().find("正由掃描（D:）讀取"), std::string::npos) << onto.error().text();
  auto into = claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\out\\x.img"}));
  ASSERT_FALSE(into);
  EXPECT_NE(into.error().text().find("還原工作（寫入 E:\\out）"), std::string::npos) << into.error().text();
}

TEST_F(Registry, AScanStopsTheWritersOnItsDisksAndWaitsForThem) {
  bool stopped = false;
  auto writer = std::make_unique<Result<JobClaim>>(
      claim_writer(places(JobKind::restore, {0}, {1}, {"E:\\out"}), [&] { stopped = true; }));
  ASSERT_TRUE(*writer);
  // A writer that does not end in time: the scan is refused and names it.
  auto refused = claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50);
  EXPECT_TRUE(stopped);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("無法確認還原工作（寫入 E:\\out）已停止寫入 PhysicalDrive1"),
            std::string::npos)
      << refused.error().text();
  writer.reset();
  EXPECT_TRUE(claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50));
  auto build = claim_writer(places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}));
  ASSERT_TRUE(build);
  auto scan = claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text().rfind("救援媒體製作正在寫入 PhysicalDrive1，不能同時掃描這顆硬碟", 0), 0u);
}

// A program that runs but never answers: a child process stopped by a signal, reaped when the test ends.
class FrozenProgram {
 public:
  FrozenProgram() {
    char sleep[] = "/bin/sleep", forever[] = "600";
    char* argv[] = {sleep, forever, nullptr};
    if (posix_spawn(&pid_, sleep, nullptr, nullptr, argv, nullptr) != 0) pid_ = 0;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~FrozenProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // As the system tells it apart: its id and its start time (field 22 of its stat).
  platform::ProcessMark mark() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return {static_cast<uint32_t>(pid_), std::stoull(field)};
  }

 private:
  pid_t pid_ = 0;
};

// The frozen program's restore onto disk 1 among thousands of its restores elsewhere (each of which makes
// every look at the table slower): a scan of disk 1 asks it to stop, waits for it by the clock and no longer,
// is refused naming it, and takes back the stop it asked for; the restores elsewhere were never asked.
TEST_F(Registry, AScanRefusedForAWriterThatCannotStopEndsOnTimeAndTakesBackItsStop) {
  FrozenProgram frozen;
  const platform::ProcessMark owner = frozen.mark();
  ASSERT_TRUE(platform::process_runs(owner));
  const auto key = platform::disk_key(1);
  const auto elsewhere = platform::disk_key(3);
  ASSERT_TRUE(key && elsewhere);
  std::vector<jobs::Entry> entries;
  for (uint32_t i = 0; i < 3000; ++i) {
    jobs::Entry e;
    e.id = (uint64_t{owner.pid} << 32) | (i + 1);
    e.owner = owner;
    e.program = "frozen";
    e.places.kind = JobKind::restore;
    e.places.writes = {i == 0 ? 1u : 3u};
    e.places.keys.writes = {i == 0 ? *key : *elsewhere};
    e.places.place = "E:\\out" + std::to_string(i);
    entries.push_back(std::move(e));
  }
  auto table = platform::JobTable::open();
  ASSERT_TRUE(table);
  bool stored = false;
  ASSERT_TRUE(table->locked([&](std::span<std::byte> t) { stored = jobs::store_entries(t, entries); }));
  ASSERT_TRUE(stored);

  constexpr uint32_t kDeadlineMs = 3000;
  const auto began = std::chrono::steady_clock::now();
  auto scan = claim_scan(SourceInfo{{1}, "D:", {}, {}}, kDeadlineMs);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text().rfind(
                "無法確認另一個程式 frozen（PID " + std::to_string(owner.pid) +
                    "）的還原工作（寫入 E:\\out0）已停止寫入 PhysicalDrive1：它在 3 秒內沒有結束",
                0),
            0u)
      << scan.error().text();
  EXPECT_GE(waited, std::chrono::milliseconds(kDeadlineMs));
  // Only a wait counted otherwise than by the clock takes this long, however busy the machine.
  EXPECT_LT(waited, std::chrono::seconds(60));
  const std::vector<RegisteredJob> after = registered_jobs();
  ASSERT_EQ(after.size(), entries.size());
  for (const RegisteredJob& j : after) EXPECT_FALSE(j.stop_asked) << j.named();
  ASSERT_TRUE(table->locked([&](std::span<std::byte> t) { stored = jobs::store_entries(t, {}); }));
}

}  // namespace
}  // namespace velmora
