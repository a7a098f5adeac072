#include "recover/restore_job.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <variant>

#include "disk/device_read.h"
#include "disk/physical_disks.h"
#include "disk/record_host.h"
#include "mft/cluster_bitmap.h"
#include "mft/file_content.h"
#include "mft/mft_paths.h"
#include "mft/ntfs_volume.h"
#include "platform/files.h"
#include "recover/job_registry.h"
#include "recover/restore_place.h"
#include "recover/restore_times.h"
#include "recover/writing_jobs.h"
#include "util/saturating.h"
#include "util/unicode_lower.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRestoreThreadStack = 2 * 1024 * 1024;
// The share of the bar that what a restore reads before its first file takes: the bar moves through it step
// by step, and the files' bytes carry it on from there.
constexpr double kPreparationPercent = 5.0;

struct RestoreArgs {
  std::vector<FileEntry> records;
  std::string destination;   // the full path the check made of the destination
  platform::WriteRoot root;  // the destination folder, held open since the check
  // Every name this restore has created, by path key, so that no record lands on another's file.
  std::unordered_set<std::string> taken;
  RestoreTimes times;  // of the files written and the folders made for them
  bool preserve_structure = true;
  CollisionPolicy collision = CollisionPolicy::Rename;
  uint32_t disk_index = 0;
  uint64_t starting_offset = 0;
  SourceInfo source;  // confirmed again once the disk is open
  // The volume's cluster bitmap, read when the first deleted file needs it; empty inside when unreadable.
  std::optional<std::optional<ClusterBitmap>> clusters;
  std::shared_ptr<SharedRestoreStatus> status;
  std::shared_ptr<SharedRestoreResults> results;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Set when the destination's disk is about to be scanned: not one more byte may be written there.
  std::shared_ptr<std::atomic<bool>> halt = std::make_shared<std::atomic<bool>>(false);
  // The halt stopped a file in the middle of its copy.
  bool cut_by_halt = false;
  // What the machine's other jobs see of this one; given back before the end is shown.
  JobClaim claim;
};

template <class F>
void write_status(SharedRestoreStatus& s, F&& f) {
  s.write(std::forward<F>(f));
}

std::string sys_text(uint32_t code) { return platform::error_text(code); }

RestoreFileResult failed(const FileEntry& e, std::string message, std::string path = {}) {
  RestoreFileResult r;
  r.id = e.id;
  r.name = e.name;
  r.written_path = std::move(path);
  r.status = RestoreOutcome::Failed;
  r.message = std::move(message);
  return r;
}

RestoreFileResult skipped(const FileEntry& e) {
  RestoreFileResult r;
  r.id = e.id;
  r.name = e.name;
  r.status = RestoreOutcome::Skipped;
  r.message = kSkippedMessage;
  return r;
}

// A failed file may have been cut off while being written, or have lost its data on the way to the disk.
const char kFailedCopiesNote[] = "（失敗的檔案可能已在所列路徑留下不完整的副本，請勿當作完整檔案使用）";

const char kEmptyContent[] = "內容為空 —— 這筆記錄的資料叢集已被覆寫";
// A record that holds part of its unnamed stream twice: the first copy is given back, which may be the wrong
// one.
const char kStreamHeldTwice[] = "MFT 記錄中的資料串流記載了兩次，救回的是記錄中的第一份，未必是原檔內容";
const char kAllOverwritten[] = "內容已被覆寫 —— 這個檔案的空間已全部被其他檔案重新使用，原始內容已遺失";

// What stands for the zeros of a partial file, beside the sectors that could not be read.
struct ZeroCauses {
  uint64_t overwritten = 0;  // clusters another file took since
  uint64_t elsewhere = 0;    // bytes not on this disk, and where they are
  DataPlace place = DataPlace::Here;
  uint64_t undecodable = 0;  // system-compressed chunks that did not decode
};

// The message of a file restored with zeros standing for some of it: of the `zero_filled` bytes, `causes`
// tells those that lay in clusters another file took since, that are not on this disk, or that lay in
// chunks that did not decode; the rest lay in sectors that could not be read.
std::string partial_message(uint64_t written, uint64_t zero_filled, const ZeroCauses& causes = {}) {
  std::string m = "已救出 " + std::to_string(written) + " bytes，其中 ";
  uint64_t left = zero_filled;
  auto take = [&left](uint64_t n) {
    n = std::min(n, left);
    left -= n;
    return n;
  };
  const uint64_t overwritten = take(causes.overwritten);
  const uint64_t elsewhere = take(causes.elsewhere);
  const uint64_t undecodable = take(causes.undecodable);
  std::vector<std::string> parts;
  if (left > 0) parts.push_back(std::to_string(left) + " bytes 因壞軌填 0");
  if (overwritten > 0)
    parts.push_back(std::to_string(overwritten) + " bytes 的空間已被其他檔案重新使用、內容已被覆寫，填 0");
  if (elsewhere > 0)
    parts.push_back(std::to_string(elsewhere) + " bytes " + std::string(not_here_phrase(causes.place)) +
                    "，填 0");
  if (undecodable > 0)
    parts.push_back(std::to_string(undecodable) + " bytes 所在的系統壓縮區塊無法解壓，填 0");
  for (size_t i = 0; i < parts.size(); ++i) m += (i ? "，" : "") + parts[i];
  return m + "（內容不完整）";
}

