#include "mft/ntfs_volume.h"

#include "mft/mft_confirm.h"

#include "ntfs/ntfs_bytes.h"
#include "ntfs/ntfs_lznt1.h"
#include "util/saturating.h"

#include "platform/page_memory.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace velmora {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// A file's data is read in pieces of this size, so one damaged stretch costs at most one piece's fallback.
constexpr uint64_t kDataPiece = 4 * 1024 * 1024;

const char kNoTableRuns[] = "$MFT 自描述記錄沒有 Data Run — 此磁碟區的 MFT 已嚴重損毀，請改用深層掃描";

// The volume's size in bytes: what its boot sector states, never more than what the disk holds past the
// volume's start (when the disk's size is known).
uint64_t volume_bytes(const NtfsBootSector& bs, const DiskSource& source) {
  uint64_t bytes = bs.total_sectors != 0 ? saturating_mul(bs.total_sectors, bs.bytes_per_sector) : kMaxU64;
  if (source.size_bytes > bs.starting_offset) bytes = std::min(bytes, source.size_bytes - bs.starting_offset);
  return bytes;
}

// The whole sectors covering [offset, offset + length), read into a buffer the calling thread keeps from one
// chunk to the next: a fresh mapping for every chunk costs a page fault per page, which on a cached volume
// takes many times longer than the copy itself. The bytes stay valid until the thread's next chunk read.
// Table chunks and single reads (a record, a piece of a file's data) each keep a buffer of their own: a piece
// of data may be read while the records of a chunk are still being handed out.
enum class Scratch { Chunk, Piece };

Result<AlignedBuffer*> chunk_scratch(uint64_t read_length, Scratch which = Scratch::Chunk) {
  thread_local AlignedBuffer chunk, piece;
  AlignedBuffer& scratch = which == Scratch::Chunk ? chunk : piece;
  if (scratch.capacity() < read_length) {
    // Rounded up to whole huge pages from 1 MiB on: a scan's first chunk then faults the buffer in a few
    // large pages instead of 4 KiB at a time.
    auto block = AlignedBuffer::allocate(platform::page_block_size(static_cast<size_t>(read_length)));
    if (!block) return fail(std::move(block).error());
    scratch = std::move(*block);
  }
  return &scratch;
}

Result<std::span<std::byte>> read_chunk_reusing(DiskSource& source, uint64_t offset, uint64_t length,
                                                Scratch which = Scratch::Chunk) {
  const uint32_t ss = std::max<uint32_t>(source.sector_size, 512);
  const uint64_t lead_in = offset % ss;
  const uint64_t read_length = (lead_in + length + ss - 1) / ss * ss;
  auto scratch = chunk_scratch(read_length, which);
  if (!scratch) return fail(std::move(scratch).error());
  AlignedBuffer& buf = **scratch;
  auto got = read_at(source.handle, ss, offset - lead_in, read_length, buf.data(), buf.capacity());
  if (!got) return fail(std::move(got).error());
  const uint64_t have = *got > lead_in ? std::min<uint64_t>(*got - lead_in, length) : 0;
  return std::span<std::byte>(buf.data() + lead_in, static_cast<size_t>(have));
}

// The same bytes after the one read of them failed or came back short, taken sector by sector into the same
// buffer so that only the unreadable sectors are lost: those are zero-filled and their LBAs appended to
// `bad`. The table lies inside the volume, so a sector that comes back short is one the disk did not give: it
// counts as unreadable like a failed one.
Result<std::span<std::byte>> read_chunk_by_sector(DiskSource& source, uint64_t offset, uint64_t length,
                                                  std::vector<uint64_t>& bad) {
  const uint32_t ss = std::max<uint32_t>(source.sector_size, 512);
  const uint64_t lead_in = offset % ss;
  const uint64_t first_lba = offset / ss;
  const uint64_t sectors = (lead_in + length + ss - 1) / ss;
  auto scratch = chunk_scratch(sectors * ss);
  if (!scratch) return fail(std::move(scratch).error());
  AlignedBuffer& buf = **scratch;
  uint64_t have = 0;
  for (uint64_t j = 0; j < sectors; ++j) {
    std::byte* at = buf.data() + j * ss;
    auto got = read_at(source.handle, ss, (first_lba + j) * ss, ss, at, ss);
    if (!got || *got < ss) {
      std::memset(at, 0, ss);
      bad.push_back(first_lba + j);
    }
    have = (j + 1) * ss;
  }
  const uint64_t bytes = have > lead_in ? std::min<uint64_t>(have - lead_in, length) : 0;
  return std::span<std::byte>(buf.data() + lead_in, static_cast<size_t>(bytes));
}

// Whether any of `bad` (ascending LBAs) lies under the disk bytes [offset, offset + length).
bool touches_bad_sector(std::span<const uint64_t> bad, uint64_t offset, uint64_t length, uint32_t ss) {
  const uint64_t first = offset / ss;
  const uint64_t last = (offset + length - 1) / ss;
  auto it = std::lower_bound(bad.begin(), bad.end(), first);
  return it != bad.end() && *it <= last;
}

// Reads the sectors under [offset, offset + length) one by one after a read of them failed or came back
// short, appending the LBAs that stay unreadable (or short) to `bad`.
void note_bad_sectors(DiskSource& source, uint64_t offset, uint64_t length, std::vector<uint64_t>& bad) {
  if (length == 0) return;
  const uint32_t ss = std::max<uint32_t>(source.sector_size, 512);
  for (uint64_t lba = offset / ss; lba <= (offset + length - 1) / ss; ++lba) {
    auto one = read_sectors(source, lba, 1);
    if (!one || one->len() < ss) bad.push_back(lba);
  }
}

