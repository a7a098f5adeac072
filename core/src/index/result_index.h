// The in-memory index of one scan's found files: one writer (the scan thread), many readers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "index/index_storage.h"
#include "index/scratch_pool.h"
#include "records/records.h"
#include "util/rw_lock.h"

namespace velmora {

class ResultIndex;

// A found-file record whose texts the caller keeps until the insert returns: the same fields as `FileEntry`,
// so that a scan can hand over records without first building a FileEntry's own copies of their texts.
struct FileEntryRef {
  std::string_view name;
  std::string_view path;  // not read when `path_joined` is set
  std::string_view directory;
  std::string_view ext;
  // The path is the directory, a backslash and the name (the name alone when the directory is empty).
  bool path_joined = false;
  FileCategory category = FileCategory::Other;
  uint64_t size = 0;
  int64_t modified = 0;
  int64_t created = 0;
  bool deleted = false;
  FileOrigin origin = FileOrigin::Mft;
  uint8_t confidence = 0;
  uint8_t reused_percent = 0;
  std::optional<uint64_t> data_offset;
  std::optional<uint64_t> lba;
  std::optional<uint64_t> mft_record;
  std::optional<uint16_t> mft_sequence;
  bool compressed = false;
  bool encrypted = false;
  bool fragmented = false;
  bool cut_short = false;
  DataPlace data_place = DataPlace::Here;
  uint8_t elsewhere_percent = 0;
};

// The FileEntry of the same content, with texts of its own and `id` 0.
FileEntry file_entry_from_ref(const FileEntryRef& ref);

// Records of one folder: how many and their total size in bytes.
struct FolderTotal {
  uint64_t count = 0;
  uint64_t size = 0;
};

// What a reader sees of the index at one moment: the records inserted before it was taken. Taken under
// the read lock, it stays valid (and unchanged) after the lock is released, for as long as the index lives.
class IndexSnapshot {
 public:
  uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }
  const StoredEntry& entry(uint32_t pos) const { return entries_[pos]; }
  std::string_view text(TextRef r) const { return texts_.get(r); }
  std::string_view name(const StoredEntry& e) const { return texts_.get(e.name); }
  std::string_view lower_name(const StoredEntry& e) const { return texts_.get(e.lower_name); }
  // A record's folder text, joined from the folder's chain of parents.
  std::string directory(const StoredEntry& e) const { return folder(e.folder); }
  void append_directory(const StoredEntry& e, std::string& out) const { append_folder(e.folder, out); }
  std::string path(const StoredEntry& e) const;
  // Positions of one category's records, ascending.
  const PositionList::View& positions(FileCategory c) const { return positions_[static_cast<size_t>(c)]; }
  // Folders by number, parents before their children; a folder met only as another's parent holds no record.
  uint32_t folder_count() const { return static_cast<uint32_t>(folders_.size()); }
  const FolderNode& folder_node(uint32_t id) const { return folders_[id]; }
  std::string_view folder_tail(uint32_t id) const { return folder_texts_.get(folders_[id].tail); }
  std::string folder(uint32_t id) const;
  void append_folder(uint32_t id, std::string& out) const {
    append_folder_text(folders_, folder_texts_, id, out);
  }
  // Working memory for queries over this snapshot, kept by the index between queries.
  ScratchPool* scratch() const { return scratch_; }

 private:
  friend IndexSnapshot index_snapshot(const ResultIndex& index);
  EntryList::View entries_;
  TextArena::View texts_;
  TextArena::View folder_texts_;
  FolderNodeList::View folders_;
  std::array<PositionList::View, kCategoryCount> positions_;
  ScratchPool* scratch_ = nullptr;
};

class ResultIndex {
 public:
  ResultIndex();
  ResultIndex(const ResultIndex&) = delete;
  ResultIndex& operator=(const ResultIndex&) = delete;

 private:
  struct SeededHash {
    static constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t seed;
    uint64_t operator()(std::string_view s) const;
    // The state after eight more bytes at `p`; the hash of `s` from the state after its whole eight-byte
    // words.
    static uint64_t step(uint64_t h, const char* p);
    static uint64_t finish(uint64_t h, std::string_view s);
  };
  struct CategoryTotal {
    uint64_t count = 0;
    uint64_t size = 0;
    uint64_t deleted = 0;
  };

  friend IndexSnapshot index_snapshot(const ResultIndex& index);
  friend void index_insert_batch(ResultIndex& index, std::vector<FileEntry> batch);
  friend void index_insert_refs(ResultIndex& index, std::span<const FileEntryRef> batch);
  // Adds one record; the caller holds the write lock. False when the index is full.
  bool insert_locked(const FileEntryRef& e);
  friend uint64_t index_record_count(const ResultIndex& index);
  friend std::vector<std::pair<std::string, FolderTotal>> index_folder_totals(const ResultIndex& index);
  friend uint64_t index_memory_bytes(const ResultIndex& index);
  uint64_t index_query_scratch_bytes(const ResultIndex& index);
  friend uint64_t index_longest_writer_wait_ns(const ResultIndex& index);
  friend uint64_t index_query_scratch_bytes(const ResultIndex& index);
  // The folder tree and the category statistics read the counters under the lock.
  friend struct IndexReadAccess;

