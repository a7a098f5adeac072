// What the Linux file and process sources share: where a Windows path lands on this machine, and the
// spawning of helper programs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/linux/machine_model.h"

namespace velmora::platform {

struct File::Impl {
  int fd = -1;
  std::optional<dev_t> dev;  // the file system it is on, when its maker knows it
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace velmora::platform

namespace velmora::platform::linux_files {

struct Location {
  enum class Kind { None, Host, Fat };
  Kind kind = Kind::None;
  std::string host;     // Host: the host path
  std::string image;    // Fat: the disk image holding the volume
  uint64_t offset = 0;  // Fat: the volume's byte offset in the image
  std::string inner;    // Fat: the mtools path, "::/EFI/Boot"
};

// A path on a folder-backed volume or in the Windows folder maps to the host; one on a volume that lies
// on a disk image is reached through mtools; anything else is nowhere.
Location locate(std::string_view windows_path);

uint32_t win_code_from_errno(int e);
// As above, but ENOENT tells a missing file (2) from a missing folder (3).
uint32_t errno_code(int e, const std::string& host);

// Runs an mtools program on the volume of `loc` with `args` after the image option.
SysResult<ProcessOutput> run_mtools(const char* tool, const Location& loc,
                                    const std::vector<std::string>& args);

// Host program with extra environment entries ("NAME=value").
SysResult<ProcessOutput> run_host_process(const std::string& host_path, std::span<const std::string> args,
                                          const std::vector<std::string>& extra_env);

// The root ("E:\") of the folder-backed volume that really holds a host path once links are resolved.
SysResult<std::string> host_volume_root(const std::string& host);

// The code every open for writing fails with on a folder volume described as write-protected.
std::optional<uint32_t> write_refusal(const std::string& host);

// The block devices and files that data written at a host path lands in, found by following its file
// system down to the hardware; `known` is false when some layer could not be followed.
struct Beneath {
  std::set<dev_t> devices;
  std::set<std::pair<dev_t, ino_t>> files;
  std::map<std::pair<dev_t, ino_t>, std::string> file_paths;  // the path each file was found by
  bool known = true;
};
// What lies beneath, each as disk_key names a disk (a file by its identity, a block device by its number and
// by its loop device's backing file), added to `keys`, and each as the user knows it (a file's path, a
// device's /dev name) at the same place in `names`.
void put_beneath(const Beneath& b, std::vector<std::string>& keys, std::vector<std::string>& names);
Beneath beneath_path(const std::string& existing_host_path);
// The same for the file system with device number `dev` (st_dev of something on it).
Beneath beneath_device(dev_t dev);
// The machine's disks (by number, ascending) among what lies beneath.
std::vector<uint32_t> machine_disks_beneath(const machine::Machine& m, const Beneath& b);
// Whether `st` is a disk image of the machine, or the file behind a loop device that is one.
bool is_machine_disk_file(const machine::Machine& m, const struct stat& st);
// The real path of the longest leading part of `host` that exists (empty when none does); `rest` gets what
// follows it.
std::string existing_real_prefix(const std::string& host, std::string* rest = nullptr);
// Whether syncfs through `fd` writes its file system out and reports a failure to (ext2/3/4, xfs, btrfs):
// on any other a file or folder is flushed on its own.
bool syncfs_reaches_medium(int fd);
// The mount that holds the existing real path `real` (the one with the longest mount point above it; of
// mounts at one point the last, which hides the others): its file system's device and the path within that
// file system, the mount's own root joined with what follows the mount point. A folder reached through a
// bind mount gets the same answer as the folder itself. Nothing when the mount table cannot be read.
struct MountPlace {
  dev_t dev = 0;
  std::string path;
};
std::optional<MountPlace> mount_place(const std::string& real);
// A folder where the file system with device number `dev` is mounted in this process's view (the last
// such mount); nothing when it is mounted nowhere here.
std::optional<std::string> mount_point_of(dev_t dev);

}  // namespace velmora::platform::linux_files
