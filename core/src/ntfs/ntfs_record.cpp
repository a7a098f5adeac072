#include "ntfs/ntfs_record.h"

#include <algorithm>

#include "ntfs/ntfs_bytes.h"
#include "util/utf.h"

namespace velmora {
namespace {

constexpr uint16_t kFlagInUse = 0x0001;
constexpr uint16_t kFlagDirectory = 0x0002;

// A resident attribute's value, or nothing when its header or value does not fit the walk limit.
std::optional<std::span<const std::byte>> resident_value(std::span<const std::byte> rec, size_t p,
                                                         size_t length, size_t limit) {
  if (length < 24) return std::nullopt;
  const uint32_t value_length = ntfs::le32(rec, p + 16);
  const uint16_t value_offset = ntfs::le16(rec, p + 20);
  if (!ntfs::fits(p + value_offset, value_length, limit)) return std::nullopt;
  return rec.subspan(p + value_offset, value_length);
}

// Puts the record's pieces of the unnamed stream in stream order, each where its first cluster says: NTFS
// may keep them in any order, and a piece that does not follow the one before it leaves a stretch the
// record does not describe (DataRun::kMissing). A piece overlapping the ones before it is left out. Only a
// record with several pieces that do not follow each other keeps `run_pieces`.
void lay_out_pieces(MftFileRecord& r) {
  std::vector<RunPiece>& pieces = r.run_pieces;
  bool in_order = true;
  for (size_t i = 1; i < pieces.size() && in_order; ++i) {
    const RunPiece& a = pieces[i - 1];
    const std::span<const DataRun> runs(r.runs.data() + a.first_run, a.run_count);
    in_order = a.first_vcn <= pieces[i].first_vcn && run_clusters(runs) == pieces[i].first_vcn - a.first_vcn;
  }
  if (in_order) {
    pieces.clear();
    return;
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const RunPiece& a, const RunPiece& b) { return a.first_vcn < b.first_vcn; });
  std::vector<DataRun> runs;
  runs.reserve(r.runs.size() + pieces.size());
  std::vector<RunPiece> kept;
  uint64_t covered = 0;
  bool gap = false;  // a stretch lies between two pieces: the record's runs are no longer one piece
  for (const RunPiece& p : pieces) {
    if (p.run_count == 0) continue;  // an empty piece describes no cluster
    const std::span<const DataRun> own(r.runs.data() + p.first_run, p.run_count);
    if (!kept.empty() && p.first_vcn < covered) {
      r.stream_conflict = true;
      continue;
    }
    if (!kept.empty() && p.first_vcn > covered) {
      runs.push_back({DataRun::kMissing, 0, p.first_vcn - covered});
      gap = true;
    }
    kept.push_back({p.first_vcn, static_cast<uint32_t>(runs.size()), p.run_count});
    runs.insert(runs.end(), own.begin(), own.end());
    const uint64_t clusters = run_clusters(own);
    covered = clusters > UINT64_MAX - p.first_vcn ? UINT64_MAX : p.first_vcn + clusters;
  }
  r.data_first_vcn = kept.empty() ? 0 : kept.front().first_vcn;
  r.runs = std::move(runs);
  if (!gap) kept.clear();
  pieces = std::move(kept);
}

// What the attribute walk keeps of one data stream's pieces while it goes.
struct StreamWalk {
  uint32_t pieces = 0;              // pieces of the stream kept
  uint32_t nonresident_pieces = 0;  // of them, with runs
  RunPiece first_piece;
};

// Whether the named data attribute at `p` is the stream "WofCompressedData".
bool names_wof_stream(std::span<const std::byte> rec, size_t p, size_t length, uint8_t name_length) {
  constexpr size_t kChars = sizeof(kWofStreamName) / sizeof(char16_t) - 1;
  if (name_length != kChars) return false;
  const uint16_t name_at = ntfs::le16(rec, p + 10);
  if (!ntfs::fits(name_at, 2 * kChars, length)) return false;
  for (size_t i = 0; i < kChars; ++i)
    if (ntfs::le16(rec, p + name_at + 2 * i) != kWofStreamName[i]) return false;
  return true;
}

// Whether the attribute-list entry at `p` names the stream "WofCompressedData".
bool lists_wof_stream(std::span<const std::byte> list, size_t p, size_t length) {
  constexpr size_t kChars = sizeof(kWofStreamName) / sizeof(char16_t) - 1;
  if (ntfs::byte_at(list, p + 6) != kChars) return false;
  const uint8_t name_at = ntfs::byte_at(list, p + 7);
  if (!ntfs::fits(name_at, 2 * kChars, length)) return false;
  for (size_t i = 0; i < kChars; ++i)
    if (ntfs::le16(list, p + name_at + 2 * i) != kWofStreamName[i]) return false;
  return true;
}

// Back to a fresh record for the next one parsed into it, keeping the memory of its texts and lists: on a
// table of small files, making a new record and letting the old one go cost about as much as the parse.
void reset_keeping_memory(MftFileRecord& r) {
  r.name.clear();
  r.runs.clear();
  r.resident_data.reset();
  r.resident = false;
  r.record_number = 0;
  r.sequence = 0;
  r.parent = 0;
  r.base_record = 0;
  r.base_sequence = 0;
  r.size = 0;
  r.allocated_size = 0;
  r.initialized_size.reset();
  r.created = r.modified = r.accessed = 0;
  r.is_directory = r.deleted = r.compressed = r.encrypted = false;
  r.stream_compressed = false;
  r.compression_unit = 0;
  r.has_attribute_list = r.stream_head = r.pieces_joined = false;
  r.data_first_vcn = 0;
  r.run_pieces.clear();
  r.stream_conflict = false;
  r.data_pieces.clear();
  r.attribute_list_runs.clear();
  r.attribute_list_size = 0;
  r.named = r.data_attribute = r.runs_cut = false;
  r.attribute_count = 0;
  r.walk_ended = false;
  r.file_attributes = 0;
  r.has_reparse_point = r.reparse_value_known = false;
  r.reparse_tag = 0;
  r.reparse_value.clear();
  r.reparse_runs.clear();
  r.reparse_size = 0;
  r.wof_stream.clear();
}

// Takes one piece of a data stream (the attribute at `p`) into `r`'s stream fields: a resident value, or
// the sizes of a first piece and the runs of any piece. Inlined: every file's record comes through here.
[[gnu::always_inline]] inline void take_stream_piece(std::span<const std::byte> rec, size_t p, size_t length,
                                                     size_t limit, bool non_resident, uint16_t attr_flags,
                                                     const MftParseOptions& options, MftFileRecord& r,
                                                     StreamWalk& w) {
  if (!non_resident) {
    // A resident value holds the whole stream: beside any other piece of it, the record says twice what
    // the stream is.
    if (w.pieces != 0) {
      r.stream_conflict = true;
      return;
    }
    if (auto value = resident_value(rec, p, length, limit)) {
      ++w.pieces;
      if (options.copy_resident_data) r.resident_data.emplace(value->begin(), value->end());
      r.resident = true;
      r.stream_head = true;
      r.size = value->size();
    }
    return;
  }
  if (p + 64 > limit) return;
  const uint64_t first_vcn = ntfs::le64(rec, p + 16);
  const uint64_t last_vcn = ntfs::le64(rec, p + 24);
  if (r.resident || (first_vcn == 0 && r.stream_head)) {
    r.stream_conflict = true;
    return;
  }
  ++w.pieces;
  // Only the first piece of a stream (starting VCN 0) carries the stream's sizes.
  if (first_vcn == 0) {
    r.stream_head = true;
    r.size = ntfs::le64(rec, p + 48);
    r.allocated_size = ntfs::le64(rec, p + 40);
    r.initialized_size = ntfs::le64(rec, p + 56);
    r.stream_compressed = (attr_flags & 0x0001) != 0;
    r.compression_unit = ntfs::byte_at(rec, p + 34);
  }
  const uint16_t runs_at = ntfs::le16(rec, p + 32);
  if (r.runs.empty()) r.data_first_vcn = first_vcn;
  const size_t had = r.runs.size();
  if (runs_at < length) {
    auto runs = decode_data_runs(rec.subspan(p + runs_at, length - runs_at));
    if (r.runs.empty()) {
      r.runs = std::move(runs);
    } else {
      r.runs.insert(r.runs.end(), runs.begin(), runs.end());
    }
  }
  // The piece's header names the clusters [first, last] of the stream (last below first for an empty
  // stream); a run list that covers fewer was cut short.
  // Pieces are named only once a record holds a second one: most hold one, which `runs` is.
  const RunPiece piece{first_vcn, static_cast<uint32_t>(had), static_cast<uint32_t>(r.runs.size() - had)};
  if (w.nonresident_pieces == 1) r.run_pieces.push_back(w.first_piece);
  if (w.nonresident_pieces == 0) {
    w.first_piece = piece;
  } else {
    r.run_pieces.push_back(piece);
  }
  ++w.nonresident_pieces;
  if (static_cast<int64_t>(last_vcn) >= static_cast<int64_t>(first_vcn)) {
    const uint64_t named_clusters = last_vcn - first_vcn + 1;
    const std::span<const DataRun> own(r.runs.data() + had, r.runs.size() - had);
    r.runs_cut |= run_clusters(own) < named_clusters;
  }
}

}  // namespace

