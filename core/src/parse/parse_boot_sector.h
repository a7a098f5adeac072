// File-system boot sectors (NTFS, FAT12/16, FAT32, exFAT) and the few structures next to them that name a
// volume: the NTFS $Volume record's name and the FAT32 FSInfo free-cluster count. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "error/core_error.h"

namespace velmora {

enum class FileSystemKind : uint8_t { Ntfs, Fat12, Fat16, Fat32, ExFat };

struct BootSectorInfo {
  FileSystemKind kind = FileSystemKind::Ntfs;
  // The name Windows reports: "NTFS", "FAT" (FAT12 and FAT16), "FAT32", "exFAT".
  std::string filesystem;
  // The boot sector's label bytes with trailing blanks removed; empty for NTFS and exFAT (their label lives
  // elsewhere) and for FAT's "NO NAME".
  std::string label;
  uint32_t serial = 0;    // the volume serial Windows reports (NTFS: the low 32 bits)
  uint64_t serial64 = 0;  // NTFS's full 64-bit serial; equal to `serial` otherwise
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint64_t total_sectors = 0;
  uint64_t mft_cluster = 0;      // NTFS
  uint32_t mft_record_size = 0;  // NTFS, 256 to 65,536 bytes
  uint32_t fsinfo_sector = 0;    // FAT32, 0 when absent
  uint64_t cluster_count = 0;    // FAT and exFAT data clusters
};

// Recognises the boot sector in the first bytes of a volume. Fails with a Parse error for anything else,
// which callers report as an unrecognised (RAW) volume.
Result<BootSectorInfo> parse_boot_sector(std::span<const std::byte> sector);

// Byte offset, from the volume start, of NTFS master-file-table record `n` (records 0 to 15 are always
// contiguous at the start of the table).
uint64_t ntfs_record_offset(const BootSectorInfo& info, uint32_t n);

constexpr uint32_t kNtfsVolumeRecord = 3;

// The $VOLUME_NAME attribute of the $Volume record (record 3). The record is fixed up in a copy; an absent
// name attribute gives an empty name.
Result<std::u16string> parse_ntfs_volume_name(std::span<const std::byte> record);

// Free clusters from a FAT32 FSInfo sector; nothing when its signatures are missing or the count is unknown.
std::optional<uint32_t> parse_fat32_fsinfo_free_clusters(std::span<const std::byte> sector);

}  // namespace velmora
