// Nothing any job writes lands on the disk being recovered, through the commands as the page calls them,
// on NTFS disks made by mkntfs and filled through ntfs-3g: an image onto the scanned disk, a restore and an
// image running when their destination's disk is scanned, a job started onto the disk another running job
// reads, disks that changed places between the scan and the restore, a loop device scanned while its
// backing file is mounted, a destination swapped for a link into the scanned volume while restores
// start, and a link or a pipe waiting at the name of the destination check's write test; and the jobs of
// two programs at once (this test program run again as the other program, each with its own command
// layer, seeing the other's jobs only through the machine's job registry): the other program with the disks
// described otherwise or as another user, an image and a restore onto its disk in either order, a folder
// volume that is another volume's folder; and a stopped restore whose bytes have all reached an ext4 disk
// before the scan of it starts. Each test ends with the scanned disk's image unchanged, by SHA-256.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "ntfs_fixture.h"
#include "platform/job_table.h"
#include "platform/platform.h"
#include "recover/job_registry.h"
#include "session.h"
#include "test_support.h"

extern char** environ;

namespace velmora::app {
namespace {

using namespace test;
namespace fs = std::filesystem;

using velmora::test::pseudo_random_bytes;
std::string sha_of(const fs::path& p) { return sha256_of(velmora::test::file_contents(p)); }

bool scan_ended(const ojson& v) {
  return v["phase"] == "completed" || v["phase"] == "cancelled" || v["phase"] == "failed";
}
bool finished(const ojson& v) { return v["finished"] == true; }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The other program: scans C:, restores its files to VELMORA_PEER_DEST with VELMORA_PEER_COLLISION, and
// writes what its restore ended with to VELMORA_PEER_REPORT. Run only as the other program.
TEST(OtherProgram, DISABLED_RestoresDiskZerosFiles) {
  Session s;
  ASSERT_TRUE(s.call("start_scan",
                     {{"options", {{"target", {{"kind", "volume"}, {"letter", "C:"}}}, {"mode", "quick"}}}})
                  .ok);
  ASSERT_EQ(s.poll("scan_progress", scan_ended)["phase"], "completed");
  std::vector<uint64_t> ids;
  const ojson all = s.call("query_files", {{"query", {{"keyword", "file"}}}}).value();
  for (const auto& f : all["items"])
    if (f["name"].get<std::string>().rfind("file", 0) == 0) ids.push_back(f["id"].get<uint64_t>());
  const Response started = s.call("recover_files", {{"options",
                                                     {{"ids", ids},
                                                      {"destination", env("VELMORA_PEER_DEST")},
                                                      {"collision", env("VELMORA_PEER_COLLISION")}}}});
  json report = {{"started", started.ok}, {"message", started.ok ? "" : started.message()}};
  if (started.ok) {
    report["progress"] = s.poll("recover_progress", finished);
    report["results"] = s.call("recover_results").value();
  }
  std::ofstream(env("VELMORA_PEER_REPORT")) << report.dump();
}

// The other program, started with its own environment; killed (and reaped) when the test ends early.
// By default with this program's machine description and as its user; `machine` gives it a description
// of its own, `wrapper` a program that runs it (as another user).
// Unmounts `point` when it goes, whether the test got to its end or not.
struct Unmounted {
  fs::path point;
  ~Unmounted() {
    if (!point.empty()) velmora::test::run_quiet("umount " + velmora::test::shell_quote(point.string()));
  }
};

class OtherProgram {
 public:
  OtherProgram(const std::string& destination, const std::string& collision, const fs::path& report,
               const std::string& machine = "", std::vector<std::string> wrapper = {}) {
    std::vector<std::string> vars = {"VELMORA_PEER_DEST=" + destination,
                                     "VELMORA_PEER_COLLISION=" + collision,
                                     "VELMORA_PEER_REPORT=" + report.string()};
    if (!machine.empty()) vars.push_back("VELMORA_MACHINE=" + machine);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
      if (machine.empty() || std::string_view(*e).rfind("VELMORA_MACHINE=", 0) != 0) envp.push_back(*e);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=OtherProgram.DISABLED_RestoresDiskZerosFiles";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv;
    for (std::string& w : wrapper) argv.push_back(w.data());
    for (std::string* a : {&exe, &filter, &disabled}) argv.push_back(a->data());
    argv.push_back(nullptr);
    // Its own test output goes beside its report.
    const std::string log = report.string() + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OtherProgram() {
    if (pid_ > 0) kill_now();
  }
  bool started() const { return pid_ > 0; }
  // It has ended, whichever way, and been reaped.
  bool gone() const { return pid_ == 0; }
  pid_t pid() const { return pid_; }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  // Whether it ended by itself, with success, within `limit`.
  bool ended_within(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = 0;
};

const char kSameDisk[] =
    "目的地不安全，操作已阻擋: 目的地 F: 與掃描來源位於同一顆實體硬碟 (PhysicalDrive1)。即使是不同的分割區，"
    "寫入時仍可能動到正在救援的磁區，操作已阻擋。請選擇另一顆實體硬碟。";

// Disk 0 (C:) holds ten files; disk 1 (D:) is the disk to be recovered, also mounted through ntfs-3g as the
// folder volume F:, as another partition of that disk would be; E: is a folder on the host.
class WriteGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velmora::test::have_tool("mkntfs")) << "mkntfs is missing";
    other_ = dir_ / "other.img";
    scanned_ = dir_ / "scanned.img";
    ASSERT_TRUE(make_ntfs(other_, "OTHER", 10));
    ASSERT_TRUE(make_ntfs(scanned_, "SCANNED", 3));
    sha_before_ = sha_of(scanned_);
    fs::create_directories(dir_ / "e");
    mount_ = std::make_unique<velmora::test::NtfsMount>(scanned_.string(), dir_ / "f", "noatime");
    ASSERT_TRUE(mount_->ok());
    for (const auto& e : fs::directory_iterator(mount_->point())) top_.insert(e.path().filename().string());
    use(machine());
  }

  void TearDown() override {
    unmount();
    // Nothing reached the disk being recovered.
    EXPECT_EQ(sha_of(scanned_), expected_sha_.empty() ? sha_before_ : expected_sha_);
  }

  bool make_ntfs(const fs::path& image, const std::string& label, int files) {
    std::vector<std::pair<std::string, std::string>> contents;
    for (int i = 0; i < files; ++i)
      contents.emplace_back("file" + std::to_string(i) + ".bin",
                            pseudo_random_bytes(20000, static_cast<uint32_t>(i + 1)));
    return velmora::test::make_ntfs_image(image, label, 24, contents, dir_ / ("fill-" + label));
  }
  static void let_go(const fs::path& image) { velmora::test::wait_until_released(image); }

