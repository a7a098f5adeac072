// Jobs through the dispatcher: busy refusals, starts that arrive together, replaced jobs dropped without
// holding up polls, the view of a replaced scan, pause and cancel, the index of a cancelled or failed scan,
// and a process without administrator rights.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "commands/app_state.h"
#include "platform/platform.h"
#include "session.h"
#include "test_support.h"

namespace velmora::app {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

json scan_of(const json& target, const char* mode, uint64_t chunk = 0) {
  return {{"options", {{"target", target}, {"mode", mode}, {"chunkSize", chunk}}}};
}
const json kDriveC = {{"kind", "volume"}, {"letter", "C:"}};
const json kDisk0 = {{"kind", "physical"}, {"index", 0}};

bool ended(const ojson& v) {
  return v["phase"] == "completed" || v["phase"] == "cancelled" || v["phase"] == "failed";
}

class Jobs : public ::testing::Test {
 protected:
  void SetUp() override { use(demo_machine_description(dir_ / "e")); }
  void use(const json& description) {
    scope_.reset();
    scope_ = std::make_unique<velmora::test::MachineScope>(write_machine(dir_.path(), description));
  }
  // The demo machine with reads slowed down every 4 MiB across the volume, so a deep scan runs for seconds.
  json slow(uint32_t delay_ms = 700) {
    json m = demo_machine_description(dir_ / "e");
    json faults = json::array();
    for (int k = 1; k <= 14; ++k)
      faults.push_back({{"lba", 2048 + k * 8192}, {"count", 1}, {"delay_ms", delay_ms}});
    m["disks"][0]["faults"] = faults;
    return m;
  }
  // `n` calls of `name` that start at the same moment from `n` threads.
  std::vector<Response> together(Session& s, size_t n, const std::string& name, const json& args) {
    std::latch go(static_cast<ptrdiff_t>(n));
    std::vector<std::future<Response>> answers(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[i] = s.start(name, args);
      });
    for (auto& t : threads) t.join();
    std::vector<Response> out;
    for (auto& a : answers) {
      EXPECT_EQ(a.wait_for(120s), std::future_status::ready) << name;
      out.push_back(a.get());
    }
    return out;
  }

  velmora::test::TempDir dir_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
};

size_t count_ok(const std::vector<Response>& rs) {
  size_t n = 0;
  for (const auto& r : rs) n += r.ok;
  return n;
}

TEST_F(Jobs, ScansStartedTogetherStartOnce) {
  use(slow());
  Session s;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto answers = together(s, 8, "start_scan", scan_of(kDriveC, "deep", 65536));
    EXPECT_EQ(count_ok(answers), 1u);
    for (const auto& r : answers)
      if (!r.ok) EXPECT_EQ(r.text, R"({"code":0,"message":"已有掃描正在進行中。請先停止目前的掃描。"})");
    // The one that started is the one in the slot, and it still runs: none of the refused calls dropped it.
    const ojson now = s.call("scan_progress").value();
    EXPECT_TRUE(now["phase"] == "deepScan" || now["phase"] == "preparing") << now.dump();
    ASSERT_TRUE(s.call("cancel_scan").ok);
    EXPECT_EQ(s.poll("scan_progress", ended)["phase"], "cancelled");
  }
}

