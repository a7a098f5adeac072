// One master-file-table record ("FILE" record): its fix-ups, header and the attributes the scan keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "ntfs/ntfs_runs.h"

namespace velmora {

inline constexpr uint64_t kRootFolderRecord = 5;

// Attribute types of a record.
inline constexpr uint32_t kAttrStandardInformation = 0x10;
inline constexpr uint32_t kAttrAttributeList = 0x20;
inline constexpr uint32_t kAttrFileName = 0x30;
inline constexpr uint32_t kAttrVolumeName = 0x60;
inline constexpr uint32_t kAttrData = 0x80;
inline constexpr uint32_t kAttrBitmap = 0xB0;
inline constexpr uint32_t kAttrReparsePoint = 0xC0;
inline constexpr uint32_t kAttrEnd = 0xFFFFFFFF;  // the end marker of a record's attributes

// NTFS guards every 512 bytes of a record with the update sequence, whatever the sector size of the volume.
inline constexpr uint32_t kFixupStride = 512;

// One entry of an attribute list that names a piece of the unnamed data stream (or another attribute a file's
// data needs, see parse_attribute_list).
struct DataPieceRef {
  uint64_t first_vcn = 0;  // first cluster of the stream that the piece covers
  uint64_t record = 0;     // record holding the piece (low 48 bits of the reference)
  bool operator==(const DataPieceRef&) const = default;
};

// One piece of the unnamed data stream among a record's runs: the stretch of `runs` that covers the stream
// from its cluster `first_vcn` on.
struct RunPiece {
  uint64_t first_vcn = 0;
  uint32_t first_run = 0;
  uint32_t run_count = 0;
  bool operator==(const RunPiece&) const = default;
};

// A stream is gathered from at most this many extension records, the first its attribute list names.
inline constexpr size_t kMaxDataPieces = 4096;

// The entries of an attribute list's value that name a piece of the unnamed data stream, of the stream
// "WofCompressedData" or the reparse point, in list order. Stops at an entry whose length is
// too small to hold its header or runs past the value.
std::vector<DataPieceRef> parse_attribute_list(std::span<const std::byte> value);
// The entries that name a piece of the unnamed attribute of `type` alone (the table's own $DATA, or its
// $BITMAP).
std::vector<DataPieceRef> parse_attribute_list(std::span<const std::byte> value, uint32_t type);

// File attributes of the standard information that tell where a file's bytes are.
inline constexpr uint32_t kFileAttributeOffline = 0x1000;
inline constexpr uint32_t kFileAttributeRecallOnOpen = 0x40000;
inline constexpr uint32_t kFileAttributeRecallOnDataAccess = 0x400000;

// Reparse tags of files whose bytes are not (or not all) in their unnamed data stream.
inline constexpr uint32_t kReparseTagSystemCompressed = 0x80000017;  // Windows system compression (WOF)
inline constexpr uint32_t kReparseTagDeduplicated = 0x80000013;      // data deduplication's chunk store
inline constexpr uint32_t kReparseTagHsm = 0xC0000004;               // hierarchical storage
// Cloud files: 0x9000001A, and the same with any of the bits 0x0000F000 set (0x9000101A ... 0x9000F01A).
inline bool is_cloud_reparse_tag(uint32_t tag) { return (tag & 0xFFFF0FFFu) == 0x9000001Au; }
// Links, junctions and mount points name another path ("name surrogates"); their data is their own.
inline bool is_name_surrogate_tag(uint32_t tag) { return (tag & 0x20000000u) != 0; }

// The name of the named data stream that holds a system-compressed file's bytes.
inline constexpr char16_t kWofStreamName[] = u"WofCompressedData";

struct MftFileRecord {
  std::string name;           // chosen file name, or "[無名記錄 #n]" when the record has none
  std::vector<DataRun> runs;  // runs of the unnamed data stream, in attribute order
  std::optional<std::vector<std::byte>> resident_data;  // the unnamed data stream kept inside the record
  bool resident = false;       // the unnamed data stream lies inside the record (its bytes copied or not)
  uint64_t record_number = 0;  // the record's place in the table
  // The record's sequence number, which NTFS raises each time it lets the record go: a file deleted since the
  // record was read has another one.
  uint16_t sequence = 0;
  uint64_t parent = 0;       // parent folder's record number (low 48 bits of the reference); 0 without a name
  uint64_t base_record = 0;  // for an extension record, the record it continues; 0 for a base record
  uint16_t base_sequence = 0;  // for an extension record, the sequence number its reference to the base holds
  uint64_t size = 0;           // length of the unnamed data stream, as the record states it
  // Bytes the stream's clusters hold (non-resident streams), as the first piece of the stream states it; a
  // stated size beyond it is damage.
  uint64_t allocated_size = 0;
  // Bytes of a non-resident stream that were ever written (its valid data length), from the first piece's
  // header; past it the stream reads as zeros whatever its clusters hold.
  std::optional<uint64_t> initialized_size;
  int64_t created = 0;  // seconds since 1970-01-01 UTC; 0 when absent
  int64_t modified = 0;
  int64_t accessed = 0;
  bool is_directory = false;
  bool deleted = false;
  bool compressed = false;  // some data attribute, named or not, is compressed
  bool encrypted = false;
  // The unnamed stream's own compression, from the header of its first piece: the attribute's compressed
  // flag, and the compression unit as the power of two of its clusters (as stored; 0 when absent).
  bool stream_compressed = false;
  uint8_t compression_unit = 0;
  bool has_attribute_list = false;
  // The record holds the first piece of the unnamed stream (non-resident from VCN 0, or resident): the sizes,
  // the initialized size and the stream's compression above are that piece's.
  bool stream_head = false;
  // The pieces that the record's extension records hold were joined into it (join_stream_pieces): `runs` are
  // the whole stream's, and a stream they stop short of is known to be incomplete.
  bool pieces_joined = false;
  uint64_t data_first_vcn = 0;  // first cluster of the stream covered by this record's own runs
  // The record's own pieces of the unnamed stream, when it holds several that do not follow each other:
  // `runs` lays them out in stream order from `data_first_vcn`, the stretch between two as DataRun::kMissing,
  // and each entry names the runs of one piece. Empty when `runs` is a single piece.
  std::vector<RunPiece> run_pieces;
  // The record holds some part of its unnamed stream twice (two resident values, a resident value beside
  // runs, two first pieces, pieces that overlap): only the first one the record holds is kept, and which of
  // them is the file's cannot be told.
  bool stream_conflict = false;
  // Where the stream's pieces lie when the record carries an attribute list: parsed from a resident list,
  // or the runs of a non-resident one (read when the data is read).
  std::vector<DataPieceRef> data_pieces;
  std::vector<DataRun> attribute_list_runs;
  uint64_t attribute_list_size = 0;
  bool named = false;           // a file-name attribute was found (else `name` is the template)
  bool data_attribute = false;  // some data attribute was found, named or not
  // A piece of the unnamed stream whose run list ends before the last cluster its header names: the list was
  // damaged and cut short by the decoder.
  bool runs_cut = false;
  uint32_t attribute_count = 0;  // attributes walked; 0 for a slot that never held a file
  // The attribute walk reached the end marker; a record in use whose walk breaks off before it was damaged.
  bool walk_ended = false;
  // The standard information's file attributes (sparse, reparse point, offline, recall on data access ...);
  // 0 when the record holds none.
  uint32_t file_attributes = 0;
  // The record holds a reparse point; its tag is known once its value is at hand (`reparse_value`: the
  // whole value, tag, data length, two reserved bytes and the data). A non-resident value is only named by
  // its runs and size until it is read (read_reparse_value).
  bool has_reparse_point = false;
  bool reparse_value_known = false;
  uint32_t reparse_tag = 0;
  std::vector<std::byte> reparse_value;
  std::vector<DataRun> reparse_runs;
  uint64_t reparse_size = 0;
  // The named data stream "WofCompressedData" of a system-compressed file, as a record of its own whose
  // stream fields (runs, sizes, resident data, pieces) are that stream's: empty, or one record.
  std::vector<MftFileRecord> wof_stream;