  json machine(const std::string& disk1 = "") {
    return {{"disks",
             {{{"image", other_.string()}, {"serial", "OTHER-0"}, {"model", "Other Disk"}},
              {{"image", disk1.empty() ? scanned_.string() : disk1},
               {"serial", "SCANNED-1"},
               {"model", "Scanned Disk"}}}},
            {"volumes",
             {{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
              {{"letter", "D"}, {"disk", 1}, {"offset", 0}},
              {{"letter", "E"}, {"folder", (dir_ / "e").string()}, {"free_bytes", 1ull << 30}},
              {{"letter", "F"}, {"folder", mount_->point().string()}, {"free_bytes", 1ull << 30}}}}};
  }
  void use(const json& description) {
    scope_.reset();
    scope_ = std::make_unique<velmora::test::MachineScope>(write_machine(dir_.path(), description));
  }

  void scan(Session& s, const char* letter) {
    ASSERT_TRUE(
        s.call("start_scan",
               {{"options", {{"target", {{"kind", "volume"}, {"letter", letter}}}, {"mode", "quick"}}}})
            .ok);
    ASSERT_EQ(s.poll("scan_progress", scan_ended)["phase"], "completed");
  }
  std::vector<uint64_t> file_ids(Session& s) {
    std::vector<uint64_t> ids;
    const ojson all = s.call("query_files", {{"query", json::object()}}).value();
    for (const auto& f : all["items"])
      if (f["name"].get<std::string>().rfind("file", 0) == 0) ids.push_back(f["id"].get<uint64_t>());
    return ids;
  }
  // Every read of disk 0's files waits, so that a job over them runs for seconds.
  json slow_disk0(Session& s) {
    json m = machine();
    json faults = json::array();
    const ojson all = s.call("query_files", {{"query", json::object()}}).value();
    for (const auto& f : all["items"])
      if (f["lba"].is_number())
        faults.push_back({{"lba", f["lba"].get<uint64_t>()}, {"count", 1}, {"delay_ms", 400}});
    m["disks"][0]["faults"] = faults;
    return m;
  }
  std::set<std::string> top_now() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(mount_->point())) names.insert(e.path().filename().string());
    return names;
  }
  // After a job that wrote onto F: before its disk was scanned: ntfs-3g writes everything out when it lets
  // go of the image, and from then on the image must stay as it is.
  void settle_written_disk() {
    unmount();
    expected_sha_ = sha_of(scanned_);
  }
  void unmount() {
    mount_.reset();
    let_go(scanned_);
  }

  // Waits until the other program's restore is in the registry, and `ready` holds. The table is the whole
  // machine's: the jobs of other tests' programs are in it too.
  static bool other_restore_running(
      const OtherProgram& other, const std::function<bool()>& ready = [] { return true; }) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      const auto jobs = registered_jobs();
      EXPECT_TRUE(jobs) << jobs.error();
      if (!jobs) return false;
      for (const RegisteredJob& j : *jobs)
        if (j.pid == static_cast<uint32_t>(other.pid()) && j.places.kind == JobKind::restore && ready())
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static json report_of(const fs::path& p) { return json::parse(velmora::test::file_contents(p)); }
  // Name, then SHA-256 of every file in `folder`.
  static std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      out[e.path().filename().string()] = sha_of(e.path());
    return out;
  }
  static std::string content(int i) { return pseudo_random_bytes(20000, static_cast<uint32_t>(i + 1)); }
  // Scans C: here and makes the reads of its files' data slow; the ids of the ten files.
  std::vector<uint64_t> slow_files(Session& s) {
    scan(s, "C:");
    std::vector<uint64_t> ids = file_ids(s);
    use(slow_disk0(s));
    EXPECT_EQ(ids.size(), 10u);
    return ids;
  }

  velmora::test::TempDir dir_;
  fs::path other_, scanned_;
  std::unique_ptr<velmora::test::NtfsMount> mount_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
  std::set<std::string> top_;
  std::string sha_before_, expected_sha_;
};

TEST_F(WriteGuard, ImagingOntoTheScannedDiskIsRefused) {
  Session s;
  scan(s, "D:");
  // Disk 0 is not the one being recovered, but F: lies on disk 1, which is.
  const Response refused =
      s.call("start_imaging", {{"options", {{"diskIndex", 0}, {"output", "F:\\demo.img"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(), kSameDisk);
  EXPECT_EQ(top_now(), top_);
  // Elsewhere the same image is allowed.
  const Response allowed =
      s.call("start_imaging", {{"options", {{"diskIndex", 0}, {"output", "E:\\demo.img"}}}});
  ASSERT_TRUE(allowed.ok) << allowed.text;
  EXPECT_EQ(s.poll("image_progress", finished)["error"], nullptr);
  EXPECT_EQ(fs::file_size(dir_ / "e" / "demo.img"), 24u << 20);
}

TEST_F(WriteGuard, ARestoreWritingOntoADiskThatIsScannedStopsFirst) {
  Session s;
  scan(s, "C:");
  const std::vector<uint64_t> ids = file_ids(s);
  ASSERT_EQ(ids.size(), 10u);
  use(slow_disk0(s));
  ASSERT_TRUE(s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "F:\\Restored"}}}}).ok);
  s.poll("recover_progress", [](const ojson& v) { return v["done"].get<uint64_t>() >= 1; });
  ASSERT_TRUE(s.call("start_scan",
                     {{"options", {{"target", {{"kind", "volume"}, {"letter", "D:"}}}, {"mode", "quick"}}}})
                  .ok);
  // By the time the scan has started the restore has ended, short of its ten files, and says why.
  const ojson stopped = s.call("recover_progress").value();
  EXPECT_EQ(stopped["finished"], true);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_LT(stopped["done"].get<uint64_t>(), 10u);
  ASSERT_TRUE(stopped["error"].is_string()) << stopped.dump();
  EXPECT_NE(
      stopped["error"].get<std::string>().find("還原已停止：目的地 F:\\ 所在的 PhysicalDrive1 開始掃描救援"),
      std::string::npos)
      << stopped["error"];
  EXPECT_EQ(s.poll("scan_progress", scan_ended)["phase"], "completed");
  settle_written_disk();
  EXPECT_EQ(s.call("recover_progress").value()["done"], stopped["done"]);
}

TEST_F(WriteGuard, AnImageWritingOntoADiskThatIsScannedStopsFirst) {
  Session s;
  scan(s, "C:");
  use(slow_disk0(s));
  ASSERT_TRUE(s.call("start_imaging",
                     {{"options", {{"diskIndex", 0}, {"output", "F:\\disk0.img"}, {"chunkSize", 4096}}}})
                  .ok);
  s.poll("image_progress", [](const ojson& v) { return v["bytesDone"].get<uint64_t>() > 0; });
  ASSERT_TRUE(s.call("start_scan",
                     {{"options", {{"target", {{"kind", "volume"}, {"letter", "D:"}}}, {"mode", "quick"}}}})
                  .ok);
  const ojson stopped = s.call("image_progress").value();
  EXPECT_EQ(stopped["finished"], true);
  EXPECT_LT(stopped["bytesDone"].get<uint64_t>(), 24u << 20);
  ASSERT_TRUE(stopped["error"].is_string()) << stopped.dump();
  EXPECT_NE(
      stopped["error"].get<std::string>().find("映像已停止：映像檔所在的 F:\\（PhysicalDrive1）開始掃描救援"),
      std::string::npos)
      << stopped["error"];
  s.poll("scan_progress", scan_ended);
  settle_written_disk();
}