std::string decode_utf16_name(std::span<const std::byte> bytes) { return utf16le_to_utf8_lossy(bytes); }

int64_t ntfs_time_to_unix(uint64_t t) {
  if (t == 0) return 0;
  return static_cast<int64_t>(t / 10'000'000) - 11'644'473'600;
}

namespace {

// The entries of an attribute list that `wanted(type, at, length)` takes, in list order.
template <class Wanted>
std::vector<DataPieceRef> list_entries(std::span<const std::byte> value, Wanted wanted) {
  std::vector<DataPieceRef> pieces;
  size_t p = 0;
  while (p + 26 <= value.size()) {
    const uint32_t type = ntfs::le32(value, p);
    const uint16_t length = ntfs::le16(value, p + 4);
    if (length < 26 || length > value.size() - p) break;
    if (wanted(type, p, length))
      pieces.push_back({ntfs::le64(value, p + 8), ntfs::le64(value, p + 16) & 0x0000FFFFFFFFFFFFull});
    p += length;
  }
  return pieces;
}

}  // namespace

std::vector<DataPieceRef> parse_attribute_list(std::span<const std::byte> value) {
  // The unnamed stream's pieces, and where a system-compressed file keeps its reparse point and the pieces
  // of its compressed stream.
  return list_entries(value, [&](uint32_t type, size_t p, uint16_t length) {
    const uint8_t name_length = ntfs::byte_at(value, p + 6);
    return (type == kAttrData && (name_length == 0 || lists_wof_stream(value, p, length))) ||
           (type == kAttrReparsePoint && name_length == 0);
  });
}

