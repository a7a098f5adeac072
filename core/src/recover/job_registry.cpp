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
#include "util/unicode_lower.h"

namespace velmora {

namespace {

// The table: a header, then two slots of entry text; a change is written into the slot not in use and
// then made the one in use, so that a program killed while it writes leaves the last whole text behind.
constexpr uint64_t kMagic = 0x31424f4a4d4c4556ull;  // "VELMJOB1"
constexpr size_t kMagicAt = 0, kChangesAt = 8, kActiveAt = 16, kLengthAt = 24;
constexpr size_t kSlotsAt = 64;
constexpr size_t kSlotBytes = (platform::JobTable::kBytes - kSlotsAt) / 2;

std::atomic_ref<uint64_t> word(std::span<std::byte> t, size_t at) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(t.data() + at));
}

// Fields are separated by tabs, lists by 0x1F, the parts of a source by 0x1E; these, line breaks and '%'
// are written as %XX inside a text.
std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\x1e' || c == '\x1f') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtoul(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t cut = s.find(sep, start);
    out.push_back(s.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

uint64_t number(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 10); }

std::string disk_list(const std::vector<uint32_t>& disks) {
  std::string out;
  for (size_t i = 0; i < disks.size(); ++i) out += (i ? "," : "") + std::to_string(disks[i]);
  return out;
}

std::vector<uint32_t> disks_of(std::string_view s) {
  std::vector<uint32_t> out;
  if (s.empty()) return out;
  for (std::string_view d : split(s, ',')) out.push_back(static_cast<uint32_t>(number(d)));
  return out;
}

std::string text_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "\x1f" : "") + escaped(items[i]);
  return out;
}

std::vector<std::string> texts_of(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (std::string_view t : split(s, '\x1f')) out.push_back(unescaped(t));
  return out;
}

struct Entry {
  uint64_t id = 0;
  platform::ProcessMark owner;
  std::string program;
  bool stop = false;
  JobPlaces places;
};

std::string line_of(const Entry& e) {
  std::string reads;
  for (size_t i = 0; i < e.places.reads.size(); ++i) {
    const SourceInfo& s = e.places.reads[i];
    reads += (i ? "\x1f" : "") + disk_list(s.disks) + "\x1e" + (s.serial ? std::to_string(*s.serial) : "") +
             "\x1e" + escaped(s.label);
  }
  return std::to_string(e.id) + '\t' + std::to_string(e.owner.pid) + '\t' + std::to_string(e.owner.started) +
         '\t' + escaped(e.program) + '\t' + std::to_string(static_cast<int>(e.places.kind)) + '\t' +
         (e.stop ? "1" : "0") + '\t' + escaped(e.places.place) + '\t' + reads + '\t' +
         disk_list(e.places.writes) + '\t' + disk_list(e.places.formats) + '\t' +
         text_list(e.places.folders) + '\t' + text_list(e.places.files) + '\n';
}

std::optional<Entry> entry_of(std::string_view line) {
  const std::vector<std::string_view> f = split(line, '\t');
  if (f.size() != 12) return std::nullopt;
  Entry e;
  e.id = number(f[0]);
  e.owner.pid = static_cast<uint32_t>(number(f[1]));
  e.owner.started = number(f[2]);
  e.program = unescaped(f[3]);
  const uint64_t kind = number(f[4]);
  if (kind > 3 || e.id == 0) return std::nullopt;
  e.places.kind = static_cast<JobKind>(kind);
  e.stop = f[5] == "1";
  e.places.place = unescaped(f[6]);
  if (!f[7].empty()) {
    for (std::string_view s : split(f[7], '\x1f')) {
      const std::vector<std::string_view> parts = split(s, '\x1e');
      if (parts.size() != 3) return std::nullopt;
      SourceInfo src;
      src.disks = disks_of(parts[0]);
      if (!parts[1].empty()) src.serial = static_cast<uint32_t>(number(parts[1]));
      src.label = unescaped(parts[2]);
      e.places.reads.push_back(std::move(src));
    }
  }
  e.places.writes = disks_of(f[8]);
  e.places.formats = disks_of(f[9]);
  e.places.folders = texts_of(f[10]);
  e.places.files = texts_of(f[11]);
  return e;
}

std::vector<uint32_t> common(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  for (uint32_t d : a)
    if (std::find(b.begin(), b.end(), d) != b.end() && std::find(out.begin(), out.end(), d) == out.end())
      out.push_back(d);
  return out;
}

std::vector<uint32_t> read_disks(const JobPlaces& p) {
  std::vector<uint32_t> out;
  for (const SourceInfo& s : p.reads) out.insert(out.end(), s.disks.begin(), s.disks.end());
  return out;
}

// A path as places are compared: the host path it stands for when it has one, one kind of separator, no
// trailing one, lower case (Windows names ignore case; on Linux two names told apart only by case are
// taken for one, which keeps apart more than it needs to, never less).
std::string path_key(std::string_view path) {
  std::string p = to_lower(platform::host_path_for(path).value_or(std::string(path)));
  std::replace(p.begin(), p.end(), '/', '\\');
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  return p;
}

