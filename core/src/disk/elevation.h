// Administrator rights of the running process, restarting it elevated, and the scan thread's
// low-impact background mode.
#pragma once

#include "error/core_error.h"

namespace velmora {

// Whether the process token is elevated; every failure counts as not elevated.
bool is_process_elevated();

// Starts the program's own executable again through the shell's "runas" verb, without arguments. On
// success the caller ends the running instance; on failure nothing was started.
Result<void> relaunch_elevated();

// Puts the calling thread into (or out of) the background mode of a throttled scan. Failures are ignored.
void set_scan_throttle(bool on);

}  // namespace velmora