std::vector<DataPieceRef> parse_attribute_list(std::span<const std::byte> value, uint32_t wanted) {
  return list_entries(value, [&](uint32_t type, size_t p, uint16_t) {
    return type == wanted && ntfs::byte_at(value, p + 6) == 0;
  });
}

Result<MftRecordHeader> parse_record_header(std::span<const std::byte> bytes) {
  if (bytes.size() < 48) return fail(CoreError::parse("MFT 記錄不足 48 bytes"));
  if (ntfs::le32(bytes, 0) != 0x454C4946) return fail(CoreError::parse("MFT 記錄沒有 FILE 標記"));
  MftRecordHeader h;
  h.usa_offset = ntfs::le16(bytes, 4);
  h.usa_count = ntfs::le16(bytes, 6);
  if (h.usa_count == 0 || !ntfs::fits(h.usa_offset, 2 * uint64_t{h.usa_count}, bytes.size())) {
    return fail(CoreError::parse("MFT 記錄的更新序列陣列超出記錄"));
  }
  h.sequence = ntfs::le16(bytes, 16);
  h.first_attribute = ntfs::le16(bytes, 20);
  h.flags = ntfs::le16(bytes, 22);
  h.used_size = ntfs::le32(bytes, 24);
  const uint64_t base = ntfs::le64(bytes, 32);
  h.base_record = base & 0x0000FFFFFFFFFFFFull;
  h.base_sequence = static_cast<uint16_t>(base >> 48);
  h.has_record_number = h.usa_offset >= 48;
  if (h.has_record_number) h.record_number = ntfs::le32(bytes, 44);
  return h;
}

