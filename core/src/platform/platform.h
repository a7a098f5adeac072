// Everything the core asks of the operating system. Two implementations stand behind this header:
// platform/windows (the real Windows calls) and platform/linux (a machine description, or the host).
// Failures come back as Windows error codes on both systems, so the core shapes every message the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace velmora::platform {

// Windows error codes the core and the layer speak.
namespace win {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kCrc = 23;
constexpr uint32_t kSectorNotFound = 27;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kUnrecognizedVolume = 1005;
constexpr uint32_t kDeviceRemoved = 1617;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kIoDevice = 1117;
constexpr uint32_t kNoMediaInDrive = 1112;
constexpr uint32_t kDeviceNotConnected = 1167;
constexpr uint32_t kCancelled = 1223;
constexpr uint32_t kNoSuchDevice = 433;
}  // namespace win

// A result whose failure is a Windows error code.
template <class T>
using SysResult = Expected<T, uint32_t>;
using SysStatus = Expected<void, uint32_t>;

inline Unexpected<uint32_t> sys_fail(uint32_t code) { return {code}; }

// ---------------------------------------------------------------------------------------------------------
// Devices

// How a physical disk is opened. Every mode is read-only towards the medium: nothing in the layer writes to
// a disk, and ReadWrite exists only because the health commands need that access right on Windows.
enum class DiskAccess {
  Query,           // access 0: property queries only
  Read,            // GENERIC_READ, synchronous
  ReadWrite,       // GENERIC_READ | GENERIC_WRITE, for S.M.A.R.T. pass-through (never used to write)
  ReadOverlapped,  // GENERIC_READ, overlapped and unbuffered, for the completion-queue reader
};

// An open device handle (a physical disk or a volume opened for queries). Move-only; closes once.
class Device {
 public:
  struct Impl;
  Device();
  explicit Device(std::unique_ptr<Impl> impl);
  Device(Device&&) noexcept;
  Device& operator=(Device&&) noexcept;
  ~Device();
  bool is_open() const { return impl_ != nullptr; }
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// "\\.\PhysicalDrive" followed by the number.
SysResult<Device> open_physical_drive(uint32_t disk_number, DiskAccess access);
// "\\.\C:" style; opened with access 0, only to ask for its disk extents.
SysResult<Device> open_volume_for_query(std::string_view letter);

// Outcome of one synchronous positioned read (ReadFile with the offset in an OVERLAPPED record).
struct ReadOutcome {
  uint32_t code = 0;    // 0 on success
  uint32_t bytes = 0;   // bytes transferred
  bool waited = false;  // the read went pending and its failure came from the wait (GetOverlappedResult)
};
ReadOutcome read_at(Device& device, uint64_t offset, void* buffer, uint32_t length);

// The device control requests the core issues. Input and output are the byte blocks the Windows driver
// takes and returns, laid out as Windows lays them out; the Linux layer builds the same blocks.
enum class Ioctl {
  StorageQueryProperty,        // IOCTL_STORAGE_QUERY_PROPERTY
  DiskGetDriveGeometryEx,      // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX
  VolumeGetVolumeDiskExtents,  // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS
  SmartGetVersion,             // SMART_GET_VERSION
  SmartRcvDriveData,           // SMART_RCV_DRIVE_DATA
};
// Returns the number of output bytes written.
SysResult<uint32_t> device_control(Device& device, Ioctl code, std::span<const std::byte> in,
                                   std::span<std::byte> out);

// Page-aligned, committed memory (VirtualAlloc). A zero size is refused with 87, as VirtualAlloc does.
SysResult<void*> alloc_pages(size_t bytes);
void free_pages(void* memory, size_t bytes);

// A completion queue over one overlapped device: reads are started with a caller's tag and their
// completions taken back in the order they finish.
class CompletionPort {
 public:
  struct Impl;
  enum class Kind {
    Done,        // a read finished; `tag` names it
    Failed,      // a read failed; `tag` (when has_tag) names it, `code` says why
    TimedOut,    // nothing finished within the wait; reads stay in flight
    WaitFailed,  // the wait itself failed without a packet; `code` says why
  };
  struct Completion {
    Kind kind = Kind::WaitFailed;
    bool has_tag = false;
    uint64_t tag = 0;
    uint32_t bytes = 0;
    uint32_t code = 0;
  };

