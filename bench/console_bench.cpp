// The console's result browser over a 100,000-record index: every page selected in turn, as a user paging
// through with "n" does, with the browser's ids kept from one screen to the next, and with them taken again
// for every screen (as when the query or the index changes). Sorted by confidence (the browser's start) and
// by name.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bin/cli/actions.h"
#include "bin/cli/screens.h"

namespace {

using namespace velmora;
using namespace velmora::cli;

constexpr size_t kRecords = 100'000;

const ResultIndexPtr& bench_index() {
  static const ResultIndexPtr index = [] {
    ResultIndexPtr out = make_result_index();
    std::mt19937_64 rng(33);
    static const char* exts[] = {"jpg", "png", "docx", "pdf", "mp4", "zip", "txt", "db"};
    static const FileCategory cats[] = {FileCategory::Image,    FileCategory::Image,   FileCategory::Document,
                                        FileCategory::Document, FileCategory::Video,   FileCategory::Archive,
                                        FileCategory::Document, FileCategory::Database};
    std::vector<FileEntry> batch;
    for (size_t i = 0; i < kRecords; ++i) {
      FileEntry e;
      const size_t x = rng() % 8;
      e.name = "File " + std::to_string(rng() % 1'000'000) + "." + exts[x];
      e.ext = exts[x];
      e.directory = "Users\\Folder " + std::to_string(rng() % 500);
      e.path = e.directory + "\\" + e.name;
      e.category = cats[x];
      e.size = 1 + rng() % 50'000'000;
      e.modified = static_cast<int64_t>(rng() % 1'700'000'000);
      e.deleted = rng() % 5 == 0;
      e.confidence = static_cast<uint8_t>(1 + rng() % 100);
      batch.push_back(std::move(e));
      if (batch.size() == 8192) index_insert_batch(*out, std::exchange(batch, {}));
    }
    index_insert_batch(*out, std::move(batch));
    return out;
  }();
  return index;
}

// Selects each page of the view once per iteration; the figure is the time per page.
void BM_BrowserPages(benchmark::State& st, const char* sort_by, bool keep_view) {
  const ResultIndexPtr& index = bench_index();
  ConsoleState state;
  state.query.sortBy = sort_by;
  state.query.sortDesc = std::string(sort_by) != "name";
  uint64_t pages = 1;
  load_browser_page(state, index, pages);
  for (auto _ : st) {
    for (uint64_t p = 0; p < pages; ++p) {
      if (!keep_view) state.view = BrowserView{};
      state.page = p;
      uint64_t n = 0;
      benchmark::DoNotOptimize(load_browser_page(state, index, n));
    }
  }
  st.counters["pages"] = static_cast<double>(pages);
  st.counters["s_per_page"] =
      benchmark::Counter(static_cast<double>(pages),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_BrowserPages, confidence_kept, "confidence", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowserPages, name_kept, "name", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrowserPages, confidence_taken_every_screen, "confidence", false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_BrowserPages, name_taken_every_screen, "name", false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
