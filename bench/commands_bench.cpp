// The main program's commands at scan scale, through the dispatcher: 5,000,000 records in the index of the
// scan in the slot; a view sorted by name, a 400-record window written as JSON, every id of a whole view,
// and the progress polls, also while a view is being sorted on another thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatcher.h"
#include "index/result_index.h"

namespace {

using namespace velmora;
using namespace velmora::app;
using json = nlohmann::json;

constexpr size_t kRecords = 5'000'000;
// 5,000,000 records make 610 full batches and a last one of 2,880.
constexpr size_t kBatch = 8192;

// Names and folders of the kinds a scan finds: camera files, office documents, Chinese names.
class RecordMaker {
 public:
  // The fixed seed gives the same records in every run, so timings can be compared between runs.
  RecordMaker() : rng_(20240601) {
    const char* tops[] = {"Users", "Program Files", "Windows", "Data", "\xE8\xB3\x87\xE6\x96\x99"};
    // The first level has only 40 folder names under each top and deeper levels have 400, so many
    // paths share their beginnings. The same path can be drawn more than once.
    for (int i = 0; i < 60000; ++i) {
      std::string f = tops[rng_() % 5];
      const int depth = 1 + static_cast<int>(rng_() % 4);
      for (int d = 0; d < depth; ++d) f += "\\Folder " + std::to_string(rng_() % (d == 0 ? 40 : 400));
      folders_.push_back(std::move(f));
    }
  }
  std::vector<FileEntry> batch(size_t n) {
    static const char* stems[] = {
        "IMG_2023", "DSC0",  "Report ", "report_final_v", "\xE7\x85\xA7\xE7\x89\x87",
        "Document", "setup", "ReadMe"};
    static const char* exts[] = {"jpg", "png", "docx", "pdf", "mp4", "exe", "zip", "txt"};
    static const FileCategory cats[] = {
        FileCategory::Image, FileCategory::Image,      FileCategory::Document, FileCategory::Document,
        FileCategory::Video, FileCategory::Executable, FileCategory::Archive,  FileCategory::Document};
    std::vector<FileEntry> b(n);
    for (auto& e : b) {
      // One draw picks both extension and category, which keeps them matched: 6 gives zip and
      // Archive. The two tables must stay in step.
      const size_t x = rng_() % 8;
      e.name = std::string(stems[rng_() % 8]) + std::to_string(rng_() % 1000000) + "." + exts[x];
      e.ext = exts[x];
      e.directory = folders_[rng_() % folders_.size()];
      e.path = e.directory + "\\" + e.name;
      e.category = cats[x];
      e.size = rng_() % 50'000'000;
      e.modified = static_cast<int64_t>(rng_() % 1'700'000'000);
      e.created = e.modified - 1000;
      e.deleted = rng_() % 5 == 0;
      e.confidence = static_cast<uint8_t>(rng_() % 101);
      e.mft_record = rng_() % 10'000'000;
      // Offsets are multiples of 4096 and the lba counts 512-byte units: 3 * 4096 = 12288 gives
      // lba 24. The offset must be set first, since the next line dereferences it.
      e.data_offset = (rng_() % 1'000'000'000) * 4096;
      e.lba = *e.data_offset / 512;
    }
    return b;
  }

 private:
  // One generator serves the folders and all batches, so adding or removing a draw changes every
  // record after it.
  std::mt19937_64 rng_;
  std::vector<std::string> folders_;
};

struct Fixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::unique_ptr<Dispatcher> dispatcher;
};

// The answer of one call, waited for.
std::string call(Dispatcher& d, std::string_view name, const json& args = json::object()) {
  // The reply may come from another thread, so the future waits for it. The lambda can hold answer
  // by reference because call stays here until the text is in. When dispatch returns false, no
  // answer is awaited and the result is empty. The success flag is dropped, so an error text comes
  // back like any other answer.
  std::promise<std::string> answer;
  auto f = answer.get_future();
  if (!d.dispatch(name, args, [&](bool, std::string text) { answer.set_value(std::move(text)); })) return "";
  return f.get();
}

// Built at first use and shared by all benchmarks here. Each one fetches it before its timed loop,
// so filling the index is not measured. A view set by one benchmark is still in the state when the
// next starts.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    auto index = make_result_index();
    RecordMaker maker;
    for (size_t done = 0; done < kRecords; done += kBatch)
      index_insert_batch(*index, maker.batch(std::min(kBatch, kRecords - done)));
    JobShared<ScanStatus> scan;
    // The status is written before the handle is moved into the job; scan and index must not be
    // used after that.
    scan.status->write([](ScanStatus& st) {
      st.phase = ScanPhase::Completed;
      st.files_found = kRecords;
      st.current = "掃描完成";
    });
    ScanSource source;
    source.text = "C:";
    source.disks = {0};
    ScanJob job(std::move(scan), std::make_shared<std::atomic<bool>>(false), std::move(index), source,
                platform::Thread());
    out.state->store_scan(std::move(job), source);
    // A finished restore in its slot, for its poll.
    JobShared<RestoreStatus> done;
    done.status->write([](RestoreStatus& st) {
      st.running = false;
      st.finished = true;
      st.current = "還原完成：成功 10，部分 0，失敗 0，跳過 0";
    });
    RestoreJob restore(std::move(done), std::make_shared<SharedRestoreResults>(), DestinationCheck{},
                       platform::Thread());
    // The slot is reserved first and then filled through the reservation.
    Reservation<RestoreJob> r(out.state->restore,
                              out.state->restore.reserve([](const RestoreJob&) { return false; }));
    r.store(std::move(restore));
    // The dispatcher shares ownership of the state, so moving the fixture out of this lambda
    // leaves it pointing at the same object.
    out.dispatcher = std::make_unique<Dispatcher>(out.state, ShellHost{});
    return out;
  }();
  return f;
}