TEST_F(Jobs, RestoresStartedTogetherStartOnceAndABusyRestoreIsRefused) {
  Session s;
  ASSERT_TRUE(s.call("start_scan", scan_of(kDriveC, "quick")).ok);
  ASSERT_EQ(s.poll("scan_progress", ended)["phase"], "completed");
  const ojson big = s.call("query_files", {{"query", {{"keyword", "頭像"}}}}).value()["items"][0];
  ASSERT_TRUE(big["lba"].is_number());
  // Slow reads in the picture's data keep its restore running.
  json m = demo_machine_description(dir_ / "e");
  m["disks"][0]["faults"] = {{{"lba", big["lba"]}, {"count", 1}, {"delay_ms", 1500}}};
  use(m);
  const json request = {{"options", {{"ids", {big["id"]}}, {"destination", "E:\\Busy"}}}};
  const auto answers = together(s, 8, "recover_files", request);
  ASSERT_EQ(count_ok(answers), 1u);
  for (const auto& r : answers)
    if (!r.ok) EXPECT_EQ(r.text, R"({"code":0,"message":"已有還原工作進行中"})");
  EXPECT_EQ(s.call("recover_progress").value()["running"], true);
  EXPECT_EQ(s.call("recover_files", request).text, R"({"code":0,"message":"已有還原工作進行中"})");
  const ojson end = s.poll("recover_progress", [](const ojson& v) { return v["finished"] == true; });
  EXPECT_EQ(end["okCount"], 1);
  const ojson first = s.call("recover_results").value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["status"], "ok");
  // Once it has ended a new restore replaces it, and the old results are gone.
  use(demo_machine_description(dir_ / "e"));
  const ojson small = s.call("query_files", {{"query", {{"keyword", "讀我"}}}}).value()["items"][0];
  ASSERT_TRUE(
      s.call("recover_files", {{"options", {{"ids", {small["id"], 999999}}, {"destination", "E:\\Next"}}}})
          .ok);
  s.poll("recover_progress", [](const ojson& v) { return v["finished"] == true; });
  const ojson second = s.call("recover_results").value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["id"], small["id"]);
  EXPECT_EQ(s.call("recover_files", {{"options", {{"ids", {999999}}, {"destination", "E:\\None"}}}}).text,
            R"({"code":0,"message":"沒有選取任何可還原的檔案"})");
  EXPECT_EQ(
      s.call("recover_files", {{"options", {{"ids", json::array()}, {"destination", "E:\\None"}}}}).text,
      R"({"code":0,"message":"沒有選取任何可還原的檔案"})");
  // A refused start leaves the finished job and its results in place.
  EXPECT_EQ(s.call("recover_results").value(), second);
  // A confidence floor above every record: the job starts and ends with nothing written, and the answer
  // still counts the records picked.
  const ojson none =
      s.call("recover_files",
             {{"options",
               {{"ids", {small["id"], big["id"]}}, {"destination", "E:\\Floor"}, {"minConfidence", 255}}}})
          .value();
  EXPECT_EQ(none["fileCount"], 2);
  EXPECT_EQ(none["totalBytes"], small["size"].get<uint64_t>() + big["size"].get<uint64_t>());
  const ojson floor = s.poll("recover_progress", [](const ojson& v) { return v["finished"] == true; });
  EXPECT_EQ(floor["okCount"], 0);
  EXPECT_EQ(s.call("recover_results").text, "[]");
}

TEST_F(Jobs, ImagingStartedTogetherStartsOnce) {
  json m = demo_machine_description(dir_ / "e");
  m["disks"][0]["faults"] = {{{"lba", 0}, {"count", 1}, {"delay_ms", 1500}}};
  use(m);
  fs::create_directories(dir_ / "e" / "img");
  Session s;
  const json request = {{"options", {{"diskIndex", 0}, {"output", "E:\\img\\d.img"}}}};
  const auto answers = together(s, 8, "start_imaging", request);
  ASSERT_EQ(count_ok(answers), 1u);
  for (const auto& r : answers)
    if (!r.ok) EXPECT_EQ(r.text, R"({"code":0,"message":"已有映像工作進行中"})");
  EXPECT_EQ(s.call("image_progress").value()["running"], true);
  ASSERT_TRUE(s.call("cancel_imaging").ok);
  const ojson end = s.poll("image_progress", [](const ojson& v) { return v["finished"] == true; });
  EXPECT_EQ(end["running"], false);
  EXPECT_EQ(end["current"].get<std::string>().rfind("已取消", 0), 0u) << end.dump();
  // A disk that is not there: refused, and the cancelled job stays in its slot.
  EXPECT_EQ(s.call("start_imaging", {{"options", {{"diskIndex", 9}, {"output", "E:\\img\\x.img"}}}}).text,
            R"({"code":0,"message":"找不到 PhysicalDrive9"})");
  EXPECT_EQ(s.call("image_progress").value(), end);
}

// A finished job whose thread takes a while to end once it is dropped.
platform::Thread lingering_thread(std::chrono::milliseconds how_long) {
  auto t = platform::spawn_thread("", 0, [how_long] { std::this_thread::sleep_for(how_long); });
  EXPECT_TRUE(t);
  return t ? std::move(*t) : platform::Thread();
}

