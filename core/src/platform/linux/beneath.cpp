// What really lies beneath a host path: the block devices and files that data written there ends up in.
// A destination is safe only when none of them is a disk of the machine, so the walk goes all the way
// down: a file system to its block device, a partition to its whole disk, a loop device to its backing
// file and that file to its own file system, a device-mapper or RAID device to its members, a FUSE mount
// to the image or device it was given, an overlay to its upper folder. Whatever it cannot follow leaves
// the answer unknown, and an unknown answer is never taken as safe.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/linux/files_internal.h"

namespace velmora::platform::linux_files {

namespace {

namespace fs = std::filesystem;

// Deeper than any real stack of loop devices and images; a cycle would otherwise never end.
constexpr int kMaxDepth = 16;

std::string read_line(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::optional<dev_t> parse_dev(const std::string& text) {
  unsigned major_number = 0, minor_number = 0;
  char colon = 0;
  std::istringstream in(text);
  if (!(in >> major_number >> colon >> minor_number) || colon != ':') return std::nullopt;
  return makedev(major_number, minor_number);
}

// Mount-table fields escape blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](size_t k) { return s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct MountEntry {
  std::string fstype, source, options;
};

// The mount-table entry of a file system by its device number; the last one wins, as later mounts hide
// earlier ones.
std::optional<MountEntry> mount_of(dev_t dev) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  std::optional<MountEntry> found;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, numbers;
    if (!(in >> id >> parent >> numbers)) continue;
    auto d = parse_dev(numbers);
    if (!d || *d != dev) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    MountEntry e;
    if (!(tail >> e.fstype >> e.source)) continue;
    tail >> e.options;
    e.source = unescape(e.source);
    e.options = unescape(e.options);
    found = e;
  }
  return found;
}

// One comma-separated option's value ("upperdir=/x" gives "/x"); commas inside values are escaped.
std::optional<std::string> option_value(const std::string& options, const std::string& key) {
  size_t i = 0;
  while (i <= options.size()) {
    size_t j = i;
    while (j < options.size() && !(options[j] == ',' && (j == 0 || options[j - 1] != '\\'))) ++j;
    const std::string item = options.substr(i, j - i);
    if (item.rfind(key + "=", 0) == 0) {
      std::string v = item.substr(key.size() + 1), out;
      for (size_t k = 0; k < v.size(); ++k)
        if (!(v[k] == '\\' && k + 1 < v.size() && v[k + 1] == ',')) out.push_back(v[k]);
      return out;
    }
    i = j + 1;
  }
  return std::nullopt;
}

bool memory_file_system(const std::string& fstype) {
  return fstype == "tmpfs" || fstype == "ramfs" || fstype == "devtmpfs" || fstype == "hugetlbfs";
}

class Walk {
 public:
  Beneath result;

  void file_system(dev_t dev, int depth) {
    if (!deeper(depth)) return;
    if (major(dev) != 0) {
      block_device(dev, depth + 1);
      return;
    }
    // An anonymous device number: a file system without a block device of its own.
    auto m = mount_of(dev);
    if (!m) return unknown();
    if (memory_file_system(m->fstype)) return;
    if (m->fstype == "overlay") {
      // Writes go to the upper folder only; an overlay without one is read-only.
      if (auto upper = option_value(m->options, "upperdir")) path(*upper, depth + 1);
      return;
    }
    // FUSE mounts (ntfs-3g over an image file among them) and file systems such as btrfs name what they
    // were mounted from.
    if (m->source.empty() || m->source[0] != '/') return unknown();
    struct stat st;
    if (::stat(m->source.c_str(), &st) != 0) return unknown();
    if (S_ISBLK(st.st_mode)) return block_device(st.st_rdev, depth + 1);
    if (S_ISREG(st.st_mode)) return file(st, m->source, depth + 1);
    unknown();
  }

