#include "recover/job_registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "disk/physical_disks.h"
#include "platform/files.h"
#include "platform/job_table.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "recover/job_entries.h"
#include "recover/job_places.h"
#include "recover/job_rule.h"
#include "recover/job_table_store.h"
#include "util/unicode_lower.h"

namespace velmora {

namespace {

using namespace jobs;

const char kNoTable[] =
    "無法存取本機的工作清單，無法確認其他程式正在讀寫哪些磁碟，為避免寫到正在救援的磁碟，操作已阻擋。";

// A table that cannot be read whole: every start is refused until it is cleared.
std::string damaged_refusal(const std::string& why) {
  return "本機的工作清單已損毀（" + why +
         "），無法確認其他程式正在讀寫哪些磁碟，為避免寫到正在救援的磁碟，操作已阻擋。" +
         platform::JobTable::how_to_clear();
}

// `holder` as the program that holds the lock wrote itself into the table, when it did.
std::string lock_refusal(const std::optional<platform::LockHolder>& holder) {
  const std::string who =
      holder ? "另一個程式 " + holder->program + "（PID " + std::to_string(holder->mark.pid) + "）"
             : "另一個程式";
  return "已等候 " + std::to_string(platform::JobTable::kLockWaitMs / 1000) + " 秒，本機工作清單的鎖仍被" +
         who + "占用，無法確認其他程式正在讀寫哪些磁碟，操作已阻擋。請等那個程式結束或關閉它後再試。";
}

// How long a table just made is not yet taken at its word: a program that held the one it replaces (a
// table deleted while programs ran) puts its claims into the new one within a few milliseconds of the
// change, and a start waits for that before it reads what runs.
constexpr uint64_t kSettleMs = 2000;

// Whether `p` writes onto one of the disks keyed `disks`, or into something its destination lands in that is
// one of them.
bool writes_onto_keys(const JobPlaces& p, const std::vector<std::string>& disks) {
  return !common(p.writes, p.keys.writes, disks).empty() ||
         std::any_of(p.keys.lands.begin(), p.keys.lands.end(), [&](const std::string& k) {
           return std::find(disks.begin(), disks.end(), k) != disks.end();
         });
}

// Whether `p` is a restore or an image that writes onto one of the disks keyed `disks`: a job a scan of
// them stops.
bool stopped_by_scan_of(const JobPlaces& p, const std::vector<std::string>& disks) {
  return (p.kind == JobKind::restore || p.kind == JobKind::image) && writes_onto_keys(p, disks);
}

// Whether a job of `p` writes anything anywhere.
bool writes_somewhere(const JobPlaces& p) {
  return !p.writes.empty() || !p.formats.empty() || !p.folders.empty() || !p.files.empty();
}

// Jobs of other programs that a scan of this one asked to stop, by id and owner (ids repeat across PID
// namespaces).
using Asked = std::vector<std::pair<uint64_t, platform::ProcessMark>>;

struct Local {
  JobPlaces places;  // whole, with the identities of the disks read
  std::function<void()> stop;
  bool stopped = false;
};

class Registry {
 public:
  static Registry& get() {
    static Registry* r = new Registry();  // lives as long as the process: job threads use it to the end
    return *r;
  }

