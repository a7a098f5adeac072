#include "recover/job_registry.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/job_table.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "recover/job_entries.h"
#include "recover/job_places.h"
#include "recover/job_rule.h"
#include "recover/job_table_store.h"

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

std::string lock_refusal() {
  return "已等候 " + std::to_string(platform::JobTable::kLockWaitMs / 1000) +
         " 秒，本機工作清單的鎖仍被另一個程式占用，無法確認其他程式正在讀寫哪些磁碟，操作已阻擋。請等那個程式"
         "結束或關閉它後再試。";
}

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
  std::optional<std::string> edit(const std::function<bool(std::vector<Entry>&)>& f) {
    std::optional<std::string> failed;
    const std::shared_ptr<platform::JobTable> table = open(failed);
    if (!table) return failed;
    const platform::SysStatus held = table->locked([&](platform::JobTable::Bytes& t) {
      auto loaded = load_entries(t);
      if (!loaded) {
        failed = damaged_refusal(loaded.error());
        return;
      }
      std::vector<Entry>& entries = *loaded;
      const size_t before = entries.size();
      std::erase_if(entries, [&](const Entry& e) {
        if (e.owner == self_) return !has_local(e.id);
        return !platform::process_runs(e.owner);
      });
      const bool changed = f(entries);
      if ((changed || entries.size() != before) && !store_entries(t, entries))
        failed = std::string(kNoTable) + "工作清單寫不進去（已滿，或被截短）。";
    });
    if (!held)
      return held.error() == platform::win::kWaitTimeout
                 ? lock_refusal()
                 : std::string(kNoTable) + "（系統錯誤 " + std::to_string(held.error()) + "）";
    return failed;
  }

  // An id no other entry of the table has: the process's own id, which no running process shares, and a
  // count of its claims (the entries of an ended process that had the same id are gone before one is added).
  uint64_t next_id() { return (static_cast<uint64_t>(self_.pid) << 32) | ++claims_; }

  std::vector<RegisteredJob> jobs(std::vector<Entry>& entries) {
    std::vector<RegisteredJob> out;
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

  void add_local(uint64_t id, JobPlaces places, std::function<void()> stop) {
    std::lock_guard<std::mutex> g(lock_);
    const bool stoppable = stop != nullptr;
    local_[id] = Local{std::move(places), std::move(stop), false};
    if (stoppable) start_watcher();
    wake_.notify_all();
  }
  void remove(uint64_t id) {
    edit([&](std::vector<Entry>& entries) {
      std::erase_if(entries, [&](const Entry& e) { return e.id == id; });
      return true;
    });
    std::lock_guard<std::mutex> g(lock_);
    local_.erase(id);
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

  const platform::ProcessMark& self() const { return self_; }
  const std::string& program() const { return program_; }

 private:
  Registry() : self_(platform::this_process_mark()), program_(platform::program_name()) {}

  // The machine's one table, opened once; `failed` says why not.
  std::shared_ptr<platform::JobTable> open(std::optional<std::string>& failed) {
    std::lock_guard<std::mutex> g(open_lock_);
    if (table_) return table_;
    auto t = platform::JobTable::open();
    if (!t) {
      failed = std::string(kNoTable) + t.error().why;
      return nullptr;
    }
    table_ = std::make_shared<platform::JobTable>(std::move(*t));
    return table_;
  }

  bool has_local(uint64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    return local_.count(id) != 0;
  }

  // Looks at the table whenever it changes while this process has jobs that can be stopped, and stops
  // those that a scan of another program asked to.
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
        wake_.wait(g, [&] {
          return std::any_of(local_.begin(), local_.end(),
                             [](const auto& l) { return l.second.stop && !l.second.stopped; });
        });
      }
      const auto at = changes();
      const uint64_t now = at ? at->second : seen;
      if (now != seen) {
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
  std::mutex lock_;
  std::condition_variable wake_;
  std::map<uint64_t, Local> local_;
  bool watcher_started_ = false;
  std::atomic<uint32_t> claims_{0};
  std::optional<platform::Thread> watcher_;
};

// Every job of the machine now, or why the table cannot tell.
Expected<std::vector<RegisteredJob>, std::string> jobs_now() {
  Registry& r = Registry::get();
  std::vector<RegisteredJob> out;
  if (auto failed = r.edit([&](std::vector<Entry>& entries) {
        out = r.jobs(entries);
        return false;
      }))
    return Unexpected<std::string>{std::move(*failed)};
  return out;
}

std::vector<RegisteredJob> all_jobs() {
  auto jobs = jobs_now();
  return jobs ? std::move(*jobs) : std::vector<RegisteredJob>{};
}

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
  // The path's own key is made only when another job writes somewhere: it maps the path to the host's.
  std::optional<std::string> key;
  const auto why_of = [&](const std::vector<RegisteredJob>& jobs) -> std::optional<std::string> {
    for (const RegisteredJob& j : jobs) {
      if (j.id == id_ || (j.places.files.empty() && j.places.folders.empty())) continue;
      if (!key) key = path_key(path);
      for (const std::string& f : j.places.files)
        if (path_key(f) == *key) return std::string(path) + " 是" + j.named() + "正在寫入的檔案，不予覆寫";
      for (const std::string& f : j.places.folders)
        if (within(*key, path_key(f)))
          return std::string(path) + " 位於" + j.named() + "正在寫入的資料夾，不予寫入";
    }
    return std::nullopt;
  };
  // Every job that starts changes the table, so while it has not changed a path that none of the jobs seen
  // takes is free. A job seen may have ended with its program since, which only a fresh read of the table
  // tells: a path that one of them takes is looked at again.
  const auto now = Registry::get().changes();
  if (now && seen_at_ == now && !why_of(seen_jobs_)) return std::nullopt;
  auto jobs = jobs_now();
  if (!jobs) {
    // A table that cannot tell which jobs write where keeps every path: nothing is made on a guess.
    seen_at_.reset();
    return std::string(path) + " 不予寫入：" + jobs.error();
  }
  seen_jobs_ = std::move(*jobs);
  seen_at_ = now;
  return why_of(seen_jobs_);
}

