#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bin/cli/actions.h"
#include "bin/cli/console_io.h"
#include "bin/cli/progress.h"
#include "bin/cli/screens.h"
#include "bin/cli/text.h"
#include "disk/elevation.h"
#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "platform/console.h"
#include "records/categories.h"
#include "recover/destination.h"
#include "recover/writing_jobs.h"
#include "scan/scan_job.h"

namespace velmora::cli {

void run_scan_menu(ConsoleState& state) {
  auto volumes = enumerate_volumes();
  const std::vector<VolumeInfo> volume_list = volumes ? std::move(*volumes) : std::vector<VolumeInfo>{};
  const std::vector<PhysicalDisk> disks = list_physical_disks(is_process_elevated());

  print("\n── 選擇掃描目標 ──\n");
  const std::vector<ScanTargetChoice> targets = scan_targets(volume_list, disks);
  if (targets.empty()) {
    print_error("沒有可掃描的目標。");
    return;
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    print_line("  " + pad_left(std::to_string(i + 1), 2) + ") " + targets[i].label);
  }
  const auto number = parse_single_number(ask("選擇目標編號"));
  if (!number || *number < 1 || *number > targets.size()) {
    print_error("要輸入 1 到 " + std::to_string(targets.size()) + " 之間的編號");
    return;
  }
  const ScanTargetChoice& target = targets[*number - 1];

  print("\n── 掃描模式 ──\n");
  print("   1) 快速（解析 $MFT，幾秒到幾十秒，救得回完整檔名與路徑）\n");
  print("   2) 深層（特徵碼雕刻，要讀過整顆碟，不依賴檔案系統）\n");
  print("   3) 先快後深（預設）\n");
  const std::string mode_answer = ask("選擇模式 [3]");
  const ScanMode mode = mode_answer == "1"   ? ScanMode::Quick
                        : mode_answer == "2" ? ScanMode::Deep
                                             : ScanMode::Both;

  print("\n── 檔案類型（直接按 Enter = 全部）──\n");
  print(category_menu_text());
  const std::vector<uint64_t> chosen = parse_selection(prompt("要哪些類型，例如 1,3 或 1-3"), 8);
  std::vector<std::string> categories;
  if (!chosen.empty()) {
    std::string labels;
    for (const uint64_t pos : chosen) {
      categories.emplace_back(category_name(CONSOLE_CATEGORIES[pos]));
      if (!labels.empty()) labels += "、";
      labels += category_label(CONSOLE_CATEGORIES[pos]);
    }
    print_line("  已選：" + labels);
    print_line("  注意：掃描當下就會篩掉，之後要看別的類型得重新掃描。");
  }

  const std::string throttle_answer = ask("限制 CPU 與磁碟使用率？(y/N)");

  ScanOptions options;
  options.target = target.target;
  options.mode = mode;
  options.categories = std::move(categories);
  options.chunk_size = 0;
  options.throttle = throttle_answer == "y" || throttle_answer == "Y";
  // Refused while a build writes onto the disk; a restore or an image of any program that writes onto it
  // is stopped and has ended before the scan reads anything.
  auto started = start_claimed_scan(options);
  if (!started) {
    print_error("無法開始掃描：" + fmt_core_error(started.error()));
    return;
  }
  ScanJob job = std::move(started->job);
  JobClaim resolved = std::move(started->claim);

  ScanStatus status;
  {
    // Keys typed on the terminal while the scan runs are read here, and q or Esc stops it.
    platform::KeyWatch keys;
    print(keys.active()
              ? "\n  掃描已開始。按 q 或 Esc 停止掃描（已找到的結果仍可救援），Ctrl+C 會結束整個程式。\n\n"
              : "\n  掃描已開始。按 Ctrl+C 可中止整個程式。\n\n");
    ProgressLine progress(progress_on_terminal());
    for (;;) {
      status = scan_status_snapshot(job);
      const bool ended = !is_running_phase(status.phase) && status.phase != ScanPhase::Idle;
      // The phase key changes with a stop, so that a log shows the stop too.
      const int key = static_cast<int>(status.phase) + (status.stopping ? 100 : 0);
      progress.show(scan_progress_text(status, keys.active()), key, ended);
      if (ended) break;
      if (wait_or_stop_key(keys)) set_scan_cancelled(job);
    }
    progress.finish();
  }
  // Keys pressed while the scan ran are not answers to the questions that follow.
  platform::discard_typed_input();
  print(scan_outcome_text(status));

  // Whatever the outcome, this scan's records are the ones the browser and the restore work on now.
  if (state.scan_job) drop_scan_job(*state.scan_job);
  state.scan_job = std::move(job);
  state.scan_claim = std::move(resolved);
  state.selection.clear();
  state.page_entries.clear();
  state.page = 0;
}

}  // namespace velmora::cli
