// The native desktop's results list over 2,000,000 found files, on the UI thread as the rescue desktop runs
// it (offscreen, the software renderer): a page scrolled, a row scrolled and a jump to anywhere, each with
// the rows that came into view fed to their delegates and the whole window drawn after it; and the frame
// alone, for what a frame costs when nothing moved. The software renderer repaints what changed, here the
// list, and the grab hands back the whole window.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>

#include "file_list_model.h"
#include "made_up_records.h"
#include "row_viewport.h"
#include "startup.h"

namespace {

using namespace velmora;
using namespace velmora::desktop;

constexpr uint32_t kRows = 2'000'000;

struct Page {
  MainWindow window;
  std::unique_ptr<FileListModel> model;
  RowViewport* list = nullptr;
};

Page* g_page = nullptr;

// Draws the window as the software renderer does: the items polished and synced, what changed painted.
void draw() {
  const QImage frame = g_page->window.window->grabWindow();
  benchmark::DoNotOptimize(frame.constBits());
}

// One page down, from the end back to the top.
void page_down(RowViewport* list) {
  double next = list->position() + list->page_step();
  if (next > list->max_position()) next = 0;
  list->set_position(next);
}

void BM_ScrollAPage(benchmark::State& state) {
  RowViewport* list = g_page->list;
  list->set_position(0);
  for (auto _ : state) {
    page_down(list);
    draw();
  }
  state.counters["rows_fed"] = list->page_step() / list->row_height();
}
BENCHMARK(BM_ScrollAPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScrollARow(benchmark::State& state) {
  RowViewport* list = g_page->list;
  list->set_position(44.0 * 1'500'000);
  for (auto _ : state) {
    list->scroll_by(list->row_height());
    draw();
  }
}
BENCHMARK(BM_ScrollARow)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scroll bar dragged: every slot takes another row.
void BM_JumpAnywhere(benchmark::State& state) {
  RowViewport* list = g_page->list;
  std::mt19937_64 random(7);
  for (auto _ : state) {
    list->set_position(static_cast<double>(random() % static_cast<uint64_t>(list->max_position())));
    draw();
  }
}
BENCHMARK(BM_JumpAnywhere)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the rows fed, without drawing: the part of a scroll that grows with what the rows show.
void BM_ScrollAPageWithoutDrawing(benchmark::State& state) {
  RowViewport* list = g_page->list;
  list->set_position(0);
  for (auto _ : state) page_down(list);
}
BENCHMARK(BM_ScrollAPageWithoutDrawing)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameAlone(benchmark::State& state) {
  for (auto _ : state) draw();
}
BENCHMARK(BM_FrameAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  auto index = make_result_index();
  velmora::desktop::test::insert_made_up_records(*index, 0, kRows);
  page.model = std::make_unique<FileListModel>();
  page.model->attach_index(index);
  std::vector<uint64_t> ids(kRows);
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  page.model->set_file_ids(std::move(ids), 0);
  QQuickWindow* w = page.window.window.get();
  w->setProperty("file_rows", QVariant::fromValue<QObject*>(page.model.get()));
  w->setProperty("current_page", 2);
  w->show();
  QCoreApplication::processEvents();
  page.list = w->findChild<RowViewport*>(QStringLiteral("file_list"));
  if (!page.list || page.list->count() != static_cast<int>(kRows)) {
    std::fprintf(stderr, "no results list of %u rows in the window\n", kRows);
    return 1;
  }
  std::printf("results list: %d rows, %d delegates, a page of %.0f px in a window of %dx%d\n",
              page.list->count(), page.list->slot_count(), page.list->page_step(), w->width(), w->height());
  g_page = &page;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_page = nullptr;
  page.window.window.reset();
  page.window.engine.reset();
  return 0;
}
