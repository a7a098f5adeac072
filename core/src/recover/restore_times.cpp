#include "recover/restore_times.h"

#include "recover/restore_paths.h"

namespace velmora {

platform::FileTimes record_times(const MftFileRecord& record) {
  platform::FileTimes t;
  if (record.created != 0) t.created = record.created;
  if (record.modified != 0) t.modified = record.modified;
  if (record.accessed != 0) t.accessed = record.accessed;
  return t;
}

std::string times_not_set_note(uint32_t code) {
  return "；無法設定檔案原本的時間，改用還原當下的時間: " + platform::error_text(code);
}

void RestoreTimes::before_making(const platform::WriteRoot& root, std::string_view parent) {
  if (parent.empty() || checked_.contains(std::string(parent))) return;
  // From the top down: below the first folder that is missing, every folder is made here.
  bool missing = false;
  for (size_t at = 0;;) {
    const size_t next = parent.find('\\', at);
    const std::string_view prefix = parent.substr(0, next);
    std::string key(prefix);
    if (checked_.insert(key).second) {
      missing = missing || root.entry_kind(prefix) == platform::EntryKind::Missing;
      if (missing) made_.try_emplace(std::move(key));
    }
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
}

std::string RestoreTimes::file_written(platform::File& file, std::string_view relative,
                                       const MftFileRecord& record, NtfsVolume* volume,
                                       std::string_view directory, bool structure) {
  std::string note;
  if (const platform::FileTimes times = record_times(record); !times.empty())
    if (auto set = platform::set_file_times(file, times); !set) note = times_not_set_note(set.error());
  if (structure && volume != nullptr && !made_.empty())
    learn_folders(*volume, parent_folder(relative), directory, record.parent);
  return note;
}

const RestoreTimes::FolderRecord* RestoreTimes::folder_record(NtfsVolume& volume, uint64_t number) {
  auto [it, fresh] = records_.try_emplace(number);
  if (fresh) {
    auto read = read_mft_record(volume, number);
    if (read && read->has_value() && (*read)->is_directory)
      it->second = FolderRecord{(*read)->name, (*read)->parent, record_times(**read)};
  }
  return it->second ? &*it->second : nullptr;
}

// The destination folders of `parent` stand, from the deepest up, for the folders of `directory`, whose
// deepest is the record `number`: each made here gets the times of the record whose name it carries, as
// long as the chain of records goes on matching the names.
void RestoreTimes::learn_folders(NtfsVolume& volume, std::string_view parent, std::string_view directory,
                                 uint64_t number) {
  while (!parent.empty() && !directory.empty() && number != kRootFolderRecord) {
    auto it = made_.find(std::string(parent));
    // A folder that was there before holds only folders that were there before; one looked up already had
    // the folders above it looked up with it.
    if (it == made_.end() || it->second.looked_up) return;
    it->second.looked_up = true;
    const size_t cut = directory.find_last_of('\\');
    const std::string_view name = cut == std::string_view::npos ? directory : directory.substr(cut + 1);
    const FolderRecord* folder = folder_record(volume, number);
    // A record that no longer is that folder (reused since, or the "$Orphaned" of a broken chain) ends it.
    if (folder == nullptr || folder->name != name) return;
    if (!folder->times.empty()) it->second.times = folder->times;
    number = folder->parent;
    directory = cut == std::string_view::npos ? std::string_view() : directory.substr(0, cut);
    parent = parent_folder(parent);
  }
}

void RestoreTimes::give_folders_their_times(platform::WriteRoot& root) {
  for (const auto& [path, folder] : made_)
    if (folder.times) (void)root.set_folder_times(path, *folder.times);
}

}  // namespace velmora