Result<JobClaim> claim_writer(JobPlaces places, std::function<void()> stop) {
  Registry& r = Registry::get();
  std::optional<std::string> refused;
  uint64_t id = 0;
  const std::optional<std::string> failed = r.edit([&](std::vector<Entry>& entries) {
    for (const Entry& e : entries)
      if (auto why = conflict(places, r.registered(e))) {
        refused = std::move(why);
        return false;
      }
    Entry mine;
    mine.id = id = r.next_id();
    mine.owner = r.self();
    mine.program = r.program();
    mine.places = places;
    entries.push_back(std::move(mine));
    r.add_local(id, places, std::move(stop));
    return true;
  });
  if (refused) return fail(refusal_error(places.kind, std::move(*refused)));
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
  std::optional<std::string> refused;
  std::vector<uint64_t> own_writers;  // this program's jobs to stop, once the scan's entry is stored
  uint64_t id = 0;
  const std::optional<std::string> failed = r.edit([&](std::vector<Entry>& entries) {
    for (const Entry& e : entries)
      if (e.places.kind == JobKind::build && shares_disk(e.places.writes, source.disks)) {
        refused = scan_refusal(r.registered(e), DiskReader::scan);
        return false;
      }
    for (Entry& e : entries) {
      if ((e.places.kind != JobKind::restore && e.places.kind != JobKind::image) ||
          !shares_disk(e.places.writes, source.disks))
        continue;
      if (e.owner == r.self()) {
        own_writers.push_back(e.id);
      } else {
        e.stop = true;
      }
    }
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
  // The scan's entry already keeps every new writer off its disks; those that were writing are waited for.
  for (uint32_t waited = 0;; waited += 5) {
    std::optional<RegisteredJob> writing;
    auto jobs = jobs_now();
    if (!jobs) return fail(CoreError::other(std::move(jobs.error())));
    for (const RegisteredJob& j : *jobs)
      if ((j.places.kind == JobKind::restore || j.places.kind == JobKind::image) &&
          shares_disk(j.places.writes, source.disks))
        writing = j;
    if (!writing) return claim;
    if (waited >= deadline_ms)
      return fail(CoreError::other("無法確認" + writing->named() + "已停止寫入 PhysicalDrive" +
                                   disk_numbers(common(writing->places.writes, source.disks)) + "：它在 " +
                                   std::to_string((deadline_ms + 999) / 1000) +
                                   " 秒內沒有結束，掃描時它寫入的資料可能覆蓋掉要救回的資料，掃描未開始。請先"
                                   "停止那項工作，再開始掃描。"));
    platform::sleep_ms(5);
  }
}

std::vector<RegisteredJob> registered_jobs() { return all_jobs(); }

std::vector<SourceInfo> sources_in_use() {
  std::vector<SourceInfo> out;
  for (const RegisteredJob& j : all_jobs())
    for (SourceInfo s : j.places.reads) {
      if (!j.own) s.label = who_of(j).substr(0, who_of(j).size() - 3) + "正在讀取的 " + s.label;
      out.push_back(std::move(s));
    }
  return out;
}

std::optional<std::string> build_writing_onto(const std::vector<uint32_t>& disks, DiskReader reader) {
  for (const RegisteredJob& j : all_jobs())
    if (j.places.kind == JobKind::build && shares_disk(j.places.writes, disks))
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
  for (const RegisteredJob& j : all_jobs())
    if (shares_disk(where->disks, j.places.formats)) return onto_stick_refusal(n, j);
  return std::nullopt;
}

std::optional<std::string> stick_in_use(uint32_t disk) {
  for (const RegisteredJob& j : all_jobs()) {
    if (shares_disk(j.places.writes, {disk}) || shares_disk(j.places.formats, {disk}))
      return stick_written_refusal(disk, j);
  }
  return std::nullopt;
}

}  // namespace velmora
