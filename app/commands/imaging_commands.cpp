// Imaging a disk into an image file with a bad-sector log: start, progress, the unreadable regions, cancel.
#include "commands/commands.h"
#include "commands/records_json.h"
#include "disk/elevation.h"
#include "recover/imaging.h"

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

  // Held until the job is stored; where the image may be written, and whether the disk may be read, is the
  // job registry's to say, which the start asks.
  std::lock_guard<std::mutex> writers(state.writers);
  auto started = start_imaging_job(*options);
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