Result<void> apply_fixups(std::span<std::byte> bytes, const MftRecordHeader& header) {
  // One saved pair per 512-byte block: an array of another length belongs to no record of this size (a
  // damaged header, or fix-ups taken for a sector size they do not follow).
  if (header.usa_count != bytes.size() / kFixupStride + 1) {
    return fail(CoreError::parse("MFT 記錄的更新序列數與記錄大小不符"));
  }
  const size_t a = header.usa_offset;
  const std::byte usn0 = bytes[a];
  const std::byte usn1 = bytes[a + 1];
  for (size_t i = 1; i < header.usa_count; ++i) {
    const size_t p = i * kFixupStride;
    if (bytes[p - 2] != usn0 || bytes[p - 1] != usn1) {
      return fail(CoreError::parse("MFT 記錄的更新序列號不符（寫入時中斷）"));
    }
    bytes[p - 2] = bytes[a + 2 * i];
    bytes[p - 1] = bytes[a + 2 * i + 1];
  }
  return {};
}

Result<std::optional<std::span<const std::byte>>> resident_attribute_value(std::span<std::byte> bytes,
                                                                           uint32_t type) {
  auto header = parse_record_header(bytes);
  if (!header) return fail(std::move(header).error());
  if (auto fixed = apply_fixups(bytes, *header); !fixed) return fail(std::move(fixed).error());
  const std::span<const std::byte> rec = bytes;
  const size_t limit = std::min<size_t>(rec.size(), header->used_size);
  size_t p = header->first_attribute;
  while (p + 16 <= limit) {
    const uint32_t t = ntfs::le32(rec, p);
    if (t == kAttrEnd) break;
    const uint32_t length = ntfs::le32(rec, p + 4);
    if (length < 16 || length > limit - p) return fail(CoreError::parse("MFT 記錄的屬性長度超出記錄"));
    if (t == type && ntfs::byte_at(rec, p + 8) == 0 && ntfs::byte_at(rec, p + 9) == 0) {
      auto value = resident_value(rec, p, length, p + length);
      if (!value) return fail(CoreError::parse("MFT 記錄的屬性值超出屬性"));
      return std::optional<std::span<const std::byte>>(*value);
    }
    p += length;
  }
  return std::optional<std::span<const std::byte>>();
}

std::optional<MftFileRecord> parse_mft_record(std::span<std::byte> bytes, uint64_t record_number) {
  std::optional<MftFileRecord> r(std::in_place);
  if (!parse_mft_record_into(bytes, record_number, *r)) r.reset();
  return r;
}

