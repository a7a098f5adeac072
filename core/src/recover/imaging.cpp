#include "recover/imaging.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "disk/device_read.h"
#include "disk/physical_disks.h"
#include "platform/files.h"
#include "recover/job_registry.h"
#include "recover/writing_jobs.h"
#include "util/saturating.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kImagingThreadStack = 2 * 1024 * 1024;
constexpr uint64_t kDefaultChunk = 1048576;
// A chunk is one read; larger requests are cut down so that no read comes near the 32-bit byte count.
constexpr uint64_t kMaxChunkBytes = 64ull * 1024 * 1024;
constexpr uint32_t kRetryPauseMs = 10;
// Sectors of an unreadable run that still get the requested retries; the rest of the run is read once each.
constexpr uint64_t kRetriedRunSectors = 64;

struct ImagingArgs {
  std::string output;  // absolute, as the check saw it
  DestinationCheck verdict;
  SourceInfo source;
  uint64_t start_offset = 0;
  uint64_t chunk_size = 0;
  uint32_t disk = 0;
  uint32_t retries = 0;
  std::string log_path;
  std::string model;
  uint64_t length = 0;
  std::shared_ptr<SharedImagingStatus> status;
  std::shared_ptr<SharedBadRegions> regions;
  std::shared_ptr<std::atomic<bool>> cancel;
  // What the machine's other jobs see of this one; given back before the end is shown.
  JobClaim claim;
  // When the job started: its elapsed time, speed and time left count from here.
  Clock::time_point started = Clock::now();
};

uint64_t whole_seconds(Clock::duration d) {
  return static_cast<uint64_t>(
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0));
}

// The figures of `s` that follow from the time since the job started: the elapsed whole seconds, the average
// speed and, once some bytes are done, the time the rest takes at that speed.
// `fresh`: a chunk came back within kEtaStaleAfter, so the speed so far still says something of the rest.
void set_times(ImagingStatus& s, Clock::duration since_start, bool fresh) {
  const double elapsed = std::max(std::chrono::duration<double>(since_start).count(), 0.001);
  s.elapsed_seconds = whole_seconds(since_start);
  s.speed_mbps = static_cast<double>(s.bytes_done) / elapsed / 1e6;
  s.eta_known = s.bytes_done > 0 && fresh;
  if (s.eta_known) {
    const uint64_t left = s.bytes_total > s.bytes_done ? s.bytes_total - s.bytes_done : 0;
    s.eta_seconds =
        to_u64_saturating(static_cast<double>(left) * elapsed / static_cast<double>(s.bytes_done));
  } else {
    s.eta_seconds = 0;
  }
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

using platform::io_error;

// Codes with which a disk says it is no longer there, as opposed to a sector it cannot read.
bool device_gone(uint32_t code) {
  switch (code) {
    case platform::win::kNotReady:
    case platform::win::kNoSuchDevice:
    case platform::win::kNoMediaInDrive:
    case platform::win::kDeviceNotConnected:
    case platform::win::kDeviceRemoved:
      return true;
    default:
      return false;
  }
}

CoreError vanished(uint32_t disk, uint64_t lba, uint32_t code) {
  std::string text = platform::error_text(code);
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "。") == 0) text.resize(text.size() - 3);
  return CoreError::other("來源磁碟 PhysicalDrive" + std::to_string(disk) + " 已無法存取（LBA " +
                          std::to_string(lba) + "，錯誤 " + std::to_string(code) + "：" + text +
                          "），映像已中止");
}

// Why `length` bytes from `start` cannot be copied from disk `disk` of `size` bytes: the range runs past the
// disk's end, where there is nothing to read. Nothing when it fits; an empty range fits anywhere.
std::optional<std::string> past_disk_end(uint32_t disk, uint64_t size, uint64_t start, uint64_t length) {
  if (length == 0 || (start < size && length <= size - start)) return std::nullopt;
  const std::string head = "映像範圍超出磁碟結尾：PhysicalDrive" + std::to_string(disk) + " 共 " +
                           std::to_string(size) + " bytes，";
  if (start >= size)
    return head + "起始位移 " + std::to_string(start) + " bytes 不在磁碟範圍內，沒有資料可複製。請改用小於 " +
           std::to_string(size) + " 的起始位移。";
  const uint64_t left = size - start;
  return head + "從位移 " + std::to_string(start) + " 起只剩 " + std::to_string(left) +
         " bytes，要求的長度 " + std::to_string(length) + " bytes 超出 " + std::to_string(length - left) +
         " bytes，磁碟結尾之後沒有資料可複製。請把長度改為 " + std::to_string(left) +
         " bytes 以內，或設為 0 複製到磁碟結尾。";
}

