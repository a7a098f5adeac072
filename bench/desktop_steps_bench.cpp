// The native desktop's handlers on the UI thread with 2,000,000 found files on the results page: a filter
// applied, a folder filtered and opened, every file checked and cleared, one checked and its details shown.
// Each figure is the handler's own call on the UI thread, on the wall (real time) and in that thread's CPU
// time; the query it hands the view worker runs off the UI thread and is waited for outside the timing.
// The desktop's tests bound the CPU time only (desktop/tests/scale_test.cpp); the wall figure is this one.
// A step that asks for a new list is run a fixed number of times: each waits for a whole-index query.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <memory>

#include "desktop.h"
#include "file_list_model.h"
#include "made_up_records.h"
#include "platform/platform.h"
#include "startup.h"

namespace {

using namespace velmora;
using namespace velmora::desktop;

constexpr uint32_t kRecords = 2'000'000;

struct Page {
  MainWindow window;
  std::unique_ptr<Desktop> desktop;
};

Page* g_page = nullptr;

QQuickWindow* window() { return g_page->window.window.get(); }

// A scan that has ended with the records already in the index.
ScanJob finished_scan(ResultIndexPtr index) {
  JobShared<ScanStatus> shared;
  shared.status->write([](ScanStatus& s) {
    s.phase = ScanPhase::Completed;
    s.files_found = kRecords;
    s.percent = 100;
  });
  auto thread = platform::spawn_thread("velmora-scan", 0, [] {});
  ScanSource source;
  source.text = "C:";
  source.disks = {0};
  return ScanJob(std::move(shared), std::make_shared<std::atomic<bool>>(false), std::move(index),
                 std::move(source), std::move(*thread));
}

// Until the results view and the folder list have taken their newest answers.
void settle() {
  while (!g_page->desktop->view_settled()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  QCoreApplication::processEvents();
}

void raise(const char* callback) { QMetaObject::invokeMethod(window(), callback); }
void raise(const char* callback, const QString& arg) {
  QMetaObject::invokeMethod(window(), callback, Q_ARG(QString, arg));
}
void raise(const char* callback, int arg) { QMetaObject::invokeMethod(window(), callback, Q_ARG(int, arg)); }

// Each call of `step` timed, with `between` (not timed) before it and the view settled after it.
template <typename Step, typename Between>
void timed(benchmark::State& state, Step step, Between between) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    between(n);
    settle();
    state.ResumeTiming();
    step(n++);
    state.PauseTiming();
    settle();
    state.ResumeTiming();
  }
}

void BM_ApplyFilters(benchmark::State& state) {
  timed(
      state,
      [](int n) {
        window()->setProperty("type_filter", n % 3);
        window()->setProperty("sort_order", n % 4);
        raise("apply_filters");
      },
      [](int) {});
  window()->setProperty("type_filter", 0);
  window()->setProperty("sort_order", 0);
  raise("apply_filters");
  settle();
}
BENCHMARK(BM_ApplyFilters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_FilterFolder(benchmark::State& state) {
  timed(
      state, [](int n) { raise("filter_folder", n % 2 ? QString() : QStringLiteral("Users\\u007")); },
      [](int) {});
  raise("filter_folder", QString());
  settle();
}
BENCHMARK(BM_FilterFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_OpenFolder(benchmark::State& state) {
  timed(
      state, [](int n) { raise("open_folder", n % 2 ? QString() : QStringLiteral("Users")); }, [](int) {});
  raise("open_folder", QString());
  settle();
}
BENCHMARK(BM_OpenFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_SelectAll(benchmark::State& state) {
  timed(
      state, [](int) { raise("select_all"); }, [](int) { raise("clear_selection"); });
}
BENCHMARK(BM_SelectAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_ClearSelection(benchmark::State& state) {
  timed(
      state, [](int) { raise("clear_selection"); }, [](int) { raise("select_all"); });
  raise("clear_selection");
  settle();
}
BENCHMARK(BM_ClearSelection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_ToggleFile(benchmark::State& state) {
  timed(
      state, [](int) { raise("toggle_file", 1234567); }, [](int) {});
}
BENCHMARK(BM_ToggleFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShowFileDetails(benchmark::State& state) {
  timed(
      state, [](int n) { raise("show_file_details", 1234567 + n % 2); }, [](int) {});
}
BENCHMARK(BM_ShowFileDetails)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  prepare_toolkit();
  auto window = create_main_window();
  if (!window) {
    std::fprintf(stderr, "MainWindow: %s\n", window.error().c_str());
    return 1;
  }
  Page page;
  page.window = std::move(*window);
  page.desktop = std::make_unique<Desktop>(page.window.window.get(), false);
  page.desktop->start();
  g_page = &page;
  auto index = make_result_index();
  velmora::desktop::test::insert_made_up_records(*index, 0, kRecords);
  page.desktop->adopt_scan(finished_scan(index));
  QQuickWindow* w = page.window.window.get();
  w->setProperty("current_page", 2);
  w->show();
  page.desktop->poll_progress();
  settle();
  std::printf("results page: %d rows\n", page.desktop->file_model().count());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_page = nullptr;
  page.window.window->hide();
  page.window.window.reset();
  page.desktop.reset();
  page.window.engine.reset();
  return 0;
}