// One piece of a file's bytes as the source gave them.
struct Piece {
  NtfsFileData data;
  bool any_read = false;  // some byte of it came from the disk rather than standing in for what did not
};

// Hands out a file's bytes piece by piece, counting what had to be zero-filled.
struct PieceSource {
  uint64_t length = 0;
  std::function<Piece(uint64_t offset, uint64_t length)> read;
};

// A carved file: the byte range from its data offset, whole sectors read, never past the disk's end. Each
// unreadable sector counts once, whole, however the pieces cut it.
// A file that lies inside a master-file-table record gets the bytes back that the record's fix-ups took.
PieceSource carved_source(DiskSource& disk, uint64_t data_offset, uint64_t size,
                          std::shared_ptr<const RawRecordHost> host) {
  PieceSource p;
  p.length = size;
  if (disk.size_bytes != 0)
    p.length = data_offset < disk.size_bytes ? std::min(size, disk.size_bytes - data_offset) : 0;
  auto counted_through = std::make_shared<std::optional<uint64_t>>();
  p.read = [&disk, data_offset, counted_through, host](uint64_t offset, uint64_t length) {
    Piece out;
    NtfsFileData& d = out.data;
    const uint32_t ss = std::max<uint32_t>(disk.sector_size, 512);
    const uint64_t at = data_offset + offset;
    const uint64_t skip = at % ss;
    const auto count = static_cast<uint32_t>((skip + length + ss - 1) / ss);
    TolerantRead t = read_sectors_tolerant(disk, at / ss, count);
    d.read_error = std::move(t.error);
    // Every sector asked for holds some of the file's bytes.
    out.any_read = t.bad_sectors.size() < count;
    const uint64_t have =
        t.sector_data.size() > skip ? std::min<uint64_t>(length, t.sector_data.size() - skip) : 0;
    d.bytes.assign(t.sector_data.begin() + static_cast<std::ptrdiff_t>(skip),
                   t.sector_data.begin() + static_cast<std::ptrdiff_t>(skip + have));
    host->apply(d.bytes, at);
    for (uint64_t lba : t.bad_sectors) {
      if (*counted_through && lba <= **counted_through) continue;
      d.unreadable_bytes += ss;
      *counted_through = lba;
    }
    return out;
  };
  return p;
}

// What one record's data comes from, or the message of why it cannot be restored.
struct Prepared {
  std::optional<std::string> failure;
  // Why the bytes given back are not all the file's own although they were read (a carved file inside a
  // master-file-table record whose fix-ups cannot be undone).
  std::optional<std::string> partial;
  uint64_t overwritten = 0;  // bytes read back as zeros because another file took their clusters
  uint64_t elsewhere = 0;    // bytes read back as zeros because they are not on this disk (a cloud file's)
  uint64_t undecodable = 0;  // bytes of compressed chunks that did not decode
  PieceSource source;
  // Kept alive, in one place, for the MFT source and its content.
  std::unique_ptr<MftFileRecord> record;
  std::unique_ptr<FileContent> content;  // the record's bytes, wherever it keeps them
  DataPlace place = DataPlace::Here;
};

// Table records read together for the entries about to be restored: the records the next entries name,
// where they lie close to each other in the table, come in one read rather than one read each.
class RecordWindow {
 public:
  // Reads ahead from entry `i` when its record is not at hand; nothing when no entry near it lies close by.
  void cover(NtfsVolume& volume, std::span<const FileEntry> records, size_t i) {
    const std::optional<uint64_t> n = table_record(records[i]);
    if (!n || holds(*n)) return;
    uint64_t last = *n;
    for (size_t j = i + 1; j < records.size() && j <= i + kLookAhead; ++j) {
      const std::optional<uint64_t> m = table_record(records[j]);
      if (!m) continue;
      if (*m >= *n && *m <= last) continue;
      if (*m < last || *m - last > kGap || *m - *n >= kSpan) break;
      last = *m;
    }
    first_ = *n;
    records_ = last > *n ? read_mft_records(volume, *n, static_cast<uint32_t>(last - *n + 1))
                         : std::vector<std::optional<MftFileRecord>>{};
  }
  // A copy of record `n` as read_mft_record gives it, when it was read with the others and parsed.
  std::optional<MftFileRecord> take(uint64_t n) const {
    if (!holds(n)) return std::nullopt;
    return records_[n - first_];
  }

 private:
  static constexpr size_t kLookAhead = 512;  // entries looked at ahead of the one in hand
  static constexpr uint64_t kGap = 16;       // records between two wanted ones still read with them
  static constexpr uint64_t kSpan = 256;     // records read together at most
  static std::optional<uint64_t> table_record(const FileEntry& e) {
    return e.origin == FileOrigin::Carved ? std::nullopt : e.mft_record;
  }
  bool holds(uint64_t n) const { return n >= first_ && n - first_ < records_.size(); }
  uint64_t first_ = 0;
  std::vector<std::optional<MftFileRecord>> records_;
};

// The volume's cluster bitmap, read the first time a deleted file needs it; nothing when it cannot be read,
// and then no file is judged by it.
const ClusterBitmap* cluster_bitmap(RestoreArgs& a, NtfsVolume* volume) {
  if (volume == nullptr) return nullptr;
  if (!a.clusters) a.clusters = read_cluster_bitmap(*volume);
  return *a.clusters ? &**a.clusters : nullptr;
}

