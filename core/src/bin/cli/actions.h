// The five actions behind the main menu and the menu itself.
#pragma once

#include "bin/cli/console_state.h"

namespace velmora::cli {

void show_disks_and_volumes(ConsoleState& state);  // entry 1
void show_disk_health(ConsoleState& state);        // entry 2
void run_scan_menu(ConsoleState& state);           // entry 3
void browse_results(ConsoleState& state);          // entry 4
void restore_selection(ConsoleState& state);       // entry 5

// Console set-up, banner, rights line and the main loop; returns when the user quits.
void run_menu();

}  // namespace velmora::cli
