// The writers' rule between two programs over real disks: a killed writer's bytes still in the cache, a
// destination followed down to an image the writer's machine does not list (beneath an ntfs-3g mount, or a
// disk given as a loop device over another one), twin disks that change places, and refusals that say what
// is in the way. The second program is this test program started again as a helper. Needs root (losetup,
// mkfs.ext4, mount, mkntfs, ntfs-3g and /dev/fuse); elsewhere the tests skip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/query.h"
#include "ntfs_fixture.h"
#include "platform/job_table.h"
#include "recover/job_registry.h"
#include "recover/job_table_store.h"
#include "recover/job_test_util.h"
#include "recover/restore_job.h"
#include "recover/restore_place.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::run_quiet;
using test::shell_quote;

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// --- The second program ------------------------------------------------------------------------------------

// The helper's answer, written beside its file and renamed onto it, so that it is read whole.
void answer(const std::string& text) {
  const std::string out = env_text("VELMORA_HELPER_OUT");
  std::ofstream(out + ".part") << text;
  fs::rename(out + ".part", out);
}

// As a restore starts: the destination VELMORA_HELPER_DEST judged and checked against what the machine's
// jobs read, then claimed. "check" answers "allowed" with the check's line and ends; "hold" writes
// VELMORA_HELPER_MIB MiB into the host file VELMORA_HELPER_FILE without flushing it, answers "ready" with
// the check's line and holds its claim until it is killed; "image" claims an image of disk 1 into G: and
// holds it. A refusal is answered "refused" with its text.
TEST(WritersRuleHelper, DISABLED_Run) {
  const std::string role = env_text("VELMORA_HELPER");
  if (role.empty()) GTEST_SKIP();
  if (role == "image") {
    JobPlaces p;
    p.kind = JobKind::image;
    p.reads = {SourceInfo{{1}, "PhysicalDrive1", {}, {}}};
    p.files = {"G:\\disk1.img", "G:\\disk1.badsectors.log"};
    p.place = p.files[0];
    auto claim = claim_writer(p);
    if (!claim) return answer("refused\n" + claim.error().text());
    answer("ready\n");
    for (;;) ::pause();
  }
  const SourceInfo source{{0}, "C:", {}, {}};
  const std::string dest = env_text("VELMORA_HELPER_DEST");
  const auto others = sources_in_use();
  if (!others) return answer("refused\n" + others.error());
  auto verdict = check_restore_place(dest, source, *others, 1000);
  if (!verdict) return answer("refused\n" + fmt_core_error(verdict.error()));
  if (!verdict->allowed) return answer("refused\n" + verdict->reason);
  auto path = absolute_destination(dest);
  ASSERT_TRUE(path);
  auto claim = claim_writer(restore_places(source, *verdict, *path));
  if (!claim) return answer("refused\n" + claim.error().text());
  if (role == "check") return answer("allowed\n" + verdict->reason);
  const int mib = std::atoi(env_text("VELMORA_HELPER_MIB"));
  if (mib > 0) {
    const fs::path file = env_text("VELMORA_HELPER_FILE");
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'K');
    for (int i = 0; i < mib; ++i) out << block;
  }  // closed, never flushed to its medium
  answer("ready\n" + verdict->reason);
  for (;;) ::pause();
}