// `clusters` gives the volume's cluster bitmap, when it could be read; it is asked only for a record that is
// deleted (as it was at the scan: a record whose state changed since fails before). A deleted file's clusters
// that it marks in use hold another file's bytes, which are given back as zeros. A file none of whose
// clusters is left fails.
Prepared prepare_mft(NtfsVolume* volume, const FileEntry& e, const RecordWindow& window,
                     const std::function<const ClusterBitmap*()>& bitmap) {
  Prepared p;
  if (volume == nullptr) {
    p.failure = "此檔案來自 $MFT，但 MFT 已無法讀取";
    return p;
  }
  if (!e.mft_record) {
    p.failure = "缺少 MFT 記錄編號";
    return p;
  }
  // A record not read with the others is read alone, which also tells why it cannot be had.
  std::optional<MftFileRecord> ahead = window.take(*e.mft_record);
  auto read = ahead ? Result<std::optional<MftFileRecord>>(std::move(ahead))
                    : read_mft_record(*volume, *e.mft_record);
  if (!read) {
    p.failure = "讀取 MFT 記錄失敗: " + fmt_core_error(read.error());
    return p;
  }
  if (!read->has_value()) {
    p.failure = "MFT 記錄 #" + std::to_string(*e.mft_record) + " 已無法解析";
    return p;
  }
  // Only the file the scan saw is restored: a record another file took since holds that file's data.
  if (auto changed = record_changed_since_scan(e, **read)) {
    p.failure = std::move(*changed);
    return p;
  }
  p.record = std::make_unique<MftFileRecord>(std::move(**read));
  read_reparse_value(*volume, *p.record);
  // A system-compressed file's clusters are those of its compressed stream.
  MftFileRecord* held = data_place(*p.record) == DataPlace::SystemCompressed && !p.record->wof_stream.empty()
                            ? &p.record->wof_stream.front()
                            : &*p.record;
  const ClusterBitmap* clusters = p.record->deleted ? bitmap() : nullptr;
  bool all_taken = false;
  if (clusters != nullptr) {
    const ClusterUse use = cluster_use(*clusters, held->runs);
    all_taken = use.all_taken();
    if (!all_taken && use.any_taken()) held->runs = mark_reused_runs(*clusters, held->runs);
  }
  p.content = FileContent::open(*volume, *p.record);
  p.source.length = p.content->length();
  if (p.record->stream_conflict) p.partial = kStreamHeldTwice;
  if (p.content->failure()) {
    p.failure = *p.content->failure();
    p.elsewhere = p.content->not_here();
    return p;
  }
  // A record that states a size but whose data can no longer be reached; a size of 0 is a genuine empty file.
  if (p.source.length == 0 && p.record->size != 0) {
    p.failure = kEmptyContent;
  } else if (all_taken) {
    p.failure = kAllOverwritten;
    p.overwritten = p.source.length;
  }
  return p;
}

const char kLinkAtTarget[] = "目的地的同名項目是連結、交接點或掛載資料夾，為避免寫到其他位置，不予覆寫";
const char kFolderAtTarget[] = "目的地的同名項目是資料夾，無法覆寫";
const char kNotAFileAtTarget[] = "目的地的同名項目不是一般檔案，不予覆寫";

// Names compare as Windows compares them, without regard to case, so that two records never share a file on
// any destination.
std::string path_key(std::string_view relative) { return to_lower(relative); }

// The path written, with the destination's own kind of separator: backslashes after a drive, slashes after
// a host path of the Linux stand-in.
std::string full_text(const std::string& destination, std::string_view relative) {
  const char separator = !destination.empty() && destination.front() == '/' ? '/' : '\\';
  std::string out = destination;
  if (!out.empty() && out.back() != separator) out += separator;
  for (char c : relative) out += c == '\\' ? separator : c;
  return out;
}

std::string_view last_name(std::string_view relative) {
  const size_t cut = relative.find_last_of('\\');
  return cut == std::string_view::npos ? relative : relative.substr(cut + 1);
}

// A record's result as it will stand once its data has reached the destination, with the file kept open
// until it has been flushed.
struct Written {
  Written(RestoreFileResult r) : result(std::move(r)) {}  // NOLINT: every early result converts
  Written(RestoreFileResult r, platform::File f) : result(std::move(r)), file(std::move(f)) {}
  RestoreFileResult result;
  platform::File file;
};

// Whether `p` is taken, by this restore or on the destination.
ExistsFn exists_in(RestoreArgs& a) {
  return [&a](std::string_view p) {
    return a.taken.count(path_key(p)) != 0 || a.root.entry_kind(p) != platform::EntryKind::Missing;
  };
}

// Where a record is to go, chosen before anything is made.
struct Placement {
  TargetChoice choice;
  CollisionPolicy policy = CollisionPolicy::Rename;
  bool clash_in_job = false;  // another record of this restore already took the name wanted
  std::string text;           // the chosen path in full, as results name it
};

