#include "ntfs/ntfs_boot.h"

#include <limits>
#include <string>

#include "ntfs/ntfs_bytes.h"
#include "util/utf.h"

namespace velmora {

uint32_t ntfs_cluster_bytes(uint32_t bytes_per_sector, uint8_t sectors_per_cluster) {
  if (bytes_per_sector == 0 || sectors_per_cluster == 0) return 0;
  uint64_t sectors = sectors_per_cluster;
  if (sectors_per_cluster > 0x80) {
    const unsigned shift = 256u - sectors_per_cluster;  // 1 to 127
    // Any shift that reaches past the largest cluster is refused before it can overflow.
    if (shift > 31) return 0;
    sectors = uint64_t{1} << shift;
  }
  const uint64_t bytes = sectors * bytes_per_sector;
  if (!ntfs::is_power_of_two(sectors) || bytes > kNtfsMaxClusterBytes) return 0;
  return static_cast<uint32_t>(bytes);
}

bool is_bitlocker_boot_sector(std::span<const std::byte> sector) {
  static constexpr char kOem[] = "-FVE-FS-";
  if (sector.size() < 512) return false;
  for (size_t i = 0; i < 8; ++i)
    if (ntfs::byte_at(sector, 3 + i) != static_cast<uint8_t>(kOem[i])) return false;
  return true;
}

Result<NtfsBootSector> parse_boot_sector(std::span<const std::byte> bytes, uint64_t starting_offset) {
  if (bytes.size() < 512) return fail(CoreError::parse("Boot Sector 不足 512 bytes"));
  static constexpr char kOem[] = "NTFS    ";
  const auto oem = bytes.subspan(3, 8);
  for (size_t i = 0; i < 8; ++i) {
    if (ntfs::byte_at(oem, i) != static_cast<uint8_t>(kOem[i])) {
      const std::string_view oem_text(reinterpret_cast<const char*>(oem.data()), oem.size());
      return fail(CoreError::parse("不是 NTFS 磁碟區 (OEM ID = " + utf8_lossy(oem_text) + ")"));
    }
  }
  NtfsBootSector bs;
  bs.bytes_per_sector = ntfs::le16(bytes, 11);
  const uint8_t cluster_byte = ntfs::byte_at(bytes, 13);
  if (bs.bytes_per_sector == 0 || cluster_byte == 0) {
    return fail(CoreError::parse("Boot Sector 的磁區/叢集參數為 0 — 已損毀"));
  }
  if (!ntfs::is_power_of_two(bs.bytes_per_sector) || bs.bytes_per_sector < 256 ||
      bs.bytes_per_sector > 4096) {
    return fail(CoreError::parse("Boot Sector 的磁區大小 " + std::to_string(bs.bytes_per_sector) +
                                 " bytes 不合理 — 已損毀"));
  }
  bs.bytes_per_cluster = ntfs_cluster_bytes(bs.bytes_per_sector, cluster_byte);
  if (bs.bytes_per_cluster == 0) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string shown = {'0', 'x', kHex[cluster_byte >> 4], kHex[cluster_byte & 15]};
    return fail(CoreError::parse("Boot Sector 的叢集大小參數 " + shown + " 不合理 — 已損毀"));
  }
  bs.sectors_per_cluster = bs.bytes_per_cluster / bs.bytes_per_sector;
  bs.total_sectors = ntfs::le64(bytes, 40);
  bs.mft_cluster = ntfs::le64(bytes, 48);
  bs.mirror_cluster = ntfs::le64(bytes, 56);
  bs.clusters_per_record = static_cast<int8_t>(ntfs::byte_at(bytes, 64));
  bs.starting_offset = starting_offset;

  uint64_t record_size = 0;
  if (bs.clusters_per_record > 0) {
    record_size = static_cast<uint64_t>(bs.bytes_per_cluster) * static_cast<uint64_t>(bs.clusters_per_record);
  } else {
    const int shift = -static_cast<int>(bs.clusters_per_record);
    if (shift > 31) {
      return fail(CoreError::parse("Boot Sector 的 MFT 記錄大小參數 " +
                                   std::to_string(static_cast<int>(bs.clusters_per_record)) +
                                   " 不合理 — 已損毀"));
    }
    record_size = uint64_t{1} << shift;
  }
  if (!ntfs::is_power_of_two(record_size) || record_size < 256 || record_size > 65536 ||
      record_size < bs.bytes_per_sector) {
    return fail(CoreError::parse("MFT 記錄大小 " + std::to_string(record_size) + " bytes 不合理 — 已損毀"));
  }
  bs.record_size = static_cast<uint32_t>(record_size);

  // The table's disk offset must be computable without wrapping around.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (starting_offset > kMax - record_size ||
      bs.mft_cluster > (kMax - starting_offset - record_size) / bs.bytes_per_cluster) {
    return fail(CoreError::parse("Boot Sector 的 $MFT 位置超出範圍 — 已損毀"));
  }
  return bs;
}

}  // namespace velmora