// The longest answer time of `poll` while `busy` is under way.
std::chrono::milliseconds longest_poll(Session& s, const std::string& poll, std::future<Response>& busy) {
  std::chrono::nanoseconds longest{0};
  const auto until = Clock::now() + 60s;
  while (busy.wait_for(0s) != std::future_status::ready && Clock::now() < until) {
    const auto t0 = Clock::now();
    Response r = s.call(poll);
    EXPECT_TRUE(r.ok) << r.text;
    longest = std::max(longest, Clock::now() - t0);
    std::this_thread::sleep_for(5ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

TEST_F(Jobs, AReplacedJobIsJoinedWithoutHoldingUpPolls) {
  fs::create_directories(dir_ / "e" / "img");
  Session s;
  {
    JobShared<ScanStatus> shared;
    shared.status->write([](ScanStatus& st) { st.phase = ScanPhase::Completed; });
    ScanJob old(std::move(shared), std::make_shared<std::atomic<bool>>(false), make_result_index(),
                ScanSource{}, lingering_thread(1500ms));
    s.state().store_scan(std::move(old), std::nullopt);
    auto start = s.start("start_scan", scan_of(kDriveC, "quick"));
    EXPECT_LT(longest_poll(s, "scan_progress", start), 500ms);
    EXPECT_TRUE(start.get().ok);
  }
  {
    JobShared<RestoreStatus> shared;
    shared.status->write([](RestoreStatus& st) {
      st.running = false;
      st.finished = true;
    });
    RestoreJob old(std::move(shared), std::make_shared<SharedRestoreResults>(), DestinationCheck{},
                   lingering_thread(1500ms));
    Reservation<RestoreJob> r(s.state().restore,
                              s.state().restore.reserve([](const RestoreJob&) { return false; }));
    r.store(std::move(old));
    s.poll("scan_progress", ended);
    auto start = s.start("recover_files", {{"options", {{"ids", {0, 1, 2}}, {"destination", "E:\\R"}}}});
    EXPECT_LT(longest_poll(s, "recover_progress", start), 500ms);
    EXPECT_TRUE(start.get().ok);
  }
  {
    JobShared<ImagingStatus> shared;
    shared.status->write([](ImagingStatus& st) {
      st.running = false;
      st.finished = true;
    });
    ImagingJob old(std::move(shared), std::make_shared<SharedBadRegions>(), lingering_thread(1500ms));
    Reservation<ImagingJob> r(s.state().imaging,
                              s.state().imaging.reserve([](const ImagingJob&) { return false; }));
    r.store(std::move(old));
    auto start = s.start("start_imaging", {{"options", {{"diskIndex", 0}, {"output", "E:\\img\\d.img"}}}});
    EXPECT_LT(longest_poll(s, "image_progress", start), 500ms);
    EXPECT_TRUE(start.get().ok);
    ASSERT_TRUE(s.call("cancel_imaging").ok);
    s.poll("image_progress", [](const ojson& v) { return v["finished"] == true; });
  }
}

TEST_F(Jobs, ANewScanEmptiesTheViewOfTheOldOne) {
  use(slow(300));
  Session s;
  ASSERT_TRUE(s.call("start_scan", scan_of(kDriveC, "quick")).ok);
  ASSERT_EQ(s.poll("scan_progress", ended)["phase"], "completed");
  const uint64_t n = std::stoull(s.call("set_view", {{"query", json::object()}}).text);
  ASSERT_GT(n, 3u);
  ASSERT_EQ(s.call("view_window", {{"start", 0}, {"count", 400}}).value().size(), n);

  // The new scan has put its table records into its index once its signature pass runs.
  ASSERT_TRUE(s.call("start_scan", scan_of(kDriveC, "both", 65536)).ok);
  const ojson partway =
      s.poll("scan_progress", [](const ojson& v) { return v["phase"] == "deepScan" || ended(v); });
  ASSERT_EQ(partway["phase"], "deepScan") << partway.dump();
  // The old ids name nothing of the new scan, though its index has records at those positions.
  EXPECT_EQ(s.call("view_window", {{"start", 0}, {"count", 400}}).text, "[]");
  EXPECT_EQ(s.call("view_all_ids").text, R"({"ids":[],"sizes":[],"totalBytes":0,"count":0})");
  // A view selected from the new scan shows its records.
  const uint64_t m = std::stoull(s.call("set_view", {{"query", json::object()}}).text);
  EXPECT_GE(m, n);
  EXPECT_EQ(s.call("view_window", {{"start", 0}, {"count", 400}}).value().size(), m);
  ASSERT_TRUE(s.call("cancel_scan").ok);
  s.poll("scan_progress", ended);
}

// A slow deep scan of a real disk of a few files hands them to the index as it finds them: the view shows
// records long before the scan ends, not only once a batch of thousands has filled.
TEST_F(Jobs, ASlowDeepScanShowsItsRecordsBeforeHalfTheDiskIsRead) {
  // Every MiB of the disk answers a second late: with eight reads in flight the scan takes about eight.
  json m = demo_machine_description(dir_ / "e");
  json faults = json::array();
  for (int mib = 1; mib < 64; ++mib)
    faults.push_back({{"lba", mib * 2048}, {"count", 1}, {"delay_ms", 1000}});
  m["disks"][0]["faults"] = faults;
  use(m);
  Session s;
  ASSERT_TRUE(s.call("start_scan", scan_of(kDisk0, "deep", 65536)).ok);
  const auto until = Clock::now() + 120s;
  uint64_t shown = 0;
  ojson when;
  while (Clock::now() < until) {
    const uint64_t n = std::stoull(s.call("set_view", {{"query", json::object()}}).text);
    when = s.call("scan_progress").value();
    if (n > 0 || ended(when)) {
      shown = n;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(shown, 0u) << when.dump();
  // Read after the view was made: the records were there before this much of the disk had been read.
  EXPECT_EQ(when["phase"], "deepScan") << when.dump();
  EXPECT_LT(when["bytesDone"].get<uint64_t>() * 2, when["bytesTotal"].get<uint64_t>()) << when.dump();
  const ojson rows = s.call("view_window", {{"start", 0}, {"count", 400}}).value();
  ASSERT_EQ(rows.size(), shown);
  for (const auto& r : rows) EXPECT_EQ(r["origin"], "carved") << r.dump();
  ASSERT_TRUE(s.call("cancel_scan").ok);
  EXPECT_EQ(s.poll("scan_progress", ended)["phase"], "cancelled");
}

TEST(AppStateView, AViewSelectedFromAReplacedScanIsNotStored) {
  AppState state;
  auto job = [] {
    JobShared<ScanStatus> shared;
    shared.status->write([](ScanStatus& st) { st.phase = ScanPhase::Completed; });
    return ScanJob(std::move(shared), std::make_shared<std::atomic<bool>>(false), make_result_index(),
                   ScanSource{}, platform::Thread());
  };
  state.store_scan(job(), std::nullopt);
  const uint64_t first = state.current_scan()->generation;
  state.set_view(std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{1, 2}), first);
  EXPECT_EQ(state.view().ids->size(), 2u);
  state.store_scan(job(), std::nullopt);
  EXPECT_EQ(state.view().ids, nullptr);
  // A set_view that was working on the first scan while the second was stored ends late.
  state.set_view(std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{7}), first);
  EXPECT_EQ(state.view().ids, nullptr);
  EXPECT_EQ(state.view().generation, state.current_scan()->generation);
}

TEST_F(Jobs, PauseCancelAndTheIndexOfACancelledOrFailedScan) {
  use(slow(400));
  Session s;
  EXPECT_EQ(s.call("cancel_scan").text, "null");
  ASSERT_TRUE(s.call("start_scan", scan_of(kDriveC, "deep", 65536)).ok);
  s.poll("scan_progress", [](const ojson& v) { return v["phase"] == "deepScan" && v["filesFound"] > 0; });
  // Pausing shows the phase paused at once; a second start is refused while paused.
  ASSERT_EQ(s.call("pause_scan", {{"paused", true}}).text, "null");
  EXPECT_EQ(s.call("scan_progress").value()["phase"], "paused");
  EXPECT_EQ(s.call("start_scan", scan_of(kDriveC, "quick")).code(), 0);
  EXPECT_EQ(s.call("start_scan", scan_of(kDriveC, "quick")).message(),
            "已有掃描正在進行中。請先停止目前的掃描。");
  // The chunk in hand when the pause came is finished first; after it nothing more is read: however long
  // the paused scan is watched (a slow read takes 400 ms), it never counts more than that one chunk.
  const uint64_t at_pause = s.call("scan_progress").value()["bytesDone"];
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    const uint64_t bytes = s.call("scan_progress").value()["bytesDone"];
    ASSERT_LE(bytes, at_pause + 65536);
    std::this_thread::sleep_for(20ms);
  }
  // Resuming: the scan thread puts the phase back.
  ASSERT_EQ(s.call("pause_scan", {{"paused", false}}).text, "null");
  s.poll("scan_progress", [](const ojson& v) { return v["phase"] != "paused"; });
  // Cancel a paused scan: it wakes and ends cancelled.
  ASSERT_EQ(s.call("pause_scan", {{"paused", true}}).text, "null");
  ASSERT_EQ(s.call("cancel_scan").text, "null");
  const ojson end = s.poll("scan_progress", ended);
  ASSERT_EQ(end["phase"], "cancelled");
  const uint64_t found = end["filesFound"];
  ASSERT_GT(found, 0u);

  // The cancelled scan's index stays browsable.
  EXPECT_EQ(s.call("set_view", {{"query", json::object()}}).text, std::to_string(found));
  EXPECT_EQ(s.call("view_window", {{"start", 0}, {"count", 400}}).value().size(), found);
  EXPECT_EQ(s.call("view_all_ids").value()["count"], found);
  EXPECT_EQ(s.call("query_files", {{"query", json::object()}}).value()["total"], found);
  EXPECT_FALSE(s.call("category_stats").value().empty());
  EXPECT_FALSE(s.call("tree_children", {{"path", ""}}).value().empty());
  EXPECT_TRUE(s.call("preview_hex", {{"id", 0}}).ok);
  // Pausing a scan that has ended stores the flag and leaves the phase as it is.
  EXPECT_EQ(s.call("pause_scan", {{"paused", true}}).text, "null");
  EXPECT_EQ(s.call("scan_progress").value()["phase"], "cancelled");

  // After the cancel a new start succeeds; a quick scan of a whole disk fails on its thread.
  ASSERT_TRUE(s.call("start_scan", scan_of(kDisk0, "quick")).ok);
  const ojson failed = s.poll("scan_progress", ended);
  ASSERT_EQ(failed["phase"], "failed");
  EXPECT_FALSE(failed["error"].is_null());
  struct Case {
    const char* name;
    json args;
    std::string answer;
  } cases[] = {
      {"set_view", {{"query", json::object()}}, "0"},
      {"query_files", {{"query", json::object()}}, R"({"total":0,"items":[]})"},
      {"view_window", {{"start", 0}, {"count", 400}}, "[]"},
      {"view_all_ids", json::object(), R"({"ids":[],"sizes":[],"totalBytes":0,"count":0})"},
      {"category_stats", json::object(), "[]"},
      {"tree_children", {{"path", ""}}, "[]"},
      {"preview_hex", {{"id", 0}}, R"({"code":0,"message":"找不到記錄 #0"})"},
      {"recover_files",
       {{"options", {{"ids", {0}}, {"destination", "E:\\R"}}}},
       R"({"code":0,"message":"沒有選取任何可還原的檔案"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.call(c.name, c.args).text, c.answer) << c.name;
}

TEST_F(Jobs, WithoutAdministratorRights) {
  use(slow(300));
  Session s;
  ASSERT_TRUE(s.call("start_scan", scan_of(kDriveC, "deep", 65536)).ok);
  json m = slow(300);
  m["system"]["elevated"] = false;
  use(m);
  const ojson status = s.call("system_status").value();
  EXPECT_EQ(status["elevated"], false);
  EXPECT_EQ(status["canAccessDisks"], false);
  EXPECT_EQ(status["hint"], "目前以一般權限執行。掃描、S.M.A.R.T. 與映像功能需要管理員權限。");
  for (const auto& d : s.call("list_disks", {{"withSmart", true}}).value()) EXPECT_TRUE(d["smart"].is_null());
  // The rights are tested before the running scan.
  Response again = s.call("start_scan", scan_of(kDriveC, "quick"));
  EXPECT_EQ(again.code(), 5);
  EXPECT_EQ(again.message(), CoreError::admin_required().display());
  EXPECT_EQ(s.call("start_imaging", {{"options", {{"diskIndex", 0}, {"output", "E:\\d.img"}}}}).code(), 5);
  ASSERT_TRUE(s.call("cancel_scan").ok);
  s.poll("scan_progress", ended);
}

}  // namespace
}  // namespace velmora::app