// The copy itself; any error ends the job failed. Files already created stay as far as written.
class Copier {
 public:
  explicit Copier(ImagingArgs& a) : a_(a) {}

  // An image that did not complete says so in the last line of its log, with where the copy stopped.
  Result<void> run() {
    Result<void> outcome = copy();
    if (!outcome && log_.is_open()) {
      std::string reason = fmt_core_error(outcome.error());
      std::replace(reason.begin(), reason.end(), '\n', ' ');
      const std::string stop = "複製停在 LBA " + std::to_string(start_lba_ + done_) + "（磁碟位移 " +
                               std::to_string((start_lba_ + done_) * ss_) + " bytes）";
      const std::string where =
          !unflushed_ ? stop + "，映像從位移 " + std::to_string(done_ * ss_) + " bytes 起不是來源資料"
          : done_ < total_ ? stop + "，且已複製的資料未能完整寫入目的地，整個映像都不可靠"
                           : std::string("資料已讀完，但未能完整寫入目的地，整個映像都不可靠");
      (void)platform::write_file(log_, "# 映像未完成 — 失敗：" + reason + "；" + where + "\n");
      (void)platform::flush_file(log_);
    }
    // What was written of a failed image reaches the destination before the job's claim goes: a scan of the
    // destination's disk may start the moment it does.
    if (!outcome && image_.is_open()) (void)platform::flush_file(image_);
    (void)log_.close();
    (void)image_.close();
    // The folder's new names for the two, as the files themselves, reach the medium before the claim goes.
    if (root_.is_open()) (void)root_.flush_made();
    return outcome;
  }

  // The copy ended before the end of its range.
  bool stopped_early() const { return done_ < total_; }