  // Runs `f(entries)` under the table's lock with the entries of running programs; what `f` leaves in
  // `entries` is written back when it returns true. Why not, as a refusal says it, when the table cannot
  // be had, cannot be read whole (then nothing is written and `f` is not run) or does not take the write.
  //
  // This process's claims that the table lacks (a table deleted and made again, entries erased by a
  // program that could not tell this one runs) are put back before `f` sees it; a writer of this process
  // that meets a job started meanwhile is stopped, as a scan of its disk would have asked. A program that
  // cannot put them back refuses.
  //
  // A writer whose program ended without flushing (killed) may have left what it wrote in the system's
  // cache, to reach its disk later, after a job that reads that disk has started. Its places are written out
  // before its entry goes: outside the lock, which a long flush would keep from every other program, and
  // for a writer found ended only on a later look, under it.
  std::optional<std::string> edit(const std::function<bool(std::vector<Entry>&)>& f) {
    std::optional<std::string> failed;
    const std::shared_ptr<platform::JobTable> table = open(failed);
    if (!table) return failed;
    std::set<uint64_t> flushed;
    for (int round = 0;; ++round) {
      std::vector<std::string> unflushed;
      std::vector<uint64_t> ended_writers;
      std::vector<std::function<void()>> stops;
      bool done = false;
      const platform::SysStatus held = table->locked([&](platform::JobTable::Bytes& t) {
        std::lock_guard<std::mutex> cached(cache_lock_);
        if (cached_for_ != table.get()) {
          cache_.valid = false;
          cached_for_ = table.get();
        }
        auto loaded = load_entries(t, cache_);
        if (!loaded) {
          failed = damaged_refusal(loaded.error());
          done = true;
          return;
        }
        std::vector<Entry>& entries = *loaded;
        // Each owner is asked of the system once a read, not once an entry: a table of thousands of entries
        // of a few programs costs a look at a few processes.
        std::map<std::tuple<uint32_t, uint64_t, uint64_t>, bool> running;
        std::vector<bool> ended(entries.size(), false);
        for (size_t i = 0; i < entries.size(); ++i) {
          const Entry& e = entries[i];
          if (e.owner == self_) {
            ended[i] = !has_local(e.id);
            continue;
          }
          const auto key = std::make_tuple(e.owner.pid, e.owner.started, e.owner.space);
          auto it = running.find(key);
          if (it == running.end()) it = running.emplace(key, platform::process_runs(e.owner)).first;
          ended[i] = !it->second;
          if (!ended[i] || !writes_somewhere(e.places) || flushed.count(e.id)) continue;
          ended_writers.push_back(e.id);
          const PlaceKeys& k = e.places.keys;
          unflushed.insert(unflushed.end(), k.folders.begin(), k.folders.end());
          unflushed.insert(unflushed.end(), k.files.begin(), k.files.end());
          // A writer that names no place of its own is flushed with everything.
          if (k.folders.empty() && k.files.empty()) unflushed.emplace_back();
        }
        // The entries go back into the cache untouched: the flush comes first, outside the lock.
        if (!ended_writers.empty() && round < 2) {
          keep_entries(t, cache_, std::move(entries));
          return;
        }
        if (!ended_writers.empty()) (void)platform::flush_places(unflushed);
        done = true;
        const size_t before = entries.size();
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i)
          if (!ended[i]) {
            if (kept != i) entries[kept] = std::move(entries[i]);
            ++kept;
          }
        entries.resize(kept);
        const bool put_back = put_back_own(entries, stops);
        const bool changed = f(entries);
        if (changed || put_back || entries.size() != before) {
          if (!store_entries(t, entries)) {
            failed = std::string(kNoTable) + "工作清單寫不進去（已滿，或被截短）。";
            return;
          }
        }
        keep_entries(t, cache_, std::move(entries));
      });
      for (auto& stop : stops) stop();
      if (!held)
        return held.error() == platform::win::kWaitTimeout
                   ? lock_refusal(table->holder())
                   : std::string(kNoTable) + "（系統錯誤 " + std::to_string(held.error()) + "）";
      if (done) return failed;
      (void)platform::flush_places(unflushed);
      flushed.insert(ended_writers.begin(), ended_writers.end());
    }
  }