// Whether bytes of the table that do not parse as a record held one: the slot carries the record signature,
// or the table's bitmap marks it in use. A free slot of other bytes (never used, or old bytes) held no file.
bool held_a_record(const NtfsVolume& v, uint64_t record_number, std::span<const std::byte> bytes) {
  static constexpr char kSignature[] = {'F', 'I', 'L', 'E'};
  const bool signed_record =
      bytes.size() >= 4 && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
  return signed_record || v.bitmap_in_use(record_number);
}

// A record that parsed but whose attribute walk broke off before the end marker while it is in use: what
// it names may be wrong or missing.
bool walk_broken(const MftFileRecord& r) { return !r.deleted && !r.walk_ended; }

// Where byte `pos` of the table lies.
std::optional<MftRecordPlace> locate_table_byte(const NtfsVolume& v, uint64_t pos) {
  uint64_t begin = 0;
  for (const DataRun& r : v.runs) {
    const uint64_t run_bytes = r.count * v.bytes_per_cluster;  // runs were bounded by the volume's size
    if (pos - begin < run_bytes) {
      MftRecordPlace place;
      place.allocated = r.allocated();
      place.contiguous_bytes = run_bytes - (pos - begin);
      if (place.allocated)
        place.disk_offset = v.starting_offset + r.cluster * v.bytes_per_cluster + (pos - begin);
      return place;
    }
    begin += run_bytes;
  }
  return std::nullopt;
}

// Bytes of [a, a + len) that lie inside the sector `lba`.
uint64_t overlap(uint64_t a, uint64_t len, uint64_t lba, uint32_t ss) {
  const uint64_t s0 = lba * ss;
  const uint64_t lo = std::max(a, s0);
  const uint64_t hi = std::min(a + len, s0 + ss);
  return hi > lo ? hi - lo : 0;
}

// Appends `len` bytes of the disk from `offset`, zeros where sectors cannot be read. Returns the bytes that
// had to be zero-filled.
uint64_t append_disk_bytes(DiskSource& source, uint64_t offset, uint64_t len, std::vector<std::byte>& out,
                           std::optional<CoreError>* error = nullptr) {
  uint64_t zero_filled = 0;
  while (len > 0) {
    const uint64_t piece = std::min(len, kDataPiece);
    const size_t at = out.size();
    if (auto got = read_chunk_reusing(source, offset, piece, Scratch::Piece))
      out.insert(out.end(), got->begin(), got->end());
    if (out.size() - at < piece) {
      // The read failed or came back short: take what each sector still gives, zeros for the rest.
      out.resize(at);
      const uint32_t ss = std::max<uint32_t>(source.sector_size, 512);
      const uint64_t lba = offset / ss;
      const uint64_t skip = offset % ss;
      const auto count = static_cast<uint32_t>((skip + piece + ss - 1) / ss);
      TolerantRead t = read_sectors_tolerant(source, lba, count);
      if (error != nullptr && t.error) *error = t.error;
      const uint64_t have =
          t.sector_data.size() > skip ? std::min<uint64_t>(piece, t.sector_data.size() - skip) : 0;
      out.insert(out.end(), t.sector_data.begin() + static_cast<std::ptrdiff_t>(skip),
                 t.sector_data.begin() + static_cast<std::ptrdiff_t>(skip + have));
      out.resize(at + piece, std::byte{0});
      zero_filled += piece - have;
      for (uint64_t bad : t.bad_sectors) zero_filled += overlap(offset, have, bad, ss);
    }
    offset += piece;
    len -= piece;
  }
  return zero_filled;
}

constexpr uint32_t kMissing = DataRun::kMissing;

// A record as its bytes stand, without gathering the pieces its attribute list names. With `bad`, a failed
// read also appends the LBAs of the record's sectors that cannot be read.
Result<std::optional<MftFileRecord>> read_record_as_stored(NtfsVolume& volume, uint64_t record_number,
                                                           std::vector<uint64_t>* bad = nullptr,
                                                           bool* damaged = nullptr);
// The bytes of record `record_number` as they lie in the table (fix-ups not applied); nothing when it cannot
// be located, lies in a sparse run or came back short.
Result<std::optional<std::vector<std::byte>>> read_record_bytes(NtfsVolume& volume, uint64_t record_number,
                                                                std::vector<uint64_t>* bad = nullptr);
// NTFS never lets an attribute list grow beyond 256 KiB.
constexpr uint64_t kMaxAttributeList = 256 * 1024;

// The first `size` bytes of a non-resident value laid out by `runs`, holes as zeros. With `whole`, false
// when some of it could not be read.
std::vector<std::byte> read_runs_value(NtfsVolume& v, std::span<const DataRun> runs, uint64_t size,
                                       bool* whole = nullptr) {
  std::vector<std::byte> list;
  list.reserve(static_cast<size_t>(size));
  uint64_t zero_filled = 0;
  for (const DataRun& r : runs_within_volume(runs, v.cluster_count)) {
    if (list.size() >= size) break;
    const uint64_t piece = std::min<uint64_t>(size - list.size(), r.count * v.bytes_per_cluster);
    if (!r.allocated()) {
      list.resize(list.size() + piece, std::byte{0});
    } else {
      zero_filled +=
          append_disk_bytes(*v.source, v.starting_offset + r.cluster * v.bytes_per_cluster, piece, list);
    }
  }
  if (whole) *whole = zero_filled == 0 && list.size() == size;
  return list;
}

// The value of a non-resident attribute list laid out by `runs`, at most kMaxAttributeList bytes of `size`.
std::vector<std::byte> read_attribute_list(NtfsVolume& v, std::span<const DataRun> runs, uint64_t size,
                                           bool* whole = nullptr) {
  return read_runs_value(v, runs, std::min(size, kMaxAttributeList), whole);
}

