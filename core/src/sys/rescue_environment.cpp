#include "sys/rescue_environment.h"

#include <string>

#include "platform/files.h"

namespace velmora {

bool is_rescue_environment() {
  if (auto forced = platform::environment_variable("VELMORA_RESCUE_DESKTOP")) return *forced == "1";
  const auto root = platform::environment_variable("SystemRoot");
  if (!root || root->size() < 2) return false;
  const char drive = (*root)[0];
  if ((drive != 'x' && drive != 'X') || (*root)[1] != ':') return false;
  // Only the tool's presence counts: the recovery environment is the one system that carries it there.
  return static_cast<bool>(platform::file_attributes(*root + "\\System32\\wpeutil.exe"));
}

}  // namespace velmora
