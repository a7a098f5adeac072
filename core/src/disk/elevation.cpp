/*
 * Thin layer over the platform calls that turns the token query into a plain yes or no, maps the
 * outcome of a runas launch onto the program's error kinds, and sets the calling thread's CPU
 * priorities for a scan.
 */
#include "disk/elevation.h"

#include "platform/platform.h"

namespace velmora {

namespace {
constexpr int kThreadPriorityLowest = -2;
constexpr int kThreadPriorityNormal = 0;
constexpr uint32_t kAbsoluteCpuPriorityLow = 1;
constexpr uint32_t kAbsoluteCpuPriorityNormal = 2;
}  // namespace

bool is_process_elevated() {
  auto elevated = platform::token_elevation();
  return elevated && *elevated != 0;
}

Result<void> relaunch_elevated() {
  auto path = platform::module_path();
  if (!path) return fail(CoreError::other("取得自身路徑失敗: " + path.error()));
  auto started = platform::shell_execute_runas(*path);
  if (started) return {};
  // Declining the prompt is the user's choice, so it gets its own message and kind Other in place
  // of a Win32 error.
  if (started.error() == platform::win::kCancelled) return fail(CoreError::other("使用者取消了權限提升請求"));
  return fail(CoreError::win32("ShellExecuteW(runas)", started.error()));
}

void set_scan_throttle(bool on) {
  // Each step is tried whatever the previous one answered; a scan runs the same either way.
  (void)platform::set_thread_priority(on ? kThreadPriorityLowest : kThreadPriorityNormal);
  (void)platform::set_thread_absolute_cpu_priority(on ? kAbsoluteCpuPriorityLow : kAbsoluteCpuPriorityNormal);
  if (on) (void)platform::set_thread_power_throttling_on();
}

}  // namespace velmora
