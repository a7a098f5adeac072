// Physical disks and volumes opened as devices, positioned reads, device control, page memory and the
// completion port of the deep scan: the Windows side of the device half of platform.h.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/device_impl.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_api.h"

namespace velmora::platform {

using windows::last_error_or;

// Opens disks and volumes as devices and reads them in two ways: blocking calls at a given offset,
// and reads queued on a completion port. Opening records whether the handle is overlapped, and
// read_at and device_control use that flag to decide whether they need an event to wait on. On the
// port, start_read queues a read under the caller's tag, wait takes at most one completion per
// call, and cancel_all or destruction collects what is left. The port borrows the device's handle,
// so the Device must outlive it, and each buffer must stay valid until its read's completion is
// taken.
Device::Device() = default;
Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

namespace {

// Both share flags are given because a disk or volume in use is normally already open elsewhere
// for writing, and a narrower share mode would be refused.
SysResult<Device> open_device(const std::string& path, DWORD access, DWORD flags) {
  const std::wstring wide = windows::wide_z(std::string_view(path));
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys_fail(last_error_or(win::kInvalidFunction));
  auto impl = std::make_unique<Device::Impl>();
  impl->handle = h;
  // This must match how the handle was opened: an overlapped handle needs an event and a wait, a
  // synchronous one finishes inside the call.
  impl->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  return Device(std::move(impl));
}

DWORD ioctl_code(Ioctl code) {
  switch (code) {
    case Ioctl::StorageQueryProperty:
      return windows::kIoctlStorageQueryProperty;
    case Ioctl::DiskGetDriveGeometryEx:
      return windows::kIoctlDiskGetDriveGeometryEx;
    case Ioctl::VolumeGetVolumeDiskExtents:
      return windows::kIoctlVolumeGetVolumeDiskExtents;
    case Ioctl::SmartGetVersion:
      return windows::kSmartGetVersion;
    case Ioctl::SmartRcvDriveData:
      return windows::kSmartRcvDriveData;
  }
  // Reached only by a value outside the enumeration; device_control takes 0 as an unknown code and
  // sends nothing to the driver.
  return 0;
}

// Splits the byte offset into the two halves the record holds: 0x180000200 gives Offset 0x80000200
// and OffsetHigh 1.
void set_offset(OVERLAPPED& ov, uint64_t offset) {
  ov.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
}

}  // namespace

SysResult<Device> open_physical_drive(uint32_t disk_number, DiskAccess access) {
  const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(disk_number);
  switch (access) {
    case DiskAccess::Query:
      // Access 0 allows queries about the device but no reading of its data, so it can succeed
      // where read access is denied.
      return open_device(path, 0, FILE_ATTRIBUTE_NORMAL);
    case DiskAccess::Read:
      return open_device(path, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    case DiskAccess::ReadWrite:
      return open_device(path, GENERIC_READ | GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL);
    case DiskAccess::ReadOverlapped:
      // Without buffering, offset, length and buffer address must all be multiples of what the
      // device's sector size requires; memory from alloc_pages starts on a page boundary.
      return open_device(path, GENERIC_READ, FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING);
  }
  return sys_fail(win::kInvalidParameter);
}

SysResult<Device> open_volume_for_query(std::string_view letter) {
  // "C:", "C:\" and "C" all name the volume "\\.\C:".
  std::string name(letter);
  while (!name.empty() && (name.back() == '\\' || name.back() == '/')) name.pop_back();
  // Input of nothing but slashes is empty by now, and back() on the next line needs at least one
  // character.
  if (name.empty()) return sys_fail(win::kInvalidParameter);
  if (name.back() != ':') name.push_back(':');
  // The name must end at the colon: with a trailing backslash it would mean the root folder, not
  // the volume.
  return open_device("\\\\.\\" + name, 0, FILE_ATTRIBUTE_NORMAL);
}

// Blocks until the read ends, on either kind of handle. An overlapped device has one event shared
// by read_at and device_control, so these calls must not run at the same time on one Device.
ReadOutcome read_at(Device& device, uint64_t offset, void* buffer, uint32_t length) {
  ReadOutcome out;
  Device::Impl* d = device.impl();
  if (!d) {
    out.code = win::kInvalidHandle;
    return out;
  }
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  // The offset is passed on synchronous handles too, so the read does not depend on the current
  // file position.
  set_offset(ov, offset);
  if (d->overlapped) {
    ov.hEvent = d->wait_event();
    if (!ov.hEvent) {
      out.code = last_error_or(win::kNotEnoughMemory);
      return out;
    }
  }
  DWORD got = 0;
  if (ReadFile(d->handle, buffer, length, &got, &ov)) {
    out.bytes = got;
    return out;
  }
  const uint32_t code = last_error_or(win::kIoDevice);
  if (code != win::kIoPending) {
    out.code = code;
    return out;
  }
  out.waited = true;
  got = 0;
  // ov is on this stack frame and the system writes to it and to the buffer until the read ends,
  // so the function cannot return before this wait does.
  if (GetOverlappedResult(d->handle, &ov, &got, TRUE)) {
    out.bytes = got;
  } else {
    out.code = last_error_or(win::kIoDevice);
  }
  return out;
}

SysResult<uint32_t> device_control(Device& device, Ioctl code, std::span<const std::byte> in,
                                   std::span<std::byte> out) {
  Device::Impl* d = device.impl();
  if (!d) return sys_fail(win::kInvalidHandle);
  const DWORD ctl = ioctl_code(code);
  if (ctl == 0) return sys_fail(win::kInvalidFunction);
  // The driver reads the input through a non-const pointer; the buffered method copies it, so a copy of
  // ours keeps the caller's block untouched.
  std::vector<std::byte> input(in.begin(), in.end());
  void* in_ptr = input.empty() ? nullptr : input.data();
  void* out_ptr = out.empty() ? nullptr : out.data();
  DWORD returned = 0;
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  // Stays null for a synchronous handle, where DeviceIoControl returns only once the request is
  // finished.
  OVERLAPPED* ovp = nullptr;
  if (d->overlapped) {
    ov.hEvent = d->wait_event();
    if (!ov.hEvent) return sys_fail(last_error_or(win::kNotEnoughMemory));
    ovp = &ov;
  }
  if (DeviceIoControl(d->handle, ctl, in_ptr, static_cast<DWORD>(input.size()), out_ptr,
                      static_cast<DWORD>(out.size()), &returned, ovp)) {
    // The number of bytes the driver wrote, which can be less than out.size(); callers must check
    // it before reading fields.
    return static_cast<uint32_t>(returned);
  }
  uint32_t err = last_error_or(win::kInvalidFunction);
  if (err == win::kIoPending && ovp) {
    if (GetOverlappedResult(d->handle, ovp, &returned, TRUE)) return static_cast<uint32_t>(returned);
    err = last_error_or(win::kInvalidFunction);
  }
  return sys_fail(err);
}

SysResult<void*> alloc_pages(size_t bytes) {
  if (bytes == 0) return sys_fail(win::kInvalidParameter);
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return sys_fail(last_error_or(win::kNotEnoughMemory));
  return p;
}

void free_pages(void* memory, size_t) {
  // MEM_RELEASE frees the whole reservation and requires size 0 and the exact address alloc_pages
  // returned, which is why the caller's size is ignored.
  if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------------------------------------
// Completion port

namespace {
// One read in flight: its OVERLAPPED record lives in a heap block of its own, so its address stays fixed
// until the completion for it has been taken, whatever happens to the other reads.
struct PendingRead {
  OVERLAPPED ov;
  uint64_t tag = 0;
};
}  // namespace

struct CompletionPort::Impl {
  HANDLE device = INVALID_HANDLE_VALUE;  // borrowed
  HANDLE port = nullptr;
  // Keyed by the record's address, the pointer a completion packet carries back, so a packet leads
  // straight to its tag.
  std::unordered_map<OVERLAPPED*, std::unique_ptr<PendingRead>> pending;

  ~Impl() {
    // Draining needs the port to receive the packets, so it comes before the port is closed.
    drain();
    if (port) CloseHandle(port);
  }

  // Cancels every read still in flight and takes their packets; only then may their buffers go.
  void drain() {
    // Cancelling only asks: each read, even one that had already finished, still delivers a
    // packet, and its entry goes only then. The one-second limit makes the loop ask again rather
    // than wait forever on one packet.
    while (!pending.empty()) {
      for (auto& entry : pending) CancelIoEx(device, entry.first);
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      GetQueuedCompletionStatus(port, &bytes, &key, &ov, 1000);
      if (ov) pending.erase(ov);
    }
  }
};

CompletionPort::CompletionPort() = default;
CompletionPort::CompletionPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompletionPort::CompletionPort(CompletionPort&&) noexcept = default;
// Assigning over a port that has reads in flight destroys its old Impl, so this can block while
// they drain.
CompletionPort& CompletionPort::operator=(CompletionPort&&) noexcept = default;
CompletionPort::~CompletionPort() = default;

SysResult<CompletionPort> create_completion_port(Device& device) {
  Device::Impl* d = device.impl();
  if (!d) return sys_fail(win::kInvalidHandle);
  // Creates a port and ties the handle to it in one call. The handle must be overlapped, and it
  // stays tied until closed, so a second port for the same device is refused.
  HANDLE port = CreateIoCompletionPort(d->handle, nullptr, 0, 0);
  if (!port) return sys_fail(last_error_or(win::kInvalidParameter));
  auto impl = std::make_unique<CompletionPort::Impl>();
  impl->device = d->handle;
  impl->port = port;
  return CompletionPort(std::move(impl));
}

uint32_t CompletionPort::start_read(uint64_t tag, uint64_t offset, void* buffer, uint32_t length) {
  if (!impl_) return win::kInvalidHandle;
  auto read = std::make_unique<PendingRead>();
  std::memset(&read->ov, 0, sizeof read->ov);
  set_offset(read->ov, offset);
  read->tag = tag;
  OVERLAPPED* key = &read->ov;
  // Registered before the call: the packet may be taken by another wait before ReadFile returns.
  impl_->pending.emplace(key, std::move(read));
  // A read that finishes at once still queues a packet, so it counts as started and its entry
  // stays for wait. The byte count comes with that packet.
  if (ReadFile(impl_->device, buffer, length, nullptr, key)) return win::kSuccess;
  const uint32_t code = last_error_or(win::kIoDevice);
  if (code == win::kIoPending) return win::kSuccess;
  // A read refused outright queues no packet; if its entry stayed, drain would wait for it
  // endlessly.
  impl_->pending.erase(key);
  return code;
}

CompletionPort::Completion CompletionPort::wait(uint32_t timeout_ms) {
  Completion c;
  if (!impl_) {
    c.kind = Kind::WaitFailed;
    c.code = win::kInvalidHandle;
    return c;
  }
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  // A false result has two meanings, told apart by ov: set, a read was taken but failed; null, no
  // packet was taken, through timeout or a failed wait.
  const BOOL ok = GetQueuedCompletionStatus(impl_->port, &bytes, &key, &ov, timeout_ms);
  const uint32_t code = ok ? 0 : last_error_or(win::kIoDevice);
  if (ov) {
    auto it = impl_->pending.find(ov);
    if (it != impl_->pending.end()) {
      c.has_tag = true;
      c.tag = it->second->tag;
      // Frees the record, which is allowed now that its packet has been taken; the tag is copied
      // out first.
      impl_->pending.erase(it);
    }
    c.bytes = bytes;
    c.kind = ok ? Kind::Done : Kind::Failed;
    c.code = code;
    return c;
  }
  if (ok) {
    // A packet that carries no read of ours.
    c.kind = Kind::Done;
    c.bytes = bytes;
    return c;
  }
  c.code = code;
  c.kind = (code == win::kWaitTimeout) ? Kind::TimedOut : Kind::WaitFailed;
  return c;
}

// Blocks until the reads in flight have ended. Their tags are not reported, and afterwards their
// buffers may be reused and new reads started.
void CompletionPort::cancel_all() {
  if (impl_) impl_->drain();
}

}  // namespace velmora::platform