// The first step of a record's restore: the place it is to be written, or its result when it goes nowhere.
std::variant<Placement, RestoreFileResult> place_record(RestoreArgs& a, const FileEntry& e) {
  const std::string wanted = restore_destination_path("", e.directory, e.name, a.preserve_structure);
  Placement at;
  // A record whose name another record of this restore already took goes to the next free name, whatever
  // the policy: skipping it would lose it, overwriting would lose the other.
  at.clash_in_job = a.taken.count(path_key(wanted)) != 0;
  at.policy = at.clash_in_job ? CollisionPolicy::Rename : a.collision;
  at.choice = choose_target(wanted, at.policy, exists_in(a));
  if (at.choice.kind == TargetChoice::Kind::Skip) return skipped(e);
  if (at.choice.kind == TargetChoice::Kind::NoFreeName)
    return failed(e, std::string("路徑建立失敗: ") + kNoFreeNameText);
  at.text = full_text(a.destination, at.choice.path);
  if (at.policy == CollisionPolicy::Overwrite) {
    // Overwriting replaces a plain file only; following a link there could write anywhere.
    switch (a.root.entry_kind(at.choice.path)) {
      case platform::EntryKind::Link:
        return failed(e, kLinkAtTarget, at.text);
      case platform::EntryKind::Folder:
        return failed(e, kFolderAtTarget, at.text);
      case platform::EntryKind::Other:
        return failed(e, kNotAFileAtTarget, at.text);
      case platform::EntryKind::Missing:
      case platform::EntryKind::File:
        break;
    }
  }
  return at;
}

// What the record's bytes are read from, into `prep`, which stays where it is while they are read (the
// reader of a table record points into it); `prep.failure` says why there is nothing to read.
void prepare_data(RestoreArgs& a, DiskSource& disk, NtfsVolume* volume, const RecordWindow& window,
                  const FileEntry& e, Prepared& prep) {
  if (e.origin == FileOrigin::Carved) {
    if (!e.data_offset) {
      prep.failure = "缺少資料位移";
      return;
    }
    auto host = std::make_shared<const RawRecordHost>(carved_record_host(disk, *e.data_offset, e.size));
    if (host->state == RawRecordHost::State::Unfixable) prep.partial = host->reason;
    prep.source = carved_source(disk, *e.data_offset, e.size, std::move(host));
    if (prep.source.length == 0) prep.failure = kEmptyContent;
    // A file whose size ran past the end of what was scanned, or past the disk's own end, is given back
    // as far as it goes, and never as whole.
    if (e.cut_short || prep.source.length < e.size)
      prep.partial = prep.partial ? *prep.partial + "；" + kCutShortReason : std::string(kCutShortReason);
  } else {
    prep = prepare_mft(volume, e, window, [&a, volume] { return cluster_bitmap(a, volume); });
    if (!prep.failure) {
      FileContent* content = prep.content.get();
      Prepared* held = &prep;
      prep.place = content->place();
      prep.source.read = [content, held](uint64_t offset, uint64_t length) {
        Piece out;
        out.data = content->read(offset, length);
        out.any_read = out.data.unreadable_bytes < out.data.bytes.size();
        held->overwritten += out.data.reused_bytes;
        held->elsewhere += out.data.elsewhere_bytes;
        held->undecodable += out.data.undecodable_bytes;
        return out;
      };
    }
  }
}

// Asked right before anything is made at the destination, a folder or a file: a job told to stop, for a scan
// of the destination's disk or by the user, makes nothing more there.
bool may_make(const RestoreArgs& a) { return !a.halt->load() && !a.cancel->load(); }

// The record was not begun: the job was told to stop before anything of it was made.
struct NotBegun {};

// Makes the record's folders and its file at the place chosen, or gives its result when that cannot be.
std::variant<OpenedTarget, RestoreFileResult, NotBegun> make_target(RestoreArgs& a, const Placement& at,
                                                                    const FileEntry& e) {
  if (!may_make(a)) return NotBegun{};
  // Refused here, nothing was made at the place: the result names no copy left there.
  if (auto taken = a.claim.taken_by_other(at.text)) return failed(e, *taken);
  if (const std::string_view parent = parent_folder(at.choice.path); !parent.empty()) {
    a.times.before_making(a.root, parent);
    if (auto made = a.root.create_folders(parent); !made)
      return failed(e, "建立資料夾失敗: " + sys_text(made.error()), at.text);
  }
  if (!may_make(a)) return NotBegun{};
  const CreateFn create = [&a](std::string_view p, bool exclusive) {
    return a.root.create_file(p, exclusive);
  };
  OpenedTarget target = create_target(at.choice, at.policy, exists_in(a), create);
  switch (target.kind) {
    case OpenedTarget::Kind::Skip:
      return skipped(e);
    case OpenedTarget::Kind::NoFreeName:
      return failed(e, std::string("路徑建立失敗: ") + kNoFreeNameText);
    case OpenedTarget::Kind::Failed:
      return failed(e, "寫入失敗: " + sys_text(target.code), full_text(a.destination, target.path));
    case OpenedTarget::Kind::Opened:
      break;
  }
  a.taken.insert(path_key(target.path));
  return target;
}

// What the copy of a file's bytes came to.
struct Copied {
  uint64_t written = 0;
  uint64_t zero_filled = 0;
  bool any_read = false;
  std::optional<CoreError> read_error;
};