  // Waits until the table is old enough to hold the claims of every program that held the one it
  // replaced.
  void settle() {
    std::optional<std::string> failed;
    const std::shared_ptr<platform::JobTable> table = open(failed);
    if (!table) return;  // the claim refuses for it
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard<std::mutex> g(open_lock_);
      if (settled_for_ != generation_) {
        // Counted from the first look at it by this program's clock: a wall clock set back holds up
        // nobody for longer than the bound.
        const uint64_t age = std::min(table->age_ms().value_or(kSettleMs), kSettleMs);
        settled_for_ = generation_;
        settled_at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs - age);
      }
      until = settled_at_;
    }
    while (std::chrono::steady_clock::now() < until) platform::sleep_ms(5);
  }

  // An id no other entry of the table has: the process's own id, which no running process shares, and a
  // count of its claims (the entries of an ended process that had the same id are gone before one is added).
  uint64_t next_id() { return (static_cast<uint64_t>(self_.pid) << 32) | ++claims_; }

  std::vector<RegisteredJob> jobs(std::vector<Entry>& entries) {
    std::vector<RegisteredJob> out;
    out.reserve(entries.size());
    for (const Entry& e : entries) out.push_back(registered(e));
    return out;
  }

  RegisteredJob registered(const Entry& e) {
    RegisteredJob j;
    j.id = e.id;
    j.pid = e.owner.pid;
    j.program = e.program;
    j.own = e.owner == self_;
    j.stop_asked = e.stop;
    j.places = e.places;
    if (j.own) {
      std::lock_guard<std::mutex> g(lock_);
      if (auto it = local_.find(e.id); it != local_.end()) j.places = it->second.places;
    }
    return j;
  }

  // This process's claims that `entries` lacks (the table was written over since they were made): they
  // count as much as the table's, so that no job of this process starts beside one of its own unseen.
  std::vector<RegisteredJob> unlisted_own(const std::vector<Entry>& entries) {
    std::vector<RegisteredJob> out;
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [id, local] : local_) {
      if (std::any_of(entries.begin(), entries.end(),
                      [&](const Entry& e) { return e.id == id && e.owner == self_; }))
        continue;
      RegisteredJob j;
      j.id = id;
      j.pid = self_.pid;
      j.program = program_;
      j.own = true;
      j.places = local.places;
      out.push_back(std::move(j));
    }
    return out;
  }

  // The key of `path` for the job `id` of this process: beneath one of its folders it is that folder's key
  // and the rest of the path, since the job writes there beneath the folder it holds open, never through a
  // link; elsewhere the place is looked up.
  std::optional<std::string> key_for(uint64_t id, std::string_view path) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (auto it = local_.find(id); it != local_.end()) {
        const JobPlaces& p = it->second.places;
        for (size_t i = 0; i < p.folders.size() && i < p.keys.folders.size(); ++i) {
          const std::string& f = p.folders[i];
          const bool root = !f.empty() && f.back() == '\\';
          if (f.empty() || path.size() <= f.size() || (!root && path[f.size()] != '\\')) continue;
          if (to_lower(path.substr(0, f.size())) != to_lower(f)) continue;
          std::string rest = (root ? "\\" : "") + to_lower(path.substr(f.size()));
          std::replace(rest.begin(), rest.end(), '/', '\\');
          if (rest.find("\\.") != std::string::npos) break;  // "." and ".." are left to the lookup
          std::string key = p.keys.folders[i];
          if (!key.empty() && key.back() == '\\') key.pop_back();
          return key + rest;
        }
      }
    }
    return path_key(path);
  }

  void add_local(uint64_t id, JobPlaces places, std::function<void()> stop) {
    std::lock_guard<std::mutex> g(lock_);
    local_[id] = Local{std::move(places), std::move(stop), false};
    start_watcher();
    wake_.notify_all();
  }
  // Takes the claim `id` out. Once it is no claim of this process any more, the next edit that reaches the
  // table drops its entry; when this one cannot (the lock held past its bound), it is tried again until the
  // table takes it, so that no other program goes on waiting for a job that has ended.
  void remove(uint64_t id) {
    const auto failed = edit([&](std::vector<Entry>& entries) {
      std::erase_if(entries, [&](const Entry& e) { return e.id == id && e.owner == self_; });
      // Gone from this process's claims under the table's lock: no edit puts it back meanwhile.
      std::lock_guard<std::mutex> g(lock_);
      local_.erase(id);
      return true;
    });
    {
      std::lock_guard<std::mutex> g(lock_);
      local_.erase(id);
    }
    if (failed) retry_later({});
  }
  // Takes back the stops this process asked of the jobs `asked` for a scan that does not start: a writer
  // then goes on, rather than stopping later for a scan that never ran. Tried again until the table takes it.
  void take_back_stops(const Asked& asked) {
    if (asked.empty()) return;
    if (edit([&](std::vector<Entry>& entries) { return clear_stops(entries, asked); })) retry_later(asked);
  }
  // The stop of a job of this process, once: nothing when it has none or was asked already.
  std::function<void()> take_stop(uint64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = local_.find(id);
    if (it == local_.end() || !it->second.stop || it->second.stopped) return nullptr;
    it->second.stopped = true;
    return it->second.stop;
  }

  // The table this process opened and how often it has changed, read without its lock; nothing before it
  // is opened or when its count cannot be read.
  std::optional<std::pair<const void*, uint64_t>> changes() {
    std::shared_ptr<platform::JobTable> t;
    {
      std::lock_guard<std::mutex> g(open_lock_);
      t = table_;
    }
    if (!t) return std::nullopt;
    const auto count = t->word(kChangesAt);
    if (!count) return std::nullopt;
    return std::make_pair(static_cast<const void*>(t.get()), *count);
  }

  // Whether the table this process holds is no longer the one at its name.
  bool replaced() {
    std::lock_guard<std::mutex> g(open_lock_);
    return table_ && table_->replaced();
  }

  const platform::ProcessMark& self() const { return self_; }
  const std::string& program() const { return program_; }

 private:
  Registry() : self_(platform::this_process_mark()), program_(platform::program_name()) {}

  // The machine's one table, opened once and again when the one held is no longer the table at its
  // name; `failed` says why not.
  std::shared_ptr<platform::JobTable> open(std::optional<std::string>& failed) {
    std::lock_guard<std::mutex> g(open_lock_);
    if (table_ && !table_->replaced()) return table_;
    table_.reset();
    auto t = platform::JobTable::open();
    if (!t) {
      failed = std::string(kNoTable) + t.error().why;
      return nullptr;
    }
    table_ = std::make_shared<platform::JobTable>(std::move(*t));
    ++generation_;
    return table_;
  }

  static bool clear_stops(std::vector<Entry>& entries, const Asked& asked) {
    bool changed = false;
    for (Entry& e : entries)
      if (e.stop && std::find(asked.begin(), asked.end(), std::make_pair(e.id, e.owner)) != asked.end()) {
        e.stop = false;
        changed = true;
      }
    return changed;
  }

  // Hands an edit that the table did not take to a thread that tries it again, more and more seldom (up to
  // once a second), until it does: the claims of this process that have gone, and the stops to take back.
  void retry_later(const Asked& asked) {
    std::lock_guard<std::mutex> g(lock_);
    retry_pending_ = true;
    unasked_.insert(unasked_.end(), asked.begin(), asked.end());
    if (!retrier_started_) {
      retrier_started_ = true;
      auto thread = platform::spawn_thread("velmora-jobs-retry", 256 * 1024, [this] { retry(); });
      if (thread) retrier_.emplace(std::move(*thread));
    }
    retry_wake_.notify_all();
  }

  void retry() {
    uint32_t wait_ms = 10;
    for (;;) {
      Asked asked;
      {
        std::unique_lock<std::mutex> g(lock_);
        if (!retry_pending_) wait_ms = 10;
        retry_wake_.wait(g, [&] { return retry_pending_; });
        asked = unasked_;
      }
      platform::sleep_ms(wait_ms);
      if (edit([&](std::vector<Entry>& entries) { return clear_stops(entries, asked); })) {
        wait_ms = std::min<uint32_t>(wait_ms * 2, 1000);
        continue;
      }
      std::lock_guard<std::mutex> g(lock_);
      std::erase_if(unasked_, [&](const Asked::value_type& a) {
        return std::find(asked.begin(), asked.end(), a) != asked.end();
      });
      retry_pending_ = !unasked_.empty();
    }
  }

  bool has_local(uint64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    return local_.count(id) != 0;
  }

  // Puts this process's claims that `entries` lacks into it; `stops` gets the stops of its writers that a
  // job started meanwhile now meets. Whether one was put back.
  bool put_back_own(std::vector<Entry>& entries, std::vector<std::function<void()>>& stops) {
    std::vector<Entry> missing;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (const auto& [id, local] : local_) {
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const Entry& e) { return e.id == id && e.owner == self_; }))
          continue;
        Entry mine;
        mine.id = id;
        mine.owner = self_;
        mine.program = program_;
        mine.stop = local.stopped;
        mine.places = local.places;
        missing.push_back(std::move(mine));
      }
    }
    if (missing.empty()) return false;
    for (Entry& mine : missing) {
      const JobPlaces& p = mine.places;
      for (Entry& e : entries) {
        if (e.owner == self_) continue;
        if (p.kind == JobKind::scan) {
          // A writer onto the scanned disk that started meanwhile is asked to stop, as a scan asks.
          if (stopped_by_scan_of(e.places, p.keys.reads)) e.stop = true;
        } else if (conflict(p, registered(e)) || source_conflict(p, registered(e))) {
          if (auto stop = take_stop(mine.id)) stops.push_back(std::move(stop));
        }
      }
      entries.push_back(std::move(mine));
    }
    return true;
  }

  // Looks at the table whenever it changes while this process has claims: stops the jobs that a scan of
  // another program asked to, and puts back the claims that the table lost (when it is deleted, at once).
  void start_watcher() {
    if (watcher_started_) return;
    watcher_started_ = true;
    auto thread = platform::spawn_thread("velmora-jobs", 256 * 1024, [this] { watch(); });
    if (thread) watcher_.emplace(std::move(*thread));
  }

  void watch() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [&] { return !local_.empty(); });
      }
      const auto at = changes();
      const uint64_t now = at ? at->second : seen;
      if (now != seen || replaced()) {
        seen = now;
        std::vector<uint64_t> asked;
        edit([&](std::vector<Entry>& entries) {
          for (const Entry& e : entries)
            if (e.owner == self_ && e.stop) asked.push_back(e.id);
          return false;
        });
        for (uint64_t id : asked)
          if (auto stop = take_stop(id)) stop();
      }
      platform::sleep_ms(5);
    }
  }

  const platform::ProcessMark self_;
  const std::string program_;
  std::mutex open_lock_;
  std::shared_ptr<platform::JobTable> table_;
  std::mutex cache_lock_;
  const platform::JobTable* cached_for_ = nullptr;  // the table `cache_` was read from
  LoadCache cache_;
  uint64_t generation_ = 0;   // counts the tables opened
  uint64_t settled_for_ = 0;  // the one whose settling is timed, and when it is over
  std::chrono::steady_clock::time_point settled_at_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<uint64_t, Local> local_;
  bool watcher_started_ = false;
  std::atomic<uint32_t> claims_{0};
  std::optional<platform::Thread> watcher_;
  std::condition_variable retry_wake_;
  bool retry_pending_ = false;
  Asked unasked_;
  bool retrier_started_ = false;
  std::optional<platform::Thread> retrier_;
};