// Where the first attribute of `type` begins in the fixed-up record `record`, and its length; with
// `unnamed`, the first without a name. Nothing when the record has none.
std::optional<std::pair<size_t, uint32_t>> find_attribute(std::span<const std::byte> record, uint32_t type,
                                                          bool unnamed) {
  if (record.size() < 48) return std::nullopt;
  const size_t limit = std::min<size_t>(record.size(), ntfs::le32(record, 24));
  for (size_t p = ntfs::le16(record, 20); p + 16 <= limit;) {
    const uint32_t at_type = ntfs::le32(record, p);
    const uint32_t length = ntfs::le32(record, p + 4);
    if (at_type == kAttrEnd || length < 16 || length > limit - p) break;
    if (at_type == type && (!unnamed || ntfs::byte_at(record, p + 9) == 0)) return std::pair{p, length};
    p += length;
  }
  return std::nullopt;
}

// The extension records that the attribute list of `rec` names for pieces of its unnamed stream and that
// continue it (extends_record), in list order, each read once.
std::vector<MftFileRecord> stream_extensions(NtfsVolume& v, const MftFileRecord& rec) {
  std::vector<MftFileRecord> out;
  std::vector<DataPieceRef> refs = rec.data_pieces;
  if (refs.empty() && !rec.attribute_list_runs.empty())
    refs = parse_attribute_list(read_attribute_list(v, rec.attribute_list_runs, rec.attribute_list_size));
  std::vector<uint64_t> taken = {rec.record_number};
  for (const DataPieceRef& ref : refs) {
    if (out.size() >= kMaxDataPieces) break;
    if (std::find(taken.begin(), taken.end(), ref.record) != taken.end()) continue;
    taken.push_back(ref.record);
    auto other = read_record_as_stored(v, ref.record);
    if (!other || !other->has_value()) continue;
    // A record reused by another file since no longer continues this one.
    if (extends_record(rec, **other)) out.push_back(std::move(**other));
  }
  return out;
}

// Appends bytes [offset, end) of a stream laid out by `runs` to `d`. Sparse stretches are zeros; stretches
// that cannot be read (failed sectors, runs outside the volume, pieces no record describes, and the part of
// the stated size that no run covers) are zeros counted in `unreadable_bytes`.
void append_stream(NtfsVolume& volume, std::span<const DataRun> runs, uint64_t offset, uint64_t end,
                   NtfsFileData& d) {
  if (offset >= end) return;
  const uint64_t bpc = volume.bytes_per_cluster;
  const size_t start = d.bytes.size();
  uint64_t run_begin = 0;  // stream position of the run's first byte
  for (const DataRun& r : runs) {
    if (run_begin >= end) break;
    const uint64_t run_bytes = saturating_mul(r.count, bpc);
    const uint64_t run_end = run_bytes > kMaxU64 - run_begin ? kMaxU64 : run_begin + run_bytes;
    const uint64_t lo = std::max(offset, run_begin);
    const uint64_t hi = std::min(end, run_end);
    if (lo < hi) {
      const uint64_t piece = hi - lo;
      const bool inside = r.cluster < volume.cluster_count && r.count <= volume.cluster_count - r.cluster;
      if (r.kind == DataRun::kSparse) {
        d.bytes.resize(d.bytes.size() + piece, std::byte{0});
      } else if (r.kind == DataRun::kReused) {
        d.bytes.resize(d.bytes.size() + piece, std::byte{0});
        d.unreadable_bytes += piece;
        d.reused_bytes += piece;
      } else if (r.kind == kMissing || !inside) {
        d.bytes.resize(d.bytes.size() + piece, std::byte{0});
        d.unreadable_bytes += piece;
      } else {
        const uint64_t at = volume.starting_offset + r.cluster * bpc + (lo - run_begin);
        d.unreadable_bytes += append_disk_bytes(*volume.source, at, piece, d.bytes, &d.read_error);
      }
    }
    run_begin = run_end;
  }
  const uint64_t wanted = end - offset;
  if (d.bytes.size() - start < wanted) {
    d.unreadable_bytes += wanted - (d.bytes.size() - start);
    d.bytes.resize(start + static_cast<size_t>(wanted), std::byte{0});
  }
}

// The largest compression unit read: NTFS itself only ever writes units of 16 clusters of at most 4 KiB.
constexpr uint64_t kMaxUnitBytes = 1024 * 1024;

// Bytes of a compression unit, or 0 for a unit that cannot be decoded: NTFS compresses only on clusters of
// at most 4 KiB, and a unit holds whole LZNT1 chunks.
uint64_t compression_unit_bytes(const NtfsVolume& volume, uint8_t unit_shift) {
  const uint64_t bpc = volume.bytes_per_cluster;
  if (bpc == 0 || bpc > kLznt1ChunkBytes || unit_shift == 0 || unit_shift > 20) return 0;
  const uint64_t bytes = bpc << unit_shift;
  if (bytes > kMaxUnitBytes || bytes % kLznt1ChunkBytes != 0) return 0;
  return bytes;
}

// Walks a stream's runs one compression unit after the other, handing out the pieces of each unit.
class UnitWalk {
 public:
  UnitWalk(std::span<const DataRun> runs, uint64_t unit_clusters) : runs_(runs), unit_(unit_clusters) {}