// Copies the record's bytes into `file`, piece by piece; the record's result instead when the copy stops
// (the file stays open, so that what was written of it is flushed before the job's claim goes).
std::variant<Copied, RestoreFileResult> copy_data(RestoreArgs& a, Prepared& prep, platform::File& file,
                                                  const FileEntry& e, const std::string& written_path) {
  Copied c;
  while (c.written < prep.source.length) {
    const uint64_t piece = std::min(kRestorePiece, prep.source.length - c.written);
    Piece p = prep.source.read(c.written, piece);
    // A piece came back: the job is moving, however long the file still takes.
    write_status(*a.status, [](RestoreStatus& s) { s.clock.last_progress = Clock::now(); });
    NtfsFileData& d = p.data;
    c.zero_filled += d.unreadable_bytes;
    c.any_read = c.any_read || p.any_read;
    if (d.read_error) c.read_error = std::move(d.read_error);
    if (d.bytes.size() < piece) {
      // A read that came back short inside the file is asked again for the rest; what still does not come
      // is filled with zeros and counted, so the file keeps its length and says it is incomplete.
      const uint64_t have = std::min<uint64_t>(d.bytes.size(), piece);
      Piece again_piece = prep.source.read(c.written + have, piece - have);
      NtfsFileData& again = again_piece.data;
      c.zero_filled += again.unreadable_bytes;
      c.any_read = c.any_read || again_piece.any_read;
      if (again.read_error) c.read_error = std::move(again.read_error);
      const uint64_t more = std::min<uint64_t>(again.bytes.size(), piece - have);
      d.bytes.resize(static_cast<size_t>(have));
      d.bytes.insert(d.bytes.end(), again.bytes.begin(),
                     again.bytes.begin() + static_cast<std::ptrdiff_t>(more));
      if (d.bytes.size() < piece) {
        c.zero_filled += piece - d.bytes.size();
        d.bytes.resize(static_cast<size_t>(piece), std::byte{0});
      }
    }
    if (a.halt->load()) {
      a.cut_by_halt = true;
      return failed(e,
                    "還原在寫入途中停止：目的地所在的磁碟開始掃描救援，只寫入了 " +
                        std::to_string(c.written) + " / " + std::to_string(prep.source.length) +
                        " bytes，檔案不完整",
                    written_path);
    }
    if (auto w = platform::write_file(file, d.bytes); !w)
      return failed(e, "寫入失敗: " + sys_text(w.error()), written_path);
    c.written += piece;
  }
  return c;
}

// The record's result once its bytes are all in the file, which stays open for its flush (also when the
// file failed: what was written of it reaches the destination before the job's claim goes).
Written finish_file(const FileEntry& e, const Prepared& prep, const Placement& at, OpenedTarget target,
                    Copied c, const std::string& written_path) {
  // Zeros standing for a whole file that could not be read are no part of it: that file failed.
  if (c.written > 0 && !c.any_read) {
    if (prep.overwritten > 0) {
      RestoreFileResult r = failed(e, kAllOverwritten, written_path);
      r.overwritten = c.written;
      return Written(std::move(r), std::move(target.file));
    }
    if (prep.undecodable > 0)
      return Written(failed(e,
                            "系統壓縮檔沒有任何區塊能解壓，沒有救回任何資料: " +
                                (c.read_error ? fmt_core_error(*c.read_error) : std::string("區塊資料損毀")),
                            written_path),
                     std::move(target.file));
    return Written(
        failed(e,
               "讀取失敗，沒有救回任何資料: " +
                   (c.read_error ? fmt_core_error(*c.read_error) : std::string("來源的資料已無法讀取")),
               written_path),
        std::move(target.file));
  }

  RestoreFileResult r;
  r.id = e.id;
  r.name = e.name;
  r.written_path = written_path;
  r.bytes = c.written;
  if (c.zero_filled > 0) {
    r.status = RestoreOutcome::Partial;
    r.zero_filled = c.zero_filled;
    r.overwritten = std::min(prep.overwritten, c.zero_filled);
    r.elsewhere = std::min(prep.elsewhere, c.zero_filled - r.overwritten);
    r.message = partial_message(c.written, c.zero_filled,
                                {r.overwritten, prep.elsewhere, prep.place, prep.undecodable});
    if (prep.partial) r.message += "；" + *prep.partial;
  } else if (prep.partial) {
    r.status = RestoreOutcome::Partial;
    r.message = "已救出 " + std::to_string(c.written) + " bytes；" + *prep.partial + "（內容不完整）";
  } else {
    r.status = RestoreOutcome::Ok;
    r.message = "已救出 " + std::to_string(c.written) + " bytes";
  }
  if (at.clash_in_job)
    r.message += "；本次還原已有同名的檔案，改存為「" + std::string(last_name(target.path)) + "」";
  return Written(std::move(r), std::move(target.file));
}

// One record restored, step by step: its place, its data, its file made, its bytes copied, its result.
// Nothing when the job was told to stop before anything of the record was made.
std::optional<Written> restore_one(RestoreArgs& a, DiskSource& disk, NtfsVolume* volume,
                                   const RecordWindow& window, const FileEntry& e) {
  auto placed = place_record(a, e);
  if (auto* r = std::get_if<RestoreFileResult>(&placed)) return std::move(*r);
  const Placement& at = std::get<Placement>(placed);

  Prepared prep;
  prepare_data(a, disk, volume, window, e, prep);
  if (prep.failure) {
    RestoreFileResult r = failed(e, *prep.failure, at.text);
    r.overwritten = prep.overwritten;
    r.elsewhere = prep.elsewhere;
    return r;
  }

  auto made = make_target(a, at, e);
  if (std::holds_alternative<NotBegun>(made)) return std::nullopt;
  if (auto* r = std::get_if<RestoreFileResult>(&made)) return std::move(*r);
  OpenedTarget& target = std::get<OpenedTarget>(made);
  const std::string written_path = full_text(a.destination, target.path);

  auto copied = copy_data(a, prep, target.file, e, written_path);
  if (auto* r = std::get_if<RestoreFileResult>(&copied))
    return Written(std::move(*r), std::move(target.file));
  const std::string relative = target.path;
  Written w = finish_file(e, prep, at, std::move(target), std::move(std::get<Copied>(copied)), written_path);
  // A file of the table takes its record's times, once its data is written and before it is flushed.
  if (w.file.is_open() && w.result.status != RestoreOutcome::Failed && prep.record && !a.halt->load())
    w.result.message +=
        a.times.file_written(w.file, relative, *prep.record, volume, e.directory, a.preserve_structure);
  return w;
}

