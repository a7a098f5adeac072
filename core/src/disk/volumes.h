// The drive-letter volumes of the machine, each with the physical disks it lies on and where it starts.
// Needs no administrator rights: volumes are opened only to ask for their disk extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"
#include "util/utf.h"

namespace velmora {

struct VolumeInfo {
  std::string root;        // "C:\" as the system lists it
  std::string letter;      // "C:": the root without its trailing backslashes
  std::string label;       // trimmed; empty when the volume information cannot be read
  std::string filesystem;  // trimmed; "RAW" when the volume information cannot be read
  uint32_t serial = 0;
  std::string drive_type;  // "removable", "fixed", "remote", "cdrom", "ramdisk" or "unknown"
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;               // the volume's free bytes, not the caller's quota
  bool free_known = false;               // the system told the free space (and the total); 0 above otherwise
  std::vector<uint32_t> physical_disks;  // one per extent, in extent order; empty when unknown
  uint64_t starting_offset = 0;          // first extent's byte offset on its disk; 0 when unknown
  bool is_raw = false;

  bool operator==(const VolumeInfo&) const = default;
};

// Every volume with a drive letter, in the order the system lists the roots.
Result<std::vector<VolumeInfo>> enumerate_volumes();

// A fixed UTF-16 buffer as text: the units up to the first NUL (or all of them), decoded with unpaired
// surrogates replaced by U+FFFD, trimmed of leading and trailing white space.
std::string wide_buffer_text(std::u16string_view buffer);

// GetDriveTypeW's answer as the record names it.
std::string_view drive_type_name(uint32_t type);

// The extents of a VOLUME_DISK_EXTENTS block of which `bytes` holds what the driver wrote.
struct DiskExtent {
  uint32_t disk_number = 0;
  uint64_t starting_offset = 0;
  uint64_t length = 0;
};
// Nothing when the block is too short for its header or for the extents its count announces.
std::optional<std::vector<DiskExtent>> parse_disk_extents(std::span<const std::byte> bytes);

}  // namespace velmora