  void path(const std::string& host, int depth) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return unknown();
    file_system(st.st_dev, depth);
  }

  // Set to learn what a disk stands on: its backing files, not the file systems that hold them.
  bool stop_at_files = false;

  void file(const struct stat& st, const std::string& found_as, int depth) {
    if (!deeper(depth)) return;
    result.files.insert({st.st_dev, st.st_ino});
    result.file_paths.emplace(std::make_pair(st.st_dev, st.st_ino), found_as);
    if (stop_at_files) return;
    file_system(st.st_dev, depth + 1);
  }

  void block_device(dev_t dev, int depth) {
    if (!deeper(depth)) return;
    if (!result.devices.insert(dev).second) return;
    std::error_code ec;
    const fs::path node = fs::canonical(
        fs::path("/sys/dev/block") / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))), ec);
    if (ec) return unknown();
    if (fs::exists(node / "partition", ec)) {
      auto whole = parse_dev(read_line(node.parent_path() / "dev"));
      if (!whole) return unknown();
      block_device(*whole, depth + 1);
    }
    if (fs::exists(node / "loop", ec)) {
      std::string backing = read_line(node / "loop" / "backing_file");
      struct stat st;
      // A deleted backing file shows as "path (deleted)" and can no longer be found.
      if (backing.empty() || ::stat(backing.c_str(), &st) != 0) return unknown();
      if (S_ISBLK(st.st_mode))
        block_device(st.st_rdev, depth + 1);
      else
        file(st, backing, depth + 1);
    }
    if (fs::is_directory(node / "slaves", ec)) {
      for (const auto& member : fs::directory_iterator(node / "slaves", ec)) {
        auto d = parse_dev(read_line(member.path() / "dev"));
        if (!d) return unknown();
        block_device(*d, depth + 1);
      }
    }
  }

 private:
  bool deeper(int depth) {
    if (depth <= kMaxDepth) return true;
    unknown();
    return false;
  }
  void unknown() { result.known = false; }
};

}  // namespace

Beneath beneath_path(const std::string& existing_host_path) {
  Walk w;
  w.path(existing_host_path, 0);
  return w.result;
}

Beneath beneath_device(dev_t dev) {
  Walk w;
  w.file_system(dev, 0);
  return w.result;
}

std::vector<uint32_t> machine_disks_beneath(const machine::Machine& m, const Beneath& b) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < m.disks.size(); ++i) {
    struct stat st;
    if (::stat(m.disks[i].image.c_str(), &st) != 0) continue;
    bool hit = false;
    if (S_ISBLK(st.st_mode)) {
      // A disk given as a block device is also whatever stands beneath it: the file behind a loop device
      // (mounted on its own elsewhere, it is the same disk), the whole disk of a partition, the members of
      // a device-mapper or RAID device.
      Walk w;
      w.stop_at_files = true;
      w.block_device(st.st_rdev, 0);
      for (dev_t d : w.result.devices) hit = hit || b.devices.count(d) != 0;
      for (const auto& f : w.result.files) hit = hit || b.files.count(f) != 0;
    } else {
      hit = b.files.count({st.st_dev, st.st_ino}) != 0;
    }
    if (hit) out.push_back(i);
  }
  return out;
}

bool is_machine_disk_file(const machine::Machine& m, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  for (const machine::Disk& d : m.disks) {
    struct stat disk;
    if (::stat(d.image.c_str(), &disk) != 0) continue;
    if (S_ISREG(disk.st_mode) && disk.st_dev == st.st_dev && disk.st_ino == st.st_ino) return true;
    // A disk that is a loop device stands on its backing file.
    if (S_ISBLK(disk.st_mode)) {
      Walk w;
      w.block_device(disk.st_rdev, 0);
      if (w.result.files.count({st.st_dev, st.st_ino})) return true;
    }
  }
  return false;
}

std::string existing_real_prefix(const std::string& host, std::string* rest) {
  std::string p = host;
  std::string tail;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) != nullptr) {
      if (rest) *rest = tail;
      return buf;
    }
    auto cut = p.find_last_of('/');
    if (cut == std::string::npos) {
      if (rest) *rest = host;
      return {};
    }
    tail = p.substr(cut) + tail;
    p = cut == 0 ? "/" : p.substr(0, cut);
  }
}

namespace {

// Whether `mount_point` is `real` or a folder above it.
bool holds(const std::string& mount_point, const std::string& real) {
  if (mount_point == "/") return true;
  return real.compare(0, mount_point.size(), mount_point) == 0 &&
         (real.size() == mount_point.size() || real[mount_point.size()] == '/');
}

}  // namespace

std::optional<MountPlace> mount_place(const std::string& real) {
  std::ifstream f("/proc/self/mountinfo");
  if (!f) return std::nullopt;
  std::string line, best_point;
  std::optional<MountPlace> found;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, numbers, root, point;
    if (!(in >> id >> parent >> numbers >> root >> point)) continue;
    auto d = parse_dev(numbers);
    if (!d) continue;
    root = unescape(root);
    point = unescape(point);
    if (!holds(point, real) || (found && point.size() < best_point.size())) continue;
    std::string rest = point == "/" ? real : real.substr(point.size());
    if (rest == "/") rest.clear();
    MountPlace m;
    m.dev = *d;
    m.path = root == "/" ? (rest.empty() ? "/" : rest) : root + rest;
    found = m;
    best_point = point;
  }
  return found;
}

std::optional<std::string> mount_point_of(dev_t dev) {
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  std::optional<std::string> found;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string id, parent, numbers, root, point;
    if (!(in >> id >> parent >> numbers >> root >> point)) continue;
    if (auto d = parse_dev(numbers); d && *d == dev) found = unescape(point);
  }
  return found;
}

}  // namespace velmora::platform::linux_files
