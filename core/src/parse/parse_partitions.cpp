#include "parse/parse_partitions.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/crc32.h"
#include "util/le_bytes.h"

namespace velmora {

bool Mbr::has_protective_entry() const {
  return std::any_of(entries.begin(), entries.end(),
                     [](const MbrEntry& e) { return e.type == kMbrTypeGptProtective; });
}

bool has_boot_signature(std::span<const std::byte> sector) {
  return sector.size() >= kMbrSize && sector[510] == std::byte{0x55} && sector[511] == std::byte{0xAA};
}

Result<Mbr> parse_mbr(std::span<const std::byte> sector) {
  if (sector.size() < kMbrSize) return fail(CoreError::parse("MBR 不足 512 bytes"));
  if (!has_boot_signature(sector)) return fail(CoreError::parse("MBR 缺少 55 AA 簽章"));
  Mbr mbr;
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = 446 + 16 * i;
    MbrEntry& e = mbr.entries[i];
    e.status = static_cast<uint8_t>(sector[at]);
    e.type = static_cast<uint8_t>(sector[at + 4]);
    e.first_lba = le32(sector, at + 8);
    e.sector_count = le32(sector, at + 12);
  }
  return mbr;
}

bool is_extended_partition_type(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

Result<GptHeader> parse_gpt_header(std::span<const std::byte> sector) {
  if (sector.size() < kGptHeaderMinSize) return fail(CoreError::parse("GPT 標頭不足 92 bytes"));
  if (std::memcmp(sector.data(), "EFI PART", 8) != 0)
    return fail(CoreError::parse("GPT 標頭缺少 EFI PART 簽章"));
  GptHeader h;
  h.revision = le32(sector, 8);
  h.header_size = le32(sector, 12);
  h.current_lba = le64(sector, 24);
  h.backup_lba = le64(sector, 32);
  h.first_usable_lba = le64(sector, 40);
  h.last_usable_lba = le64(sector, 48);
  std::memcpy(h.disk_guid.data(), sector.data() + 56, 16);
  h.entries_lba = le64(sector, 72);
  h.entry_count = le32(sector, 80);
  h.entry_size = le32(sector, 84);
  return h;
}

bool gpt_entry_table_sane(const GptHeader& header) {
  return header.entry_size >= kGptMinEntrySize && header.entry_size <= kGptMaxEntrySize &&
         header.entry_count >= 1 && header.entry_count <= kGptMaxEntryCount;
}

uint64_t gpt_entry_table_bytes(const GptHeader& header) {
  if (!gpt_entry_table_sane(header)) return 0;
  return uint64_t{header.entry_count} * header.entry_size;
}

bool GptEntry::used() const {
  return std::any_of(type_guid.begin(), type_guid.end(), [](std::byte b) { return b != std::byte{0}; });
}

Result<std::vector<GptEntry>> parse_gpt_entries(std::span<const std::byte> bytes, const GptHeader& header) {
  if (!gpt_entry_table_sane(header)) return fail(CoreError::parse("GPT 項目表參數異常"));
  std::vector<GptEntry> entries;
  for (uint32_t i = 0; i < header.entry_count; ++i) {
    const size_t at = size_t{i} * header.entry_size;
    if (at + 16 > bytes.size()) break;
    GptEntry e;
    std::memcpy(e.type_guid.data(), bytes.data() + at, 16);
    // The fields past the type GUID are read only as far as both the entry and the buffer reach.
    const size_t entry_end = std::min(bytes.size(), at + header.entry_size);
    auto entry = bytes.subspan(at, entry_end - at);
    if (entry.size() >= 32) std::memcpy(e.unique_guid.data(), entry.data() + 16, 16);
    e.first_lba = le64(entry, 32);
    e.last_lba = le64(entry, 40);
    e.attributes = le64(entry, 48);
    for (size_t n = 56; n + 2 <= entry.size() && n < 56 + 72; n += 2) {
      const char16_t unit = static_cast<char16_t>(le16(entry, n));
      if (unit == 0) break;
      e.name.push_back(unit);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

namespace {

// The header sector holds a header that vouches for itself: its signature, a size that fits the sector, its
// own LBA and the CRC32 over its bytes with the CRC field zeroed.
bool header_holds(std::span<const std::byte> sector, uint64_t lba) {
  if (sector.size() < kGptHeaderMinSize || std::memcmp(sector.data(), "EFI PART", 8) != 0) return false;
  const uint32_t size = le32(sector, 12);
  if (size < kGptHeaderMinSize || size > sector.size() || le64(sector, 24) != lba) return false;
  std::vector<std::byte> copy(sector.begin(), sector.begin() + size);
  std::fill_n(copy.begin() + 16, 4, std::byte{0});
  return crc32(copy) == le32(sector, 16);
}

// The entry array of a header that holds, when it reads back whole and matches the header's CRC32 of it.
Result<std::optional<std::vector<GptEntry>>> checked_entries(const GptSectorReader& read,
                                                             std::span<const std::byte> sector,
                                                             const GptHeader& h, uint32_t sector_size) {
  const std::optional<std::vector<GptEntry>> none;
  const uint64_t bytes = gpt_entry_table_bytes(h);
  const auto sectors = static_cast<uint32_t>((bytes + sector_size - 1) / sector_size);
  if (h.entries_lba > std::numeric_limits<uint64_t>::max() / sector_size - sectors) return none;
  auto array = read(h.entries_lba, sectors);
  if (!array) return fail(std::move(array).error());
  if (array->size() < bytes || crc32(std::span(*array).first(static_cast<size_t>(bytes))) != le32(sector, 88))
    return none;
  auto entries = parse_gpt_entries(*array, h);
  if (!entries) return none;
  return std::optional(std::move(*entries));
}

}  // namespace

Result<GptRead> read_gpt(const GptSectorReader& read, uint32_t sector_size, uint64_t disk_sectors) {
  GptRead out;
  auto primary = read(1, 1);
  if (!primary) return fail(std::move(primary).error());
  auto header = parse_gpt_header(*primary);
  std::optional<CoreError> array_error;
  if (!header) {
    out.primary = GptFault::NoHeader;
  } else if (!gpt_entry_table_sane(*header)) {
    out.primary = GptFault::BadParameters;
  } else if (!header_holds(*primary, 1)) {
    out.primary = GptFault::HeaderChecksum;
  } else {
    auto entries = checked_entries(read, *primary, *header, sector_size);
    if (entries && *entries) {
      out.table = GptTable{*header, std::move(**entries)};
      return out;
    }
    if (!entries) array_error = std::move(entries).error();
    out.primary = GptFault::EntriesChecksum;
  }
  // The backup header: where a primary header that holds says, else in the disk's last LBA.
  std::vector<uint64_t> places;
  if (out.primary == GptFault::EntriesChecksum) places.push_back(header->backup_lba);
  if (disk_sectors > 1) places.push_back(disk_sectors - 1);
  for (size_t i = 0; i < places.size(); ++i) {
    const uint64_t lba = places[i];
    if (lba <= 1 || (disk_sectors != 0 && lba >= disk_sectors) || (i > 0 && lba == places[0])) continue;
    auto sector = read(lba, 1);
    if (!sector || !header_holds(*sector, lba)) continue;
    auto backup = parse_gpt_header(*sector);
    if (!backup || !gpt_entry_table_sane(*backup)) continue;
    auto entries = checked_entries(read, *sector, *backup, sector_size);
    if (!entries || !*entries) continue;
    out.table = GptTable{*backup, std::move(**entries)};
    out.from_backup = true;
    return out;
  }
  if (array_error) return fail(std::move(*array_error));
  return out;
}

std::optional<PartitionExtent> partition_extent_on_disk(uint64_t first_lba, uint64_t sector_count,
                                                        uint32_t sector_size, uint64_t disk_bytes) {
  if (sector_size == 0 || sector_count == 0 || first_lba >= disk_bytes / sector_size) return std::nullopt;
  PartitionExtent e;
  e.offset = first_lba * sector_size;
  const uint64_t room = disk_bytes / sector_size * sector_size - e.offset;  // whole sectors only
  e.length = sector_count > room / sector_size ? room : sector_count * sector_size;
  return e;
}

std::optional<PartitionExtent> partition_extent_on_disk(const MbrEntry& entry, uint32_t sector_size,
                                                        uint64_t disk_bytes) {
  return partition_extent_on_disk(entry.first_lba, entry.sector_count, sector_size, disk_bytes);
}

std::optional<PartitionExtent> partition_extent_on_disk(const GptEntry& entry, uint32_t sector_size,
                                                        uint64_t disk_bytes) {
  if (entry.last_lba < entry.first_lba) return std::nullopt;
  // LBAs 0 to 2^64 - 1 are 2^64 sectors, one more than the count can hold; no disk has that many.
  const uint64_t span = entry.last_lba - entry.first_lba;
  const uint64_t count = span == std::numeric_limits<uint64_t>::max() ? span : span + 1;
  return partition_extent_on_disk(entry.first_lba, count, sector_size, disk_bytes);
}

std::vector<PartitionExtent> partition_extents(const GptSectorReader& read, uint32_t sector_size,
                                               uint64_t disk_bytes) {
  std::vector<PartitionExtent> out;
  if (sector_size == 0) return out;
  auto sector0 = read(0, 1);
  if (!sector0 || sector0->size() < kMbrSize) return out;
  auto mbr = parse_mbr(*sector0);
  if (!mbr) return out;
  if (mbr->has_protective_entry()) {
    auto gpt = read_gpt(read, sector_size, disk_bytes / sector_size);
    if (!gpt || !gpt->table) return out;
    for (const GptEntry& e : gpt->table->entries)
      if (e.used())
        if (auto place = partition_extent_on_disk(e, sector_size, disk_bytes)) out.push_back(*place);
    return out;
  }
  for (const MbrEntry& e : mbr->entries)
    if (e.used() && !is_extended_partition_type(e.type))
      if (auto place = partition_extent_on_disk(e, sector_size, disk_bytes)) out.push_back(*place);
  return out;
}

}  // namespace velmora
