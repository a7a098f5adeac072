// Child processes, environment, system folders and the ANSI code page on the Linux stand-in.
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/linux/files_internal.h"
#include "platform/linux/machine_model.h"
#include "platform/machine.h"

extern char** environ;

namespace velmora::platform {

namespace linux_files {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  *read_end.out() = fds[0];
  *write_end.out() = fds[1];
  return true;
}

}  // namespace

SysResult<ProcessOutput> run_host_process(const std::string& host_path, std::span<const std::string> args,
                                          const std::vector<std::string>& extra_env) {
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return sys_fail(win_code_from_errno(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // The child gets its three standard streams and nothing else of ours: no listening socket, disk handle
  // or pipe of another child, whatever was opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> argv_text;
  argv_text.push_back(host_path);
  for (const auto& a : args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_text.emplace_back(*e);
  for (const auto& extra : extra_env) env_text.push_back(extra);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, host_path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return sys_fail(rc == ENOENT ? win::kFileNotFound : win_code_from_errno(rc));
  // Our copies of the write ends must go, or the reads below never see the end of the streams.
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* into[2] = {&result.stdout_bytes, &result.stderr_bytes};
  int open_streams = 2;
  char buf[8192];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return sys_fail(win_code_from_errno(errno));
  }
  if (WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.exit_code = 128 + WTERMSIG(status);
  else
    result.exit_code = -1;
  return result;
}

SysResult<ProcessOutput> run_mtools(const char* tool, const Location& loc,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-i", loc.image + "@@" + std::to_string(loc.offset)};
  all.insert(all.end(), args.begin(), args.end());
  static const char* folders[] = {"/usr/bin/", "/bin/", "/usr/local/bin/"};
  for (const char* f : folders) {
    std::string path = std::string(f) + tool;
    if (::access(path.c_str(), X_OK) == 0) return run_host_process(path, all, {"MTOOLS_SKIP_CHECK=1"});
  }
  return sys_fail(win::kNotSupported);
}

}  // namespace linux_files

SysResult<ProcessOutput> run_process(std::string_view full_path, std::span<const std::string> args) {
  std::string host;
  if (auto mapped = host_path_for(full_path)) {
    host = *mapped;
  } else {
    return sys_fail(win::kPathNotFound);
  }
  if (::access(host.c_str(), F_OK) != 0) return sys_fail(linux_files::errno_code(errno, host));
  return linux_files::run_host_process(host, args, {});
}

namespace {

// The host file standing for a program: a full Windows path mapped as every path is, a bare file name
// looked up in System32 and then the Windows folder of the described machine.
SysResult<std::string> program_host_path(std::string_view program) {
  if (program.find_first_of("\\/:") != std::string_view::npos) {
    auto mapped = host_path_for(program);
    if (!mapped) return sys_fail(win::kPathNotFound);
    if (::access(mapped->c_str(), F_OK) != 0) return sys_fail(linux_files::errno_code(errno, *mapped));
    return *mapped;
  }
  if (program.empty()) return sys_fail(win::kFileNotFound);
  for (const std::string& folder : {system_directory(), windows_directory()}) {
    auto mapped = host_path_for(folder + "\\" + std::string(program));
    if (mapped && ::access(mapped->c_str(), F_OK) == 0) return *mapped;
  }
  return sys_fail(win::kFileNotFound);
}

// In a forked child before exec: every descriptor above the standard three is closed, but for `report`,
// which closes itself at exec. Only async-signal-safe calls: close_range, or closing one by one where the
// kernel lacks it.
void keep_only_standard_streams(int report, int open_max) {
  auto close_from_to = [open_max](unsigned first, unsigned last) {
    if (first > last) return;
    if (::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(open_max); ++fd)
      ::close(static_cast<int>(fd));
  };
  const unsigned kept = static_cast<unsigned>(report);
  if (kept > 3) close_from_to(3, kept - 1);
  close_from_to(kept >= 3 ? kept + 1 : 3, ~0u);
}

}  // namespace

SysStatus start_process(std::string_view program, std::span<const std::string> args) {
  auto host = program_host_path(program);
  if (!host) return sys_fail(host.error());

  // Everything the children need is made before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> argv_text;
  argv_text.push_back(*host);
  for (const auto& a : args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  rlimit limit{};
  const int open_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                               limit.rlim_cur < (1u << 20)
                           ? static_cast<int>(limit.rlim_cur)
                           : (1 << 20);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return sys_fail(linux_files::win_code_from_errno(errno));
  // The program runs as a grandchild whose parent exits at once, so nobody has to wait for it and it
  // leaves no zombie behind; its exec closes the pipe, and only a failed exec writes the errno into it.
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return sys_fail(linux_files::win_code_from_errno(e));
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    keep_only_standard_streams(report[1], open_max);
    ::execve(argv[0], argv.data(), environ);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return {};
  if (e == ENOEXEC) return sys_fail(win::kBadExeFormat);
  return sys_fail(linux_files::errno_code(e, *host));
}

std::optional<std::string> environment_variable(std::string_view name) {
  std::string n(name);
  const char* v = std::getenv(n.c_str());
  if (v == nullptr) return std::nullopt;
  std::string value = v;
  // Only valid UTF-8 counts as text, as a value with unpaired surrogates does not on Windows.
  size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > value.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(value[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += len;
  }
  return value;
}

std::string windows_directory() {
  auto m = machine::current();
  char drive = m ? m->system.system_drive : 'C';
  return std::string(1, drive) + ":\\Windows";
}

std::string system_directory() { return windows_directory() + "\\System32"; }

std::string system_drive() {
  auto m = machine::current();
  return std::string(1, m ? m->system.system_drive : 'C') + ":";
}

std::u16string ansi_to_utf16(std::string_view bytes) {
  if (bytes.empty()) return {};
  uint32_t cp = ansi_code_page();
  std::string from = cp == 65001 ? "UTF-8" : cp == 20127 ? "ASCII" : "CP" + std::to_string(cp);
  iconv_t cd = ::iconv_open("UTF-16LE", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::u16string out;
  std::string in(bytes);
  char* src = in.data();
  size_t left = in.size();
  std::vector<char> buf(4096);
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t rc = ::iconv(cd, &src, &left, &dst, &room);
    size_t produced = buf.size() - room;
    for (size_t k = 0; k + 1 < produced; k += 2)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[k]) |
                                          (static_cast<unsigned char>(buf[k + 1]) << 8)));
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // A byte that starts no character of the code page stands for itself as U+FFFD, as Windows does.
      out.push_back(u'\uFFFD');
      ++src;
      --left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  return out;
}

void sleep_ms(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace velmora::platform
