/*
 * Walks the system's NUL-separated list of drive roots and fills one record per root. Only a
 * failure to get that list fails the whole call; a query that fails for one volume leaves fallback
 * values in its record. Name buffers are cut and trimmed to text, and the extent block goes
 * through a parser that accepts or rejects it as a whole, so a block cut short adds no disks.
 */
#include "disk/volumes.h"

#include <algorithm>
#include <array>

#include "disk/device_read.h"
#include "platform/platform.h"
#include "platform/win_layouts.h"

namespace velmora {

namespace {

// Each root such as "C:\" takes four units with its NUL, so 26 letters need 104 plus a final NUL.
constexpr size_t kDriveStringUnits = 512;
// Room for the header and eleven extents; a volume with more leaves its disks unknown.
constexpr size_t kExtentsBufferBytes = 288;

}  // namespace

// Cutting at the NUL comes before trimming: in "DATA \0junk" the space ends the text only once the
// NUL and the junk are gone.
std::string wide_buffer_text(std::u16string_view buffer) {
  const size_t nul = buffer.find(u'\0');
  if (nul != std::u16string_view::npos) buffer = buffer.substr(0, nul);
  // The White_Space characters are all single UTF-16 units.
  while (!buffer.empty() && is_unicode_white_space(buffer.front())) buffer.remove_prefix(1);
  while (!buffer.empty() && is_unicode_white_space(buffer.back())) buffer.remove_suffix(1);
  return utf16_to_utf8_lossy(buffer);
}

std::string_view drive_type_name(uint32_t type) {
  switch (type) {
    case 2:
      return "removable";
    case 3:
      return "fixed";
    case 4:
      return "remote";
    case 5:
      return "cdrom";
    case 6:
      return "ramdisk";
    default:
      return "unknown";
  }
}

std::optional<std::vector<DiskExtent>> parse_disk_extents(std::span<const std::byte> bytes) {
  namespace L = platform::layout::disk_extents;
  // Without this check the subtraction below would wrap for a short block. With 288 bytes, (288 -
  // 8) / 24 rounds down to 11 extents, so a partial one does not count.
  if (bytes.size() < L::kFirstExtent) return std::nullopt;
  const uint32_t count = platform::layout::get_u32(bytes, L::kNumberOfDiskExtents);
  // The count comes from the driver; it must fit in what was written before it drives the loop.
  if (count > (bytes.size() - L::kFirstExtent) / L::kExtentSize) return std::nullopt;
  std::vector<DiskExtent> extents;
  extents.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = L::kFirstExtent + size_t{i} * L::kExtentSize;
    DiskExtent e;
    e.disk_number = platform::layout::get_u32(bytes, at + L::kDiskNumber);
    e.starting_offset = platform::layout::get_u64(bytes, at + L::kStartingOffset);
    e.length = platform::layout::get_u64(bytes, at + L::kExtentLength);
    extents.push_back(e);
  }
  return extents;
}

Result<std::vector<VolumeInfo>> enumerate_volumes() {
  auto roots = platform::logical_drive_strings(kDriveStringUnits);
  if (!roots) return fail(CoreError::win32("GetLogicalDriveStringsW", roots.error()));

  std::vector<VolumeInfo> volumes;
  std::u16string_view rest = *roots;
  while (!rest.empty()) {
    const size_t nul = rest.find(u'\0');
    const std::u16string_view unit_root = rest.substr(0, nul);
    // npos + 1 wraps to 0, so without this case a last root lacking its NUL would be read again
    // forever.
    rest = nul == std::u16string_view::npos ? std::u16string_view{} : rest.substr(nul + 1);
    if (unit_root.empty()) continue;

    VolumeInfo v;
    v.root = utf16_to_utf8_lossy(unit_root);
    // The view below points into this string, so it must outlive the calls that take the root.
    const std::u16string wide = to_wide_path(v.root);
    // The platform calls take the root without its terminating NUL.
    const std::u16string_view wroot(wide.data(), wide.size() - 1);

    if (auto info = platform::volume_information(wroot)) {
      v.label = wide_buffer_text(info->name_buffer);
      v.filesystem = wide_buffer_text(info->filesystem_buffer);
      v.serial = info->serial;
      v.is_raw = v.filesystem == "RAW";
    } else {
      v.filesystem = "RAW";
      v.is_raw = true;
    }
    v.drive_type = std::string(drive_type_name(platform::drive_type(wroot)));
    if (auto space = platform::disk_free_space(wroot)) {
      v.total_bytes = space->total_bytes;
      v.free_bytes = space->free_bytes;
      v.free_known = true;
    }
    v.letter = v.root;
    while (!v.letter.empty() && v.letter.back() == '\\') v.letter.pop_back();

    if (auto dev = platform::open_volume_for_query(v.letter)) {
      std::array<std::byte, kExtentsBufferBytes> out{};
      auto written = platform::device_control(*dev, platform::Ioctl::VolumeGetVolumeDiskExtents, {}, out);
      if (written) {
        // Clamps the reported size so that the parser's span cannot reach past the array.
        const size_t n = std::min<size_t>(*written, out.size());
        if (auto extents = parse_disk_extents(std::span<const std::byte>(out.data(), n))) {
          // A disk that holds two extents of the volume is listed twice.
          for (const auto& e : *extents) v.physical_disks.push_back(e.disk_number);
          // A block with count 0 parses to an empty list, on which front() would be undefined.
          if (!extents->empty()) v.starting_offset = extents->front().starting_offset;
        }
      }
    }
    volumes.push_back(std::move(v));
  }
  return volumes;
}

}  // namespace velmora