 private:
  Result<void> copy() {
    auto disk = open_disk_source(a_.disk);
    if (!disk) return fail(std::move(disk).error());
    disk_ = &*disk;
    ss_ = std::max<uint32_t>(disk->sector_size, 512);
    const uint64_t chunk = std::min(a_.chunk_size == 0 ? kDefaultChunk : a_.chunk_size, kMaxChunkBytes);
    chunk_sectors_ = std::max<uint64_t>(chunk / ss_, 1);
    // A partial last sector still belongs to the disk.
    disk_end_lba_ =
        disk->size_bytes == 0 ? UINT64_MAX : disk->size_bytes / ss_ + (disk->size_bytes % ss_ != 0);

    // The image and its log are made in the folder the check allowed, held open first, and replace only plain
    // files: a link at the image's name (to the disk image itself, say) is never written through.
    const size_t cut = a_.output.find_last_of("\\/");
    const std::string folder =
        cut == std::string::npos ? std::string() : a_.output.substr(0, cut == 2 ? 3 : cut);
    auto opened = platform::WriteRoot::open(folder);
    if (!opened) return fail(io_error(opened.error()));
    if (auto same = confirm_write_root(*opened, a_.verdict, a_.source); !same)
      return fail(std::move(same).error());
    root_ = std::move(*opened);
    platform::WriteRoot* root = &root_;
    auto name_of = [](const std::string& path) {
      const size_t c = path.find_last_of("\\/");
      return c == std::string::npos ? path : path.substr(c + 1);
    };
    start_lba_ = a_.start_offset / ss_;
    // Both are new files: whatever was at their names was refused before the job started, and anything
    // that has appeared there since is left alone. The log comes first, so that every image it made has one.
    auto log = root->create_file(name_of(a_.log_path), true);
    if (!log) return fail(io_error(log.error()));
    log_ = std::move(*log);
    const std::string header = "# Velmora 壞軌日誌\n# 來源: PhysicalDrive" + std::to_string(a_.disk) + " (" +
                               a_.model + ")\n# 映像: " + a_.output + "\n# 磁區大小: " + std::to_string(ss_) +
                               " bytes\n# 格式: 起始LBA  磁區數  起始位移(bytes)  長度(bytes)\n";
    if (auto w = platform::write_file(log_, header); !w) return fail(io_error(w.error()));

    auto image = root->create_file(name_of(a_.output), true);
    if (!image) return fail(io_error(image.error()));
    image_ = std::move(*image);
    // An unaligned start still covers the whole requested range: count the sectors from the one holding it.
    const uint64_t lead = a_.start_offset % ss_;
    total_ = a_.length == 0 ? 0 : (lead + a_.length + ss_ - 1) / ss_;
    if (auto sized = platform::set_file_size(image_, total_ * ss_); !sized)
      return fail(io_error(sized.error()));

    auto buffer = AlignedBuffer::allocate(chunk_sectors_ * ss_);
    if (!buffer) return fail(std::move(buffer).error());

    while (done_ < total_ && !a_.cancel->load()) {
      const uint64_t lba = start_lba_ + done_;
      // The range was checked against the disk's size at the start; a disk that has become smaller since
      // is read to its end and no further, and the image ends failed there rather than padded with zeros.
      if (lba >= disk_end_lba_)
        return fail(CoreError::other(
            past_disk_end(a_.disk, disk_->size_bytes, a_.start_offset, a_.length).value_or("")));
      const uint64_t n = std::min({total_ - done_, chunk_sectors_, disk_end_lba_ - lba});
      auto data_len = read_chunk(*buffer, lba, n);
      if (!data_len) return fail(std::move(data_len).error());
      const uint64_t len = std::min((total_ - done_) * ss_, *data_len);
      // A chunk whose reading outlasted a stop is not written: its disk may be about to be scanned.
      if (a_.cancel->load()) break;
      if (auto sk = platform::seek_file(image_, done_ * ss_); !sk) return fail(io_error(sk.error()));
      if (auto w = platform::write_file(image_,
                                        std::span<const std::byte>(buffer->data(), static_cast<size_t>(len)));
          !w)
        return fail(io_error(w.error()));
      done_ += n;
      update_status();
    }

    // The image counts only once its data has reached the destination; until then the log says nothing
    // of an end.
    {
      platform::File* files[] = {&image_};
      if (auto flushed = platform::flush_files(files).front(); !flushed) {
        unflushed_ = true;
        return fail(io_error(flushed.error()));
      }
      if (auto c = image_.close(); !c) {
        unflushed_ = true;
        return fail(io_error(c.error()));
      }
    }
    std::string end_lines = "# 合計 " + std::to_string(bad_sectors_) + " 個壞軌，共 " +
                            std::to_string(zero_filled_) + " bytes 已填 0x00\n";
    if (done_ < total_)
      end_lines += "# 映像未完成 — 已取消：複製停在 LBA " + std::to_string(start_lba_ + done_) +
                   "（磁碟位移 " + std::to_string((start_lba_ + done_) * ss_) + " bytes），映像從位移 " +
                   std::to_string(done_ * ss_) + " bytes 起不是來源資料\n";
    if (auto w = platform::write_file(log_, end_lines); !w) return fail(io_error(w.error()));
    platform::File* files[] = {&log_};
    if (auto flushed = platform::flush_files(files).front(); !flushed) return fail(io_error(flushed.error()));
    if (auto c = log_.close(); !c) return fail(io_error(c.error()));
    return {};
  }

  // Whether a successful read of `got` bytes from `lba` on stopped at the disk's end rather than inside it.
  bool reached_end(uint64_t lba, uint64_t got) const {
    return disk_->size_bytes != 0 && lba * ss_ + got >= disk_->size_bytes;
  }

  // Reads one chunk into `buffer`; the bytes of data in it. A read that comes back short inside the disk is
  // asked again for the rest; a failed chunk, or a rest that will not come, is rebuilt sector by sector.
  Result<uint64_t> read_chunk(AlignedBuffer& buffer, uint64_t lba, uint64_t n) {
    const uint64_t want = n * ss_;
    uint64_t have = 0;  // whole sectors at the start of the buffer that came back
    auto got = read_at(disk_->handle, ss_, lba * ss_, want, buffer.data(), buffer.capacity());
    // Each further read must bring at least one more sector, so this asks at most n times.
    while (got) {
      if (have * ss_ + *got >= want || reached_end(lba + have, *got)) {
        bad_run_ = 0;
        return have * ss_ + *got;
      }
      if (*got < ss_) break;
      have += *got / ss_;
      bad_run_ = 0;
      got = read_at(disk_->handle, ss_, (lba + have) * ss_, want - have * ss_, buffer.data() + have * ss_,
                    buffer.capacity() - have * ss_);
    }
    if (!got && device_gone(got.error().code()))
      return fail(vanished(a_.disk, lba + have, got.error().code()));
    return rebuild(buffer, lba, n, have);
  }