void BM_SetViewSortedByName(benchmark::State& state) {
  Fixture& f = fixture();
  const json args = {{"query", {{"sortBy", "name"}}}};
  for (auto _ : state) benchmark::DoNotOptimize(call(*f.dispatcher, "set_view", args));
}
// Real time is used because the calling thread mostly sleeps while the pool sorts, and its own CPU
// time would hide the work.
BENCHMARK(BM_SetViewSortedByName)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ViewWindow400AsJson(benchmark::State& state) {
  Fixture& f = fixture();
  // Sets the view once, outside the timing, so that the loop measures only cutting and writing
  // windows.
  call(*f.dispatcher, "set_view", {{"query", {{"sortBy", "name"}}}});
  std::mt19937_64 rng(3);
  size_t bytes = 0;
  // The start is at most 4,999,599, so a window always has 400 records left to fill it. Random
  // starts keep the loop from reading the same rows again and again.
  for (auto _ : state) {
    const std::string text =
        call(*f.dispatcher, "view_window", {{"start", rng() % (kRecords - 400)}, {"count", 400}});
    bytes = text.size();
  }
  state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_ViewWindow400AsJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ViewAllIds(benchmark::State& state) {
  Fixture& f = fixture();
  // Replaces the view that an earlier benchmark may have left in the shared state.
  call(*f.dispatcher, "set_view", {{"query", json::object()}});
  size_t bytes = 0;
  for (auto _ : state) bytes = call(*f.dispatcher, "view_all_ids").size();
  state.counters["answer_mb"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ViewAllIds)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void poll_bench(benchmark::State& state, const char* name) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(call(*f.dispatcher, name));
}
BENCHMARK_CAPTURE(poll_bench, ScanProgress, "scan_progress")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(poll_bench, RecoverProgress, "recover_progress")->Unit(benchmark::kMicrosecond);

// Polls, each timed alone, with views sorted by name computed over and over on the pool (`sorting`) or with
// the pool idle; the spread tells a poll that waits for a lock from one the machine's scheduler delayed.
void polls(benchmark::State& state, bool sorting) {
  Fixture& f = fixture();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> views{0};
  std::thread sorter;
  if (sorting) {
    // The thread uses stop and views by reference, so it must be joined before this function
    // returns.
    sorter = std::thread([&] {
      while (!stop) {
        call(*f.dispatcher, "set_view", {{"query", {{"sortBy", "name"}, {"sortDesc", true}}}});
        ++views;
      }
    });
    // Gives the first sort time to get under way before polls are timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<double> us;
  // Room for 4,194,304 samples, two per iteration, so the vector does not grow during the first
  // 2,097,152 iterations.
  us.reserve(1 << 22);
  for (auto _ : state) {
    for (const char* name : {"scan_progress", "recover_progress"}) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(call(*f.dispatcher, name));
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  // The sorter looks at the flag only between views, so the join waits for the view in hand to
  // finish.
  stop = true;
  if (sorter.joinable()) sorter.join();
  std::sort(us.begin(), us.end());
  // Picks from the sorted samples: of 1,000, at(0.99) reads index 990. The min keeps the index
  // inside the vector for q near 1.
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = us.back();
  // upper_bound finds the first sample above 50, so one of exactly 50 µs is not counted.
  state.counters["polls_over_50us"] = double(us.end() - std::upper_bound(us.begin(), us.end(), 50.0));
  state.counters["polls"] = double(us.size());
  state.counters["views_sorted"] = double(views.load());
}
// The long minimum time gathers enough samples for the tail, since p999 rests on one poll in a
// thousand.
BENCHMARK_CAPTURE(polls, WhileViewsAreSorted, true)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(5.0)
    ->UseRealTime();
// The baseline for the run above: the same polls with no sorter thread.
BENCHMARK_CAPTURE(polls, PoolIdle, false)->Unit(benchmark::kMicrosecond)->MinTime(5.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