  bool operator==(const MftFileRecord&) const = default;
};

// Header fields of a record, read before its attributes.
struct MftRecordHeader {
  uint16_t usa_offset = 0;
  uint16_t usa_count = 0;
  uint16_t first_attribute = 0;
  uint16_t flags = 0;
  uint16_t sequence = 0;
  uint32_t used_size = 0;
  uint64_t base_record = 0;
  uint16_t base_sequence = 0;
  // Records whose update sequence array begins at 0x30 or later carry their own number at 0x2C; on volumes
  // written by NTFS 3.0 and by some other writers the array begins at 0x2A and 0x2C holds one of its entries.
  bool has_record_number = false;
  uint32_t record_number = 0;  // low 32 bits of the number; only where the header carries it
};

Result<MftRecordHeader> parse_record_header(std::span<const std::byte> bytes);

// Applies the update-sequence fix-ups in place: the last two bytes of every 512-byte block must hold the
// update sequence number (else the record was torn while being written) and get their saved bytes back. The
// array must have one entry per block of the record (`bytes` is the whole record) plus the number itself.
Result<void> apply_fixups(std::span<std::byte> bytes, const MftRecordHeader& header);

// The value of the first unnamed resident attribute of `type` in one whole record of the caller's copy,
// fixed up in place (the volume's name in record 3, say); nothing when the record holds none. A torn
// record, or attributes or a value that run past the record, is a Parse error.
Result<std::optional<std::span<const std::byte>>> resident_attribute_value(std::span<std::byte> bytes,
                                                                           uint32_t type);

// Parses one whole record of the caller's copy, applying the fix-ups to it; `record_number` is its place in
// the table, which is the record's number. Every defect yields no record, and so does a header that carries a
// number other than the place's (0 numbers nothing): those bytes are not the record that belongs there.
std::optional<MftFileRecord> parse_mft_record(std::span<std::byte> bytes, uint64_t record_number);

struct MftParseOptions {
  // A scan only needs to know that a file's data is resident, not its bytes.
  bool copy_resident_data = true;
};

// The same parse into a record the caller keeps from one record to the next: its texts and lists keep their
// memory, so a pass over a whole table allocates nothing per record. False (and `out` unspecified) when the
// bytes yield no record.
bool parse_mft_record_into(std::span<std::byte> bytes, uint64_t record_number, MftFileRecord& out,
                           const MftParseOptions& options = {});

// Whether `extension` continues `base`: it names the base by its number and by the sequence number the base
// has (an extension of the table's own record 0 names number 0 with the record's sequence number) (for a
// deleted base, the one it had before it was freed, which counts the slot once more), and it is in use
// exactly when the base is. An extension record left from an earlier file in the base's slot does not.
bool extends_record(const MftFileRecord& base, const MftFileRecord& extension);

// Makes `base` (a record with an attribute list) hold its whole unnamed stream, from the extension records
// that continue it (`extensions`, each checked with extends_record; a resident stream is moved out): the
// stream's sizes, initialized size and compression from whichever record holds its first piece, the flags of
// every data attribute, and the runs of every piece in stream order (each of a record's own pieces where it
// holds several, see `run_pieces`), a stretch that no record describes as DataRun::kMissing and a piece
// overlapping the ones before it left out.
void join_stream_pieces(MftFileRecord& base, std::span<MftFileRecord> extensions);

// How much of a record's unnamed data stream can be given back, from the record's own fields and the runs
// known for it (`runs`: the record's own, or the whole stream's once gathered from its extension records).
struct StreamExtent {
  // Bytes to give back: the stated size, never more than the runs reach (sparse runs included) or, past
  // them, than the allocated size, and that only while what the runs lack of it would fit on the volume.
  // Where the runs stop short of it, the rest reads as zeros that count as unreadable.
  uint64_t length = 0;
  // The record shows that the stream cannot be given back whole: a stated size beyond the allocation or
  // beyond `length`, a run list cut short or reaching past the volume, runs that stop short of the length
  // although the record holds all of them, a stretch no record describes, a part of the stream the record
  // holds twice (`stream_conflict`). For a record with an attribute
  // list whose pieces were not joined, only what its own runs show counts.
  bool damaged = false;
};
StreamExtent stream_extent(const MftFileRecord& record, std::span<const DataRun> runs,
                           uint32_t bytes_per_cluster, uint64_t cluster_count);

// Little-endian UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD and an odd last byte is ignored.
std::string decode_utf16_name(std::span<const std::byte> bytes);

// NTFS time (100 ns units since 1601-01-01 UTC) to seconds since 1970; 0 stays 0.
int64_t ntfs_time_to_unix(uint64_t t);

}  // namespace velmora