// Every job of the machine now, or why the table cannot tell.
Expected<std::vector<RegisteredJob>, std::string> jobs_now() {
  Registry& r = Registry::get();
  std::vector<RegisteredJob> out;
  if (auto failed = r.edit([&](std::vector<Entry>& entries) {
        out = r.jobs(entries);
        for (RegisteredJob& j : r.unlisted_own(entries)) out.push_back(std::move(j));
        return false;
      }))
    return Unexpected<std::string>{std::move(*failed)};
  return out;
}

const char kUnknownPlace[] =
    "無法確認這個位置實際位於哪裡，無法判斷其他工作是否正在寫入它，為避免覆蓋其他工作的檔案，不予寫入";

}  // namespace

std::string RegisteredJob::named() const {
  std::string what;
  switch (places.kind) {
    case JobKind::scan:
      what = "掃描（" + places.place + "）";
      break;
    case JobKind::restore:
      what = "還原工作（寫入 " + places.place + "）";
      break;
    case JobKind::image:
      what = "映像工作（寫入 " + places.place + "）";
      break;
    case JobKind::build:
      what = "救援媒體製作（" + places.place + "）";
      break;
  }
  return who_of(*this) + what;
}

JobClaim& JobClaim::operator=(JobClaim&& o) noexcept {
  if (this != &o) {
    release();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void JobClaim::release() {
  if (id_ == 0) return;
  Registry::get().remove(id_);
  id_ = 0;
}

std::optional<std::string> JobClaim::taken_by_other(std::string_view path) const {
  // The path's own key is made only when another job writes somewhere.
  std::optional<std::string> key;
  bool unknown = false;
  const auto why_of = [&](const std::vector<RegisteredJob>& jobs) -> std::optional<std::string> {
    for (const RegisteredJob& j : jobs) {
      if ((j.own && j.id == id_) || (j.places.files.empty() && j.places.folders.empty())) continue;
      if (!key && !unknown) {
        key = Registry::get().key_for(id_, path);
        unknown = !key;
      }
      if (unknown) return std::string(path) + "：" + kUnknownPlace;
      for (const std::string& f : j.places.keys.files)
        if (f == *key) return std::string(path) + " 是" + j.named() + "正在寫入的檔案，不予覆寫";
      for (const std::string& f : j.places.keys.folders)
        if (within(*key, f)) return std::string(path) + " 位於" + j.named() + "正在寫入的資料夾，不予寫入";
    }
    return std::nullopt;
  };
  // A job that starts after this one cannot take a path inside this one's places (the rule refuses it), so
  // a path that none of the jobs seen takes is free. The table is read again now and then all the same, for
  // a table gone bad under the running job, but not once a file: a restore of many small files would spend
  // a read of the table on each. A job seen may have ended with its program since, which only a fresh read
  // tells: a path that one of them takes is looked at again at once.
  const auto now = std::chrono::steady_clock::now();
  if (seen_when_ && now - *seen_when_ < kSeenFor && !why_of(seen_jobs_)) return std::nullopt;
  auto jobs = jobs_now();
  if (!jobs) {
    // A table that cannot tell which jobs write where keeps every path: nothing is made on a guess.
    seen_when_.reset();
    return std::string(path) + " 不予寫入：" + jobs.error();
  }
  seen_jobs_ = std::move(*jobs);
  seen_when_ = now;
  return why_of(seen_jobs_);
}

Result<JobClaim> claim_writer(JobPlaces places, std::function<void()> stop) {
  if (auto why = fill_keys(places)) return fail(refusal_error(places.kind, std::move(*why)));
  Registry& r = Registry::get();
  r.settle();
  std::optional<Refusal> refused;
  uint64_t id = 0;
  const std::optional<std::string> failed = r.edit([&](std::vector<Entry>& entries) {
    std::vector<RegisteredJob> others = r.jobs(entries);
    for (RegisteredJob& j : r.unlisted_own(entries)) others.push_back(std::move(j));
    refused = refusal_among(places, others);
    if (refused) return false;
    Entry mine;
    mine.id = id = r.next_id();
    mine.owner = r.self();
    mine.program = r.program();
    mine.places = places;
    entries.push_back(std::move(mine));
    r.add_local(id, places, std::move(stop));
    return true;
  });
  if (refused)
    return fail(refused->source_written ? CoreError::other(std::move(refused->text))
                                        : refusal_error(places.kind, std::move(refused->text)));
  if (failed) {
    if (id != 0) r.remove(id);
    return fail(refusal_error(places.kind, *failed));
  }
  return JobClaim(id);
}

Result<JobClaim> claim_scan(const SourceInfo& source, uint32_t deadline_ms) {
  Registry& r = Registry::get();
  JobPlaces places;
  places.kind = JobKind::scan;
  places.reads = {source};
  places.place = source.label;
  if (auto why = fill_keys(places)) return fail(CoreError::other(std::move(*why)));
  r.settle();
  const std::vector<std::string> disks = places.keys.reads;
  const auto is_writer = [&](const JobPlaces& p) { return stopped_by_scan_of(p, disks); };
  std::optional<std::string> refused;
  std::vector<uint64_t> own_writers;  // this program's jobs to stop, once the scan's entry is stored
  std::vector<std::pair<uint64_t, platform::ProcessMark>> asked;  // other programs' jobs it asked to stop
  uint64_t id = 0;
  const std::optional<std::string> failed = r.edit([&](std::vector<Entry>& entries) {
    const std::vector<RegisteredJob> unlisted = r.unlisted_own(entries);
    for (const Entry& e : entries) {
      const RegisteredJob j = r.registered(e);
      if (j.places.kind == JobKind::build && writes_onto_keys(j.places, disks)) {
        refused = scan_refusal(j, DiskReader::scan);
        return false;
      }
    }
    for (const RegisteredJob& j : unlisted)
      if (j.places.kind == JobKind::build && writes_onto_keys(j.places, disks)) {
        refused = scan_refusal(j, DiskReader::scan);
        return false;
      }
    for (Entry& e : entries) {
      if (!is_writer(r.registered(e).places)) continue;
      if (e.owner == r.self()) {
        own_writers.push_back(e.id);
      } else if (!e.stop) {
        e.stop = true;
        asked.emplace_back(e.id, e.owner);
      }
    }
    for (const RegisteredJob& j : unlisted)
      if (is_writer(j.places)) own_writers.push_back(j.id);
    Entry mine;
    mine.id = id = r.next_id();
    mine.owner = r.self();
    mine.program = r.program();
    mine.places = places;
    entries.push_back(std::move(mine));
    r.add_local(id, places, nullptr);
    return true;
  });
  if (refused) return fail(CoreError::other(std::move(*refused)));
  JobClaim claim(id);
  if (failed) return fail(CoreError::other(*failed));
  for (uint64_t writer : own_writers)
    if (auto stop = r.take_stop(writer)) stop();
  // The scan's entry already keeps every new writer off its disks; those that were writing are waited for,
  // by the clock: however full the table, the wait ends on time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    std::optional<RegisteredJob> writing;
    auto jobs = jobs_now();
    if (!jobs) {
      // The scan does not start: what it asked of the writers is taken back, and its claim goes.
      r.take_back_stops(asked);
      claim.release();
      return fail(CoreError::other(std::move(jobs.error())));
    }
    for (const RegisteredJob& j : *jobs)
      if (is_writer(j.places)) writing = j;
    if (!writing) return claim;
    if (std::chrono::steady_clock::now() >= until) {
      // The scan does not start: the stops it asked for are taken back, so that a writer that could not
      // answer in time (a frozen program) does not stop later for a scan that never ran.
      r.take_back_stops(asked);
      claim.release();
      return fail(CoreError::other("無法確認" + writing->named() + "已停止寫入 PhysicalDrive" +
                                   disk_numbers(common(source.disks, disks, writing->places.keys.writes)) +
                                   "：它在 " + std::to_string((deadline_ms + 999) / 1000) +
                                   " 秒內沒有結束，掃描時它寫入的資料可能覆蓋掉要救回的資料，掃描未開始。請先"
                                   "停止那項工作，再開始掃描。"));
    }
    platform::sleep_ms(5);
  }
}

Expected<std::vector<RegisteredJob>, std::string> registered_jobs() { return jobs_now(); }

namespace {

// This program's numbers of the disks keyed `keys`: another program may number them otherwise.
std::vector<uint32_t> disks_here(const std::vector<std::string>& keys) {
  std::vector<uint32_t> out;
  for (const PhysicalDisk& d : list_physical_disks(false))
    if (auto key = disk_key(d.index); key && std::find(keys.begin(), keys.end(), *key) != keys.end())
      out.push_back(d.index);
  return out;
}

}  // namespace

Expected<std::vector<SourceInfo>, std::string> sources_in_use(uint64_t besides) {
  auto jobs = jobs_now();
  if (!jobs) return Unexpected<std::string>{std::move(jobs.error())};
  std::vector<SourceInfo> out;
  for (const RegisteredJob& j : *jobs) {
    if (besides != 0 && j.own && j.id == besides) continue;
    size_t at = 0;
    for (SourceInfo s : j.places.reads) {
      const size_t n = s.disks.size();
      const auto& keys = j.places.keys.reads;
      // What the disks are, for a destination followed down to one of them whatever its number here.
      if (at + n <= keys.size())
        s.keys.assign(keys.begin() + static_cast<std::ptrdiff_t>(at),
                      keys.begin() + static_cast<std::ptrdiff_t>(at + n));
      // A job other than a scan of this program is named by a refusal for what it is.
      if (!j.own || j.places.kind != JobKind::scan) s.reader = j.named();
      if (!j.own) {
        s.disks = disks_here(s.keys);
        at += n;
        // A source on none of the disks this program sees (a test's machine of its own, a disk since
        // removed) is nothing it could write onto.
        if (n != 0 && s.disks.empty()) continue;
        s.label = who_of(j).substr(0, who_of(j).size() - 3) + "正在讀取的 " + s.label;
      } else {
        at += n;
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

namespace {

// The keys of `disks`; nothing when one of them cannot be told.
std::optional<std::vector<std::string>> keys_of(const std::vector<uint32_t>& disks) {
  std::vector<std::string> out;
  for (uint32_t d : disks) {
    auto key = disk_key(d);
    if (!key) return std::nullopt;
    out.push_back(std::move(*key));
  }
  return out;
}

}  // namespace

std::optional<std::string> build_writing_onto(const std::vector<uint32_t>& disks, DiskReader reader) {
  const auto keys = keys_of(disks);
  auto jobs = jobs_now();
  if (!jobs) return std::move(jobs.error());
  for (const RegisteredJob& j : *jobs)
    if (j.places.kind == JobKind::build &&
        (!keys || !common(j.places.writes, j.places.keys.writes, *keys).empty()))
      return scan_refusal(j, reader);
  return std::nullopt;
}

std::optional<std::string> on_a_stick_being_formatted(std::string_view destination, JobKind writer) {
  auto path = absolute_destination(destination);
  if (!path) return std::nullopt;
  auto where = platform::locate_path(*path);
  if (!where || !where->disks_known) return std::nullopt;
  JobPlaces n;
  n.kind = writer;
  n.place = *path;
  n.writes = where->disks;
  const auto keys = keys_of(where->disks);
  auto jobs = jobs_now();
  if (!jobs) return std::move(jobs.error());
  for (const RegisteredJob& j : *jobs)
    if (!j.places.formats.empty() && (!keys || !common(n.writes, *keys, j.places.keys.formats).empty()))
      return onto_stick_refusal(n, j);
  return std::nullopt;
}

std::optional<std::string> stick_in_use(uint32_t disk) {
  // A disk that cannot be told is no stick of the machine's list: the build refuses it for that, and its
  // claim could not be made either.
  const auto key = disk_key(disk);
  if (!key) return std::nullopt;
  auto jobs = jobs_now();
  if (!jobs) return std::move(jobs.error());
  for (const RegisteredJob& j : *jobs) {
    const auto& k = j.places.keys;
    const auto has = [&](const std::vector<std::string>& keys) {
      return std::find(keys.begin(), keys.end(), *key) != keys.end();
    };
    if ((!j.places.writes.empty() && has(k.writes)) || (!j.places.formats.empty() && has(k.formats)) ||
        has(k.lands))
      return stick_written_refusal(disk, j);
  }
  return std::nullopt;
}

std::optional<std::string> writer_refusal(JobPlaces places) {
  if (auto why = fill_keys(places)) return why;
  // A table that cannot be read whole tells nothing safe: the start would be refused for it as well.
  auto jobs = jobs_now();
  if (!jobs) return std::move(jobs.error());
  if (auto refused = refusal_among(places, *jobs)) return std::move(refused->text);
  return std::nullopt;
}

}  // namespace velmora
