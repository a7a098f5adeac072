#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bin/cli/actions.h"
#include "bin/cli/console_io.h"
#include "bin/cli/progress.h"
#include "bin/cli/screens.h"
#include "bin/cli/text.h"
#include "index/result_index.h"
#include "platform/console.h"
#include "recover/restore_job.h"

namespace velmora::cli {

void restore_selection(ConsoleState& state) {
  if (!state.scan_job || !state.scan_job->index()) {
    print_error("還沒有掃描結果。");
    return;
  }
  if (state.selection.empty()) {
    print_error("還沒有選取任何檔案。請先到「4) 瀏覽掃描結果」選。");
    return;
  }
  const ScanJob& scan = *state.scan_job;
  std::vector<FileEntry> records = entries_for_ids(*scan.index(), state.selection);

  print(restore_intro_text(records));
  if (!state.destination.empty()) {
    print_line("  目前目的地：" + printable(state.destination));
  } else {
    print_line("  目的地必須在另一顆磁碟上 —— 寫回來源碟會覆蓋掉還沒救出來的資料。");
  }
  const std::string answer =
      ask(std::string("目的地資料夾") + (state.destination.empty() ? "" : " (Enter 沿用)"));
  if (!answer.empty()) {
    state.destination = answer;
  } else if (state.destination.empty()) {
    print_error("沒有指定目的地，取消。");
    return;
  }
  const std::string structure = ask("重建原始資料夾結構？(Y/n)");

  const ScanSource& read = scan.source();
  const SourceInfo source = source_info_of(read);
  RecoverOptions options;
  options.ids = state.selection;
  options.destination = state.destination;
  options.preserve_structure = !(structure == "n" || structure == "N");
  options.collision = CollisionPolicy::Rename;
  options.min_confidence = 0;
  // The console runs one job at a time, in the foreground: while this restore runs no scan or other job
  // does, and the scan's source is the only disk it must keep off.
  // The check reads the source disk again to know it is the one scanned; a failing disk takes its time.
  print_line("  正在檢查目的地與來源磁碟…");
  auto started = start_restore_job(std::move(records), source, read.disk_index, read.start_offset, options);
  if (!started) {
    print_error("無法開始還原：" + fmt_core_error(started.error()));
    return;
  }
  RestoreJob job = std::move(*started);
  if (!job.verdict().reason.empty()) print_line("  目的地檢查：" + printable(job.verdict().reason));
  for (const std::string& warning : job.verdict().warnings) print_error(warning);

  RestoreStatus status;
  {
    // q or Esc stops the restore after the file in hand; nothing is begun after it.
    platform::KeyWatch keys;
    if (keys.active()) print_line("  按 q 或 Esc 停止還原（進行中的檔案會先完成），Ctrl+C 會結束整個程式。");
    ProgressLine progress(progress_on_terminal());
    for (;;) {
      status = restore_status_snapshot(job);
      const int key = (status.finished ? 1 : 0) + (status.stopping ? 2 : 0);
      progress.show(restore_progress_text(status, keys.active()), key, status.finished);
      if (status.finished) break;
      if (wait_or_stop_key(keys)) cancel_restore_job(job);
    }
    progress.finish();
  }
  // Keys pressed while the job ran are not answers to the questions that follow.
  platform::discard_typed_input();
  print(restore_summary(status, state.destination, restore_results_snapshot(job)));
  // The thread has finished its work; dropping the handle waits for it to end.
  drop_restore_job(job);
}

}  // namespace velmora::cli