  mutable FairRwLock lock_;
  BlockPool pool_;     // holds every block of the lists and texts below: declared first, released last
  EntryList entries_;  // position k holds the record with id k
  TextArena texts_;
  // The folders' last components, apart from the records' texts: a folder lookup walks a folder's chain of
  // parents, and these few bytes per folder stay in the processor's caches together.
  TextArena folder_texts_;
  static constexpr size_t kFolderTextBlock = size_t{16} << 10;  // small, as the folder nodes' blocks are
  FolderNodeList folders_;                                      // by folder number
  std::vector<FolderTotal> folder_totals_;                      // by folder number
  // Each folder's children as a list: its newest child, and each child's next older sibling.
  struct FolderLinks {
    uint32_t first_child = kNoFolder;
    uint32_t next_sibling = kNoFolder;
  };
  std::vector<FolderLinks> folder_links_;  // by folder number
  // Folder numbers by the hash of the whole folder text: open addressing over (hash, number) slots, the
  // text itself compared against the folder's chain only when the hashes agree.
  struct FolderSlot {
    uint64_t hash = 0;
    // A short folder's whole text, compared without reading the folder's node; `kLongFolder` in `block`
    // for a folder whose text is joined from its parents.
    TextRef whole;
    uint32_t id = kNoFolder;  // kNoFolder: empty
  };
  static constexpr uint32_t kLongFolder = UINT32_MAX;
  std::vector<FolderSlot> folder_slots_;
  SeededHash folder_hash_;
  uint32_t find_folder(std::string_view text, uint64_t hash) const;  // kNoFolder when there is none
  uint32_t find_folder(std::string_view text) const { return find_folder(text, folder_hash_(text)); }
  // Adds the folder and, first, any of its parents the index does not hold yet.
  uint32_t find_or_add_folder(std::string_view directory);
  void add_folder_slot(uint64_t hash, uint32_t id, TextRef whole);
  // The writer's list of folders to add, deepest first: their text lengths and hashes.
  std::vector<std::pair<uint32_t, uint64_t>> missing_folders_;
  std::vector<uint64_t> prefix_states_;  // the writer's hash states of the text being added
  // What a folder node (or a probe for a missing parent) costs with its share of the tables, and the bytes
  // the folder texts met so far have earned for nodes beyond what was spent: each text its length and a few
  // parents, with a start for a first deep chain.
  static constexpr uint64_t kFolderNodeBytes = 112;
  static constexpr uint64_t kFreeParents = 4;
  uint64_t folder_credit_ = uint64_t{16} << 20;
  // Folders kept as whole texts because adding their parents would have cost more than that.
  uint64_t whole_text_folders_ = 0;
  std::array<PositionList, kCategoryCount> positions_;
  std::array<CategoryTotal, kCategoryCount> category_totals_;
  std::string scratch_;  // the writer's lower-casing buffer
  mutable ScratchPool query_scratch_;
  // Records of one folder tend to come in a row: the last folder is checked before the map.
  uint32_t last_folder_ = kNoFolder;
  std::string last_directory_;
};

// The index lives in one shared block; the last holder frees it with all its records.
using ResultIndexPtr = std::shared_ptr<ResultIndex>;
ResultIndexPtr make_result_index();

// Adds the records in order under one write lock, giving them the ids that follow the last one (an id set
// by the caller is overwritten). An empty batch takes no lock. Only one thread may insert.
void index_insert_batch(ResultIndex& index, std::vector<FileEntry> batch);
// The same for records whose texts the caller keeps; the batch is only read.
void index_insert_refs(ResultIndex& index, std::span<const FileEntryRef> batch);

// Takes the read lock for as long as it takes to copy the block tables.
IndexSnapshot index_snapshot(const ResultIndex& index);

uint64_t index_record_count(const ResultIndex& index);
// A copy of the record with this id, if the index holds one.
std::optional<FileEntry> index_entry(const ResultIndex& index, uint64_t id);
// Copies of the records whose ids are listed, in index order, each once; unknown ids are ignored.
std::vector<FileEntry> entries_for_ids(const ResultIndex& index, std::span<const uint64_t> ids);

FileEntry clone_file_entry(const FileEntry& entry);
FileEntry clone_file_entry(const IndexSnapshot& snapshot, uint32_t pos);

// Each folder text that holds records with their count and size sum, in no fixed order.
std::vector<std::pair<std::string, FolderTotal>> index_folder_totals(const ResultIndex& index);
// The category names that have records, with their positions ascending.
std::vector<std::pair<std::string, std::vector<uint32_t>>> index_category_positions(const ResultIndex& index);

// The longest time the inserting thread has waited for readers to leave, in nanoseconds.
uint64_t index_longest_writer_wait_ns(const ResultIndex& index);

// Bytes the index has allocated for its records, texts, folders and position lists, and, separately, the
// working memory it keeps for sorting views.
uint64_t index_memory_bytes(const ResultIndex& index);
uint64_t index_query_scratch_bytes(const ResultIndex& index);

}  // namespace velmora