// While a job reads a disk, no other job writes onto it, also once the scan has moved on to another disk:
// a restore started while disk 1 is being imaged, and an image started while a restore reads disk 0 and the
// user has begun a scan of disk 1 meanwhile. Disk 0 is also mounted through ntfs-3g as the folder volume
// G:; both disks' images stay unchanged.
TEST_F(WriteGuard, NothingIsWrittenOntoTheDiskARunningJobReads) {
  const std::string other_before = sha_of(other_);
  auto g = std::make_unique<velmora::test::NtfsMount>(other_.string(), dir_ / "g", "noatime");
  ASSERT_TRUE(g->ok());
  auto with_g = [&](json m) {
    m["volumes"].push_back({{"letter", "G"}, {"folder", g->point().string()}, {"free_bytes", 1ull << 30}});
    return m;
  };
  struct Case {
    const char* name;
    int slow_disk;      // the disk the first job reads, every read of which waits so that the job runs on
    const char* first;  // the first job: its start, its progress and its cancel
    json first_options;
    const char* progress;
    const char* cancel;
    const char* rescan;  // scanned while the first job runs, or nothing
    const char* second;
    const char* destination;  // the second job's, on the disk the first job reads
    const char* refused;      // the refused volume and disk, and the job that reads it
  };
  const Case cases[] = {
      {"a restore onto the disk being imaged",
       1,
       "start_imaging",
       {{"diskIndex", 1}, {"output", "E:\\disk1.img"}, {"chunkSize", 4096}},
       "image_progress",
       "cancel_imaging",
       nullptr,
       "recover_files",
       "F:\\Restored",
       "F: 所在的 PhysicalDrive1 正由映像工作（寫入 E:\\disk1.img）讀取"},
      {"an image onto the disk a restore reads",
       0,
       "recover_files",
       {{"destination", "E:\\Restored"}},
       "recover_progress",
       "cancel_recover",
       "D:",
       "start_imaging",
       "G:\\disk1.img",
       "G: 所在的 PhysicalDrive0 正由還原工作（寫入 E:\\Restored）讀取"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(with_g(machine()));
    Session s;
    scan(s, "C:");
    const std::vector<uint64_t> ids = file_ids(s);
    ASSERT_EQ(ids.size(), 10u);
    json slow = with_g(machine());
    if (c.slow_disk == 0) {
      slow["disks"][0]["faults"] = slow_disk0(s)["disks"][0]["faults"];
      for (auto& f : slow["disks"][0]["faults"]) f["delay_ms"] = 2000;
    } else {
      slow["disks"][1]["faults"] =
          json::array({{{"lba", 0}, {"count", (24u << 20) / 512}, {"delay_ms", 20}}});
    }
    use(slow);
    auto options_of = [&](const char* command, json options) {
      if (std::string(command) == "recover_files") options["ids"] = ids;
      return json{{"options", options}};
    };
    const Response first = s.call(c.first, options_of(c.first, c.first_options));
    ASSERT_TRUE(first.ok) << first.text;
    s.poll(c.progress, [](const ojson& v) {
      return (v.contains("done") && v["done"].get<uint64_t>() >= 1) ||
             (v.contains("bytesDone") && v["bytesDone"].get<uint64_t>() > 0);
    });
    if (c.rescan)
      ASSERT_TRUE(
          s.call("start_scan",
                 {{"options", {{"target", {{"kind", "volume"}, {"letter", c.rescan}}}, {"mode", "quick"}}}})
              .ok);

    const std::string reason =
        std::string("目的地 ") + c.refused +
        "，寫入會覆蓋掉要救回的資料，操作已阻擋。請改選另一顆實體硬碟，或等那項工作結束。";
    // The page's own check before the user confirms, then the start itself.
    const ojson verdict =
        s.call("check_destination", {{"destination", c.destination}, {"requiredBytes", 1000}}).value();
    EXPECT_EQ(verdict["allowed"], false);
    EXPECT_EQ(verdict["reason"], reason);
    const json second = std::string(c.second) == "start_imaging"
                            ? json{{"diskIndex", 1}, {"output", c.destination}}
                            : json{{"destination", c.destination}};
    const Response refused = s.call(c.second, options_of(c.second, second));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message(), "目的地不安全，操作已阻擋: " + reason);
    // Refused because the first job still reads that disk.
    EXPECT_EQ(s.call(c.progress).value()["running"], true);

    s.call(c.cancel);
    s.poll(c.progress, finished);
    if (c.rescan) s.poll("scan_progress", scan_ended);
  }
  EXPECT_EQ(top_now(), top_);
  EXPECT_FALSE(fs::exists(g->point() / "disk1.img"));
  g.reset();
  let_go(other_);
  EXPECT_EQ(sha_of(other_), other_before);
}

TEST_F(WriteGuard, DisksThatChangedPlacesSinceTheScanAreNeitherWrittenNorRead) {
  Session s;
  scan(s, "D:");
  const std::vector<uint64_t> ids = file_ids(s);
  ASSERT_EQ(ids.size(), 3u);
  // The scanned disk is now disk 0 and the other disk 1: F: lies on disk 0, which the scan called disk 1.
  json swapped = machine();
  std::swap(swapped["disks"][0], swapped["disks"][1]);
  swapped["volumes"][0]["disk"] = 1;
  swapped["volumes"][1]["disk"] = 0;
  use(swapped);
  const ojson verdict =
      s.call("check_destination", {{"destination", "F:\\Restored"}, {"requiredBytes", 1000}}).value();
  EXPECT_EQ(verdict["allowed"], false);
  EXPECT_NE(verdict["reason"].get<std::string>().find("所在的磁碟在掃描之後已經改變（PhysicalDrive1"),
            std::string::npos)
      << verdict["reason"];
  // Neither onto the scanned disk, nor from the disk that took its number into a safe folder.
  for (const char* destination : {"F:\\Restored", "E:\\Restored"}) {
    const Response r = s.call("recover_files", {{"options", {{"ids", ids}, {"destination", destination}}}});
    EXPECT_FALSE(r.ok) << destination;
    EXPECT_NE(r.message().find("請重新掃描"), std::string::npos) << r.message();
  }
  EXPECT_FALSE(fs::exists(dir_ / "e" / "Restored"));
  EXPECT_EQ(top_now(), top_);
  const Response image = s.call("start_imaging", {{"options", {{"diskIndex", 1}, {"output", "E:\\d.img"}}}});
  EXPECT_FALSE(image.ok);
}

