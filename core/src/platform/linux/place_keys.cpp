// What a disk and a place are on the Linux stand-in, however a program names them: a disk by the file or
// device that holds its data, a place by the file system and the path within it that data written there
// lands in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "platform/files.h"
#include "platform/linux/files_internal.h"
#include "platform/linux/machine_model.h"
#include "platform/machine.h"

namespace velmora::platform {

namespace {

std::string device_text(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// A file by its file system and inode, and by its birth time where the file system keeps one: an image
// deleted and made anew often gets the freed inode back, and is still another disk.
std::string file_text(const std::string& path, const struct stat& st) {
  std::string text = "file " + device_text(st.st_dev) + " " + std::to_string(st.st_ino);
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
      sx.stx_ino == st.st_ino)
    text += " " + std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
  return text;
}

// The key of the file a loop device reads and writes, when `dev` is one with a backing file still there.
std::optional<std::string> loop_backing(dev_t dev) {
  std::ifstream f("/sys/dev/block/" + device_text(dev) + "/loop/backing_file");
  std::string path;
  if (!f || !std::getline(f, path) || path.empty()) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_text(path, st);
}

}  // namespace

SysResult<std::string> disk_key(uint32_t disk_number) {
  auto m = machine::current();
  if (!m || disk_number >= m->disks.size()) return sys_fail(win::kFileNotFound);
  struct stat st;
  if (::stat(m->disks[disk_number].image.c_str(), &st) != 0)
    return sys_fail(linux_files::win_code_from_errno(errno));
  if (S_ISREG(st.st_mode)) return file_text(m->disks[disk_number].image, st);
  if (!S_ISBLK(st.st_mode)) return sys_fail(win::kInvalidFunction);
  if (auto backing = loop_backing(st.st_rdev)) return *backing;
  return "block " + device_text(st.st_rdev);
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

}  // namespace velmora::platform
