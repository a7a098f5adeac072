// From parsed master-file-table records to found-file records: folders into a folder table, files into a
// list, then full folder paths rebuilt from the parent references once the whole table is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/result_index.h"
#include "ntfs/ntfs_record.h"
#include "platform/page_memory.h"
#include "records/records.h"

namespace velmora {

class ClusterBitmap;

struct MftFoundFile {
  std::string_view name;  // kept by the collection that found the file (or by whoever made the record)
  uint64_t record_number = 0;
  uint16_t sequence = 0;  // the record's sequence number when it was read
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
  uint8_t reused_percent = 0;  // of a deleted file's clusters, the share another file holds now
  bool named = false;          // false while `name` is the template of a record without a file name
  DataPlace data_place = DataPlace::Here;
  uint8_t elsewhere_percent = 0;  // of the file's bytes, the share not on this disk
};

struct MftDirectory {
  std::string name;
  uint64_t parent = 0;
  bool named = true;
};

// Folder record number to its name and parent; a later record with the same number replaces the earlier.
using DirectoryMap = std::unordered_map<uint64_t, MftDirectory>;

// How a folder's chain of parents ends: at the root, at a parent the table does not hold, at a folder met
// before on the way up, or past the longest path Windows can open. Every folder's path is its parent's path,
// a backslash and its name, save where a chain starts: below the root a path is just the name, and where a
// chain breaks, loops or grows too long it starts again as "$Orphaned\" and the name. A broken chain starts
// at the topmost folder the table holds. A loop is cut above its member with the lowest record number, so
// the same loop gives the same paths whichever folder the rebuild meets first; every member and every
// folder below it is `Looped`. A folder whose path would pass the limit starts again, and the folders below
// build on it, their chain cut too (`TooLong`, or `Looped` below a loop), until they pass it again.
enum class FolderChain : uint8_t { Root, Broken, Looped, TooLong };

struct FolderPath {
  std::string path;  // empty for the root
  FolderChain chain = FolderChain::Root;
  uint32_t units = 0;  // UTF-16 units of `path`, for the path limit
};

// The longest path Windows opens, in UTF-16 units; a folder path holds every level up to it.
inline constexpr uint32_t kMaxFolderPathUnits = 32767;

// Folder record number to its full path. Since every path is its parent's and a name, a table of any depth
// costs a few bytes a folder wherever the paths go. A damaged table can nest folders thousands deep, each
// path up to the path limit long: the paths are kept as text only up to a budget that grows with the number
// of folders (and none longer than a few kilobytes); any other is joined on request from the folder names,
// up to the nearest folder that is kept or starts a chain. Either way the path is the same text. The table
// refers to the folder map it was rebuilt from, which must stay unchanged for as long as the paths are
// read. Read from one thread.
class FolderPaths {
 public:
  FolderPaths() = default;

  // Folders with a path.
  size_t size() const { return folders_.size() + set_.size(); }
  bool contains(uint64_t folder) const { return folders_.contains(folder) || set_.contains(folder); }
  // The folder's path, joined when it is not kept; std::out_of_range for a folder without one.
  FolderPath at(uint64_t folder) const;
  // A path set as a whole text, as for a table made by hand.
  FolderPath& operator[](uint64_t folder) { return set_[folder]; }
  // The folder's path, or nothing for a folder without one: a view of the kept text, or of `scratch` into
  // which it was joined. `chain`, when given, gets how the folder's chain ends.
  std::optional<std::string_view> find(uint64_t folder, std::string& scratch,
                                       FolderChain* chain = nullptr) const;
  // How the folder's chain ends, or nothing for a folder without a path.
  std::optional<FolderChain> chain(uint64_t folder) const;
  // Bytes of memory the kept path texts take.
  size_t text_bytes() const { return texts_.reserved_bytes(); }

 private:
  friend FolderPaths rebuild_mft_paths(const DirectoryMap& directories, size_t kept_bytes);
  struct Folder {
    std::string_view text;  // the path, when kept
    uint32_t bytes = 0;     // of the path
    uint32_t units = 0;     // UTF-16 units of the path
    FolderChain chain = FolderChain::Root;
    bool kept = false;
    bool start = false;  // the path is "$Orphaned\" and the folder's name
  };
  // Joins the path of `folder` into `out`; its units.
  uint32_t join(uint64_t folder, const Folder& f, std::string& out) const;