  // The runs of unit `u` (units asked for in rising order), cut to the unit; the clusters of the unit past
  // the last run come as one DataRun::kMissing piece.
  void pieces_of(uint64_t u, std::vector<DataRun>& out) {
    out.clear();
    const uint64_t first = u * unit_;
    const uint64_t last = first + unit_;  // one past
    // Counts from the disk may be anything: sums saturate, and a cluster past the end lies outside the
    // volume.
    while (index_ < runs_.size() && saturating_add(run_first_, runs_[index_].count) <= first) {
      run_first_ += runs_[index_].count;
      ++index_;
    }
    uint64_t vcn = first;
    for (size_t i = index_, at = run_first_; i < runs_.size() && vcn < last;
         at = saturating_add(at, runs_[i].count), ++i) {
      const DataRun& r = runs_[i];
      const uint64_t to = std::min(last, saturating_add(at, r.count));
      if (to <= vcn) continue;
      DataRun piece = r;
      if (piece.allocated() || piece.kind == DataRun::kReused)
        piece.cluster = saturating_add(r.cluster, vcn - at);
      piece.count = to - vcn;
      out.push_back(piece);
      vcn = to;
    }
    if (vcn < last) out.push_back({kMissing, 0, last - vcn});
  }

 private:
  std::span<const DataRun> runs_;
  uint64_t unit_;
  size_t index_ = 0;
  uint64_t run_first_ = 0;  // first cluster of runs_[index_]
};

// What a compressed stream's unit holds, from its pieces: clusters on the disk, then possibly sparse ones.
enum class UnitKind {
  Plain,       // every cluster on the disk: the unit is stored as it is
  Compressed,  // clusters on the disk, then sparse ones to the unit's end: LZNT1 data in the first ones
  Sparse,      // no cluster on the disk: zeros
  Unknown,     // a piece no record describes, or a layout NTFS does not write: the unit cannot be told
  Reused,      // compressed, and some of its clusters another file took since: it cannot be decoded
};

UnitKind unit_kind(std::span<const DataRun> pieces) {
  bool sparse_seen = false;
  bool stored_seen = false;
  bool reused_seen = false;
  for (const DataRun& p : pieces) {
    if (p.kind == kMissing) return UnitKind::Unknown;
    if (p.kind == DataRun::kSparse) {
      sparse_seen = true;
    } else {
      if (sparse_seen) return UnitKind::Unknown;
      stored_seen = true;
      reused_seen |= p.kind == DataRun::kReused;
    }
  }
  // A plain unit loses only its taken clusters; a compressed one cannot be decoded without all of them.
  if (!sparse_seen) return UnitKind::Plain;
  if (!stored_seen) return UnitKind::Sparse;
  return reused_seen ? UnitKind::Reused : UnitKind::Compressed;
}