// Whether `inner` is `outer` or lies beneath it.
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return outer.back() == '\\' || outer.back() == ':' || inner[outer.size()] == '\\';
}

std::string who_of(const RegisteredJob& j) {
  return j.own ? std::string() : "另一個程式 " + j.program + "（PID " + std::to_string(j.pid) + "）的";
}

std::string scan_refusal(const RegisteredJob& build, DiskReader reader) {
  const bool scan = reader == DiskReader::scan;
  return who_of(build) + "救援媒體製作正在寫入 PhysicalDrive" + disk_numbers(build.places.writes) +
         "，不能同時" + (scan ? "掃描這顆硬碟" : "建立這顆硬碟的映像") +
         "：製作期間寫入的檔案會覆蓋掉要救回的資料。請等製作完成或先取消，再" +
         (scan ? "開始掃描" : "建立映像") + "。";
}

std::string onto_stick_refusal(const JobPlaces& writer, const RegisteredJob& build) {
  const std::string stick = "PhysicalDrive" + disk_numbers(build.places.formats);
  const std::string where =
      "位於" + who_of(build) + "正在製作救援媒體的隨身碟（" + stick + "）上，製作時會格式化這支隨身碟，";
  if (writer.kind == JobKind::image)
    return "映像檔 " + writer.place + " " + where +
           "映像檔會被清除。請改選另一顆硬碟，或等製作完成再建立映像。";
  return "目的地 " + writer.place + " " + where +
         "還原的檔案會被清除。請改選另一顆硬碟，或等製作完成再還原。";
}

std::string stick_written_refusal(uint32_t stick, const RegisteredJob& writer) {
  const std::string drive = "PhysicalDrive" + std::to_string(stick);
  if (writer.places.kind == JobKind::image)
    return drive + " 上正在寫入" + who_of(writer) + "映像檔 " + writer.places.place +
           "，格式化會清除這份映像，不能拿來製作救援媒體。請等映像完成或先取消，或改用另一支隨身碟。";
  if (writer.places.kind == JobKind::restore)
    return drive + " 上正在寫入" + who_of(writer) + "還原的檔案（" + writer.places.place +
           "），格式化會清除它們，不能拿來製作救援媒體。請等還原完成或先取消，或改用另一支隨身碟。";
  return drive + " 正由" + writer.named() + "使用，不能同時拿來製作救援媒體。請等它完成或改用另一支隨身碟。";
}

std::string read_refusal(const JobPlaces& writer, const std::vector<uint32_t>& disks,
                         const RegisteredJob& reader) {
  const std::string what = writer.kind == JobKind::build   ? "救援媒體製作要寫入的"
                           : writer.kind == JobKind::image ? "映像檔 " + writer.place + " 所在的"
                                                           : "目的地 " + writer.place + " 所在的";
  return what + " PhysicalDrive" + disk_numbers(disks) + " 正由" + reader.named() +
         "讀取，寫入會覆蓋掉要救回的資料，操作已阻擋。請改選另一顆實體硬碟，或等那項工作結束。";
}

std::string path_refusal(const std::string& path, const RegisteredJob& other) {
  return path + " 是" + other.named() +
         "正在寫入的位置，兩項工作同時寫入會互相覆蓋，操作已阻擋。請改選另一個位置，或等那項工作結束。";
}

// Why `n` may not start beside `e`.
std::optional<std::string> conflict(const JobPlaces& n, const RegisteredJob& e) {
  const JobPlaces& o = e.places;
  if (auto d = common(n.writes, o.formats); !d.empty() && n.kind != JobKind::build)
    return onto_stick_refusal(n, e);
  if (auto d = common(n.formats, o.writes); !d.empty()) return stick_written_refusal(d.front(), e);
  if (auto d = common(n.formats, read_disks(o)); !d.empty()) return stick_written_refusal(d.front(), e);
  if (auto d = common(n.writes, read_disks(o)); !d.empty()) return read_refusal(n, d, e);
  if (o.kind == JobKind::build && n.kind != JobKind::scan) {
    if (auto d = common(read_disks(n), o.writes); !d.empty()) return scan_refusal(e, DiskReader::image);
  }
  std::vector<std::string> o_folders, o_files;
  for (const auto& f : o.folders) o_folders.push_back(path_key(f));
  for (const auto& f : o.files) o_files.push_back(path_key(f));
  for (const std::string& f : n.folders) {
    const std::string k = path_key(f);
    for (const std::string& g : o_folders)
      if (within(k, g) || within(g, k)) return path_refusal(f, e);
  }
  for (const std::string& f : n.files) {
    const std::string k = path_key(f);
    for (const std::string& g : o_folders)
      if (within(k, g)) return path_refusal(f, e);
    for (const std::string& g : o_files)
      if (k == g) return path_refusal(f, e);
  }
  return std::nullopt;
}

