// Starting, pausing and cancelling a scan. The scan's progress is answered by the dispatcher's own
// `scan_progress`.
#include "commands/commands.h"
#include "disk/elevation.h"
#include "recover/writing_jobs.h"
#include "scan/scan_job.h"

namespace velmora::app {

Answer start_scan(const CommandCall& call) {
  auto options = call.arguments().get("options", read_scan_options);
  if (!options) return std::move(options).error();
  if (!is_process_elevated()) return CoreError::admin_required();

  AppState& state = call.state;
  Reservation<HeldScan> reservation(
      state.scan, state.scan.reserve([](const HeldScan& held) { return is_scan_running(held.job); }));
  if (!reservation) return CoreError::other("已有掃描正在進行中。請先停止目前的掃描。");

  std::lock_guard<std::mutex> writers(state.writers);
  // Before the scan reads anything the registry has it refused while a build writes onto the disk, and has
  // every restore or image writing onto it stopped and ended, in this program or another. The source is the
  // one the job resolved and reads, never a second look at the volume list; a refused new scan is stopped
  // at once and the scan in the slot kept.
  auto started = start_claimed_scan(*options);
  if (!started) return std::move(started).error();
  ScanSource source = started->job.source();
  state.store_scan(std::move(started->job), std::move(source), &reservation, std::move(started->claim));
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
