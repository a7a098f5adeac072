// What a physical disk stands on, on Windows: a disk of its own hardware stands on nothing else, a virtual
// disk (a VHD or VHDX attached from a file) on the volume that holds its image file, which is followed like
// any path. The virtual-disk service is looked up at run time: the recovery environment may lack it.
#include "platform/files.h"

#include <windows.h>
// Needs the types of windows.h before it.
#include <virtdisk.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_layouts.h"
#include "platform/windows/device_impl.h"
#include "platform/windows/wide_text.h"

namespace velmora::platform {

using windows::utf16_to_utf8;

namespace {

constexpr uint32_t kBusVirtual = 14;
constexpr uint32_t kBusFileBackedVirtual = 15;
constexpr uint32_t kBusSpaces = 16;

using GetDependency = DWORD(WINAPI*)(HANDLE, GET_STORAGE_DEPENDENCY_FLAG, ULONG, PSTORAGE_DEPENDENCY_INFO,
                                     PULONG);

std::string narrow(const wchar_t* w) {
  if (w == nullptr) return {};
  return utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(w)));
}

// A system library loaded for one question and let go again afterwards.
class Library {
 public:
  explicit Library(const wchar_t* name)
      : module_(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  template <class Fn>
  Fn entry(const char* name) const {
    if (module_ == nullptr) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

// The image files a virtual disk is made of (a differencing disk's parents too), as paths on their volumes.
std::optional<std::vector<std::string>> backing_files(HANDLE disk) {
  const Library virtdisk(L"virtdisk.dll");
  auto get = virtdisk.entry<GetDependency>("GetStorageDependencyInformation");
  if (get == nullptr) return std::nullopt;
  std::vector<std::byte> buffer(4096);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto* info = reinterpret_cast<STORAGE_DEPENDENCY_INFO*>(buffer.data());
    info->Version = STORAGE_DEPENDENCY_INFO_VERSION_2;
    ULONG used = 0;
    const auto flags = static_cast<GET_STORAGE_DEPENDENCY_FLAG>(GET_STORAGE_DEPENDENCY_FLAG_HOST_VOLUMES |
                                                                GET_STORAGE_DEPENDENCY_FLAG_DISK_HANDLE);
    const DWORD e = get(disk, flags, static_cast<ULONG>(buffer.size()), info, &used);
    if (e == ERROR_INSUFFICIENT_BUFFER && used > buffer.size()) {
      buffer.resize(used);
      continue;
    }
    if (e != ERROR_SUCCESS || info->NumberEntries == 0) return std::nullopt;
    std::vector<std::string> files;
    for (ULONG i = 0; i < info->NumberEntries; ++i) {
      const STORAGE_DEPENDENCY_INFO_TYPE_2& entry = info->Version2Entries[i];
      std::string host = narrow(entry.HostVolumeName);
      std::string relative = narrow(entry.DependentVolumeRelativePath);
      if (host.empty() || relative.empty()) return std::nullopt;
      if (host.back() != '\\') host += '\\';
      while (!relative.empty() && relative.front() == '\\') relative.erase(0, 1);
      files.push_back(host + relative);
    }
    return files;
  }
  return std::nullopt;
}

// A text of the descriptor at `offset` (a byte offset into it, 0 for none), blanks around it dropped.
std::string descriptor_text(std::span<const std::byte> d, size_t offset_at) {
  const uint32_t offset = layout::get_u32(d, offset_at);
  if (offset == 0 || offset >= d.size()) return {};
  std::string out;
  for (size_t i = offset; i < d.size() && d[i] != std::byte{0}; ++i) out.push_back(static_cast<char>(d[i]));
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

SysResult<std::string> disk_key(uint32_t disk_number) {
  auto opened = open_physical_drive(disk_number, DiskAccess::Query);
  if (!opened) return sys_fail(opened.error());
  std::array<std::byte, layout::property_query::kSize> query{};
  std::vector<std::byte> descriptor(1024);
  auto got = device_control(*opened, Ioctl::StorageQueryProperty, query, descriptor);
  if (!got) return sys_fail(got.error());
  if (*got < layout::device_descriptor::kHeaderSize) return sys_fail(win::kInvalidFunction);
  descriptor.resize(*got);
  std::vector<std::byte> geometry(256);
  auto measured = device_control(*opened, Ioctl::DiskGetDriveGeometryEx, {}, geometry);
  if (!measured) return sys_fail(measured.error());
  if (*measured < layout::geometry_ex::kMinSize) return sys_fail(win::kInvalidFunction);
  const std::string serial = descriptor_text(descriptor, layout::device_descriptor::kSerialNumberOffset);
  std::string key = "model " + descriptor_text(descriptor, layout::device_descriptor::kVendorIdOffset) + " " +
                    descriptor_text(descriptor, layout::device_descriptor::kProductIdOffset) + " size " +
                    std::to_string(layout::get_u64(geometry, layout::geometry_ex::kDiskSize));
  if (!serial.empty()) return "serial " + serial + " " + key;
  // Without a serial, what the disk itself carries: its partition table's signature or GUID.
  key += " style ";
  if (*measured >= layout::geometry_ex::kDiskId + 16) {
    key += std::to_string(layout::get_u32(geometry, layout::geometry_ex::kPartitionStyle)) + " id ";
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
      const auto b = static_cast<unsigned>(geometry[layout::geometry_ex::kDiskId + i]);
      key += kHex[b >> 4];
      key += kHex[b & 15];
    }
  } else {
    key += "unknown";
  }
  return key;
}

SysResult<PathLocation> locate_disk(uint32_t disk_number) {
  auto opened = open_physical_drive(disk_number, DiskAccess::Query);
  if (!opened) return sys_fail(opened.error());
  std::array<std::byte, layout::property_query::kSize> query{};
  std::vector<std::byte> descriptor(1024);
  auto got = device_control(*opened, Ioctl::StorageQueryProperty, query, descriptor);
  PathLocation out;
  if (!got || *got < layout::device_descriptor::kHeaderSize) return out;  // disks_known stays false
  const uint32_t bus = layout::get_u32(descriptor, layout::device_descriptor::kBusType);
  if (bus == kBusSpaces) return out;  // a pool over other disks, which it does not name here
  if (bus != kBusVirtual && bus != kBusFileBackedVirtual) {
    // Its own hardware, or a target across the network (iSCSI): no disk of this machine beneath it.
    out.disks_known = true;
    return out;
  }
  auto files = backing_files(opened->impl()->handle);
  if (!files) {
    // Reading the dependency may need read access to the disk.
    auto readable = open_physical_drive(disk_number, DiskAccess::Read);
    if (readable) files = backing_files(readable->impl()->handle);
  }
  if (!files) return out;
  for (const std::string& f : *files) {
    auto where = locate_path(f);
    if (!where || !where->disks_known) return out;
    for (uint32_t d : where->disks)
      if (d != disk_number && std::find(out.disks.begin(), out.disks.end(), d) == out.disks.end())
        out.disks.push_back(d);
  }
  std::sort(out.disks.begin(), out.disks.end());
  out.disks_known = true;
  return out;
}

}  // namespace velmora::platform
