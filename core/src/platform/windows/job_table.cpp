// The job table on Windows: a section backed by the paging file and a mutex, both named in the session's
// Local\ namespace, so that the programs a user runs see each other's jobs and nothing lands on a disk.
#include "platform/windows/win_api.h"

#include <mutex>

#include "platform/job_table.h"

namespace velmora::platform {

namespace {

constexpr wchar_t kSection[] = L"Local\\VelmoraJobTable-1";
constexpr wchar_t kMutex[] = L"Local\\VelmoraJobTableLock-1";

uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

struct JobTable::Impl {
  HANDLE section = nullptr;
  HANDLE mutex = nullptr;
  std::byte* base = nullptr;
  std::mutex threads;
  ~Impl() {
    if (base != nullptr) UnmapViewOfFile(base);
    if (section != nullptr) CloseHandle(section);
    if (mutex != nullptr) CloseHandle(mutex);
  }
};

ProcessMark this_process_mark() {
  ProcessMark m;
  m.pid = GetCurrentProcessId();
  m.started = creation_time(GetCurrentProcess());
  return m;
}

bool process_runs(const ProcessMark& mark) {
  // Only the right that every process of the session grants: one that also asks for SYNCHRONIZE is refused
  // by the processes of another account or integrity, and a dead program's id taken by one of them would
  // keep its entries counting forever.
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, mark.pid);
  if (p == nullptr) {
    // A process that refuses even that (a protected one) cannot be told apart: its entries still count.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  const bool ended = GetExitCodeProcess(p, &code) && code != STILL_ACTIVE;
  const uint64_t started = creation_time(p);
  CloseHandle(p);
  return !ended && started == mark.started;
}

std::string JobTable::name() { return "Local\\VelmoraJobTable-1"; }

JobTable::JobTable() = default;
JobTable::JobTable(JobTable&&) noexcept = default;
JobTable& JobTable::operator=(JobTable&&) noexcept = default;
JobTable::~JobTable() = default;

SysResult<JobTable> JobTable::open() {
  auto impl = std::make_unique<Impl>();
  impl->mutex = CreateMutexW(nullptr, FALSE, kMutex);
  if (impl->mutex == nullptr) return sys_fail(GetLastError());
  impl->section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kBytes), kSection);
  if (impl->section == nullptr) return sys_fail(GetLastError());
  void* view = MapViewOfFile(impl->section, FILE_MAP_ALL_ACCESS, 0, 0, kBytes);
  if (view == nullptr) return sys_fail(GetLastError());
  impl->base = static_cast<std::byte*>(view);
  JobTable t;
  t.impl_ = std::move(impl);
  return t;
}

SysStatus JobTable::locked(const std::function<void(std::span<std::byte>)>& f) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  std::lock_guard<std::mutex> g(impl_->threads);
  // A mutex its holder left by dying is handed over abandoned: the table is still whole, since every
  // change is written under the lock before the text's length is.
  const DWORD w = WaitForSingleObject(impl_->mutex, INFINITE);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return sys_fail(GetLastError());
  f(bytes());
  ReleaseMutex(impl_->mutex);
  return {};
}

std::span<std::byte> JobTable::bytes() const {
  if (!impl_) return {};
  return {impl_->base, kBytes};
}

}  // namespace velmora::platform
