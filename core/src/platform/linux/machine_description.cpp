// Loading the machine description, deriving volumes from the disks, and keeping the result until the
// description (or one of its disk images) changes.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "parse/parse_boot_sector.h"
#include "parse/parse_partitions.h"
#include "platform/linux/machine_model.h"

namespace velmora::platform::machine {

namespace {

using nlohmann::json;

// Thrown only inside this file, while a description is read; turned into the malformed-machine reason.
struct BadDescription {
  // Starts with the place in the description, such as "disks[0].image is required";
  // parse_description copies it out as its reason.
  std::string reason;
};

// Since it never returns, a caller may use the checked value on the next line without an else, as
// parse_disk does with *lba.
[[noreturn]] void bad(std::string reason) { throw BadDescription{std::move(reason)}; }

// A path of the description as an absolute host path, fixed when the description is read: a program started
// with a relative VELMORA_MACHINE (or one that changes its folder later) still finds its disks and folders,
// and a host path a folder dialog hands over is compared with absolute folders.
std::string resolve(const std::string& base, const std::string& path) {
  // An empty path stays empty instead of becoming the base folder, so callers can still tell that
  // none was given; parse_disk rejects an empty image that way.
  if (path.empty()) return path;
  std::filesystem::path p(path);
  if (!p.is_absolute()) p = std::filesystem::path(base) / p;
  std::error_code ec;
  // The base may itself be relative, in which case the joined path is completed from the current
  // folder: base "." and "a/../d.img" in /srv give /srv/d.img. If that fails, the path stays
  // relative.
  if (!p.is_absolute()) {
    const std::filesystem::path whole = std::filesystem::absolute(p, ec);
    if (!ec) p = whole;
  }
  // The clean-up works on the text alone: symbolic links are not resolved and the file need not
  // exist.
  return p.lexically_normal().string();
}

// A missing key and an explicit null both give the fallback; a value of another type is an error.
// The other get_ helpers keep the same rule.
std::string get_string(const json& o, const char* key, const std::string& where, std::string fallback = {}) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  if (!it->is_string()) bad(where + "." + key + " must be a string");
  return it->get<std::string>();
}

bool get_bool(const json& o, const char* key, const std::string& where, bool fallback) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) bad(where + "." + key + " must be true or false");
  return it->get<bool>();
}

// Takes whole numbers from 0 up. A negative number, a fraction, or even 5.0, which JSON parsing
// stores as floating point, ends the reading with the name in `what`.
uint64_t as_u64(const json& v, const std::string& what) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    bad(what + " must be a non-negative integer");
  return v.get<uint64_t>();
}

// Returns nothing for an absent key, so the caller can tell it from a written 0: a fault without a
// count covers 1 sector, while a count of 0 is refused.
std::optional<uint64_t> get_u64(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return as_u64(*it, where + "." + key);
}

uint32_t get_u32(const json& o, const char* key, const std::string& where, uint32_t fallback) {
  auto v = get_u64(o, key, where);
  if (!v) return fallback;
  // Checked while still 64 bits wide: 4294967296 would otherwise be cut to 0 and pass as a real
  // value.
  if (*v > 0xFFFFFFFFu) bad(where + "." + key + " does not fit 32 bits");
  return static_cast<uint32_t>(*v);
}

