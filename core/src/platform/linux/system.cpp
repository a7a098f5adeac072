// Process and system answers, thread scheduling and named threads.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/linux/device_impl.h"

namespace velmora::platform {

// Answers process and system questions from the current machine description and runs named threads
// on pthreads. Elevation, code page and OS version are read from machine::current() at each call.
// The scheduling setters write a thread-local record that the getters read back, so a thread sees
// only its own settings. spawn_thread passes a raw Impl pointer to the trampoline and returns a
// Thread owning that Impl; joining or dropping the Thread waits for the body, unless the thread
// drops its own handle.
SysResult<uint32_t> token_elevation() { return machine::current()->system.elevated ? 1u : 0u; }

Expected<std::string, std::string> module_path() {
  std::string buffer(PATH_MAX, '\0');
  // readlink writes no terminating NUL and returns the byte count, so the zero-filled buffer is
  // cut to n below.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return Unexpected<std::string>{std::strerror(errno)};
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

SysStatus shell_execute_runas(const std::string& executable) {
  auto m = machine::current();
  // The host has no elevation prompt to hand a program to.
  if (m->from_host) return sys_fail(win::kInvalidFunction);
  // The log line is written before the code is looked at, so a refused relaunch is recorded too.
  if (!m->system.relaunch_log.empty()) {
    std::ofstream log(m->system.relaunch_log, std::ios::app);
    log << executable << '\n';
  }
  if (m->system.relaunch_code != 0) return sys_fail(m->system.relaunch_code);
  return {};
}

namespace {

struct ThreadScheduling {
  int priority = 0;
  uint32_t absolute_cpu_priority = 0;
  bool power_throttled = false;
};
thread_local ThreadScheduling t_scheduling;

// Idle and lowest share 19 because nice values go no higher. Unlisted priorities give nullopt,
// which set_thread_priority turns into an invalid-parameter failure before it records anything.
std::optional<int> nice_for(int priority) {
  switch (priority) {
    case -15:
      return 19;  // idle
    case -2:
      return 19;  // lowest
    case -1:
      return 10;  // below normal
    case 0:
      return 0;  // normal
    case 1:
      return -5;  // above normal
    case 2:
      return -10;  // highest
    case 15:
      return -20;  // time critical
    default:
      return std::nullopt;
  }
}

}  // namespace

SysStatus set_thread_priority(int priority) {
  auto nice = nice_for(priority);
  if (!nice) return sys_fail(win::kInvalidParameter);
  // The record follows the request, as the call succeeds on Windows; a host refusing to raise a thread's
  // priority back (no CAP_SYS_NICE) is still reported.
  t_scheduling.priority = priority;
  // Linux applies PRIO_PROCESS to a single thread when given a thread id, so the kernel's id is
  // needed here, not the pthread_t.
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), *nice) != 0)
    return sys_fail(win_code_from_errno(errno));
  return {};
}

SysStatus set_thread_absolute_cpu_priority(uint32_t v) {
  t_scheduling.absolute_cpu_priority = v;
  return {};
}

SysStatus set_thread_power_throttling_on() {
  t_scheduling.power_throttled = true;
  return {};
}

int current_thread_priority() { return t_scheduling.priority; }
bool current_thread_power_throttled() { return t_scheduling.power_throttled; }

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<OsVersion> os_version() {
  const auto& s = machine::current()->system;
  if (!s.os_known) return std::nullopt;
  return OsVersion{s.os_major, s.os_minor, s.os_build};
}

uint32_t ansi_code_page() { return machine::current()->system.ansi_code_page; }

MemoryStatus memory_status() {
  MemoryStatus m;
  std::ifstream info("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (info >> key >> kib) {
    // Takes the rest of the line, with or without a "kB", so the next key starts on a fresh line.
    // "MemTotal: 1000 kB" gives 1000 * 1024 = 1024000 bytes.
    std::getline(info, unit);
    if (key == "MemTotal:") m.total_bytes = kib * 1024;
    if (key == "MemAvailable:") m.available_bytes = kib * 1024;
  }
  const auto& s = machine::current()->system;
  // Each described figure replaces the host's on its own, so one may be described while the other
  // is measured.
  if (s.memory_total) m.total_bytes = *s.memory_total;
  if (s.memory_available) m.available_bytes = *s.memory_available;
  return m;
}

struct Thread::Impl {
  pthread_t id{};
  bool running = false;
  std::string name;
  std::function<void()> body;

  static void* trampoline(void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->name.empty()) ::pthread_setname_np(::pthread_self(), impl->name.c_str());
    impl->body();
    return nullptr;
  }

  void join() {
    if (!running) return;
    // Cleared before waiting, so the second call from ~Impl after an explicit join does nothing; a
    // pthread may be joined only once.
    running = false;
    if (::pthread_equal(id, ::pthread_self()))
      ::pthread_detach(id);  // a thread dropping its own handle cannot wait for itself
    else
      ::pthread_join(id, nullptr);
  }

  ~Impl() { join(); }
};

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assignment can block here until the body of the thread held so far has ended.
    join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Thread::~Thread() { join(); }

void Thread::join() {
  if (impl_) impl_->join();
  impl_.reset();
}

namespace {

// Linux thread names hold 15 bytes; the cut falls on a UTF-8 character boundary.
std::string thread_name(const char* name) {
  std::string s = name ? name : "";
  if (s.size() <= 15) return s;
  // s[15] is the first byte left out. With 14 ASCII bytes and a two-byte character, s[15] is a
  // continuation byte, so the cut moves to 14 and drops the whole character.
  size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

}  // namespace

SysResult<Thread> spawn_thread(const char* name, size_t stack_bytes, std::function<void()> body) {
  if (!body) return sys_fail(win::kInvalidParameter);
  auto impl = std::make_unique<Thread::Impl>();
  impl->name = thread_name(name);
  impl->body = std::move(body);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return sys_fail(win::kNotEnoughMemory);
  if (stack_bytes != 0) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A request of 0 skips this
    // and keeps the default size.
    size_t size = (stack_bytes + page - 1) / page * page;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    ::pthread_attr_setstacksize(&attr, size);
  }
  // Name and body must be set by now, as the new thread may read them at once. Moving the
  // unique_ptr later does not move the Impl itself.
  const int rc = ::pthread_create(&impl->id, &attr, &Thread::Impl::trampoline, impl.get());
  ::pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno.
  if (rc != 0) return sys_fail(rc == EAGAIN ? win::kNotEnoughMemory : win_code_from_errno(rc));
  // Set only after success, so an Impl dropped on the failure path does not join a thread that
  // never started.
  impl->running = true;
  return Thread(std::move(impl));
}

}  // namespace velmora::platform
