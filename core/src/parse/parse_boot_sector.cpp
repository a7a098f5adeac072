/*
 * Recognises a volume's file system from its first sector and decodes the geometry, serial and
 * label into a BootSectorInfo. parse_boot_sector checks the size once, which lets the parsers
 * behind it read fixed offsets, then tries the NTFS and exFAT names before falling back to FAT.
 * Fields of the result lead to the next read: ntfs_record_offset locates the record for
 * parse_ntfs_volume_name, and fsinfo_sector locates the input of parse_fat32_fsinfo_free_clusters.
 * The caller does the reading; nothing is kept between calls.
 */
#include "parse/parse_boot_sector.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ntfs/ntfs_boot.h"
#include "ntfs/ntfs_record.h"
#include "util/le_bytes.h"

namespace velmora {

namespace {

bool text_at(std::span<const std::byte> b, size_t at, const char* text) {
  const size_t n = std::strlen(text);
  return at + n <= b.size() && std::memcmp(b.data() + at, text, n) == 0;
}
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::string fat_label(std::span<const std::byte> b, size_t at) {
  std::string label(reinterpret_cast<const char*>(b.data() + at), 11);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
  // Compared after trimming, so the space-padded 11-byte field "NO NAME    " matches too.
  if (label == "NO NAME") label.clear();
  return label;
}

Result<BootSectorInfo> parse_ntfs(std::span<const std::byte> b) {
  BootSectorInfo info;
  info.kind = FileSystemKind::Ntfs;
  info.filesystem = "NTFS";
  info.bytes_per_sector = le16(b, 0x0B);
  if (!power_of_two(info.bytes_per_sector) || info.bytes_per_sector < 256 || info.bytes_per_sector > 4096)
    return fail(CoreError::parse("NTFS 磁區大小異常"));
  const uint64_t cluster = ntfs_cluster_bytes(info.bytes_per_sector, byte_at(b, 0x0D));
  if (cluster == 0) return fail(CoreError::parse("NTFS 叢集大小異常"));
  info.bytes_per_cluster = static_cast<uint32_t>(cluster);
  info.total_sectors = le64(b, 0x28);
  info.mft_cluster = le64(b, 0x30);
  // Read as signed: a positive byte counts clusters, a negative one is a power of two in bytes.
  // 0xF6 is -10, so 2^10 = 1,024-byte records whatever the cluster size.
  const int8_t per_record = static_cast<int8_t>(byte_at(b, 0x40));
  uint64_t record = 0;
  if (per_record > 0) {
    record = uint64_t(per_record) * cluster;
  } else if (per_record < 0 && per_record >= -31) {
    record = uint64_t{1} << unsigned(-per_record);
  }
  // A byte of 0 or below -31 leaves record at 0, which power_of_two refuses here. The upper limit
  // also keeps the cast below lossless.
  if (!power_of_two(record) || record < 256 || record > 65536)
    return fail(CoreError::parse("NTFS 檔案記錄大小異常"));
  info.mft_record_size = static_cast<uint32_t>(record);
  info.serial64 = le64(b, 0x48);
  info.serial = static_cast<uint32_t>(info.serial64);
  return info;
}

Result<BootSectorInfo> parse_exfat(std::span<const std::byte> b) {
  BootSectorInfo info;
  info.kind = FileSystemKind::ExFat;
  info.filesystem = "exFAT";
  const uint8_t sector_shift = byte_at(b, 0x6C);
  const uint8_t cluster_shift = byte_at(b, 0x6D);
  // The shifts add up as int, so a large cluster_shift can't wrap: 9 + 200 = 209 is refused. The
  // limit of 25 allows clusters up to 32 MiB.
  if (sector_shift < 9 || sector_shift > 12 || sector_shift + cluster_shift > 25)
    return fail(CoreError::parse("exFAT 磁區或叢集大小異常"));
  info.bytes_per_sector = 1u << sector_shift;
  info.bytes_per_cluster = 1u << (sector_shift + cluster_shift);
  info.total_sectors = le64(b, 0x48);
  info.cluster_count = le32(b, 0x5C);
  info.serial = le32(b, 0x64);
  info.serial64 = info.serial;
  return info;
}

// FAT12/16/32 share the BIOS parameter block; which one it is follows from the cluster count, as Windows
// decides it, not from the informational type text.
Result<BootSectorInfo> parse_fat(std::span<const std::byte> b) {
  const uint32_t bps = le16(b, 0x0B);
  const uint32_t spc = byte_at(b, 0x0D);
  const uint32_t reserved = le16(b, 0x0E);
  const uint32_t fats = byte_at(b, 0x10);
  const uint32_t root_entries = le16(b, 0x11);
  const uint32_t total16 = le16(b, 0x13);
  const uint32_t fat16_size = le16(b, 0x16);
  const uint32_t total32 = le32(b, 0x20);
  const uint32_t fat32_size = le32(b, 0x24);
  const uint8_t jump = byte_at(b, 0);
  if (jump != 0xEB && jump != 0xE9) return fail(CoreError::parse("無法辨識的開機磁區"));
  // Besides rejecting non-FAT data, this keeps bps and spc non-zero for the divisions below.
  if (!power_of_two(bps) || bps < 512 || bps > 4096 || !power_of_two(spc) || spc > 128 || reserved == 0 ||
      fats == 0 || fats > 4)
    return fail(CoreError::parse("無法辨識的開機磁區"));
  const uint64_t total = total16 != 0 ? total16 : total32;
  const uint64_t fat_size = fat16_size != 0 ? fat16_size : fat32_size;
  // Directory entries take 32 bytes and a partly filled sector counts whole: 512 entries in
  // 512-byte sectors give 32 sectors, 1 entry gives 1.
  const uint64_t root_sectors = (uint64_t{root_entries} * 32 + bps - 1) / bps;
  const uint64_t meta = reserved + fats * fat_size + root_sectors;
  // meta < total must hold before cluster_count is computed, or the unsigned subtraction would
  // wrap.
  if (total == 0 || fat_size == 0 || meta >= total) return fail(CoreError::parse("FAT 參數異常"));
  BootSectorInfo info;
  info.bytes_per_sector = bps;
  info.bytes_per_cluster = bps * spc;
  info.total_sectors = total;
  info.cluster_count = (total - meta) / spc;
  // FAT32 has neither a 16-bit FAT size nor a fixed root directory. The cluster count then only
  // separates FAT12 (up to 4,084) from FAT16 (4,085 and more).
  const bool fat32 = fat16_size == 0 && root_entries == 0;
  if (fat32) {
    info.kind = FileSystemKind::Fat32;
    info.filesystem = "FAT32";
    info.fsinfo_sector = le16(b, 0x30);
    // 0x29 marks the serial and label fields as present; without it they keep their defaults, 0
    // and empty.
    if (byte_at(b, 0x42) == 0x29) {
      info.serial = le32(b, 0x43);
      info.label = fat_label(b, 0x47);
    }
  } else {
    info.kind = info.cluster_count < 4085 ? FileSystemKind::Fat12 : FileSystemKind::Fat16;
    info.filesystem = "FAT";
    if (byte_at(b, 0x26) == 0x29) {
      info.serial = le32(b, 0x27);
      info.label = fat_label(b, 0x2B);
    }
  }
  info.serial64 = info.serial;
  return info;
}

}  // namespace

Result<BootSectorInfo> parse_boot_sector(std::span<const std::byte> sector) {
  if (sector.size() < 512) return fail(CoreError::parse("開機磁區不足 512 bytes"));
  if (text_at(sector, 3, "NTFS    ")) return parse_ntfs(sector);
  if (text_at(sector, 3, "EXFAT   ")) return parse_exfat(sector);
  // Checked after the two names, so NTFS and exFAT sectors are accepted without this end mark;
  // FAT, which has no name test, needs it.
  if (sector[510] != std::byte{0x55} || sector[511] != std::byte{0xAA})
    return fail(CoreError::parse("無法辨識的開機磁區"));
  return parse_fat(sector);
}

uint64_t ntfs_record_offset(const BootSectorInfo& info, uint32_t n) {
  // n is widened before multiplying so the product can't wrap at 32 bits. With mft_cluster 4,
  // 4,096-byte clusters and 1,024-byte records, record 3 is at 16,384 + 3,072 = 19,456.
  return info.mft_cluster * info.bytes_per_cluster + uint64_t{n} * info.mft_record_size;
}

Result<std::u16string> parse_ntfs_volume_name(std::span<const std::byte> record_bytes) {
  std::vector<std::byte> record(record_bytes.begin(), record_bytes.end());
  auto value = resident_attribute_value(record, kAttrVolumeName);
  if (!value) return fail(std::move(value).error());
  // Two layers: the outer one carries a damaged record's error, the inner one is empty when the
  // record has no name attribute.
  if (!*value) return std::u16string{};
  const std::span<const std::byte> v = **value;
  // An odd size would make the copy below overrun the string: 5 bytes give 2 units, room for 4.
  if (v.size() % 2 != 0) return fail(CoreError::parse("$Volume 名稱長度不是偶數"));
  std::u16string name(v.size() / 2, u'\0');
  std::memcpy(name.data(), v.data(), v.size());
  return name;
}

std::optional<uint32_t> parse_fat32_fsinfo_free_clusters(std::span<const std::byte> sector) {
  if (sector.size() < 512) return std::nullopt;
  if (le32(sector, 0) != 0x41615252 || le32(sector, 484) != 0x61417272) return std::nullopt;
  const uint32_t free = le32(sector, 488);
  if (free == 0xFFFFFFFF) return std::nullopt;
  return free;
}

}  // namespace velmora
