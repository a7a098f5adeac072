// Partition tables read from raw sectors: the MBR's four primary entries and the GPT header and entry array.
// Pure functions over bytes; every number taken from the disk is bounded before it sizes anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/core_error.h"

namespace velmora {

constexpr size_t kMbrSize = 512;
constexpr uint8_t kMbrTypeGptProtective = 0xEE;

// One of the four primary entries of a master boot record.
struct MbrEntry {
  uint8_t status = 0;  // 0x80 active
  uint8_t type = 0;    // 0 unused
  uint32_t first_lba = 0;
  uint32_t sector_count = 0;
  bool used() const { return type != 0; }
};

struct Mbr {
  std::array<MbrEntry, 4> entries{};
  // An entry of type 0xEE: the disk carries a GPT.
  bool has_protective_entry() const;
};

// Bytes 510 and 511 hold 0x55 0xAA.
bool has_boot_signature(std::span<const std::byte> sector);

// The four entries of sector 0. Fails when fewer than 512 bytes are given or the 55 AA signature is missing.
Result<Mbr> parse_mbr(std::span<const std::byte> sector);

// Extended-partition containers (0x05, 0x0F, 0x85): they hold logical partitions, not a file system.
bool is_extended_partition_type(uint8_t type);

constexpr size_t kGptHeaderMinSize = 92;
constexpr uint32_t kGptMaxEntryCount = 4096;
constexpr uint32_t kGptMinEntrySize = 16;
constexpr uint32_t kGptMaxEntrySize = 4096;

using Guid = std::array<std::byte, 16>;

struct GptHeader {
  uint32_t revision = 0;
  uint32_t header_size = 0;
  uint64_t current_lba = 0;
  uint64_t backup_lba = 0;
  uint64_t first_usable_lba = 0;
  uint64_t last_usable_lba = 0;
  Guid disk_guid{};
  uint64_t entries_lba = 0;
  uint32_t entry_count = 0;
  uint32_t entry_size = 0;
};

// The header in LBA 1. Fails when fewer than 92 bytes are given or the first eight are not "EFI PART".
// The entry-array parameters are returned as read; check them with gpt_entry_table_sane before use.
Result<GptHeader> parse_gpt_header(std::span<const std::byte> sector);

// Entry size 16 to 4,096 bytes and entry count 1 to 4,096, so the array is at most 16 MiB.
bool gpt_entry_table_sane(const GptHeader& header);

// Bytes the entry array occupies (count x size); 0 when the parameters are not sane.
uint64_t gpt_entry_table_bytes(const GptHeader& header);

struct GptEntry {
  Guid type_guid{};
  Guid unique_guid{};
  uint64_t first_lba = 0;
  uint64_t last_lba = 0;
  uint64_t attributes = 0;
  std::u16string name;  // up to the first NUL unit
  // A type GUID that is not all zero.
  bool used() const;
};

// Every entry of the array whose 16-byte type GUID lies wholly inside `bytes`, in array order, stopping at
// the first that does not. Fails when the header's parameters are not sane.
Result<std::vector<GptEntry>> parse_gpt_entries(std::span<const std::byte> bytes, const GptHeader& header);

// Reads `count` sectors from `lba`: the bytes that came back (fewer when the disk ends), or the read's error.
using GptSectorReader = std::function<Result<std::vector<std::byte>>(uint64_t lba, uint32_t count)>;

// Why the primary GPT (the header in LBA 1 and the entry array it names) could not be used.
enum class GptFault : uint8_t {
  None,
  NoHeader,        // fewer than 92 bytes, or no "EFI PART"
  BadParameters,   // entry count or size past the bounds of gpt_entry_table_sane
  HeaderChecksum,  // the header's CRC32, its size or its own LBA do not hold
  EntriesChecksum  // the entry array does not match the header's CRC32 of it, or could not be read
};

struct GptTable {
  GptHeader header;
  std::vector<GptEntry> entries;
};

struct GptRead {
  GptFault primary = GptFault::None;
  // The table in use: the primary one when it passes every check, else the backup one when it does (its
  // header in the disk's last LBA, or where the primary header says); nothing when neither does.
  std::optional<GptTable> table;
  bool from_backup = false;
};

// The disk's GPT as a system reads it: each header must hold its signature, its CRC32 and its own LBA, and
// its entry array must match the header's CRC32 of it. `disk_sectors` is 0 when the disk's size is unknown.
// The primary header's read error is returned; so is its entry array's when no backup can stand in.
Result<GptRead> read_gpt(const GptSectorReader& read, uint32_t sector_size, uint64_t disk_sectors);

// Where a partition lies on its disk, in bytes.
struct PartitionExtent {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const PartitionExtent&) const = default;
};

// The bytes of a partition of `sector_count` sectors from `first_lba` that lie on a disk of `disk_bytes`: a
// partition reaching past the disk's end is cut there. Nothing when it is empty or starts at or past the end,
// so no entry, however damaged, names a range off the disk or one whose end wraps.
std::optional<PartitionExtent> partition_extent_on_disk(uint64_t first_lba, uint64_t sector_count,
                                                        uint32_t sector_size, uint64_t disk_bytes);
// The same for the two kinds of entry; a GPT entry whose last LBA lies before its first names nothing.
std::optional<PartitionExtent> partition_extent_on_disk(const MbrEntry& entry, uint32_t sector_size,
                                                        uint64_t disk_bytes);
std::optional<PartitionExtent> partition_extent_on_disk(const GptEntry& entry, uint32_t sector_size,
                                                        uint64_t disk_bytes);

// Every partition the disk's table names, as extents on a disk of `disk_bytes` (cut at its end), in table
// order: the used entries of its GPT (the backup table when the primary one fails its checks), else the used
// primary entries of its MBR that are not extended containers. Empty for a disk without a table and for a
// GPT neither copy of which holds. `read` gives sectors of `sector_size` bytes.
std::vector<PartitionExtent> partition_extents(const GptSectorReader& read, uint32_t sector_size,
                                               uint64_t disk_bytes);

}  // namespace velmora