  std::unordered_map<uint64_t, Folder> folders_;
  std::unordered_map<uint64_t, FolderPath> set_;
  const DirectoryMap* directories_ = nullptr;
  platform::PageSlabs texts_;
  mutable std::vector<const std::string*> names_;  // of the path being joined, nearest first
};

// The bytes of path text a table of `folders` folders keeps: enough for any real volume's paths.
size_t kept_path_bytes(size_t folders);

// What a found file's data offset is computed from.
struct MftGeometry {
  uint64_t starting_offset = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t sector_size = 512;           // of the disk, for lba values; 0 is taken as 512
  uint64_t cluster_count = UINT64_MAX;  // a run reaching past the volume gives no data offset
  // The volume's cluster bitmap, against which deleted files' clusters are judged; nothing is judged
  // without it.
  const ClusterBitmap* clusters = nullptr;
};

// How likely the record's data can be restored intact, 0 to 100.
uint8_t mft_confidence(const MftFileRecord& record);

// The confidence of a record whose stream is known not to come back whole (stream_extent says damaged).
// The loss is certain, not a risk like the traits mft_confidence weighs, so the figure is halved (rounded
// up): such a record never shows more than 50, below any intact one with the same traits, yet stays above 0
// where the formula was, since the part its runs describe can still be restored.
uint8_t damaged_stream_confidence(uint8_t confidence);

// The found-file form of a file record; its name is the given text, which the caller keeps. Its size is the
// stream's length as the restore will give it back (stream_extent), its confidence lowered when the stream is
// damaged, and for a deleted file scaled to the share of its clusters still free (reused_confidence).

MftFoundFile make_found_file(const MftFileRecord& record, std::string_view name, const MftGeometry& geometry);

// Texts that live as long as their owner and never move, packed into page-memory slabs: the names of a
// whole table's files cost a few large blocks instead of one heap block each.
class MftTextStore {
 public:
  std::string_view add(std::string_view text);
  size_t reserved_bytes() const { return slabs_.reserved_bytes(); }

 private:
  platform::PageSlabs slabs_;
};

// Extension records that hold pieces of unnamed data streams, kept until the whole table is read for the
// base records they continue: of each, the fields join_stream_pieces reads, and its runs packed into a few
// bytes each (the held form takes about what the runs take in the record).
class HeldStreamPieces {
 public:
  void add(const MftFileRecord& extension);
  size_t size() const { return held_.size(); }
  uint64_t record_number(size_t i) const { return held_[i].record_number; }
  uint64_t base_record(size_t i) const { return held_[i].base_record; }
  // The held record `i` as join_stream_pieces reads it.
  MftFileRecord unpack(size_t i) const;
  // Bytes of memory held.
  size_t held_bytes() const {
    return held_.capacity() * sizeof(Held) + run_pieces_.capacity() * sizeof(RunPiece) +
           packed_.reserved_bytes();
  }

 private:
  struct Held {
    uint64_t record_number = 0;
    uint64_t base_record = 0;
    uint64_t size = 0;
    uint64_t allocated_size = 0;
    uint64_t initialized_size = 0;
    uint64_t data_first_vcn = 0;
    const uint8_t* runs = nullptr;  // packed, in `packed_`
    uint32_t packed_bytes = 0;
    uint32_t run_count = 0;
    uint32_t first_piece = 0;  // in `run_pieces_`, where the record holds several
    uint32_t piece_count = 0;
    uint16_t base_sequence = 0;
    uint8_t compression_unit = 0;
    uint16_t flags = 0;
  };
  std::vector<Held> held_;
  std::vector<RunPiece> run_pieces_;
  std::vector<uint8_t> scratch_;
  platform::PageSlabs packed_;
};

// What the master-file-table pass keeps of every record it reads. The pass adds its own duties (pause,
// progress, cancel) around `add`.
struct MftCollection {
  MftGeometry geometry;
  DirectoryMap directories;
  std::vector<MftFoundFile, platform::PageAllocator<MftFoundFile>> files;
  MftTextStore names;      // the names of `files`
  uint64_t processed = 0;  // records handed to `add`
  uint64_t deleted = 0;    // deleted files among `files`

