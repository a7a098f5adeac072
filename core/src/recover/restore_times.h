// The times a restored file and the folders made for it take from their master-file-table records: a file
// of the quick scan gets its record's creation, modification and access times once its data is written, a
// folder made for the folder structure its own record's times once every file of the job is written.
// Carved files have no record, and keep the time of the restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "mft/ntfs_volume.h"
#include "platform/files.h"

namespace velmora {

// The record's times; a time the record does not hold (0) is left out.
platform::FileTimes record_times(const MftFileRecord& record);

// What a file's message adds when its times could not be set: its data is whole all the same.
std::string times_not_set_note(uint32_t code);

class RestoreTimes {
 public:
  // Before the folders of `parent` (a path relative to the destination) are made: notes which of them do not
  // exist yet, so that only folders this restore makes are ever given times.
  void before_making(const platform::WriteRoot& root, std::string_view parent);

  // After the data of a file of the quick scan has been written to `file` at `relative` (relative to the
  // destination), from `record`, which lies in the folder `directory` of the scanned volume: gives the file
  // its record's times and, with `structure` (the folder structure rebuilt), learns the times of the folders
  // above it from their own records, read from `volume`. The note for the file's message when its times could
  // not be set; empty when they were.
  std::string file_written(platform::File& file, std::string_view relative, const MftFileRecord& record,
                           NtfsVolume* volume, std::string_view directory, bool structure);

  // Gives every folder this restore made, and whose record was found, that record's times. A folder whose
  // times cannot be set keeps the restore's; its files are whole all the same.
  void give_folders_their_times(platform::WriteRoot& root);

 private:
  struct Folder {
    std::optional<platform::FileTimes> times;
    bool looked_up = false;  // its record was looked for, found or not
  };
  struct FolderRecord {
    std::string name;
    uint64_t parent = 0;
    platform::FileTimes times;
  };
  const FolderRecord* folder_record(NtfsVolume& volume, uint64_t number);
  void learn_folders(NtfsVolume& volume, std::string_view parent, std::string_view directory,
                     uint64_t record);

  std::unordered_set<std::string> checked_;       // folders looked at before they were made
  std::unordered_map<std::string, Folder> made_;  // folders this restore made, by their relative path
  std::unordered_map<uint64_t, std::optional<FolderRecord>> records_;  // folder records read, by number
};

}  // namespace velmora