// Disks of one model and size without serials (cheap sticks, many USB bridges): only what the disks carry
// tells them apart. Swapped after the scan, the scanned disk's F: would otherwise be judged safe; a clone of
// the scanned disk beside it cannot be told from it at all, so neither number is trusted.
TEST_F(WriteGuard, TwinDisksWithoutSerialsAreNotTakenForEachOther) {
  // Volumes formatted within the same second share mkntfs's serial; the other disk gets one of its own.
  {
    std::fstream boot(other_, std::ios::in | std::ios::out | std::ios::binary);
    boot.seekp(0x48);
    boot.write("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  }
  json twins = machine();
  for (auto& d : twins["disks"]) {
    d["serial"] = "";
    d["model"] = "USB Bridge";
  }
  json swapped = twins;
  std::swap(swapped["disks"][0], swapped["disks"][1]);
  swapped["volumes"][0]["disk"] = 1;
  swapped["volumes"][1]["disk"] = 0;
  const fs::path clone = dir_ / "clone.img";
  fs::copy_file(scanned_, clone);
  json cloned = twins;
  cloned["disks"][0]["image"] = clone.string();
  struct Case {
    const char* name;
    json after_scan;  // the machine by the time the user restores
    std::string reason;
  };
  const Case cases[] = {
      {"swapped by a replug", swapped,
       "掃描來源 D: 所在的磁碟在掃描之後已經改變（PhysicalDrive1 已不是掃描時的那顆磁碟"},
      {"a clone beside it", cloned,
       "無法確認 PhysicalDrive1 仍是掃描來源 D: 所在的磁碟：PhysicalDrive0 "
       "與它型號、容量相同"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(twins);
    Session s;
    scan(s, "D:");
    const std::vector<uint64_t> ids = file_ids(s);
    ASSERT_EQ(ids.size(), 3u);
    use(c.after_scan);
    for (const char* destination : {"F:\\Restored", "E:\\Restored"}) {
      const ojson verdict =
          s.call("check_destination", {{"destination", destination}, {"requiredBytes", 1000}}).value();
      EXPECT_EQ(verdict["allowed"], false) << destination;
      const std::string reason = verdict["reason"];
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      EXPECT_NE(reason.find("重新掃描"), std::string::npos) << reason;
      const Response r = s.call("recover_files", {{"options", {{"ids", ids}, {"destination", destination}}}});
      EXPECT_EQ(r.message(), "目的地不安全，操作已阻擋: " + reason);
    }
    EXPECT_FALSE(fs::exists(dir_ / "e" / "Restored"));
    EXPECT_EQ(top_now(), top_);
  }
  velmora::test::wait_until_released(clone);
}

// One large file restored onto F: when D:, the disk F: lies on, is scanned: the restore stops at its next
// write, in the middle of the file, which is reported failed and left as far as it got; nothing is written
// after the scan has started.
TEST_F(WriteGuard, ARestoreStopsInTheMiddleOfAFileWhenItsDestinationsDiskIsScanned) {
  constexpr size_t kBig = 24u << 20;
  other_ = dir_ / "big.img";
  ASSERT_TRUE(velmora::test::make_ntfs_image(other_, "BIG", 64, {{"big.bin", pseudo_random_bytes(kBig, 7)}},
                                             dir_ / "fill-big"));
  use(machine());
  Session s;
  scan(s, "C:");
  const ojson all = s.call("query_files", {{"query", {{"keyword", "big.bin"}}}}).value();
  ASSERT_EQ(all["items"].size(), 1u) << all.dump();
  const uint64_t id = all["items"][0]["id"];
  const uint64_t lba = all["items"][0]["lba"];
  // Every mebibyte of the file is slow to read, so that it is still being written when the scan starts.
  json slow = machine();
  slow["disks"][0]["faults"] = json::array();
  for (uint64_t k = 0; k < kBig / (1u << 20); ++k)
    slow["disks"][0]["faults"].push_back({{"lba", lba + k * 2048}, {"count", 1}, {"delay_ms", 500}});
  use(slow);
  ASSERT_TRUE(s.call("recover_files", {{"options", {{"ids", {id}}, {"destination", "F:\\Restored"}}}}).ok);
  const fs::path out = mount_->point() / "Restored" / "big.bin";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while (!(fs::exists(out, ec) && fs::file_size(out, ec) > 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(fs::file_size(out), 0u);
  ASSERT_TRUE(s.call("start_scan",
                     {{"options", {{"target", {{"kind", "volume"}, {"letter", "D:"}}}, {"mode", "quick"}}}})
                  .ok);
  const uintmax_t size_at_scan = fs::file_size(out);
  const std::string sha_at_scan = sha_of(out);
  const ojson stopped = s.call("recover_progress").value();
  EXPECT_EQ(stopped["finished"], true);
  EXPECT_EQ(stopped["failedCount"], 1);
  // The file cut short was the job's last: the end still says why the job stopped.
  EXPECT_EQ(stopped["current"], "已停止 — 已完成 1 / 1");
  EXPECT_EQ(stopped["error"].is_string()
                ? stopped["error"].get<std::string>().rfind(
                      "還原已停止：目的地 F:\\ 所在的 PhysicalDrive1 開始掃描救援", 0)
                : std::string::npos,
            0u)
      << stopped.dump();
  EXPECT_EQ(s.poll("scan_progress", scan_ended)["phase"], "completed");
  // Cut short, and not one byte more since the scan began.
  EXPECT_LT(size_at_scan, kBig);
  EXPECT_EQ(fs::file_size(out), size_at_scan);
  EXPECT_EQ(sha_of(out), sha_at_scan);
  const ojson results = s.call("recover_results").value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "failed");
  EXPECT_EQ(results[0]["bytes"], 0);
  EXPECT_EQ(results[0]["message"], "還原在寫入途中停止：目的地所在的磁碟開始掃描救援，只寫入了 " +
                                       std::to_string(size_at_scan) + " / " + std::to_string(kBig) +
                                       " bytes，檔案不完整");
  EXPECT_EQ(results[0]["writtenPath"], "F:\\Restored\\big.bin");
  settle_written_disk();
}

// A rescue-stick build formats disk 1, reached as F: (the build is held here by the very claim its start
// makes in the job registry): a restore onto F: is refused before anything is made there, and the other
// way round, no stick is built onto the disk a running restore writes onto.
TEST_F(WriteGuard, ARestoreOntoTheStickABuildFormatsIsRefusedEitherWay) {
  Session s;
  scan(s, "C:");
  const std::vector<uint64_t> ids = file_ids(s);
  auto build = [] {
    JobPlaces p;
    p.kind = JobKind::build;
    p.writes = {1};
    p.formats = {1};
    p.folders = {"C:\\VelmoraMedia"};
    p.place = "PhysicalDrive1";
    return claim_writer(p);
  };
  {
    auto building = build();
    ASSERT_TRUE(building) << fmt_core_error(building.error());
    const Response refused =
        s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "F:\\Saved"}}}});
    EXPECT_EQ(
        refused.message(),
        "目的地不安全，操作已阻擋: 目的地 F:\\Saved 位於正在製作救援媒體的隨身碟（PhysicalDrive1）上，製作時"
        "會格式化這支隨身碟，還原的檔案會被清除。請改選另一顆硬碟，或等製作完成再還原。");
    EXPECT_EQ(top_now(), top_);  // not even the check's test file
  }
  use(slow_disk0(s));
  ASSERT_TRUE(s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "F:\\Saved"}}}}).ok);
  const char kWritten[] =
      "PhysicalDrive1 "
      "上正在寫入還原的檔案（F:\\Saved），格式化會清除它們，不能拿來製作救援媒體。請等還原完成或"
      "先取消，或改用另一支隨身碟。";
  EXPECT_EQ(stick_in_use(1), kWritten);
  auto building = build();
  ASSERT_FALSE(building);
  EXPECT_EQ(building.error().text(), kWritten);
  const ojson end = s.poll("recover_progress", finished);
  EXPECT_EQ(end["okCount"], 10) << end.dump();
  EXPECT_TRUE(build());  // once the restore has ended
  settle_written_disk();
}

