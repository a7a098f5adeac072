/*
 * Gives back a file's bytes from a volume and counts those it cannot give. The reparse tag, the
 * attributes and the holes of the unnamed stream decide where the bytes are kept; that place then
 * decides whether reads go straight to the stream or through a decoder over the compressed one. A
 * reparse value stored outside the record has to be loaded with read_reparse_value before the
 * content is opened, or its tag plays no part in the choice. The content keeps pointers to the
 * volume and the record, so both must outlive it.
 */
#include "mft/file_content.h"

#include <algorithm>
#include <cstring>

#include "ntfs/ntfs_bytes.h"
#include "ntfs/wof.h"

namespace velmora {
namespace {

constexpr uint32_t kNotHereAttributes =
    kFileAttributeOffline | kFileAttributeRecallOnOpen | kFileAttributeRecallOnDataAccess;
// The largest reparse point NTFS keeps.
constexpr uint64_t kMaxReparseValue = 16 * 1024 + 8;

// Whether the unnamed stream leaves part of the file without bytes of its own: a hole, or an end past the
// valid data length.
bool stream_has_holes(const MftFileRecord& r) {
  // Resident data lies in the record itself, so it has no runs that could be holes.
  if (r.resident || r.resident_data) return false;
  if (r.initialized_size && *r.initialized_size < r.size) return true;
  return std::any_of(r.runs.begin(), r.runs.end(),
                     [](const DataRun& d) { return d.kind == DataRun::kSparse; });
}

// Bytes of [lo, hi) of the stream that lie in its holes or past its valid data length.
uint64_t holes_in(const MftFileRecord& r, uint32_t bpc, uint64_t lo, uint64_t hi) {
  if (lo >= hi || r.resident || r.resident_data) return 0;
  // An unknown valid data length counts as reaching `hi`, so no tail is added. Holes are later cut
  // at `valid`, which keeps a hole in the tail from being counted twice.
  const uint64_t valid = std::clamp<uint64_t>(r.initialized_size.value_or(hi), lo, hi);
  uint64_t n = hi - valid;
  uint64_t at = 0;
  // With 4096-byte clusters, runs of 2 allocated, 1 sparse and 1 allocated, a valid length of
  // 14000 and the range [0, 16384), the tail gives 2384 and the hole 4096, together 6480.
  for (const DataRun& run : r.runs) {
    if (at >= valid) break;
    // Saturates so that a damaged count cannot wrap and put the following runs at too low an
    // offset.
    const uint64_t bytes = ntfs::saturating_mul(run.count, bpc);
    const uint64_t end = ntfs::saturating_add(at, bytes);
    if (run.kind == DataRun::kSparse) {
      const uint64_t a = std::max(at, lo);
      const uint64_t b = std::min(end, valid);
      if (a < b) n += b - a;
    }
    at = end;
  }
  return n;
}

// Why nothing of a file whose every byte is elsewhere can be given back from this disk.
std::string wholly_elsewhere(DataPlace place, const MftFileRecord& r) {
  switch (place) {
    case DataPlace::Cloud:
      return "此檔案的內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置），無法從此磁碟救回";
    case DataPlace::Deduplicated:
      return "此檔案經重複資料刪除，內容存放在磁碟區的區塊存放區 (Chunk "
             "Store)，不在此檔案的叢集中，本版無法救回";
    case DataPlace::Hsm:
      return "此檔案的內容已由階層式儲存 (HSM) 移至其他媒體，不在此磁碟上，無法從此磁碟救回";
    default:
      return "此檔案的重新剖析點" +
             (r.reparse_value_known ? "（標記 " + reparse_tag_text(r.reparse_tag) + "）" : std::string()) +
             "表示內容存放在其他位置，不在此磁碟上，無法從此磁碟救回";
  }
}

}  // namespace

// A known tag is judged before the holes are. A cloud file with all its clusters on disk is
// therefore still Cloud, with bytes_not_here giving 0, while a name surrogate is Here even if its
// stream has holes.
DataPlace data_place(const MftFileRecord& r) {
  if (r.has_reparse_point && r.reparse_value_known) {
    const uint32_t tag = r.reparse_tag;
    if (tag == kReparseTagSystemCompressed) return DataPlace::SystemCompressed;
    if (is_cloud_reparse_tag(tag)) return DataPlace::Cloud;
    if (tag == kReparseTagDeduplicated) return DataPlace::Deduplicated;
    if (tag == kReparseTagHsm) return DataPlace::Hsm;
    if (is_name_surrogate_tag(tag)) return DataPlace::Here;
  }
  // A reparse point of another kind (or one whose value is not at hand), or attributes that say the file's
  // bytes are to be fetched: its holes are not its bytes.
  const bool says_elsewhere = r.has_reparse_point || (r.file_attributes & kNotHereAttributes) != 0;
  return says_elsewhere && stream_has_holes(r) ? DataPlace::Elsewhere : DataPlace::Here;
}

uint64_t bytes_not_here(const MftFileRecord& r, DataPlace place, uint32_t bpc, uint64_t length) {
  // Holes of a file that is Here are its own zeros, and a system-compressed file is read from its
  // other stream, so neither has anything missing.
  if (place == DataPlace::Here || place == DataPlace::SystemCompressed) return 0;
  return holes_in(r, bpc, 0, length);
}

uint8_t missing_percent(uint64_t missing, uint64_t size) {
  if (missing == 0 || size == 0) return 0;
  if (missing >= size) return 100;
  // The product is taken in 128 bits because `missing` * 100 can pass 64 bits. 1 of 1000 gives 1;
  // 999 of 1000 rounds up to 100, which the clamp brings back to 99.
  const auto up = static_cast<uint64_t>((static_cast<unsigned __int128>(missing) * 100 + size - 1) / size);
  return static_cast<uint8_t>(std::clamp<uint64_t>(up, 1, 99));
}

std::string_view not_here_phrase(DataPlace place) {
  switch (place) {
    case DataPlace::Cloud:
      return "儲存在雲端、不在此磁碟上";
    case DataPlace::Deduplicated:
      return "存放在重複資料刪除的區塊存放區、不在此檔案的叢集中";
    case DataPlace::Hsm:
      return "已由階層式儲存移至其他媒體、不在此磁碟上";
    default:
      return "存放在其他位置、不在此磁碟上";
  }
}

void read_reparse_value(NtfsVolume& volume, MftFileRecord& r) {
  if (!r.has_reparse_point || r.reparse_value_known || r.reparse_runs.empty()) return;
  // A temporary record presents the reparse point's runs as a data stream, so the ordinary file
  // reader can fetch them.
  MftFileRecord value;
  value.record_number = r.record_number;
  value.runs = r.reparse_runs;
  // The cap keeps a damaged size from causing a huge read.
  value.size = std::min(r.reparse_size, kMaxReparseValue);
  value.allocated_size = ntfs::saturating_mul(run_clusters(value.runs), volume.bytes_per_cluster);
  value.stream_head = true;
  NtfsFileData d = read_file_data(volume, value, value.size);
  // A value that is partly unreadable, or shorter than the 8-byte reparse header, leaves the
  // record as it was, with the tag still unknown.
  if (d.unreadable_bytes > 0 || d.bytes.size() < 8) return;
  r.reparse_value = std::move(d.bytes);
  r.reparse_tag = ntfs::le32(r.reparse_value, 0);
  r.reparse_value_known = true;
}

std::string wof_algorithm_name(uint32_t algorithm) {
  switch (algorithm) {
    case kWofXpress4K:
      return "XPRESS 4K";
    case kWofLzx32K:
      return "LZX";
    case kWofXpress8K:
      return "XPRESS 8K";
    case kWofXpress16K:
      return "XPRESS 16K";
    default:
      return "未知演算法 " + std::to_string(algorithm);
  }
}

// A system-compressed file's decoder, and the chunk last decoded.
struct FileContent::Wof {
  // Empty until open() has built the decoder, since the decoder's read callback needs this
  // object's address first.
  std::optional<WofDecoder> decoder;
  uint64_t chunk = UINT64_MAX;  // the chunk `plain` holds
  std::vector<std::byte> plain;
  // What the decoder's last read met: clusters another file took since.
  bool reused = false;
};

// Defined here because `Wof` is incomplete in the header, and unique_ptr needs the full type to
// delete it.
FileContent::~FileContent() = default;

std::unique_ptr<FileContent> FileContent::open(NtfsVolume& volume, const MftFileRecord& record) {
  std::unique_ptr<FileContent> c(new FileContent);
  c->volume_ = &volume;
  c->record_ = &record;
  c->place_ = data_place(record);
  if (c->place_ != DataPlace::SystemCompressed) {
    c->length_ = file_data_length(volume, record);
    c->not_here_ = bytes_not_here(record, c->place_, volume.bytes_per_cluster, c->length_);
    // An empty file is no failure, though 0 missing of 0 would pass the second test.
    if (c->length_ > 0 && c->not_here_ >= c->length_) c->failure_ = wholly_elsewhere(c->place_, record);
    return c;
  }

  // This is the size after decompression; the compressed stream's own length is taken separately
  // below.
  c->length_ = record.size;
  if (record.size == 0) return c;
  auto info = parse_wof_reparse(record.reparse_value);
  if (!info) {
    c->failure_ = "系統壓縮檔的重新剖析點無法解讀：" + fmt_core_error(info.error());
    return c;
  }
  if (!wof_algorithm_supported(info->algorithm)) {
    c->failure_ =
        "此檔案以 Windows 系統壓縮（" + wof_algorithm_name(info->algorithm) + "）儲存，此版本無法解壓";
    return c;
  }
  if (record.wof_stream.empty()) {
    c->failure_ = "系統壓縮檔存放內容的資料串流 (WofCompressedData) 已不在 MFT 記錄中，內容無法取回";
    return c;
  }
  // Points into the record's own vector, which is one reason the record must not move or change
  // while the content is in use.
  const MftFileRecord* stream = &record.wof_stream.front();
  const uint64_t stream_size = file_data_length(volume, *stream);
  c->wof_ = std::make_unique<Wof>();
  Wof* wof = c->wof_.get();
  NtfsVolume* v = &volume;
  // The captured `wof` owns the decoder that holds this callback and sits on the heap, so the
  // pointer stays good when the FileContent is handed to the caller.
  WofStreamRead read = [v, stream, wof](uint64_t offset, std::span<std::byte> out) -> Result<void> {
    NtfsFileData d = read_file_data_range(*v, *stream, offset, out.size());
    // Noted apart from the error, because the error returned for reused clusters is of the same
    // general kind as other failures and read() must tell them apart.
    wof->reused = d.reused_bytes > 0;
    if (d.reused_bytes > 0) return fail(CoreError::other("壓縮區塊所在的叢集已被其他檔案重新使用"));
    // A short read fails as well, since the copy below takes out.size() bytes. The message then
    // says at least 1 byte even if none was counted as unreadable.
    if (d.unreadable_bytes > 0 || d.bytes.size() < out.size()) {
      if (d.read_error) return fail(std::move(*d.read_error));
      return fail(CoreError::other(
          "壓縮資料串流有 " + std::to_string(std::max<uint64_t>(d.unreadable_bytes, 1)) + " bytes 無法讀取"));
    }
    std::memcpy(out.data(), d.bytes.data(), out.size());
    return {};
  };
  auto decoder = WofDecoder::open(*info, record.size, stream_size, std::move(read));
  if (!decoder) {
    c->failure_ = "系統壓縮檔的區塊表無法讀取，內容無法解壓：" + fmt_core_error(decoder.error());
    c->wof_.reset();
    return c;
  }
  wof->decoder.emplace(std::move(*decoder));
  return c;
}

NtfsFileData FileContent::read(uint64_t offset, uint64_t length) {
  NtfsFileData d;
  if (offset >= length_ || length == 0) return d;
  // Cutting the length before adding avoids overflow: offset 90 of 100 with length UINT64_MAX ends
  // at 100.
  const uint64_t end = offset + std::min(length, length_ - offset);
  if (!wof_) {
    d = read_file_data_range(*volume_, *record_, offset, end - offset);
    const uint64_t missing = place_ == DataPlace::Here || place_ == DataPlace::SystemCompressed
                                 ? 0
                                 : holes_in(*record_, volume_->bytes_per_cluster, offset, end);
    d.elsewhere_bytes += missing;
    d.unreadable_bytes += missing;
    return d;
  }
  WofDecoder& decoder = *wof_->decoder;
  const uint64_t chunk_size = decoder.chunk_size();
  // Starts as zeros, so the part of a chunk that fails needs no filling later.
  d.bytes.resize(static_cast<size_t>(end - offset), std::byte{0});
  // Each turn handles one chunk's share. With 4096-byte chunks, [5000, 9000) takes 3192 bytes from
  // chunk 1, starting 904 bytes in, then 808 from chunk 2.
  for (uint64_t at = offset; at < end;) {
    const uint64_t i = at / chunk_size;
    const uint64_t chunk_at = i * chunk_size;
    const uint64_t chunk_end = std::min(end, chunk_at + decoder.chunk_length(i));
    const uint64_t piece = chunk_end - at;
    // Small reads that follow one another within a chunk decode it only once.
    bool decoded = wof_->chunk == i;
    if (!decoded) {
      wof_->plain.resize(static_cast<size_t>(decoder.chunk_length(i)));
      // Cleared first, so that a mark left by an earlier chunk is not blamed for this one's
      // failure.
      wof_->reused = false;
      auto got = decoder.decode_chunk(i, wof_->plain);
      if (got) {
        wof_->chunk = i;
        decoded = true;
      } else {
        // `plain` was resized and may be partly overwritten, so the chunk it held before can no
        // longer be served from it.
        wof_->chunk = UINT64_MAX;
        d.unreadable_bytes += piece;
        // Reuse is tested first and sets no read_error. A decoding error is kept only if no error
        // is there yet, whereas a read failure replaces whatever was noted before.
        if (wof_->reused) {
          d.reused_bytes += piece;
        } else if (got.error().kind() == CoreError::Kind::Parse) {
          d.undecodable_bytes += piece;
          if (!d.read_error) d.read_error = got.error();
        } else {
          d.read_error = got.error();
        }
      }
    }
    if (decoded)
      std::memcpy(d.bytes.data() + (at - offset), wof_->plain.data() + (at - chunk_at),
                  static_cast<size_t>(piece));
    at = chunk_end;
  }
  return d;
}

}  // namespace velmora
