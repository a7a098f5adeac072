// Starting, pausing and cancelling a scan. The scan's progress is answered by the dispatcher's own
// `scan_progress`.
#include <algorithm>

#include "commands/commands.h"
#include "disk/elevation.h"
#include "disk/volumes.h"
#include "platform/platform.h"
#include "scan/scan_job.h"

namespace velmora::app {

namespace {

std::string disk_list(const std::vector<uint32_t>& disks) {
  std::string out;
  for (uint32_t d : disks) out += (out.empty() ? "" : ", ") + std::to_string(d);
  return out;
}

bool overlaps(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  for (uint32_t x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  return false;
}

// Waits until a cancelled job's thread has ended, holding no slot lock meanwhile.
template <class Job, class Running>
void wait_until_ended(JobSlot<Job>& slot, Running&& running) {
  while (slot.with([&](Job* job) { return job != nullptr && running(*job); })) platform::sleep_ms(5);
}

// A running restore or image that writes onto `disks`, which are about to be recovered, is stopped first:
// everything it wrote from now on would land on the files to be saved. Its status says why.
void stop_jobs_writing_onto(AppState& state, const std::vector<uint32_t>& disks) {
  const bool restore = state.restore.with([&](RestoreJob* job) {
    if (job == nullptr || !restore_status_snapshot(*job).running) return false;
    if (!overlaps(job->verdict().destination_disks, disks)) return false;
    cancel_restore_job(*job);
    return true;
  });
  if (restore) {
    wait_until_ended(state.restore, [](const RestoreJob& j) { return restore_status_snapshot(j).running; });
    state.restore.with([&](RestoreJob* job) {
      if (job == nullptr) return;
      const DestinationCheck& v = job->verdict();
      job->amend_status([&](RestoreStatus& s) {
        // A restore that finished its last file while being stopped is complete and says so.
        if (s.done >= s.total || s.error) return;
        const std::string done = std::to_string(s.done) + " / " + std::to_string(s.total);
        s.current = "已停止 — 已完成 " + done;
        s.error = "還原已停止：目的地 " + v.destination_root + " 所在的 PhysicalDrive" +
                  disk_list(v.destination_disks) + " 開始掃描救援，繼續寫入會覆蓋掉要救回的資料。已完成 " +
                  done + "。";
      });
    });
  }
  const bool imaging = state.imaging.with([&](ImagingJob* job) {
    if (job == nullptr || !imaging_status_snapshot(*job).running) return false;
    if (!overlaps(job->verdict().destination_disks, disks)) return false;
    cancel_imaging_job(*job);
    return true;
  });
  if (imaging) {
    wait_until_ended(state.imaging, [](const ImagingJob& j) { return imaging_status_snapshot(j).running; });
    state.imaging.with([&](ImagingJob* job) {
      if (job == nullptr) return;
      const DestinationCheck& v = job->verdict();
      job->amend_status([&](ImagingStatus& s) {
        if (s.bytes_done >= s.bytes_total || s.error) return;
        s.current = "映像已停止";
        s.error = "映像已停止：映像檔所在的 " + v.destination_root + "（PhysicalDrive" +
                  disk_list(v.destination_disks) +
                  "）開始掃描救援，繼續寫入會覆蓋掉要救回的資料。映像檔不完整。";
      });
    });
  }
}

// Why a scan of `disks` may not start now: a rescue-stick build writes onto one of them.
std::optional<std::string> written_by_a_build(AppState& state, const std::vector<uint32_t>& disks) {
  return state.media.with([&](MediaJob* job) -> std::optional<std::string> {
    if (job == nullptr || !media_status_snapshot(*job).running) return std::nullopt;
    if (!overlaps(job->written_disks(), disks)) return std::nullopt;
    return "救援媒體製作正在寫入 PhysicalDrive" + disk_list(job->written_disks()) +
           "，不能同時掃描這顆硬碟：製作期間寫入的檔案會覆蓋掉要救回的資料。請等製作完成或先取消，再開始掃描"
           "。";
  });
}

// The disks a scan of `target` will read, as far as the volume list tells before it starts.
std::vector<uint32_t> disks_of(const ScanTarget& target) {
  if (const auto* physical = std::get_if<PhysicalTarget>(&target)) return {physical->index};
  std::string wanted = std::get<VolumeTarget>(target).letter;
  while (!wanted.empty() && wanted.back() == '\\') wanted.pop_back();
  auto upper = [](std::string t) {
    for (char& c : t)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return t;
  };
  if (auto volumes = enumerate_volumes())
    for (const VolumeInfo& v : *volumes)
      if (upper(v.letter) == upper(wanted)) return v.physical_disks;
  return {};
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
  const std::vector<uint32_t> disks = disks_of(options->target);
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