  // Reads sectors `from` to n - 1 of the chunk one at a time, zero-filling, counting and listing those that
  // stay unreadable. Retries go to the first sectors of an unreadable run; deeper into a long dead band each
  // sector is read once, so a band costs one read per sector however long it is.
  Result<uint64_t> rebuild(AlignedBuffer& buffer, uint64_t lba, uint64_t n, uint64_t from) {
    std::memset(buffer.data() + from * ss_, 0, static_cast<size_t>((n - from) * ss_));
    std::optional<BadRegion> open;
    bool any_read = from > 0;
    for (uint64_t j = from; j < n; ++j) {
      std::byte* at = buffer.data() + j * ss_;
      const uint64_t attempts = bad_run_ < kRetriedRunSectors ? uint64_t{a_.retries} + 1 : 1;
      bool ok = false;
      for (uint64_t attempt = 0; attempt < attempts && !ok; ++attempt) {
        if (attempt > 0) platform::sleep_ms(kRetryPauseMs);
        auto one = read_at(disk_->handle, ss_, (lba + j) * ss_, ss_, at, ss_);
        // A sector that comes back short inside the disk has not been read.
        if (one && (*one >= ss_ || reached_end(lba + j, *one))) {
          ok = true;
          continue;
        }
        std::memset(at, 0, ss_);
        if (!one && device_gone(one.error().code())) {
          if (open) {
            if (auto c = close_region(*open); !c) return fail(std::move(c).error());
          }
          return fail(vanished(a_.disk, lba + j, one.error().code()));
        }
      }
      if (ok) {
        any_read = true;
        bad_run_ = 0;
        if (open) {
          if (auto c = close_region(*open); !c) return fail(std::move(c).error());
          open.reset();
        }
        continue;
      }
      ++bad_sectors_;
      zero_filled_ += ss_;
      ++bad_run_;
      if (open)
        ++open->sector_count;
      else
        open = BadRegion{lba + j, 1};
    }
    if (open) {
      if (auto c = close_region(*open); !c) return fail(std::move(c).error());
    }
    // A disk that has been pulled may answer with plain read errors; a chunk without one readable sector is a
    // dead band only while the disk can still be opened.
    if (!any_read) {
      if (auto code = missing_code()) return fail(vanished(a_.disk, lba, *code));
    }
    return n * ss_;
  }

  // The code with which the disk fails to open when it is no longer attached, or nothing while it is there.
  std::optional<uint32_t> missing_code() const {
    auto probe = open_physical_drive(a_.disk);
    if (probe) return std::nullopt;
    const uint32_t code = probe.error().code();
    if (code == platform::win::kFileNotFound || device_gone(code)) return code;
    return std::nullopt;
  }

  Result<void> close_region(const BadRegion& r) {
    if (auto w = platform::write_file(log_, bad_region_log_line(r, ss_)); !w)
      return fail(io_error(w.error()));
    a_.regions->push_back(r);
    return {};
  }

  void update_status() {
    const Clock::time_point now = Clock::now();
    const Clock::duration since_start = now - a_.started;
    const uint64_t regions = a_.regions->size();
    a_.status->write([&](ImagingStatus& s) {
      const uint64_t handled = done_ > UINT64_MAX / ss_ ? UINT64_MAX : done_ * ss_;
      s.bytes_done = std::min(a_.length, handled);
      const double l = a_.length == 0 ? 1.0 : static_cast<double>(a_.length);
      s.percent = std::min(static_cast<double>(s.bytes_done) / l * 100.0, 100.0);
      s.clock.last_progress = now;
      set_times(s, since_start, true);
      s.bad_sectors = bad_sectors_;
      s.zero_filled_bytes = zero_filled_;
      s.bad_regions = regions;
      // Both sizes in the unit of the whole: a target below a gigabyte in megabytes (or kilobytes), so that
      // the text moves as the bytes do.
      const auto [unit, name] = a_.length >= 1'000'000'000 ? std::pair{1e9, " GB"}
                                : a_.length >= 1'000'000   ? std::pair{1e6, " MB"}
                                                           : std::pair{1e3, " KB"};
      s.current =
          "映像 " + one_decimal(static_cast<double>(s.bytes_done) / unit) + " / " +
          one_decimal(static_cast<double>(a_.length) / unit) + name +
          (bad_sectors_ > 0 ? " — 已跳過 " + std::to_string(bad_sectors_) + " 個壞軌" : std::string());
    });
  }

