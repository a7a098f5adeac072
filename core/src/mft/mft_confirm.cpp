#include "mft/mft_confirm.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "ntfs/ntfs_bytes.h"

namespace velmora {
namespace {

// $MFTMirr holds the table's first four records ($MFT, $MFTMirr, $LogFile, $Volume).
constexpr uint32_t kMirrorRecords = 4;

const char kRecordZeroUnreadable[] = "$MFT 的第 0 筆記錄無法解析 — 嘗試改用 $MFTMirr";
const char kNoTableRuns[] = "$MFT 自描述記錄沒有 Data Run — 此磁碟區的 MFT 已嚴重損毀，請改用深層掃描";
const char kNotTheTable[] =
    "開機磁區所指的位置上不是 $MFT 的第 0 筆記錄，$MFTMirr 也無法使用 — 此磁碟區的 MFT "
    "已嚴重損毀，請改用深層掃描";

// Up to `count` whole records from `offset`; a record that did not come back is empty. When even the first
// cannot be read with the others, it is read alone, and `error` gets why it could not.
std::vector<std::vector<std::byte>> read_records(DiskSource& source, uint64_t offset, uint32_t record_size,
                                                 uint32_t count, std::optional<CoreError>* error) {
  std::vector<std::vector<std::byte>> out(count);
  auto take = [&](const Result<AlignedRead>& read, uint32_t n) {
    if (!read) return;
    const auto got = read->data(uint64_t{record_size} * n);
    for (uint32_t i = 0; i < n && got.size() >= uint64_t{record_size} * (i + 1); ++i)
      out[i].assign(got.begin() + static_cast<std::ptrdiff_t>(uint64_t{record_size} * i),
                    got.begin() + static_cast<std::ptrdiff_t>(uint64_t{record_size} * (i + 1)));
  };
  take(read_at_aligned(source, offset, uint64_t{record_size} * count), count);
  if (out[0].empty()) {
    auto one = read_at_aligned(source, offset, record_size);
    if (!one && error != nullptr) *error = one.error();
    take(one, 1);
  }
  return out;
}

// The bytes of a record with its fix-ups applied; empty when it has none that fit or was torn.
std::vector<std::byte> fixed_up(std::vector<std::byte> bytes) {
  auto header = parse_record_header(bytes);
  if (!header || !apply_fixups(bytes, *header)) return {};
  return bytes;
}

// Two fixed-up records say the same: the same bytes in use.
bool same_record(std::span<const std::byte> a, std::span<const std::byte> b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  const uint32_t used = ntfs::le32(a, 24);
  return used == ntfs::le32(b, 24) && used <= a.size() && std::memcmp(a.data(), b.data(), used) == 0;
}

// The record is the table's own record 0: named $MFT in the root, a file in use and its own base record (a
// header that carries another number than 0 does not parse as record 0 at all).
bool is_table_record(const MftFileRecord& r) {
  return r.base_record == 0 && r.named && r.name == "$MFT" && r.parent == kRootFolderRecord &&
         !r.is_directory && !r.deleted;
}

bool runs_usable(const MftFileRecord& r) { return !r.runs.empty() && r.runs.front().allocated(); }

struct Candidate {
  RecordZero zero;
  bool parsed = false;
  bool is_table = false;
};

Candidate candidate(const std::vector<std::byte>& raw) {
  Candidate c;
  if (raw.empty()) return c;
  c.zero.bytes = raw;
  if (auto r = parse_mft_record(c.zero.bytes, 0)) {
    c.zero.record = std::move(*r);
    c.parsed = true;
    c.is_table = is_table_record(c.zero.record);
  }
  return c;
}

uint64_t records_in_use(std::span<const uint8_t> bitmap, uint64_t from, uint64_t to) {
  if (bitmap.empty()) return to > from ? to - from : 0;
  to = std::min<uint64_t>(to, uint64_t{bitmap.size()} * 8);
  uint64_t n = 0;
  for (uint64_t i = from; i < to;) {
    if (i % 8 == 0 && to - i >= 8) {
      n += static_cast<uint64_t>(std::popcount(bitmap[i / 8]));
      i += 8;
    } else {
      n += (bitmap[i / 8] >> (i % 8)) & 1;
      ++i;
    }
  }
  return n;
}

}  // namespace

Result<RecordZero> choose_record_zero(DiskSource& source, const NtfsBootSector& bs, uint64_t cluster_count) {
  const uint32_t rs = bs.record_size;
  std::optional<CoreError> place_error;
  const auto table = read_records(source, bs.mft_offset(), rs, kMirrorRecords, &place_error);
  std::vector<std::vector<std::byte>> mirror(kMirrorRecords);
  if (bs.mirror_cluster != 0 && bs.mirror_cluster < cluster_count)
    mirror = read_records(source, bs.starting_offset + bs.mirror_cluster * bs.bytes_per_cluster, rs,
                          kMirrorRecords, nullptr);

  Candidate place = candidate(table[0]);
  Candidate copy = candidate(mirror[0]);
  TableCheck check;
  check.boot_cluster = bs.mft_cluster;
  check.used_cluster = bs.mft_cluster;

  const bool at_place =
      runs_usable(place.zero.record) && place.zero.record.runs.front().cluster == bs.mft_cluster;
  if (place.is_table && at_place && copy.parsed && same_record(place.zero.bytes, copy.zero.bytes)) {
    for (uint32_t i = 1; i < kMirrorRecords; ++i) {
      if (table[i].empty() || mirror[i].empty()) continue;
      if (!same_record(fixed_up(table[i]), fixed_up(mirror[i]))) check.first_records_differ = true;
    }
    place.zero.check = check;
    return std::move(place.zero);
  }
  if (copy.is_table && runs_usable(copy.zero.record)) {
    check.foreign_record_zero = !place.is_table;
    // The same record at the boot sector's place is no difference: only the place the boot sector states is
    // wrong, which the note of the two places tells.
    check.record_zero_differs = place.is_table && !same_record(place.zero.bytes, copy.zero.bytes);
    check.used_cluster = copy.zero.record.runs.front().cluster;
    copy.zero.check = check;
    return std::move(copy.zero);
  }
  if (place.is_table) {
    // Record 0 lies at the boot sector's place, so the table's first run begins there whatever its run list
    // says.
    check.mirror_unusable = true;
    std::vector<DataRun>& runs = place.zero.record.runs;
    if (runs.empty()) return fail(CoreError::parse(kNoTableRuns));
    if (!at_place) {
      runs.front() = DataRun{DataRun::kAllocated, bs.mft_cluster, runs.front().count};
      check.first_run_from_boot = true;
    }
    place.zero.check = check;
    return std::move(place.zero);
  }
  if (place.parsed) return fail(CoreError::parse(kNotTheTable));
  if (place_error) return fail(std::move(*place_error));
  return fail(CoreError::parse(kRecordZeroUnreadable));
}

void count_unreachable_records(TableCheck& check, std::span<const DataRun> runs,
                               std::span<const DataRun> kept, uint64_t size, uint32_t bytes_per_cluster,
                               uint32_t record_size, std::span<const uint8_t> bitmap) {
  const uint64_t rs = record_size;
  const uint64_t kept_bytes = ntfs::saturating_mul(run_clusters(kept), bytes_per_cluster);
  const uint64_t count = std::min(size, kept_bytes) / rs;
  check.record_count = count;
  uint64_t unreachable = 0;
  uint64_t unlocated = 0;
  uint64_t begin = 0;
  for (const DataRun& r : kept) {
    const uint64_t end = ntfs::saturating_add(begin, ntfs::saturating_mul(r.count, bytes_per_cluster));
    // The records whose first byte lies in the sparse run, or in a stretch no piece describes.
    if (!r.allocated())
      (r.kind == DataRun::kMissing ? unlocated : unreachable) +=
          records_in_use(bitmap, std::min((begin + rs - 1) / rs, count),
                         std::min(end / rs + (end % rs != 0 ? 1 : 0), count));
    begin = end;
  }
  check.unlocated_records = unlocated;
  // Past what the volume's runs hold, up to the size: runs reaching past the volume, or too few of them.
  // Without the bitmap only the records that the stated runs cover are counted, since a damaged size may be
  // anything.
  const uint64_t size_records = size / rs;
  const uint64_t stated = ntfs::saturating_mul(run_clusters(runs), bytes_per_cluster) / rs;
  unreachable +=
      records_in_use(bitmap, count, bitmap.empty() ? std::min(size_records, stated) : size_records);
  check.unreachable_records = unreachable;
  check.records_past_size =
      bitmap.empty() ? 0 : records_in_use(bitmap, std::max(count, size_records), uint64_t{bitmap.size()} * 8);
}

std::vector<std::string> table_check_notes(const TableCheck& c) {
  std::vector<std::string> notes;
  const std::string boot = std::to_string(c.boot_cluster);
  const std::string used = std::to_string(c.used_cluster);
  if (c.foreign_record_zero)
    notes.push_back("開機磁區所指位置（叢集 " + boot +
                    "）上沒有可用的 $MFT 第 0 筆記錄，已改用 $MFTMirr 的副本");
  if (c.record_zero_differs) notes.push_back("$MFT 的第 0 筆記錄與 $MFTMirr 的副本不符，已改用副本");
  if (c.used_cluster != c.boot_cluster)
    notes.push_back("開機磁區記錄的 $MFT 位置（叢集 " + boot + "）與 $MFTMirr 記錄的（叢集 " + used +
                    "）不符，已從叢集 " + used + " 讀取");
  if (c.mirror_unusable) notes.push_back("$MFTMirr 無法讀取或已損毀，$MFT 的第 0 筆記錄未經確認");
  if (c.first_run_from_boot)
    notes.push_back("$MFT 第 0 筆記錄的資料位置已損毀，已改從開機磁區記錄的位置（叢集 " + boot + "）讀取");
  if (c.first_records_differ) notes.push_back("$MFT 的前 4 筆記錄與 $MFTMirr 不符");
  if (c.boot_from_backup) notes.push_back("開機磁區已損毀，已改用磁碟區最後一個磁區的備份開機磁區");
  if (c.attribute_list_unreadable)
    notes.push_back("$MFT 第 0 筆記錄的屬性清單無法讀取，只讀到第 0 筆記錄本身所描述的 $MFT 區段");
  auto numbers = [](const std::vector<uint64_t>& records) {
    std::string text;
    for (size_t i = 0; i < records.size() && i < 8; ++i)
      text += (i == 0 ? "#" : "、#") + std::to_string(records[i]);
    if (records.size() > 8) text += " 等 " + std::to_string(records.size()) + " 筆";
    return text;
  };
  if (!c.unreadable_extensions.empty())
    notes.push_back("$MFT 的延伸記錄 " + numbers(c.unreadable_extensions) +
                    " 無法讀取（已損毀，或位於沒有其他記錄描述的區段）");
  if (!c.foreign_extensions.empty())
    notes.push_back("$MFT 的屬性清單所列的記錄 " + numbers(c.foreign_extensions) +
                    " 不是 $MFT 的延伸記錄（基底記錄不符），未採用");
  if (c.pieces_overlap) notes.push_back("$MFT 的延伸記錄所描述的區段彼此重疊，重疊的部分未採用");
  if (c.unlocated_records > 0)
    notes.push_back("$MFT 有 " + std::to_string(c.unlocated_records) +
                    " 筆記錄所在的區段沒有可用的記錄描述其位置，無法讀取，其中的檔案未列出");
  if (c.unreachable_records > 0)
    notes.push_back("$MFT 有 " + std::to_string(c.unreachable_records) +
                    " 筆記錄位於稀疏或超出磁碟區的區段，無法讀取，其中的檔案未列出");
  if (c.records_past_size > 0)
    notes.push_back("$MFT 的大小只到 " + std::to_string(c.record_count) + " 筆記錄，其點陣圖標示之後還有 " +
                    std::to_string(c.records_past_size) + " 筆記錄在使用中，這些記錄中的檔案未列出");
  return notes;
}

}  // namespace velmora
