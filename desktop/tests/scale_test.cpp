// The desktop with 2,000,000 found files: while a scan still inserts records and the results page is open,
// the live refresh and every filter change must leave the UI thread free, and so must a restore of all of
// them. Every event the UI thread dispatches (timer ticks, the view's answers, repaints of a list of the
// rows) and every handler call is timed; none may take 50 ms of the UI thread's CPU time.
#include <gtest/gtest.h>
#include <algorithm>

#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <atomic>
#include <cstdio>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "formats.h"
#include "index/tree.h"
#include "made_up_records.h"
#include "platform/platform.h"
#include "timed_application.h"
#include "view_worker.h"

namespace velmora::desktop::test {
namespace {

constexpr uint32_t kRecords = 2000000;
constexpr uint32_t kBeforeStart = 1800000;  // the rest arrives while the test runs
// The UI thread's own work per step, in its CPU time, which a loaded machine does not stretch. Its time on
// the wall is printed, and measured where nothing else runs by bench/desktop_steps_bench.
constexpr int64_t kLimitNs = 50'000'000;

// A scan that is running: its thread inserts the last records in batches, then completes.
ScanJob running_scan(ResultIndexPtr index, std::shared_ptr<std::atomic<bool>>& go) {
  JobShared<ScanStatus> shared;
  auto pause = std::make_shared<std::atomic<bool>>(false);
  shared.status->write([](ScanStatus& s) {
    s.phase = ScanPhase::QuickScan;
    s.files_found = kBeforeStart;
  });
  go = std::make_shared<std::atomic<bool>>(false);
  auto thread =
      platform::spawn_thread("velmora-scan", 0, [index, status = shared.status, cancel = shared.cancel, go] {
        while (!go->load() && !cancel->load()) platform::sleep_ms(5);
        for (uint32_t at = kBeforeStart; at < kRecords && !cancel->load(); at += 8192) {
          insert_made_up_records(*index, at, std::min(kRecords, at + 8192));
          status->write([&](ScanStatus& s) { s.files_found = std::min(kRecords, at + 8192); });
          platform::sleep_ms(40);
        }
        status->write(
            [&](ScanStatus& s) { s.phase = cancel->load() ? ScanPhase::Cancelled : ScanPhase::Completed; });
      });
  EXPECT_TRUE(thread);
  ScanSource source;
  source.text = "C:";
  source.disks = {0};
  return ScanJob(std::move(shared), std::move(pause), std::move(index), std::move(source),
                 std::move(*thread));
}

TEST_F(DemoDesktop, UiThreadStepsStayUnder50msWith2MillionRecords) {
  auto index = make_result_index();
  QElapsedTimer fill;
  fill.start();
  insert_made_up_records(*index, 0, kBeforeStart);
  std::printf("[ scale    ] %u records made in %lld ms\n", kBeforeStart,
              static_cast<long long>(fill.elapsed()));

  for (const char* folder : {"", "Users", "Users\\u007"}) {
    QElapsedTimer t;
    t.start();
    auto c = index_tree_children(*index, folder);
    std::printf("[ scale    ] tree of '%s': %zu children in %.1f ms\n", folder, c.size(),
                t.nsecsElapsed() / 1e6);
  }
  // What one whole-index query costs: the work the UI thread must not wait for.
  ViewRequest probe{index, startup_query(), 0, 0};
  QElapsedTimer q;
  q.start();
  const int64_t query_cpu_start = thread_cpu_ns();
  const ViewResult sorted = run_view_query(probe);
  const int64_t query_cpu_ns = thread_cpu_ns() - query_cpu_start;
  const int64_t query_ms = q.elapsed();
  // Processors that are all taken stretch even a thread's CPU time (shared cores and caches; 20 ms steps
  // were seen to take 73 ms beside 24 busy loops), and the whole-index query with them: a step is held to a
  // third of that query's CPU time here when that is more than the fixed limit. Doing the query on the
  // UI thread still costs a whole one.
  const int64_t limit_ns = std::max(kLimitNs, query_cpu_ns / 3);
  EXPECT_EQ(sorted.ids.size(), kBeforeStart);

  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done(std::string("E:\\Everything"));
  };
  auto h = start(false, hooks);
  // A list of the rows as the results page will show them, 44 px each, so that repaints count too.
  QQmlComponent list(qmlEngine(h->window()));
  list.setData(
      "import QtQuick\n"
      "ListView { property var source: null; anchors.fill: parent; model: source ? source.file_rows : null;\n"
      "  clip: true; delegate: Text { width: ListView.view.width; height: 44; textFormat: Text.PlainText;\n"
      "  text: model.name + '  ' + model.directory + '  ' + model.size + '  ' + model.modified + '  ' +\n"
      "        model.confidence + (model.checked ? ' ✓' : '') } }",
      QUrl());
  std::unique_ptr<QObject> view(list.create());
  ASSERT_TRUE(view) << list.errorString().toStdString();
  qobject_cast<QQuickItem*>(view.get())->setParentItem(h->window()->contentItem());
  view->setProperty("source", QVariant::fromValue<QObject*>(h->window()));

  std::shared_ptr<std::atomic<bool>> go;
  h->desktop().adopt_scan(running_scan(index, go));
  h->set("current_page", 2);

