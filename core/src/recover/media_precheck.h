// Can this machine build a rescue stick, and onto which sticks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct MediaTarget {
  std::string letter;
  std::string label;
  std::string filesystem;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint32_t disk_index = 0;
  bool big_enough = false;  // at least 2^31 bytes
  bool operator==(const MediaTarget&) const = default;
};

struct MediaPrecheck {
  bool winre_enabled = false;
  std::string winre_dir;
  std::string winre_version;
  bool tools_ok = false;
  std::vector<std::string> missing_tools;
  std::vector<MediaTarget> targets;
  bool elevated = false;
  bool ready = false;
  std::string message;
};

struct ReagentcInfo {
  std::string location;
  std::string version;
  bool enabled = false;
};

// The tools a build needs, in the order they are reported missing.
inline constexpr const char* kMediaTools[] = {"reagentc.exe", "dism.exe", "bcdedit.exe", "diskpart.exe"};
inline constexpr uint64_t kMinimumStickBytes = 2147483648ull;

ReagentcInfo parse_reagentc_info(std::string_view text);

// Never fails: every failure inside becomes a field value. Runs reagentc.exe when elevated.
MediaPrecheck rescue_media_precheck();

}  // namespace velmora