  // A file name found in an extension record, by the base record it continues.
  std::unordered_map<uint64_t, MftDirectory> extension_names;
  // Extension records that hold pieces of an unnamed data stream, and the files with an attribute list (by
  // their place in `files`) whose stream may continue in them: joined once the whole table is read. An
  // extension record met after its base, whose list is at hand and does not name it, is not kept.
  HeldStreamPieces extension_pieces;
  std::vector<std::pair<size_t, MftFileRecord>> listed_files;
  // For each base of `listed_files` whose list is at hand, the records it names, in order and once each.
  std::unordered_map<uint64_t, std::vector<uint64_t>> listed_pieces;
  // What extension records hold of where a file's bytes are (a reparse point, pieces of a system-compressed
  // file's stream), by the base record they continue: of each, only those and what tells whose it is.
  std::unordered_map<uint64_t, std::vector<MftFileRecord>> extension_places;

  // Counts the record and files it as a folder or a found file. Extension records (the continuation of
  // another record's attributes) describe no file of their own: only their file name and their pieces of the
  // unnamed data stream are kept, for the base record they continue. Records without any attribute are slots
  // the table formatted ahead of use; they never held a file and are only counted, and so are file records
  // with neither a name nor a data attribute (nor an attribute list). A folder's name may be moved out of the
  // record; a file's name is copied into `names`.
  void add(MftFileRecord&& record);
  // Gives base records what NTFS moved into their extension records once the base filled up: the name, when
  // the base holds none of its own, and the pieces of the unnamed data stream (join_stream_pieces), from
  // which a file's size, confidence and reused clusters are judged again. Call once after the last `add`.
  void resolve_extension_records();
};

// The folder paths of the map, which the paths refer to; `kept_bytes` of path text at most are kept.
FolderPaths rebuild_mft_paths(const DirectoryMap& directories, size_t kept_bytes);
inline FolderPaths rebuild_mft_paths(const DirectoryMap& directories) {
  return rebuild_mft_paths(directories, kept_path_bytes(directories.size()));
}
// The paths refer to the map: a map about to be destroyed cannot be given.
FolderPaths rebuild_mft_paths(DirectoryMap&& directories, size_t kept_bytes) = delete;
FolderPaths rebuild_mft_paths(DirectoryMap&& directories) = delete;

// The full path of a file named `name` in the folder `parent`; "$Orphaned\" in front when the folder is
// unknown.
std::string mft_file_path(const FolderPaths& paths, uint64_t parent, std::string_view name);

// How the chain of a file in the folder `parent` ends.
FolderChain mft_file_chain(const FolderPaths& paths, uint64_t parent);

// A file whose folder chain was cut by damage: it loops or runs past the path limit, or it breaks off
// although the file is in use (a deleted file's folder is often gone for good, which is no damage).
inline bool chain_damaged(FolderChain chain, bool deleted) {
  return chain == FolderChain::Looped || chain == FolderChain::TooLong ||
         (chain == FolderChain::Broken && !deleted);
}

// Texts made for one batch of records (lower-cased extensions, paths that cannot be told from their folder):
// kept until `clear`, after which the next batch reuses their memory.
class MftBatchTexts {
 public:
  std::string_view add(std::string_view text);
  void clear();
  std::string& lower_scratch() { return lower_; }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<char[]>> large_;  // texts longer than a block, one each
  size_t block_ = 0;                            // the block being filled
  size_t used_ = 0;                             // bytes used in it
  std::string lower_;
};

// The found-file record of the index, its path rebuilt, without texts of its own: the name stays where the
// found file keeps it, the directory where the folder paths keep it; only texts that must be made (an
// extension changed by lower-casing, a path that is not its directory and name joined) go into `texts`.
// `chain`, when given, gets how the file's folder chain ends.
FileEntryRef mft_file_entry_ref(const FolderPaths& paths, const MftFoundFile& file, MftBatchTexts& texts,
                                FolderChain* chain = nullptr);

// The same record with texts of its own.
FileEntry mft_file_entry(const FolderPaths& paths, const MftFoundFile& file);

// Why `now`, the found file's record read again, no longer describes the file the scan saw, as the restore
// and the hex view say it; nothing while it does. The record must hold the same name, be in use or free as
// it was, and carry the same sequence number (NTFS raises it each time a record is let go of, so a file
// deleted and another made in its record since differ there even under one name). A base record whose name
// lies in an extension record is judged by its state alone.
std::optional<std::string> record_changed_since_scan(const FileEntry& found, const MftFileRecord& now);

}  // namespace velmora