  CompletionPort();
  explicit CompletionPort(std::unique_ptr<Impl> impl);
  CompletionPort(CompletionPort&&) noexcept;
  CompletionPort& operator=(CompletionPort&&) noexcept;
  // Cancels the reads still in flight and waits for them, so no read writes into a freed buffer.
  ~CompletionPort();

  // Starts a read of `length` bytes at `offset` into `buffer`, which must stay valid until its completion
  // is taken or the port is gone. Returns 0 when the read is in flight, or the code with which the system
  // refused it at once (no completion will follow for a refused read).
  uint32_t start_read(uint64_t tag, uint64_t offset, void* buffer, uint32_t length);
  Completion wait(uint32_t timeout_ms);
  // Cancels every read in flight and waits until none is left.
  void cancel_all();

 private:
  std::unique_ptr<Impl> impl_;
};

// CreateIoCompletionPort for a device opened with DiskAccess::ReadOverlapped.
SysResult<CompletionPort> create_completion_port(Device& device);

// ---------------------------------------------------------------------------------------------------------
// Volumes

// GetLogicalDriveStringsW into a zeroed buffer of `units` UTF-16 units: the NUL-separated roots
// ("C:\", "E:\"), exactly as written into the buffer (without the zero padding after the final NUL).
SysResult<std::u16string> logical_drive_strings(size_t units);

// GetVolumeInformationW: the raw name (261 units) and file-system (64 units) buffers and the serial.
struct VolumeInformation {
  std::u16string name_buffer;
  std::u16string filesystem_buffer;
  uint32_t serial = 0;
};
SysResult<VolumeInformation> volume_information(std::u16string_view root);

// GetDriveTypeW: 0 unknown, 1 no root, 2 removable, 3 fixed, 4 remote, 5 cdrom, 6 ramdisk.
uint32_t drive_type(std::u16string_view root);

// GetDiskFreeSpaceExW: total bytes and total free bytes (not the caller's quota).
struct FreeSpace {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
};
SysResult<FreeSpace> disk_free_space(std::u16string_view root);

// ---------------------------------------------------------------------------------------------------------
// Process and system

// OpenProcessToken + GetTokenInformation(TokenElevation): the TokenIsElevated value.
SysResult<uint32_t> token_elevation();

// The running executable's path (UTF-8), or the system's text of why it could not be found.
Expected<std::string, std::string> module_path();

// ShellExecuteW(nullptr, "runas", path, nullptr, nullptr, SW_SHOWNORMAL). Success, or the last error code.
SysStatus shell_execute_runas(const std::string& executable);

// Thread scheduling of the calling thread. Failures are reported but callers may ignore them.
SysStatus set_thread_priority(int priority);             // THREAD_PRIORITY_* (-2 lowest, 0 normal)
SysStatus set_thread_absolute_cpu_priority(uint32_t v);  // SetThreadInformation(ThreadAbsoluteCpuPriority)
SysStatus set_thread_power_throttling_on();              // SetThreadInformation(ThreadPowerThrottling)
// The calling thread's priority as THREAD_PRIORITY_* and whether execution-speed throttling is on.
int current_thread_priority();
bool current_thread_power_throttled();

uint32_t process_id();
// GetVersionEx-style major, minor, build.
struct OsVersion {
  uint32_t major = 0, minor = 0, build = 0;
};
// The running system's version (RtlGetVersion, else GetVersionExW); nothing when neither call answers.
std::optional<OsVersion> os_version();
uint32_t ansi_code_page();

// GlobalMemoryStatusEx: the machine's physical memory and the part of it available now, in bytes; 0 for a
// figure that could not be learnt.
struct MemoryStatus {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
MemoryStatus memory_status();

// A joinable operating-system thread with a chosen stack size and name (job threads: "velmora-scan", ...;
// an empty name leaves the thread unnamed). Move-only; a thread still joinable when dropped is joined.
class Thread {
 public:
  struct Impl;
  Thread();
  explicit Thread(std::unique_ptr<Impl> impl);
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();
  bool joinable() const { return impl_ != nullptr; }
  void join();

 private:
  std::unique_ptr<Impl> impl_;
};
SysResult<Thread> spawn_thread(const char* name, size_t stack_bytes, std::function<void()> body);

}  // namespace velmora::platform
