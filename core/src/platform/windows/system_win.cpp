// Process and system: elevation, the module path, restarting elevated, thread scheduling and named
// threads, version and code page.
#include "platform/windows/win_api.h"  // <windows.h> first: the shell and CRT headers below build on it

#include <process.h>
#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wide_text.h"

namespace velmora::platform {

using windows::last_error_or;

namespace {

// The system's own text for an error code, in UTF-8 and without the trailing line break.
std::string system_error_text(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call allocate the text and store its address here,
  // which is why the address of this pointer is passed, cast to the buffer type.
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    // The length n leaves out the terminator. The text is copied and converted before LocalFree
    // gives the system's buffer back.
    std::u16string wide(text, text + n);
    out = windows::utf16_to_utf8(wide);
    LocalFree(text);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  // A code the system has no text for still gives a readable message: 99999 becomes "Windows error
  // 99999".
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

// Looked up on the first call and kept for the life of the process, a null result included.
// Callers must test for null before calling through it.
windows::SetThreadInformationFn set_thread_information() {
  static const auto fn =
      windows::system_entry<windows::SetThreadInformationFn>(L"kernel32.dll", "SetThreadInformation");
  return fn;
}

windows::GetThreadInformationFn get_thread_information() {
  static const auto fn =
      windows::system_entry<windows::GetThreadInformationFn>(L"kernel32.dll", "GetThreadInformation");
  return fn;
}

}  // namespace

// Succeeds with nonzero when the process runs elevated and zero when it does not; a failed query
// is an error, not "not elevated".
SysResult<uint32_t> token_elevation() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return sys_fail(last_error_or(win::kAccessDenied));
  windows::TokenElevationValue value{0};
  DWORD returned = 0;
  const BOOL ok =
      GetTokenInformation(token, static_cast<TOKEN_INFORMATION_CLASS>(windows::kTokenElevationClass), &value,
                          sizeof value, &returned);
  // Taken before CloseHandle, which may itself change the thread's last error.
  const uint32_t err = ok ? 0 : last_error_or(win::kInvalidParameter);
  CloseHandle(token);
  if (!ok) return sys_fail(err);
  return static_cast<uint32_t>(value.token_is_elevated);
}

Expected<std::string, std::string> module_path() {
  // Long paths can exceed MAX_PATH; a full buffer means the name was cut, so grow and ask again.
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    std::vector<wchar_t> buffer(size, L'\0');
    // Clears any code left by earlier calls, so a failure that sets none gets the fallback below
    // instead of a stale reason.
    SetLastError(0);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (n == 0) return unexpected(system_error_text(last_error_or(win::kFileNotFound)));
    // On success n leaves out the terminator and so is below size; a cut name returns size itself.
    // Only n < size proves the path is whole.
    if (n < size) return windows::utf16_to_utf8(std::u16string(buffer.begin(), buffer.begin() + n));
  }
  // Reached when the buffers of 260, 520, 1040 and so on up to 16640 units all came back full; the
  // next doubling, 33280, is past the loop's limit.
  return unexpected(system_error_text(win::kInsufficientBuffer));
}

// Success means the shell accepted the launch. The call does not wait for the new process to end
// and hands back no handle to it.
SysStatus shell_execute_runas(const std::string& executable) {
  // The shell may hand "runas" to an extension that needs COM on this thread.
  auto co_init = windows::system_entry<windows::CoInitializeExFn>(L"ole32.dll", "CoInitializeEx");
  auto co_uninit = windows::system_entry<windows::CoUninitializeFn>(L"ole32.dll", "CoUninitialize");
  bool com = false;
  // Both entry points are required before COM is started, because a successful start must be
  // paired with an uninitialize.
  if (co_init && co_uninit) {
    const HRESULT hr = co_init(nullptr, windows::kCoInitApartmentThreaded | windows::kCoInitDisableOle1Dde);
    // S_FALSE means COM was already initialized on this thread; it still adds a reference that has
    // to be given back. On any other result nothing is owed, so co_uninit is skipped.
    com = (hr == S_OK || hr == S_FALSE);
  }
  const std::wstring file = windows::wide_z(std::string_view(executable));
  SetLastError(0);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Read before co_uninit, whose own work may overwrite the last error.
  DWORD err = GetLastError();
  if (com) co_uninit();
  // ShellExecuteW returns a number dressed as a handle: above 32 is success, 32 and below is an
  // error code.
  if (result > 32) return {};
  // Some failures leave no last error; the shell's own result then is the closest code (2, 3, 5, 8, ...).
  if (err == 0) err = (result > 0) ? static_cast<DWORD>(result) : win::kInvalidFunction;
  return sys_fail(static_cast<uint32_t>(err));
}

SysStatus set_thread_priority(int priority) {
  if (!SetThreadPriority(GetCurrentThread(), priority))
    return sys_fail(last_error_or(win::kInvalidParameter));
  return {};
}

SysStatus set_thread_absolute_cpu_priority(uint32_t v) {
  auto fn = set_thread_information();
  // A system without the entry point is reported as not supported, so callers can tell it from a
  // rejected value.
  if (!fn) return sys_fail(win::kNotSupported);
  ULONG value = v;
  if (!fn(GetCurrentThread(), windows::kThreadAbsoluteCpuPriority, &value, sizeof value))
    return sys_fail(last_error_or(win::kInvalidParameter));
  return {};
}

