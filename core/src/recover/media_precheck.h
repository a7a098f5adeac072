// Can this machine build a rescue stick, and onto which sticks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recover/destination.h"

namespace velmora {

struct MediaTarget {
  std::string letter;
  std::string label;
  std::string filesystem;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint32_t disk_index = 0;
  bool big_enough = false;  // at least 2^31 bytes
  // Why this stick may not be built onto (it is the disk being recovered); empty when it may.
  std::string refused;
  bool operator==(const MediaTarget&) const = default;
};

// Where a build keeps its work files (the copied recovery image, its mount, the boot files).
struct MediaWorkPlace {
  std::string folder;           // "D:\VelmoraMedia"; empty when no place will do
  std::vector<uint32_t> disks;  // the disks beneath it, as far as known
  std::string problem;          // why no place will do; empty when one does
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
  MediaWorkPlace work;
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

// Never fails: every failure inside becomes a field value. Runs reagentc.exe when elevated. Nothing of a
// build may land on `protected_sources` (the disk the current scan recovers): a stick on one of them is
// listed refused, and the work folder goes to another disk.
MediaPrecheck rescue_media_precheck(const std::vector<SourceInfo>& protected_sources = {});

// The first of `protected_sources` whose disk can no longer be confirmed to be the one it was, as the
// refusal says it; nothing when every one is confirmed.
std::optional<std::string> unconfirmed_source(const std::vector<SourceInfo>& protected_sources);
// Why nothing may be built onto `t` although it is not itself a protected disk: a protected source that
// can no longer be confirmed (`unconfirmed`, which may now be any disk), the stick standing on a protected
// disk, or on disks that cannot be told (whether or not anything is protected). Empty when it may.
std::string stick_beneath_refusal(const MediaTarget& t, const std::vector<SourceInfo>& protected_sources,
                                  const std::optional<std::string>& unconfirmed);

// The room a build's work files take: the recovery image three times over (its copy, and its contents while
// mounted), at least 1 GiB.
uint64_t media_work_bytes(std::string_view winre_dir);
// The system drive's "\VelmoraMedia" folder, unless that drive lies on a protected disk or its disks cannot
// be told while some are protected; then "\VelmoraMedia" on the first other fixed volume, on known disks
// none of them protected nor `stick_disk`, with `needed_bytes` free.
MediaWorkPlace choose_media_work_place(const std::vector<SourceInfo>& protected_sources,
                                       std::optional<uint32_t> stick_disk, uint64_t needed_bytes);

}  // namespace velmora
