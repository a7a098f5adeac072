// Physical disks 0 to 31: identity, bus, geometry, solid-state flag and optional health report; the
// partition style of one disk; and open_disk_source, the way every job opens a disk for reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/device_read.h"
#include "disk/smart.h"
#include "error/core_error.h"
#include "parse/parse_partitions.h"

namespace velmora {

constexpr uint32_t kMaxPhysicalDisks = 32;

struct PhysicalDisk {
  uint32_t index = 0;
  std::string device_path;
  std::string model;
  std::string serial;
  std::string firmware;
  std::string bus_type;  // empty when the descriptor cannot be read
  uint64_t size_bytes = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_physical_sector = 0;
  uint64_t total_sectors = 0;
  bool removable = false;
  bool is_ssd = false;
  std::optional<SmartReport> smart;

  bool operator==(const PhysicalDisk&) const = default;
};

// Partition styles.
inline constexpr std::string_view kStyleMbr = "MBR";
inline constexpr std::string_view kStyleGpt = "GPT";
inline constexpr std::string_view kStyleGptBadHeader = "GPT (標頭損毀)";
inline constexpr std::string_view kStyleGptBadEntries = "GPT (項目表參數異常)";
// The primary table failed its checksums and the backup table stands in for it; the count is the backup's.
inline constexpr std::string_view kStyleGptBackup = "GPT (主要分割表損毀，已改用備份)";
// A header holds but its entry array does not match its checksum, and no backup stands in.
inline constexpr std::string_view kStyleGptBadEntryArray = "GPT (項目表損毀)";
inline constexpr std::string_view kStyleRaw = "RAW / 無分割表";

struct PartitionInfo {
  std::string style;
  uint64_t partition_count = 0;  // 0 for every style but "MBR" and "GPT"

  bool operator==(const PartitionInfo&) const = default;
};

// Bounds on the GPT entry array taken from a header before anything is read.
constexpr uint32_t kMaxGptEntries = 4096;
constexpr uint32_t kMinGptEntrySize = 16;
constexpr uint32_t kMaxGptEntrySize = 4096;

// Every disk among 0 to 31 that opens, in number order. Never fails.
std::vector<PhysicalDisk> list_physical_disks(bool with_smart);

Result<PartitionInfo> read_partition_table(uint32_t disk_number);

// The partitions the table of the open disk names, as byte extents on it (partition_extents); empty when it
// has none or its table cannot be read.
std::vector<PartitionExtent> disk_partition_extents(DiskSource& source);

// A text inside a storage descriptor: from `offset` to the first NUL, lossy UTF-8, trimmed. Offset 0, an
// offset past the buffer, or a missing NUL give empty text.
std::string descriptor_string(std::span<const std::byte> buffer, uint32_t offset);

// "ata", "usb", "raid", "sas", "sata", "sd", "nvme", or "unknown" for any other BusType number.
std::string_view bus_type_name(uint32_t bus_type);

// The descriptor fields of one disk, from an IOCTL_STORAGE_QUERY_PROPERTY answer.
struct DescriptorFields {
  std::string model;
  std::string serial;
  std::string firmware;
  std::string bus_type;
  bool removable = false;
};
// Nothing when the answer is shorter than the 40-byte descriptor header.
std::optional<DescriptorFields> parse_storage_descriptor(std::span<const std::byte> answer);

// What the alignment and geometry queries gave (absent when a query failed).
struct SectorQueries {
  std::optional<uint32_t> logical;   // BytesPerLogicalSector
  std::optional<uint32_t> physical;  // BytesPerPhysicalSector
  std::optional<uint32_t> geometry;  // the geometry's BytesPerSector
};
struct SectorSizes {
  uint32_t logical = 0;
  uint32_t physical = 0;
};
SectorSizes resolve_sector_sizes(const SectorQueries& q);

// Reads `count` sectors from `lba`; the bytes that came back (possibly fewer than asked).
using SectorReader = std::function<Result<std::vector<std::byte>>(uint64_t lba, uint32_t count)>;
// The partition style of a disk whose sectors `read` returns, in the disk's own sector size; the backup GPT
// is looked for in its last sector (`disk_sectors`, 0 when unknown) and where the primary header says.
Result<PartitionInfo> partition_info_from(const SectorReader& read, uint32_t sector_size,
                                          uint64_t disk_sectors = 0);

// The style names a table that is damaged (a GPT whose primary or both copies fail their checks).
bool partition_table_damaged(std::string_view style);

// The geometry's partition styles; unknown when the query did not answer them.
constexpr uint32_t kPartitionStyleMbr = 0;
constexpr uint32_t kPartitionStyleGpt = 1;
constexpr uint32_t kPartitionStyleRaw = 2;
constexpr uint32_t kPartitionStyleUnknown = 3;

// What tells a disk apart from another that later takes its number (a stick pulled and put back, disks that
// came up in another order), also a twin of the same model and size without a serial: the descriptor's
// serial and model and the disk's size, and what the disk itself carries, its partition table's disk
// signature or GUID and the serial in the boot sector where the source was read.
struct DiskIdentity {
  uint32_t index = 0;
  std::string serial;
  std::string model;
  uint64_t size_bytes = 0;
  uint32_t partition_style = kPartitionStyleUnknown;
  std::array<uint8_t, 16> disk_id{};  // the MBR signature in its first four bytes, or the GPT disk GUID
  uint64_t volume_offset = 0;         // where the boot sector below was looked for
  std::optional<uint64_t> volume_serial;

  bool operator==(const DiskIdentity&) const = default;
  // The same disk by everything it shows, whatever number it has now.
  bool same_disk(const DiskIdentity& other) const;
};

// The identity of a listed disk, its boot sector looked for at `volume_offset` (0 for a whole disk).
DiskIdentity identity_of(const PhysicalDisk& disk, uint64_t volume_offset = 0);
// The identities of `numbers`, in that order, from one look at the disk list; a disk that is not there gets
// an identity with its number alone.
std::vector<DiskIdentity> disk_identities(const std::vector<uint32_t>& numbers, uint64_t volume_offset = 0);
// Why one of `expected` cannot be taken for the disk now at its number: it is another disk (`twin` empty),
// or another disk present now shows all the same (`twin` is its number), so that the two could have changed
// places unseen.
struct DiskChange {
  uint32_t index = 0;
  std::optional<uint32_t> twin;
};
// The first of `expected` that is not confirmed, or nothing when every one is.
std::optional<DiskChange> changed_disk(const std::vector<DiskIdentity>& expected);

// Opens disk `n` for synchronous reads with its size and sector size from the physical-disk list (size 0 and
// sector size 512 when the disk is missing from the list).
Result<DiskSource> open_disk_source(uint32_t disk_number);

}  // namespace velmora