// Files written but not yet flushed wait in a batch: a file counts as restored only once its data has reached
// the destination, and one flush of many files costs little more than one of a single file. A batch is
// flushed when it is a second old, so results still come in step with the work.
constexpr size_t kFlushBatchFiles = 32768;
constexpr uint64_t kFlushBatchBytes = 256ull * 1024 * 1024;
constexpr auto kFlushBatchAge = std::chrono::seconds(1);
// A file this long takes a while to read and write: the results waiting in the batch are given first, so
// that it never holds them back.
constexpr uint64_t kLongFileBytes = 1024 * 1024;

// The steps a restore takes before its first file, each told in the status with the reads made so far, the
// bar moving through the preparation's share meanwhile. While it lives a stop refuses the reads still to
// come.
class Preparation {
 public:
  explicit Preparation(RestoreArgs& a)
      : needs_bitmap(
            std::any_of(a.records.begin(), a.records.end(),
                        [](const FileEntry& e) { return e.origin == FileOrigin::Mft && e.deleted; })),
        watch(a.cancel.get(), [this](uint64_t reads) { tell(reads); }),
        a_(a),
        steps_(needs_bitmap ? 3 : 2) {}

  void next(std::string what) {
    ++step_;
    what_ = std::move(what);
    tell(watch.reads());
  }
  // The first file begins: a stop lets the file in hand finish (its reads are never refused, which would
  // pass sectors that can be read for unreadable ones), and the status tells of the files from here on.
  void done() {
    watch.close();
    write_status(*a_.status, [&](RestoreStatus& s) { s.percent = std::max(s.percent, kPreparationPercent); });
  }

  const bool needs_bitmap;
  ReadWatchScope watch;

 private:
  void tell(uint64_t reads) {
    write_status(*a_.status, [&](RestoreStatus& s) {
      s.current = "準備還原（第 " + std::to_string(step_) + " / " + std::to_string(steps_) + " 步）：" +
                  what_ + "，已讀取磁碟 " + std::to_string(reads) + " 次…";
      s.percent = std::max(s.percent, kPreparationPercent * (step_ - 1) / steps_);
    });
  }

  RestoreArgs& a_;
  const int steps_;
  int step_ = 0;
  std::string what_;
};

class Restorer {
 public:
  Restorer(RestoreArgs& a, DiskSource& disk, Preparation& prep) : a_(a), disk_(disk), prep_(prep) {}

  // Whether every record was taken through to its result, none of them cut off by a halt.
  bool run() {
    // Without a readable volume, carved records are still restored; table records fail one by one.
    std::optional<NtfsVolume> volume = prepare();
    start_ = Clock::now();
    write_status(*a_.status, [&](RestoreStatus& s) { s.clock.pass_start = start_; });

    const uint64_t total = a_.records.size();
    uint64_t i = 0;
    for (; i < total && !a_.cancel->load(); ++i) {
      const FileEntry& e = a_.records[i];
      write_status(*a_.status, [&](RestoreStatus& s) {
        s.current = "還原 " + e.name + " (" + std::to_string(i + 1) + "/" + std::to_string(total) + ")";
      });
      if (!pending_.empty() && e.size >= kLongFileBytes) publish();
      if (volume) window_.cover(*volume, a_.records, i);
      std::optional<Written> w = restore_one(a_, disk_, volume ? &*volume : nullptr, window_, e);
      if (!w) break;
      if (pending_.empty()) batch_start_ = Clock::now();
      Pending p{std::move(w->result), std::nullopt};
      if (w->file.is_open()) {
        p.flush_index = unflushed_.add(std::move(w->file));
        pending_bytes_ = saturating_add(pending_bytes_, p.result.bytes);
      }
      pending_.push_back(std::move(p));
      if (unflushed_.size() >= kFlushBatchFiles || pending_bytes_ >= kFlushBatchBytes ||
          Clock::now() - batch_start_ >= kFlushBatchAge)
        publish();
    }
    publish();
    // Writing a file into a folder moves the folder's own times: they are given once every file is written.
    if (!a_.halt->load()) a_.times.give_folders_their_times(a_.root);
    return i == total && !a_.cut_by_halt;
  }

 private:
  // Flushes the batch's files, settles each result by what the flush said, and reports them in order.
  void publish() {
    const std::vector<platform::SysStatus> flushed = unflushed_.flush();
    for (Pending& p : pending_) {
      if (p.flush_index && !flushed[*p.flush_index] && p.result.status != RestoreOutcome::Failed) {
        RestoreFileResult& r = p.result;
        r.status = RestoreOutcome::Failed;
        r.bytes = 0;
        r.zero_filled = 0;
        r.message = "寫入失敗: " + sys_text(flushed[*p.flush_index].error());
      }
      report(std::move(p.result));
    }
    pending_.clear();
    pending_bytes_ = 0;
  }

