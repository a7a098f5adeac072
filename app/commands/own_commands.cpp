// The five commands the dispatcher answers itself: the scan's progress, the restore's per-file results,
// cancelling a rescue-media build, the section named at start-up, and restarting with administrator rights.
#include <cstdlib>

#include "commands/commands.h"
#include "commands/records_json.h"
#include "disk/elevation.h"
#include "recover/media_build.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"

namespace velmora::app {

Answer scan_progress(const CommandCall& call) {
  ScanStatus s = call.state.scan.with([](HeldScan* held) {
    if (held != nullptr) return scan_status_snapshot(held->job);
    ScanStatus idle;
    idle.phase = ScanPhase::Idle;
    return idle;
  });
  JsonWriter w(128);
  write_scan_status(w, s);
  return JsonText{w.take()};
}

Answer recover_results(const CommandCall& call) {
  const std::vector<RestoreFileResult> results = call.state.restore.with([](RestoreJob* job) {
    return job == nullptr ? std::vector<RestoreFileResult>{} : restore_results_snapshot(*job);
  });
  JsonWriter w(16 + 256 * results.size());
  w.begin_array();
  for (const RestoreFileResult& r : results) write_restore_result(w, r);
  w.end_array();
  return JsonText{w.take()};
}

Answer cancel_rescue_media(const CommandCall& call) {
  call.state.media.with([](MediaJob* job) {
    if (job != nullptr) job->cancel();
  });
  return json_null();
}

Answer startup_tab_name(const CommandCall& call) {
  static constexpr std::string_view kSections[] = {"dashboard", "devices",      "scan",    "recovery",
                                                   "cloning",   "rescue-media", "settings"};
  const std::vector<std::string>& args = call.host.start_arguments;
  // The program's own path comes first and is never an option.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--tab") continue;
    // Only the first "--tab" counts.
    if (i + 1 >= args.size()) return json_null();
    for (std::string_view section : kSections)
      if (args[i + 1] == section) return JsonText{json_string(section)};
    return json_null();
  }
  return json_null();
}

Answer request_elevation(const CommandCall& call) {
  auto relaunched = relaunch_elevated();
  if (!relaunched) return std::move(relaunched).error();
  // The elevated instance starts from scratch; this one ends.
  if (call.host.request_exit)
    call.host.request_exit(0);
  else
    std::exit(0);
  return json_null();
}

}  // namespace velmora::app