// While disk 0 is imaged into E:\out\file3.bin, a restore of disk 0's files into E:\out with "overwrite"
// does not replace it: that file fails, naming the image, and the image ends complete with disk 0's bytes.
TEST_F(WriteGuard, ARestoreNeverReplacesTheFilesOfARunningImage) {
  Session s;
  scan(s, "C:");
  const std::vector<uint64_t> ids = file_ids(s);
  // The disk's last sector is slower still, so that the image runs on well after the restore has ended.
  json slow = slow_disk0(s);
  slow["disks"][0]["faults"].push_back({{"lba", (24u << 20) / 512 - 1}, {"count", 1}, {"delay_ms", 8000}});
  use(slow);
  fs::create_directories(dir_ / "e" / "out");
  ASSERT_TRUE(
      s.call("start_imaging",
             {{"options", {{"diskIndex", 0}, {"output", "E:\\out\\file3.bin"}, {"chunkSize", 1 << 20}}}})
          .ok);
  s.poll("image_progress", [](const ojson& v) { return v["bytesDone"].get<uint64_t>() > 0; });
  ASSERT_TRUE(s.call("recover_files",
                     {{"options", {{"ids", ids}, {"destination", "E:\\out"}, {"collision", "overwrite"}}}})
                  .ok);
  const ojson restored = s.poll("recover_progress", finished);
  EXPECT_EQ(s.call("image_progress").value()["running"], true);
  const ojson image = s.poll("image_progress", finished);
  EXPECT_EQ(image["error"], nullptr) << image.dump();
  EXPECT_EQ(image["current"].get<std::string>().rfind("映像建立完成", 0), 0u) << image.dump();
  EXPECT_EQ(sha_of(dir_ / "e" / "out" / "file3.bin"), sha_of(other_));
  EXPECT_EQ(restored["okCount"], 9) << restored.dump();
  EXPECT_EQ(restored["failedCount"], 1) << restored.dump();
  for (const auto& r : s.call("recover_results").value()) {
    if (r["name"] != "file3.bin") continue;
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["message"],
              "E:\\out\\file3.bin 是映像工作（寫入 E:\\out\\file3.bin）正在寫入的檔案，不予覆寫");
  }
}

// The other program restores slow files onto F:, a folder of disk 1, while this one quick-scans disk 1:
// the other restore is stopped and has ended before the scan starts, nothing is written into its folder
// from then on, and every file it calls ok is whole.
TEST_F(WriteGuard, AScanOfTheDiskAnotherProgramRestoresOntoStopsThatRestoreFirst) {
  Session s;
  slow_files(s);
  const fs::path out = mount_->point() / "Console";
  OtherProgram other("F:\\Console", "rename", dir_ / "report.json");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other_restore_running(other, [&] { return contents_of(out).size() >= 2; }))
      << velmora::test::file_contents(dir_ / "report.json.log");
  ASSERT_TRUE(s.call("start_scan",
                     {{"options", {{"target", {{"kind", "volume"}, {"letter", "D:"}}}, {"mode", "quick"}}}})
                  .ok);
  const auto at_scan = contents_of(out);
  const auto jobs = registered_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  for (const RegisteredJob& j : *jobs)
    if (j.own || j.pid == static_cast<uint32_t>(other.pid()))
      EXPECT_NE(j.places.kind, JobKind::restore) << j.named();
  ASSERT_TRUE(other.ended_within(std::chrono::seconds(120)));
  EXPECT_EQ(s.poll("scan_progress", scan_ended)["phase"], "completed");
  EXPECT_EQ(contents_of(out), at_scan);  // not one byte since the scan began

  const json report = report_of(dir_ / "report.json");
  ASSERT_TRUE(report["started"]) << report.dump();
  EXPECT_LT(report["progress"]["done"].get<uint64_t>(), 10u);
  ASSERT_TRUE(report["progress"]["error"].is_string()) << report.dump();
  EXPECT_NE(report["progress"]["error"].get<std::string>().find(
                "還原已停止：目的地 F:\\ 所在的 PhysicalDrive1 開始掃描救援"),
            std::string::npos)
      << report["progress"]["error"];
  for (const auto& r : report["results"]) {
    if (r["status"] != "ok") continue;
    const std::string name = r["name"];
    ASSERT_TRUE(at_scan.count(name)) << name;
    EXPECT_EQ(at_scan.at(name), sha256_of(content(std::stoi(name.substr(4))))) << name;
  }
  settle_written_disk();
}

// Both programs restore the same ten names into E:\out with "overwrite": the one that comes second is
// refused and named the other's restore; the first one's files are all its own bytes.
TEST_F(WriteGuard, TwoRestoresOfTwoProgramsIntoOneFolderNeverOverwriteEachOther) {
  Session s;
  const std::vector<uint64_t> ids = slow_files(s);
  OtherProgram other("E:\\out", "overwrite", dir_ / "report.json");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other_restore_running(other)) << velmora::test::file_contents(dir_ / "report.json.log");
  const Response refused = s.call(
      "recover_files", {{"options", {{"ids", ids}, {"destination", "E:\\out"}, {"collision", "overwrite"}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_NE(refused.message().find("另一個程式 velmora_commands_tests（PID " + std::to_string(other.pid()) +
                                   "）的還原工作（寫入 E:\\out）"),
            std::string::npos)
      << refused.message();
  // Nor beneath it.
  EXPECT_FALSE(s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "E:\\out\\mine"}}}}).ok);
  ASSERT_TRUE(other.ended_within(std::chrono::seconds(120)));
  const json report = report_of(dir_ / "report.json");
  ASSERT_TRUE(report["started"]) << report.dump();
  EXPECT_EQ(report["progress"]["okCount"], 10) << report.dump();
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(sha_of(dir_ / "e" / "out" / ("file" + std::to_string(i) + ".bin")), sha256_of(content(i))) << i;
}

// A program killed in the middle of its restore leaves an entry nothing counts: a restore into the same
// folder and a scan start at once.
TEST_F(WriteGuard, AKilledProgramsJobsBlockNothing) {
  Session s;
  const std::vector<uint64_t> ids = slow_files(s);
  uint32_t killed = 0;
  {
    OtherProgram other("E:\\out", "rename", dir_ / "report.json");
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other_restore_running(other)) << velmora::test::file_contents(dir_ / "report.json.log");
    killed = static_cast<uint32_t>(other.pid());
    other.kill_now();
  }
  use(machine());
  const Response again = s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "E:\\out"}}}});
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(s.poll("recover_progress", finished)["okCount"], 10);
  const auto jobs = registered_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  for (const RegisteredJob& j : *jobs) EXPECT_NE(j.pid, killed) << j.named();
}

