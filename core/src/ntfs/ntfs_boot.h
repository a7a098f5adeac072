// The NTFS boot sector: the volume geometry the master-file-table reader needs.
#pragma once

#include <cstdint>
#include <span>

#include "error/core_error.h"

namespace velmora {

// The largest cluster NTFS formats (Windows 10 and later, `format /A:2M`).
constexpr uint32_t kNtfsMaxClusterBytes = 2 * 1024 * 1024;

// Bytes per cluster that the boot sector's sectors-per-cluster byte (offset 13) gives with sectors of
// `bytes_per_sector`. A byte up to 0x80 counts sectors; one above it is a negative power of two, the way
// Windows writes clusters of more than 128 sectors: 2^(256 - byte) sectors (0xF8: 256 sectors, 128 KiB of
// 512-byte sectors; 0xF4: 4,096 sectors, 2 MiB). 0 when the byte makes no sense: zero, a sector count that is
// not a power of two, or a cluster larger than kNtfsMaxClusterBytes. Every reader of an NTFS boot sector
// takes the cluster size from here.
uint32_t ntfs_cluster_bytes(uint32_t bytes_per_sector, uint8_t sectors_per_cluster);

struct NtfsBootSector {
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;  // decoded: sectors in one cluster, not the byte as it lies on the disk
  uint32_t bytes_per_cluster = 0;
  uint64_t total_sectors = 0;  // sectors of the volume as the boot sector states them (0 when unknown)
  uint64_t mft_cluster = 0;    // first cluster of the master file table, counted from the volume's start
  uint64_t mirror_cluster =
      0;  // first cluster of $MFTMirr, the copy of the table's first records (unchecked)
  int8_t clusters_per_record = 0;
  uint32_t record_size = 0;      // bytes per master-file-table record
  uint64_t starting_offset = 0;  // byte offset of the volume on its physical disk

  // Byte offset on the disk of the table's first record.
  uint64_t mft_offset() const { return starting_offset + mft_cluster * bytes_per_cluster; }
};

// The first sector of a volume that BitLocker encrypts (OEM id "-FVE-FS-"): the file system inside can be
// read only once Windows has unlocked the volume, and then only through the volume, never through its disk.
bool is_bitlocker_boot_sector(std::span<const std::byte> sector);

// Parses sector 0 of an NTFS volume. Every number that later sizes a read is checked here, so a damaged
// boot sector ends as a Parse error instead of an absurd read.
Result<NtfsBootSector> parse_boot_sector(std::span<const std::byte> bytes, uint64_t starting_offset);

}  // namespace velmora