// Appends bytes [offset, end) of an NTFS-compressed stream to `d`, each unit it touches decoded whole. A unit
// that cannot be read whole, does not decode, or cannot be told compressed from plain gives zeros counted in
// `unreadable_bytes`, as does the whole stretch when the unit size is one that cannot be decoded.
void append_compressed_stream(NtfsVolume& volume, std::span<const DataRun> runs, uint8_t unit_shift,
                              uint64_t offset, uint64_t end, NtfsFileData& d) {
  if (offset >= end) return;
  const uint64_t unit_bytes = compression_unit_bytes(volume, unit_shift);
  if (unit_bytes == 0) {
    d.bytes.resize(d.bytes.size() + static_cast<size_t>(end - offset), std::byte{0});
    d.unreadable_bytes += end - offset;
    return;
  }
  const uint64_t bpc = volume.bytes_per_cluster;
  UnitWalk walk(runs, unit_bytes / bpc);
  std::vector<DataRun> pieces;
  std::vector<std::byte> packed;
  std::vector<std::byte> unpacked;
  // Plain units in a row are read together, their pieces joined where they continue on the disk, so that
  // they cost the reads of a stream without compression.
  std::vector<DataRun> plain;
  uint64_t plain_at = 0;  // stream position of the first plain unit's first byte
  uint64_t plain_from = 0, plain_to = 0;
  auto flush_plain = [&] {
    if (plain.empty()) return;
    append_stream(volume, plain, plain_from - plain_at, plain_to - plain_at, d);
    plain.clear();
  };
  for (uint64_t unit_at = offset - offset % unit_bytes, hi = 0; unit_at < end; unit_at = hi) {
    const uint64_t lo = std::max(offset, unit_at);
    hi = std::min(end, saturating_add(unit_at, unit_bytes));
    walk.pieces_of(unit_at / unit_bytes, pieces);
    const UnitKind kind = unit_kind(pieces);
    if (kind == UnitKind::Plain) {
      if (plain.empty()) {
        plain_at = unit_at;
        plain_from = lo;
      }
      for (const DataRun& p : pieces) {
        if (!plain.empty() && plain.back().kind == p.kind &&
            plain.back().cluster + plain.back().count == p.cluster) {
          plain.back().count += p.count;
        } else {
          plain.push_back(p);
        }
      }
      plain_to = hi;
      continue;
    }
    flush_plain();
    const size_t at = d.bytes.size();
    d.bytes.resize(at + static_cast<size_t>(hi - lo), std::byte{0});
    if (kind == UnitKind::Sparse) continue;
    if (kind == UnitKind::Reused) {
      d.unreadable_bytes += hi - lo;
      d.reused_bytes += hi - lo;
      continue;
    }
    bool whole = kind == UnitKind::Compressed;
    packed.clear();
    for (const DataRun& p : pieces) {
      if (!whole || p.kind == DataRun::kSparse) break;
      if (p.cluster >= volume.cluster_count || p.count > volume.cluster_count - p.cluster) {
        whole = false;
        break;
      }
      const uint64_t disk_at = volume.starting_offset + p.cluster * bpc;
      whole = append_disk_bytes(*volume.source, disk_at, p.count * bpc, packed) == 0;
    }
    // Only the unit's chunks up to the end of the stretch are decoded.
    const uint64_t needed = hi - unit_at;
    unpacked.resize(
        static_cast<size_t>((needed + kLznt1ChunkBytes - 1) / kLznt1ChunkBytes * kLznt1ChunkBytes));
    if (whole && lznt1_decompress(packed, unpacked)) {
      std::copy(unpacked.begin() + static_cast<std::ptrdiff_t>(lo - unit_at),
                unpacked.begin() + static_cast<std::ptrdiff_t>(needed),
                d.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      d.unreadable_bytes += hi - lo;
    }
  }
  flush_plain();
}

// Bytes [offset, end) of the record's unnamed stream laid out by `runs`, decoded when NTFS compressed it.
// Past the initialized size the clusters hold whatever was there before: NTFS gives zeros, and so does this.
NtfsFileData read_data(NtfsVolume& volume, const MftFileRecord& record, std::span<const DataRun> runs,
                       uint64_t offset, uint64_t end) {
  NtfsFileData d;
  if (offset >= end) return d;
  d.bytes.reserve(static_cast<size_t>(end - offset));
  const uint64_t valid = std::clamp(record.initialized_size.value_or(end), offset, end);
  if (!record.stream_compressed) {
    append_stream(volume, runs, offset, valid, d);
  } else {
    append_compressed_stream(volume, runs, record.compression_unit, offset, valid, d);
  }
  d.bytes.resize(static_cast<size_t>(end - offset), std::byte{0});
  return d;
}

// The table's bitmap of records in use, from the unnamed bitmap attribute of record 0 (`record`: its fixed-up
// bytes), at most one bit per record of the table. Empty when the record names none or any of it cannot be
// read: a bitmap known only in part would tell free slots from used ones wrongly.
std::vector<uint8_t> read_record_bitmap(NtfsVolume& v, std::span<const std::byte> record,
                                        const MftFileRecord& table) {
  std::vector<uint8_t> out;
  const auto found = find_attribute(record, kAttrBitmap, true);
  if (!found) return out;
  const auto [p, length] = *found;
  // As far as the table's stated size or runs reach, never past what the volume could hold: set bits past
  // the records the scan reads tell of records cut off.
  const uint64_t stated = std::max(table.size, saturating_mul(run_clusters(table.runs), v.bytes_per_cluster));
  const uint64_t reach = std::min(stated, saturating_mul(v.cluster_count, v.bytes_per_cluster));
  const uint64_t wanted = (reach / v.record_size + 7) / 8;
  std::vector<std::byte> bytes;
  if (ntfs::byte_at(record, p + 8) == 0) {
    const uint32_t value_length = ntfs::le32(record, p + 16);
    const uint16_t value_offset = ntfs::le16(record, p + 20);
    if (value_offset > length || value_length > length - value_offset) return out;
    const auto value = record.subspan(p + value_offset, std::min<uint64_t>(value_length, wanted));
    bytes.assign(value.begin(), value.end());
  } else {
    const size_t limit = std::min<size_t>(record.size(), ntfs::le32(record, 24));
    if (p + 64 > limit) return out;
    const uint16_t runs_at = ntfs::le16(record, p + 32);
    if (runs_at >= length) return out;
    const auto runs = decode_data_runs(record.subspan(p + runs_at, length - runs_at));
    bool whole = false;
    bytes = read_runs_value(v, runs, std::min<uint64_t>(ntfs::le64(record, p + 48), wanted), &whole);
    if (!whole) return out;
  }
  out.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace

namespace {

// The value of the attribute list that the fixed-up record `record` carries, resident or not; empty when it
// carries none. `whole` is false when some of it could not be read.
std::vector<std::byte> record_attribute_list(NtfsVolume& v, std::span<const std::byte> record, bool& whole) {
  whole = true;
  const auto found = find_attribute(record, kAttrAttributeList, false);
  if (!found) return {};
  const auto [p, length] = *found;
  whole = false;
  if (ntfs::byte_at(record, p + 8) == 0) {
    if (length < 24) return {};
    const uint32_t value_length = ntfs::le32(record, p + 16);
    const uint16_t value_offset = ntfs::le16(record, p + 20);
    if (value_offset > length || value_length > length - value_offset) return {};
    whole = true;
    const auto value = record.subspan(p + value_offset, value_length);
    return {value.begin(), value.end()};
  }
  if (length < 64) return {};
  const uint16_t runs_at = ntfs::le16(record, p + 32);
  if (runs_at >= length) return {};
  const auto runs = decode_data_runs(record.subspan(p + runs_at, length - runs_at));
  return read_attribute_list(v, runs, ntfs::le64(record, p + 48), &whole);
}

// Record 0 with an attribute list: the table's runs go on in the extension records it names, which NTFS keeps
// among the table's first records, inside the stretch record 0 itself describes. Each piece taken makes more
// of the table known, so a record that no piece known so far locates is tried again once a piece is added;
// what cannot be used is told in `check`. `zero` becomes record 0 joined with its pieces
// (join_stream_pieces), with DataRun::kMissing where no piece describes the table; `bitmap_home` gets the
// fixed-up bytes of the extension record that holds the table's bitmap when record 0 does not.
void gather_table_pieces(NtfsVolume& v, MftFileRecord& zero, std::span<const std::byte> zero_bytes,
                         TableCheck& check, std::vector<std::byte>& bitmap_home) {
  bool whole = true;
  const std::vector<std::byte> list = record_attribute_list(v, zero_bytes, whole);
  const std::vector<DataPieceRef> data = parse_attribute_list(list, kAttrData);
  const std::vector<DataPieceRef> bitmap = parse_attribute_list(list, kAttrBitmap);
  if (!whole || data.empty()) check.attribute_list_unreadable = true;
  std::vector<uint64_t> pending;
  auto want = [&pending](uint64_t n) {
    if (n != 0 && pending.size() < kMaxDataPieces &&
        std::find(pending.begin(), pending.end(), n) == pending.end())
      pending.push_back(n);
  };
  for (const DataPieceRef& ref : data) want(ref.record);
  // The bitmap's first piece; a bitmap that goes on in further pieces is not read (read_record_bitmap).
  const std::optional<uint64_t> bitmap_record =
      bitmap.empty() || bitmap.front().record == 0 ? std::nullopt : std::optional(bitmap.front().record);
  if (bitmap_record) want(*bitmap_record);

  const MftFileRecord base = zero;
  std::vector<MftFileRecord> pieces;
  for (bool added = true; added && !pending.empty();) {
    added = false;
    for (auto it = pending.begin(); it != pending.end();) {
      const uint64_t n = *it;
      const auto place = locate_mft_record(v, n);
      if (!place || !place->allocated) {
        ++it;  // a piece found later may locate it
        continue;
      }
      it = pending.erase(it);
      auto bytes = read_record_bytes(v, n);
      std::optional<MftFileRecord> r;
      if (bytes && bytes->has_value()) r = parse_mft_record(**bytes, n);  // fixes the bytes up in place
      if (!r) {
        check.unreadable_extensions.push_back(n);
        continue;
      }
      if (!extends_record(base, *r)) {
        check.foreign_extensions.push_back(n);
        continue;
      }
      if (bitmap_record && n == *bitmap_record) bitmap_home = std::move(**bytes);
      if (!r->runs.empty()) {
        pieces.push_back(std::move(*r));
        added = true;
      }
    }
    if (added) {
      zero = base;
      join_stream_pieces(zero, pieces);
      v.runs = runs_within_volume(zero.runs, v.cluster_count);
    }
  }
  // A table that its pieces describe only in part goes on, up to its stated size, where no piece tells.
  const uint64_t described = saturating_mul(run_clusters(zero.runs), v.bytes_per_cluster);
  if (described < zero.size) {
    zero.runs.push_back(
        {DataRun::kMissing, 0, (zero.size - described + v.bytes_per_cluster - 1) / v.bytes_per_cluster});
    v.runs = runs_within_volume(zero.runs, v.cluster_count);
  }
  // Left: records that lie where no piece describes the table, the one that would locate them among them.
  check.unreadable_extensions.insert(check.unreadable_extensions.end(), pending.begin(), pending.end());
  std::sort(check.unreadable_extensions.begin(), check.unreadable_extensions.end());
  check.pieces_overlap = zero.stream_conflict && !base.stream_conflict;
}

// The copy of the boot sector that NTFS keeps in the volume's last sector, for a volume whose first sector
// holds none. The volume ends where `length` says, else where the partition entry that starts at the volume's
// start ends it (or, for a volume at the disk's start, at the disk's end): a copy is taken only where its
// sector count puts it, in the sector right after the sectors it counts.
std::optional<NtfsBootSector> backup_boot_sector(DiskSource& source, uint64_t start, uint64_t length) {
  std::vector<uint64_t> ends;
  if (length != 0 && length <= kMaxU64 - start) ends.push_back(start + length);
  for (const PartitionExtent& p : disk_partition_extents(source))
    if (p.offset == start) ends.push_back(p.offset + p.length);
  if (start == 0 && source.size_bytes != 0) ends.push_back(source.size_bytes);
  for (size_t i = 0; i < ends.size(); ++i) {
    const uint64_t bytes = ends[i] - start;
    if (std::find(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(i), ends[i]) !=
        ends.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    for (uint32_t bps = 512; bps <= 4096; bps *= 2) {
      if (bytes % bps != 0 || bytes < 2 * uint64_t{bps}) continue;
      auto sector = read_at_aligned(source, ends[i] - bps, 512);
      if (!sector) continue;
      auto copy = parse_boot_sector(sector->data(512), start);
      if (copy && copy->bytes_per_sector == bps && copy->total_sectors == bytes / bps - 1) return *copy;
    }
  }
  return std::nullopt;
}

// The volume the boot sector `bs` describes: record 0 chosen (choose_record_zero), the table's runs from
// every piece, its bitmap.
Result<NtfsVolume> open_with_boot_sector(DiskSource& source, const NtfsBootSector& bs) {
  NtfsVolume v;
  v.source = &source;
  v.starting_offset = bs.starting_offset;
  v.bytes_per_sector = bs.bytes_per_sector;
  v.sectors_per_cluster = bs.sectors_per_cluster;
  v.bytes_per_cluster = bs.bytes_per_cluster;
  v.record_size = bs.record_size;
  v.cluster_count = volume_bytes(bs, source) / bs.bytes_per_cluster;

  auto zero = choose_record_zero(source, bs, v.cluster_count);
  if (!zero) return fail(std::move(zero).error());
  MftFileRecord& record = zero->record;
  // A damaged record 0 must not make the table larger than the volume: runs reaching past it are dropped.
  v.runs = runs_within_volume(record.runs, v.cluster_count);
  if (v.runs.empty()) return fail(CoreError::parse(kNoTableRuns));
  v.table_check = zero->check;
  std::vector<std::byte> bitmap_home;
  if (record.has_attribute_list) gather_table_pieces(v, record, zero->bytes, v.table_check, bitmap_home);
  const uint64_t covered = run_clusters(v.runs) * v.bytes_per_cluster;
  v.record_count = std::min(record.size, covered) / v.record_size;
  v.record_bitmap = read_record_bitmap(v, zero->bytes, record);
  if (v.record_bitmap.empty() && !bitmap_home.empty())
    v.record_bitmap = read_record_bitmap(v, bitmap_home, record);
  count_unreachable_records(v.table_check, record.runs, v.runs, record.size, v.bytes_per_cluster,
                            v.record_size, v.record_bitmap);
  return v;
}

}  // namespace

Result<NtfsVolume> open_ntfs_volume(DiskSource& source, uint64_t starting_offset, uint64_t volume_length) {
  auto boot = read_at_aligned(source, starting_offset, 512);
  Result<NtfsBootSector> bs = fail(CoreError::other(""));
  if (boot) {
    bs = parse_boot_sector(boot->data(512), starting_offset);
  } else {
    bs = fail(boot.error());
  }
  if (bs) return open_with_boot_sector(source, *bs);
  // A volume BitLocker encrypts keeps no boot sector of its own to fall back on.
  if (boot && is_bitlocker_boot_sector(boot->data(512))) return fail(std::move(bs).error());
  // A first sector overwritten, zeroed or unreadable: the copy in the last sector leads to the same table,
  // when its record 0 reads. Otherwise the first sector's own error is the answer.
  if (auto copy = backup_boot_sector(source, starting_offset, volume_length)) {
    if (auto v = open_with_boot_sector(source, *copy)) {
      v->table_check.boot_from_backup = true;
      return v;
    }
  }
  return fail(std::move(bs).error());
}

std::optional<MftRecordPlace> locate_mft_record(const NtfsVolume& volume, uint64_t record_number) {
  if (volume.record_size == 0 || record_number > kMaxU64 / volume.record_size) return std::nullopt;
  return locate_table_byte(volume, record_number * volume.record_size);
}

Result<std::optional<MftFileRecord>> read_mft_record(NtfsVolume& volume, uint64_t record_number) {
  auto r = read_record_as_stored(volume, record_number);
  if (r && r->has_value()) gather_stream(volume, **r);
  return r;
}

std::vector<std::optional<MftFileRecord>> read_mft_records(NtfsVolume& volume, uint64_t first,
                                                           uint32_t count) {
  std::vector<std::optional<MftFileRecord>> out(count);
  const uint64_t rs = volume.record_size;
  uint64_t n = first;
  const uint64_t end = first + count;
  while (n < end) {
    const auto place = rs == 0 ? std::nullopt : locate_mft_record(volume, n);
    const uint64_t whole = place && place->allocated ? std::min(place->contiguous_bytes / rs, end - n) : 0;
    if (whole == 0) {
      ++n;  // a record that straddles two runs, or lies nowhere: left to be read alone
      continue;
    }
    // Only a read that gives all of them is used; anything less leaves the records to their own reads,
    // which retry and tell what failed.
    auto read = read_chunk_reusing(*volume.source, place->disk_offset, whole * rs);
    if (read && read->size() == whole * rs) {
      for (uint64_t i = 0; i < whole; ++i)
        if (auto parsed = parse_mft_record(read->subspan(i * rs, rs), n + i))
          out[n - first + i] = std::move(*parsed);
    }
    n += whole;
  }
  for (auto& r : out)
    if (r) gather_stream(volume, *r);
  return out;
}

void gather_stream(NtfsVolume& volume, MftFileRecord& record) {
  if (!record.has_attribute_list || record.pieces_joined) return;
  std::vector<MftFileRecord> extensions = stream_extensions(volume, record);
  join_stream_pieces(record, extensions);
  record.data_pieces.clear();
  record.attribute_list_runs.clear();
}

namespace {

Result<std::optional<MftFileRecord>> read_record_as_stored(NtfsVolume& volume, uint64_t record_number,
                                                           std::vector<uint64_t>* bad, bool* damaged) {
  auto bytes = read_record_bytes(volume, record_number, bad);
  if (!bytes) return fail(std::move(bytes).error());
  if (!bytes->has_value()) return std::optional<MftFileRecord>();
  auto parsed = parse_mft_record(**bytes, record_number);
  if (damaged) *damaged = parsed ? walk_broken(*parsed) : held_a_record(volume, record_number, **bytes);
  return parsed;
}

Result<std::optional<std::vector<std::byte>>> read_record_bytes(NtfsVolume& volume, uint64_t record_number,
                                                                std::vector<uint64_t>* bad) {
  const std::optional<std::vector<std::byte>> none;
  if (volume.runs.empty() || volume.record_size == 0 || record_number >= kMaxU64 / volume.record_size)
    return none;
  const uint64_t pos = record_number * volume.record_size;
  std::vector<std::byte> bytes;
  bytes.reserve(volume.record_size);
  // A record larger than a cluster may straddle two runs of a fragmented table: gather it piece by piece.
  while (bytes.size() < volume.record_size) {
    auto place = locate_table_byte(volume, pos + bytes.size());
    if (!place || !place->allocated) return none;
    const uint64_t want = std::min<uint64_t>(volume.record_size - bytes.size(), place->contiguous_bytes);
    auto read = read_chunk_reusing(*volume.source, place->disk_offset, want, Scratch::Piece);
    // A read that comes back short is taken once more; short again, its missing sectors are unreadable.
    if (read && read->size() < want)
      read = read_chunk_reusing(*volume.source, place->disk_offset, want, Scratch::Piece);
    if (!read) {
      if (bad) note_bad_sectors(*volume.source, place->disk_offset, want, *bad);
      return fail(std::move(read).error());
    }
    const std::span<const std::byte> got = *read;
    if (got.size() < want) {
      if (bad) note_bad_sectors(*volume.source, place->disk_offset, want, *bad);
      return none;
    }
    bytes.insert(bytes.end(), got.begin(), got.end());
  }
  return std::optional<std::vector<std::byte>>(std::move(bytes));
}

}  // namespace

MftChunkStats read_mft_chunk(NtfsVolume& volume, uint64_t first, uint32_t count,
                             std::vector<MftFileRecord>& out) {
  MftFileRecord scratch;
  return for_each_mft_record(volume, first, count, scratch, [&](MftFileRecord& r) {
    out.push_back(std::move(r));
    return true;
  });
}

MftChunkStats for_each_mft_record(NtfsVolume& volume, uint64_t first, uint32_t count, MftFileRecord& scratch,
                                  const std::function<bool(MftFileRecord&)>& take,
                                  const MftParseOptions& options) {
  MftChunkStats stats;
  if (first >= volume.record_count) return stats;
  const uint64_t end = first + std::min<uint64_t>(count, volume.record_count - first);
  const uint64_t rs = volume.record_size;
  const uint32_t ss = std::max<uint32_t>(volume.source->sector_size, 512);
  bool go_on = true;
  // LBAs of the table's sectors that could not be read; a sector shared by several records is met again.
  std::vector<uint64_t> bad;
  auto note_error = [&](CoreError e) {
    if (!stats.first_error) stats.first_error = std::move(e);
  };

  auto one_by_one = [&](uint64_t from, uint64_t to) {
    for (uint64_t n = from; n < to && go_on; ++n) {
      bool damaged = false;
      auto r = read_record_as_stored(volume, n, &bad, &damaged);
      if (damaged) ++stats.damaged_records;
      if (r && r->has_value()) {
        scratch = std::move(**r);
        ++stats.parsed;
        go_on = take(scratch);
      } else {
        if (!r) note_error(std::move(r).error());
        ++stats.skipped;
      }
    }
  };

  uint64_t n = first;
  while (n < end && go_on) {
    const auto place = locate_mft_record(volume, n);
    if (!place || !place->allocated) {
      ++stats.skipped;
      ++n;
      continue;
    }
    const uint64_t whole = std::min(place->contiguous_bytes / rs, end - n);
    if (whole == 0) {
      one_by_one(n, n + 1);
      ++n;
      continue;
    }
    auto read = read_chunk_reusing(*volume.source, place->disk_offset, whole * rs);
    // A read that comes back short is taken again; short a second time, sector by sector.
    if (read && read->size() < whole * rs) {
      read = read_chunk_reusing(*volume.source, place->disk_offset, whole * rs);
      if (read && read->size() < whole * rs) read = fail(CoreError::other("$MFT 讀取不完整"));
    }
    const size_t bad_before = bad.size();
    if (!read) {
      // Only the records in the sectors that stay unreadable are lost.
      note_error(std::move(read).error());
      read = read_chunk_by_sector(*volume.source, place->disk_offset, whole * rs, bad);
      if (!read) {
        one_by_one(n, n + whole);
        n += whole;
        continue;
      }
    }
    const uint64_t came = read->size() / rs;
    std::byte* base = read->data();
    for (uint64_t i = 0; i < came && go_on; ++i) {
      if (bad.size() > bad_before &&
          touches_bad_sector(std::span(bad).subspan(bad_before), place->disk_offset + i * rs, rs, ss)) {
        ++stats.skipped;
        continue;
      }
      const std::span<std::byte> bytes(base + i * rs, rs);
      // The signature is looked at before the parse, whose fix-ups change the bytes.
      const bool held = held_a_record(volume, n + i, bytes);
      if (parse_mft_record_into(bytes, n + i, scratch, options)) {
        if (walk_broken(scratch)) ++stats.damaged_records;
        ++stats.parsed;
        go_on = take(scratch);
      } else {
        if (held) ++stats.damaged_records;
        ++stats.skipped;
      }
    }
    one_by_one(n + came, n + whole);
    n += whole;
  }
  std::sort(bad.begin(), bad.end());
  stats.bad_sectors = static_cast<uint64_t>(std::unique(bad.begin(), bad.end()) - bad.begin());
  return stats;
}

NtfsFileData read_file_data(NtfsVolume& volume, const MftFileRecord& record, uint64_t limit) {
  if (record.has_attribute_list && !record.pieces_joined) {
    MftFileRecord whole = record;
    gather_stream(volume, whole);
    return read_file_data(volume, whole, limit);
  }
  NtfsFileData d;
  if (record.resident_data) {
    const auto& r = *record.resident_data;
    const auto n = static_cast<size_t>(std::min<uint64_t>(limit, r.size()));
    d.bytes.assign(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
    return d;
  }
  if (limit == 0 || volume.bytes_per_cluster == 0) return d;
  const StreamExtent extent =
      stream_extent(record, record.runs, volume.bytes_per_cluster, volume.cluster_count);
  return read_data(volume, record, record.runs, 0, std::min(limit, extent.length));
}

uint64_t file_data_length(const NtfsVolume& volume, const MftFileRecord& record) {
  if (record.resident_data) return std::min<uint64_t>(record.size, record.resident_data->size());
  return stream_extent(record, record.runs, volume.bytes_per_cluster, volume.cluster_count).length;
}

NtfsFileData read_file_data_range(NtfsVolume& volume, const MftFileRecord& record, uint64_t offset,
                                  uint64_t length) {
  NtfsFileData d;
  const uint64_t total = file_data_length(volume, record);
  if (offset >= total || length == 0) return d;
  const uint64_t end = offset + std::min(length, total - offset);
  if (record.resident_data) {
    const auto& r = *record.resident_data;
    d.bytes.assign(r.begin() + static_cast<std::ptrdiff_t>(offset),
                   r.begin() + static_cast<std::ptrdiff_t>(end));
    return d;
  }
  return read_data(volume, record, record.runs, offset, end);
}

}  // namespace velmora
