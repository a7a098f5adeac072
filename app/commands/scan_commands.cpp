// Starting, pausing and cancelling a scan. The scan's progress is answered by the dispatcher's own
// `scan_progress`.
#include <algorithm>

#include "commands/commands.h"
#include "disk/elevation.h"
#include "platform/platform.h"
#include "recover/writing_jobs.h"
#include "scan/scan_job.h"

namespace velmora::app {

namespace {

// The job of `slot` when it writes onto `disks`, which are about to be recovered, is stopped first:
// everything it wrote from now on would land on the files to be saved. Its status says why. The slot's lock
// is only held to look and to cancel; the job's thread is waited for outside it.
template <class Job>
void stop_slot_writing_onto(JobSlot<Job>& slot, const std::vector<uint32_t>& disks) {
  const bool stopping = slot.with([&](Job* job) {
    if (job == nullptr || !writes_onto(*job, disks)) return false;
    cancel_for_scan(*job);
    return true;
  });
  if (!stopping) return;
  while (slot.with([](Job* job) { return job != nullptr && job->status().running; })) platform::sleep_ms(5);
}

void stop_jobs_writing_onto(AppState& state, const std::vector<uint32_t>& disks) {
  stop_slot_writing_onto(state.restore, disks);
  stop_slot_writing_onto(state.imaging, disks);
}

// Why a scan of `disks` may not start now: a rescue-stick build writes onto one of them.
std::optional<std::string> written_by_a_build(AppState& state, const std::vector<uint32_t>& disks) {
  return state.media.with([&](MediaJob* job) -> std::optional<std::string> {
    return job ? build_writing_onto(*job, disks) : std::nullopt;
  });
}

}  // namespace

Answer start_scan(const CommandCall& call) {
  auto options = call.arguments().get("options", read_scan_options);
  if (!options) return std::move(options).error();
  if (!is_process_elevated()) return CoreError::admin_required();

  AppState& state = call.state;
  Reservation<HeldScan> reservation(
      state.scan, state.scan.reserve([](const HeldScan& held) { return is_scan_running(held.job); }));
  if (!reservation) return CoreError::other("已有掃描正在進行中。請先停止目前的掃描。");

  std::lock_guard<std::mutex> writers(state.writers);
  // A job that writes onto the disk about to be recovered is refused the disk (a build) or stopped (a
  // restore, an image) before the scan reads anything.
  const std::vector<uint32_t> disks = disks_to_be_scanned(options->target);
  if (auto why = written_by_a_build(state, disks)) return CoreError::other(std::move(*why));
  stop_jobs_writing_onto(state, disks);
  auto job = start_scan_job(*options);
  if (!job) return std::move(job).error();
  // The source is the one the job resolved and reads, never a second look at the volume list.
  ScanSource source = job->source();
  // The new scan has only read so far; it is stopped at once and the scan in the slot kept.
  if (auto why = written_by_a_build(state, source.disks)) {
    drop_scan_job(*job);
    return CoreError::other(std::move(*why));
  }
  // No job can have started since the stop above, `writers` being held: one found now is a job the volume
  // list placed on other disks a moment before the scan resolved its source (a letter that moved meanwhile).
  stop_jobs_writing_onto(state, source.disks);
  state.store_scan(std::move(job).value(), std::move(source), &reservation);
  return json_null();
}

Answer pause_scan(const CommandCall& call) {
  auto paused = call.arguments().get("paused", read_bool);
  if (!paused) return std::move(paused).error();
  const bool found = call.state.scan.with([&](HeldScan* held) {
    if (held == nullptr) return false;
    set_scan_paused(held->job, *paused);
    return true;
  });
  if (!found) return CoreError::other("沒有進行中的掃描");
  return json_null();
}

Answer cancel_scan(const CommandCall& call) {
  call.state.scan.with([](HeldScan* held) {
    if (held == nullptr) return;
    set_scan_cancelled(held->job);
    // A paused scan must wake up to see the cancel.
    set_scan_paused(held->job, false);
  });
  return json_null();
}

}  // namespace velmora::app