// Reads two forms into one map of query name to error code: the list ["a"] gives a the code 1,
// while the object {"a": 5} gives it 5. Without the key the map is empty.
std::map<std::string, uint32_t> get_fail_queries(const json& o, const std::string& where) {
  std::map<std::string, uint32_t> out;
  auto it = o.find("fail_queries");
  if (it == o.end() || it->is_null()) return out;
  if (it->is_array()) {
    for (const auto& name : *it) {
      if (!name.is_string()) bad(where + ".fail_queries must list names");
      out[name.get<std::string>()] = 1;
    }
  } else if (it->is_object()) {
    for (auto q = it->begin(); q != it->end(); ++q) {
      const uint64_t code = as_u64(q.value(), where + ".fail_queries." + q.key());
      // A code of 0 is refused, so each entry in the map holds a nonzero code.
      if (code == 0 || code > 0xFFFFFFFFu)
        bad(where + ".fail_queries." + q.key() + " must be a Windows code");
      out[q.key()] = static_cast<uint32_t>(code);
    }
  } else {
    bad(where + ".fail_queries must be a list of names or an object of codes");
  }
  return out;
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 1000 & 999 is 992.
// The lower bound also keeps out 0, which would pass the bit test.
bool valid_sector_size(uint32_t v) { return v >= 512 && v <= 65536 && (v & (v - 1)) == 0; }

// `where` is the disk's place in the description and grows with each nested object, so a message
// can name "disks[0].faults[2].lba". Relative paths are resolved against `base`. The first error
// ends the reading of the whole description.
Disk parse_disk(const json& d, const std::string& where, const std::string& base) {
  if (!d.is_object()) bad(where + " must be an object");
  Disk disk;
  disk.image = resolve(base, get_string(d, "image", where));
  if (disk.image.empty()) bad(where + ".image is required");
  disk.vendor = get_string(d, "vendor", where);
  disk.model = get_string(d, "model", where);
  disk.serial = get_string(d, "serial", where);
  disk.firmware = get_string(d, "firmware", where);
  // The bus is either a name or a number. A name that bus_type_from_name does not know is no
  // error; it gives 0.
  if (auto it = d.find("bus"); it != d.end() && !it->is_null()) {
    if (it->is_string())
      disk.bus_type = bus_type_from_name(it->get<std::string>());
    else
      disk.bus_type = static_cast<uint32_t>(as_u64(*it, where + ".bus"));
  }
  disk.removable = get_bool(d, "removable", where, false);
  disk.ssd = get_bool(d, "ssd", where, false);
  disk.logical_sector = get_u32(d, "logical_sector", where, 512);
  // Falls back to the logical size, so a disk described with only a logical_sector of 4096 gets
  // 4096 for both.
  disk.physical_sector = get_u32(d, "physical_sector", where, disk.logical_sector);
  // disk_extents divides by the logical sector size, so a 0 must not get past this point.
  if (!valid_sector_size(disk.logical_sector) || !valid_sector_size(disk.physical_sector))
    bad(where + ": sector sizes must be powers of two from 512 to 65536");
  if (auto it = d.find("faults"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) bad(where + ".faults must be a list");
    size_t n = 0;
    for (const auto& f : *it) {
      // The index moves on before the entry is checked, so each message carries the entry's own
      // zero-based position.
      const std::string fw = where + ".faults[" + std::to_string(n++) + "]";
      if (!f.is_object()) bad(fw + " must be an object");
      Fault fault;
      auto lba = get_u64(f, "lba", fw);
      if (!lba) bad(fw + ".lba is required");
      fault.lba = *lba;
      fault.count = get_u64(f, "count", fw).value_or(1);
      fault.code = get_u32(f, "code", fw, 0);
      fault.delay_ms = get_u32(f, "delay_ms", fw, 0);
      fault.refuse = get_bool(f, "refuse", fw, false);
      fault.pending = get_bool(f, "pending", fw, false);
      fault.cut_short = get_bool(f, "short", fw, false);
      fault.short_reads = get_u32(f, "short_reads", fw, 0);
      if (fault.count == 0) bad(fw + ".count must be at least 1");
      // The code defaults to 0, so a refusal written without one would have no error to report.
      if (fault.refuse && fault.code == 0) bad(fw + ": a refused read needs a code");
      disk.faults.push_back(fault);
    }
  }
  disk.deny_open = get_bool(d, "deny_open", where, false);
  // A smart object, even an empty one, sets disk.smart, with an empty path for each file it does
  // not name. Without the key disk.smart is left as it was.
  if (auto it = d.find("smart"); it != d.end() && !it->is_null()) {
    if (!it->is_object()) bad(where + ".smart must be an object");
    SmartFiles s;
    s.identify = resolve(base, get_string(*it, "identify", where + ".smart"));
    s.data = resolve(base, get_string(*it, "data", where + ".smart"));
    s.thresholds = resolve(base, get_string(*it, "thresholds", where + ".smart"));
    disk.smart = s;
  }
  disk.nvme_health_log = resolve(base, get_string(d, "nvme_health_log", where));
  disk.fail_queries = get_fail_queries(d, where);
  return disk;
}

// Accepts the common spellings of a drive and gives one upper-case letter: "c:\" loses its slash,
// then its colon, and becomes 'C'. Machine::volume relies on the stored letter being upper case.
char parse_letter(const json& v, const std::string& where) {
  if (!v.is_string()) bad(where + ".letter must be a string");
  std::string s = v.get<std::string>();
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  if (s.size() == 2 && s[1] == ':') s.pop_back();
  // The cast matters: a byte above 127 may be a negative char, which isalpha and toupper must not
  // be given.
  if (s.size() != 1 || !std::isalpha(static_cast<unsigned char>(s[0]))) bad(where + ".letter must be A to Z");
  return static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
}

// Needs m.disks to be complete, since it checks the disk number against that list and may have to
// measure the image.
Extent parse_extent(const json& o, const std::string& where, const Machine& m) {
  Extent e;
  e.disk = get_u32(o, "disk", where, 0);
  if (e.disk >= m.disks.size()) bad(where + ".disk names no described disk");
  e.offset = get_u64(o, "offset", where).value_or(0);
  if (auto length = get_u64(o, "length", where)) {
    e.length = *length;
  } else {
    // Without a length the extent runs to the end of the image: 1000000 bytes with an offset of
    // 400000 leave 600000. An offset at or past the end, or an image that cannot be measured,
    // gives 0 instead of a wrapped subtraction.
    const uint64_t size = image_size(m.disks[e.disk].image).value_or(0);
    e.length = size > e.offset ? size - e.offset : 0;
  }
  return e;
}

Volume parse_volume(const json& v, const std::string& where, const std::string& base, const Machine& m) {
  if (!v.is_object()) bad(where + " must be an object");
  Volume vol;
  auto letter = v.find("letter");
  if (letter == v.end()) bad(where + ".letter is required");
  vol.letter = parse_letter(*letter, where);
  // contains() must come first: indexing a const JSON object with a key it lacks is undefined.
  const bool has_disk = v.contains("disk") && !v["disk"].is_null();
  const bool has_folder = v.contains("folder") && !v["folder"].is_null();
  const bool has_extents = v.contains("extents") && !v["extents"].is_null();
  // The three flags are added as 0 or 1, so a sum above 1 means the volume has two sources. Having
  // none is allowed only with no_media, which is checked further down.
  if (int(has_disk) + int(has_folder) + int(has_extents) > 1)
    bad(where + " names more than one of disk, extents and folder");
  // The short form: disk, offset and length stand in the volume object itself, so the whole volume
  // is read as one extent.
  if (has_disk) vol.extents.push_back(parse_extent(v, where, m));
  if (has_extents) {
    const json& list = v["extents"];
    if (!list.is_array() || list.empty()) bad(where + ".extents must be a non-empty list");
    for (size_t i = 0; i < list.size(); ++i)
      vol.extents.push_back(parse_extent(list[i], where + ".extents[" + std::to_string(i) + "]", m));
  }
  if (has_folder) {
    vol.folder = resolve(base, get_string(v, "folder", where));
    if (vol.folder.empty()) bad(where + ".folder must not be empty");
  }
  vol.no_media = get_bool(v, "no_media", where, false);
  if (!has_disk && !has_folder && !has_extents && !vol.no_media)
    bad(where + " needs a disk, extents or a folder");
  // Assigned only when the key holds a value; otherwise the default that Volume itself sets stays.
  // The filesystem, serial and drive_type below work alike.
  if (v.contains("label") && !v["label"].is_null()) vol.label = get_string(v, "label", where);
  if (v.contains("filesystem") && !v["filesystem"].is_null())
    vol.filesystem = get_string(v, "filesystem", where);
  if (v.contains("serial") && !v["serial"].is_null()) vol.serial = get_u32(v, "serial", where, 0);
  if (v.contains("drive_type") && !v["drive_type"].is_null()) {
    // Unlike an unknown bus name, an unknown drive type is an error.
    auto t = drive_type_from_name(get_string(v, "drive_type", where));
    if (!t) bad(where + ".drive_type is not one of removable, fixed, remote, cdrom, ramdisk, unknown");
    vol.drive_type = *t;
  }
  vol.total_bytes = get_u64(v, "total_bytes", where);
  vol.free_bytes = get_u64(v, "free_bytes", where);
  vol.fail_queries = get_fail_queries(v, where);
  return vol;
}

System parse_system(const json& s, const std::string& base) {
  const std::string where = "system";
  if (!s.is_object()) bad("system must be an object");
  System sys;
  // A description that says nothing of elevation describes an elevated program.
  sys.elevated = get_bool(s, "elevated", where, true);
  // Takes "ok" as code 0, "cancel" as code 1223, or the number itself; another word is refused.
  // Without the key relaunch_code keeps its default.
  if (auto it = s.find("relaunch"); it != s.end() && !it->is_null()) {
    if (it->is_string()) {
      const std::string r = it->get<std::string>();
      if (r == "ok")
        sys.relaunch_code = 0;
      else if (r == "cancel")
        sys.relaunch_code = 1223;
      else
        bad("system.relaunch must be \"ok\", \"cancel\" or a Windows code");
    } else {
      const uint64_t code = as_u64(*it, "system.relaunch");
      if (code > 0xFFFFFFFFu) bad("system.relaunch does not fit 32 bits");
      sys.relaunch_code = static_cast<uint32_t>(code);
    }
  }
  sys.relaunch_log = resolve(base, get_string(s, "relaunch_log", where));
  if (auto it = s.find("os_version"); it != s.end() && !it->is_null()) {
    // Only the exact word "unknown" is taken as text. It clears os_known and leaves the three
    // version numbers at their defaults.
    if (it->is_string() && it->get<std::string>() == "unknown") {
      sys.os_known = false;
    } else {
      // The length is checked before the elements are indexed: [10, 0, 19045] gives major 10,
      // minor 0 and build 19045.
      if (!it->is_array() || it->size() != 3)
        bad("system.os_version must be [major, minor, build] or \"unknown\"");
      sys.os_major = static_cast<uint32_t>(as_u64((*it)[0], "system.os_version"));
      sys.os_minor = static_cast<uint32_t>(as_u64((*it)[1], "system.os_version"));
      sys.os_build = static_cast<uint32_t>(as_u64((*it)[2], "system.os_version"));
    }
  }
  sys.ansi_code_page = get_u32(s, "ansi_code_page", where, 950);
  sys.memory_total = get_u64(s, "memory_total", where);
  sys.memory_available = get_u64(s, "memory_available", where);
  sys.windows_folder = resolve(base, get_string(s, "windows_folder", where));
  if (auto it = s.find("system_drive"); it != s.end() && !it->is_null()) {
    json tmp = {{"letter", *it}};
    // Goes through parse_letter, so the system drive may be spelled in the same ways as a volume's
    // letter.
    sys.system_drive = parse_letter(tmp["letter"], "system.system_drive");
  }
  return sys;
}

// What a file looked like when it was loaded. A file that cannot be examined keeps -1 in both
// numbers, so one that stays missing compares equal and causes no reload, while one that appears
// later does.
struct FileStamp {
  std::string path;
  int64_t mtime_ns = -1;
  int64_t size = -1;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp(const std::string& path) {
  FileStamp s;
  s.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Widened before the multiplication, so the seconds are scaled to nanoseconds in 64 bits
    // whatever the width of time_t.
    s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.size = st.st_size;
  }
  return s;
}

// The one machine kept for the process. current() holds the mutex while it reads or replaces the
// other fields, so they change together.
struct Cache {
  std::mutex mutex;
  std::string key;  // "machine:" + path, or "host:" + VELMORA_DISKS
  // The description first, then each disk image in order; empty when the machine came from the
  // host, which is judged by age instead.
  std::vector<FileStamp> stamps;
  // Set and read only for a machine found on the host.
  std::chrono::steady_clock::time_point loaded_at;
  // Never changed once stored: a reload puts a new object here, and callers that still hold the
  // old pointer keep their machine alive and unchanged.
  std::shared_ptr<const Machine> machine;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Never returns null. A description that cannot be used gives a machine without disks, with only
// the description stamped, so current() keeps that result and the message is not repeated until
// the file changes.
std::shared_ptr<const Machine> load_description(const std::string& path, std::vector<FileStamp>& stamps) {
  stamps.clear();
  // Taken before the file is read: a change made during the reading then differs from this stamp,
  // and the next call loads again.
  stamps.push_back(stamp(path));
  std::string reason;
  std::optional<Machine> m;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot read the file";
  } else {
    std::stringstream text;
    text << in.rdbuf();
    const std::string base = std::filesystem::path(path).parent_path().string();
    // A bare file name such as "m.json" has no parent folder, so "." stands in for it.
    m = parse_description(text.str(), base.empty() ? "." : base, reason);
  }
  if (!m) {
    std::fprintf(stderr, "velmora: machine description %s is unusable (%s); no disks are present\n",
                 path.c_str(), reason.c_str());
    return std::make_shared<const Machine>();
  }
  // Derived volumes depend on what the images hold, so a changed image reloads the machine too.
  for (const Disk& d : m->disks) stamps.push_back(stamp(d.image));
  return std::make_shared<const Machine>(std::move(*m));
}

}  // namespace

