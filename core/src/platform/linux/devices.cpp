// Physical disks and volume handles, synchronous positioned reads with injected faults, page memory.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "platform/linux/device_impl.h"

namespace velmora::platform {

uint32_t win_code_from_errno(int error) {
  switch (error) {
    case 0:
      return win::kSuccess;
    case ENOENT:
    case ENOTDIR:
      return win::kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return win::kAccessDenied;
    case EBUSY:
      return win::kSharingViolation;
    case ENOMEDIUM:
    case ENXIO:
      return win::kNotReady;
    case ENODEV:
      return win::kNoSuchDevice;
    case EINVAL:
      return win::kInvalidParameter;
    case ENOMEM:
      return win::kNotEnoughMemory;
    case ENOSPC:
      return win::kDiskFull;
    case EEXIST:
      return win::kFileExists;
    // An unreadable sector of a block device surfaces as EIO; Windows reports it as a CRC error.
    case EIO:
      return win::kCrc;
    default:
      return win::kIoDevice;
  }
}

Device::Impl::~Impl() {
  if (fd >= 0) ::close(fd);
}

Device::Device() = default;
Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;

namespace fault {

namespace {
bool touches(const machine::Fault& f, uint64_t first, uint64_t last) {
  const uint64_t f_last = f.lba + (f.count - 1 < UINT64_MAX - f.lba ? f.count - 1 : UINT64_MAX - f.lba);
  return f.lba <= last && first <= f_last;
}
}  // namespace

const machine::Fault* failing(const machine::Disk& disk, uint64_t offset, uint64_t length) {
  if (length == 0) return nullptr;
  const uint64_t first = offset / disk.logical_sector;
  const uint64_t last = (offset + length - 1) / disk.logical_sector;
  for (const machine::Fault& f : disk.faults)
    if ((f.code != 0 || f.refuse) && touches(f, first, last)) return &f;
  return nullptr;
}

uint32_t delay_ms(const machine::Disk& disk, uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  const uint64_t first = offset / disk.logical_sector;
  const uint64_t last = (offset + length - 1) / disk.logical_sector;
  uint32_t delay = 0;
  for (const machine::Fault& f : disk.faults)
    if (f.delay_ms != 0 && touches(f, first, last)) delay = std::max(delay, f.delay_ms);
  return delay;
}

std::optional<uint64_t> short_cut(Device::Impl& device, uint64_t offset, uint64_t length) {
  const machine::Disk& disk = device.disk;
  if (length == 0) return std::nullopt;
  const uint64_t first = offset / disk.logical_sector;
  const uint64_t last = (offset + length - 1) / disk.logical_sector;
  std::optional<size_t> cutting;
  for (size_t i = 0; i < disk.faults.size(); ++i) {
    const machine::Fault& f = disk.faults[i];
    if (!f.cut_short || !touches(f, first, last)) continue;
    if (f.short_reads != 0 && i < device.shorts_cut.size() && device.shorts_cut[i] >= f.short_reads) continue;
    if (!cutting || f.lba < disk.faults[*cutting].lba) cutting = i;
  }
  if (!cutting) return std::nullopt;
  if (device.shorts_cut.size() < disk.faults.size()) device.shorts_cut.resize(disk.faults.size(), 0);
  ++device.shorts_cut[*cutting];
  const uint64_t range_start = disk.faults[*cutting].lba * disk.logical_sector;
  return range_start > offset ? range_start - offset : 0;
}

}  // namespace fault

SysResult<Device> open_physical_drive(uint32_t disk_number, DiskAccess access) {
  auto m = machine::current();
  if (disk_number >= m->disks.size()) return sys_fail(win::kFileNotFound);
  const machine::Disk& disk = m->disks[disk_number];
  struct stat st {};
  if (::stat(disk.image.c_str(), &st) != 0) return sys_fail(win_code_from_errno(errno));
  if (access != DiskAccess::Query && disk.deny_open) return sys_fail(win::kAccessDenied);
  auto impl = std::make_unique<Device::Impl>();
  impl->disk_number = disk_number;
  impl->disk = disk;
  impl->access = access;
  if (access != DiskAccess::Query) {
    // Every mode is read-only towards the medium, ReadWrite included.
    impl->fd = ::open(disk.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl->fd < 0) return sys_fail(win_code_from_errno(errno));
  }
  impl->size = machine::image_size(disk.image).value_or(0);
  return Device(std::move(impl));
}

SysResult<Device> open_volume_for_query(std::string_view letter) {
  // Accepts "C", "C:", "C:\" and the device form "\\.\C:".
  if (letter.rfind("\\\\.\\", 0) == 0) letter.remove_prefix(4);
  while (!letter.empty() && (letter.back() == '\\' || letter.back() == '/')) letter.remove_suffix(1);
  if (letter.size() == 2 && letter[1] == ':') letter.remove_suffix(1);
  if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0])))
    return sys_fail(win::kFileNotFound);
  auto m = machine::current();
  const machine::Volume* v = m->volume(letter[0]);
  if (!v) return sys_fail(win::kFileNotFound);
  auto impl = std::make_unique<Device::Impl>();
  impl->is_volume = true;
  impl->volume = *v;
  return Device(std::move(impl));
}