SysStatus set_thread_power_throttling_on() {
  auto fn = set_thread_information();
  if (!fn) return sys_fail(win::kNotSupported);
  // The control mask names the mechanism being set and the state mask switches it on; the same bit
  // in both asks for execution-speed throttling of the calling thread.
  windows::ThreadPowerThrottlingState state{windows::kThreadPowerThrottlingCurrentVersion,
                                            windows::kThreadPowerThrottlingExecutionSpeed,
                                            windows::kThreadPowerThrottlingExecutionSpeed};
  if (!fn(GetCurrentThread(), windows::kThreadPowerThrottling, &state, sizeof state))
    return sys_fail(last_error_or(win::kInvalidParameter));
  return {};
}

int current_thread_priority() {
  const int p = GetThreadPriority(GetCurrentThread());
  // A failed query gives 0, the same value as normal priority, so callers cannot tell the two
  // apart.
  return p == THREAD_PRIORITY_ERROR_RETURN ? 0 : p;
}

// False also when the entry point is missing or the query fails, so false does not prove that
// throttling is off.
bool current_thread_power_throttled() {
  auto fn = get_thread_information();
  if (!fn) return false;
  // The version goes in with the query; the masks start at zero and are filled by it.
  windows::ThreadPowerThrottlingState state{windows::kThreadPowerThrottlingCurrentVersion, 0, 0};
  if (!fn(GetCurrentThread(), windows::kThreadPowerThrottling, &state, sizeof state)) return false;
  // Both bits are needed: control set with state clear means throttling was explicitly turned off,
  // and control clear means the choice is left to the system.
  return (state.control_mask & windows::kThreadPowerThrottlingExecutionSpeed) != 0 &&
         (state.state_mask & windows::kThreadPowerThrottlingExecutionSpeed) != 0;
}

uint32_t process_id() { return GetCurrentProcessId(); }

std::optional<OsVersion> os_version() {
  OsVersion v;
  // Asked first because its answer does not depend on the executable's manifest. GetVersionExW
  // below serves only when this entry point is missing or returns a nonzero status.
  if (auto rtl = windows::system_entry<windows::RtlGetVersionFn>(L"ntdll.dll", "RtlGetVersion")) {
    windows::OsVersionInfoW info;
    std::memset(&info, 0, sizeof info);
    // The size must be set before the call; it tells the system which structure layout it is
    // filling.
    info.size = sizeof info;
    if (rtl(&info) == 0) {
      v.major = info.major;
      v.minor = info.minor;
      v.build = info.build;
      return v;
    }
  }
  OSVERSIONINFOW info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool answered = GetVersionExW(&info) != 0;
#pragma GCC diagnostic pop
  if (!answered) return std::nullopt;
  v.major = info.dwMajorVersion;
  v.minor = info.dwMinorVersion;
  v.build = info.dwBuildNumber;
  return v;
}

uint32_t ansi_code_page() { return GetACP(); }

MemoryStatus memory_status() {
  MEMORYSTATUSEX status;
  std::memset(&status, 0, sizeof status);
  status.dwLength = sizeof status;
  // A failed query gives a value-initialized MemoryStatus rather than an error.
  if (!GlobalMemoryStatusEx(&status)) return {};
  return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
}

// ---------------------------------------------------------------------------------------------------------
// Threads

struct Thread::Impl {
  HANDLE handle = nullptr;
  DWORD id = 0;
  // Closing the handle neither stops the thread nor waits for it; waiting is the job of join.
  ~Impl() {
    if (handle) CloseHandle(handle);
  }
};

Thread::Thread() = default;
Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;
// Blocks until the thread held so far has ended, then takes over the other one. The self-check
// keeps an object from joining and losing its own thread.
Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable()) join();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
// Blocks until the body returns, so whatever tells the body to stop must happen before the object
// is destroyed.
Thread::~Thread() {
  if (joinable()) join();
}

void Thread::join() {
  if (!impl_) return;
  // A thread cannot wait for itself; dropping its own handle from inside lets it run to its end.
  if (impl_->id != GetCurrentThreadId()) WaitForSingleObject(impl_->handle, INFINITE);
  // Destroys Impl, which closes the handle; a second join then finds impl_ null and returns at
  // once.
  impl_.reset();
}

namespace {
// Takes ownership of the heap-allocated body passed by spawn_thread and frees it on this thread
// once it has run.
unsigned __stdcall thread_entry(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}
}  // namespace

SysResult<Thread> spawn_thread(const char* name, size_t stack_bytes, std::function<void()> body) {
  // On the heap because the thread may still run the body after spawn_thread has returned. If
  // creation fails, this pointer still owns the body and frees it.
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  unsigned id = 0;
  // Started suspended so that the name is in place before the body runs.
  const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), thread_entry, owned.get(),
                                     CREATE_SUSPENDED | windows::kStackSizeParamIsAReservation, &id);
  if (h == 0) return sys_fail(last_error_or(win::kNotEnoughMemory));
  owned.release();  // the thread owns its body now
  auto impl = std::make_unique<Thread::Impl>();
  impl->handle = reinterpret_cast<HANDLE>(h);
  impl->id = id;
  // Naming is best effort: without SetThreadDescription, or if it fails, the thread runs unnamed.
  if (name && *name) {
    if (auto describe =
            windows::system_entry<windows::SetThreadDescriptionFn>(L"kernel32.dll", "SetThreadDescription")) {
      const std::wstring wide = windows::wide_z(std::string_view(name));
      describe(impl->handle, wide.c_str());
    }
  }
  // Without this the body would never run and a later join would wait forever.
  ResumeThread(impl->handle);
  return Thread(std::move(impl));
}

}  // namespace velmora::platform
