#include "scan/scan_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "disk/device_read.h"
#include "disk/elevation.h"
#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "mft/cluster_bitmap.h"
#include "mft/file_content.h"
#include "mft/mft_confirm.h"
#include "mft/mft_paths.h"
#include "mft/ntfs_volume.h"
#include "platform/files.h"
#include "platform/win_layouts.h"
#include "scan/carved_names.h"
#include "scan/carver.h"
#include "scan/chunk_salvage.h"
#include "scan/signatures.h"
#include "util/saturating.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMftBatch = 8192;
// The most carved records handed to the index at once. Records go over at the end of each read that gave
// any, so a batch fills only on a disk dense with files.
constexpr size_t kCarveBatch = 4096;
constexpr uint32_t kMftChunkRecords = 1024;
constexpr uint64_t kDutyInterval = 4096;
constexpr uint64_t kMaxOtherReadErrors = 1000;
constexpr size_t kScanThreadStack = 2 * 1024 * 1024;

template <class F>
void write_status(SharedScanStatus& s, F&& f) {
  s.write(std::forward<F>(f));
}

double seconds_since(Clock::time_point start) {
  double e = std::chrono::duration<double>(Clock::now() - start).count();
  return std::max(e, 0.001);
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// "{done} / {total} GB" with one decimal place, both in the unit the total is counted in (GB from 10^9
// bytes, MB from 10^6, else KB): a volume of a few megabytes shows how far the scan got rather than
// "0.0 / 0.0 GB".
std::string done_of_total(uint64_t done, uint64_t total) {
  const auto [unit, name] = total >= 1'000'000'000 ? std::pair{1e9, " GB"}
                            : total >= 1'000'000   ? std::pair{1e6, " MB"}
                                                   : std::pair{1e3, " KB"};
  return one_decimal(static_cast<double>(done) / unit) + " / " +
         one_decimal(static_cast<double>(total) / unit) + name;
}

// What the end texts add when a pass could not read everything: a scan that lost records never reads as
// complete without saying so.
std::string table_loss_note(uint64_t sectors) {
  return "主檔案表 ($MFT) 有 " + std::to_string(sectors) + " 個磁區無法讀取，記錄在這些磁區中的檔案可能遺漏";
}

std::string damaged_records_note(uint64_t records) {
  return "主檔案表 ($MFT) 有 " + std::to_string(records) +
         " 筆記錄已損毀、無法解析，其中的檔案未列出，改用深層掃描可能找回這些檔案";
}

const char kClusterBitmapNote[] =
    "磁碟區的叢集使用表 ($Bitmap) 無法讀取，無法判斷已刪除檔案的空間是否已被其他檔案重新使用";

std::string deep_loss_note(uint64_t sectors) {
  return "深層掃描有 " + std::to_string(sectors) + " 個磁區無法讀取，其中的檔案可能遺漏或不完整";
}

std::string cut_chains_note(uint64_t files) {
  return std::to_string(files) + " 個檔案的資料夾路徑斷裂或繞成迴圈，已放在 $Orphaned\\ 之下";
}

// The first note after "，但", the others after "；".
void append_notes(std::string& text, const std::vector<std::string>& notes) {
  for (size_t i = 0; i < notes.size(); ++i) text += (i == 0 ? "，但" : "；") + notes[i];
}

std::string budget_note(uint64_t unkept, uint64_t budget) {
  return "雕出的檔案記錄已達記憶體上限 (" + std::to_string(budget / 1000000) + " MB)，之後找到的 " +
         std::to_string(unkept) + " 個檔案未列入，清單不完整";
}

// The memory the carved records of one signature pass may take: a quarter of what the machine has free when
// the pass starts, and never more than an eighth of all of it, so that a disk dense with chance headers
// cannot take the memory the rest of the machine needs. Without figures from the system a fixed 256 MiB,
// about 1.3 million records.
uint64_t carved_record_budget(const platform::MemoryStatus& m) {
  if (m.available_bytes == 0 && m.total_bytes == 0) return 256ull << 20;
  uint64_t budget = m.available_bytes != 0 ? m.available_bytes / 4 : m.total_bytes / 8;
  if (m.total_bytes != 0) budget = std::min(budget, m.total_bytes / 8);
  return budget;
}

std::string cut_note(uint64_t bytes) {
  return "磁碟區記錄的大小超出磁碟結尾 " + std::to_string(bytes) + " bytes，只掃描到磁碟結尾為止";
}

std::string upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The length of a volume whose size the system does not report: the length of its one disk extent.
uint64_t volume_extent_length(const std::string& letter) {
  auto dev = platform::open_volume_for_query(letter);
  if (!dev) return 0;
  std::vector<std::byte> out(288);
  auto n = platform::device_control(*dev, platform::Ioctl::VolumeGetVolumeDiskExtents, {}, out);
  if (!n) return 0;
  auto extents = parse_disk_extents(std::span<const std::byte>(out.data(), std::min<size_t>(*n, out.size())));
  if (!extents || extents->size() != 1) return 0;
  return (*extents)[0].length;
}

bool wait_while_paused(ScanArgs& a, ScanPhase pass_phase) {
  bool waited = false;
  while (a.pause->load() && !a.cancel->load()) {
    if (!waited) {
      write_status(*a.status, [](ScanStatus& s) { s.phase = ScanPhase::Paused; });
      waited = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The pause is asked again under the status lock: a pause that came after the test above has already
  // shown its phase, and must not be put back to running here.
  if (!a.cancel->load()) {
    write_status(*a.status, [&](ScanStatus& s) {
      if (s.phase == ScanPhase::Paused && !a.pause->load()) s.phase = pass_phase;
    });
  }
  return !a.cancel->load();
}

// ---------------------------------------------------------------------------------------------------------
// Master-file-table pass

struct MftProgress {
  Clock::time_point start;
  uint64_t record_count = 0;
  uint32_t record_size = 0;
};

// `walked`: records of the table looked at so far, parsed or not, so that the bytes done reach the table's
// size at its end whatever could be read.
void mft_progress(ScanArgs& a, const MftProgress& p, const MftCollection& c, uint64_t walked) {
  write_status(*a.status, [&](ScanStatus& s) {
    s.bytes_done = std::max(walked, c.processed) * p.record_size;
    s.percent =
        s.bytes_total == 0
            ? 0.0
            : std::min(100.0, static_cast<double>(s.bytes_done) / static_cast<double>(s.bytes_total) * 100.0);
    s.files_found = c.files.size();
    s.deleted_found = c.deleted;
    s.bad_sectors = a.table_bad_sectors;
    s.damaged_records = a.table_damaged_records;
    double e = seconds_since(p.start);
    s.speed_mbps = static_cast<double>(s.bytes_done) / e / 1e6;
    s.clock.last_progress = Clock::now();
    s.eta_known = s.percent > 0.5;
    s.eta_seconds = s.eta_known ? to_u64_saturating(e / (s.percent / 100.0) - e) : 0;
    s.current = "解析 $MFT 記錄 " + std::to_string(c.processed) + " / " + std::to_string(p.record_count);
  });
}

// Whether the disk just opened at the scan's number is still the one the scan started on.
Result<void> still_the_disk(const ScanArgs& a) {
  if (a.disk_key.empty()) return {};
  const auto now = platform::disk_key(a.disk);
  if (now && *now == a.disk_key) return {};
  return fail(CoreError::other(
      "掃描來源 " + a.label + " 所在的磁碟在開始讀取前已經改變（PhysicalDrive" + std::to_string(a.disk) +
      " 已不是選擇時的那顆磁碟，可能拔插過或順序變動），掃描未開始。請重新選擇掃描目標。"));
}

Result<void> mft_pass(ScanArgs& a) {
  write_status(*a.status, [](ScanStatus& s) { s.phase = ScanPhase::QuickScan; });
  auto source = open_disk_source(a.disk);
  if (!source) return fail(std::move(source).error());
  if (auto same = still_the_disk(a); !same) return same;
  auto vol = open_ntfs_volume(*source, a.start_offset, a.length);
  if (!vol) return fail(std::move(vol).error());
  NtfsVolume& volume = *vol;
  // A stop asked while the volume was being opened ends the pass before anything more is read.
  if (a.cancel->load()) return {};

  for (std::string& note : table_check_notes(volume.table_check)) a.damage_notes.push_back(std::move(note));
  MftProgress progress{Clock::now(), volume.record_count, volume.record_size};
  write_status(*a.status, [&](ScanStatus& s) {
    s.clock.pass_start = progress.start;
    s.damage_notes = a.damage_notes;
    s.bytes_total = volume.record_count * volume.record_size;
    s.current = "解析 $MFT — 共 " + std::to_string(volume.record_count) + " 筆記錄，叢集 " +
                std::to_string(volume.bytes_per_cluster) + " bytes";
  });

  MftCollection collection;
  collection.geometry.starting_offset = volume.starting_offset;
  collection.geometry.bytes_per_cluster = volume.bytes_per_cluster;
  collection.geometry.sector_size = a.sector_size;
  collection.geometry.cluster_count = volume.cluster_count;
  // Deleted files are judged against the clusters in use now; without the bitmap none is judged at all.
  const std::optional<ClusterBitmap> clusters = read_cluster_bitmap(volume);
  // A bitmap cut off by a stop is no damage of the volume; nothing has been found yet.
  if (a.cancel->load()) return {};
  if (!clusters) a.damage_notes.push_back(kClusterBitmapNote);
  collection.geometry.clusters = clusters ? &*clusters : nullptr;

  // Most records of a table are files: reserve for them once rather than grow the list through the pass
  // (bounded, so a damaged record count cannot ask for memory up front).
  collection.files.reserve(static_cast<size_t>(std::min<uint64_t>(volume.record_count, 1u << 22)));

  // One record parsed in place after the other: the pass needs no copy of resident data, and the record's
  // memory serves the whole table.
  MftFileRecord record;
  MftParseOptions parse;
  parse.copy_resident_data = false;
  bool cancelled = false;
  std::optional<CoreError> first_error;
  for (uint64_t v = 0; v < volume.record_count && !cancelled; v += kMftChunkRecords) {
    const uint64_t refused_before = ReadWatchScope::refused_here();
    MftChunkStats stats = for_each_mft_record(
        volume, v, kMftChunkRecords, record,
        [&](MftFileRecord& r) {
          // A reparse point too large for its record tells where the file's bytes are only once read.
          if (r.has_reparse_point && !r.reparse_value_known) read_reparse_value(volume, r);
          collection.add(std::move(r));
          if (collection.processed % kDutyInterval == 0) {
            wait_while_paused(a, ScanPhase::QuickScan);
            mft_progress(a, progress, collection, v);
          }
          cancelled = a.cancel->load();
          return !cancelled;
        },
        parse);
    // Reads a stop refused looked at nothing: their sectors are neither unreadable nor damaged.
    if (ReadWatchScope::refused_here() != refused_before) {
      cancelled = true;
      break;
    }
    a.table_bad_sectors += stats.bad_sectors;
    a.table_damaged_records += stats.damaged_records;
    if (!first_error && stats.first_error) first_error = std::move(stats.first_error);
    // A table whose records mostly fail to parse never reaches the per-record duties: test the flags and
    // show progress once per read chunk as well, so such a scan can still be paused and cancelled.
    if (!cancelled) {
      if (!wait_while_paused(a, ScanPhase::QuickScan)) cancelled = true;
      mft_progress(a, progress, collection, std::min<uint64_t>(v + kMftChunkRecords, volume.record_count));
    }
  }

  // A table of which not one record could be read is a failed pass, not an empty volume.
  if (!cancelled && collection.processed == 0 && a.table_bad_sectors > 0 && first_error)
    return fail(std::move(*first_error));

  // Names that NTFS moved into extension records go back to their base records before paths are built.
  collection.resolve_extension_records();
  write_status(*a.status, [&](ScanStatus& s) {
    s.current = "重建 " + std::to_string(collection.directories.size()) + " 個目錄的路徑…";
  });
  // The paths are joined from the folder map where they are not kept as text: it stays until they are read.
  FolderPaths paths = rebuild_mft_paths(collection.directories);

  std::vector<FileCategory> cats = requested_categories(a.options.categories);
  const uint64_t found = collection.files.size();
  write_status(*a.status, [&](ScanStatus& s) {
    s.current = cats.empty() ? "建立 " + std::to_string(found) + " 筆檔案索引…"
                             : "從 " + std::to_string(found) + " 筆記錄中挑出指定類型…";
  });

  // The records go to the index as references to the names, folder paths and few made texts that the pass
  // holds anyway; one batch and its texts serve every hand-over.
  uint64_t kept = 0, deleted_kept = 0;
  std::vector<FileEntryRef, platform::PageAllocator<FileEntryRef>> batch;
  batch.reserve(kMftBatch);
  MftBatchTexts texts;
  uint64_t cut_chains = 0;
  for (const MftFoundFile& file : collection.files) {
    FolderChain chain = FolderChain::Root;
    FileEntryRef entry = mft_file_entry_ref(paths, file, texts, &chain);
    if (!cats.empty() && std::find(cats.begin(), cats.end(), entry.category) == cats.end()) continue;
    ++kept;
    if (entry.deleted) ++deleted_kept;
    // A record without a name names no folder either: it has no chain that could be cut.
    if (file.named && chain_damaged(chain, entry.deleted)) ++cut_chains;
    batch.push_back(entry);
    if (batch.size() == kMftBatch) {
      index_insert_refs(*a.index, batch);
      batch.clear();
      texts.clear();
    }
  }
  index_insert_refs(*a.index, batch);
  paths = {};
  collection.directories = {};
  if (cut_chains > 0) a.damage_notes.push_back(cut_chains_note(cut_chains));

  write_status(*a.status, [&](ScanStatus& s) {
    s.files_found = kept;
    s.deleted_found = deleted_kept;
    s.bad_sectors = a.table_bad_sectors;
    s.damaged_records = a.table_damaged_records;
    if (!cancelled) s.bytes_done = s.bytes_total;
    s.percent =
        cancelled && s.bytes_total > 0
            ? std::min(100.0, static_cast<double>(s.bytes_done) / static_cast<double>(s.bytes_total) * 100.0)
            : 100.0;
    s.current = cats.empty()
                    ? "$MFT 解析完成：" + std::to_string(kept) + " 個檔案，其中 " +
                          std::to_string(deleted_kept) + " 個已刪除"
                    : "$MFT 解析完成：" + std::to_string(found) + " 筆記錄中有 " + std::to_string(kept) +
                          " 個符合所選類型，其中 " + std::to_string(deleted_kept) + " 個已刪除";
    std::vector<std::string> notes;
    if (a.table_bad_sectors > 0) notes.push_back(table_loss_note(a.table_bad_sectors));
    if (a.table_damaged_records > 0) notes.push_back(damaged_records_note(a.table_damaged_records));
    notes.insert(notes.end(), a.damage_notes.begin(), a.damage_notes.end());
    s.damage_notes = a.damage_notes;
    append_notes(s.current, notes);
  });
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Signature pass

// The part of [start, end) of a chunk the reader lost, whatever the error; nothing for an error that lost
// no chunk of the range.
std::optional<std::pair<uint64_t, uint64_t>> unread_chunk(std::optional<std::pair<uint64_t, uint64_t>> chunk,
                                                          uint64_t start, uint64_t end) {
  if (!chunk || chunk->second == 0 || chunk->first < start || chunk->first >= end) return std::nullopt;
  return std::pair{chunk->first, std::min(end - chunk->first, chunk->second)};
}

// How many rows of the table the selected categories take.
size_t rows_in_use(const std::vector<FileCategory>& cats) {
  size_t in_use = 0;
  for (const auto& row : SIGNATURE_TABLE)
    if (cats.empty() || std::find(cats.begin(), cats.end(), row.category) != cats.end()) ++in_use;
  return in_use;
}

// Size walks read back windows of buffers carved before theirs (buffers come in completion order), through a
// handle of their own so that the reader's completions are left alone: the bytes from `offset` that lie in
// the range, read into `buffer`.
size_t read_back_window(const ScanArgs& a, platform::Device& device, AlignedBuffer& buffer, uint64_t offset,
                        std::span<std::byte> out) {
  // A stop need not wait for a walk's window of a disk whose reads take long.
  if (a.cancel->load()) return 0;
  const uint64_t ss = a.sector_size, end = a.start_offset + a.length;
  if (ss == 0 || offset < a.start_offset || offset >= end) return 0;
  const uint64_t from = offset / ss * ss;
  const uint64_t want_end = std::min<uint64_t>(offset + out.size(), end);
  const uint64_t to = std::min<uint64_t>((want_end + ss - 1) / ss * ss, from + buffer.capacity() / ss * ss);
  if (to <= offset) return 0;
  const platform::ReadOutcome r =
      platform::read_at(device, from, buffer.data(), static_cast<uint32_t>(to - from));
  if (r.code != 0 || from + r.bytes <= offset) return 0;
  const size_t n = size_t(std::min<uint64_t>(std::min<uint64_t>(from + r.bytes, want_end), to) - offset);
  std::memcpy(out.data(), buffer.data() + (offset - from), n);
  return n;
}

// The pieces of a failing chunk, read again through the second handle into a buffer of their own.
std::optional<size_t> read_salvage_piece(const ScanArgs& a, platform::Device& device, AlignedBuffer& buffer,
                                         uint64_t offset, std::span<std::byte> out) {
  // A cancel need not wait for the pieces of a failing chunk, each of which may take long.
  if (a.cancel->load()) return std::nullopt;
  auto got = read_at(device, a.sector_size, offset, out.size(), buffer.data(), buffer.capacity());
  if (!got) return std::nullopt;
  const size_t n = std::min<size_t>(*got, out.size());
  std::memcpy(out.data(), buffer.data(), n);
  return n;
}

// The deep scan over the range: each chunk the reader gives is carved, the carved files are handed to the
// index in batches, and the status tells how far it got.
class SignaturePass {
 public:
  explicit SignaturePass(ScanArgs& a)
      : a_(a),
        cats_(requested_categories(a.options.categories)),
        matcher_(build_signature_matcher(a.sector_size, cats_, a.start_offset, a.start_offset + a.length)),
        chunk_size_(a.options.chunk_size == 0 ? kDefaultChunkSize : a.options.chunk_size),
        range_end_(a.start_offset + a.length),
        read_unit_((chunk_size_ + a.sector_size - 1) / a.sector_size * a.sector_size) {}

  Result<void> run() {
    auto device = open_raw_overlapped(a_.disk);
    if (!device) return fail(std::move(device).error());
    if (auto same = still_the_disk(a_); !same) return same;
    auto reader = create_iocp_reader(*device, a_.start_offset, a_.start_offset + a_.length, chunk_size_,
                                     a_.sector_size);
    if (!reader) return fail(std::move(reader).error());
    open_second_handle();
    begin();
    while (!a_.cancel->load()) {
      if (!wait_while_paused(a_, ScanPhase::DeepScan)) break;
      auto next = reader->next_chunk(a_.cancel.get());
      if (!next) {
        // A stop met while waiting for a read: the reads in flight are abandoned with the reader.
        if (a_.cancel->load()) break;
        if (auto r = failed_read(next.error(), reader->failed_chunk()); !r) return r;
        continue;
      }
      if (!next->has_value()) break;
      ReadChunk& chunk = **next;
      for (const CarvedHit& hit : carve_pass(matcher_, chunk.chunk_offset, chunk.chunk_data)) keep(hit);
      bytes_done_ += chunk.chunk_data.size();
      if (chunk.chunk_offset < range_end_)
        in_range_ += std::min<uint64_t>(chunk.chunk_data.size(), range_end_ - chunk.chunk_offset);
      after_chunk();
    }
    return finish();
  }

 private:
  // The second handle, for the walks' read-back and for reading failed chunks again in pieces. Without it
  // walks keep the present sizes and failed chunks stay unread.
  void open_second_handle() {
    auto back = open_physical_drive(a_.disk);
    if (!back || !still_the_disk(a_)) return;
    back_device_.emplace(std::move(*back));
    const uint64_t window = SignatureMatcher::kMaxReadBackWindow + 2 * uint64_t(a_.sector_size);
    if (auto b = AlignedBuffer::allocate(window)) back_buffer_.emplace(std::move(*b));
    if (back_buffer_)
      matcher_.read_back = [this](uint64_t offset, std::span<std::byte> out) -> size_t {
        return read_back_window(a_, *back_device_, *back_buffer_, offset, out);
      };
    if (auto b = AlignedBuffer::allocate(read_unit_)) salvage_buffer_.emplace(std::move(*b));
    if (salvage_buffer_)
      salvage_.emplace(
          [this](uint64_t offset, std::span<std::byte> out) {
            return read_salvage_piece(a_, *back_device_, *salvage_buffer_, offset, out);
          },
          a_.sector_size);
  }

  void begin() {
    const size_t in_use = rows_in_use(cats_);
    write_status(*a_.status, [&](ScanStatus& s) {
      s.bytes_total = a_.length;
      s.percent = 0;
      s.bytes_done = 0;
      s.current = "深層掃描 — 比對 " + std::to_string(in_use) + " 種檔案特徵";
    });
    start_ = Clock::now();
    write_status(*a_.status, [&](ScanStatus& s) {
      s.clock.pass_start = start_;
      s.eta_known = false;
      s.eta_seconds = 0;
    });
    base_ = index_record_count(*a_.index);
    batch_.reserve(kCarveBatch);
    // The carved records are held to their budget by the index's own account of its memory, looked at after
    // each hand-over; past it the pass reads on, counting the files it no longer keeps.
    a_.carve_budget = carved_record_budget(platform::memory_status());
    memory_at_start_ = index_memory_bytes(*a_.index);
  }

  void keep(const CarvedHit& hit) {
    if (full_) {
      ++unkept_;
      return;
    }
    // A start in the sliver a whole-sector read brings past the scanned area is no file of the area.
    if (hit.start >= range_end_) return;
    batch_.push_back(carved_file_name(hit, a_.sector_size));
    // No file runs past the end of the scanned area. A size the file's own structure gave is cut there and
    // the record says it is not whole; a capped size was only a guess at where the file ends.
    if (hit.size > range_end_ - hit.start) {
      FileEntry& e = batch_.back();
      e.size = range_end_ - hit.start;
      e.cut_short = hit.size_source != SizeSource::Capped;
    }
    ++carved_;
  }

  void hand_over() {
    index_insert_batch(*a_.index, std::move(batch_));
    batch_ = {};
    if (!full_) {
      const uint64_t used = index_memory_bytes(*a_.index);
      full_ = used > memory_at_start_ && used - memory_at_start_ >= a_.carve_budget;
    }
  }

  // The sectors a failed read cost.
  uint64_t failed_sectors(const CoreError& e) const {
    if (e.kind() != CoreError::Kind::BadSector)
      return 0;  // a time-out loses nothing; refusals are counted at the end
    const uint64_t at = e.lba() <= range_end_ / a_.sector_size ? e.lba() * a_.sector_size : range_end_;
    const uint64_t len =
        at >= a_.start_offset && at < range_end_ ? std::min(read_unit_, range_end_ - at) : read_unit_;
    return (len + a_.sector_size - 1) / a_.sector_size;
  }

  // A chunk the reader could not give. A chunk that failed on bad sectors is read again in pieces: its
  // readable sectors are carved in place, with zeros for the ones that stay unreadable. A chunk that cannot
  // be read never comes, whatever the error: the carver is told of the gap, and the files cut by it are
  // finished with the bytes before it. Fails the pass past the limit of
  // errors that are not bad sectors, with what was found handed over first.
  Result<void> failed_read(const CoreError& error, std::optional<std::pair<uint64_t, uint64_t>> lost) {
    ++errors_;
    if (!first_error_) first_error_ = error;
    const auto hole = unread_chunk(lost, a_.start_offset, a_.start_offset + a_.length);
    if (hole && salvage_ && error.kind() == CoreError::Kind::BadSector) {
      ChunkSalvage::Result got = salvage_->salvage(hole->first, hole->second);
      if (got.any_read) {
        salvage_unread_ += got.unread_sectors;
        unread_ += got.unread_sectors;
        for (const CarvedHit& hit : carve_pass(matcher_, hole->first, got.bytes)) keep(hit);
        bytes_done_ += got.bytes.size();
        in_range_ += got.bytes.size();
        after_chunk();
        return {};
      }
    }
    unread_ += failed_sectors(error);
    if (hole) {
      for (const CarvedHit& hit : carve_gap(matcher_, hole->first, hole->second)) keep(hit);
      // The files the gap ended are whole as far as they will ever be: they need not wait for the next read.
      hand_over_found();
    }
    if (error.kind() == CoreError::Kind::BadSector || errors_ <= kMaxOtherReadErrors) return {};
    // Hand over what was found before failing, the files still waiting for later buffers included.
    for (const CarvedHit& hit : carve_finish(matcher_)) keep(hit);
    index_insert_batch(*a_.index, std::move(batch_));
    return fail(CoreError(error));
  }

  // What a read carved goes to the index as soon as the read is done: the next read may be one of a failing
  // disk that takes seconds, and the files found meanwhile are to be browsed while it is waited for. A batch
  // of kCarveBatch goes over at once, so that a dense disk never holds more than that.
  void hand_over_found() {
    if (batch_.empty()) return;
    const bool filled = batch_.size() >= kCarveBatch;
    hand_over();
    if (filled && !full_) batch_.reserve(kCarveBatch);
  }

  void after_chunk() {
    hand_over_found();
    write_status(*a_.status, [&](ScanStatus& s) { progress(s); });
  }

  void progress(ScanStatus& s) const {
    s.bytes_done = bytes_done_;
    s.percent = std::min(100.0, static_cast<double>(bytes_done_) /
                                    static_cast<double>(std::max<uint64_t>(s.bytes_total, 1)) * 100.0);
    s.files_found = carved_ + base_;
    double e = seconds_since(start_);
    s.speed_mbps = static_cast<double>(bytes_done_) / e / 1e6;
    s.clock.last_progress = Clock::now();
    s.bad_sectors = a_.table_bad_sectors + unread_;
    s.eta_known = s.speed_mbps > 0.1;
    if (s.eta_known) {
      double left = s.bytes_total > bytes_done_ ? static_cast<double>(s.bytes_total - bytes_done_) : 0.0;
      s.eta_seconds = to_u64_saturating(left / (s.speed_mbps * 1e6));
    } else {
      s.eta_seconds = 0;
    }
    s.current = "深層掃描 " + done_of_total(bytes_done_, s.bytes_total) + " — 已雕出 " +
                std::to_string(carved_) + " 個檔案" +
                (unread_ > 0 ? "，跳過 " + std::to_string(unread_) + " 處壞軌" : std::string()) +
                (full_ ? "，記憶體已達上限，" + std::to_string(unkept_) + " 個檔案未列入" : std::string());
  }

  Result<void> finish() {
    // Files whose footer was still being sought when the reads ended (or the scan was cancelled) are
    // finished with the bytes that were read.
    for (const CarvedHit& hit : carve_finish(matcher_)) keep(hit);
    index_insert_batch(*a_.index, std::move(batch_));
    a_.carved_unkept = unkept_;
    if (!a_.cancel->load()) {
      // The whole range was asked for: whatever did not come back could not be read, refused reads
      // included.
      unread_ = (a_.length - std::min(a_.length, in_range_) + a_.sector_size - 1) / a_.sector_size +
                salvage_unread_;
      // A pass that read nothing found nothing because it could not look, which is no completed scan.
      if (in_range_ == 0 && a_.length > 0)
        return fail(first_error_ ? std::move(*first_error_)
                                 : CoreError::other("無法從 " + a_.label + " 讀取任何資料"));
    }
    a_.deep_bad_sectors = unread_;
    const uint64_t total = index_record_count(*a_.index);
    write_status(*a_.status, [&](ScanStatus& s) {
      s.bad_sectors = a_.table_bad_sectors + unread_;
      s.files_found = total;
      s.current = "深層掃描完成，雕出 " + std::to_string(carved_) + " 個檔案";
      std::vector<std::string> notes;
      if (unread_ > 0) notes.push_back(deep_loss_note(unread_));
      if (unkept_ > 0) notes.push_back(budget_note(unkept_, a_.carve_budget));
      append_notes(s.current, notes);
    });
    return {};
  }

  ScanArgs& a_;
  const std::vector<FileCategory> cats_;
  SignatureMatcher matcher_;
  const uint64_t chunk_size_;
  const uint64_t range_end_;
  const uint64_t read_unit_;
  std::optional<platform::Device> back_device_;
  std::optional<AlignedBuffer> back_buffer_;
  std::optional<AlignedBuffer> salvage_buffer_;
  std::optional<ChunkSalvage> salvage_;
  Clock::time_point start_;
  uint64_t base_ = 0, memory_at_start_ = 0;
  std::vector<FileEntry> batch_;
  bool full_ = false;
  // Files found and kept; found past the budget; `errors_` counts failed reads (for the limit on errors
  // that are not bad sectors), `unread_` the sectors they cost, and `in_range_` the bytes of the range that
  // came back, so that the end of the pass knows exactly how much could not be read. Sectors left unread
  // inside chunks that were read again piece by piece count in `salvage_unread_` (those chunks count in
  // full in `in_range_`).
  uint64_t carved_ = 0, unkept_ = 0, errors_ = 0, bytes_done_ = 0, unread_ = 0, in_range_ = 0,
           salvage_unread_ = 0;
  std::optional<CoreError> first_error_;
};

Result<void> signature_pass(ScanArgs& a) {
  write_status(*a.status, [](ScanStatus& s) { s.phase = ScanPhase::DeepScan; });
  return SignaturePass(a).run();
}

// A disk whose partition table is damaged is told with every scan of it: the places of its volumes may come
// from the backup table, or be wrong.
void check_partition_table(ScanArgs& a) {
  auto table = read_partition_table(a.disk);
  if (!table || !partition_table_damaged(table->style)) return;
  const std::string disk = "PhysicalDrive" + std::to_string(a.disk);
  a.damage_notes.push_back(table->style == kStyleGptBackup
                               ? disk + " 的主要 GPT 分割表已損毀，磁碟區位置取自備份分割表"
                               : disk + " 的分割表已損毀（" + table->style + "），磁碟區位置可能有誤");
  write_status(*a.status, [&](ScanStatus& s) { s.damage_notes = a.damage_notes; });
}

// What a scan tells of a volume BitLocker encrypts: reading it through its disk gives only the encrypted
// bytes, in which neither pass finds anything.
const char kLockedVolume[] =
    "此磁碟區以 BitLocker 加密且尚未解鎖，無法讀取其中的檔案：請先在 Windows "
    "中解鎖此磁碟區（輸入密碼或修復金鑰）"
    "— 實體磁碟上只有加密過的資料，只有解鎖後的磁碟機代號才讀得到解密後的資料";
const char kUnlockedVolume[] =
    "此磁碟區以 BitLocker 加密：Windows "
    "雖已將它解鎖，但掃描是從實體磁碟讀取，只讀得到加密過的資料，無法找出其中的檔案";

std::string encrypted_part_note(uint32_t disk, std::optional<size_t> partition, uint64_t from, uint64_t to) {
  const std::string drive = "PhysicalDrive" + std::to_string(disk);
  const std::string part = partition ? drive + " 的第 " + std::to_string(*partition + 1) + " 個分割區（" +
                                           std::to_string(from) + " 至 " + std::to_string(to - 1) + " bytes）"
                                     : drive + " 整個磁碟";
  return part +
         "是以 BitLocker 加密的磁碟區，實體磁碟上只有加密過的資料，其中的檔案無法找出：請先在 Windows "
         "中解鎖此磁碟區再掃描";
}

bool bitlocker_at(DiskSource& source, uint64_t offset) {
  auto sector = read_at_aligned(source, offset, 512);
  return sector && is_bitlocker_boot_sector(sector->data(512));
}

// A volume target: refused with the reason when BitLocker encrypts it; else, when the system sees no file
// system on it, taken for NTFS when its table can be opened all the same (through the copy of its boot
// sector in its last sector, say).
Result<void> check_volume(ScanArgs& a) {
  auto source = open_disk_source(a.disk);
  if (!source) return {};  // the passes tell why the disk cannot be read
  if (bitlocker_at(*source, a.start_offset))
    return fail(CoreError::other(a.is_ntfs ? kUnlockedVolume : kLockedVolume));
  if (!a.is_ntfs && a.raw_volume && a.options.mode != ScanMode::Deep)
    a.is_ntfs = open_ntfs_volume(*source, a.start_offset, a.length).has_value();
  return {};
}

// A whole disk: the parts that BitLocker encrypts are read like the rest, but none of their files can be
// found there, which the end of the scan tells.
void note_encrypted_parts(ScanArgs& a) {
  auto source = open_disk_source(a.disk);
  if (!source) return;
  const size_t before = a.damage_notes.size();
  const std::vector<PartitionExtent> parts = disk_partition_extents(*source);
  if (parts.empty() && bitlocker_at(*source, 0))
    a.damage_notes.push_back(encrypted_part_note(a.disk, std::nullopt, 0, source->size_bytes));
  for (size_t i = 0; i < parts.size(); ++i)
    if (bitlocker_at(*source, parts[i].offset))
      a.damage_notes.push_back(
          encrypted_part_note(a.disk, i, parts[i].offset, parts[i].offset + parts[i].length));
  if (a.damage_notes.size() != before)
    write_status(*a.status, [&](ScanStatus& s) { s.damage_notes = a.damage_notes; });
}

Result<void> run_passes(ScanArgs& a) {
  set_scan_throttle(a.options.throttle);
  check_partition_table(a);
  if (a.cancel->load()) return {};
  const ScanMode mode = a.options.mode;
  if (a.is_volume) {
    if (auto r = check_volume(a); !r) return r;
  } else if (mode != ScanMode::Quick) {
    note_encrypted_parts(a);
  }
  if (mode == ScanMode::Quick && !a.is_ntfs)
    return fail(CoreError::other("此目標無法做快速掃描（非 NTFS 或整碟掃描），請改用深層掃描"));
  if ((mode == ScanMode::Quick || mode == ScanMode::Both) && a.is_ntfs) {
    if (auto r = mft_pass(a); !r) return r;
  }
  if (a.cancel->load()) return {};
  if (mode == ScanMode::Deep || mode == ScanMode::Both) {
    if (auto r = signature_pass(a); !r) return r;
  }
  return {};
}

void finish(ScanArgs& a, const std::optional<std::string>& error) {
  const auto now = Clock::now();
  write_status(*a.status, [&](ScanStatus& s) {
    // The time the scan took, to its end; an ended scan has nothing left to estimate.
    s.elapsed_seconds = read_clock(s.clock, now).elapsed_seconds;
    s.eta_seconds = 0;
    s.eta_known = !error && !a.cancel->load();
    if (error) {
      s.phase = ScanPhase::Failed;
      s.current = "掃描失敗";
      s.error = *error;
    } else if (a.cancel->load()) {
      s.phase = ScanPhase::Cancelled;
      s.current = "已取消";
    } else {
      s.phase = ScanPhase::Completed;
      s.current = "掃描完成，找到 " + std::to_string(s.files_found) + " 個檔案";
      std::vector<std::string> notes;
      if (a.table_bad_sectors > 0) notes.push_back(table_loss_note(a.table_bad_sectors));
      if (a.table_damaged_records > 0) notes.push_back(damaged_records_note(a.table_damaged_records));
      notes.insert(notes.end(), a.damage_notes.begin(), a.damage_notes.end());
      s.damage_notes = a.damage_notes;
      if (a.deep_bad_sectors > 0) notes.push_back(deep_loss_note(a.deep_bad_sectors));
      if (a.carved_unkept > 0) notes.push_back(budget_note(a.carved_unkept, a.carve_budget));
      if (a.cut_bytes > 0) notes.push_back(cut_note(a.cut_bytes));
      append_notes(s.current, notes);
      // Every byte of the pass was looked at, read or counted as unreadable: the figures agree.
      s.bytes_done = s.bytes_total;
      s.percent = 100.0;
    }
  });
}

}  // namespace

void run_scan(ScanArgs& args) {
  // An abnormal end of the scan code (an exception, memory exhausted) must not leave the status running
  // forever: it ends the scan as failed with a message of its own.
  std::optional<std::string> error;
  try {
    // Once cancel is set, every read of this thread is refused: the scan ends after the read in flight,
    // whichever step of it reads.
    ReadWatchScope watch(args.cancel.get());
    auto r = run_passes(args);
    // A step that failed because the stop refused its reads was stopped, not failed.
    if (!r && !(args.cancel->load() && watch.refused() > 0)) error = fmt_core_error(r.error());
  } catch (const std::bad_alloc&) {
    error = "掃描執行緒異常結束：記憶體不足";
  } catch (const std::exception& e) {
    error = std::string("掃描執行緒異常結束：") + e.what();
  } catch (...) {
    error = "掃描執行緒異常結束";
  }
  try {
    finish(args, error);
  } catch (...) {
  }
}

Result<ScanJob> start_scan_job(const ScanOptions& options) {
  const Clock::time_point job_start = Clock::now();
  ScanArgs a;
  a.options = options;
  a.index = make_result_index();
  a.status = std::make_shared<SharedScanStatus>();
  a.cancel = std::make_shared<std::atomic<bool>>(false);
  a.pause = std::make_shared<std::atomic<bool>>(false);

  uint64_t disk_size = 0;  // of the disk a volume lies on
  std::string volume_letter;
  if (const auto* physical = std::get_if<PhysicalTarget>(&options.target)) {
    auto disks = list_physical_disks(false);
    auto it = std::find_if(disks.begin(), disks.end(),
                           [&](const PhysicalDisk& d) { return d.index == physical->index; });
    if (it == disks.end())
      return fail(CoreError::other("找不到 PhysicalDrive" + std::to_string(physical->index)));
    a.disk = it->index;
    a.start_offset = 0;
    a.length = it->size_bytes;
    a.source_disks = {it->index};
    a.sector_size = it->bytes_per_sector;
    a.is_ntfs = false;
    a.label = "PhysicalDrive" + std::to_string(it->index) + " — " + it->model;
  } else {
    const std::string& requested = std::get<VolumeTarget>(options.target).letter;
    auto volumes = enumerate_volumes();
    if (!volumes) return fail(std::move(volumes).error());
    std::string wanted = requested;
    while (!wanted.empty() && wanted.back() == '\\') wanted.pop_back();
    wanted = upper_ascii(wanted);
    auto it = std::find_if(volumes->begin(), volumes->end(),
                           [&](const VolumeInfo& v) { return upper_ascii(v.letter) == wanted; });
    if (it == volumes->end()) return fail(CoreError::other("找不到磁碟區 " + requested));
    if (it->physical_disks.empty())
      return fail(
          CoreError::other(requested + " 不是本機磁碟（可能是網路磁碟機或虛擬磁碟），無法做底層掃描"));
    // Only the first extent is read; a volume spread over several extents would be scanned in part and
    // its offsets misread, so it is refused.
    if (it->physical_disks.size() > 1)
      return fail(CoreError::other(requested + " 由多個磁碟區段組成（跨磁碟或延伸磁碟區），無法做底層掃描"));
    a.disk = it->physical_disks.front();
    a.start_offset = it->starting_offset;
    a.length = it->total_bytes != 0 ? it->total_bytes : volume_extent_length(it->letter);
    a.source_disks = it->physical_disks;
    a.is_volume = 1;
    a.serial = it->serial;
    a.is_ntfs = it->filesystem == "NTFS";
    a.raw_volume = it->is_raw;
    a.label =
        it->letter + " (" + it->filesystem + " " + (it->label.empty() ? std::string("—") : it->label) + ")";
    a.sector_size = 512;
    for (const auto& d : list_physical_disks(false))
      if (d.index == a.disk) {
        a.sector_size = d.bytes_per_sector;
        disk_size = d.size_bytes;
        break;
      }
    volume_letter = it->letter;
  }
  // A disk that reports no sector size is read in 512-byte sectors, as the device layer reads it.
  if (a.sector_size == 0) a.sector_size = 512;
  // A target of unknown size would be a scan of nothing that reports success.
  if (a.length == 0) return fail(CoreError::other("無法取得 " + a.label + " 的大小，無法掃描"));
  // A volume's place comes from its partition entry, which may be damaged: the range read must lie on its
  // disk. A range that wraps or starts past the disk's end names no place on it and is refused; one that
  // only runs past the end is cut there, since nothing beyond can be read, and the scan says so.
  if (a.is_volume) {
    const std::string drive = "PhysicalDrive" + std::to_string(a.disk);
    if (a.length > std::numeric_limits<uint64_t>::max() - a.start_offset)
      return fail(CoreError::other(volume_letter + " 的範圍（起點 " + std::to_string(a.start_offset) +
                                   " bytes，長度 " + std::to_string(a.length) +
                                   " bytes）超出可定址的範圍，磁碟區資訊可能已損毀，無法掃描"));
    if (disk_size == 0)
      return fail(CoreError::other("無法取得 " + drive + " 的大小，無法確認 " + volume_letter +
                                   " 位於磁碟之內，無法掃描"));
    if (a.start_offset >= disk_size)
      return fail(CoreError::other(volume_letter + " 的起點（" + std::to_string(a.start_offset) +
                                   " bytes）不在 " + drive + " 之內（磁碟只有 " + std::to_string(disk_size) +
                                   " bytes），磁碟區資訊可能已損毀，無法掃描"));
    if (a.length > disk_size - a.start_offset) {
      a.cut_bytes = a.length - (disk_size - a.start_offset);
      a.length = disk_size - a.start_offset;
    }
  }

  write_status(*a.status, [&](ScanStatus& s) {
    s.phase = ScanPhase::Preparing;
    s.clock.job_start = job_start;
    s.bytes_total = a.length;
    s.current = "準備掃描 " + a.label;
    if (a.cut_bytes > 0) s.current += "（" + cut_note(a.cut_bytes) + "）";
  });

  ScanSource source;
  source.label = a.label;
  source.letter = volume_letter;
  source.text = a.is_volume ? volume_letter : "PhysicalDrive" + std::to_string(a.disk);
  source.disks = a.source_disks;
  source.is_volume = a.is_volume != 0;
  source.serial = a.serial;
  source.disk_index = a.disk;
  source.device_path = "\\\\.\\PhysicalDrive" + std::to_string(a.disk);
  source.start_offset = a.start_offset;
  source.sector_size = a.sector_size;
  source.identities = disk_identities(source.disks, source.start_offset);
  for (uint32_t d : source.disks) {
    auto key = platform::disk_key(d);
    source.keys.push_back(key ? std::move(*key) : std::string());
    if (d == a.disk) a.disk_key = source.keys.back();
  }
  if (std::find(source.disks.begin(), source.disks.end(), a.disk) == source.disks.end())
    if (auto key = platform::disk_key(a.disk)) a.disk_key = std::move(*key);
  JobShared<ScanStatus> shared{a.status, a.cancel};
  auto pause = a.pause;
  auto index = a.index;

  auto shared_args = std::make_shared<ScanArgs>(std::move(a));
  auto thread = platform::spawn_thread("velmora-scan", kScanThreadStack, [shared_args]() mutable {
    run_scan(*shared_args);
    shared_args.reset();
  });
  if (!thread) {
    std::string text = platform::error_text(thread.error());
    return fail(CoreError::other("無法啟動掃描執行緒: " + text));
  }
  return ScanJob(std::move(shared), std::move(pause), std::move(index), std::move(source),
                 std::move(*thread));
}

ScanJob::ScanJob(JobShared<ScanStatus> shared, std::shared_ptr<std::atomic<bool>> pause, ResultIndexPtr index,
                 ScanSource source, platform::Thread thread)
    : JobHandle(std::move(shared), std::move(thread)),
      pause_(std::move(pause)),
      index_(std::move(index)),
      source_(std::move(source)) {}

ScanStatus ScanJob::status() const {
  ScanStatus idle;
  idle.phase = ScanPhase::Idle;
  ScanStatus s = status_or(idle);
  if (!is_running_phase(s.phase)) return s;
  // The times as of now, not of the last read: a failing disk's read may take many seconds.
  const ClockReading r = read_clock(s.clock, Clock::now());
  s.elapsed_seconds = r.elapsed_seconds;
  s.speed_mbps = r.pass_seconds > 0 ? static_cast<double>(s.bytes_done) / r.pass_seconds / 1e6 : 0.0;
  s.eta_known = s.eta_known && r.fresh && s.phase != ScanPhase::Paused;
  s.eta_seconds = s.eta_known ? eta_as_of(s.eta_seconds, r) : 0;
  s.stopping = cancel_flag() && cancel_flag()->load();
  return s;
}

bool ScanJob::running() const {
  return shared_status() &&
         shared_status()->read([](const ScanStatus& s) { return is_running_phase(s.phase); });
}

void ScanJob::set_paused(bool paused) {
  if (!pause_) return;
  pause_->store(paused);
  // Only a pass can be paused: a scan still preparing stays so until its first pass begins, and that
  // pass shows paused at its first pause test.
  if (paused)
    shared_status()->write([](ScanStatus& s) {
      if (s.phase == ScanPhase::QuickScan || s.phase == ScanPhase::DeepScan) s.phase = ScanPhase::Paused;
    });
}

void ScanJob::cancel() const { JobHandle::cancel(); }

void ScanJob::unpause() const {
  if (pause_) pause_->store(false);
}

void ScanJob::drop() {
  // A paused scan thread would otherwise sleep on through the cancel.
  JobHandle::cancel();
  unpause();
  JobHandle::drop();
}

ScanJob& ScanJob::operator=(ScanJob&& other) noexcept {
  if (this != &other) {
    drop();
    JobHandle::operator=(std::move(other));
    pause_ = std::move(other.pause_);
    index_ = std::move(other.index_);
    source_ = std::move(other.source_);
  }
  return *this;
}

ScanJob::~ScanJob() { drop(); }

}  // namespace velmora
