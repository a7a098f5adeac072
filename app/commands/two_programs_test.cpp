// Two programs of the product on one machine, each with its own command layer, see each other's jobs only
// through the machine's job registry: this test program, run a second time as the other program, restores
// the files of disk 0 while this one scans the disk it writes onto, restores into the same folder, or is
// killed halfway. The machine is the write-guard one: disk 0 (C:) holds ten files, disk 1 (D:) is also
// mounted through ntfs-3g as F:, E: is a folder on the host. The disk being recovered keeps its SHA-256.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "ntfs_fixture.h"
#include "recover/job_registry.h"
#include "session.h"
#include "test_support.h"

extern char** environ;

namespace velmora::app {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::test::pseudo_random_bytes;

std::string sha_of(const fs::path& p) { return sha256_of(velmora::test::file_contents(p)); }
bool finished(const ojson& v) { return v["finished"] == true; }
bool scan_ended(const ojson& v) {
  return v["phase"] == "completed" || v["phase"] == "cancelled" || v["phase"] == "failed";
}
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
class OtherProgram {
 public:
  OtherProgram(const std::string& destination, const std::string& collision, const fs::path& report) {
    std::vector<std::string> vars = {"VELMORA_PEER_DEST=" + destination,
                                     "VELMORA_PEER_COLLISION=" + collision,
                                     "VELMORA_PEER_REPORT=" + report.string()};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=OtherProgram.DISABLED_RestoresDiskZerosFiles";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    // Its own test output goes beside its report.
    const std::string log = report.string() + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OtherProgram() {
    if (pid_ > 0) kill_now();
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  // Whether it ended by itself, with success, within `limit`.
  bool ended_within(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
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

class TwoPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velmora::test::have_tool("mkntfs")) << "mkntfs is missing";
    other_ = dir_ / "other.img";
    scanned_ = dir_ / "scanned.img";
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 10; ++i) files.emplace_back("file" + std::to_string(i) + ".bin", content(i));
    ASSERT_TRUE(velmora::test::make_ntfs_image(other_, "OTHER", 24, files, dir_ / "fill-other"));
    ASSERT_TRUE(velmora::test::make_ntfs_image(scanned_, "SCANNED", 24, {}, dir_ / "fill-scanned"));
    sha_before_ = sha_of(scanned_);
    fs::create_directories(dir_ / "e");
    mount_ = std::make_unique<velmora::test::NtfsMount>(scanned_.string(), dir_ / "f", "noatime");
    ASSERT_TRUE(mount_->ok());
    use(machine());
  }
  void TearDown() override {
    mount_.reset();
    velmora::test::wait_until_released(scanned_);
    EXPECT_EQ(sha_of(scanned_), expected_sha_.empty() ? sha_before_ : expected_sha_);
  }

  static std::string content(int i) { return pseudo_random_bytes(20000, static_cast<uint32_t>(i + 1)); }

  json machine() {
    return {{"disks",
             {{{"image", other_.string()}, {"serial", "OTHER-0"}, {"model", "Other Disk"}},
              {{"image", scanned_.string()}, {"serial", "SCANNED-1"}, {"model", "Scanned Disk"}}}},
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
  // Scans C: here and makes every read of its files' data slow, so that the other program's restore of
  // them runs for seconds. The ids of the ten files.
  std::vector<uint64_t> slow_files(Session& s) {
    EXPECT_TRUE(s.call("start_scan",
                       {{"options", {{"target", {{"kind", "volume"}, {"letter", "C:"}}}, {"mode", "quick"}}}})
                    .ok);
    EXPECT_EQ(s.poll("scan_progress", scan_ended)["phase"], "completed");
    json m = machine();
    m["disks"][0]["faults"] = json::array();
    std::vector<uint64_t> ids;
    const ojson all = s.call("query_files", {{"query", {{"keyword", "file"}}}}).value();
    for (const auto& f : all["items"]) {
      if (f["name"].get<std::string>().rfind("file", 0) != 0) continue;
      ids.push_back(f["id"].get<uint64_t>());
      if (f["lba"].is_number())
        m["disks"][0]["faults"].push_back(
            {{"lba", f["lba"].get<uint64_t>()}, {"count", 1}, {"delay_ms", 400}});
    }
    use(m);
    EXPECT_EQ(ids.size(), 10u) << all.dump();
    return ids;
  }
  // Waits until the other program's restore is in the registry, and `ready` holds.
  static bool other_restore_running(const std::function<bool()>& ready = [] { return true; }) {
    const auto until = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < until) {
      for (const RegisteredJob& j : registered_jobs())
        if (!j.own && j.places.kind == JobKind::restore && ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static json report_of(const fs::path& p) { return json::parse(velmora::test::file_contents(p)); }
  // Name, then SHA-256 of every file beneath `folder`.
  static std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      out[e.path().filename().string()] = sha_of(e.path());
    return out;
  }

  velmora::test::TempDir dir_;
  fs::path other_, scanned_;
  std::unique_ptr<velmora::test::NtfsMount> mount_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
  std::string sha_before_, expected_sha_;
};

// The other program restores slow files onto F:, a folder of disk 1, while this one quick-scans disk 1:
// the other restore is stopped and has ended before the scan starts, nothing is written into its folder
// from then on, and every file it calls ok is whole.
TEST_F(TwoPrograms, AScanOfTheDiskAnotherProgramRestoresOntoStopsThatRestoreFirst) {
  Session s;
  slow_files(s);
  const fs::path out = mount_->point() / "Console";
  OtherProgram other("F:\\Console", "rename", dir_ / "report.json");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other_restore_running([&] { return contents_of(out).size() >= 2; }))
      << velmora::test::file_contents(dir_ / "report.json.log");
  ASSERT_TRUE(s.call("start_scan",
                     {{"options", {{"target", {{"kind", "volume"}, {"letter", "D:"}}}, {"mode", "quick"}}}})
                  .ok);
  const auto at_scan = contents_of(out);
  for (const RegisteredJob& j : registered_jobs()) EXPECT_NE(j.places.kind, JobKind::restore) << j.named();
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
  mount_.reset();
  velmora::test::wait_until_released(scanned_);
  expected_sha_ = sha_of(scanned_);
}

// Both programs restore the same ten names into E:\out with "overwrite": the one that comes second is
// refused and named the other's restore; the first one's files are all its own bytes.
TEST_F(TwoPrograms, TwoRestoresIntoOneFolderNeverOverwriteEachOther) {
  Session s;
  const std::vector<uint64_t> ids = slow_files(s);
  OtherProgram other("E:\\out", "overwrite", dir_ / "report.json");
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other_restore_running()) << velmora::test::file_contents(dir_ / "report.json.log");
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
TEST_F(TwoPrograms, AKilledProgramsJobsBlockNothing) {
  Session s;
  const std::vector<uint64_t> ids = slow_files(s);
  {
    OtherProgram other("E:\\out", "rename", dir_ / "report.json");
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other_restore_running()) << velmora::test::file_contents(dir_ / "report.json.log");
    other.kill_now();
  }
  use(machine());
  const Response again = s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "E:\\out"}}}});
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(s.poll("recover_progress", finished)["okCount"], 10);
  for (const RegisteredJob& j : registered_jobs()) EXPECT_TRUE(j.own) << j.named();
}

}  // namespace
}  // namespace velmora::app
