// Child processes and the system's own folders on Windows.
#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_api.h"

namespace velmora::platform {

using windows::last_error_or;
using windows::utf16_to_utf8;
using windows::utf8_to_utf16;
using windows::wide_z;

namespace {

constexpr DWORD kCreateNoWindow = 0x08000000;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

// Reads the pipe until the child closes its end.
void drain(HANDLE pipe, std::string& into) {
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buf, sizeof buf, &got, nullptr) || got == 0) return;
    into.append(buf, got);
  }
}

}  // namespace

SysResult<ProcessOutput> run_process(std::string_view full_path, std::span<const std::string> args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle out_read, out_write, err_read, err_write;
  if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
      !CreatePipe(err_read.out(), err_write.out(), &inherit, 0))
    return sys_fail(last_error_or(win::kNotEnoughMemory));
  // Only the child's ends are inherited.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  if (null_in.get() == INVALID_HANDLE_VALUE) return sys_fail(last_error_or(win::kFileNotFound));

  // Only these three handles reach the child: a child started at the same time on another thread must not
  // inherit our pipe ends too, or our reads would wait until that other child ends.
  HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  const bool initialised = list_size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &list_size);
  const bool listed = initialised && UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                               inherited, sizeof inherited, nullptr, nullptr);
  // Without the list the child would inherit every inheritable handle of this program (a listening
  // socket, another child's pipe): it is not started at all then.
  if (!listed) {
    const uint32_t e = last_error_or(win::kNotEnoughMemory);
    if (initialised) DeleteProcThreadAttributeList(list);
    return sys_fail(e);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  si.lpAttributeList = list;

  std::wstring program = wide_z(full_path);
  std::wstring line = wide_z(windows_command_line(full_path, args));
  PROCESS_INFORMATION pi{};
  const DWORD flags = kCreateNoWindow | EXTENDED_STARTUPINFO_PRESENT;
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                      nullptr, &si.StartupInfo, &pi);
  const uint32_t start_error = started ? 0 : last_error_or(win::kFileNotFound);
  DeleteProcThreadAttributeList(list);
  if (!started) return sys_fail(start_error);
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copies of the write ends must go, or the reads below never see the end of the streams.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  ProcessOutput result;
  // Two readers, so a child that fills one pipe while we wait on the other never blocks.
  std::thread err_reader([&] { drain(err_read.get(), result.stderr_bytes); });
  drain(out_read.get(), result.stdout_bytes);
  err_reader.join();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return sys_fail(last_error_or(win::kInvalidHandle));
  result.exit_code = static_cast<int32_t>(code);
  return result;
}

SysStatus start_process(std::string_view program, std::span<const std::string> args) {
  // The standard handles go to the child only when all three can be inherited, and then only they: a
  // child that outlives us must not hold a pipe end that another child's reader waits on.
  HANDLE standard[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                        GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherited;
  bool all_inheritable = true;
  for (HANDLE h : standard) {
    DWORD info = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &info) ||
        (info & HANDLE_FLAG_INHERIT) == 0) {
      all_inheritable = false;
      break;
    }
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  SIZE_T list_size = 0;
  std::vector<unsigned char> list_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  if (all_inheritable) {
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    list_storage.resize(list_size);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (list_size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
      list = nullptr;
    } else if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                          inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      list = nullptr;
    }
  }
  const bool inherit = list != nullptr;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = inherit ? sizeof si : sizeof si.StartupInfo;
  if (inherit) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = standard[0];
    si.StartupInfo.hStdOutput = standard[1];
    si.StartupInfo.hStdError = standard[2];
    si.lpAttributeList = list;
  }
  // No application name: the system looks a bare file name up in its own folders and on the PATH.
  std::wstring line = wide_z(windows_command_line(program, args));
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                     inherit ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr, &si.StartupInfo, &pi);
  const uint32_t start_error = started ? 0 : last_error_or(win::kFileNotFound);
  if (list != nullptr) DeleteProcThreadAttributeList(list);
  if (!started) return sys_fail(start_error);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::optional<std::string> environment_variable(std::string_view name) {
  std::wstring n = wide_z(name);
  DWORD need = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::vector<wchar_t> buf(need + 1);
  DWORD got = GetEnvironmentVariableW(n.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (got == 0 || got >= buf.size()) return std::nullopt;
  std::u16string units(reinterpret_cast<const char16_t*>(buf.data()), got);
  // A value with unpaired surrogates is not valid Unicode text.
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return utf16_to_utf8(units);
}

namespace {
std::string folder_from(UINT (*call)(LPWSTR, UINT), const char* fallback) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = call(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return fallback;
  std::u16string units(reinterpret_cast<const char16_t*>(buf), n);
  while (units.size() > 3 && units.back() == u'\\') units.pop_back();
  return utf16_to_utf8(units);
}
UINT WINAPI system_dir_call(LPWSTR b, UINT n) { return GetSystemDirectoryW(b, n); }
// The real Windows folder even under terminal services, where GetWindowsDirectoryW names a per-user one.
UINT WINAPI windows_dir_call(LPWSTR b, UINT n) { return GetSystemWindowsDirectoryW(b, n); }
}  // namespace

std::string system_directory() { return folder_from(system_dir_call, "C:\\Windows\\System32"); }
std::string windows_directory() { return folder_from(windows_dir_call, "C:\\Windows"); }
std::string system_drive() {
  std::string w = windows_directory();
  if (w.size() >= 2 && w[1] == ':') return w.substr(0, 2);
  return "C:";
}

std::u16string ansi_to_utf16(std::string_view bytes) {
  if (bytes.empty()) return {};
  int count = static_cast<int>(std::min<size_t>(bytes.size(), 0x7FFFFFFF));
  int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), count, nullptr, 0);
  if (n <= 0) return {};
  std::vector<wchar_t> buf(static_cast<size_t>(n));
  n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), count, buf.data(), n);
  if (n <= 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(buf.data()), static_cast<size_t>(n));
}

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace velmora::platform
