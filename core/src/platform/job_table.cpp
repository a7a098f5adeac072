#include "platform/job_table.h"

namespace velmora::platform {

std::string program_name() {
  auto exe = module_path();
  if (!exe) return "velmora";
  std::string name = *exe;
  if (const size_t cut = name.find_last_of("\\/"); cut != std::string::npos) name.erase(0, cut + 1);
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name.empty() ? "velmora" : name;
}

}  // namespace velmora::platform
