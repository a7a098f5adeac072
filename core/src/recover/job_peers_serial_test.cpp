// The claims of two processes meeting through the machine's job table when the table itself is taken from
// under them: the table deleted while a writer runs, and a program in another PID namespace, whose process
// ids name other processes here. The other process is this test program run again (a disabled test). These
// tests delete the machine's table, so they run alone.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/job_table.h"
#include "recover/job_registry.h"
#include "recover/job_table_store.h"
#include "recover/registry_test_machine.h"

extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Writes `text` to `path` whole: a reader never sees it half written.
void tell(const fs::path& path, const std::string& text) {
  std::ofstream(path.string() + ".tmp") << text;
  fs::rename(path.string() + ".tmp", path);
}

// The other program: claims a restore onto disk VELMORA_PEER_WRITES (its own machine description is this
// one's) and tells in VELMORA_PEER_DIR what came of it: "refused" with the refusal, or "claimed"; then,
// once it is asked to stop (or VELMORA_PEER_DIR/end appears), "stopped" and "released" as it lets go.
TEST(TablePeer, DISABLED_RestoresOntoADisk) {
  const fs::path dir = env("VELMORA_PEER_DIR");
  const uint32_t disk = static_cast<uint32_t>(std::stoul(env("VELMORA_PEER_WRITES")));
  JobPlaces p;
  p.kind = JobKind::restore;
  p.reads = {SourceInfo{{0}, "PhysicalDrive0", {}, {}}};
  p.writes = {disk};
  p.folders = {"E:\\peer" + std::to_string(disk)};
  p.place = p.folders[0];
  std::atomic<bool> stop{false};
  auto claim = claim_writer(p, [&] { stop = true; });
  if (!claim) {
    tell(dir / "refused", claim.error().text());
    return;
  }
  tell(dir / "claimed", std::to_string(::getpid()));
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!stop && !fs::exists(dir / "end") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(2ms);
  if (stop) tell(dir / "stopped", "");
  claim->release();
  tell(dir / "released", "");
}

