// The records behind the native window's lists, built from what the core reports: scan sources, disk
// health cards, folders of the folder list and restore destinations. Plain data, no window toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "index/tree.h"

namespace velmora::desktop {

struct SourceRow {
  std::string subtitle;
  std::string health_text;
  std::string id;  // "volume:C:" or "physical:1"
  std::string badge;
  std::string title;
  int health_level = 3;
  float used_fraction = 0.0f;
  bool is_disk = false;

  bool operator==(const SourceRow&) const = default;
};

struct DiskHealthRow {
  std::string details;
  std::string health_text;
  std::string hours_text;
  std::string title;
  std::string reallocated_text;
  std::string summary;
  std::string temperature_text;
  std::string written_text;
  int health_level = 3;

  bool operator==(const DiskHealthRow&) const = default;
};

struct FolderRow {
  std::string count;
  std::string label;
  std::string path;
  int reserved = 0;
  bool has_children = false;
  bool is_parent = false;

  bool operator==(const FolderRow&) const = default;
};

struct DestinationRow {
  std::string space;
  std::string tag;
  std::string root;
  std::string title;
  bool selectable = true;

  bool operator==(const DestinationRow&) const = default;
};

// Volumes that lie on a disk first (in the volume list's order), then every disk (in disk order).
std::vector<SourceRow> source_rows(const std::vector<VolumeInfo>& volumes,
                                   const std::vector<PhysicalDisk>& disks);
// One health card; `elevated` tells a disk that gave no report from a process that may not ask.
DiskHealthRow disk_health_row(const PhysicalDisk& disk, bool elevated);
// The folder one level above `folder` ("" at the top).
std::string parent_folder(const std::string& folder);
// The parent row (unless `folder` is the top level), then at most 400 of the sub-folders.
std::vector<FolderRow> folder_rows(const std::string& folder, const std::vector<TreeNode>& children);
constexpr size_t kMaxFolderRows = 400;
// Volumes offered for restored files; those on a disk of `source_disks` are tagged and not selectable.
// The rescue system's own X:, network and optical drives and volumes without a file system are left out.
std::vector<DestinationRow> destination_rows(const std::vector<VolumeInfo>& volumes,
                                             const std::vector<uint32_t>& source_disks);

}  // namespace velmora::desktop