// Takes either case. The pointer leads into the volumes vector, so adding or sorting volumes
// invalidates it; null means that no volume has the letter.
const Volume* Machine::volume(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  for (const Volume& v : volumes)
    if (v.letter == letter) return &v;
  return nullptr;
}

// The match is exact and in lower case: "usb" gives 7, while "USB" gives 0 like any unknown name.
uint32_t bus_type_from_name(std::string_view name) {
  static const std::pair<std::string_view, uint32_t> kBuses[] = {
      {"scsi", 1},    {"atapi", 2}, {"ata", 3},  {"1394", 4},     {"ssa", 5},
      {"fibre", 6},   {"usb", 7},   {"raid", 8}, {"iscsi", 9},    {"sas", 10},
      {"sata", 11},   {"sd", 12},   {"mmc", 13}, {"virtual", 14}, {"file_backed_virtual", 15},
      {"spaces", 16}, {"nvme", 17}};
  for (const auto& [n, v] : kBuses)
    if (n == name) return v;
  return 0;
}

// The word "unknown" is a valid type with value 0; no value at all means that the word is not in
// the list.
std::optional<uint32_t> drive_type_from_name(std::string_view name) {
  if (name == "unknown") return 0;
  if (name == "removable") return 2;
  if (name == "fixed") return 3;
  if (name == "remote") return 4;
  if (name == "cdrom") return 5;
  if (name == "ramdisk") return 6;
  return std::nullopt;
}

