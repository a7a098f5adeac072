// What the Linux file and process sources share: where a Windows path lands on this machine, and the
// spawning of helper programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace velmora::platform::linux_files {

struct Location {
  enum class Kind { None, Host, Fat };
  Kind kind = Kind::None;
  std::string host;   // Host: the host path
  std::string image;  // Fat: the disk image holding the volume
  uint64_t offset = 0;  // Fat: the volume's byte offset in the image
  std::string inner;  // Fat: the mtools path, "::/EFI/Boot"
};

// A path on a folder-backed volume or in the Windows folder maps to the host; one on a volume that lies
// on a disk image is reached through mtools; anything else is nowhere.
Location locate(std::string_view windows_path);

uint32_t win_code_from_errno(int e);
// As above, but ENOENT tells a missing file (2) from a missing folder (3).
uint32_t errno_code(int e, const std::string& host);

// Runs an mtools program on the volume of `loc` with `args` after the image option.
SysResult<ProcessOutput> run_mtools(const char* tool, const Location& loc, const std::vector<std::string>& args);

// Host program with extra environment entries ("NAME=value").
SysResult<ProcessOutput> run_host_process(const std::string& host_path, std::span<const std::string> args,
                                          const std::vector<std::string>& extra_env);

// The root ("E:\") of the folder-backed volume that really holds a host path once links are resolved.
SysResult<std::string> host_volume_root(const std::string& host);

}  // namespace velmora::platform::linux_files