bool parse_mft_record_into(std::span<std::byte> bytes, uint64_t record_number, MftFileRecord& r,
                           const MftParseOptions& options) {
  auto header = parse_record_header(bytes);
  if (!header) return false;
  // A record numbered for another place is not the one that belongs here; mkntfs leaves the number 0 in the
  // records it keeps in reserve, which numbers none.
  if (header->has_record_number && header->record_number != 0 &&
      header->record_number != static_cast<uint32_t>(record_number))
    return false;
  if (!apply_fixups(bytes, *header)) return false;

  const std::span<const std::byte> rec = bytes;
  reset_keeping_memory(r);
  r.record_number = record_number;
  r.sequence = header->sequence;
  r.base_record = header->base_record;
  r.base_sequence = header->base_sequence;
  r.is_directory = (header->flags & kFlagDirectory) != 0;
  r.deleted = (header->flags & kFlagInUse) == 0;

  const size_t limit = std::min<size_t>(rec.size(), header->used_size);
  unsigned best_namespace = 255;
  StreamWalk unnamed;  // the unnamed data stream's pieces
  StreamWalk wof;      // the "WofCompressedData" stream's
  size_t p = header->first_attribute;
  while (p + 16 <= limit) {
    const uint32_t type = ntfs::le32(rec, p);
    if (type == kAttrEnd) {
      r.walk_ended = true;
      break;
    }
    const uint32_t length = ntfs::le32(rec, p + 4);
    if (length < 16 || length > limit - p) break;
    ++r.attribute_count;
    const bool non_resident = ntfs::byte_at(rec, p + 8) != 0;
    const uint8_t name_length = ntfs::byte_at(rec, p + 9);
    const uint16_t attr_flags = ntfs::le16(rec, p + 12);

    switch (type) {
      case kAttrAttributeList:
        r.has_attribute_list = true;
        if (!non_resident) {
          if (auto value = resident_value(rec, p, length, limit))
            r.data_pieces = parse_attribute_list(*value);
        } else if (p + 64 <= limit) {
          r.attribute_list_size = ntfs::le64(rec, p + 48);
          const uint16_t runs_at = ntfs::le16(rec, p + 32);
          if (runs_at < length)
            r.attribute_list_runs = decode_data_runs(rec.subspan(p + runs_at, length - runs_at));
        }
        break;
      case kAttrData: {
        r.data_attribute = true;
        r.compressed |= (attr_flags & 0x0001) != 0;
        r.encrypted |= (attr_flags & 0x4000) != 0;
        if (name_length == 0) {
          take_stream_piece(rec, p, length, limit, non_resident, attr_flags, options, r, unnamed);
        } else if (names_wof_stream(rec, p, length, name_length)) {
          // The stream's record starts as the file's, so that the traits of the record (its number, whether
          // it is deleted or carries a list) judge the stream too.
          if (r.wof_stream.empty()) {
            MftFileRecord& w = r.wof_stream.emplace_back();
            w.record_number = r.record_number;
          }
          take_stream_piece(rec, p, length, limit, non_resident, attr_flags, options, r.wof_stream.front(),
                            wof);
        }
        break;
      }
      case kAttrReparsePoint:
        if (name_length != 0 || r.has_reparse_point) break;
        r.has_reparse_point = true;
        if (!non_resident) {
          if (auto value = resident_value(rec, p, length, limit)) {
            r.reparse_value.assign(value->begin(), value->end());
            r.reparse_value_known = true;
            r.reparse_tag = value->size() >= 4 ? ntfs::le32(*value, 0) : 0;
          }
        } else if (p + 64 <= limit) {
          r.reparse_size = ntfs::le64(rec, p + 48);
          const uint16_t runs_at = ntfs::le16(rec, p + 32);
          if (runs_at < length) r.reparse_runs = decode_data_runs(rec.subspan(p + runs_at, length - runs_at));
        }
        break;
      case kAttrFileName: {
        if (non_resident) break;
        auto value = resident_value(rec, p, length, limit);
        if (!value || value->size() <= 65) break;
        const size_t chars = ntfs::byte_at(*value, 64);
        const unsigned name_space = ntfs::byte_at(*value, 65);
        if (value->size() < 66 + 2 * chars) break;
        if (name_space < best_namespace) {
          best_namespace = name_space;
          r.named = true;
          r.name.clear();
          append_utf16le_as_utf8(r.name, value->subspan(66, 2 * chars));
          r.parent = ntfs::le64(*value, 0) & 0x0000FFFFFFFFFFFFull;
        }
        break;
      }
      case kAttrStandardInformation: {
        if (non_resident) break;
        auto value = resident_value(rec, p, length, limit);
        if (!value || value->size() < 32) break;
        r.created = ntfs_time_to_unix(ntfs::le64(*value, 0));
        r.modified = ntfs_time_to_unix(ntfs::le64(*value, 8));
        r.accessed = ntfs_time_to_unix(ntfs::le64(*value, 24));
        if (value->size() >= 36) r.file_attributes = ntfs::le32(*value, 32);
        break;
      }
      default:
        break;
    }
    p += length;
  }
  // The end marker takes only the type's four bytes, which the loop above does not reach to when they are
  // the last bytes in use.
  if (!r.walk_ended) r.walk_ended = p + 4 <= limit && ntfs::le32(rec, p) == kAttrEnd;
  if (r.run_pieces.size() > 1) lay_out_pieces(r);
  if (!r.wof_stream.empty()) {
    MftFileRecord& w = r.wof_stream.front();
    if (w.run_pieces.size() > 1) lay_out_pieces(w);
    w.deleted = r.deleted;
    w.has_attribute_list = r.has_attribute_list;
    w.base_record = r.base_record;
    w.base_sequence = r.base_sequence;
    w.sequence = r.sequence;
  }
  if (!r.named) r.name = "[無名記錄 #" + std::to_string(r.record_number) + "]";
  return true;
}

