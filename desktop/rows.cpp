#include "rows.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "formats.h"
#include "util/utf.h"

namespace velmora::desktop {

std::vector<SourceRow> source_rows(const std::vector<VolumeInfo>& volumes,
                                   const std::vector<PhysicalDisk>& disks) {
  std::vector<SourceRow> rows;
  for (const VolumeInfo& v : volumes) {
    // A network or virtual volume has no sector to read.
    if (v.physical_disks.empty()) continue;
    const PhysicalDisk* disk = nullptr;
    for (const PhysicalDisk& d : disks)
      if (std::find(v.physical_disks.begin(), v.physical_disks.end(), d.index) != v.physical_disks.end()) {
        disk = &d;
        break;
      }
    SourceRow r;
    if (disk && disk->smart) std::tie(r.health_text, r.health_level) = health_label(disk->smart->health);
    r.id = "volume:" + v.letter;
    r.title = (v.label.empty() ? std::string("本機磁碟") : visible_text(v.label)) + " (" + v.letter + ")";
    r.subtitle = (v.is_raw ? std::string("RAW（檔案系統已損毀）") : v.filesystem) + " · " +
                 size_text(v.total_bytes, FrontEnd::Native) + " 總容量 · 可用 " +
                 size_text(v.free_bytes, FrontEnd::Native);
    if (v.is_raw)
      r.badge = "RAW";
    else if (v.drive_type == "removable")
      r.badge = "USB";
    else if (!disk)
      r.badge = "—";
    else
      r.badge = disk->is_ssd ? "SSD" : "HDD";
    if (v.total_bytes != 0) {
      const uint64_t used = v.free_bytes > v.total_bytes ? 0 : v.total_bytes - v.free_bytes;
      r.used_fraction = static_cast<float>(used) / static_cast<float>(v.total_bytes);
    }
    r.is_disk = false;
    rows.push_back(std::move(r));
  }
  for (const PhysicalDisk& d : disks) {
    SourceRow r;
    if (d.smart) std::tie(r.health_text, r.health_level) = health_label(d.smart->health);
    r.id = "physical:" + std::to_string(d.index);
    r.title = "PhysicalDrive" + std::to_string(d.index) + " — 整碟";
    r.subtitle = (d.model.empty() ? std::string("未知型號") : visible_text(d.model)) + " · " +
                 upper_ascii(d.bus_type) + " · " + size_text(d.size_bytes, FrontEnd::Native) +
                 " · 僅能深層掃描";
    // A removable stick is told as its volumes tell it; a fixed disk by its medium.
    r.badge = d.removable ? "USB" : d.is_ssd ? "SSD" : "HDD";
    r.used_fraction = 0.0f;
    r.is_disk = true;
    rows.push_back(std::move(r));
  }
  return rows;
}

DiskHealthRow disk_health_row(const PhysicalDisk& d, bool elevated) {
  DiskHealthRow r;
  r.title = (d.model.empty() ? std::string("未知型號") : visible_text(d.model)) + " (" +
            upper_ascii(d.bus_type) + ")";
  r.details = "PhysicalDrive" + std::to_string(d.index) + " · " + size_text(d.size_bytes, FrontEnd::Native) +
              " · 磁區 " + std::to_string(d.bytes_per_sector) + "B/" +
              std::to_string(d.bytes_per_physical_sector) + "B · " + (d.is_ssd ? "SSD" : "HDD");
  if (!d.smart) {
    r.health_text = elevated ? "不支援" : "需權限";
    r.health_level = 3;
    r.summary = "需要管理員權限才能讀取 S.M.A.R.T.";
    return r;
  }
  const SmartReport& s = *d.smart;
  std::tie(r.health_text, r.health_level) = health_label(s.health);
  r.summary = s.summary;
  if (s.temperature_c) r.temperature_text = "溫度 " + std::to_string(*s.temperature_c) + "°C";
  if (s.power_on_hours) r.hours_text = "通電 " + grouped_count(*s.power_on_hours) + " 小時";
  if (s.reallocated_sectors) r.reallocated_text = "重配磁區 " + std::to_string(*s.reallocated_sectors);
  if (s.total_bytes_written) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(*s.total_bytes_written) / 1e12);
    r.written_text = "累計寫入 " + std::string(buf) + " TB";
  }
  return r;
}

std::string parent_folder(const std::string& folder) {
  const size_t slash = folder.rfind('\\');
  if (slash == std::string::npos || slash == 0) return "";
  return folder.substr(0, slash);
}

std::vector<FolderRow> folder_rows(const std::string& folder, const std::vector<TreeNode>& children) {
  std::vector<FolderRow> rows;
  if (!folder.empty()) rows.push_back({"", "上一層", parent_folder(folder), 0, false, true});
  const size_t n = std::min(children.size(), kMaxFolderRows);
  for (size_t i = 0; i < n; ++i)
    rows.push_back({grouped_count(children[i].totalCount), visible_text(children[i].name), children[i].path,
                    0, children[i].hasChildren, false});
  return rows;
}

std::vector<DestinationRow> destination_rows(const std::vector<VolumeInfo>& volumes,
                                             const std::vector<uint32_t>& source_disks) {
  std::vector<DestinationRow> rows;
  for (const VolumeInfo& v : volumes) {
    if (v.letter == "X:" || v.letter == "x:") continue;
    if (v.drive_type == "remote" || v.drive_type == "cdrom" || v.is_raw) continue;
    bool on_source = false;
    for (uint32_t d : v.physical_disks)
      if (std::find(source_disks.begin(), source_disks.end(), d) != source_disks.end()) on_source = true;
    DestinationRow r;
    r.space = "可用 " + size_text(v.free_bytes, FrontEnd::Native) + " / 共 " +
              size_text(v.total_bytes, FrontEnd::Native);
    r.tag = on_source ? "來源磁碟" : "";
    r.root = v.root;
    r.title = v.label.empty() ? v.letter + "  (" + v.filesystem + ")"
                              : v.letter + "  " + visible_text(v.label) + "  (" + v.filesystem + ")";
    r.selectable = !on_source;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace velmora::desktop