// Gives the size in bytes of an image file or a block device, or nothing when it cannot be found
// out. Callers here turn nothing into 0 and treat the disk as empty.
std::optional<uint64_t> image_size(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A block device the caller may not open still has its size in sysfs.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      const std::string name = std::filesystem::path(path).filename().string();
      std::ifstream f("/sys/class/block/" + name + "/size");
      uint64_t sectors = 0;
      // sysfs counts in units of 512 bytes whatever the sector size of the device: 2048 there
      // means 1048576 bytes.
      if (f >> sectors) return sectors * 512;
    }
    return std::nullopt;
  }
  std::optional<uint64_t> size;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    // stat reports no useful size for a block device, so the kernel is asked for it.
    if (S_ISBLK(st.st_mode)) {
      uint64_t bytes = 0;
      if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) size = bytes;
    } else {
      size = static_cast<uint64_t>(st.st_size);
    }
  }
  ::close(fd);
  return size;
}

// Returns the bytes it could get, perhaps fewer than asked for and none when the open fails. There
// is no separate error, so callers must check the size of the result.
std::vector<std::byte> read_image(const std::string& path, uint64_t offset, size_t length) {
  std::vector<std::byte> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  out.resize(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    // The end of the image and a failed read both stop here; what was read before is kept, and the
    // buffer is then cut to it.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

// Fills `reason` only when it returns nothing. The order matters: disks come first because extents
// refer to them by number, and volumes are derived last so that they take only letters the
// description left free.
std::optional<Machine> parse_description(std::string_view text, const std::string& base_folder,
                                         std::string& reason) {
  try {
    const json root = json::parse(text);
    if (!root.is_object()) bad("the description must be a JSON object");
    Machine m;
    if (auto it = root.find("disks"); it != root.end() && !it->is_null()) {
      if (!it->is_array()) bad("disks must be a list");
      for (size_t i = 0; i < it->size(); ++i)
        m.disks.push_back(parse_disk((*it)[i], "disks[" + std::to_string(i) + "]", base_folder));
    }
    const bool has_volumes = root.contains("volumes") && !root["volumes"].is_null();
    if (has_volumes) {
      const json& list = root["volumes"];
      if (!list.is_array()) bad("volumes must be a list");
      for (size_t i = 0; i < list.size(); ++i) {
        Volume v = parse_volume(list[i], "volumes[" + std::to_string(i) + "]", base_folder, m);
        // Letters are already in upper case here, so "c:" and "C" count as the same one.
        if (m.volume(v.letter)) bad(std::string("volume letter ") + v.letter + " is used twice");
        m.volumes.push_back(std::move(v));
      }
    }
    // Without a volumes list the volumes are derived. An empty list still counts as a list and
    // gives none, unless derive_volumes is true, which adds derived volumes to the described ones.
    bool derive = !has_volumes;
    if (root.contains("derive_volumes")) derive = get_bool(root, "derive_volumes", "description", derive);
    if (auto it = root.find("system"); it != root.end() && !it->is_null())
      m.system = parse_system(*it, base_folder);
    if (derive) derive_volumes(m);
    // Derived volumes were appended after the described ones: a described D followed by derived C
    // and E becomes C, D, E.
    std::sort(m.volumes.begin(), m.volumes.end(),
              [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
    return m;
  } catch (const BadDescription& e) {
    // BadDescription is not a std::exception, so it needs its own handler; the one below takes the
    // JSON library's errors, among others.
    reason = e.reason;
  } catch (const std::exception& e) {
    reason = e.what();
  }
  return std::nullopt;
}

namespace {

// Returns 0 when each letter from `from` to Z is taken.
char next_free_letter(const Machine& m, char from) {
  for (char c = from; c <= 'Z'; ++c)
    if (!m.volume(c)) return c;
  return 0;
}

// The partitions (or the whole-disk file system) of one disk as byte extents.
std::vector<Extent> disk_extents(const Disk& disk, uint32_t index) {
  std::vector<Extent> out;
  const uint64_t size = image_size(disk.image).value_or(0);
  const uint32_t ls = disk.logical_sector;
  // Also covers an image that cannot be opened, whose size counts as 0: the disk stays in the
  // machine but gets no volumes.
  if (size < 512) return out;
  const auto sector0 = read_image(disk.image, 0, std::max<uint32_t>(ls, 512));
  if (sector0.size() < 512) return out;
  // A file system that starts in sector 0 takes up the whole disk, so it becomes a single extent
  // and no partition table is looked for.
  if (parse_boot_sector(sector0)) {
    out.push_back({index, 0, size});
    return out;
  }
  // Like the system, the stand-in takes the backup GPT when the primary one fails its checksums, lists no
  // partition of a disk on which neither holds, and lists only what lies on the disk: an entry cut at its
  // end, nothing for one that starts past it.
  const GptSectorReader reader = [&](uint64_t lba, uint32_t count) -> Result<std::vector<std::byte>> {
    // Besides stopping reads past the end, this bounds the product below: with lba at most size /
    // ls, lba * ls cannot exceed size and so cannot overflow.
    if (lba > size / ls) return std::vector<std::byte>{};
    // The count is widened before it is multiplied. Near the end of the image the reader gets
    // fewer bytes than it asked for, not an error.
    return read_image(disk.image, lba * ls, static_cast<size_t>(uint64_t{count} * ls));
  };
  for (const PartitionExtent& place : partition_extents(reader, ls, size))
    out.push_back({index, place.offset, place.length});
  return out;
}

}  // namespace

// Gives letters from C on, disk by disk and in the order of the extents, passing over those in
// use: with C and E described, three partitions get D, F and G. It appends to m.volumes, so
// calling it twice would list the partitions twice.
void derive_volumes(Machine& m) {
  char next = 'C';
  for (uint32_t i = 0; i < m.disks.size(); ++i) {
    for (const Extent& e : disk_extents(m.disks[i], i)) {
      next = next_free_letter(m, next);
      // With Z reached, the remaining partitions of this disk and of the later ones get no volume.
      if (next == 0) return;
      Volume v;
      v.letter = next;
      v.extents.push_back(e);
      // Must be stored before the next search, which finds used letters by looking through
      // m.volumes.
      m.volumes.push_back(std::move(v));
    }
  }
}

// Both variables are looked up again as needed on each call, so a change takes effect at the next
// one. The lock is held through a load as well: threads that ask meanwhile wait and then share its
// result.
std::shared_ptr<const Machine> current() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  const char* machine_env = std::getenv("VELMORA_MACHINE");
  // A description takes precedence over the host, and an empty VELMORA_MACHINE counts as unset.
  if (machine_env && *machine_env) {
    const std::string key = std::string("machine:") + machine_env;
    if (c.machine && c.key == key) {
      bool same = true;
      // Each file is examined again on each call; one difference in time or size is enough to load
      // everything anew.
      for (const FileStamp& s : c.stamps)
        if (!(stamp(s.path) == s)) {
          same = false;
          break;
        }
      if (same) return c.machine;
    }
    c.key = key;
    c.machine = load_description(machine_env, c.stamps);
    return c.machine;
  }
  const char* disks_env = std::getenv("VELMORA_DISKS");
  const std::string key = std::string("host:") + (disks_env ? disks_env : "");
  // The steady clock keeps the two seconds right even when the system time is changed.
  const auto now = std::chrono::steady_clock::now();
  // The host is looked at afresh at most every two seconds: the disk probes of one listing ask many times.
  if (c.machine && c.key == key && now - c.loaded_at < std::chrono::seconds(2)) return c.machine;
  c.key = key;
  // Stamps from an earlier description do not apply to the host.
  c.stamps.clear();
  c.loaded_at = now;
  c.machine = std::make_shared<const Machine>(discover_host(disks_env));
  return c.machine;
}

}  // namespace velmora::platform::machine
