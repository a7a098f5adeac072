// What a disk and a place are on the Linux stand-in, however a program names them: a disk by the file or
// device that holds its data, a place by the file system and the path within it that data written there
// lands in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>

#include "platform/files.h"
#include "platform/linux/files_internal.h"
#include "platform/linux/machine_model.h"
#include "platform/machine.h"

namespace velmora::platform {

namespace {

std::string device_text(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// What a path names, with its birth time where the file system keeps one; nothing with errno set when it
// cannot be had.
std::optional<struct statx> stat_of(const std::string& path) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  return sx;
}

// A file by its file system and inode, and by its birth time where the file system keeps one: an image
// deleted and made anew often gets the freed inode back, and is still another disk.
std::string file_text(const struct statx& sx) {
  std::string text =
      "file " + device_text(makedev(sx.stx_dev_major, sx.stx_dev_minor)) + " " + std::to_string(sx.stx_ino);
  if (sx.stx_mask & STATX_BTIME)
    text += " " + std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
  return text;
}

// The key of the file a loop device reads and writes, when `dev` is one with a backing file still there: a
// loop device over another one stands for the file at the bottom of the stack.
std::optional<std::string> loop_backing(dev_t dev, int depth = 0) {
  std::ifstream f("/sys/dev/block/" + device_text(dev) + "/loop/backing_file");
  std::string path;
  if (depth > 16 || !f || !std::getline(f, path) || path.empty()) return std::nullopt;
  const auto sx = stat_of(path);
  if (!sx) return std::nullopt;
  if (S_ISBLK(sx->stx_mode)) return loop_backing(makedev(sx->stx_rdev_major, sx->stx_rdev_minor), depth + 1);
  if (!S_ISREG(sx->stx_mode)) return std::nullopt;
  return file_text(*sx);
}

// A block device as the user knows it: its name in /dev.
std::string device_name(dev_t dev) {
  std::ifstream f("/sys/dev/block/" + device_text(dev) + "/uevent");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("DEVNAME=", 0) == 0 && line.size() > 8) return "/dev/" + line.substr(8);
  return "區塊裝置 " + device_text(dev);
}

}  // namespace

namespace linux_files {

void put_beneath(const Beneath& b, std::vector<std::string>& keys, std::vector<std::string>& names) {
  const auto add = [&](std::string key, const std::string& name) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(std::move(key));
    names.push_back(name);
  };
  for (const auto& [id, path] : b.file_paths) {
    const auto sx = stat_of(path);
    // A file no longer at the path it was found by is named by its inode alone.
    if (sx && sx->stx_ino == id.second && makedev(sx->stx_dev_major, sx->stx_dev_minor) == id.first)
      add(file_text(*sx), path);
    else
      add("file " + device_text(id.first) + " " + std::to_string(id.second), path);
  }
  for (dev_t dev : b.devices) {
    const std::string name = device_name(dev);
    add("block " + device_text(dev), name);
    if (auto backing = loop_backing(dev)) add(std::move(*backing), name);
  }
}

}  // namespace linux_files

SysResult<std::string> disk_key(uint32_t disk_number) {
  auto m = machine::current();
  if (!m || disk_number >= m->disks.size()) return sys_fail(win::kFileNotFound);
  const auto sx = stat_of(m->disks[disk_number].image);
  if (!sx) return sys_fail(linux_files::win_code_from_errno(errno));
  if (S_ISREG(sx->stx_mode)) return file_text(*sx);
  if (!S_ISBLK(sx->stx_mode)) return sys_fail(win::kInvalidFunction);
  const dev_t rdev = makedev(sx->stx_rdev_major, sx->stx_rdev_minor);
  if (auto backing = loop_backing(rdev)) return *backing;
  return "block " + device_text(rdev);
}

SysResult<std::string> place_key(std::string_view path) {
  std::optional<std::string> host = host_path_for(path);
  if (!host) host = normal_host_path(path);
  if (!host) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    while (text.size() > 1 && text.back() == '\\') text.pop_back();
    // A volume of a disk image is the place on that disk where it starts; the rest of the path follows.
    auto m = machine::current();
    const machine::Volume* v = m && text.size() >= 2 && text[1] == ':'
                                   ? m->volume(static_cast<char>(std::toupper(text[0])))
                                   : nullptr;
    if (v && !v->extents.empty()) {
      auto disk = disk_key(v->extents.front().disk);
      if (!disk) return sys_fail(disk.error());
      return "volume " + *disk + " " + std::to_string(v->extents.front().offset) + text.substr(2);
    }
    return "text " + text;
  }
  std::string rest;
  const std::string real = linux_files::existing_real_prefix(*host, &rest);
  if (real.empty()) return sys_fail(win::kPathNotFound);
  auto mount = linux_files::mount_place(real);
  if (!mount) return sys_fail(win::kInvalidFunction);
  std::string within = mount->path == "/" ? std::string() : mount->path;
  within += rest;
  while (!within.empty() && within.back() == '/') within.pop_back();
  std::replace(within.begin(), within.end(), '/', '\\');
  return "fs " + device_text(mount->dev) + (within.empty() ? std::string("\\") : within);
}

SysStatus flush_places(const std::vector<std::string>& keys) {
  std::set<dev_t> file_systems;
  bool everything = false;
  for (const std::string& key : keys) {
    // "fs M:m\path": the file system with that device number. Any other key (a volume reached through
    // mtools, a text) names no file system to write back alone.
    unsigned major_number = 0, minor_number = 0;
    int used = 0;
    if (std::sscanf(key.c_str(), "fs %u:%u%n", &major_number, &minor_number, &used) == 2 && used > 0)
      file_systems.insert(makedev(major_number, minor_number));
    else
      everything = true;
  }
  std::optional<uint32_t> failed;
  for (dev_t dev : file_systems) {
    const auto point = linux_files::mount_point_of(dev);
    const int fd = point ? ::open(point->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (fd < 0) {
      everything = true;
      continue;
    }
    struct stat st;
    // The folder must still be that file system's: a mount laid over it since would be flushed instead.
    if (::fstat(fd, &st) != 0 || st.st_dev != dev) {
      everything = true;
    } else if (::syncfs(fd) != 0 && !failed) {
      failed = linux_files::win_code_from_errno(errno);
    }
    ::close(fd);
  }
  if (everything) ::sync();
  if (failed) return sys_fail(*failed);
  return {};
}

}  // namespace velmora::platform
