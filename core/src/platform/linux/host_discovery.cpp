// The machine as the host shows it, when no description is named: whole-disk block devices from /sys/block
// (or the images of VELMORA_DISKS), their partitions, and the mounted file systems as folder-backed volumes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/linux/machine_model.h"

namespace velmora::platform::machine {

namespace {

namespace fs = std::filesystem;

// Builds a Machine from what the running system exposes. Disks come either from a colon-separated
// list of paths or from sysfs, and in both cases the mounted file systems are then added as folder
// volumes. Letters go out first come, first served, so sysfs partitions are served before mounts,
// and a volume has to be in the machine before the next letter is asked for. A sysfs attribute
// that cannot be read becomes an empty string or a fallback number and does not end the discovery.
std::string read_sys(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  size_t start = s.find_first_not_of(' ');
  // A blank line leaves start at npos, and substr(npos) would throw.
  return start == std::string::npos ? std::string{} : s.substr(start);
}

// The fallback covers a missing file as well as text that is no number, so callers pass what an
// unknown value should mean.
uint64_t read_sys_number(const fs::path& p, uint64_t fallback) {
  std::ifstream f(p);
  uint64_t v = 0;
  if (f >> v) return v;
  return fallback;
}

bool skipped_block_device(const std::string& name) {
  for (const char* prefix : {"loop", "ram", "zram", "sr", "fd", "dm-", "md", "nbd"})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// Names starting with nvme or mmcblk are decided at once. Others are resolved through the
// /sys/block link to the real device path; /usb is looked for before /ata, so a path with both
// counts as USB. If resolving fails, real is empty and the result is 0.
uint32_t bus_of(const std::string& name, const fs::path& sys) {
  if (name.rfind("nvme", 0) == 0) return 17;
  if (name.rfind("mmcblk", 0) == 0) return 12;
  std::error_code ec;
  const std::string real = fs::canonical(sys, ec).string();
  if (real.find("/usb") != std::string::npos) return 7;
  if (real.find("/ata") != std::string::npos) return 11;
  if (real.find("/virtio") != std::string::npos) return 0;
  return 0;
}

Disk sysfs_disk(const std::string& name) {
  const fs::path sys = fs::path("/sys/block") / name;
  Disk d;
  d.image = "/dev/" + name;
  d.vendor = read_sys(sys / "device/vendor");
  d.model = read_sys(sys / "device/model");
  d.serial = read_sys(sys / "device/serial");
  if (d.serial.empty()) d.serial = read_sys(sys / "serial");
  d.firmware = read_sys(sys / "device/rev");
  if (d.firmware.empty()) d.firmware = read_sys(sys / "device/firmware_rev");
  d.bus_type = bus_of(name, sys);
  d.removable = read_sys_number(sys / "removable", 0) != 0;
  // Without a rotational attribute the fallback 1 makes the disk count as no SSD.
  d.ssd = read_sys_number(sys / "queue/rotational", 1) == 0;
  const uint64_t logical = read_sys_number(sys / "queue/logical_block_size", 512);
  const uint64_t physical = read_sys_number(sys / "queue/physical_block_size", logical);
  // Accepts powers of two from 512 to 65536, which also fit the 32-bit fields. 4096 & 4095 is 0
  // and passes; 520 & 519 is 512, so a 520-byte sector is replaced by the default.
  auto sane = [](uint64_t v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; };
  d.logical_sector = sane(logical) ? static_cast<uint32_t>(logical) : 512;
  d.physical_sector = sane(physical) ? static_cast<uint32_t>(physical) : d.logical_sector;
  return d;
}

// The partitions sysfs lists for a disk, in partition-number order; sysfs counts in 512-byte units.
std::vector<Extent> sysfs_partitions(const std::string& name, uint32_t index) {
  std::vector<std::pair<uint64_t, Extent>> found;
  std::error_code ec;
  // Directory order is unspecified, so the partition number is kept for sorting; by name, sda10
  // would come before sda2. If the folder cannot be opened, ec takes the error and the list stays
  // empty.
  for (const auto& entry : fs::directory_iterator(fs::path("/sys/block") / name, ec)) {
    if (!fs::exists(entry.path() / "partition")) continue;
    const uint64_t number = read_sys_number(entry.path() / "partition", 0);
    const uint64_t start = read_sys_number(entry.path() / "start", 0);
    const uint64_t size = read_sys_number(entry.path() / "size", 0);
    if (size == 0) continue;
    found.push_back({number, Extent{index, start * 512, size * 512}});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Extent> out;
  for (const auto& [n, e] : found) out.push_back(e);
  return out;
}

// The mount table writes a space in a path as \040, since blanks separate its fields. Octal 040 is
// 32, the space; i moves three places here and one in the loop, past all four characters.
std::string unescape_mount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct Mount {
  std::string point, fstype;
};

std::vector<Mount> host_mounts() {
  static const std::set<std::string> kDiskFileSystems = {"ext2", "ext3",  "ext4", "xfs",   "btrfs",
                                                         "vfat", "exfat", "ntfs", "ntfs3", "fuseblk",
                                                         "f2fs", "zfs",   "jfs"};
  std::vector<Mount> out;
  std::set<std::string> seen;
  std::ifstream f("/proc/self/mounts");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string device, point, fstype;
    if (!(in >> device >> point >> fstype)) continue;
    point = unescape_mount(point);
    // The root is kept whatever its type, such as an overlay in a container.
    if (point != "/" && !kDiskFileSystems.count(fstype)) continue;
    if (point != "/" && (point.rfind("/proc", 0) == 0 || point.rfind("/sys", 0) == 0 ||
                         point.rfind("/dev", 0) == 0 || point.rfind("/boot/efi", 0) == 0))
      continue;
    std::error_code ec;
    // Drops mounts on a single file, and keeps the first entry when a mount point is listed twice.
    if (!fs::is_directory(point, ec) || !seen.insert(point).second) continue;
    out.push_back({point, fstype});
  }
  return out;
}

}  // namespace

// Hashes the path, seeded with the device number when stat succeeds, and folds the 64 bits to 32
// by combining both halves. The result is never 0.
uint32_t folder_serial(const std::string& path) {
  struct stat st {};
  uint64_t seed = 1469598103934665603ull;
  if (::stat(path.c_str(), &st) == 0) seed ^= uint64_t(st.st_dev) * 1099511628211ull;
  for (char c : path) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  const uint32_t s = static_cast<uint32_t>(seed ^ (seed >> 32));
  return s == 0 ? 1 : s;
}

namespace {

// Returns 0 once C to Z are taken; callers must check for it before making a volume.
char next_free(const Machine& m) {
  for (char c = 'C'; c <= 'Z'; ++c)
    if (!m.volume(c)) return c;
  return 0;
}

}  // namespace

Machine discover_host(const char* disks_env) {
  Machine m;
  m.from_host = true;
  if (disks_env && *disks_env) {
    std::string list = disks_env;
    size_t start = 0;
    // "a.img::b.img" gives "a.img", an empty piece that is skipped, and "b.img"; start then
    // becomes 13, past the size of 12, and the loop ends.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      const std::string path = list.substr(start, end - start);
      if (!path.empty()) {
        Disk d;
        d.image = fs::absolute(path).lexically_normal().string();
        d.model = fs::path(path).filename().string();
        m.disks.push_back(std::move(d));
      }
      start = end + 1;
    }
    derive_volumes(m);
  } else {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
      const std::string name = entry.path().filename().string();
      // A size of 0 means no usable medium, as in an empty card reader.
      if (skipped_block_device(name) || read_sys_number(entry.path() / "size", 0) == 0) continue;
      names.push_back(name);
    }
    // Disk numbers and letters follow this order, so they do not depend on how the directory is
    // read.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const uint32_t index = static_cast<uint32_t>(m.disks.size());
      m.disks.push_back(sysfs_disk(name));
      for (const Extent& e : sysfs_partitions(name, index)) {
        const char letter = next_free(m);
        // Leaves only the partition loop: later disks are still listed, just without letters for
        // their partitions.
        if (!letter) break;
        Volume v;
        v.letter = letter;
        v.extents.push_back(e);
        m.volumes.push_back(std::move(v));
      }
    }
  }
  // Mounts are not matched against the partitions above, so a mounted partition can appear twice,
  // once by extent and once by folder.
  for (const Mount& mount : host_mounts()) {
    const char letter = next_free(m);
    if (!letter) break;
    Volume v;
    v.letter = letter;
    v.folder = mount.point;
    v.label = mount.point == "/" ? std::string{} : fs::path(mount.point).filename().string();
    std::string upper = mount.fstype;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    v.filesystem = upper;
    v.serial = folder_serial(mount.point);
    v.drive_type = 3;
    m.volumes.push_back(std::move(v));
  }
  std::sort(m.volumes.begin(), m.volumes.end(),
            [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
  // Elevated when the process could read every disk it sees, as an administrator on Windows can.
  bool readable = !m.disks.empty();
  for (const Disk& d : m.disks) {
    const int fd = ::open(d.image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      readable = false;
      break;
    }
    ::close(fd);
  }
  m.system.elevated = ::geteuid() == 0 || readable;
  return m;
}

}  // namespace velmora::platform::machine
