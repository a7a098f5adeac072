// Imaging a disk into an image file with a bad-sector log: start, progress, the unreadable regions, cancel.
#include "commands/commands.h"
#include "commands/records_json.h"
#include "disk/elevation.h"
#include "recover/imaging.h"
#include "recover/writing_jobs.h"

namespace velmora::app {

Answer start_imaging(const CommandCall& call) {
  auto options = call.arguments().get("options", read_image_options);
  if (!options) return std::move(options).error();
  if (!is_process_elevated()) return CoreError::admin_required();

  AppState& state = call.state;
  Reservation<ImagingJob> reservation(state.imaging, state.imaging.reserve([](const ImagingJob& job) {
    return imaging_status_snapshot(job).running;
  }));
  if (!reservation) return CoreError::other("已有映像工作進行中");

  // The image may not land on the disk the current scan recovers nor on the one a running restore reads;
  // the lock is held until the job is stored, so that a scan or a job that starts meanwhile sees where this
  // image is written and what it reads.
  std::lock_guard<std::mutex> writers(state.writers);
  // A running rescue-stick build may write onto the disk to be copied (its work files, the stick's own
  // image file), and it formats the stick: the image reads neither and lands on no part of the stick.
  std::optional<std::string> written;
  std::optional<SourceInfo> stick;
  state.media.with([&](MediaJob* job) {
    if (job == nullptr) return;
    written = build_writing_onto(*job, {options->disk_index}, DiskReader::image);
    stick = stick_being_built(*job);
  });
  if (written) return CoreError::other(std::move(*written));
  std::vector<SourceInfo> kept_off = state.protected_sources();
  if (stick) {
    if (auto why = image_on_stick_being_built(options->output, *stick))
      return CoreError::unsafe_destination(std::move(*why));
    kept_off.push_back(std::move(*stick));
  }
  auto started = start_imaging_job(*options, kept_off);
  if (!started) return std::move(started).error();
  JsonWriter w(512);
  write_destination_check(w, started->second);
  reservation.store(std::move(started->first));
  return JsonText{w.take()};
}

Answer image_progress(const CommandCall& call) {
  std::optional<ImagingStatus> status =
      call.state.imaging.with([](ImagingJob* job) -> std::optional<ImagingStatus> {
        if (job == nullptr) return std::nullopt;
        return imaging_status_snapshot(*job);
      });
  ImagingStatus s;
  if (status) {
    s = std::move(*status);
  } else {
    s.running = false;
    s.finished = false;
  }
  JsonWriter w(512);
  write_imaging_status(w, s);
  return JsonText{w.take()};
}

Answer image_bad_regions(const CommandCall& call) {
  const std::vector<BadRegion> regions = call.state.imaging.with([](ImagingJob* job) {
    return job == nullptr ? std::vector<BadRegion>{} : imaging_bad_regions_snapshot(*job);
  });
  JsonWriter w(16 + 40 * regions.size());
  w.begin_array();
  for (const BadRegion& r : regions) write_bad_region(w, r);
  w.end_array();
  return JsonText{w.take()};
}

Answer cancel_imaging(const CommandCall& call) {
  call.state.imaging.with([](ImagingJob* job) {
    if (job != nullptr) cancel_imaging_job(*job);
  });
  return json_null();
}

}  // namespace velmora::app
