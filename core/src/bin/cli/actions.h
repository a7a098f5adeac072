// The five actions behind the main menu and the menu itself.
#pragma once

#include "bin/cli/console_state.h"

namespace velmora::cli {

void show_disks_and_volumes(ConsoleState& state);  // entry 1
void show_disk_health(ConsoleState& state);        // entry 2
void run_scan_menu(ConsoleState& state);           // entry 3
void browse_results(ConsoleState& state);          // entry 4
// The browser's current page of `index` for the query: fills `state.page_entries` (the page number moved
// back onto the last page when it lies past it) and gives the number of matches and of pages.
uint64_t load_browser_page(ConsoleState& state, const ResultIndexPtr& index, uint64_t& page_count);
void restore_selection(ConsoleState& state);  // entry 5

// Console set-up, banner, rights line and the main loop; returns when the user quits.
void run_menu();

}  // namespace velmora::cli
