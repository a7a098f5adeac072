// An opened NTFS volume on a physical disk: the master file table's place, single records, chunks of records
// and a file's data, all read through the disk that holds the volume.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "disk/device_read.h"
#include "disk/physical_disks.h"
#include "error/core_error.h"
#include "mft/mft_confirm.h"
#include "ntfs/ntfs_boot.h"
#include "ntfs/ntfs_record.h"
#include "ntfs/ntfs_runs.h"

namespace velmora {

struct NtfsVolume {
  DiskSource* source = nullptr;  // borrowed: the caller opens the disk and closes it after the volume
  // The master file table's own runs, from record 0 and the extension records its attribute list names; a
  // stretch that none of them describes is DataRun::kMissing.
  std::vector<DataRun> runs;
  uint64_t starting_offset = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t record_size = 0;
  uint64_t record_count = 0;
  uint64_t cluster_count = 0;  // clusters of the volume; no run may reach past them
  // The table's own bitmap of records in use (bit n of byte n / 8 for record n); empty when record 0 names
  // none or it could not be read whole.
  std::vector<uint8_t> record_bitmap;
  // Whether the bitmap marks record n in use; false when the bitmap is unknown or does not reach it.
  bool bitmap_in_use(uint64_t n) const {
    return n / 8 < record_bitmap.size() && ((record_bitmap[n / 8] >> (n % 8)) & 1) != 0;
  }
  // What could not be confirmed of the table when it was opened, and what was used instead.
  TableCheck table_check;
};

// Reads the boot sector and record 0 at `starting_offset` on the disk, and the table's runs from every piece
// record 0's attribute list names. A volume whose first sector holds no NTFS boot sector is read through the
// copy in its last sector (`volume_length` bytes from the start; 0 when the caller does not know: then where
// the disk's partition entry for the volume ends it), and says so in `table_check`.
Result<NtfsVolume> open_ntfs_volume(DiskSource& source, uint64_t starting_offset, uint64_t volume_length = 0);

// Where record n begins on the disk, and how many bytes of the table follow it there without a gap.
struct MftRecordPlace {
  bool allocated = false;
  uint64_t disk_offset = 0;       // allocated places only
  uint64_t contiguous_bytes = 0;  // from the record's first byte to the end of its run
};
// Nothing when no run of the table covers the record's first byte.
std::optional<MftRecordPlace> locate_mft_record(const NtfsVolume& volume, uint64_t record_number);

// The parsed record; nothing when it cannot be located, lies in a sparse run, came back short or does not
// parse; the error of a failed read. For a record with an attribute list, `runs` already holds the whole
// stream (gather_stream), so that its data can be read whole.
Result<std::optional<MftFileRecord>> read_mft_record(NtfsVolume& volume, uint64_t record_number);
// Records `first` to `first + count - 1` as read_mft_record gives each, the ones that lie side by side in
// the table read together. A record is left out (nothing in its place) when it does not parse or its part
// of the table could not be read whole: read_mft_record then tells what it is.
std::vector<std::optional<MftFileRecord>> read_mft_records(NtfsVolume& volume, uint64_t first,
                                                           uint32_t count);

// Makes a record that carries an attribute list hold its whole unnamed stream (join_stream_pieces) from the
// extension records its list names that continue it: the sizes and flags of the stream's first piece
// wherever it lies, and the runs of every piece in stream order, with DataRun::kMissing for a stretch that no
// readable extension record describes. Does nothing for other records or a second time.
void gather_stream(NtfsVolume& volume, MftFileRecord& record);

struct MftChunkStats {
  uint64_t parsed = 0;   // records handed to `out`
  uint64_t skipped = 0;  // records not located, unreadable or not parseable
  // Sectors of the table that could not be read; the records lying in them are lost.
  uint64_t bad_sectors = 0;
  // Records that came back but could not be parsed (signature, fix-ups, attribute walk) although they held a
  // file: the bitmap marks them in use or they carry the "FILE" signature. Their files are not found.
  uint64_t damaged_records = 0;
  // The first read error met, so that a caller can tell a table it could not read from an empty one.
  std::optional<CoreError> first_error;
};

// Reads records [first, first + count) (cut at the record count) with as few reads as the table's runs
// allow, appending every record that parses to `out` in record order. Read errors are passed over: a read
// that fails is taken again sector by sector, so that only the records in the unreadable sectors are skipped.
// A read that comes back short is taken again, then sector by sector; a sector that still comes back short
// counts as unreadable.
MftChunkStats read_mft_chunk(NtfsVolume& volume, uint64_t first, uint32_t count,
                             std::vector<MftFileRecord>& out);

// The same walk, handing every record that parses to `take` as soon as it is parsed, in record order. The
// record handed over is `scratch`, parsed anew for each record so that its memory is reused (`take` may
// move parts of it out). The walk stops early when `take` returns false.
MftChunkStats for_each_mft_record(NtfsVolume& volume, uint64_t first, uint32_t count, MftFileRecord& scratch,
                                  const std::function<bool(MftFileRecord&)>& take,
                                  const MftParseOptions& options = {});

struct NtfsFileData {
  std::vector<std::byte> bytes;
  // Bytes that stand for data that could not be read (failed sectors, runs outside the volume, stretches of
  // the stated size that no run describes); sparse stretches and genuine zeros are not counted.
  uint64_t unreadable_bytes = 0;
  std::optional<CoreError> read_error;  // why the last unreadable sector could not be read, when known
  // Bytes of `unreadable_bytes` that stand for clusters another file took since (DataRun::kReused).
  uint64_t reused_bytes = 0;
  // Bytes of `unreadable_bytes` that are not on this disk (a cloud file's, say), and of compressed chunks
  // that did not decode (FileContent, mft/file_content.h).
  uint64_t elsewhere_bytes = 0;
  uint64_t undecodable_bytes = 0;
};

// The record's unnamed data stream, at most `limit` bytes of file_data_length. Never fails: what cannot be
// read comes back as zeros counted in `unreadable_bytes`. Past the stream's initialized size (its valid data
// length) the bytes are zeros, as NTFS itself gives them, and count as read. When the record carries an
// attribute list, the pieces of the stream that lie in its extension records are read from there.
NtfsFileData read_file_data(NtfsVolume& volume, const MftFileRecord& record, uint64_t limit);

// How many bytes read_file_data gives without a limit: the stream's stated size, never more than its runs can
// hold (stream_extent). A stretch of it that its runs do not cover is given back as counted zeros, so that a
// file which cannot be read whole is never taken for a whole one. Reads nothing.
uint64_t file_data_length(const NtfsVolume& volume, const MftFileRecord& record);

// Bytes [offset, offset + length) of the record's unnamed data stream, cut at file_data_length, with the same
// zero-fill rules as read_file_data; lets a caller stream a large file in pieces. Never fails.
NtfsFileData read_file_data_range(NtfsVolume& volume, const MftFileRecord& record, uint64_t offset,
                                  uint64_t length);

}  // namespace velmora