// This program started again as the helper, with its own machine description and role.
class Helper {
 public:
  Helper(const fs::path& machine, const fs::path& out, std::vector<std::string> settings) : out_(out) {
    fs::remove(out_);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("VELMORA_MACHINE=", 0) != 0) env.emplace_back(*e);
    env.push_back("VELMORA_MACHINE=" + machine.string());
    env.push_back("VELMORA_HELPER_OUT=" + out_.string());
    for (std::string& s : settings) env.push_back(std::move(s));
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=WritersRuleHelper.DISABLED_Run";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, self.c_str(), &quiet, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&quiet);
  }
  ~Helper() { kill(); }
  pid_t pid() const { return pid_; }
  // Its answer; empty when none came within a minute (only a hang takes that long).
  std::string answer() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ != 0 && !fs::exists(out_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::ifstream in(out_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void kill() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  fs::path out_;
  pid_t pid_ = 0;
};

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The 4 KiB blocks in which two copies of a disk differ.
size_t blocks_changed(const std::string& a, const std::string& b) {
  size_t n = a.size() == b.size() ? 0 : 1;
  for (size_t at = 0; at < std::min(a.size(), b.size()); at += 4096)
    if (a.compare(at, 4096, b, at, 4096) != 0) ++n;
  return n;
}

// Writes the description whole at once (beside it, then renamed), as a program that reads it at any moment
// finds either the old one or the new one.
void describe(const fs::path& file, const json& disks, const json& volumes) {
  std::ofstream(file.string() + ".part")
      << json{{"disks", disks}, {"volumes", volumes}, {"system", {{"elevated", true}}}}.dump();
  fs::rename(file.string() + ".part", file);
}

bool can_mount() { return ::geteuid() == 0 && run_quiet("command -v mkfs.ext4 losetup > /dev/null"); }
bool can_fuse() {
  return can_mount() && run_quiet("test -e /dev/fuse && command -v ntfs-3g mkntfs > /dev/null");
}

// --- An ext4 volume on a loop device over disk 1 -----------------------------------------------------------

// Disk 0 a small image (C:), disk 1 the image file beneath E:, an ext4 mounted from a loop device over it;
// G: a folder of the host. The description is `machine()`.
class Ext4OnDisk1 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_mount()) GTEST_SKIP() << "needs root, mkfs.ext4 and losetup";
    std::ofstream(dir_.path() / "src.img") << std::string(1 << 20, 'S');
    disk_ = dir_.path() / "disk1.img";
    ASSERT_TRUE(run_quiet("truncate -s 64M " + shell_quote(disk_.string()) +
                          " && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " +
                          shell_quote(disk_.string())));
    loop_ = std::make_unique<test::LoopDevice>(disk_);
    ASSERT_FALSE(loop_->path().empty());
    point_ = dir_.path() / "e-ext4";
    fs::create_directories(point_);
    fs::create_directories(dir_.path() / "g");
    ASSERT_TRUE(run_quiet("mount " + shell_quote(loop_->path()) + " " + shell_quote(point_.string())));
    mounted_ = true;
    describe(
        machine(),
        json::array({{{"image", (dir_.path() / "src.img").string()}}, {{"image", disk_.string()}}}),
        json::array({{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
                     {{"letter", "E"}, {"folder", point_.string()}, {"drive_type", "fixed"}},
                     {{"letter", "G"}, {"folder", (dir_.path() / "g").string()}, {"drive_type", "fixed"}}}));
    scope_ = std::make_unique<test::MachineScope>(machine());
    // What mkfs left in the cache is on the image before the test looks at its bytes.
    ASSERT_TRUE(run_quiet("sync"));
  }
  void TearDown() override {
    if (mounted_) run_quiet("umount " + shell_quote(point_.string()));
    loop_.reset();
  }
  fs::path machine() const { return dir_.path() / "machine.json"; }

  test::TempDir dir_;
  fs::path disk_, point_;
  std::unique_ptr<test::LoopDevice> loop_;
  bool mounted_ = false;
  std::unique_ptr<test::MachineScope> scope_;
};