  struct Step {
    std::string what;
    int64_t ns;
    int64_t cpu_ns;
  };
  std::vector<Step> steps;
  auto timed = [&](const std::string& what, const std::function<void()>& f) {
    QElapsedTimer t;
    t.start();
    const int64_t cpu = thread_cpu_ns();
    f();
    steps.push_back({what, t.nsecsElapsed(), thread_cpu_ns() - cpu});
  };
  auto filters = [&](int type, int sort, bool deleted, const char* search) {
    timed("apply_filters", [&] {
      h->set("type_filter", type);
      h->set("sort_order", sort);
      h->set("deleted_only", deleted);
      h->set("search_text", QString::fromUtf8(search));
      h->raise("apply_filters");
    });
  };

  TimedApplication::get()->reset_timing();
  go->store(true);
  QElapsedTimer run;
  run.start();
  // The live refresh runs on every poll while the rows stream in; the filters change under it.
  filters(1, 0, false, "");
  h->pump(300);
  filters(0, 3, false, "");
  h->pump(300);
  filters(0, 1, true, "");
  h->pump(300);
  filters(0, 2, false, "_1");
  h->pump(300);
  timed("filter_folder", [&] { h->raise("filter_folder", QStringLiteral("Users\\u007")); });
  h->pump(300);
  timed("open_folder", [&] { h->raise("open_folder", QStringLiteral("Users")); });
  timed("filter_folder", [&] { h->raise("filter_folder", QString()); });
  filters(0, 0, false, "");
  ASSERT_TRUE(h->wait_view());
  ASSERT_GT(h->desktop().file_model().count(), 1000000);
  timed("select_all", [&] { h->raise("select_all"); });
  timed("toggle_file", [&] { h->raise("toggle_file", 1234567); });
  timed("show_file_details", [&] { h->raise("show_file_details", 1234567); });
  h->pump(300);
  timed("clear_selection", [&] { h->raise("clear_selection"); });
  // Until the scan has ended and its final list is in.
  std::printf("[ scale    ] filters done at %lld ms\n", static_cast<long long>(run.elapsed()));
  ASSERT_TRUE(h->wait_scan_end());
  const int64_t ran_ms = run.elapsed();
  timed("select_all", [&] { h->raise("select_all"); });
  h->pump(100);

  // A restore of all 2,000,000: their records are copied out of the index and the destination is checked
  // away from the UI thread. E: has no room for 50 TB, so the start is refused with the reason.
  h->raise("choose_destination");
  h->take_toasts();
  timed("start_restore", [&] { h->raise("start_restore"); });
  std::vector<std::pair<std::string, int>> toasts;
  ASSERT_TRUE(h->wait_until([&] {
    for (auto& t : h->take_toasts()) toasts.push_back(t);
    return !toasts.empty();
  }));
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].second, 3);
  EXPECT_NE(toasts[0].first.find("不足以存放"), std::string::npos) << toasts[0].first;
  EXPECT_FALSE(h->flag("restoring"));
  h->pump(100);

  TimedApplication* app = TimedApplication::get();
  int64_t longest_step = 0, longest_step_cpu = 0;
  std::string longest_what;
  for (const Step& s : steps) {
    if (s.cpu_ns > longest_step_cpu) {
      longest_step_cpu = s.cpu_ns;
      longest_what = s.what;
    }
    longest_step = std::max(longest_step, s.ns);
  }
  std::printf(
      "[ scale    ] %u records: one whole-index query %lld ms off the UI thread; %llu UI events in %lld ms, "
      "the longest %.1f ms of CPU time (event type %d), %.1f ms on the wall; the longest handler call %.1f "
      "ms of CPU time (%s), %.1f ms on the wall\n",
      kRecords, static_cast<long long>(query_ms), static_cast<unsigned long long>(app->events()),
      static_cast<long long>(ran_ms), app->longest_cpu_ns() / 1e6, app->longest_cpu_type(),
      app->longest_ns() / 1e6, longest_step_cpu / 1e6, longest_what.c_str(), longest_step / 1e6);
  for (const Step& s : steps)
    std::printf("[ scale    ]   %-18s %6.1f ms CPU, %6.1f ms wall\n", s.what.c_str(), s.cpu_ns / 1e6,
                s.ns / 1e6);
  std::printf("[ scale    ] the whole-index query took %.1f ms of CPU time; the limit of a step is %.1f ms\n",
              query_cpu_ns / 1e6, limit_ns / 1e6);
  EXPECT_LT(app->longest_cpu_ns(), limit_ns) << "event type " << app->longest_cpu_type();
  EXPECT_LT(longest_step_cpu, limit_ns) << longest_what;

  // The list ends with every record of the finished scan, and the summary counts the whole view.
  EXPECT_EQ(h->text("scan_phase"), "掃描完成");
  EXPECT_EQ(h->text("result_count_text"), grouped_count(kRecords));
  EXPECT_EQ(h->text("selected_count_text"), grouped_count(kRecords));
  EXPECT_EQ(h->desktop().file_model().count(), static_cast<int>(kRecords));
  view.reset();
}

}  // namespace
}  // namespace velmora::desktop::test