ReadOutcome read_at(Device& device, uint64_t offset, void* buffer, uint32_t length) {
  Device::Impl* d = device.impl();
  if (!d) return {win::kInvalidHandle, 0, false};
  if (d->is_volume || d->access == DiskAccess::Query || d->fd < 0) return {win::kAccessDenied, 0, false};
  // A physical disk takes only whole sectors at sector boundaries, buffered or not.
  const uint32_t sector = d->disk.logical_sector;
  if (offset % sector != 0 || length % sector != 0) return {win::kInvalidParameter, 0, false};
  if (length == 0) return {win::kSuccess, 0, false};
  if (!buffer) return {win::kInvalidParameter, 0, false};
  if (const uint32_t delay = fault::delay_ms(d->disk, offset, length))
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (const machine::Fault* f = fault::failing(d->disk, offset, length)) return {f->code, 0, f->pending};
  // Past the end of the medium the read is short (0 bytes at or after the end), not an error; a short range
  // cuts it where the range begins.
  const size_t wanted =
      static_cast<size_t>(std::min<uint64_t>(length, fault::short_cut(*d, offset, length).value_or(length)));
  size_t done = 0;
  auto* out = static_cast<std::byte*>(buffer);
  while (done < wanted) {
    const ssize_t n = ::pread(d->fd, out + done, wanted - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {win_code_from_errno(errno), 0, false};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return {win::kSuccess, static_cast<uint32_t>(done), false};
}

// One page in front of the block records the mapping's base and size, so a release does not depend on the
// size the caller passes (VirtualFree with MEM_RELEASE takes none).
constexpr size_t kPageHeader = 4096;
// Blocks of at least one huge page start on a huge-page boundary and are advised for transparent huge pages:
// fresh memory is taken 2 MiB per fault instead of 4 KiB, which on a virtual machine is most of the cost of
// filling a large block. Where the kernel has no huge page to give, the block is served in small pages.
constexpr size_t kHugePage = size_t{2} << 20;

struct PageHeader {
  void* base;
  size_t total;
};

SysResult<void*> alloc_pages(size_t bytes) {
  if (bytes == 0) return sys_fail(win::kInvalidParameter);
  if (bytes > SIZE_MAX - 2 * kHugePage - kPageHeader) return sys_fail(win::kNotEnoughMemory);
  const size_t body = (bytes + kPageHeader - 1) / kPageHeader * kPageHeader;
  const bool huge = body >= kHugePage;
  const size_t slack = huge ? kHugePage : 0;
  const size_t mapped = kPageHeader + body + slack;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return sys_fail(win::kNotEnoughMemory);
  auto* base = static_cast<std::byte*>(p);
  std::byte* start = base + kPageHeader;
  if (huge) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    start += (kHugePage - at % kHugePage) % kHugePage;
    // Give the unused slack back on both sides: the header page stays right in front of the block.
    std::byte* keep = start - kPageHeader;
    if (keep > base) ::munmap(base, static_cast<size_t>(keep - base));
    std::byte* end = start + body;
    if (base + mapped > end) ::munmap(end, static_cast<size_t>(base + mapped - end));
    base = keep;
    ::madvise(start, body, MADV_HUGEPAGE);  // advice only: refused, the block works in small pages
  }
  auto* header = reinterpret_cast<PageHeader*>(start - kPageHeader);
  header->base = base;
  header->total = kPageHeader + body;
  return static_cast<void*>(start);
}

void free_pages(void* memory, size_t /*bytes*/) {
  if (!memory) return;
  const auto* header = reinterpret_cast<const PageHeader*>(static_cast<std::byte*>(memory) - kPageHeader);
  ::munmap(header->base, header->total);
}

}  // namespace velmora::platform