// A writer onto disk 1 ends without its own flush, killed or at its end: once a scan of disk 1 has been
// let start, no block of the disk changes any more, whatever the system writes back later.
TEST_F(Ext4OnDisk1, NoBlockOfTheReadDiskChangesAfterTheScanStarted) {
  const struct {
    const char* what;
    bool killed;
  } rows[] = {{"a restore of another program killed with 12 MiB in the cache", true},
              {"an image job of this program at its end", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Helper> writer;
    if (row.killed) {
      writer = std::make_unique<Helper>(
          machine(), dir_.path() / "answer",
          std::vector<std::string>{"VELMORA_HELPER=hold", "VELMORA_HELPER_DEST=E:\\out",
                                   "VELMORA_HELPER_MIB=12",
                                   "VELMORA_HELPER_FILE=" + (point_ / "out" / "big.bin").string()});
      const std::string said = writer->answer();
      ASSERT_EQ(said.rfind("ready\n", 0), 0u) << said;
      writer->kill();
    } else {
      fs::create_directories(point_ / "images");
      ImageOptions o;
      o.disk_index = 0;
      o.output = "E:\\images\\src.img";
      auto job = start_imaging_job(o);
      ASSERT_TRUE(job) << fmt_core_error(job.error());
      const ImagingStatus end = recover_test::finish_imaging(job->first);
      ASSERT_FALSE(end.error) << *end.error;
    }
    auto scan = claim_scan(SourceInfo{{1}, "PhysicalDrive1", {}, {}}, 5000);
    ASSERT_TRUE(scan) << scan.error().text();
    const std::string started = bytes_of(disk_);
    ASSERT_TRUE(run_quiet("sync"));
    EXPECT_EQ(blocks_changed(started, bytes_of(disk_)), 0u);
  }
}

// Another program's image job reads disk 1: a restore onto E: (on disk 1) is refused naming that job and
// its program, not as the source's own disk.
TEST_F(Ext4OnDisk1, ARestoreOntoADiskBeingImagedNamesTheImageAndItsProgram) {
  Helper image(machine(), dir_.path() / "answer", {"VELMORA_HELPER=image"});
  ASSERT_EQ(image.answer(), "ready\n");
  const auto others = sources_in_use();
  ASSERT_TRUE(others) << others.error();
  auto verdict = check_restore_place("E:\\out", SourceInfo{{0}, "C:", {}, {}}, *others, 1000);
  ASSERT_TRUE(verdict) << fmt_core_error(verdict.error());
  EXPECT_FALSE(verdict->allowed);
  EXPECT_EQ(verdict->reason,
            "目的地 E: 所在的 PhysicalDrive1 正由另一個程式 velmora_recover_serial_tests（PID " +
                std::to_string(image.pid()) +
                "）的映像工作（寫入 G:\\disk1.img）讀取，寫入會覆蓋掉要救回的資料，操作已阻擋。"
                "請改選另一顆實體硬碟，或等那項工作結束。");
}

// A scan of disk 1 asks another program's restore onto it to stop; the lock then stays held past its bound
// (another program holds it): the scan is refused for the lock, and once the lock is free again its stop
// request and its own entry leave the table without this program doing anything more.
TEST_F(Ext4OnDisk1, AScanRefusedForABusyLockTakesBackItsStopAndItsEntry) {
  Helper restore(machine(), dir_.path() / "answer", {"VELMORA_HELPER=hold", "VELMORA_HELPER_DEST=E:\\out"});
  ASSERT_EQ(restore.answer().rfind("ready\n", 0), 0u);
  auto table = platform::JobTable::open();
  ASSERT_TRUE(table);
  const auto entries = [&] {
    std::vector<jobs::Entry> out;
    EXPECT_TRUE(table->locked([&](platform::JobTable::Bytes& t) {
      auto loaded = jobs::load_entries(t);
      ASSERT_TRUE(loaded);
      out = *loaded;
    }));
    return out;
  };
  const auto stop_asked = [&] {
    for (const jobs::Entry& e : entries())
      if (e.owner.pid == static_cast<uint32_t>(restore.pid())) return e.stop;
    return false;
  };
  std::optional<Result<JobClaim>> scan;
  std::thread scanning([&] { scan.emplace(claim_scan(SourceInfo{{1}, "PhysicalDrive1", {}, {}}, 60000)); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stop_asked() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(stop_asked());
  // Longer than the lock's bound, which the scan's next look at the table meets.
  const std::string lock = "flock " + shell_quote("/dev/shm" + platform::JobTable::name()) + " sleep " +
                           std::to_string(platform::JobTable::kLockWaitMs / 1000 + 6);
  ASSERT_TRUE(run_quiet(lock + " &"));
  scanning.join();
  ASSERT_TRUE(scan && !*scan);
  EXPECT_NE(scan->error().text().find("鎖仍被另一個程式占用"), std::string::npos) << scan->error().text();
  // Nothing but the time the lock is held decides when the table is free; a minute is only a hang.
  bool clear = false;
  while (!clear && std::chrono::steady_clock::now() < until + std::chrono::seconds(60)) {
    clear = true;
    for (const jobs::Entry& e : entries())
      clear = clear && e.owner.pid != static_cast<uint32_t>(::getpid()) &&
              !(e.owner.pid == static_cast<uint32_t>(restore.pid()) && e.stop);
    if (!clear) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(clear);
}

// --- An NTFS image another program reads, beneath an ntfs-3g mount ---------------------------------------

// The reading program's machine lists the image (as the file, or as a loop device over a loop device over
// it) and scans C:, its volume; the writing program's machine lists only a disk of its own and has F:, the
// ntfs-3g mount of the image. Whichever starts first, the other is refused, and the image is not written.
TEST(UnlistedImage, AWriterIntoAnImageAnotherProgramScansIsRefusedBothWays) {
  if (!can_fuse()) GTEST_SKIP() << "needs root, FUSE, mkntfs and ntfs-3g";
  test::TempDir dir;
  const fs::path image = dir.path() / "ntfs.img";
  ASSERT_TRUE(test::make_ntfs_image(image, "SHARED", 16, {{"doc/a.txt", "kept"}}, dir.path() / "fill"));
  std::ofstream(dir.path() / "own.img") << std::string(1 << 20, 'O');
  test::NtfsMount mount(image.string(), dir.path() / "f");
  ASSERT_TRUE(mount.ok());
  test::LoopDevice under(image);
  ASSERT_FALSE(under.path().empty());
  test::LoopDevice over(under.path());
  ASSERT_FALSE(over.path().empty());
  const fs::path writer_machine = dir.path() / "writer.json";
  describe(writer_machine, json::array({{{"image", (dir.path() / "own.img").string()}}}),
           json::array({{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
                        {{"letter", "F"}, {"folder", mount.point().string()}, {"drive_type", "fixed"}}}));
  const struct {
    const char* what;
    std::string disk;
    bool scan_first;
  } rows[] = {{"the image file, scanned first", image.string(), true},
              {"the image file, written first", image.string(), false},
              {"a loop device over a loop device over it, scanned first", over.path(), true},
              {"a loop device over a loop device over it, written first", over.path(), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path reader_machine = dir.path() / "reader.json";
    describe(reader_machine, json::array({{{"image", row.disk}}}),
             json::array({{{"letter", "C"}, {"disk", 0}, {"offset", 0}}}));
    test::MachineScope scope(reader_machine);
    ASSERT_TRUE(run_quiet("sync"));
    const std::string before = bytes_of(image);
    if (row.scan_first) {
      auto scan = claim_scan(SourceInfo{{0}, "C:", {}, {}}, 1000);
      ASSERT_TRUE(scan) << scan.error().text();
      Helper writer(writer_machine, dir.path() / "answer",
                    {"VELMORA_HELPER=check", "VELMORA_HELPER_DEST=F:\\out"});
      const std::string said = writer.answer();
      EXPECT_EQ(said,
                "refused\n目的地 F:\\out 寫入的資料最終落在另一個程式 velmora_recover_serial_tests（PID " +
                    std::to_string(::getpid()) +
                    "）的掃描（C:）正在讀取的磁碟上，寫入會覆蓋掉要救回的資料，操作已阻擋。"
                    "請改選另一顆實體硬碟，或等那項工作結束。");
    } else {
      Helper writer(writer_machine, dir.path() / "answer",
                    {"VELMORA_HELPER=hold", "VELMORA_HELPER_DEST=F:\\out"});
      const std::string said = writer.answer();
      // The writer's check says what F: lies on, the image among it.
      ASSERT_EQ(said.rfind("ready\n安全：目的地 F: 不在列出的任何一顆實體硬碟上，寫入的資料落在 ", 0), 0u)
          << said;
      EXPECT_NE(said.find(image.string()), std::string::npos) << said;
      auto scan = claim_scan(SourceInfo{{0}, "C:", {}, {}}, 300);
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error().text().rfind("無法確認另一個程式 velmora_recover_serial_tests（PID " +
                                              std::to_string(writer.pid()) +
                                              "）的還原工作（寫入 F:\\out）已停止寫入 ",
                                          0),
                0u)
          << scan.error().text();
      ASSERT_TRUE(run_quiet("sync"));
      // What the writer's check wrote (its test file) came before the scan was asked for.
      continue;
    }
    ASSERT_TRUE(run_quiet("sync"));
    EXPECT_EQ(blocks_changed(before, bytes_of(image)), 0u);
  }
}

// --- Twin disks ------------------------------------------------------------------------------------------

// Disks 0 and 1 are one NTFS volume cloned (one model and size, no serial); E: is a folder on the first
// image's ntfs-3g mount. The description is rewritten with the two in the other order before the scan of C:
// starts, while it runs, or between its end and the restore onto E:: the restore is refused by the twin rule
// every time (or, swapped before the scan opened its disk, the scan reads nothing), and the first image is
// not written.
TEST(TwinDisks, ASwapAtAnyMomentRefusesTheRestoreAndLeavesTheFirstImage) {
  if (!can_fuse()) GTEST_SKIP() << "needs root, FUSE, mkntfs and ntfs-3g";
  test::TempDir dir;
  const fs::path first = dir.path() / "first.img", second = dir.path() / "second.img";
  ASSERT_TRUE(
      test::make_ntfs_image(first, "TWIN", 16, {{"doc/a.txt", std::string(5000, 'a')}}, dir.path() / "fill"));
  fs::copy_file(first, second);
  test::NtfsMount mount(first.string(), dir.path() / "e");
  ASSERT_TRUE(mount.ok());
  const fs::path machine = dir.path() / "machine.json";
  const auto order = [&](const fs::path& a, const fs::path& b) {
    describe(machine,
             json::array({{{"image", a.string()}, {"model", "Twin 16"}},
                          {{"image", b.string()}, {"model", "Twin 16"}}}),
             json::array({{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
                          {{"letter", "E"}, {"folder", mount.point().string()}, {"drive_type", "fixed"}}}));
  };
  test::MachineScope scope(machine);
  enum class When { before_the_scan, while_it_runs, before_the_restore };
  for (When when : {When::before_the_scan, When::while_it_runs, When::before_the_restore}) {
    SCOPED_TRACE(static_cast<int>(when));
    order(first, second);
    if (when == When::before_the_scan) order(second, first);
    ScanOptions o;
    o.target = VolumeTarget{"C:"};
    auto job = start_scan_job(o);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    if (when == When::while_it_runs) order(second, first);
    recover_test::wait_until_finished("the scan", std::chrono::seconds(60),
                                      [&] { return !is_scan_running(*job); });
    drop_scan_job(*job);
    const ScanStatus scanned = scan_status_snapshot(*job);
    // A swap that comes before the scan has opened its disk is met there: the scan reads nothing.
    if (when == When::while_it_runs && scanned.phase != ScanPhase::Completed) {
      ASSERT_TRUE(scanned.error);
      EXPECT_NE(scanned.error->find("在開始讀取前已經改變"), std::string::npos) << *scanned.error;
      continue;
    }
    ASSERT_EQ(scanned.phase, ScanPhase::Completed) << scanned.error.value_or("");
    if (when == When::before_the_restore) order(second, first);
    const auto entries = query_entries(*job->index(), Query{}).items;
    ASSERT_FALSE(entries.empty());
    ASSERT_TRUE(run_quiet("sync"));
    const std::string before = bytes_of(first);
    RecoverOptions r;
    r.destination = "E:\\out";
    auto restore = start_restore_job(entries, source_info_of(job->source()), job->source().disk_index,
                                     job->source().start_offset, r);
    if (restore) recover_test::finish_restore(*restore);
    ASSERT_FALSE(restore);
    EXPECT_NE(restore.error().text().find("型號、容量相同"), std::string::npos) << restore.error().text();
    ASSERT_TRUE(run_quiet("sync"));
    EXPECT_EQ(blocks_changed(before, bytes_of(first)), 0u);
  }
}

}  // namespace
}  // namespace velmora

#endif
