// The desktop over a failing disk, whose every read answers seconds late: the scan page's clock runs while no
// read returns and the remaining time is unknown then, a stop is seen at once and ends the scan within the
// read in flight, and the window's own thread keeps answering while a destination on that disk is checked
// and while a restore from it prepares. Besides: a folder keeps its same-prefixed neighbour out of the list
// and the restore, and the source list names a disk by its kind.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQuickItem>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "ntfs_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;
using Toasts = std::vector<std::pair<std::string, int>>;

// How late each read of the failing disk answers; long beside the 250 ms poll, short for a test.
constexpr int kReadDelayMs = 3000;
// A scan asked to stop ends within the read in flight and the reader's bound after it. Only a stop that is
// not heeded comes near this.
constexpr int kStopDeadlineMs = 3 * kReadDelayMs + 15000;
// How long the window's thread may take to answer a probe posted to it.
constexpr int64_t kProbeLimitMs = 100;

// Every sector of the 64 MiB demo disk answers `delay_ms` late.
json every_read_late(int delay_ms) {
  return json::array({json{{"lba", 0}, {"count", 64 * 2048}, {"delay_ms", delay_ms}}});
}

// Nanoseconds the thread `tid` of this process has waited on a run queue for a processor so far (the
// kernel's schedstat), or -1 when it cannot be read.
int64_t queued_ns(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t ran = 0, queued = -1;
  in >> ran >> queued;
  return in ? queued : -1;
}

// Posts a probe to the UI thread every 10 ms from a thread of its own and keeps the longest time one waited
// to be answered: the longest the window could not take a click. What the thread spent waiting for a
// processor of a loaded machine meanwhile is not counted: that is no wait of the program's making, while a
// wait for a disk read (asleep, not queued) and the thread's own work are.
class UiProbe {
 public:
  UiProbe() : ui_tid_(static_cast<pid_t>(syscall(SYS_gettid))) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto sent = std::chrono::steady_clock::now();
        const int64_t queued_before = queued_ns(ui_tid_);
        QMetaObject::invokeMethod(
            &receiver_,
            [this, sent, queued_before] {
              // The test's own screenshots hold the thread too: what waited across one is not counted.
              if (sent < shot_end_) return;
              const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - sent)
                                       .count();
              const int64_t queued_after = queued_ns(ui_tid_);
              const int64_t queued =
                  queued_before >= 0 && queued_after >= queued_before ? queued_after - queued_before : 0;
              longest_ms_ = std::max(longest_ms_.load(), std::max<int64_t>(wall - queued, 0) / 1000000);
              longest_wall_ms_ = std::max(longest_wall_ms_.load(), wall / 1000000);
              answered_.fetch_add(1);
            },
            Qt::QueuedConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~UiProbe() {
    stop_.store(true);
    thread_.join();
  }
  int64_t longest_ms() const { return longest_ms_.load(); }
  // The same with the waits for a processor: printed, not judged.
  int64_t longest_wall_ms() const { return longest_wall_ms_.load(); }
  int answered() const { return answered_.load(); }
  // Called on the UI thread after the test took a screenshot.
  void shot_taken() { shot_end_ = std::chrono::steady_clock::now(); }