// The other program, run with this one's machine description (through the environment), by `wrapper`
// when given; killed and reaped when the test ends early.
class Peer {
 public:
  Peer(const fs::path& dir, uint32_t writes, std::vector<std::string> wrapper = {}) : dir_(dir) {
    fs::create_directories(dir);
    std::vector<std::string> vars = {"VELMORA_PEER_DIR=" + dir.string(),
                                     "VELMORA_PEER_WRITES=" + std::to_string(writes)};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=TablePeer.DISABLED_RestoresOntoADisk";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv;
    for (std::string& w : wrapper) argv.push_back(w.data());
    for (std::string* a : {&exe, &filter, &disabled}) argv.push_back(a->data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir / "log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Peer() {
    if (pid_ <= 0) return;
    tell(dir_ / "end", "");
    if (!ended_within(10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // Waits for the file `name` the other program writes; false when it has not come within a deadline
  // only a hang reaches.
  bool told(const std::string& name) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(dir_ / name)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool has_told(const std::string& name) const { return fs::exists(dir_ / name); }
  std::string text(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool ended_within(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string log() const { return text("log"); }

 private:
  fs::path dir_;
  pid_t pid_ = 0;
};

const std::vector<std::string> kOtherPidNamespace = {"unshare", "-p", "-f", "--mount-proc"};

bool can_unshare_pids() {
  return ::geteuid() == 0 && std::system("unshare -p -f --mount-proc true >/dev/null 2>&1") == 0;
}

// The entries the table at the name holds now that this process owns.
size_t own_entries_in_table() {
  auto table = platform::JobTable::open();
  EXPECT_TRUE(table) << table.error().why;
  if (!table) return 0;
  size_t own = 0;
  EXPECT_TRUE(table->locked([&](platform::JobTable::Bytes& b) {
    auto entries = jobs::load_entries(b);
    ASSERT_TRUE(entries) << entries.error();
    for (const jobs::Entry& e : *entries) own += e.owner == platform::this_process_mark() ? 1 : 0;
  }));
  return own;
}

using PeerTable = test::RegistryMachine;

// The table is deleted (as the damaged table's refusal advises, or by a clean-up of /dev/shm) while the
// other program's restore onto disk 1 runs: a scan of disk 1 started after that does not start until the
// restore has stopped and let go, since the restore puts its claim into the new table first. And the other
// way round: a scan held here before the deletion keeps a restore of a program started after it off disk 2.
TEST_F(PeerTable, ATableDeletedUnderRunningJobsKeepsTheirClaims) {
  {
    Peer writer(tmp_.path() / "writer", 1);
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.told("claimed")) << writer.log();
    ASSERT_EQ(::shm_unlink(platform::JobTable::name().c_str()), 0);
    auto scan = claim_scan(SourceInfo{{1}, "PhysicalDrive1", {}, {}}, 30000);
    ASSERT_TRUE(scan) << scan.error().text();
    EXPECT_TRUE(writer.has_told("stopped") && writer.has_told("released"))
        << "the scan started while the restore onto its disk ran";
  }
  auto scan = claim_scan(SourceInfo{{2}, "PhysicalDrive2", {}, {}}, 50);
  ASSERT_TRUE(scan) << scan.error().text();
  ASSERT_EQ(::shm_unlink(platform::JobTable::name().c_str()), 0);
  Peer late(tmp_.path() / "late", 2);
  ASSERT_TRUE(late.told("refused")) << late.log();
  EXPECT_NE(late.text("refused").find("正由另一個程式"), std::string::npos) << late.text("refused");
  EXPECT_NE(late.text("refused").find("的掃描（PhysicalDrive2）讀取"), std::string::npos)
      << late.text("refused");
  EXPECT_EQ(own_entries_in_table(), 1u);
}

// The other program runs in a PID namespace of its own: neither program can look the other's process up,
// and neither erases the other's claims for that. Its restore onto disk 1 is stopped and waited for by a
// scan of disk 1 here; a scan of disk 2 here keeps its restore off disk 2, and its claim stays in the table.
TEST_F(PeerTable, AnOwnerInAnotherPidNamespaceIsObeyedBothWays) {
  if (!can_unshare_pids()) GTEST_SKIP() << "needs root and unshare -p";
  {
    Peer writer(tmp_.path() / "writer", 1, kOtherPidNamespace);
    ASSERT_TRUE(writer.told("claimed")) << writer.log();
    const auto jobs = registered_jobs();
    ASSERT_TRUE(jobs) << jobs.error();
    EXPECT_TRUE(std::any_of(jobs->begin(), jobs->end(), [](const RegisteredJob& j) {
      return !j.own && j.places.kind == JobKind::restore && j.places.place == "E:\\peer1";
    })) << "the other namespace's restore was dropped as ended";
    auto scan = claim_scan(SourceInfo{{1}, "PhysicalDrive1", {}, {}}, 30000);
    ASSERT_TRUE(scan) << scan.error().text();
    EXPECT_TRUE(writer.has_told("stopped") && writer.has_told("released"))
        << "the scan started while the restore onto its disk ran";
  }
  auto scan = claim_scan(SourceInfo{{2}, "PhysicalDrive2", {}, {}}, 50);
  ASSERT_TRUE(scan) << scan.error().text();
  Peer other(tmp_.path() / "other", 2, kOtherPidNamespace);
  ASSERT_TRUE(other.told("refused")) << other.log();
  EXPECT_NE(other.text("refused").find("的掃描（PhysicalDrive2）讀取"), std::string::npos)
      << other.text("refused");
  ASSERT_TRUE(other.ended_within(30s));
  EXPECT_EQ(own_entries_in_table(), 1u) << "the other namespace's program erased this one's claim";
}

}  // namespace
}  // namespace velmora

#endif
