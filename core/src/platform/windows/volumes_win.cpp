// Drive-letter volumes: roots, volume information, drive type and free space.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_api.h"

namespace velmora::platform {

using windows::last_error_or;

namespace {
constexpr size_t kVolumeNameUnits = MAX_PATH + 1;  // 261
constexpr size_t kFileSystemNameUnits = 64;

const wchar_t* as_wide(const std::wstring& s) { return s.c_str(); }
}  // namespace

SysResult<std::u16string> logical_drive_strings(size_t units) {
  // Keeps the size within 1 to 65535 units, so the buffer is never empty and the cast to DWORD
  // loses nothing.
  if (units == 0 || units > 0xFFFF) return sys_fail(win::kInvalidParameter);
  std::vector<wchar_t> buffer(units, L'\0');
  SetLastError(0);
  const DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(units), buffer.data());
  if (n == 0) return sys_fail(last_error_or(win::kInvalidFunction));
  // A result larger than the buffer is the size it would need: the call wrote nothing.
  if (n > units) return std::u16string{};
  // The roots stay separated by NULs, which n counts: drives C and D give "C:\", NUL, "D:\", NUL,
  // so 8 units.
  return std::u16string(buffer.begin(), buffer.begin() + n);
}

SysResult<VolumeInformation> volume_information(std::u16string_view root) {
  // The view need not end in a NUL, so the call gets a terminated copy that lives until the
  // function returns.
  const std::wstring wroot = windows::wide_z(root);
  std::vector<wchar_t> name(kVolumeNameUnits, L'\0');
  std::vector<wchar_t> fs(kFileSystemNameUnits, L'\0');
  DWORD serial = 0, max_component = 0, flags = 0;
  if (!GetVolumeInformationW(as_wide(wroot), name.data(), static_cast<DWORD>(name.size()), &serial,
                             &max_component, &flags, fs.data(), static_cast<DWORD>(fs.size()))) {
    return sys_fail(last_error_or(win::kNotReady));
  }
  VolumeInformation info;
  // Both buffers are copied at full size, 261 and 64 units, with the NULs after the text. Readers
  // must stop at the first NUL.
  info.name_buffer.assign(name.begin(), name.end());
  info.filesystem_buffer.assign(fs.begin(), fs.end());
  info.serial = serial;
  return info;
}

// Has no error path: a root that cannot be used comes back as one of GetDriveTypeW's own type
// values.
uint32_t drive_type(std::u16string_view root) {
  const std::wstring wroot = windows::wide_z(root);
  return GetDriveTypeW(as_wide(wroot));
}

SysResult<FreeSpace> disk_free_space(std::u16string_view root) {
  const std::wstring wroot = windows::wide_z(root);
  ULARGE_INTEGER total{}, free_total{};
  // The skipped argument is the space available to the calling user, which quotas can lower;
  // free_total counts all free bytes of the volume.
  if (!GetDiskFreeSpaceExW(as_wide(wroot), nullptr, &total, &free_total))
    return sys_fail(last_error_or(win::kNotReady));
  return FreeSpace{total.QuadPart, free_total.QuadPart};
}

}  // namespace velmora::platform
