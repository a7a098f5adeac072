// A restore: one thread ("velmora-restore") that re-reads the selected found files from the scanned disk and
// writes them under a destination on another disk, one after another, with one result per file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "jobs/job.h"
#include "platform/platform.h"
#include "records/records.h"
#include "recover/destination.h"
#include "recover/restore_paths.h"

namespace velmora {

struct RecoverOptions {
  std::vector<uint64_t> ids;  // used by the caller to pick the records
  std::string destination;
  bool preserve_structure = true;
  CollisionPolicy collision = CollisionPolicy::Rename;
  uint8_t min_confidence = 0;
};

struct RestoreStatus {
  bool running = true;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_total = 0;
  double percent = 0.0;
  std::string current;
  uint64_t ok_count = 0;
  uint64_t partial_count = 0;
  uint64_t failed_count = 0;
  uint64_t skipped_count = 0;
  double speed_mbps = 0.0;
  uint64_t eta_seconds = 0;
  // Whether `eta_seconds` is an estimate; false while nothing has been written yet and while no read has come
  // back for `kEtaStaleAfter` (`eta_seconds` is then 0 and not to be shown).
  bool eta_known = false;
  // Seconds since the job started, on the steady clock, as of the moment the status was copied.
  uint64_t elapsed_seconds = 0;
  // A stop was asked and the job has not ended yet.
  bool stopping = false;
  bool finished = false;
  std::optional<std::string> error;  // only when the source disk cannot be opened at all
  // Set at the end when some record was never begun or was cut off in the middle of its copy (by a cancel
  // or a halt): the job did not come through whole.
  bool stopped_short = false;
  // What the times above are taken from when the status is copied; not for display.
  ProgressClock clock;
};

enum class RestoreOutcome : uint8_t { Ok = 0, Partial = 1, Skipped = 2, Failed = 3 };

struct RestoreFileResult {
  uint64_t id = 0;
  std::string name;
  std::string written_path;
  uint64_t bytes = 0;
  RestoreOutcome status = RestoreOutcome::Failed;
  uint64_t zero_filled = 0;  // bytes standing for data that could not be read
  // The bytes whose clusters another file took since the file was deleted, its content there overwritten:
  // of `zero_filled` for a partial file, the whole file for one that failed so.
  uint64_t overwritten = 0;
  std::string message;

  bool operator==(const RestoreFileResult&) const = default;
};

using SharedRestoreStatus = Shared<RestoreStatus>;
using SharedRestoreResults = SharedList<RestoreFileResult>;

// The front end's handle. Dropping it cancels the job and waits for the file in hand to finish.
class RestoreJob : public JobHandle<RestoreStatus> {
 public:
  RestoreJob() = default;
  RestoreJob(JobShared<RestoreStatus> shared, std::shared_ptr<SharedRestoreResults> results,
             DestinationCheck verdict, platform::Thread thread, SourceInfo source = {},
             std::shared_ptr<std::atomic<bool>> halt = nullptr)
      : JobHandle(std::move(shared), std::move(thread)),
        results_(std::move(results)),
        verdict_(std::move(verdict)),
        source_(std::move(source)),
        halt_(std::move(halt)) {}

  // Not running, nothing done, for an empty handle.
  RestoreStatus status() const;
  // One result per record finished so far, in the order they were restored.
  std::vector<RestoreFileResult> results() const {
    return results_ ? results_->snapshot() : std::vector<RestoreFileResult>{};
  }
  // The check that allowed the job.
  const DestinationCheck& verdict() const { return verdict_; }
  // The disk the found files are read from: nothing may be written onto it while the job runs.
  const SourceInfo& source() const { return source_; }
  // Stops the job at its next write, in the middle of a file if need be (that file fails, left as far as
  // it got), rather than after the file in hand as a cancel does; `tell` changes the status in the write
  // that ends the job. Neither makes a folder or a file once asked: a record not yet made is not begun.
  void halt_telling(std::function<void(RestoreStatus&)> tell) const {
    if (halt_) halt_->store(true);
    cancel_telling(std::move(tell));
  }

 private:
  std::shared_ptr<SharedRestoreResults> results_;
  DestinationCheck verdict_;
  SourceInfo source_;
  std::shared_ptr<std::atomic<bool>> halt_;
};

// Filters by confidence, checks the destination, creates it and starts the thread. `records` are the ones
// picked by `options.ids`, in result-index order; they are read from disk `disk_index`, on which the scanned
// volume starts at `starting_offset` (0 for a whole disk). The destination may lie neither on the source
// nor on any of `protected_sources` (the disks other running jobs read), each refused with the same reason.
Result<RestoreJob> start_restore_job(std::vector<FileEntry> records, const SourceInfo& source,
                                     uint32_t disk_index, uint64_t starting_offset,
                                     const RecoverOptions& options,
                                     const std::vector<SourceInfo>& protected_sources = {});
inline RestoreStatus restore_status_snapshot(const RestoreJob& job) { return job.status(); }
inline std::vector<RestoreFileResult> restore_results_snapshot(const RestoreJob& job) {
  return job.results();
}
inline void cancel_restore_job(RestoreJob& job) { job.cancel(); }
// Sets cancel and waits for the thread. Safe to call more than once.
inline void drop_restore_job(RestoreJob& job) { job.drop(); }

// Files are read and written in pieces of this size, so memory stays bounded whatever a file's size.
constexpr uint64_t kRestorePiece = 4 * 1024 * 1024;

}  // namespace velmora