bool extends_record(const MftFileRecord& base, const MftFileRecord& ext) {
  // A base record names no base at all; only the table's own extensions name record 0, with a sequence.
  const bool names_a_base = ext.base_record != 0 || ext.base_sequence != 0;
  if (!names_a_base || ext.base_record != base.record_number || ext.deleted != base.deleted) return false;
  if (ext.base_sequence == base.sequence) return true;
  // Freeing a record counts its sequence number on, skipping 0.
  const uint16_t before = base.sequence == 1 ? 0xFFFF : static_cast<uint16_t>(base.sequence - 1);
  return base.deleted && base.sequence != 0 && ext.base_sequence == before;
}

void join_stream_pieces(MftFileRecord& base, std::span<MftFileRecord> extensions) {
  struct Piece {
    uint64_t vcn;
    std::span<const DataRun> runs;
  };
  std::vector<Piece> pieces;
  pieces.reserve(extensions.size() + 1 + base.run_pieces.size());
  // Each piece a record holds goes where its own first cluster says.
  auto add_pieces = [&pieces](const MftFileRecord& r) {
    if (r.run_pieces.empty()) {
      if (!r.runs.empty()) pieces.push_back({r.data_first_vcn, r.runs});
      return;
    }
    for (const RunPiece& p : r.run_pieces)
      pieces.push_back({p.first_vcn, std::span(r.runs).subspan(p.first_run, p.run_count)});
  };
  add_pieces(base);
  for (MftFileRecord& ext : extensions) {
    base.data_attribute |= ext.data_attribute;
    base.compressed |= ext.compressed;
    base.encrypted |= ext.encrypted;
    base.runs_cut |= ext.runs_cut;
    base.stream_conflict |= ext.stream_conflict;
    if (ext.stream_head && !base.stream_head) {
      base.stream_head = true;
      base.size = ext.size;
      base.allocated_size = ext.allocated_size;
      base.initialized_size = ext.initialized_size;
      base.stream_compressed = ext.stream_compressed;
      base.compression_unit = ext.compression_unit;
      base.resident = ext.resident;
      if (ext.resident_data) base.resident_data = std::move(ext.resident_data);
    }
    add_pieces(ext);
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.vcn < b.vcn; });
  std::vector<DataRun> runs;
  uint64_t covered = 0;
  for (const Piece& p : pieces) {
    if (p.vcn < covered) {  // overlaps what earlier pieces cover: damaged
      base.stream_conflict = true;
      continue;
    }
    if (p.vcn > covered) runs.push_back({DataRun::kMissing, 0, p.vcn - covered});
    runs.insert(runs.end(), p.runs.begin(), p.runs.end());
    covered = p.vcn + run_clusters(p.runs);
    if (covered < p.vcn) break;  // wrapped around
  }
  base.runs = std::move(runs);
  base.run_pieces.clear();
  base.data_first_vcn = 0;
  base.pieces_joined = true;

  // What else NTFS may have moved out of a full base record: the reparse point, and the pieces of the
  // stream that holds a system-compressed file's bytes, joined the same way.
  std::vector<MftFileRecord> wof_pieces;
  bool wof = !base.wof_stream.empty();
  for (MftFileRecord& ext : extensions) {
    if (ext.has_reparse_point && !base.has_reparse_point) {
      base.has_reparse_point = true;
      base.reparse_value_known = ext.reparse_value_known;
      base.reparse_tag = ext.reparse_tag;
      base.reparse_value = std::move(ext.reparse_value);
      base.reparse_runs = std::move(ext.reparse_runs);
      base.reparse_size = ext.reparse_size;
    }
    if (!ext.wof_stream.empty()) {
      wof = true;
      wof_pieces.push_back(std::move(ext.wof_stream.front()));
    }
  }
  if (wof) {
    if (base.wof_stream.empty()) {
      MftFileRecord& w = base.wof_stream.emplace_back();
      w.record_number = base.record_number;
      w.deleted = base.deleted;
      w.sequence = base.sequence;
    }
    base.wof_stream.front().has_attribute_list = true;
    join_stream_pieces(base.wof_stream.front(), wof_pieces);
  }
}

