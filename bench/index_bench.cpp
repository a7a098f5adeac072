// Result index at scan scale: inserting 5,000,000 records, views sorted by every key, a 400-record window,
// the folder tree, category statistics, memory per record and the writer's longest insert under queries.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "index/query.h"
#include "index/result_index.h"
#include "index/tree.h"

namespace {

using namespace velmora;

// Divided by kBatch this gives 610 full batches and a last one of 2,880 records, so loops over it
// clamp the final batch with std::min.
constexpr size_t kRecords = 5'000'000;
constexpr size_t kBatch = 8192;

// Realistic names: camera files, office documents in mixed case, Chinese names, long common beginnings.
class RecordMaker {
 public:
  // The seed is fixed, so each maker in a build gives the same records in the same order and the
  // benchmarks work on comparable data.
  RecordMaker() : rng_(20240601) {
    const char* tops[] = {"Users", "Program Files", "Windows", "Data", "\xE8\xB3\x87\xE6\x96\x99"};  // 資料
    // Each folder goes one to four levels below a top name, such as "Users\Folder 7\Folder 312".
    // The first level has only 40 numbers and deeper ones 400, so many folders share their upper
    // levels.
    for (int i = 0; i < 60000; ++i) {
      std::string f = tops[rng_() % 5];
      int depth = 1 + static_cast<int>(rng_() % 4);
      for (int d = 0; d < depth; ++d) f += "\\Folder " + std::to_string(rng_() % (d == 0 ? 40 : 400));
      folders_.push_back(std::move(f));
    }
  }

