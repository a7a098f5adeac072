// On Windows the product's paths are the machine's own paths.
#include "platform/machine.h"

#include "platform/files.h"

namespace velmora::platform {

std::optional<std::string> host_path_for(std::string_view windows_path) { return std::string(windows_path); }

std::optional<std::string> normal_host_path(std::string_view) { return std::nullopt; }

std::string windows_folder() { return windows_directory(); }

}  // namespace velmora::platform
