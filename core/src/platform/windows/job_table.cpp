// The job table on Windows: one section backed by the paging file and one mutex for the whole machine, both
// in the Global\ namespace (which the elevated programs may make objects in), open to Administrators and
// SYSTEM only and owned by Administrators. An object of that name that someone else made first is refused,
// never used: whoever made it could change or hold the table at will.
#include "platform/windows/win_api.h"
// Needs the types of windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/job_table.h"
#include "platform/lock_mark.h"
#include "platform/windows/wide_text.h"

namespace velmora::platform {

namespace {

constexpr char kName[] = "Global\\VelmoraJobTable-2";
// Owner Administrators; protected from inheritance; all access to Administrators and SYSTEM, none to others.
constexpr wchar_t kDescriptor[] = L"O:BAD:P(A;;GA;;;BA)(A;;GA;;;SY)";

uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string sid_text(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "（不明）";
  std::u16string wide(reinterpret_cast<const char16_t*>(text));
  LocalFree(text);
  return windows::utf16_to_utf8(wide);
}

bool administrators_or_system(PSID sid) {
  return sid != nullptr &&
         (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid));
}

// Why the existing object `h` (named `name`) is not the suite's: its owner is not Administrators or SYSTEM.
std::optional<std::string> foreign_owner(HANDLE h, const std::string& name) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                  nullptr, &sd);
  if (e != ERROR_SUCCESS)
    return "無法讀取工作清單 " + name + " 的擁有者（系統錯誤 " + std::to_string(e) + "），不予使用。";
  std::optional<std::string> why;
  if (!administrators_or_system(owner))
    why = "工作清單 " + name + " 的擁有者是 " + sid_text(owner) +
          "，不是 Administrators 或 SYSTEM，不是本產品建立的工作清單，不予使用。" + JobTable::how_to_clear();
  LocalFree(sd);
  return why;
}

// What a grant lets its holder do beyond reading the object and asking of its state: for the section,
// write its memory; for the mutex, take it (and so hold every program up), besides changing either's access
// list, owner, or deleting it.
constexpr ACCESS_MASK kOnlyLooks = READ_CONTROL | 0x0001 /* SECTION_QUERY, MUTANT_QUERY_STATE */ |
                                   0x0004 /* SECTION_MAP_READ */ | GENERIC_READ;

// Why the existing object `h` (named `name`) may be changed by someone other than Administrators and SYSTEM:
// its access list is missing (all may) or grants another account more than to look. Nothing when not.
std::optional<std::string> open_to_others(HANDLE h, const std::string& name) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD e =
      GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (e != ERROR_SUCCESS)
    return "無法讀取工作清單 " + name + " 的存取權限（系統錯誤 " + std::to_string(e) + "），不予使用。";
  std::optional<std::string> why;
  if (dacl == nullptr) {
    why = "工作清單 " + name + " 沒有存取控制清單，任何人都能變更它，不是本產品建立的工作清單，不予使用。" +
          JobTable::how_to_clear();
  } else {
    for (DWORD i = 0; i < dacl->AceCount && !why; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      PSID sid = const_cast<DWORD*>(&allowed->SidStart);
      if (administrators_or_system(sid) || (allowed->Mask & ~kOnlyLooks) == 0) continue;
      why = "工作清單 " + name + " 允許 " + sid_text(sid) +
            " 變更它，不只 Administrators 與 SYSTEM，不是本產品建立的工作清單，不予使用。" +
            JobTable::how_to_clear();
    }
  }
  LocalFree(sd);
  return why;
}

Expected<JobTable, JobTable::OpenFailure> refused(uint32_t code, std::string why) {
  return Unexpected<JobTable::OpenFailure>{{code, std::move(why)}};
}

std::string made_refusal(const std::string& name, DWORD e) {
  if (e == ERROR_ACCESS_DENIED || e == ERROR_INVALID_OWNER || e == ERROR_PRIVILEGE_NOT_HELD)
    return "無法開啟工作清單 " + name + "：只有以系統管理員身分執行的程式能建立或開啟它（系統錯誤 " +
           std::to_string(e) + "）。";
  return "無法開啟工作清單 " + name + "（系統錯誤 " + std::to_string(e) + "）。";
}

class ViewBytes final : public JobTable::Bytes {
 public:
  explicit ViewBytes(std::byte* base) : base_(base) {}
  bool read(size_t at, std::span<std::byte> out) override {
    if (at > JobTable::kBytes || out.size() > JobTable::kBytes - at) return false;
    std::memcpy(out.data(), base_ + at, out.size());
    return true;
  }
  bool write(size_t at, std::span<const std::byte> in) override {
    if (at > JobTable::kBytes || in.size() > JobTable::kBytes - at) return false;
    std::memcpy(base_ + at, in.data(), in.size());
    return true;
  }

 private:
  std::byte* base_;
};

}  // namespace