  // A result waiting for its file's flush.
  struct Pending {
    RestoreFileResult result;
    std::optional<size_t> flush_index;  // the file's place in the batch; none when nothing was written
  };

  void report(RestoreFileResult r) {
    const uint64_t position = ++reported_;
    const uint64_t total = a_.records.size();
    write_status(*a_.status, [&](RestoreStatus& s) {
      s.bytes_written += r.bytes;
      const double files_percent =
          s.bytes_total > 0
              ? std::min(static_cast<double>(s.bytes_written) / static_cast<double>(s.bytes_total) * 100.0,
                         100.0)
              : std::min(static_cast<double>(position) / static_cast<double>(total) * 100.0, 100.0);
      // The bar never goes back below what the preparation reached.
      s.percent = std::max(files_percent, kPreparationPercent);
      switch (r.status) {
        case RestoreOutcome::Ok:
          ++s.ok_count;
          break;
        case RestoreOutcome::Partial:
          ++s.partial_count;
          break;
        case RestoreOutcome::Skipped:
          ++s.skipped_count;
          break;
        case RestoreOutcome::Failed:
          ++s.failed_count;
          break;
      }
      const Clock::time_point now = Clock::now();
      const double elapsed = std::max(std::chrono::duration<double>(now - start_).count(), 0.001);
      s.speed_mbps = static_cast<double>(s.bytes_written) / elapsed / 1e6;
      s.clock.last_progress = now;
      s.eta_known = s.speed_mbps > 0.1;
      if (s.eta_known) {
        const uint64_t left = s.bytes_total > s.bytes_written ? s.bytes_total - s.bytes_written : 0;
        s.eta_seconds = to_u64_saturating(static_cast<double>(left) / (s.speed_mbps * 1e6));
      } else {
        s.eta_seconds = 0;
      }
      s.done = position;
    });
    a_.results->push_back(std::move(r));
  }

  // What is read before the first file: the volume's boot sector and table, and its cluster bitmap when a
  // deleted file of the table is to be restored.
  std::optional<NtfsVolume> prepare() {
    std::optional<NtfsVolume> volume;
    prep_.next("讀取來源磁碟區的開機磁區與主檔案表 ($MFT)");
    if (auto v = open_ntfs_volume(disk_, a_.starting_offset)) volume = std::move(*v);
    if (prep_.needs_bitmap && volume && !a_.cancel->load()) {
      prep_.next("讀取叢集使用表 ($Bitmap)");
      const ClusterBitmap* clusters = cluster_bitmap(a_, &*volume);
      // A bitmap a stop cut off is not the volume's: nothing is judged by it.
      if (clusters == nullptr && prep_.watch.refused() > 0) a_.clusters.reset();
    }
    prep_.done();
    return volume;
  }

  RestoreArgs& a_;
  DiskSource& disk_;
  Preparation& prep_;
  RecordWindow window_;
  Clock::time_point start_ = Clock::now();
  std::vector<Pending> pending_;
  platform::PendingFlush unflushed_;
  uint64_t pending_bytes_ = 0;
  Clock::time_point batch_start_ = Clock::now();
  uint64_t reported_ = 0;
};

void run_restore(RestoreArgs& a) {
  bool through = false;
  {
    Preparation prep(a);
    prep.next("確認來源磁碟仍是掃描時的那一顆");
    auto disk = open_disk_source(a.disk_index);
    // The disk opened must be the one scanned: another disk that took its number since would be read for
    // the found files, and might be the destination's.
    std::optional<std::string> changed;
    if (disk) changed = source_disk_changed(a.source);
    // Marks a stop kept from being read say nothing of the disk: the job ends stopped, with nothing read.
    if (changed && a.cancel->load() && prep.watch.refused() > 0) changed.reset();
    if (!disk || changed) {
      a.claim.release();
      write_status(*a.status, [&](RestoreStatus& s) {
        s.running = false;
        s.finished = true;
        s.elapsed_seconds = read_clock(s.clock, Clock::now()).elapsed_seconds;
        s.eta_known = false;
        s.eta_seconds = 0;
        s.error = changed ? *changed : fmt_core_error(disk.error());
        s.current = "還原中止";
      });
      return;
    }
    through = Restorer(a, *disk, prep).run();
  }  // the volume and the disk are closed before the end state is shown

  // Every file written is flushed by now, the one a stop cut short too; the folders made for them follow,
  // so that nothing of this job reaches the destination's disk once a scan waiting for the claim starts.
  // A folder whose flush fails holds files that did reach the medium, each flushed on its own.
  (void)a.root.flush_made();
  a.claim.release();  // nothing more is written
  const bool cancelled = a.cancel->load();
  const Clock::time_point now = Clock::now();
  write_status(*a.status, [&](RestoreStatus& s) {
    s.running = false;
    s.finished = true;
    s.stopped_short = !through;
    // The time the job took, to its end; an ended job has nothing left to estimate.
    s.elapsed_seconds = read_clock(s.clock, now).elapsed_seconds;
    s.eta_seconds = 0;
    s.eta_known = !cancelled;
    if (cancelled) {
      s.current = "已取消 — 已完成 " + std::to_string(s.done) + " / " + std::to_string(s.total);
    } else {
      s.percent = 100.0;
      s.current = "還原完成：成功 " + std::to_string(s.ok_count) + "，部分 " +
                  std::to_string(s.partial_count) + "，失敗 " + std::to_string(s.failed_count) + "，跳過 " +
                  std::to_string(s.skipped_count);
    }
    if (s.failed_count > 0) s.current += kFailedCopiesNote;
  });
}

}  // namespace