TEST_F(WriteGuard, ALoopDeviceIsTheSameDiskAsItsMountedBackingFile) {
  velmora::test::LoopDevice loop(scanned_);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine";
  use(machine(loop.path()));
  Session s;
  scan(s, "D:");
  const std::vector<uint64_t> ids = file_ids(s);
  ASSERT_EQ(ids.size(), 3u);
  const ojson verdict =
      s.call("check_destination", {{"destination", "F:\\Restored"}, {"requiredBytes", 1000}}).value();
  EXPECT_EQ(verdict["allowed"], false);
  EXPECT_EQ(verdict["destinationDisks"], ojson::array({1}));
  const Response r = s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "F:\\Restored"}}}});
  EXPECT_EQ(r.message(), kSameDisk);
  const Response image = s.call("start_imaging", {{"options", {{"diskIndex", 0}, {"output", "F:\\d.img"}}}});
  EXPECT_EQ(image.message(), kSameDisk);
  EXPECT_EQ(top_now(), top_);
}

// G: lies on a virtual disk whose image file is kept on the scanned volume: what is written to G: is written
// onto the disk being recovered, although G:'s own disk is another.
TEST_F(WriteGuard, ADestinationOnAVirtualDiskWhoseImageLiesOnTheScannedDiskIsRefused) {
  const fs::path image = mount_->point() / "virtual.img";
  ASSERT_EQ(velmora::test::run_shell("truncate -s 8M " + velmora::test::shell_quote(image.string()) +
                                     " && mkfs.fat -n VIRTUAL " + velmora::test::shell_quote(image.string()) +
                                     " >/dev/null"),
            0);
  // The disk with the image file on it, written out once, is what must stay.
  settle_written_disk();
  mount_ = std::make_unique<velmora::test::NtfsMount>(scanned_.string(), dir_ / "f", "noatime");
  ASSERT_TRUE(mount_->ok());
  top_ = top_now();
  json m = machine();
  m["disks"].push_back(
      {{"image", image.string()}, {"bus", "file_backed_virtual"}, {"model", "Virtual Disk"}});
  m["volumes"].push_back({{"letter", "G"}, {"disk", 2}, {"offset", 0}, {"free_bytes", 4u << 20}});
  use(m);
  Session s;
  scan(s, "D:");
  const std::vector<uint64_t> ids = file_ids(s);
  ASSERT_EQ(ids.size(), 3u);
  const std::string same_disk =
      "目的地不安全，操作已阻擋: 目的地 G: 與掃描來源位於同一顆實體硬碟 "
      "(PhysicalDrive1)。即使是不同的分割區，"
      "寫入時仍可能動到正在救援的磁區，操作已阻擋。請選擇另一顆實體硬碟。";
  const ojson verdict =
      s.call("check_destination", {{"destination", "G:\\Restored"}, {"requiredBytes", 1000}}).value();
  EXPECT_EQ(verdict["allowed"], false);
  EXPECT_EQ("目的地不安全，操作已阻擋: " + verdict["reason"].get<std::string>(), same_disk);
  EXPECT_EQ(verdict["destinationDisks"], ojson::array({2, 1}));
  EXPECT_EQ(s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "G:\\Restored"}}}}).message(),
            same_disk);
  EXPECT_EQ(s.call("start_imaging", {{"options", {{"diskIndex", 0}, {"output", "G:\\d.img"}}}}).message(),
            same_disk);
  EXPECT_EQ(top_now(), top_);
}

TEST_F(WriteGuard, ADestinationSwappedForALinkWhileRestoresStartMakesNoFolderOnTheSource) {
  Session s;
  scan(s, "D:");
  const std::vector<uint64_t> ids = file_ids(s);
  ASSERT_EQ(ids.size(), 3u);
  const fs::path race = dir_ / "e" / "race";
  const fs::path real = dir_ / "e" / "race-real";
  fs::create_directories(race);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      fs::rename(race, real, ec);
      fs::create_directory_symlink(mount_->point(), race, ec);
      fs::remove(race, ec);
      fs::rename(real, race, ec);
    }
  });
  int started = 0;
  for (int i = 0; i < 48; ++i) {
    const std::string destination = "E:\\race\\n" + std::to_string(i) + "\\deeper";
    const Response r =
        s.call("recover_files", {{"options", {{"ids", {ids[0]}}, {"destination", destination}}}});
    if (!r.ok) continue;
    ++started;
    s.poll("recover_progress", finished);
  }
  stop = true;
  swapper.join();
  RecordProperty("started", started);
  EXPECT_EQ(top_now(), top_);
}

// The write test's name in E:'s root already taken by a link to a file on the scanned volume, by a link to
// a name there that does not exist yet, and by a pipe: the check refuses without following or opening it
// (a pipe would hold the check up for good), and nothing is made on the scanned volume. Once the name is
// free again the check allows E: and leaves nothing behind.
TEST_F(WriteGuard, WhatWaitsAtTheWriteTestsNameIsNeitherFollowedNorOpened) {
  Session s;
  scan(s, "D:");
  const std::vector<uint64_t> ids = file_ids(s);
  ASSERT_EQ(ids.size(), 3u);
  const fs::path test_file = dir_ / "e" / (".velmora-write-test-" + std::to_string(platform::process_id()));
  const std::string file0 = velmora::test::file_contents(mount_->point() / "file0.bin");
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to a file on the scanned volume",
       [&] { fs::create_symlink(mount_->point() / "file0.bin", test_file); }},
      {"a link to a missing name on the scanned volume",
       [&] { fs::create_symlink(mount_->point() / "planted.txt", test_file); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(test_file.c_str(), 0666), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const Response checked =
        s.call("check_destination", {{"destination", "E:\\Restored"}, {"requiredBytes", 1000}}, 30s);
    ASSERT_TRUE(checked.answered) << "the check hangs";
    const ojson verdict = checked.value();
    EXPECT_EQ(verdict["allowed"], false);
    EXPECT_EQ(verdict["reason"].get<std::string>().rfind("目的地 E: 無法寫入: ", 0), 0u) << verdict["reason"];
    const Response r =
        s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "E:\\Restored"}}}}, 30s);
    ASSERT_TRUE(r.answered) << "the restore's start hangs";
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(fs::exists(dir_ / "e" / "Restored"));
    EXPECT_TRUE(fs::is_symlink(test_file) || fs::is_fifo(test_file));
    fs::remove(test_file);
  }
  EXPECT_EQ(velmora::test::file_contents(mount_->point() / "file0.bin"), file0);
  EXPECT_EQ(top_now(), top_);
  const ojson verdict =
      s.call("check_destination", {{"destination", "E:\\Restored"}, {"requiredBytes", 1000}}).value();
  EXPECT_EQ(verdict["allowed"], true) << verdict["reason"];
  EXPECT_FALSE(fs::exists(fs::symlink_status(test_file)));
}

