/*
 * Builds the list of physical disks from device queries, names the partition style of one disk,
 * and checks whether a disk number still stands for the disk it stood for earlier.
 * list_physical_disks is the base for much of the rest: open_disk_source takes size and sector
 * size from it, and the identity functions compare its fresh entries with saved ones. Partition
 * parsing reaches a disk through a SectorReader, so partition_info_from works on any source of
 * sectors. An identity is filled in two steps, first the listed fields, then the marks that need
 * the disk opened again.
 */
#include "disk/physical_disks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "parse/parse_boot_sector.h"
#include "parse/parse_partitions.h"
#include "platform/win_layouts.h"
#include "util/le_bytes.h"
#include "util/utf.h"

namespace velmora {

namespace layout = platform::layout;

namespace {

// Lossy UTF-8 decoding: each maximal invalid subpart becomes one U+FFFD.
std::u32string decode_utf8_lossy(std::span<const std::byte> bytes) {
  std::u32string out;
  size_t i = 0;
  const size_t n = bytes.size();
  auto at = [&](size_t k) { return std::to_integer<uint8_t>(bytes[k]); };
  while (i < n) {
    const uint8_t b0 = at(i);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    // Stays 0 for a byte that cannot start a sequence (80 to C1, F5 to FF), which is then replaced
    // on its own.
    size_t len = 0;
    // Bounds for the second byte only. The narrower ranges set below shut out overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      len = 3;
    } else if (b0 == 0xED) {
      len = 3, hi = 0x9F;
    } else if (b0 == 0xF0) {
      len = 4, lo = 0x90;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = 4;
    } else if (b0 == 0xF4) {
      len = 4, hi = 0x8F;
    }
    if (len == 0) {
      out.push_back(kReplacementChar);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte. For E2 82 AC it is 0xFF >> 4 = 0x0F, so cp
    // runs 0x2, 0x82, 0x20AC.
    char32_t cp = b0 & (0xFF >> (len + 1));
    size_t k = 1;
    bool ok = true;
    for (; k < len; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const uint8_t b = at(i + k);
      const uint8_t min = k == 1 ? lo : 0x80;
      const uint8_t max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      // k is at least 1 here, so the outer loop advances even on bad input. E2 82 41 gives one
      // replacement character for the first two bytes and goes on at 41, which may start a valid
      // sequence.
      out.push_back(kReplacementChar);
      i += k;  // the valid prefix of the sequence is consumed with it
    }
  }
  return out;
}

// Text made of white space alone leaves b equal to e and comes out empty.
std::string trimmed_utf8(std::u32string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_unicode_white_space(text[b])) ++b;
  while (e > b && is_unicode_white_space(text[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) append_utf8(out, text[i]);
  return out;
}

// Trimming works on code points, so white space that takes several bytes in UTF-8 is removed too.
std::string trim(std::string_view utf8) {
  return trimmed_utf8(decode_utf8_lossy(std::as_bytes(std::span(utf8.data(), utf8.size()))));
}

}  // namespace

std::string descriptor_string(std::span<const std::byte> buffer, uint32_t offset) {
  // The offset comes out of the device's answer, so it must be checked before subspan, which has
  // undefined behaviour past the end.
  if (offset == 0 || offset >= buffer.size()) return {};
  const auto tail = buffer.subspan(offset);
  const auto nul = std::find(tail.begin(), tail.end(), std::byte{0});
  if (nul == tail.end()) return {};
  return trimmed_utf8(decode_utf8_lossy(tail.first(static_cast<size_t>(nul - tail.begin()))));
}

// These names are also compared as text: list_physical_disks falls back on "nvme" to call a disk
// solid-state, so a renamed bus has to be changed there too.
std::string_view bus_type_name(uint32_t bus_type) {
  switch (bus_type) {
    case 3:
      return "ata";
    case 7:
      return "usb";
    case 8:
      return "raid";
    case 10:
      return "sas";
    case 11:
      return "sata";
    case 12:
      return "sd";
    case 17:
      return "nvme";
    default:
      return "unknown";
  }
}

std::optional<DescriptorFields> parse_storage_descriptor(std::span<const std::byte> answer) {
  namespace dd = layout::device_descriptor;
  if (answer.size() < dd::kHeaderSize) return std::nullopt;
  DescriptorFields f;
  f.bus_type = std::string(bus_type_name(layout::get_u32(answer, dd::kBusType)));
  // Text offsets count from the start of the answer. The caller passes only the bytes that were
  // returned, so an offset beyond them reads as empty text.
  const std::string vendor = descriptor_string(answer, layout::get_u32(answer, dd::kVendorIdOffset));
  const std::string product = descriptor_string(answer, layout::get_u32(answer, dd::kProductIdOffset));
  // With the vendor or the product missing, the joining space is left at one end; this second trim
  // removes it, so "" and "X1" give "X1".
  f.model = trim(vendor + " " + product);
  f.serial = descriptor_string(answer, layout::get_u32(answer, dd::kSerialNumberOffset));
  f.firmware = descriptor_string(answer, layout::get_u32(answer, dd::kProductRevisionOffset));
  f.removable = byte_at(answer, dd::kRemovableMedia) != 0;
  return f;
}

// A logical size of 0 counts as unanswered and falls back to the geometry, while a physical size
// of 0 falls back to the logical one. Logical 0, physical 4096 and geometry 512 give 512 and 4096;
// no answers at all give 512 for both.
SectorSizes resolve_sector_sizes(const SectorQueries& q) {
  const uint32_t geometry = q.geometry.value_or(512);
  SectorSizes s;
  s.logical = (q.logical && *q.logical != 0) ? *q.logical : geometry;
  s.physical = q.physical ? *q.physical : geometry;
  if (s.physical == 0) s.physical = s.logical;
  return s;
}

std::vector<PhysicalDisk> list_physical_disks(bool with_smart) {
  std::vector<PhysicalDisk> disks;
  for (uint32_t n = 0; n < kMaxPhysicalDisks; ++n) {
    PhysicalDisk d;
    d.index = n;
    d.device_path = physical_drive_path(n);
    SectorQueries sectors;
    uint64_t size_bytes = 0;
    std::optional<bool> no_seek_penalty;
    {
      auto opened = platform::open_physical_drive(n, platform::DiskAccess::Query);
      // A number that does not open is skipped and the search goes on, so numbers may have gaps
      // and a disk's position in the result need not equal its index. Look a disk up by index.
      if (!opened) continue;
      platform::Device& dev = *opened;

      std::array<std::byte, layout::property_query::kSize> query{};
      layout::put_u32(query, layout::property_query::kPropertyId,
                      layout::property_query::kStorageDeviceProperty);
      std::vector<std::byte> descriptor(2048);
      auto got = platform::device_control(dev, platform::Ioctl::StorageQueryProperty, query, descriptor);
      if (got) {
        // Parsing stops at the bytes reported as returned, capped at the buffer, so the zero
        // filling behind them is not taken for descriptor fields.
        const size_t returned = std::min<size_t>(*got, descriptor.size());
        if (auto fields = parse_storage_descriptor(std::span(descriptor).first(returned))) {
          d.model = std::move(fields->model);
          d.serial = std::move(fields->serial);
          d.firmware = std::move(fields->firmware);
          d.bus_type = std::move(fields->bus_type);
          d.removable = fields->removable;
        }
      }

      // The query buffer is reused: only the property id changes between the three property
      // queries.
      layout::put_u32(query, layout::property_query::kPropertyId,
                      layout::property_query::kStorageAccessAlignmentProperty);
      std::array<std::byte, layout::access_alignment::kSize> alignment{};
      if (platform::device_control(dev, platform::Ioctl::StorageQueryProperty, query, alignment)) {
        sectors.logical = layout::get_u32(alignment, layout::access_alignment::kBytesPerLogicalSector);
        sectors.physical = layout::get_u32(alignment, layout::access_alignment::kBytesPerPhysicalSector);
      }

      // Whether the disk incurs a seek penalty is how Windows tells a solid-state disk without S.M.A.R.T.
      // data (without rights, behind a USB bridge, an NVMe disk that does not say).
      layout::put_u32(query, layout::property_query::kPropertyId,
                      layout::property_query::kStorageDeviceSeekPenaltyProperty);
      std::array<std::byte, layout::seek_penalty::kSize> penalty{};
      // This n is the returned byte count and hides the disk number inside the if. A failed or
      // short answer leaves no_seek_penalty empty, which is_ssd below treats like a disk that
      // reports a penalty.
      if (auto n = platform::device_control(dev, platform::Ioctl::StorageQueryProperty, query, penalty);
          n && *n >= layout::seek_penalty::kSize)
        no_seek_penalty = penalty[layout::seek_penalty::kIncursSeekPenalty] == std::byte{0};

      std::array<std::byte, 552> geometry{};
      auto geo = platform::device_control(dev, platform::Ioctl::DiskGetDriveGeometryEx, {}, geometry);
      // An answer too short to hold the disk size counts as a failed query.
      if (geo && *geo >= layout::geometry_ex::kMinSize) {
        size_bytes = layout::get_u64(geometry, layout::geometry_ex::kDiskSize);
        sectors.geometry = layout::get_u32(geometry, layout::geometry_ex::kBytesPerSector);
      }
    }  // the query handle is closed before the health data is read

    const SectorSizes sizes = resolve_sector_sizes(sectors);
    d.size_bytes = size_bytes;
    d.bytes_per_sector = sizes.logical;
    d.bytes_per_physical_sector = sizes.physical;
    // The logical size is still 0 when the geometry answered 0 and the alignment query gave
    // nothing usable, hence the guard. A remainder smaller than one sector is dropped.
    d.total_sectors = sizes.logical == 0 ? 0 : size_bytes / sizes.logical;

    if (with_smart) {
      auto report = read_smart_report(n, d.bus_type);
      // A failed report leaves smart empty and keeps the disk in the list.
      if (report) d.smart = std::move(*report);
    }
    // A disk that says it incurs no seek penalty is solid-state whatever else is known of it; otherwise the
    // health data's word, or its bus, decides.
    d.is_ssd = no_seek_penalty.value_or(false) ||
               ((d.smart && d.smart->is_ssd) ? *d.smart->is_ssd : d.bus_type == "nvme");
    disks.push_back(std::move(d));
  }
  return disks;
}

Result<PartitionInfo> partition_info_from(const SectorReader& read, uint32_t sector_size,
                                          uint64_t disk_sectors) {
  sector_size = std::max<uint32_t>(sector_size, 512);
  auto sector0 = read(0, 1);
  if (!sector0) return fail(std::move(sector0).error());
  const std::span<const std::byte> mbr(*sector0);
  // The MBR fields read below all lie in the first 512 bytes, also on a disk with larger sectors.
  if (mbr.size() < 512) return fail(CoreError::parse("磁區 0 讀取不足 512 bytes"));
  // Without the 55 AA mark the answer is RAW at once; no GPT is looked for, not even a backup.
  if (byte_at(mbr, 510) != 0x55 || byte_at(mbr, 511) != 0xAA) return PartitionInfo{std::string(kStyleRaw), 0};

  bool protective = false;
  uint64_t used = 0;
  // Offsets of the type byte in the four MBR entries: the table starts at 446, the type is byte 4
  // of a 16-byte entry, so 446 + 4 = 450, then 16 more each time.
  for (size_t at : {450u, 466u, 482u, 498u}) {
    const uint8_t type = byte_at(mbr, at);
    protective = protective || type == 0xEE;
    used += type != 0 ? 1 : 0;
  }
  // Type EE in any slot means the MBR only shields a GPT, so its own count is dropped. Types 07,
  // 07, 00, 00 give "MBR" with 2; an extended partition counts as one, whatever it holds.
  if (!protective) return PartitionInfo{std::string(kStyleMbr), used};

  auto gpt = read_gpt(read, sector_size, disk_sectors);
  if (!gpt) return fail(std::move(gpt).error());
  if (gpt->table) {
    const auto& entries = gpt->table->entries;
    const auto used_entries = static_cast<uint64_t>(
        std::count_if(entries.begin(), entries.end(), [](const GptEntry& e) { return e.used(); }));
    return PartitionInfo{std::string(gpt->from_backup ? kStyleGptBackup : kStyleGpt), used_entries};
  }
  // Neither copy gave a table, so the fault of the primary one picks the style.
  switch (gpt->primary) {
    case GptFault::BadParameters:
      return PartitionInfo{std::string(kStyleGptBadEntries), 0};
    case GptFault::EntriesChecksum:
      return PartitionInfo{std::string(kStyleGptBadEntryArray), 0};
    default:
      return PartitionInfo{std::string(kStyleGptBadHeader), 0};
  }
}

// Compares the style text itself, so a new style for a damaged table must be added here as well.
bool partition_table_damaged(std::string_view style) {
  return style == kStyleGptBadHeader || style == kStyleGptBadEntries || style == kStyleGptBackup ||
         style == kStyleGptBadEntryArray;
}

namespace {

// Reads whole sectors of an open disk for the partition table's parsers.
SectorReader sectors_of(DiskSource& source) {
  // The reader holds the source by reference and must not be used after the DiskSource is gone.
  return [&source](uint64_t lba, uint32_t count) -> Result<std::vector<std::byte>> {
    auto block = read_sectors(source, lba, count);
    if (!block) return fail(std::move(block).error());
    const auto bytes = block->bytes();
    return std::vector<std::byte>(bytes.begin(), bytes.end());
  };
}

}  // namespace

Result<PartitionInfo> read_partition_table(uint32_t disk_number) {
  auto source = open_disk_source(disk_number);
  if (!source) return fail(std::move(source).error());
  // Keeps the divisor at 512 or more. A disk missing from the list has size 0 and so passes 0
  // sectors, which stands for an unknown length.
  const uint32_t ss = std::max<uint32_t>(source->sector_size, 512);
  return partition_info_from(sectors_of(*source), source->sector_size, source->size_bytes / ss);
}

std::vector<PartitionExtent> disk_partition_extents(DiskSource& source) {
  return partition_extents(sectors_of(source), std::max<uint32_t>(source.sector_size, 512),
                           source.size_bytes);
}

bool DiskIdentity::same_disk(const DiskIdentity& o) const {
  // Everything but the index is compared, unlike operator==, which includes it. A volume serial
  // absent on both sides counts as equal.
  return serial == o.serial && model == o.model && size_bytes == o.size_bytes &&
         partition_style == o.partition_style && disk_id == o.disk_id && volume_offset == o.volume_offset &&
         volume_serial == o.volume_serial;
}

namespace {

// The partition table's own mark, as the geometry answers it without reading the disk.
void read_partition_marks(uint32_t n, DiskIdentity& into) {
  namespace G = layout::geometry_ex;
  auto opened = platform::open_physical_drive(n, platform::DiskAccess::Query);
  if (!opened) return;
  std::array<std::byte, 552> answer{};
  auto got = platform::device_control(*opened, platform::Ioctl::DiskGetDriveGeometryEx, {}, answer);
  // Two lengths must hold: the bytes returned have to reach the end of the partition block, and
  // the block's own size field has to cover it. Otherwise the identity keeps its unknown style and
  // zero id.
  if (!got || *got < G::kPartitionInfoSize + G::kPartitionInfoBytes ||
      layout::get_u32(answer, G::kPartitionInfoSize) < G::kPartitionInfoBytes)
    return;
  const uint32_t style = layout::get_u32(answer, G::kPartitionStyle);
  if (style > kPartitionStyleRaw) return;
  into.partition_style = style;
  // An MBR's checksum follows its signature; it is left out, as it says nothing the signature does not.
  const size_t id_bytes = style == kPartitionStyleGpt ? 16 : style == kPartitionStyleMbr ? 4 : 0;
  for (size_t i = 0; i < id_bytes; ++i) into.disk_id[i] = std::to_integer<uint8_t>(answer[G::kDiskId + i]);
}

// The serial of the file system whose boot sector lies at `offset`, when one does.
std::optional<uint64_t> boot_sector_serial(const PhysicalDisk& disk, uint64_t offset) {
  const uint32_t ss = std::max<uint32_t>(disk.bytes_per_sector, 512);
  // Only a sector boundary can be read as one sector: with 512-byte sectors, offset 1048576 is
  // sector 2048, while offset 1000 gives no serial.
  if (offset % ss != 0) return std::nullopt;
  auto handle = open_physical_drive(disk.index);
  if (!handle) return std::nullopt;
  // Filled from the listed disk, because open_disk_source would query every disk again for a size
  // and sector size already at hand.
  DiskSource source;
  source.handle = std::move(*handle);
  source.disk_index = disk.index;
  source.size_bytes = disk.size_bytes;
  source.sector_size = ss;
  auto block = read_sectors(source, offset / ss, 1);
  if (!block) return std::nullopt;
  auto boot = parse_boot_sector(block->bytes());
  // An unreadable disk and an unrecognised boot sector both end as an absent serial, so the
  // identity does not tell them apart.
  if (!boot) return std::nullopt;
  return boot->serial64;
}

// What the descriptor and the size say, before the disk itself is asked.
DiskIdentity shown_identity(const PhysicalDisk& disk, uint64_t volume_offset) {
  DiskIdentity id;
  id.index = disk.index;
  id.serial = disk.serial;
  id.model = disk.model;
  id.size_bytes = disk.size_bytes;
  id.volume_offset = volume_offset;
  return id;
}

// Reads id.volume_offset, so shown_identity has to fill the identity first.
void add_carried_marks(const PhysicalDisk& disk, DiskIdentity& id) {
  read_partition_marks(disk.index, id);
  id.volume_serial = boot_sector_serial(disk, id.volume_offset);
}

}  // namespace

DiskIdentity identity_of(const PhysicalDisk& disk, uint64_t volume_offset) {
  DiskIdentity id = shown_identity(disk, volume_offset);
  add_carried_marks(disk, id);
  return id;
}

std::vector<DiskIdentity> disk_identities(const std::vector<uint32_t>& numbers, uint64_t volume_offset) {
  const auto disks = list_physical_disks(false);
  std::vector<DiskIdentity> out;
  for (uint32_t n : numbers) {
    auto it = std::find_if(disks.begin(), disks.end(), [&](const PhysicalDisk& d) { return d.index == n; });
    if (it != disks.end()) {
      out.push_back(identity_of(*it, volume_offset));
    } else {
      DiskIdentity missing;
      missing.index = n;
      missing.volume_offset = volume_offset;
      out.push_back(std::move(missing));
    }
  }
  return out;
}

std::optional<DiskChange> changed_disk(const std::vector<DiskIdentity>& expected) {
  if (expected.empty()) return std::nullopt;
  // One list serves all expected disks, but partition marks and boot serial are read from the disk
  // itself for each comparison.
  const auto disks = list_physical_disks(false);
  for (const DiskIdentity& e : expected) {
    auto at =
        std::find_if(disks.begin(), disks.end(), [&](const PhysicalDisk& d) { return d.index == e.index; });
    if (at == disks.end()) return DiskChange{e.index, std::nullopt};
    // A disk whose marks can no longer be read fails this comparison too, if they were read when
    // the identity was taken.
    if (!(identity_of(*at, e.volume_offset) == e)) return DiskChange{e.index, std::nullopt};
    // Another disk that shows everything this one does could be the scanned one, moved to another number:
    // the two cannot be told apart, so neither number can be trusted.
    for (const PhysicalDisk& d : disks) {
      if (d.index == e.index) continue;
      DiskIdentity other = shown_identity(d, e.volume_offset);
      // The listed fields are compared first, so that only a possible twin is opened for its
      // marks.
      if (other.serial != e.serial || other.model != e.model || other.size_bytes != e.size_bytes) continue;
      add_carried_marks(d, other);
      // Say disks 1 and 2 share model, size and an empty serial. With equal GPT GUIDs and boot
      // serials, expecting disk 1 returns index 1 and twin 2; with different GUIDs disk 1 passes.
      if (other.same_disk(e)) return DiskChange{e.index, d.index};
    }
  }
  return std::nullopt;
}

Result<DiskSource> open_disk_source(uint32_t disk_number) {
  // Opened before the list is built, so a disk that cannot be opened for reading fails without
  // querying the others.
  auto handle = open_physical_drive(disk_number);
  if (!handle) return fail(std::move(handle).error());
  DiskSource source;
  source.handle = std::move(*handle);
  source.disk_index = disk_number;
  source.size_bytes = 0;
  source.sector_size = 512;
  for (const auto& disk : list_physical_disks(false)) {
    if (disk.index != disk_number) continue;
    source.size_bytes = disk.size_bytes;
    source.sector_size = std::max<uint32_t>(disk.bytes_per_sector, 512);
    break;
  }
  return source;
}

}  // namespace velmora