Result<RestoreJob> start_restore_job(std::vector<FileEntry> records, const SourceInfo& source,
                                     uint32_t disk_index, uint64_t starting_offset,
                                     const RecoverOptions& options,
                                     const std::vector<SourceInfo>& protected_sources) {
  const Clock::time_point job_start = Clock::now();
  std::erase_if(records, [&](const FileEntry& e) { return e.confidence < options.min_confidence; });
  uint64_t required = 0;
  for (const FileEntry& e : records) required = saturating_add(required, e.size);

  auto destination = absolute_destination(options.destination);
  if (!destination) return fail(std::move(destination).error());
  // Nothing is written, not even the check's test file, onto a stick that a build formats.
  if (auto why = on_a_stick_being_formatted(*destination, JobKind::restore))
    return fail(CoreError::unsafe_destination(std::move(*why)));
  // What the destination check says of the destination is told first; it writes nothing yet.
  std::vector<SourceInfo> others = protected_sources;
  auto in_use = sources_in_use();
  if (!in_use) return fail(CoreError::unsafe_destination(std::move(in_use.error())));
  for (SourceInfo& s : *in_use) others.push_back(std::move(s));
  auto judged = judge_destination_against(*destination, source, others, required);
  if (!judged) return fail(std::move(judged).error());
  if (!judged->allowed) return fail(CoreError::unsafe_destination(judged->reason));
  // The disks it lands on are claimed before anything is written there, the check's test file included:
  // from here on no scan of them starts unseen.
  JobShared<RestoreStatus> shared;
  auto halt = std::make_shared<std::atomic<bool>>(false);
  auto claim = claim_writer(restore_places(source, *judged, *destination),
                            [status = shared.status, halt, cancel = shared.cancel, v = *judged] {
                              halt->store(true);
                              status->on_finish([v](RestoreStatus& s) { tell_halted_for_scan(s, v); });
                              cancel->store(true);
                            });
  if (!claim) return fail(std::move(claim).error());
  // The check that decides, against the jobs running now.
  others = protected_sources;
  auto still_in_use = sources_in_use(claim->id());
  if (!still_in_use) return fail(CoreError::unsafe_destination(std::move(still_in_use.error())));
  for (SourceInfo& s : *still_in_use) others.push_back(std::move(s));
  auto verdict = check_destination_against(*destination, source, others, required);
  if (!verdict) return fail(std::move(verdict).error());
  if (!verdict->allowed) return fail(CoreError::unsafe_destination(verdict->reason));
  if (auto moved = moved_since_claimed(*verdict, *judged))
    return fail(CoreError::unsafe_destination(std::move(*moved)));
  // From here on the folder is held open, and everything is written beneath that handle: the folder the
  // check allowed is the one written into, whatever happens to its path. Its missing folders are made
  // beneath the part that exists, opened and confirmed first, never through a link.
  auto root = open_write_root(*destination, *verdict, with_disks_of(source, others));
  if (!root) return fail(std::move(root).error());

  RestoreArgs a;
  a.claim = std::move(*claim);
  a.halt = halt;
  a.status = shared.status;
  a.status->write([&](RestoreStatus& s) {
    s.clock.job_start = job_start;
    s.current = "準備還原…";
    s.total = records.size();
    s.bytes_total = required;
  });
  a.results = std::make_shared<SharedRestoreResults>();
  a.results->reserve(records.size());
  a.cancel = shared.cancel;
  a.records = std::move(records);
  a.destination = std::move(*destination);
  a.root = std::move(*root);
  a.preserve_structure = options.preserve_structure;
  a.collision = options.collision;
  a.disk_index = disk_index;
  a.starting_offset = starting_offset;
  a.source = source;
  auto results = a.results;

  auto shared_args = std::make_shared<RestoreArgs>(std::move(a));
  auto thread = platform::spawn_thread("velmora-restore", kRestoreThreadStack, [shared_args]() mutable {
    run_restore(*shared_args);
    shared_args.reset();
  });
  if (!thread) return fail(CoreError::other("無法啟動還原執行緒: " + platform::error_text(thread.error())));
  return RestoreJob(std::move(shared), std::move(results), std::move(*verdict), std::move(*thread), source,
                    std::move(halt));
}

RestoreStatus RestoreJob::status() const {
  RestoreStatus idle;
  idle.running = false;
  RestoreStatus s = status_or(idle);
  if (s.finished || !s.running) return s;
  // The times as of now, not of the last file: a failing disk's read may take many seconds.
  const ClockReading r = read_clock(s.clock, Clock::now());
  s.elapsed_seconds = r.elapsed_seconds;
  s.speed_mbps = r.pass_seconds > 0 ? static_cast<double>(s.bytes_written) / r.pass_seconds / 1e6 : 0.0;
  s.eta_known = s.eta_known && r.fresh;
  s.eta_seconds = s.eta_known ? eta_as_of(s.eta_seconds, r) : 0;
  s.stopping = cancel_flag() && cancel_flag()->load();
  return s;
}

}  // namespace velmora
