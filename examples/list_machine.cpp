// velmora-list-machine: the physical disks (with partition style and health) and the drive-letter volumes
// of the machine, as the core library sees them. On Linux the machine is the one VELMORA_MACHINE describes
// (or the host when it is unset).
#include <cstdio>
#include <string>

#include "disk/physical_disks.h"
#include "disk/volumes.h"

namespace {

std::string size_text(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // 4 is the index of the last unit, so larger sizes stay in TiB: 2 PiB prints as "2048.0 TiB".
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  // A plain byte count is whole, so it gets no decimal.
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

void print_disks() {
  const auto disks = velmora::list_physical_disks(true);
  std::printf("實體磁碟: %zu\n", disks.size());
  for (const auto& d : disks) {
    std::printf("  %s  %s\n", d.device_path.c_str(), d.model.empty() ? "(無型號)" : d.model.c_str());
    // The casts match %llu on platforms where uint64_t is unsigned long.
    std::printf("    bus %s, %s (%llu bytes), sector %u/%u, %llu sectors%s%s\n",
                d.bus_type.empty() ? "?" : d.bus_type.c_str(), size_text(d.size_bytes).c_str(),
                static_cast<unsigned long long>(d.size_bytes), d.bytes_per_sector,
                d.bytes_per_physical_sector, static_cast<unsigned long long>(d.total_sectors),
                d.removable ? ", removable" : "", d.is_ssd ? ", ssd" : "");
    // One of the two is enough for the line; the other then prints blank.
    if (!d.serial.empty() || !d.firmware.empty())
      std::printf("    serial %s, firmware %s\n", d.serial.c_str(), d.firmware.c_str());
    // A table that cannot be read puts its error in place of the style, and the loop goes on to
    // the next disk.
    auto table = velmora::read_partition_table(d.index);
    if (table)
      std::printf("    partition style: %s, %llu partitions\n", table->style.c_str(),
                  static_cast<unsigned long long>(table->partition_count));
    else
      std::printf("    partition style: %s\n", velmora::fmt_core_error(table.error()).c_str());
    // Without a health reading the line is left out.
    if (d.smart)
      std::printf("    health: %s, score %u, %s\n",
                  std::string(velmora::smart_health_text(d.smart->health)).c_str(),
                  static_cast<unsigned>(d.smart->score), d.smart->summary.c_str());
  }
}

// Gives the exit status: 1 when enumeration fails, 0 otherwise, even for an empty list.
int print_volumes() {
  auto volumes = velmora::enumerate_volumes();
  if (!volumes) {
    std::printf("磁碟區: %s\n", velmora::fmt_core_error(volumes.error()).c_str());
    return 1;
  }
  std::printf("磁碟區: %zu\n", volumes->size());
  for (const auto& v : *volumes) {
    std::string disks;
    // Joins the disk numbers of a volume that spans several: 0 and 2 become "0,2".
    for (uint32_t n : v.physical_disks) disks += (disks.empty() ? "" : ",") + std::to_string(n);
    std::printf("  %s  [%s] %s%s, %s, serial %08X\n", v.root.c_str(), v.label.c_str(), v.filesystem.c_str(),
                v.is_raw ? " (raw)" : "", v.drive_type.c_str(), v.serial);
    std::printf("    %s total, %s free; disk %s at offset %llu\n", size_text(v.total_bytes).c_str(),
                size_text(v.free_bytes).c_str(), disks.empty() ? "-" : disks.c_str(),
                static_cast<unsigned long long>(v.starting_offset));
  }
  return 0;
}

}  // namespace

// Only the volume listing decides the exit status; partition table errors are just printed.
int main() {
  print_disks();
  std::printf("\n");
  return print_volumes();
}
