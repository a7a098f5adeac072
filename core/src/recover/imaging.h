// Disk imaging: one thread ("velmora-image") copies a byte range of a physical disk into a raw image file,
// reading a failed chunk again sector by sector, zero-filling what stays unreadable and logging every run of
// such sectors, in a shared list and in the bad-sector log beside the image.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.h"
#include "jobs/job.h"
#include "platform/platform.h"
#include "records/records.h"
#include "recover/destination.h"

namespace velmora {

struct ImageOptions {
  uint32_t disk_index = 0;
  std::string output;
  uint64_t start_offset = 0;  // the copy begins at the sector that holds this byte
  uint64_t length = 0;        // 0: to the end of the disk
  uint64_t chunk_size = 0;    // 0: 1 MiB
  uint32_t retries = 0;       // extra single-sector reads of an unreadable sector
};

struct ImagingStatus {
  bool running = true;
  bool finished = false;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  double percent = 0.0;
  double speed_mbps = 0.0;
  uint64_t eta_seconds = 0;
  // Whether `eta_seconds` is an estimate; false while nothing has been copied yet and while no read has come
  // back for `kEtaStaleAfter` (`eta_seconds` is then 0 and not to be shown).
  bool eta_known = false;
  // Seconds since the job started, on the steady clock, as of the moment the status was copied.
  uint64_t elapsed_seconds = 0;
  // A stop was asked and the job has not ended yet.
  bool stopping = false;
  uint64_t bad_sectors = 0;
  uint64_t bad_regions = 0;
  uint64_t zero_filled_bytes = 0;
  std::string current;
  std::string output_path;
  std::string log_path;
  std::optional<std::string> error;
  // What the times above are taken from when the status is copied; not for display.
  ProgressClock clock;
};

struct BadRegion {
  uint64_t start_lba = 0;
  uint64_t sector_count = 0;
  bool operator==(const BadRegion&) const = default;
};

using SharedImagingStatus = Shared<ImagingStatus>;
using SharedBadRegions = SharedList<BadRegion>;

// The front end's handle. Dropping it cancels the job and waits for the chunk in hand to finish.
class ImagingJob : public JobHandle<ImagingStatus> {
 public:
  ImagingJob() = default;
  ImagingJob(JobShared<ImagingStatus> shared, std::shared_ptr<SharedBadRegions> regions,
             platform::Thread thread, DestinationCheck verdict = {}, SourceInfo source = {},
             std::optional<std::chrono::steady_clock::time_point> started = std::nullopt)
      : JobHandle(std::move(shared), std::move(thread)),
        regions_(std::move(regions)),
        verdict_(std::move(verdict)),
        source_(std::move(source)),
        started_(started) {}

  // Not running for an empty handle. While the job runs, the elapsed time, the speed and the time left are
  // those of the moment asked, not of the last chunk copied: a slow disk's chunk may take many seconds.
  ImagingStatus status() const;
  // The runs of unreadable sectors logged so far, in disk order.
  std::vector<BadRegion> bad_regions() const {
    return regions_ ? regions_->snapshot() : std::vector<BadRegion>{};
  }
  // The check that allowed the job: where the image is written.
  const DestinationCheck& verdict() const { return verdict_; }
  // The disk the job copies, with who it was when the job started: nothing may be written onto it meanwhile.
  const SourceInfo& source() const { return source_; }

 private:
  std::shared_ptr<SharedBadRegions> regions_;
  DestinationCheck verdict_;
  SourceInfo source_;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

// Finds the disk, vets the output location and starts the thread; nothing is created on a refusal. The
// image may land neither on the disk it copies nor on any of `protected_sources` (the disk being recovered
// by the current scan, the sources of running jobs), each refused with the reason a restore would give.
Result<std::pair<ImagingJob, DestinationCheck>> start_imaging_job(
    const ImageOptions& options, const std::vector<SourceInfo>& protected_sources = {});
inline ImagingStatus imaging_status_snapshot(const ImagingJob& job) { return job.status(); }
inline std::vector<BadRegion> imaging_bad_regions_snapshot(const ImagingJob& job) {
  return job.bad_regions();
}
inline void cancel_imaging_job(ImagingJob& job) { job.cancel(); }
// Sets cancel and waits for the thread. Safe to call more than once.
inline void drop_imaging_job(ImagingJob& job) { job.drop(); }

// The image path with the extension of its file name replaced by "badsectors.log".
std::string bad_sector_log_path(std::string_view image_path);

// One region line of the log: start LBA, count, byte offset and byte length in fields of 12, 8 and 16.
std::string bad_region_log_line(const BadRegion& region, uint32_t sector_size);

}  // namespace velmora
