/*
 * Prints the banner and the rights line, then repeats the main menu until the user quits. One
 * ConsoleState lives in run_menu and is handed to each action, which is how a scan started under
 * entry 3 reaches the browser and the restore.
 */
#include "bin/cli/actions.h"
#include "bin/cli/console_io.h"
#include "bin/cli/screens.h"
#include "disk/elevation.h"
#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "index/result_index.h"
#include "platform/console.h"

namespace velmora::cli {

void show_disks_and_volumes(ConsoleState&) {
  print(volumes_section(enumerate_volumes()));
  print(disks_section(list_physical_disks(is_process_elevated())));
}

void show_disk_health(ConsoleState&) {
  const bool elevated = is_process_elevated();
  // Without elevation the disks are not queried at all; the section gets an empty list and the
  // flag.
  print(health_section(elevated, elevated ? list_physical_disks(true) : std::vector<PhysicalDisk>{}));
}

void run_menu() {
  platform::set_console_utf8();
  print("\n");
  print(banner_text());
  print(rights_text(is_process_elevated()));

  ConsoleState state;
  for (;;) {
    // The count is zero until a scan job has an index, and is read again for each menu.
    const uint64_t found =
        state.scan_job && state.scan_job->index() ? index_record_count(*state.scan_job->index()) : 0;
    print(main_menu_text(found, state.selection.size()));
    const std::string answer = ask("請選擇");
    if (answer.empty()) continue;
    if (answer == "1") {
      show_disks_and_volumes(state);
    } else if (answer == "2") {
      show_disk_health(state);
    } else if (answer == "3") {
      run_scan_menu(state);
    } else if (answer == "4") {
      browse_results(state);
    } else if (answer == "5") {
      restore_selection(state);
    } else if (answer == "0" || answer == "q" || answer == "exit") {
      print_line("再見。");
      // Dropped while `state` still holds the job, before the return destroys it.
      if (state.scan_job) drop_scan_job(*state.scan_job);
      return;
    } else {
      print_error("沒有這個選項：" + answer);
    }
  }
}

}  // namespace velmora::cli