 private:
  QObject receiver_;                                  // on the UI thread
  std::chrono::steady_clock::time_point shot_end_{};  // read and written on the UI thread only
  std::atomic<bool> stop_{false};
  const pid_t ui_tid_;
  std::atomic<int64_t> longest_ms_{0};
  std::atomic<int64_t> longest_wall_ms_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// `settle` lets the window run a while first; without it the picture is the state of this very moment.
void shoot(Harness& h, const std::string& name, UiProbe* probe = nullptr, bool settle = true) {
  if (settle) h.pump(300);
  EXPECT_TRUE(h.window()->grabWindow().save(QString::fromStdString(screenshot_path(name).string())));
  if (probe) probe->shot_taken();
}

bool has_toast(const Toasts& toasts, const std::string& text) {
  return std::any_of(toasts.begin(), toasts.end(), [&](const auto& t) { return t.first == text; });
}

// The scan page, as the poll keeps it: what must stand still while a read hangs, and the clock that must not.
struct PageSample {
  std::string elapsed, remaining, still;
};
PageSample sample(Harness& h) {
  return {h.text("elapsed_text"), h.text("remaining_text"),
          h.text("scan_status") + "|" + h.prop("scan_percent").toString().toStdString() + "|" +
              h.text("found_text")};
}

TEST_F(DemoDesktop, TheScanClockRunsWhileAReadHangsAndTheTimeLeftIsUnknown) {
  machine_["disks"][0]["faults"] = every_read_late(kReadDelayMs);
  use_machine();
  auto h = start();
  h->raise("select_source", QStringLiteral("volume:C:"));
  h->set("scan_mode", 0);
  h->post("begin_scan");
  // The page opens at once, preparing, with no time left to tell yet.
  ASSERT_TRUE(h->wait_until([&] { return h->integer("current_page") == 1; }, 20000));
  EXPECT_EQ(h->text("scan_phase"), "準備中…");
  EXPECT_EQ(h->text("remaining_text"), "--:--:--");
  // While one read hangs nothing else on the page moves, and the clock does; so it goes on while the scan's
  // own reads hang after its start.
  for (bool adopted : {false, true}) {
    SCOPED_TRACE(adopted ? "scan running" : "scan starting");
    if (adopted) {
      ASSERT_TRUE(h->wait_until(
          [&] { return h->desktop().state().with([](DesktopFields& f) { return f.scan_job.has_value(); }); },
          60000));
    }
    h->pump(300);
    const PageSample first = sample(*h);
    PageSample later = first;
    ASSERT_TRUE(h->wait_until(
        [&] {
          later = sample(*h);
          return later.elapsed != first.elapsed || later.still != first.still;
        },
        60000));
    EXPECT_EQ(later.still, first.still) << "a read came back before the clock moved";
    EXPECT_GT(later.elapsed, first.elapsed);
    EXPECT_EQ(later.remaining, "--:--:--");
    if (!adopted) shoot(*h, "failing-disk-scan-preparing.png");
  }
  h->raise("stop_scan");
  ASSERT_TRUE(h->wait_scan_end(kStopDeadlineMs));
}

// A stop pressed while the scan still starts (its first read in flight) and one pressed mid-scan: each is
// seen at once, and the scan ends within the read in flight, stopped, with its results page.
TEST_F(DemoDesktop, AStopOnAFailingDiskIsSeenAtOnceAndEndsTheScanWithinTheReadInFlight) {
  machine_["disks"][0]["faults"] = every_read_late(kReadDelayMs);
  use_machine();
  struct Case {
    const char* name;
    const char* source;
    int mode;
    bool mid_scan;
  } cases[] = {{"in the first second", "volume:C:", 0, false}, {"mid-scan", "physical:0", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = start();
    h->raise("select_source", QString::fromUtf8(c.source));
    h->set("scan_mode", c.mode);
    h->post("begin_scan");
    if (c.mid_scan) {
      ASSERT_TRUE(h->wait_until(
          [&] {
            return h->desktop().state().with(
                [](DesktopFields& f) { return f.scan_job && f.scan_job->status().bytes_done > 0; });
          },
          60000));
      ASSERT_TRUE(h->flag("scanning"));
    }
    h->take_toasts();
    h->post("stop_scan");
    QElapsedTimer stopped;
    stopped.start();
    ASSERT_TRUE(h->wait_until([&] { return has_toast(h->take_toasts(), "正在停止掃描…"); }, 20000));
    // Seen at once: the toast and the page's own word, while the read in flight has not come back.
    EXPECT_EQ(h->text("scan_phase"), "正在停止…");
    EXPECT_EQ(h->integer("current_page"), 1);
    if (c.mid_scan) shoot(*h, "failing-disk-scan-stopping.png", nullptr, false);
    // The poll keeps saying so until the scan has ended.
    h->pump(600);
    if (!h->flag("scan_finished")) {
      EXPECT_EQ(h->text("scan_phase"), "正在停止…");
    }
    ASSERT_TRUE(h->wait_scan_end(kStopDeadlineMs));
    EXPECT_LT(stopped.elapsed(), kStopDeadlineMs);
    std::printf("[ stop     ] %s: ended %lld ms after the press\n", c.name,
                static_cast<long long>(stopped.elapsed()));
    EXPECT_EQ(h->text("scan_phase"), "已停止");
    EXPECT_EQ(h->integer("current_page"), 2);
    EXPECT_EQ(h->text("remaining_text"), "--:--:--");
    EXPECT_TRUE(has_toast(h->take_toasts(), "掃描已停止，已找到的結果仍可救援"));
  }
}

// The results of a quick scan, then the disk starts failing: choosing a destination checks it beside the
// window, which says it checks; a restore shows its card at once and what it prepares; the window's thread
// answers a probe within 100 ms all along.
TEST_F(DemoDesktop, TheWindowKeepsAnsweringWhileTheFailingDiskIsCheckedAndRestoredFrom) {
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done("E:\\FromFailing");
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);
  h->raise("show_results");
  ASSERT_TRUE(h->wait_view());
  const int id = id_of(*h, "生日.jpg");
  ASSERT_GE(id, 0);
  h->raise("toggle_file", id);
  machine_["disks"][0]["faults"] = every_read_late(kReadDelayMs);
  use_machine();

  UiProbe probe;
  h->post("choose_destination");
  ASSERT_TRUE(h->wait_until([&] { return h->text("dest_path") == "E:\\FromFailing"; }, 20000));
  EXPECT_EQ(h->text("dest_check_text"), "正在檢查目的地…");
  EXPECT_FALSE(h->flag("dest_safe"));  // no start until the check has answered
  shoot(*h, "failing-disk-destination-checking.png", &probe);
  ASSERT_TRUE(h->wait_until([&] { return !h->desktop().disk_work_pending(); }, 60000));
  h->pump(50);
  EXPECT_TRUE(h->flag("dest_safe")) << h->text("dest_check_text");
  EXPECT_EQ(h->text("dest_check_text").rfind("目的地安全：E:\\", 0), 0u) << h->text("dest_check_text");
  EXPECT_LE(probe.longest_ms(), kProbeLimitMs) << "while the destination was checked";

  h->post("start_restore");
  ASSERT_TRUE(h->wait_until([&] { return h->flag("restoring"); }, 20000));
  EXPECT_EQ(h->text("restore_status"), "準備還原…");
  // The restore's own word for what it does before its first file, once it runs.
  ASSERT_TRUE(h->wait_until(
      [&] { return h->desktop().state().with([](DesktopFields& f) { return f.restore_job.has_value(); }); },
      60000));
  // What it reads before its first file, counted, as the restore itself says it.
  ASSERT_TRUE(h->wait_until(
      [&] { return h->text("restore_status").rfind("準備還原（", 0) == 0 || !h->flag("restoring"); }, 60000));
  if (h->flag("restoring")) {
    const RestoreStatus r = h->desktop().state().with(
        [](DesktopFields& f) { return f.restore_job ? f.restore_job->status() : RestoreStatus{}; });
    EXPECT_EQ(h->text("restore_status"), r.current);
    shoot(*h, "failing-disk-restore-preparing.png", &probe);
  }
  ASSERT_TRUE(h->wait_restore_end(120000));
  std::printf("[ probe    ] longest answer %lld ms, %lld ms with the waits for a processor\n",
              static_cast<long long>(probe.longest_ms()), static_cast<long long>(probe.longest_wall_ms()));
  EXPECT_LE(probe.longest_ms(), kProbeLimitMs) << "while the restore prepared and ran";
  EXPECT_GT(probe.answered(), 0);
  EXPECT_EQ(h->text("restore_status").rfind("還原完成：成功 1，", 0), 0u) << h->text("restore_status");
  EXPECT_TRUE(fs::exists(restore_folder() / "FromFailing"));
}

// The rescue environment's list of destination volumes asks every volume about itself, the failing disk's
// too: the panel opens at once and the window answers while the list is read.
TEST_F(DemoDesktop, TheRescueDestinationListIsReadBesideTheWindow) {
  EnvScope rescue("VELMORA_RESCUE_DESKTOP", "1");
  auto h = start(true);
  machine_["disks"][0]["faults"] = every_read_late(kReadDelayMs);
  use_machine();
  UiProbe probe;
  const auto asked = std::chrono::steady_clock::now();
  h->post("choose_destination");
  ASSERT_TRUE(h->wait_until([&] { return h->integer("side_panel") == 6; }, 20000));
  ASSERT_TRUE(h->wait_until([&] { return !h->desktop().disk_work_pending(); }, 60000));
  h->pump(50);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("[ list     ] read in %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(h->column("dest_rows", "root"), (std::vector<std::string>{"C:\\", "E:\\"}));
  EXPECT_EQ(h->integer("dest_selected"), -1);
  EXPECT_LE(probe.longest_ms(), kProbeLimitMs) << "while the volumes were asked";
  EXPECT_GT(probe.answered(), 0);
}

// "test_dir" and "test_dir_2" side by side: the folder is itself and what lies below it, in the list and in
// a restore of everything it lists.
TEST_F(DemoDesktop, AFolderKeepsItsSameNamedNeighbourOutOfTheListAndTheRestore) {
  ASSERT_TRUE(velmora::test::have_tool("mkntfs")) << "mkntfs is missing";
  const fs::path image = dir_.path() / "folders.img";
  ASSERT_TRUE(velmora::test::make_ntfs_image(image, "FOLDERS", 16,
                                             {{"test_dir/inside.txt", "in the folder\n"},
                                              {"test_dir/deeper/below.txt", "below the folder\n"},
                                              {"test_dir_2/neighbour.txt", "next door\n"},
                                              {"test_dir.txt", "a file with the folder's name\n"}},
                                             dir_.path() / "fill"));
  use_volume_image(image, "Folder Disk");
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done("E:\\OneFolder");
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);
  h->raise("show_results");
  h->raise("filter_folder", QStringLiteral("test_dir"));
  ASSERT_TRUE(h->wait_view());
  std::set<std::string> listed;
  for (const QVariantMap& r : h->rows("file_rows")) listed.insert(r.value("name").toString().toStdString());
  EXPECT_EQ(listed, (std::set<std::string>{"inside.txt", "below.txt"}));
  EXPECT_EQ(h->text("result_count_text"), "2");

  h->raise("select_all");
  EXPECT_EQ(h->text("selected_count_text"), "2");
  h->raise("choose_destination");
  ASSERT_TRUE(h->flag("dest_safe")) << h->text("dest_check_text");
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  std::set<std::string> written;
  for (const auto& f : fs::recursive_directory_iterator(restore_folder() / "OneFolder"))
    if (f.is_regular_file()) written.insert(f.path().filename().string());
  EXPECT_EQ(written, (std::set<std::string>{"inside.txt", "below.txt"}));

  // The neighbours were found, and come back once the folder filter is cleared.
  h->raise("filter_folder", QString());
  ASSERT_TRUE(h->wait_view());
  listed.clear();
  for (const QVariantMap& r : h->rows("file_rows")) listed.insert(r.value("name").toString().toStdString());
  for (const char* name : {"inside.txt", "below.txt", "neighbour.txt", "test_dir.txt"})
    EXPECT_TRUE(listed.count(name)) << name;
}

// The source list names a disk by what the machine says it is: a solid-state disk SSD, a spinning one HDD,
// a removable stick USB on its volume's row and on its whole-disk row alike.
TEST_F(DemoDesktop, TheSourceListTellsASolidStateDiskAndAStickByTheirKind) {
  struct Case {
    bool ssd, removable;
    const char* badge;
  } cases[] = {{false, false, "HDD"}, {true, false, "SSD"}, {false, true, "USB"}, {true, true, "USB"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.badge + std::string(c.ssd ? " solid-state" : "") + (c.removable ? " removable" : ""));
    machine_["disks"][0]["ssd"] = c.ssd;
    machine_["disks"][0]["removable"] = c.removable;
    use_machine();
    auto h = start();
    const auto rows = h->rows("source_rows");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value("badge").toString().toStdString(), c.badge);
    EXPECT_EQ(rows[1].value("badge").toString().toStdString(), c.badge);
    if (c.ssd && !c.removable) {
      h->pump(300);
      shoot(*h, "source-list-ssd.png");
    }
  }
}

}  // namespace
}  // namespace velmora::desktop::test
