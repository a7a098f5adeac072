// A scan's clock and its stop on a disk whose reads take seconds: the status's times are those of the moment
// it is copied, and a stop ends the scan after the read in flight, from its first second on.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The demo machine with `faults` on its disk; E: a folder in `dir`. The description's path.
fs::path demo_with_faults(const fs::path& dir, const json& faults) {
  const fs::path demo = test::demo_machine();
  json desc = json::parse(std::ifstream(demo / "machine.json"));
  json& disk = desc["disks"][0];
  disk["image"] = (demo / disk["image"].get<std::string>()).string();
  disk.erase("smart");
  disk["faults"] = faults;
  for (json& v : desc["volumes"])
    if (v.contains("folder")) {
      v["folder"] = (dir / "restore").string();
      fs::create_directories(dir / "restore");
    }
  std::ofstream(dir / "machine.json") << desc.dump();
  return dir / "machine.json";
}

// Every read of the disk answers after `ms`.
json every_read_slow(int ms) { return json::array({{{"lba", 0}, {"count", 1 << 20}, {"delay_ms", ms}}}); }

ScanOptions volume_scan(ScanMode mode) {
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  o.mode = mode;
  return o;
}

// Polls the job until `pred` holds of a snapshot, at the most for `deadline` (only a hang takes that long).
template <class Pred>
std::optional<ScanStatus> poll(const ScanJob& job, Pred pred, seconds deadline = seconds(60)) {
  const auto until = Clock::now() + deadline;
  while (Clock::now() < until) {
    ScanStatus s = scan_status_snapshot(job);
    if (pred(s)) return s;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return std::nullopt;
}

// A job over a status the test writes itself, without a thread.
struct HandMadeJob {
  JobShared<ScanStatus> shared;
  ScanJob job{shared, std::make_shared<std::atomic<bool>>(false), nullptr, ScanSource{}, platform::Thread{}};
};

TEST(ScanSnapshotClock, FiguresTimeAtTheMomentOfTheCopy) {
  struct Case {
    const char* what;
    ScanPhase phase;
    int job_age_s;       // since the job started
    int pass_age_s;      // since the pass started; -1: no pass yet
    int progress_age_s;  // since a read last brought progress; -1: none yet
    bool thread_eta_known;
    uint64_t thread_eta;
    bool eta_known;  // as the snapshot says
  } cases[] = {
      {"preparing, nothing read yet", ScanPhase::Preparing, 20, -1, -1, false, 0, false},
      {"a read came back just now", ScanPhase::DeepScan, 20, 10, 0, true, 400, true},
      {"no read for ten seconds", ScanPhase::DeepScan, 20, 10, 10, true, 400, false},
      {"the pass cannot estimate yet", ScanPhase::QuickScan, 20, 10, 0, false, 0, false},
      {"paused", ScanPhase::Paused, 20, 10, 0, true, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandMadeJob h;
    const auto now = Clock::now();
    h.shared.status->write([&](ScanStatus& s) {
      s.phase = c.phase;
      s.bytes_done = 50'000'000;
      s.eta_known = c.thread_eta_known;
      s.eta_seconds = c.thread_eta;
      s.elapsed_seconds = 3;  // as the thread last wrote it: stale
      s.clock.job_start = now - seconds(c.job_age_s);
      if (c.pass_age_s >= 0) s.clock.pass_start = now - seconds(c.pass_age_s);
      if (c.progress_age_s >= 0) s.clock.last_progress = now - seconds(c.progress_age_s);
    });
    const ScanStatus s = h.job.status();
    // The copy may come late on a busy machine, never early.
    EXPECT_GE(s.elapsed_seconds, uint64_t(c.job_age_s));
    EXPECT_LT(s.elapsed_seconds, uint64_t(c.job_age_s + 60));
    EXPECT_EQ(s.eta_known, c.eta_known);
    if (c.eta_known) {
      EXPECT_LE(s.eta_seconds, c.thread_eta);
      EXPECT_GT(s.eta_seconds, c.thread_eta - 60);
    } else {
      EXPECT_EQ(s.eta_seconds, 0u);
    }
    // The average since the pass began, falling while nothing comes back.
    if (c.pass_age_s < 0) {
      EXPECT_EQ(s.speed_mbps, 0.0);
    } else {
      EXPECT_LE(s.speed_mbps, 50.0 / c.pass_age_s);
      EXPECT_GT(s.speed_mbps, 0.0);
    }
    EXPECT_FALSE(s.stopping);
    h.job.cancel();
    EXPECT_TRUE(h.job.status().stopping);
  }
}

TEST(ScanSnapshotClock, AnEndedScanKeepsItsOwnFigures) {
  HandMadeJob h;
  h.shared.status->write([&](ScanStatus& s) {
    s.phase = ScanPhase::Completed;
    s.elapsed_seconds = 7;
    s.speed_mbps = 12.5;
    s.eta_known = true;
    s.clock.job_start = Clock::now() - seconds(100);
  });
  h.job.cancel();
  const ScanStatus s = h.job.status();
  EXPECT_EQ(s.elapsed_seconds, 7u);
  EXPECT_EQ(s.speed_mbps, 12.5);
  EXPECT_TRUE(s.eta_known);
  EXPECT_FALSE(s.stopping);
}

class SlowDiskScan : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

// Each read of the slow disk takes this long; the stop bound below is one such read plus the margin of a
// busy machine, well short of the several reads every scan makes before its first progress.
constexpr int kSlowReadMs = 2000;
constexpr auto kStopBound = milliseconds(kSlowReadMs) + seconds(2);

TEST_F(SlowDiskScan, ElapsedTimeMovesWhileTheFirstReadsHang) {
  test::MachineScope machine(demo_with_faults(dir_.path(), every_read_slow(kSlowReadMs)));
  auto job = start_scan_job(volume_scan(ScanMode::Quick));
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  // Two seconds in, the scan has made at most its second read and counted no progress.
  auto s = poll(*job, [](const ScanStatus& s) { return s.elapsed_seconds >= 2; });
  ASSERT_TRUE(s) << "the elapsed time never reached 2 s";
  EXPECT_TRUE(is_running_phase(s->phase));
  EXPECT_EQ(s->bytes_done, 0u);
  EXPECT_FALSE(s->eta_known);
  EXPECT_EQ(s->eta_seconds, 0u);
  EXPECT_EQ(s->speed_mbps, 0.0);
  drop_scan_job(*job);
  EXPECT_EQ(scan_status_snapshot(*job).phase, ScanPhase::Cancelled);
}

TEST_F(SlowDiskScan, AStopInTheFirstSecondEndsTheScanAfterTheReadInFlight) {
  test::MachineScope machine(demo_with_faults(dir_.path(), every_read_slow(kSlowReadMs)));
  for (ScanMode mode : {ScanMode::Quick, ScanMode::Deep, ScanMode::Both}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto job = start_scan_job(volume_scan(mode));
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    std::this_thread::sleep_for(milliseconds(200));
    const auto asked = Clock::now();
    set_scan_cancelled(*job);
    const ScanStatus at_once = scan_status_snapshot(*job);
    EXPECT_TRUE(at_once.stopping);
    EXPECT_TRUE(is_running_phase(at_once.phase));
    auto end = poll(*job, [](const ScanStatus& s) { return !is_running_phase(s.phase); });
    ASSERT_TRUE(end) << "the scan did not end";
    EXPECT_LT(Clock::now() - asked, kStopBound);
    EXPECT_EQ(end->phase, ScanPhase::Cancelled) << end->error.value_or("");
    EXPECT_EQ(end->current, "已取消");
    EXPECT_FALSE(end->stopping);
    // The stop refused the reads still to come: none of them counts as an unreadable sector.
    EXPECT_EQ(end->bad_sectors, 0u);
    EXPECT_TRUE(end->damage_notes.empty()) << end->damage_notes.front();
    drop_scan_job(*job);
  }
}

TEST_F(SlowDiskScan, AStopMidwayThroughTheDeepPassAbandonsTheReadsInFlight) {
  // The volume's first 8 MiB read at once; everything after answers only after a minute.
  const json faults = json::array({{{"lba", 9 * 2048}, {"count", 1 << 20}, {"delay_ms", 60000}}});
  test::MachineScope machine(demo_with_faults(dir_.path(), faults));
  auto job = start_scan_job(volume_scan(ScanMode::Deep));
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  auto moving = poll(*job, [](const ScanStatus& s) { return s.bytes_done >= 8 * 1048576; });
  ASSERT_TRUE(moving) << "the deep pass never got through the readable part";
  std::this_thread::sleep_for(milliseconds(300));
  const auto asked = Clock::now();
  set_scan_cancelled(*job);
  EXPECT_TRUE(scan_status_snapshot(*job).stopping);
  auto end = poll(*job, [](const ScanStatus& s) { return !is_running_phase(s.phase); });
  ASSERT_TRUE(end) << "the scan did not end";
  EXPECT_LT(Clock::now() - asked, seconds(3));
  EXPECT_EQ(end->phase, ScanPhase::Cancelled) << end->error.value_or("");
  EXPECT_GE(end->bytes_done, 8u * 1048576);
  drop_scan_job(*job);
}

}  // namespace
}  // namespace velmora