  ImagingArgs& a_;
  DiskSource* disk_ = nullptr;
  platform::File log_;
  platform::File image_;
  // The copy ended but its data could not be made to reach the destination.
  bool unflushed_ = false;
  platform::WriteRoot root_;  // the folder the image and its log are made in
  uint32_t ss_ = 512;
  uint64_t chunk_sectors_ = 1;
  uint64_t start_lba_ = 0;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t bad_sectors_ = 0;
  uint64_t zero_filled_ = 0;
  uint64_t disk_end_lba_ = UINT64_MAX;
  // Unreadable sectors in a row so far, across chunks.
  uint64_t bad_run_ = 0;
};

void run_imaging(ImagingArgs& a) {
  Copier copier(a);
  Result<void> outcome = copier.run();
  // A cancel that came after the last chunk left a complete image: it is reported as one.
  const bool cancelled = copier.stopped_early();
  a.claim.release();  // nothing more is written
  const Clock::duration since_start = Clock::now() - a.started;
  a.status->write([&](ImagingStatus& s) {
    s.running = false;
    s.finished = true;
    // The time the job took, to its end; an ended job has nothing left to estimate.
    s.elapsed_seconds = whole_seconds(since_start);
    s.eta_seconds = 0;
    s.eta_known = outcome && !cancelled;
    if (!outcome) {
      s.error = fmt_core_error(outcome.error());
      s.current = "映像建立失敗";
    } else if (cancelled) {
      s.current = "已取消 — 已寫入 " + one_decimal(static_cast<double>(s.bytes_done) / 1e9) + " GB";
    } else {
      s.percent = 100.0;
      s.current = s.bad_sectors > 0 ? "映像建立完成 — " + std::to_string(s.bad_sectors) + " 個壞軌（" +
                                          std::to_string(s.bad_regions) + " 段）已填 0，清單見 " + s.log_path
                                    : "映像建立完成，無壞軌";
    }
  });
}

}  // namespace

std::string bad_sector_log_path(std::string_view image_path) {
  const size_t slash = image_path.find_last_of("\\/");
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = image_path.find_last_of('.');
  std::string out(image_path);
  if (dot != std::string_view::npos && dot > name_start) out.resize(dot);
  return out + ".badsectors.log";
}

std::string bad_region_log_line(const BadRegion& r, uint32_t sector_size) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-12llu %-8llu %-16llu %llu\n",
                static_cast<unsigned long long>(r.start_lba), static_cast<unsigned long long>(r.sector_count),
                static_cast<unsigned long long>(r.start_lba * sector_size),
                static_cast<unsigned long long>(r.sector_count * sector_size));
  return buf;
}

