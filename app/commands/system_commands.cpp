// The commands that describe the machine: rights and counts, volumes, disks with their health, one disk's
// partition style. None of them touches the application state.
#include "commands/commands.h"
#include "commands/records_json.h"
#include "disk/elevation.h"
#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "platform/platform.h"

namespace velmora::app {

// Has no failing path: a volume listing that fails counts as 0 volumes, and an unknown OS version
// shortens the text to plain "Windows", so the caller gets the same set of fields either way.
Answer system_status(const CommandCall&) {
  const bool elevated = is_process_elevated();
  // Only the count is needed, so the disks are listed without their health data.
  const size_t disks = list_physical_disks(false).size();
  auto volumes = enumerate_volumes();
  const size_t volume_count = volumes ? volumes->size() : 0;
  const std::optional<platform::OsVersion> os = platform::os_version();
  const std::string os_text = os ? "Windows " + std::to_string(os->major) + "." + std::to_string(os->minor) +
                                       " (build " + std::to_string(os->build) + ")"
                                 : std::string("Windows");
  JsonWriter w(512);
  w.begin_object();
  w.field("elevated", elevated).field("osVersion", os_text).field("appVersion", "1.0.0");
  w.field("diskCount", static_cast<uint64_t>(disks))
      .field("volumeCount", static_cast<uint64_t>(volume_count));
  w.field("canAccessDisks", elevated);
  w.field("hint", elevated ? "已取得管理員權限，所有功能可用"
                           : "目前以一般權限執行。掃描、S.M.A.R.T. 與映像功能需要管理員權限。");
  w.end_object();
  return JsonText{w.take()};
}

Answer list_volumes(const CommandCall&) {
  auto volumes = enumerate_volumes();
  if (!volumes) return std::move(volumes).error();
  // The size grows with the list, and the + 1 keeps it above zero when there are no volumes: 3
  // volumes give 1024.
  JsonWriter w(256 * (volumes->size() + 1));
  w.begin_array();
  for (const VolumeInfo& v : *volumes) write_volume(w, v);
  w.end_array();
  return JsonText{w.take()};
}

Answer list_disks(const CommandCall& call) {
  auto with_smart = call.arguments().get("withSmart", read_bool);
  if (!with_smart) return std::move(with_smart).error();
  // The rights are asked only when health data is wanted.
  const bool health = *with_smart && is_process_elevated();
  // Without elevation a request for health data is not refused; the disks are still listed, just
  // without it.
  const std::vector<PhysicalDisk> disks = list_physical_disks(health);
  JsonWriter w(1024 * (disks.size() + 1));
  w.begin_array();
  for (const PhysicalDisk& d : disks) write_physical_disk(w, d);
  w.end_array();
  return JsonText{w.take()};
}

// Fails only on an unreadable index or a disk that is not there. A partition table that cannot be
// read still gives an answer, with the reason in place of the style and a count of 0.
Answer disk_detail(const CommandCall& call) {
  auto index = call.arguments().get("index", read_u32);
  if (!index) return std::move(index).error();
  const std::vector<PhysicalDisk> disks = list_physical_disks(true);
  // Points into `disks`, so that vector must stay alive and unchanged until the answer is written.
  const PhysicalDisk* disk = nullptr;
  for (const PhysicalDisk& d : disks)
    if (d.index == *index) {
      // Matched by the disk's own number, not by its position in the list, because the two differ
      // once a number is skipped: with disks 0 and 2, index 2 is the second entry.
      disk = &d;
      break;
    }
  if (disk == nullptr) return CoreError::other("找不到 PhysicalDrive" + std::to_string(*index));
  std::string style;
  uint64_t count = 0;
  if (auto table = read_partition_table(disk->index)) {
    style = table->style;
    count = table->partition_count;
  } else {
    style = "無法讀取 (" + fmt_core_error(table.error()) + ")";
  }
  JsonWriter w(2048);
  w.begin_object();
  w.key("disk");
  write_physical_disk(w, *disk);
  w.field("partitionStyle", style).field("partitionCount", count);
  w.end_object();
  return JsonText{w.take()};
}

}  // namespace velmora::app
