// The job table on the Linux stand-in: one POSIX shared-memory object for the host, whatever the user or
// the machine described. root stands in for Windows' Administrators: only a root process makes it (mode
// 0600), and an object that another user made, opened up to others or cut to another size is refused. It
// is read and written with pread and pwrite under the lock, never mapped, so that an object cut short from
// outside reads short (a damaged table) instead of killing the program with SIGBUS.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/job_table.h"
#include "platform/lock_mark.h"

namespace velmora::platform {

namespace {

uint32_t errno_code(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return win::kAccessDenied;
    case ENOMEM:
    case ENOSPC:
      return win::kNotEnoughMemory;
    default:
      return win::kInvalidFunction;
  }
}

constexpr char kName[] = "/velmora-jobs";

// Where glibc keeps a shared-memory object of `name`, as a refusal names it.
std::string object_path(const std::string& name) { return "/dev/shm" + name; }

std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

// Why `st` is not a table the suite made (root's, readable and writable by root alone, of the table's size);
// nothing when it is.
std::optional<std::string> foreign(const std::string& name, const struct stat& st) {
  // A second link to the object would be a table that outlives the deletion of its name, and whoever
  // linked it could hand it to programs as theirs: the table has one link only.
  if (S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600 &&
      static_cast<uint64_t>(st.st_size) == JobTable::kBytes && st.st_nlink == 1)
    return std::nullopt;
  return "工作清單 " + object_path(name) + " 的擁有者是 uid " + std::to_string(st.st_uid) + "、權限 " +
         octal(st.st_mode) + "、大小 " + std::to_string(st.st_size) + " 位元組、連結數 " +
         std::to_string(st.st_nlink) + "，不是本產品以 root 建立的工作清單（擁有者 root、權限 0600、大小 " +
         std::to_string(JobTable::kBytes) + " 位元組、連結數 1），不予使用。" + JobTable::how_to_clear();
}

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot; nothing for a process that is gone
// or a zombie, whose writes are over.
std::optional<uint64_t> start_time(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  rest >> field;  // state, field 3
  if (field == "Z" || field == "X" || field == "x") return std::nullopt;
  for (int i = 4; i <= 22; ++i)
    if (!(rest >> field)) return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str()) return std::nullopt;
  return v;
}

