// A file's bytes as the restore and the hex view give them, wherever the file keeps them: its unnamed data
// stream, the compressed stream of a system-compressed file (decoded chunk by chunk), or, for a file whose
// reparse point or attributes say its bytes are elsewhere (a cloud file, a deduplicated one), only what is on
// this disk, the rest counted as not here rather than given as the file's own zeros.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mft/ntfs_volume.h"
#include "ntfs/ntfs_record.h"
#include "records/records.h"

namespace velmora {

// Where the record keeps its bytes, from its reparse point and attributes. A file whose unnamed stream has
// holes is only taken for one whose bytes are elsewhere when its reparse point or attributes say so: a
// sparse file of its own (a virtual disk, a database) keeps its zeros as its bytes. Links and junctions keep
// their data where every file does.
DataPlace data_place(const MftFileRecord& record);

// Of the unnamed stream's first `length` bytes, those that are not on this disk for a file whose place is
// Cloud, Deduplicated, Hsm or Elsewhere: its holes, and what lies past its valid data length. 0 for every
// other place.
uint64_t bytes_not_here(const MftFileRecord& record, DataPlace place, uint32_t bytes_per_cluster,
                        uint64_t length);

// The share of `size` that `missing` bytes are, in percent, rounded up: 1 for the least byte missing, 100
// only when none is here.
uint8_t missing_percent(uint64_t missing, uint64_t size);

// Where the bytes not here are, as the restore says it of a partial file: "儲存在雲端、不在此磁碟上" and so
// on.
std::string_view not_here_phrase(DataPlace place);

// Reads a non-resident reparse point's value into the record (its tag then known); nothing for a record
// whose value is already at hand or cannot be read.
void read_reparse_value(NtfsVolume& volume, MftFileRecord& record);

// The name of a system compression's algorithm as the messages give it: "XPRESS 4K", "LZX" ...
std::string wof_algorithm_name(uint32_t algorithm);

class FileContent {
 public:
  // The content of `record` (a record read with read_mft_record, which stays where it is while the content
  // is read) on `volume`. Never fails: `failure` says why nothing of it can be given.
  static std::unique_ptr<FileContent> open(NtfsVolume& volume, const MftFileRecord& record);
  ~FileContent();

  DataPlace place() const { return place_; }
  // Bytes the content gives.
  uint64_t length() const { return length_; }
  // Why nothing of the file can be given back (all of it in the cloud, a compression this build cannot
  // decode, a compressed stream that is gone); nothing while something can.
  const std::optional<std::string>& failure() const { return failure_; }
  // Bytes of `length()` that are not on this disk, known before anything is read.
  uint64_t not_here() const { return not_here_; }

  // Bytes [offset, offset + length), cut at `length()`. What cannot be given is zeros counted in
  // `unreadable_bytes`: of them, `elsewhere_bytes` are bytes not on this disk and `undecodable_bytes` bytes
  // of compressed chunks that did not decode, whose reason `read_error` then carries when no sector failed.
  NtfsFileData read(uint64_t offset, uint64_t length);

 private:
  struct Wof;
  FileContent() = default;

  NtfsVolume* volume_ = nullptr;
  const MftFileRecord* record_ = nullptr;
  DataPlace place_ = DataPlace::Here;
  uint64_t length_ = 0;
  uint64_t not_here_ = 0;
  std::optional<std::string> failure_;
  std::unique_ptr<Wof> wof_;
};

}  // namespace velmora