Result<std::pair<ImagingJob, DestinationCheck>> start_imaging_job(
    const ImageOptions& options, const std::vector<SourceInfo>& protected_sources) {
  const auto disks = list_physical_disks(false);
  auto it = std::find_if(disks.begin(), disks.end(),
                         [&](const PhysicalDisk& d) { return d.index == options.disk_index; });
  if (it == disks.end())
    return fail(CoreError::other("找不到 PhysicalDrive" + std::to_string(options.disk_index)));
  const uint64_t length = options.length != 0                     ? options.length
                          : options.start_offset > it->size_bytes ? 0
                                                                  : it->size_bytes - options.start_offset;
  // Past the disk's end there is nothing to copy: such a range is refused rather than padded with zeros that
  // would pass for the disk's own. A disk whose size is not known is read until its reads fail.
  if (it->size_bytes != 0)
    if (auto past = past_disk_end(options.disk_index, it->size_bytes, options.start_offset, length))
      return fail(CoreError::other(std::move(*past)));

  SourceInfo source;
  source.disks = {options.disk_index};
  source.label = "PhysicalDrive" + std::to_string(options.disk_index) + " (" + it->model + ")";
  source.identities = {identity_of(*it)};
  if (auto key = platform::disk_key(options.disk_index)) source.keys = {std::move(*key)};
  // A running rescue-stick build may write onto the disk to be copied (its work files, the stick's own
  // image file), and it formats the stick: the image reads neither and lands on no part of the stick.
  if (auto why = build_writing_onto({options.disk_index}, DiskReader::image))
    return fail(CoreError::other(std::move(*why)));
  auto output = absolute_destination(options.output);
  if (!output) return fail(std::move(output).error());
  if (auto why = on_a_stick_being_formatted(*output, JobKind::image))
    return fail(CoreError::unsafe_destination(std::move(*why)));
  // What the destination check says of the output is told first; it writes nothing yet.
  std::vector<SourceInfo> others = protected_sources;
  auto in_use = sources_in_use();
  if (!in_use) return fail(CoreError::unsafe_destination(std::move(in_use.error())));
  for (SourceInfo& s : *in_use) others.push_back(std::move(s));
  auto judged = judge_destination_against(*output, source, others, length);
  if (!judged) return fail(std::move(judged).error());
  if (!judged->allowed) return fail(CoreError::unsafe_destination(judged->reason));
  const std::string log_path = bad_sector_log_path(*output);

  // The disk read and the disks written are claimed before the check's test file is written: from here on
  // no job writes onto the disk being copied and no scan of the output's disks starts unseen; a job writing
  // onto the disk now refuses the image, naming it.
  JobShared<ImagingStatus> shared;
  JobPlaces places;
  places.kind = JobKind::image;
  places.reads = {source};
  places.writes = judged->destination_disks;
  places.lands_in = judged->lands_in;
  places.files = {*output, log_path};
  places.place = *output;
  auto claim = claim_writer(std::move(places), [status = shared.status, cancel = shared.cancel, v = *judged] {
    status->on_finish([v](ImagingStatus& s) { tell_stopped_for_scan(s, v); });
    cancel->store(true);
  });
  if (!claim) return fail(std::move(claim).error());
  others = protected_sources;
  auto still_in_use = sources_in_use(claim->id());
  if (!still_in_use) return fail(CoreError::unsafe_destination(std::move(still_in_use.error())));
  for (SourceInfo& s : *still_in_use) others.push_back(std::move(s));
  auto verdict = check_destination_against(*output, source, others, length);
  if (!verdict) return fail(std::move(verdict).error());
  if (!verdict->allowed) return fail(CoreError::unsafe_destination(verdict->reason));
  if (auto moved = moved_since_claimed(*verdict, *judged))
    return fail(CoreError::unsafe_destination(std::move(*moved)));
  // An earlier image may be the only copy of a disk that has since died: it is never replaced.
  if (platform::path_exists(*output))
    return fail(CoreError::other("映像檔已存在：" + *output +
                                 "。為免覆蓋先前的映像，請改用其他檔名，或先將舊檔移走"));
  if (platform::path_exists(log_path))
    return fail(CoreError::other("壞軌日誌已存在：" + log_path +
                                 "。為免覆蓋先前的日誌，請改用其他映像檔名，或先將舊檔移走"));

  ImagingArgs a;
  a.claim = std::move(*claim);
  a.output = *output;
  a.verdict = *verdict;
  // The folder is confirmed on the thread against every disk that must stay untouched.
  a.source = with_disks_of(source, others);
  a.start_offset = options.start_offset;
  a.chunk_size = options.chunk_size;
  a.disk = options.disk_index;
  a.retries = options.retries;
  a.log_path = log_path;
  a.model = it->model;
  a.length = length;
  a.status = shared.status;
  a.status->write([&](ImagingStatus& s) {
    s.clock.job_start = a.started;
    s.clock.pass_start = a.started;
    s.bytes_total = length;
    s.current = "準備映像 PhysicalDrive" + std::to_string(options.disk_index) + " — " + it->model;
    s.output_path = *output;
    s.log_path = a.log_path;
  });
  a.regions = std::make_shared<SharedBadRegions>();
  a.cancel = shared.cancel;
  auto regions = a.regions;
  const Clock::time_point started = a.started;
  auto shared_args = std::make_shared<ImagingArgs>(std::move(a));
  auto thread = platform::spawn_thread("velmora-image", kImagingThreadStack, [shared_args]() mutable {
    run_imaging(*shared_args);
    shared_args.reset();
  });
  if (!thread) return fail(CoreError::other("無法啟動映像執行緒: " + platform::error_text(thread.error())));
  return std::pair<ImagingJob, DestinationCheck>(
      ImagingJob(std::move(shared), std::move(regions), std::move(*thread), *verdict, std::move(source),
                 started),
      std::move(*verdict));
}

ImagingStatus ImagingJob::status() const {
  ImagingStatus idle;
  idle.running = false;
  ImagingStatus s = status_or(idle);
  if (!s.running || !started_) return s;
  const Clock::time_point now = Clock::now();
  set_times(s, now - *started_, read_clock(s.clock, now).fresh);
  s.stopping = cancel_flag() && cancel_flag()->load();
  return s;
}

}  // namespace velmora
