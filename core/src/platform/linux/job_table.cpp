// The job table on the Linux stand-in: a POSIX shared-memory object named after the machine the layer
// describes (the description file, the named disk images or the host), so that the programs of one test
// see each other's jobs and those of another test, on another described machine, do not.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/job_table.h"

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

// What the machine is: the description file as it really lies, the disk images named, or the host.
std::string machine_key() {
  if (const char* m = std::getenv("VELMORA_MACHINE"); m != nullptr && *m != '\0') {
    char real[PATH_MAX];
    if (::realpath(m, real) != nullptr) return std::string("machine:") + real;
    return std::string("machine:") + m;
  }
  if (const char* d = std::getenv("VELMORA_DISKS"); d != nullptr && *d != '\0')
    return std::string("disks:") + d;
  return "host";
}

}  // namespace

std::string JobTable::name() {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : machine_key()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/velmora-jobs-%u-%016llx", static_cast<unsigned>(::getuid()),
                static_cast<unsigned long long>(h));
  return name;
}

namespace {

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

}  // namespace

struct JobTable::Impl {
  int fd = -1;
  std::byte* base = nullptr;
  // flock belongs to the open file: threads of this process sharing it are kept apart here.
  std::mutex threads;
  ~Impl() {
    if (base != nullptr) ::munmap(base, kBytes);
    if (fd >= 0) ::close(fd);
  }
};

ProcessMark this_process_mark() {
  ProcessMark m;
  m.pid = static_cast<uint32_t>(::getpid());
  m.started = start_time(m.pid).value_or(0);
  return m;
}

bool process_runs(const ProcessMark& mark) {
  const auto started = start_time(mark.pid);
  return started && *started == mark.started;
}

JobTable::JobTable() = default;
JobTable::JobTable(JobTable&&) noexcept = default;
JobTable& JobTable::operator=(JobTable&&) noexcept = default;
JobTable::~JobTable() = default;

SysResult<JobTable> JobTable::open() {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::shm_open(name().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->fd < 0) return sys_fail(errno_code(errno));
  struct stat st {};
  if (::fstat(impl->fd, &st) != 0) return sys_fail(errno_code(errno));
  // Growing to the same size from two processes at once is harmless; what grows reads as zeros.
  if (static_cast<size_t>(st.st_size) < kBytes && ::ftruncate(impl->fd, kBytes) != 0)
    return sys_fail(errno_code(errno));
  void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, impl->fd, 0);
  if (p == MAP_FAILED) return sys_fail(errno_code(errno));
  impl->base = static_cast<std::byte*>(p);
  JobTable t;
  t.impl_ = std::move(impl);
  return t;
}

SysStatus JobTable::locked(const std::function<void(std::span<std::byte>)>& f) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  std::lock_guard<std::mutex> g(impl_->threads);
  while (::flock(impl_->fd, LOCK_EX) != 0)
    if (errno != EINTR) return sys_fail(errno_code(errno));
  f(bytes());
  ::flock(impl_->fd, LOCK_UN);
  return {};
}

std::span<std::byte> JobTable::bytes() const {
  if (!impl_) return {};
  return {impl_->base, kBytes};
}

}  // namespace velmora::platform