struct JobTable::Impl {
  HANDLE section = nullptr;
  HANDLE mutex = nullptr;
  // A section cannot shrink: the view stays valid for as long as it is mapped.
  std::byte* base = nullptr;
  // A mutex is held by its thread and taken again by it at once: threads of this process are kept apart
  // here, within the same bound.
  std::timed_mutex threads;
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

JobTable::JobTable() = default;
JobTable::JobTable(JobTable&&) noexcept = default;
JobTable& JobTable::operator=(JobTable&&) noexcept = default;
JobTable::~JobTable() = default;

std::string JobTable::name() { return kName; }

std::string JobTable::how_to_clear() {
  return "請關閉所有 Velmora 程式（或重新開機），工作清單就會清除並重新建立。";
}

Expected<JobTable, JobTable::OpenFailure> JobTable::open() { return open_named(kName); }

Expected<JobTable, JobTable::OpenFailure> JobTable::open_named(const std::string& name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDescriptor, SDDL_REVISION_1, &sd, nullptr)) {
    const uint32_t e = windows::last_error_or(win::kInvalidFunction);
    return refused(e, made_refusal(name, e));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  auto impl = std::make_unique<Impl>();
  const std::wstring mutex_name = windows::wide_z(name + "Lock");
  const std::wstring section_name = windows::wide_z(name);
  impl->mutex = CreateMutexW(&sa, FALSE, mutex_name.c_str());
  const DWORD mutex_error = GetLastError();
  if (impl->mutex != nullptr)
    impl->section = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                       static_cast<DWORD>(kBytes), section_name.c_str());
  const DWORD section_error = GetLastError();
  LocalFree(sd);
  if (impl->mutex == nullptr) return refused(mutex_error, made_refusal(name + "Lock", mutex_error));
  if (impl->section == nullptr) return refused(section_error, made_refusal(name, section_error));
  // Whoever made an object first chose its owner and its access: only Administrators' or SYSTEM's is used.
  if (mutex_error == ERROR_ALREADY_EXISTS) {
    if (auto why = foreign_owner(impl->mutex, name + "Lock"))
      return refused(win::kAccessDenied, std::move(*why));
    if (auto why = open_to_others(impl->mutex, name + "Lock"))
      return refused(win::kAccessDenied, std::move(*why));
  }
  if (section_error == ERROR_ALREADY_EXISTS) {
    if (auto why = foreign_owner(impl->section, name)) return refused(win::kAccessDenied, std::move(*why));
    if (auto why = open_to_others(impl->section, name)) return refused(win::kAccessDenied, std::move(*why));
  }
  void* view = MapViewOfFile(impl->section, FILE_MAP_ALL_ACCESS, 0, 0, kBytes);
  if (view == nullptr) {
    const uint32_t e = windows::last_error_or(win::kInvalidFunction);
    return refused(e, made_refusal(name, e));
  }
  impl->base = static_cast<std::byte*>(view);
  JobTable t;
  t.impl_ = std::move(impl);
  return t;
}

SysStatus JobTable::locked(const std::function<void(Bytes&)>& f) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
  std::unique_lock<std::timed_mutex> g(impl_->threads, deadline);
  if (!g.owns_lock()) return sys_fail(win::kWaitTimeout);
  // Rounded up: cut down to whole milliseconds, the wait would give up before its bound.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A mutex its holder left by dying is handed over abandoned: the table is still whole, since every
  // change is written into the slot not in use before the header switches to it.
  const DWORD w = WaitForSingleObject(impl_->mutex, static_cast<DWORD>(std::max<int64_t>(left.count(), 0)));
  if (w == WAIT_TIMEOUT) return sys_fail(win::kWaitTimeout);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED)
    return sys_fail(windows::last_error_or(win::kInvalidFunction));
  ViewBytes bytes(impl_->base);
  // Who holds the lock, for a program that gives up waiting for it; what was there is put back after.
  LockMark before{};
  (void)bytes.read(kHolderAt, before);
  static const LockMark mine = lock_mark_of(this_process_mark(), program_name());
  (void)bytes.write(kHolderAt, mine);
  f(bytes);
  (void)bytes.write(kHolderAt, before);
  ReleaseMutex(impl_->mutex);
  return {};
}

std::optional<LockHolder> JobTable::holder() const {
  if (!impl_) return std::nullopt;
  LockMark m{};
  std::memcpy(m.data(), impl_->base + kHolderAt, m.size());
  auto h = lock_holder_of(m);
  if (!h || !process_runs(h->mark)) return std::nullopt;
  return h;
}

// A named section lives as long as a handle to it is open: the one held is the one at the name.
bool JobTable::replaced() const { return false; }

std::optional<uint64_t> JobTable::age_ms() const { return std::nullopt; }

std::optional<uint64_t> JobTable::word(size_t at) const {
  if (!impl_ || at % 8 != 0 || at > kBytes - 8) return std::nullopt;
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(impl_->base + at)).load();
}

}  // namespace velmora::platform
