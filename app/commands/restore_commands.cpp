// Checking a restore destination and restoring the selected found files: start, progress and cancel. The
// per-file results are answered by the dispatcher's own `recover_results`.
#include "commands/commands.h"
#include "commands/records_json.h"
#include "index/result_index.h"
#include "recover/destination.h"
#include "recover/job_registry.h"
#include "recover/restore_job.h"
#include "recover/restore_place.h"

namespace velmora::app {

Answer check_destination(const CommandCall& call) {
  const CallArgs args = call.arguments();
  auto destination = args.get("destination", read_string);
  if (!destination) return std::move(destination).error();
  auto required = args.get("requiredBytes", read_u64);
  if (!required) return std::move(required).error();
  std::optional<CurrentScan> scan = call.state.current_scan();
  if (!scan || !scan->source) return CoreError::other("尚未執行掃描，無法判斷來源磁碟");
  scan->index.reset();
  // As the restore's start would judge it: against what every job of the machine reads, and refused while
  // a running job of any program writes where the restore would.
  auto in_use = sources_in_use();
  if (!in_use) return CoreError::unsafe_destination(std::move(in_use.error()));
  auto verdict = check_restore_place(*destination, listed_source_info(*scan->source), *in_use, *required);
  if (!verdict) return std::move(verdict).error();
  JsonWriter w(512);
  write_destination_check(w, *verdict);
  return JsonText{w.take()};
}

Answer recover_files(const CommandCall& call) {
  auto options = call.arguments().get("options", read_recover_options);
  if (!options) return std::move(options).error();

  AppState& state = call.state;
  Reservation<RestoreJob> reservation(state.restore, state.restore.reserve([](const RestoreJob& job) {
    return restore_status_snapshot(job).running;
  }));
  if (!reservation) return CoreError::other("已有還原工作進行中");

  // Held until the job is stored: a scan that starts meanwhile sees this restore and what it writes to.
  std::lock_guard<std::mutex> writers(state.writers);
  auto scan = scan_index_or_error(state);
  if (!scan) return std::move(scan).error();
  std::vector<FileEntry> records = entries_for_ids(*scan->index, options->ids);
  scan->index.reset();
  if (records.empty()) return CoreError::other("沒有選取任何可還原的檔案");
  uint64_t total_bytes = 0;
  for (const FileEntry& e : records) total_bytes += e.size;
  const uint64_t file_count = records.size();
  if (!scan->source) return no_scan_source_error();
  const ScanSource& source = *scan->source;

  // Nor may it land on a disk any other job reads: the start asks the job registry.
  auto job = start_restore_job(std::move(records), listed_source_info(source), source.disk_index,
                               source.start_offset, *options);
  if (!job) return std::move(job).error();
  JsonWriter w(512);
  w.begin_object().field("fileCount", file_count).field("totalBytes", total_bytes).key("verdict");
  write_destination_check(w, job->verdict());
  w.end_object();
  reservation.store(std::move(job).value());
  return JsonText{w.take()};
}

Answer recover_progress(const CommandCall& call) {
  std::optional<RestoreStatus> status =
      call.state.restore.with([](RestoreJob* job) -> std::optional<RestoreStatus> {
        if (job == nullptr) return std::nullopt;
        return restore_status_snapshot(*job);
      });
  RestoreStatus s;
  if (status) {
    s = std::move(*status);
  } else {
    s.running = false;
    s.finished = false;
  }
  JsonWriter w(384);
  write_restore_status(w, s);
  return JsonText{w.take()};
}

Answer cancel_recover(const CommandCall& call) {
  call.state.restore.with([](RestoreJob* job) {
    if (job != nullptr) cancel_restore_job(*job);
  });
  return json_null();
}

}  // namespace velmora::app