// The inode of the process's PID namespace: processes of two namespaces may have the same id.
uint64_t pid_space(const std::string& proc) {
  struct stat st {};
  return ::stat((proc + "/ns/pid").c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

}  // namespace

struct JobTable::Impl {
  int fd = -1;
  std::string name;
  // flock belongs to the open file: threads of this process sharing it are kept apart here, within the
  // same bound.
  std::timed_mutex threads;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

class FileBytes final : public JobTable::Bytes {
 public:
  explicit FileBytes(int fd) : fd_(fd) {}
  bool read(size_t at, std::span<std::byte> out) override {
    if (at > JobTable::kBytes || out.size() > JobTable::kBytes - at) return false;
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // an object cut short ends early
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool write(size_t at, std::span<const std::byte> in) override {
    if (at > JobTable::kBytes || in.size() > JobTable::kBytes - at) return false;
    // A write past the end of an object cut short would grow it again: what the table holds is checked
    // first, under the lock, which every writer of the suite takes.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != JobTable::kBytes) return false;
    size_t done = 0;
    while (done < in.size()) {
      const ssize_t n = ::pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

Expected<JobTable, JobTable::OpenFailure> refused(uint32_t code, std::string why) {
  return Unexpected<JobTable::OpenFailure>{{code, std::move(why)}};
}

}  // namespace

ProcessMark this_process_mark() {
  ProcessMark m;
  m.pid = static_cast<uint32_t>(::getpid());
  m.started = start_time(m.pid).value_or(0);
  m.space = pid_space("/proc/self");
  return m;
}

bool process_runs(const ProcessMark& mark) {
  // Its id names another process here, or none: whether it runs cannot be told from this namespace.
  static const uint64_t own_space = pid_space("/proc/self");
  if (mark.space != 0 && mark.space != own_space) return true;
  const auto started = start_time(mark.pid);
  return started && *started == mark.started;
}

JobTable::JobTable() = default;
JobTable::JobTable(JobTable&&) noexcept = default;
JobTable& JobTable::operator=(JobTable&&) noexcept = default;
JobTable::~JobTable() = default;

std::string JobTable::name() { return kName; }

std::string JobTable::how_to_clear() {
  return std::string("請關閉所有 Velmora 程式，再刪除 ") + object_path(kName) +
         "（或重新開機），它就會重新建立。";
}

Expected<JobTable, JobTable::OpenFailure> JobTable::open() { return open_named(kName); }

Expected<JobTable, JobTable::OpenFailure> JobTable::open_named(const std::string& name) {
  auto impl = std::make_unique<Impl>();
  const std::string path = object_path(name);
  // A new table is made whole before another process may take it for one: an opening that finds it still
  // empty waits a moment for its maker to size it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    impl->fd = ::shm_open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (impl->fd < 0 && errno == ENOENT) {
      if (::geteuid() != 0)
        return refused(
            win::kAccessDenied,
            "工作清單 " + path + " 還沒有建立；只有以 root 執行的程式會建立它，這個程式不是以 root 執行。");
      impl->fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (impl->fd < 0 && errno == EEXIST) continue;  // another program made it first
      if (impl->fd < 0)
        return refused(errno_code(errno), "無法建立工作清單 " + path + "：" + std::strerror(errno));
      // The mode is set whole, whatever the umask took away; the new object reads as zeros.
      if (::fchmod(impl->fd, 0600) != 0 || ::ftruncate(impl->fd, kBytes) != 0) {
        const int e = errno;
        ::shm_unlink(name.c_str());
        return refused(errno_code(e), "無法建立工作清單 " + path + "：" + std::strerror(e));
      }
    }
    if (impl->fd < 0) {
      if (errno == EACCES || errno == EPERM)
        return refused(win::kAccessDenied,
                       "工作清單 " + path + " 只有 root 能開啟，這個程式不是以 root 執行。");
      return refused(errno_code(errno), "無法開啟工作清單 " + path + "：" + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(impl->fd, &st) != 0)
      return refused(errno_code(errno), "無法讀取工作清單 " + path + " 的擁有者：" + std::strerror(errno));
    if (st.st_size == 0 && st.st_uid == 0 && std::chrono::steady_clock::now() < give_up) {
      ::close(impl->fd);
      impl->fd = -1;
      sleep_ms(1);
      continue;
    }
    if (auto why = foreign(name, st)) return refused(win::kAccessDenied, std::move(*why));
    break;
  }
  impl->name = name;
  JobTable t;
  t.impl_ = std::move(impl);
  return t;
}

SysStatus JobTable::locked(const std::function<void(Bytes&)>& f) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  std::unique_lock<std::timed_mutex> g(impl_->threads, deadline);
  if (!g.owns_lock()) return sys_fail(win::kWaitTimeout);
  // Polled against the clock: a program that holds the lock for ever holds up nobody for longer.
  while (::flock(impl_->fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return sys_fail(errno_code(errno));
    if (std::chrono::steady_clock::now() >= deadline) return sys_fail(win::kWaitTimeout);
    sleep_ms(1);
  }
  FileBytes bytes(impl_->fd);
  // Who holds the lock, for a program that gives up waiting for it; what was there is put back after.
  LockMark before{};
  const bool marked = bytes.read(kHolderAt, before);
  if (marked) {
    // Made once a process: a child forked from this one is another holder.
    thread_local pid_t marked_for = 0;
    thread_local LockMark mine{};
    if (marked_for != ::getpid()) {
      mine = lock_mark_of(this_process_mark(), program_name());
      marked_for = ::getpid();
    }
    (void)bytes.write(kHolderAt, mine);
  }
  f(bytes);
  if (marked) (void)bytes.write(kHolderAt, before);
  ::flock(impl_->fd, LOCK_UN);
  return {};
}

std::optional<LockHolder> JobTable::holder() const {
  if (!impl_) return std::nullopt;
  LockMark m{};
  if (::pread(impl_->fd, m.data(), m.size(), static_cast<off_t>(kHolderAt)) != static_cast<ssize_t>(m.size()))
    return std::nullopt;
  auto h = lock_holder_of(m);
  if (!h || !process_runs(h->mark)) return std::nullopt;
  return h;
}

bool JobTable::replaced() const {
  if (!impl_) return false;
  struct stat held {
  }, named{};
  if (::fstat(impl_->fd, &held) != 0 || held.st_nlink != 1) return true;
  if (::lstat(object_path(impl_->name).c_str(), &named) != 0) return true;
  return named.st_ino != held.st_ino || named.st_dev != held.st_dev;
}

std::optional<uint64_t> JobTable::age_ms() const {
  if (!impl_) return std::nullopt;
  struct statx sx {};
  if (::statx(impl_->fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
    return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ms = (static_cast<int64_t>(now.tv_sec) - sx.stx_btime.tv_sec) * 1000 +
                     (static_cast<int64_t>(now.tv_nsec) - sx.stx_btime.tv_nsec) / 1000000;
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<uint64_t> JobTable::word(size_t at) const {
  if (!impl_ || at % 8 != 0 || at > kBytes - 8) return std::nullopt;
  uint64_t v = 0;
  if (::pread(impl_->fd, &v, sizeof v, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof v))
    return std::nullopt;
  return v;
}

}  // namespace velmora::platform