// E:'s own folder swapped for a link into the scanned volume and back, over and over, while the page checks
// E: and restores start onto it: the check's write test and every restore land in E:'s real folder or are
// refused, never on the scanned volume.
TEST_F(WriteGuard, TheDestinationVolumeSwappedForALinkWhileChecksAndRestoresRun) {
  Session s;
  scan(s, "D:");
  const std::vector<uint64_t> ids = file_ids(s);
  ASSERT_EQ(ids.size(), 3u);
  const fs::path e = dir_ / "e";
  const fs::path real = dir_ / "e-real";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      fs::rename(e, real, ec);
      fs::create_directory_symlink(mount_->point(), e, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      fs::remove(e, ec);
      fs::rename(real, e, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  int allowed = 0, started = 0;
  for (int i = 0; i < 400; ++i) {
    const Response checked = s.call(
        "check_destination", {{"destination", "E:\\Checked" + std::to_string(i)}, {"requiredBytes", 1000}});
    if (checked.ok && checked.value()["allowed"] == true) ++allowed;
    if (i % 8 != 0) continue;
    const std::string destination = "E:\\Restored" + std::to_string(i);
    const Response r = s.call("recover_files", {{"options", {{"ids", ids}, {"destination", destination}}}});
    if (!r.ok) continue;
    ++started;
    s.poll("recover_progress", finished);
  }
  stop = true;
  swapper.join();
  RecordProperty("allowed", allowed);
  RecordProperty("started", started);
  EXPECT_EQ(top_now(), top_);
}

// While this program holds its scan of D: (disk 1), the other program restores onto F:, a folder of disk 1,
// with the same disks described otherwise: the description rewritten with its disks in the other order,
// a copy of it, a hard link to it, and run as another user. It meets the scan by what the disks are and is
// refused, or cannot reach the disk at all; nothing lands on disk 1 and it ends by itself.
TEST_F(WriteGuard, AnotherProgramWithTheDisksDescribedOtherwiseStillMeetsTheScan) {
  json swapped = machine();
  std::swap(swapped["disks"][0], swapped["disks"][1]);
  swapped["volumes"][0]["disk"] = 1;
  swapped["volumes"][1]["disk"] = 0;
  const fs::path copy = dir_ / "copy" / "machine.json";
  const fs::path link = dir_ / "link" / "machine.json";
  struct Case {
    const char* name;
    std::function<std::string()> describe;  // the other program's description; empty for this one's
    std::vector<std::string> wrapper;
    bool host_table;    // the programs meet only in one job table for the host, whatever user or description
    const char* drive;  // the scanned disk as the other program numbers it
  };
  const Case cases[] = {
      {"the disks in the other order",
       [&] {
         use(swapped);
         return std::string();
       },
       {},
       false,
       "PhysicalDrive0"},
      {"a copy of the description",
       [&] {
         fs::create_directories(copy.parent_path());
         fs::copy_file(write_machine(dir_.path(), machine()), copy, fs::copy_options::overwrite_existing);
         return copy.string();
       },
       {},
       true,
       "PhysicalDrive1"},
      {"a hard link to the description",
       [&] {
         fs::create_directories(link.parent_path());
         fs::remove(link);
         fs::create_hard_link(write_machine(dir_.path(), machine()), link);
         return link.string();
       },
       {},
       true,
       "PhysicalDrive1"},
      {"another user",
       [] { return std::string(); },
       {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
       true,
       "PhysicalDrive1"},
  };
  // Where this build keeps a job table a description and a user, programs of other descriptions or users
  // do not meet; those cases wait for one table for the host.
  bool host_table = false;
  {
    const std::string here = platform::JobTable::name();
    velmora::test::EnvScope elsewhere("VELMORA_MACHINE", (dir_ / "elsewhere.json").string());
    host_table = platform::JobTable::name() == here;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(machine());
    Session s;
    scan(s, "D:");
    if (c.host_table && !host_table) {
      RecordProperty(c.name, "skipped: one job table a description and a user");
      continue;
    }
    const std::string description = c.describe();
    const fs::path report = dir_ / (std::string("report-") + std::to_string(&c - cases) + ".json");
    fs::permissions(dir_.path(), fs::perms::others_all, fs::perm_options::add);
    OtherProgram other("F:\\Console", "rename", report, description, c.wrapper);
    ASSERT_TRUE(other.started());
    // As another user it may not even reach the disks; either way it ends by itself.
    const bool ended_well = other.ended_within(std::chrono::seconds(120));
    ASSERT_TRUE(other.gone()) << "the other program hangs";
    if (c.wrapper.empty()) EXPECT_TRUE(ended_well) << velmora::test::file_contents(report.string() + ".log");
    EXPECT_EQ(top_now(), top_);
    if (fs::exists(report)) {
      const json r = report_of(report);
      EXPECT_FALSE(r["started"]) << r.dump();
      // Refused for the disk in the way; as another user, maybe already at the job table.
      const std::string message = r["message"];
      if (c.wrapper.empty()) EXPECT_NE(message.find(c.drive), std::string::npos) << message;
      EXPECT_FALSE(message.empty());
    }
  }
}

// A job of this program and one of the other, one reading disk 1 and the other writing onto it, either
// started first: an image of disk 1 is refused while the other program restores onto F: (on disk 1),
// naming that restore, and the other program's restore onto F: is refused while this one images disk 1.
TEST_F(WriteGuard, AnImageAndARestoreOntoItsDiskNeverRunTogetherAcrossPrograms) {
  {
    SCOPED_TRACE("the image second");
    Session s;
    slow_files(s);
    OtherProgram other("F:\\Console", "rename", dir_ / "report.json");
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other_restore_running(other, [&] {
      return contents_of(mount_->point() / "Console").size() >= 1;
    })) << velmora::test::file_contents(dir_ / "report.json.log");
    const Response refused =
        s.call("start_imaging", {{"options", {{"diskIndex", 1}, {"output", "E:\\disk1.img"}}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.message().find("PhysicalDrive1 正由另一個程式 velmora_commands_tests（PID " +
                                     std::to_string(other.pid()) +
                                     "）的還原工作（寫入 F:\\Console）寫入，不能同時建立這顆硬碟的映像"),
              std::string::npos)
        << refused.message();
    EXPECT_FALSE(fs::exists(dir_ / "e" / "disk1.img"));
    ASSERT_TRUE(other.ended_within(std::chrono::seconds(120)));
    EXPECT_EQ(report_of(dir_ / "report.json")["progress"]["okCount"], 10);
  }
  settle_written_disk();
  mount_ = std::make_unique<velmora::test::NtfsMount>(scanned_.string(), dir_ / "f", "noatime");
  ASSERT_TRUE(mount_->ok());
  top_ = top_now();
  {
    SCOPED_TRACE("the restore second");
    json slow = machine();
    slow["disks"][1]["faults"] = json::array({{{"lba", 0}, {"count", (24u << 20) / 512}, {"delay_ms", 20}}});
    use(slow);
    Session s;
    ASSERT_TRUE(s.call("start_imaging",
                       {{"options", {{"diskIndex", 1}, {"output", "E:\\disk1.img"}, {"chunkSize", 4096}}}})
                    .ok);
    s.poll("image_progress", [](const ojson& v) { return v["bytesDone"].get<uint64_t>() > 0; });
    OtherProgram other("F:\\Console", "rename", dir_ / "report2.json");
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other.ended_within(std::chrono::seconds(120)))
        << velmora::test::file_contents(dir_ / "report2.json.log");
    const json r = report_of(dir_ / "report2.json");
    EXPECT_FALSE(r["started"]) << r.dump();
    EXPECT_NE(r["message"].get<std::string>().find("PhysicalDrive1"), std::string::npos) << r.dump();
    EXPECT_EQ(s.call("image_progress").value()["running"], true);
    s.call("cancel_imaging");
    s.poll("image_progress", finished);
    EXPECT_EQ(top_now(), top_);
  }
}

// H: is a folder volume that is a symbolic link to E:\out, or a bind mount of it: while this program
// restores into E:\out, the other program's restore into H:\ is refused, naming this one's, and every file
// in E:\out is this program's own.
TEST_F(WriteGuard, AFolderVolumeThatIsAnotherVolumesFolderIsThatFolder) {
  const fs::path out = dir_ / "e" / "out";
  fs::create_directories(out);
  const fs::path link = dir_ / "h-link";
  fs::create_directory_symlink(out, link);
  const fs::path bound = dir_ / "h-bind";
  fs::create_directories(bound);
  const bool bind = velmora::test::run_quiet("mount --bind " + velmora::test::shell_quote(out.string()) +
                                             " " + velmora::test::shell_quote(bound.string()));
  const Unmounted unbind{bind ? bound : fs::path()};
  std::vector<std::pair<const char*, fs::path>> cases = {{"a symbolic link", link}};
  if (bind) cases.emplace_back("a bind mount", bound);
  for (const auto& [name, folder] : cases) {
    SCOPED_TRACE(name);
    use(machine());
    Session s;
    const std::vector<uint64_t> ids = slow_files(s);
    // So slow that the restore still runs when the other program, however long it takes to start, has ended:
    // the third cluster of every file, which the other program's scan does not read, answers after 10 s.
    json with_h = slow_disk0(s);
    for (auto& f : with_h["disks"][0]["faults"]) {
      f["lba"] = f["lba"].get<uint64_t>() + 16;
      f["delay_ms"] = 10000;
    }
    with_h["volumes"].push_back({{"letter", "H"}, {"folder", folder.string()}, {"free_bytes", 1ull << 30}});
    use(with_h);
    ASSERT_TRUE(s.call("recover_files",
                       {{"options", {{"ids", ids}, {"destination", "E:\\out"}, {"collision", "overwrite"}}}})
                    .ok);
    const fs::path report = dir_ / (std::string("report-") + (folder == link ? "link" : "bind") + ".json");
    OtherProgram other("H:\\", "overwrite", report);
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other.ended_within(std::chrono::seconds(120)))
        << velmora::test::file_contents(report.string() + ".log");
    EXPECT_EQ(s.call("recover_progress").value()["running"], true);
    const json r = report_of(report);
    EXPECT_FALSE(r["started"]) << r.dump();
    EXPECT_NE(r["message"].get<std::string>().find("的還原工作（寫入 E:\\out）"), std::string::npos)
        << r.dump();
    s.call("cancel_recover");
    s.poll("recover_progress", finished);
    // Whatever is in E:\out is this program's own, whole.
    for (const auto& [name, sha] : contents_of(out))
      EXPECT_EQ(sha, sha256_of(content(std::stoi(name.substr(4))))) << name;
    fs::remove_all(out);
    fs::create_directories(out);
  }
}

// Disk 2 holds ext4, mounted through a loop device as the folder volume H:. A restore of one large file onto
// H: is stopped by a scan of disk 2: what it wrote, the file cut short and its folder, has reached disk 2
// before the scan starts, so that from then on disk 2's image keeps its bytes and its modification time,
// however the system writes back what it holds.
TEST_F(WriteGuard, AStoppedRestoreHasWrittenEverythingOutBeforeTheScanStarts) {
  if (!velmora::test::have_tool("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is missing";
  constexpr size_t kBig = 24u << 20;
  other_ = dir_ / "big.img";
  ASSERT_TRUE(velmora::test::make_ntfs_image(other_, "BIG", 64, {{"big.bin", pseudo_random_bytes(kBig, 7)}},
                                             dir_ / "fill-big"));
  const fs::path ext4 = dir_ / "ext4.img";
  ASSERT_TRUE(velmora::test::run_quiet("truncate -s 64M " + velmora::test::shell_quote(ext4.string()) +
                                       " && mkfs.ext4 -q -F " + velmora::test::shell_quote(ext4.string())));
  const fs::path h = dir_ / "h";
  fs::create_directories(h);
  velmora::test::LoopDevice loop(ext4);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine";
  ASSERT_TRUE(velmora::test::run_quiet("mount -o noatime " + velmora::test::shell_quote(loop.path()) + " " +
                                       velmora::test::shell_quote(h.string())));
  const Unmounted unmount_h{h};
  json m = machine();
  m["disks"].push_back({{"image", ext4.string()}, {"serial", "EXT4-2"}, {"model", "Ext4 Disk"}});
  m["volumes"].push_back({{"letter", "H"}, {"folder", h.string()}, {"free_bytes", 1ull << 30}});
  use(m);
  Session s;
  scan(s, "C:");
  const ojson all = s.call("query_files", {{"query", {{"keyword", "big.bin"}}}}).value();
  ASSERT_EQ(all["items"].size(), 1u) << all.dump();
  const uint64_t lba = all["items"][0]["lba"];
  json slow = m;
  slow["disks"][0]["faults"] = json::array();
  for (uint64_t k = 0; k < kBig / (1u << 20); ++k)
    slow["disks"][0]["faults"].push_back({{"lba", lba + k * 2048}, {"count", 1}, {"delay_ms", 300}});
  use(slow);
  ASSERT_TRUE(s.call("recover_files",
                     {{"options", {{"ids", {all["items"][0]["id"]}}, {"destination", "H:\\Deep\\Restored"}}}})
                  .ok);
  const fs::path out = h / "Deep" / "Restored" / "big.bin";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::error_code ec;
  while (!(fs::file_size(out, ec) > (2u << 20) && !ec) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(fs::file_size(out), 0u);
  const Response scanned = s.call(
      "start_scan", {{"options", {{"target", {{"kind", "physical"}, {"index", 2}}}, {"mode", "deep"}}}});
  ASSERT_TRUE(scanned.ok) << scanned.text;
  // From the scan's start on: whatever the system still held of the restore, written out now, would show.
  const std::string sha_at_scan = sha_of(ext4);
  const auto mtime_at_scan = fs::last_write_time(ext4);
  EXPECT_EQ(s.call("recover_progress").value()["finished"], true);
  ASSERT_EQ(::system(("sync -f " + velmora::test::shell_quote(h.string()) + " && sync").c_str()), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(sha_of(ext4), sha_at_scan);
  EXPECT_EQ(fs::last_write_time(ext4), mtime_at_scan);
  s.call("cancel_scan");
  s.poll("scan_progress", scan_ended);
}

}  // namespace
}  // namespace velmora::app
