// From parsed master-file-table records to found-file records: folders into a folder table, files into a
// list, then full folder paths rebuilt from the parent references once the whole table is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scan/ntfs_record.h"
#include "scan/records.h"

namespace velmora {

struct MftFoundFile {
  std::string name;
  uint64_t record_number = 0;
  uint64_t parent = 0;
  uint64_t size = 0;
  int64_t created = 0;
  int64_t modified = 0;
  bool deleted = false;
  bool compressed = false;
  bool encrypted = false;
  bool has_attribute_list = false;
  std::optional<uint64_t> data_offset;
  std::optional<uint64_t> lba;
  uint8_t confidence = 0;
  bool named = false;  // false while `name` is the template of a record without a file name
};

struct MftDirectory {
  std::string name;
  uint64_t parent = 0;
  bool named = true;
};

// Folder record number to its name and parent; a later record with the same number replaces the earlier.
using DirectoryMap = std::unordered_map<uint64_t, MftDirectory>;
// Folder record number to its full path (empty for the root).
using FolderPaths = std::unordered_map<uint64_t, std::string>;

// What a found file's data offset is computed from.
struct MftGeometry {
  uint64_t starting_offset = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t sector_size = 512;  // of the disk, for lba values; 0 is taken as 512
  uint64_t cluster_count = UINT64_MAX;  // a run reaching past the volume gives no data offset
};

// How likely the record's data can be restored intact, 0 to 100.
uint8_t mft_confidence(const MftFileRecord& record);

// The found-file form of a file record; the record's name is moved out.
MftFoundFile make_found_file(MftFileRecord&& record, const MftGeometry& geometry);

// What the master-file-table pass keeps of every record it reads. The pass adds its own duties (pause,
// progress, cancel) around `add`.
struct MftCollection {
  MftGeometry geometry;
  DirectoryMap directories;
  std::vector<MftFoundFile> files;
  uint64_t processed = 0;  // records handed to `add`
  uint64_t deleted = 0;    // deleted files among `files`

  // A file name found in an extension record, by the base record it continues.
  std::unordered_map<uint64_t, MftDirectory> extension_names;

  // Counts the record and files it as a folder or a found file. Extension records (the continuation of
  // another record's attributes) describe no file of their own: only their file name is kept, for a base
  // record whose own attributes hold none. Records without any attribute are slots the table formatted
  // ahead of use; they never held a file and are only counted.
  void add(MftFileRecord&& record);
  // Gives base records without a file name of their own the name that one of their extension records holds
  // (NTFS moves the name out when a record's run list outgrows it). Call once after the last `add`.
  void resolve_extension_names();
};

FolderPaths rebuild_mft_paths(const DirectoryMap& directories);

// The full path of a file named `name` in the folder `parent`; "$Orphaned\" in front when the folder is unknown.
std::string mft_file_path(const FolderPaths& paths, uint64_t parent, std::string_view name);

// The found-file record of the index, its path rebuilt; the found file's texts are moved out.
FileEntry mft_file_entry(const FolderPaths& paths, MftFoundFile&& file);

}  // namespace velmora