StreamExtent stream_extent(const MftFileRecord& r, std::span<const DataRun> runs, uint32_t bytes_per_cluster,
                           uint64_t cluster_count) {
  StreamExtent e;
  if (r.resident || r.resident_data) {
    e.length = r.resident_data ? std::min<uint64_t>(r.size, r.resident_data->size()) : r.size;
    // A stream kept in the record that also has runs, or states more than the record holds, is damaged.
    e.damaged = e.length < r.size || !runs.empty() || r.stream_conflict;
    return e;
  }
  if (bytes_per_cluster == 0) return e;
  // What the runs reach, sparse stretches included (a legal sparse file may be larger than its volume), up to
  // the first allocated run that lies outside the volume: the list is damaged from there on.
  uint64_t clusters = 0;
  bool outside = false;
  bool missing = false;
  for (const DataRun& run : runs) {
    if (run.allocated() && (run.cluster >= cluster_count || run.count > cluster_count - run.cluster)) {
      outside = true;
      break;
    }
    missing |= run.kind == DataRun::kMissing;
    clusters = ntfs::saturating_add(clusters, run.count);
  }
  const uint64_t covered = ntfs::saturating_mul(clusters, bytes_per_cluster);
  const uint64_t stated = r.size;
  const uint64_t volume = ntfs::saturating_mul(cluster_count, bytes_per_cluster);
  // Past the runs (a list cut short, pieces lost with their extension records, a size field damaged), the
  // stated size is believed as far as the allocation backs it, and only when what the runs lack of the
  // allocation would fit on the volume: the rest is then given back as counted zeros, so that the file shows
  // as incomplete. A larger figure is a damaged field and must not reach a required space or a total.
  uint64_t reach = covered;
  if (r.allocated_size > covered && r.allocated_size - covered <= volume) reach = r.allocated_size;
  e.length = std::min(stated, reach);
  // A record without an attribute list holds all its runs: when they stop short, part of the file is lost.
  e.damaged = e.length < stated || stated > r.allocated_size || r.runs_cut || outside || missing ||
              r.stream_conflict || ((!r.has_attribute_list || r.pieces_joined) && covered < e.length);
  return e;
}

}  // namespace velmora