  FileEntry next() {
    static const char* stems[] = {
        "IMG_2023", "DSC0",  "Report ", "report_final_v", "\xE7\x85\xA7\xE7\x89\x87",
        "Document", "setup", "ReadMe"};
    static const char* exts[] = {"JPG", "jpg", "png", "docx", "pdf", "mp4", "exe", "zip", "txt", "db"};
    static const FileCategory cats[] = {
        FileCategory::Image,    FileCategory::Image,   FileCategory::Image,      FileCategory::Document,
        FileCategory::Document, FileCategory::Video,   FileCategory::Executable, FileCategory::Archive,
        FileCategory::Document, FileCategory::Database};
    FileEntry e;
    // One index picks both the extension and the category, so the two arrays must stay in the same
    // order: 0 gives "JPG" and Image, 9 gives "db" and Database.
    size_t x = rng_() % 10;
    e.name = std::string(stems[rng_() % 8]) + std::to_string(rng_() % 1000000) + "." + exts[x];
    e.ext = exts[x];
    // Setting bit 0x20 lowers ASCII letters ('J' 0x4A becomes 'j' 0x6A) and leaves the digit in
    // "mp4" alone, as 0x34 already has it. The name keeps its upper case.
    std::transform(e.ext.begin(), e.ext.end(), e.ext.begin(), [](char c) { return char(c | 0x20); });
    e.directory = folders_[rng_() % folders_.size()];
    e.path = e.directory + "\\" + e.name;
    e.category = cats[x];
    e.size = rng_() % 50'000'000;
    // Runs from -100,000,000 to 1,599,999,999, so about one record in 17 has a negative value for
    // the sort by modified to order.
    e.modified = static_cast<int64_t>(rng_() % 1'700'000'000) - 100'000'000;
    e.created = e.modified - 1000;
    e.deleted = rng_() % 5 == 0;
    e.confidence = static_cast<uint8_t>(rng_() % 101);
    e.mft_record = rng_() % 10'000'000;
    // Offsets are multiples of 4096, so the division by 512 below is exact: 12,288 gives 24.
    e.data_offset = (rng_() % 1'000'000'000) * 4096;
    e.lba = *e.data_offset / 512;
    return e;
  }

  std::vector<FileEntry> batch(size_t n) {
    std::vector<FileEntry> b;
    b.reserve(n);
    for (size_t i = 0; i < n; ++i) b.push_back(next());
    return b;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> folders_;
};

// Adds the blocks malloc mapped separately (hblkhd) to those in use in its arenas (uordblks);
// large arrays often land in the former and would otherwise be missed.
size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

struct Shared {
  ResultIndexPtr index;
  // Growth of the process heap while the index was built, against the index's own count of its
  // memory in the next field.
  double bytes_per_record_heap = 0;
  double bytes_per_record_counted = 0;
};

// Builds the 5,000,000-record index on the first call and keeps it for the process. Callers fetch
// it before their timing loop, so the build is not in their figures, and they only query it, so
// each of them sees the same records.
Shared& shared() {
  static Shared s = [] {
    Shared out;
    RecordMaker maker;
    // Taken after the maker has built its folder list, which stays alive until the second reading
    // and so cancels out of the difference.
    size_t before = heap_in_use();
    out.index = make_result_index();
    for (size_t done = 0; done < kRecords; done += kBatch)
      index_insert_batch(*out.index, maker.batch(std::min(kBatch, kRecords - done)));
    malloc_trim(0);
    out.bytes_per_record_heap = double(heap_in_use() - before) / kRecords;
    out.bytes_per_record_counted = double(index_memory_bytes(*out.index)) / kRecords;
    return out;
  }();
  return s;
}

// Batches are made one at a time with the clock stopped, so the 5,000,000 records never all exist
// as FileEntry objects beside the index.
void BM_InsertBatches(benchmark::State& state) {
  RecordMaker maker;
  for (auto _ : state) {
    auto index = make_result_index();
    for (size_t done = 0; done < kRecords; done += kBatch) {
      state.PauseTiming();
      auto b = maker.batch(std::min(kBatch, kRecords - done));
      state.ResumeTiming();
      index_insert_batch(*index, std::move(b));
    }
    // Freeing the index is kept out of the insert time.
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(double(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertBatches)->Unit(benchmark::kMillisecond)->Iterations(1);

// Inserts alone, from batches made beforehand: the index's share of a scan's time.
void BM_Insert1M(benchmark::State& state) {
  RecordMaker maker;
  constexpr size_t kInsert = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<FileEntry>> batches;
    // Every batch is full, the last included: 123 batches of 8,192 make 1,007,616 records, a
    // little over kInsert.
    for (size_t done = 0; done < kInsert; done += kBatch) batches.push_back(maker.batch(kBatch));
    auto index = make_result_index();
    state.ResumeTiming();
    // The insert takes the batches by move, so each iteration has to make its own.
    for (auto& b : batches) index_insert_batch(*index, std::move(b));
    state.PauseTiming();
    index.reset();
    batches.clear();
    state.ResumeTiming();
  }
  // Counts the records really inserted: 122 whole batches are 999,424, and the remainder adds one
  // more full batch, giving 1,007,616.
  state.counters["records_per_s"] = benchmark::Counter(
      double(kInsert / kBatch * kBatch + (kInsert % kBatch ? kBatch : 0)) * state.iterations(),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Insert1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The loop only gives the library something to time; the results are the counters, taken from the
// shared index.
void BM_Memory(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) benchmark::DoNotOptimize(index_record_count(*s.index));
  state.counters["heap_bytes_per_record"] = s.bytes_per_record_heap;
  state.counters["counted_bytes_per_record"] = s.bytes_per_record_counted;
  // Sorting buffers the index keeps after the views above have run (this runs after them).
  state.counters["kept_sort_bytes_per_record"] = double(index_query_scratch_bytes(*s.index)) / kRecords;
}

void view_bench(benchmark::State& state, std::string sort_by, bool desc) {
  Shared& s = shared();
  Query q;
  q.sortBy = std::move(sort_by);
  q.sortDesc = desc;
  size_t n = 0;
  for (auto _ : state) {
    auto ids = select_view_ids(*s.index, q);
    n = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.counters["ids"] = double(n);
}
BENCHMARK_CAPTURE(view_bench, name, "name", false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(view_bench, name_desc, "name", true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(view_bench, size, "size", false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(view_bench, modified, "modified", false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(view_bench, confidence, "confidence", true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(view_bench, unsorted, "", false)->Unit(benchmark::kMillisecond)->Iterations(3);

// Combines category, keyword, folder prefix and size tests with a name sort. The size limit alone
// drops only about one record in 50,000; the ids counter shows how many pass all of them.
void BM_FilteredView(benchmark::State& state) {
  Shared& s = shared();
  Query q;
  q.categories = {"image", "video"};
  q.keyword = "IMG";
  q.pathPrefix = "users\\folder 1";
  q.minSize = 1000;
  q.sortBy = "name";
  size_t n = 0;
  for (auto _ : state) n = select_view_ids(*s.index, q).size();
  state.counters["ids"] = double(n);
}
BENCHMARK(BM_FilteredView)->Unit(benchmark::kMillisecond);

// What the found-file list does per scroll step: 400 records of the current view, fetched by id.
void BM_Window400(benchmark::State& state) {
  Shared& s = shared();
  Query q;
  q.sortBy = "name";
  // Static because the library may call this function several times while choosing an iteration
  // count, and the full sort should run once.
  static const std::vector<uint64_t> view = select_view_ids(*s.index, q);
  // Neighbours in name order were inserted at unrelated times, so a window from the middle reads
  // records scattered over the index. The view must hold at least 400 entries past this point.
  size_t start = view.size() / 2;
  for (auto _ : state) {
    std::vector<FileEntry> window;
    window.reserve(400);
    for (size_t i = start; i < start + 400; ++i) window.push_back(*index_entry(*s.index, view[i]));
    benchmark::DoNotOptimize(window.data());
  }
}
BENCHMARK(BM_Window400)->Unit(benchmark::kMicrosecond);

void BM_Window400ById(benchmark::State& state) {
  Shared& s = shared();
  std::vector<uint64_t> ids(400);
  // The largest id is 399 * 12,345 = 4,925,655, just under kRecords; a step above 12,531 would
  // pass the end.
  for (size_t i = 0; i < 400; ++i) ids[i] = i * 12345;
  for (auto _ : state) benchmark::DoNotOptimize(entries_for_ids(*s.index, ids).data());
}
BENCHMARK(BM_Window400ById)->Unit(benchmark::kMicrosecond);

void BM_QueryPage400Unsorted(benchmark::State& state) {
  Shared& s = shared();
  Query q;
  q.offset = 1'000'000;
  q.limit = 400;
  for (auto _ : state) benchmark::DoNotOptimize(query_entries(*s.index, q).items.data());
}
BENCHMARK(BM_QueryPage400Unsorted)->Unit(benchmark::kMillisecond);

void BM_TreeRoot(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) benchmark::DoNotOptimize(index_tree_children(*s.index, "").data());
}
BENCHMARK(BM_TreeRoot)->Unit(benchmark::kMillisecond);

// With five top names and 40 first-level numbers, about 300 of the maker's 60,000 folders are this
// one or lie below it.
void BM_TreeDeep(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) benchmark::DoNotOptimize(index_tree_children(*s.index, "Users\\Folder 1").data());
}
BENCHMARK(BM_TreeDeep)->Unit(benchmark::kMillisecond);

void BM_CategoryStats(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) benchmark::DoNotOptimize(index_category_stats(*s.index).data());
}
BENCHMARK(BM_CategoryStats)->Unit(benchmark::kMicrosecond);

// The scan thread inserts 1,000,000 records while four readers sort the growing index by name without
// pause; reports the longest single insert call and the longest time the writer waited for the lock (what a
// reader can hold the writer back by; the rest of an insert's time is sharing the processor).
void BM_WriterUnderQueries(benchmark::State& state) {
  RecordMaker maker;
  constexpr size_t kInsert = 1'000'000;
  std::vector<std::vector<FileEntry>> batches;
  for (size_t done = 0; done < kInsert; done += kBatch) batches.push_back(maker.batch(kBatch));
  double worst_ms = 0, mean_ms = 0, lock_wait_ms = 0;
  uint64_t queries = 0;
  for (auto _ : state) {
    auto index = make_result_index();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> done_queries{0};
    std::vector<std::thread> readers;
    // Odd readers sort by name and even ones by size. r is captured by value because the loop
    // changes it; the rest is by reference, so the threads must be joined before those locals go.
    for (int r = 0; r < 4; ++r)
      readers.emplace_back([&, r] {
        Query q;
        q.sortBy = r % 2 ? "name" : "size";
        while (!stop) {
          benchmark::DoNotOptimize(select_view_ids(*index, q).size());
          ++done_queries;
        }
      });
    double total = 0;
    for (auto& b : batches) {
      // The insert consumes its batch, so a copy is passed, made before the clock starts to keep
      // it out of the measured call.
      auto copy = b;
      auto t0 = std::chrono::steady_clock::now();
      index_insert_batch(*index, std::move(copy));
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      worst_ms = std::max(worst_ms, ms);
      total += ms;
    }
    mean_ms = total / batches.size();
    lock_wait_ms = double(index_longest_writer_wait_ns(*index)) / 1e6;
    // Each reader finishes its current query before it sees the flag. Joining here keeps the index
    // alive for them and makes the query count final when it is read below.
    stop = true;
    for (auto& t : readers) t.join();
    queries = done_queries;
  }
  state.counters["worst_insert_ms"] = worst_ms;
  state.counters["mean_insert_ms"] = mean_ms;
  state.counters["longest_lock_wait_ms"] = lock_wait_ms;
  state.counters["reader_queries"] = double(queries);
}
// 20,000 folders with a file in each, side by side (0) or each inside the one before (1) as a crafted table
// gives them to the quick scan: each text its parent's and "\dN", again below "$Orphaned" past 32,767 units.
// Inserting, then the path-prefix view and the tree below the deepest first-chain folder.
void BM_NestedFolders(benchmark::State& state) {
  constexpr size_t kFolders = 20'000;
  const bool nested = state.range(0) != 0;
  std::vector<std::string> chains(1), names;
  std::vector<std::pair<size_t, size_t>> dirs;  // chain and length
  for (size_t i = 0; i < kFolders; ++i) {
    const std::string part = "d" + std::to_string(i);
    // Side by side, every folder starts a new text. Nested, the first chain runs from d0 to d5645
    // at 32,765 characters; d5646 would make it 32,771, so it starts the next chain.
    if (!nested || chains.back().size() + 1 + part.size() > 32767)
      chains.emplace_back(nested ? "$Orphaned" : "");
    chains.back() += (chains.back().empty() ? "" : "\\") + part;
    dirs.emplace_back(chains.size() - 1, chains.back().size());
    names.push_back("f" + std::to_string(i) + ".txt");
  }
  std::vector<FileEntryRef> refs(kFolders);
  // Views are taken only now that chains and names have stopped growing, since an append could
  // move the text under them. Folders of one chain are prefixes of a single string, which avoids
  // storing each long path separately.
  for (size_t i = 0; i < kFolders; ++i) {
    refs[i].name = names[i];
    refs[i].directory = std::string_view(chains[dirs[i].first]).substr(0, dirs[i].second);
    refs[i].ext = "txt";
    refs[i].path_joined = true;
  }
  // In the nested case folder 4000 is in the first chain, with a path of 22,895 characters.
  const std::string deep(refs[nested ? 4000 : 0].directory);
  uint64_t bytes = 0;
  double insert_ms = 0, prefix_ms = 0, tree_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto index = make_result_index();
    // Five calls: four of 4,096 refs and a last one of 3,616.
    for (size_t i = 0; i < kFolders; i += 4096)
      index_insert_refs(*index, std::span(refs).subspan(i, std::min<size_t>(4096, kFolders - i)));
    auto t1 = std::chrono::steady_clock::now();
    Query q;
    q.pathPrefix = deep;
    benchmark::DoNotOptimize(select_view_ids(*index, q).size());
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(index_tree_children(*index, deep).size());
    auto t3 = std::chrono::steady_clock::now();
    bytes = index_memory_bytes(*index);
    insert_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    prefix_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    tree_ms += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  // The three times are sums over all iterations and are averaged here; the index size is that of
  // the last iteration.
  const double n = double(state.iterations());
  state.counters["index_MB"] = double(bytes) / (1 << 20);
  state.counters["insert_ms"] = insert_ms / n;
  state.counters["prefix_ms"] = prefix_ms / n;
  state.counters["tree_ms"] = tree_ms / n;
}
BENCHMARK(BM_NestedFolders)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_WriterUnderQueries)->Unit(benchmark::kMillisecond)->Iterations(1);
// Registered last because benchmarks run in registration order by default, and the kept sorting
// buffers exist only once the views have run. A filter that selects this one alone reports them
// without those views.
BENCHMARK(BM_Memory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
