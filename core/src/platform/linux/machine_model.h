// The machine the Linux layer stands in for: disks backed by image files or block devices, drive-letter
// volumes on those disks or on host folders, and the system's answers. Loaded from the description named by
// VELMORA_MACHINE, or discovered from the host, and cached until the description changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::machine {

struct Fault {
  uint64_t lba = 0;
  uint64_t count = 1;
  uint32_t code = 0;         // 0: the range answers, only slowly
  uint32_t delay_ms = 0;     // slept before the read answers
  bool refuse = false;       // the completion queue refuses the read at once with `code`
  bool pending = false;      // a synchronous read reports its failure from the wait
  bool cut_short = false;    // a synchronous read succeeds with only the bytes before the range
  uint32_t short_reads = 0;  // with cut_short: how many reads of a handle it cuts; 0: every one
};

struct SmartFiles {
  std::string identify, data, thresholds;  // host paths; empty when not given
};

struct Disk {
  std::string image;  // host path of the image file or block device
  std::string vendor, model, serial, firmware;
  uint32_t bus_type = 11;  // STORAGE_BUS_TYPE number
  bool removable = false;
  bool ssd = false;
  uint32_t logical_sector = 512;
  uint32_t physical_sector = 512;
  std::vector<Fault> faults;
  bool deny_open = false;
  std::optional<SmartFiles> smart;
  std::string nvme_health_log;  // host path; empty when none
  // Queries that fail, by name ("descriptor", "alignment", "geometry", "nvme", "smart_version", "identify",
  // "smart_data", "thresholds"), with the code they fail with.
  std::map<std::string, uint32_t> fail_queries;
};

struct Extent {
  uint32_t disk = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct Volume {
  char letter = 'C';
  std::vector<Extent> extents;  // empty for a folder-backed volume and a reader without media
  std::string folder;           // host path of a folder-backed volume
  std::optional<std::string> label, filesystem;
  std::optional<uint32_t> serial;
  std::optional<uint32_t> drive_type;  // GetDriveTypeW number
  std::optional<uint64_t> total_bytes, free_bytes;
  bool no_media = false;
  std::map<std::string, uint32_t> fail_queries;  // "extents", "information", "free_space"
  // Lies on no disk: a host folder, or (with `folder` empty) a reader without media.
  bool is_folder() const { return extents.empty(); }
};

struct System {
  bool elevated = true;
  uint32_t relaunch_code = 0;  // 0 success
  std::string relaunch_log;    // host file the layer appends every relaunch request to; empty: none
  uint32_t os_major = 10, os_minor = 0, os_build = 19045;
  bool os_known = true;  // false: neither version call answers
  uint32_t ansi_code_page = 950;
  // The physical memory the machine reports; absent: the host's own figures.
  std::optional<uint64_t> memory_total, memory_available;
  std::string windows_folder;  // host path; empty when none
  char system_drive = 'C';
};

struct Machine {
  std::vector<Disk> disks;
  std::vector<Volume> volumes;  // alphabetical by letter
  System system;
  bool from_host = false;
  const Volume* volume(char letter) const;
};

// The machine as it stands now. Cheap when nothing changed: the description's path, modification time and
// size (and those of its disk images) are compared with the cached ones.
std::shared_ptr<const Machine> current();

// Parses a description; on failure returns nothing and sets `reason`.
std::optional<Machine> parse_description(std::string_view text, const std::string& base_folder,
                                         std::string& reason);

// Fills in volumes derived from the disks' partition tables and boot sectors, lettered from C: and skipping
// letters already taken, then sorts every volume by letter.
void derive_volumes(Machine& m);

// Host discovery: /sys/block disks, their partitions, mounted file systems; plus VELMORA_DISKS images.
Machine discover_host(const char* disks_env);

// Size in bytes of an image file or block device; nothing when it cannot be opened.
std::optional<uint64_t> image_size(const std::string& path);

// Reads up to `length` bytes at `offset` straight from an image (for the layer's own look at boot sectors);
// a short vector at the end, empty on failure.
std::vector<std::byte> read_image(const std::string& path, uint64_t offset, size_t length);

// A stable non-zero serial for a folder-backed volume, from its file system and path.
uint32_t folder_serial(const std::string& path);

// Bus type number from its name ("sata" 11, "nvme" 17, ...); 0 for an unknown name.
uint32_t bus_type_from_name(std::string_view name);

// GetDriveTypeW number from its name ("removable" 2, "fixed" 3, ...); nothing for an unknown name.
std::optional<uint32_t> drive_type_from_name(std::string_view name);

}  // namespace velmora::platform::machine