CoreError refusal_error(JobKind kind, std::string text) {
  return kind == JobKind::restore || kind == JobKind::image ? CoreError::unsafe_destination(std::move(text))
                                                            : CoreError::other(std::move(text));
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
  // `entries` is written back when it returns true. False when the table cannot be had.
  bool edit(const std::function<bool(std::vector<Entry>&)>& f) {
    const std::shared_ptr<platform::JobTable> table = open();
    if (!table) return false;
    bool ok = false;
    (void)table->locked([&](std::span<std::byte> t) {
      std::vector<Entry> entries = load(t);
      const size_t before = entries.size();
      std::erase_if(entries, [&](const Entry& e) {
        if (e.owner == self_) return !has_local(e.id);
        return !platform::process_runs(e.owner);
      });
      const bool changed = f(entries);
      ok = (changed || entries.size() != before) ? store(t, entries) : true;
    });
    return ok;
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

  // The table this process last opened and how often it has changed, read without its lock; nothing
  // before it is opened.
  std::optional<std::pair<const void*, uint64_t>> changes() {
    std::shared_ptr<platform::JobTable> t;
    {
      std::lock_guard<std::mutex> g(open_lock_);
      t = table_;
    }
    if (!t) return std::nullopt;
    return std::make_pair(static_cast<const void*>(t.get()), word(t->bytes(), kChangesAt).load());
  }

  const platform::ProcessMark& self() const { return self_; }
  const std::string& program() const { return program_; }

 private:
  Registry() : self_(platform::this_process_mark()), program_(platform::program_name()) {}

  // The table of the machine as it is described now (a test switches machines within one process).
  std::shared_ptr<platform::JobTable> open() {
    const std::string name = platform::JobTable::name();
    std::lock_guard<std::mutex> g(open_lock_);
    if (table_ && name == table_name_) return table_;
    auto t = platform::JobTable::open();
    if (!t) return nullptr;
    table_ = std::make_shared<platform::JobTable>(std::move(*t));
    table_name_ = name;
    return table_;
  }

  bool has_local(uint64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    return local_.count(id) != 0;
  }

  static std::vector<Entry> load(std::span<std::byte> t) {
    std::vector<Entry> out;
    if (word(t, kMagicAt).load() != kMagic) return out;
    const uint64_t active = word(t, kActiveAt).load() & 1;
    const uint64_t length = std::min<uint64_t>(word(t, kLengthAt + 8 * active).load(), kSlotBytes);
    const std::string_view text(reinterpret_cast<const char*>(t.data() + kSlotsAt + active * kSlotBytes),
                                length);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      if (auto e = entry_of(text.substr(start, end - start))) out.push_back(std::move(*e));
      start = end + 1;
    }
    return out;
  }

  static bool store(std::span<std::byte> t, const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& e : entries) text += line_of(e);
    if (text.size() > kSlotBytes) return false;
    const uint64_t next = word(t, kMagicAt).load() == kMagic ? (word(t, kActiveAt).load() & 1) ^ 1 : 0;
    std::memcpy(t.data() + kSlotsAt + next * kSlotBytes, text.data(), text.size());
    word(t, kLengthAt + 8 * next).store(text.size());
    word(t, kActiveAt).store(next);
    word(t, kMagicAt).store(kMagic);
    word(t, kChangesAt).fetch_add(1);
    return true;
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
  std::string table_name_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::map<uint64_t, Local> local_;
  bool watcher_started_ = false;
  std::atomic<uint32_t> claims_{0};
  std::optional<platform::Thread> watcher_;
};

const char kNoTable[] =
    "無法存取本機的工作清單，無法確認其他程式正在讀寫哪些磁碟，為避免寫到正在救援的磁碟，操作已阻擋。";

std::vector<RegisteredJob> all_jobs() {
  Registry& r = Registry::get();
  std::vector<RegisteredJob> out;
  r.edit([&](std::vector<Entry>& entries) {
    out = r.jobs(entries);
    return false;
  });
  return out;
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
  seen_jobs_ = all_jobs();
  seen_at_ = now;
  return why_of(seen_jobs_);
}

Result<JobClaim> claim_writer(JobPlaces places, std::function<void()> stop) {
  Registry& r = Registry::get();
  std::optional<std::string> refused;
  uint64_t id = 0;
  const bool ok = r.edit([&](std::vector<Entry>& entries) {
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
  if (!ok) {
    if (id != 0) r.remove(id);
    return fail(refusal_error(places.kind, kNoTable));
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
  const bool ok = r.edit([&](std::vector<Entry>& entries) {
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
  if (!ok) return fail(CoreError::other(kNoTable));
  for (uint64_t writer : own_writers)
    if (auto stop = r.take_stop(writer)) stop();
  // The scan's entry already keeps every new writer off its disks; those that were writing are waited for.
  for (uint32_t waited = 0;; waited += 5) {
    std::optional<RegisteredJob> writing;
    for (const RegisteredJob& j : all_jobs())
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
