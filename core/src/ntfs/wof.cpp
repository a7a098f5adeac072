#include "ntfs/wof.h"

#include <algorithm>
#include <string>

#include "ntfs/ntfs_bytes.h"
#include "ntfs/ntfs_record.h"

#ifdef VELMORA_HAVE_WIMLIB
#include <wimlib.h>
#endif

namespace velmora {
namespace {

// The reparse point's header (tag, data length, reserved) and the 16 bytes of data that name the algorithm:
// the overlay's {version, provider}, then the file provider's {version, algorithm}.
constexpr size_t kReparseHeaderBytes = 8;
constexpr size_t kWofDataBytes = 16;
constexpr uint32_t kWofVersion = 1;
constexpr uint32_t kWofProviderFile = 2;
constexpr uint32_t kFileProviderVersion = 1;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// The chunk table is read in pieces of this many bytes, so that a table whose size is made up costs memory
// only as far as it can be read.
constexpr size_t kTablePieceBytes = 64 * 1024;
constexpr uint64_t kReserveLimit = uint64_t{1} << 20;
constexpr size_t kSectorBytes = 512;
constexpr uint64_t kReadAheadBytes = uint64_t{1} << 20;
constexpr uint64_t kUnreadableTableLimit = uint64_t{1} << 20;
constexpr size_t kXpressCodeBytes = 256;
constexpr uint64_t kZeroStoredBytes = 1024;

bool all_zero(std::span<const std::byte> b) {
  return std::all_of(b.begin(), b.end(), [](std::byte v) { return v == std::byte{0}; });
}

uint32_t chunk_size_of(uint32_t algorithm) {
  switch (algorithm) {
    case kWofXpress4K:
      return 4096;
    case kWofLzx32K:
      return 32768;
    case kWofXpress8K:
      return 8192;
    case kWofXpress16K:
      return 16384;
    default:
      return 0;
  }
}

// Chunk numbers in texts count from 1, as a user counts.
std::string nth(uint64_t i) { return std::to_string(i + 1); }

}  // namespace

std::string reparse_tag_text(uint32_t tag) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) s += kDigits[(tag >> shift) & 15];
  return s;
}

Result<WofInfo> parse_wof_reparse(std::span<const std::byte> value) {
  if (value.size() < kReparseHeaderBytes)
    return fail(CoreError::parse("重新分析點只有 " + std::to_string(value.size()) + " bytes，資料不完整"));
  const uint32_t tag = ntfs::le32(value, 0);
  if (tag != kReparseTagSystemCompressed)
    return fail(CoreError::parse("重新分析點的標記為 " + reparse_tag_text(tag) + "，不是 Windows 系統壓縮"));
  const size_t length = ntfs::le16(value, 4);
  if (length < kWofDataBytes || value.size() - kReparseHeaderBytes < kWofDataBytes)
    return fail(CoreError::parse("系統壓縮的重新分析點資料只有 " +
                                 std::to_string(std::min(length, value.size() - kReparseHeaderBytes)) +
                                 " bytes，資料不完整"));
  const std::span<const std::byte> data = value.subspan(kReparseHeaderBytes);
  if (const uint32_t v = ntfs::le32(data, 0); v != kWofVersion)
    return fail(CoreError::parse("系統壓縮的重新分析點版本為 " + std::to_string(v) + "，無法辨識"));
  if (const uint32_t p = ntfs::le32(data, 4); p != kWofProviderFile)
    return fail(CoreError::parse("系統壓縮的提供者為 " + std::to_string(p) + "，不是單一檔案壓縮，無法解壓"));
  if (const uint32_t v = ntfs::le32(data, 8); v != kFileProviderVersion)
    return fail(CoreError::parse("系統壓縮的檔案提供者版本為 " + std::to_string(v) + "，無法辨識"));
  const uint32_t algorithm = ntfs::le32(data, 12);
  const uint32_t chunk = chunk_size_of(algorithm);
  if (chunk == 0) return fail(CoreError::parse("未知的系統壓縮演算法 " + std::to_string(algorithm)));
  return WofInfo{algorithm, chunk};
}

#ifdef VELMORA_HAVE_WIMLIB

bool wof_algorithm_supported(uint32_t algorithm) { return chunk_size_of(algorithm) != 0; }

struct WofDecoder::Decompressor {
  wimlib_decompressor* d = nullptr;
  ~Decompressor() { wimlib_free_decompressor(d); }
};

#else

bool wof_algorithm_supported(uint32_t) { return false; }

struct WofDecoder::Decompressor {};

#endif

WofDecoder::WofDecoder(WofDecoder&&) noexcept = default;
WofDecoder& WofDecoder::operator=(WofDecoder&&) noexcept = default;
WofDecoder::~WofDecoder() = default;

Result<WofDecoder> WofDecoder::open(const WofInfo& info, uint64_t file_size, uint64_t stream_size,
                                    WofStreamRead read) {
  const uint32_t chunk = chunk_size_of(info.algorithm);
  if (chunk == 0 || info.chunk_size != chunk)
    return fail(CoreError::parse("未知的系統壓縮演算法 " + std::to_string(info.algorithm)));
  if (!wof_algorithm_supported(info.algorithm))
    return fail(CoreError::other("此版本無法解壓 Windows 系統壓縮（XPRESS、LZX）的檔案，無法取得其內容"));
  if (file_size == 0) return fail(CoreError::parse("系統壓縮的檔案大小為 0，沒有可解壓的資料"));

  WofDecoder d;
  d.info_ = info;
  d.file_size_ = file_size;
  d.count_ = file_size / chunk + (file_size % chunk != 0 ? 1 : 0);
  const uint64_t entry_bytes = file_size > kFourGiB - 1 ? 8 : 4;
  const uint64_t table_bytes = ntfs::saturating_mul(d.count_ - 1, entry_bytes);
  if (table_bytes >= stream_size)
    return fail(CoreError::parse("系統壓縮的資料流只有 " + std::to_string(stream_size) + " bytes，容不下 " +
                                 std::to_string(d.count_) + " 個區塊的區塊表與資料"));

  // Chunk k ends where entry k says, counted from the table's end; the last one ends with the stream.
  // Entries must grow: every chunk holds at least one byte. An entry past the stream's end is not an error
  // here: the stream was cut short there, and the chunks before the cut still decode.
  d.bounds_.reserve(static_cast<size_t>(std::min(d.count_ + 1, kReserveLimit)));
  // Known bounds go into bounds_; an unknown one repeats the last known, and unknown_ (kept in step once
  // the first is met) marks it.
  const auto push = [&d](uint64_t bound, bool unknown) {
    if (unknown && d.unknown_.empty()) d.unknown_.assign(d.bounds_.size(), false);
    if (!d.unknown_.empty()) d.unknown_.push_back(unknown);
    d.bounds_.push_back(bound);
  };
  push(table_bytes, false);
  std::vector<std::byte> piece(static_cast<size_t>(std::min<uint64_t>(table_bytes, kTablePieceBytes)));
  uint64_t previous = 0;        // the last entry read
  uint64_t unreadable_run = 0;  // table bytes that could not be read since the last that could
  // Takes the entries of table bytes [at, at + got.size()), read or (`readable` false) not.
  const auto take = [&](uint64_t at, std::span<const std::byte> got, bool readable) -> Result<void> {
    if (!readable) {
      // A table that cannot be read for a mebibyte on end is not a stretch of bad sectors but sizes made up
      // by a damaged record: reading on would not end.
      unreadable_run += got.size();
      if (unreadable_run > kUnreadableTableLimit) return fail(d.table_error_);
      for (size_t e = 0; e < got.size(); e += entry_bytes)
        push(ntfs::saturating_add(table_bytes, previous), true);
      return {};
    }
    unreadable_run = 0;
    for (size_t e = 0; e < got.size(); e += entry_bytes) {
      const uint64_t end = entry_bytes == 8 ? ntfs::le64(got, e) : ntfs::le32(got, e);
      if (end <= previous) {
        const uint64_t k = (at + e) / entry_bytes;
        return fail(CoreError::parse("系統壓縮的區塊表已損毀：第 " + nth(k) + " 個區塊的結尾（" +
                                     std::to_string(end) + "）不在前一個區塊之後"));
      }
      previous = end;
      push(ntfs::saturating_add(table_bytes, end), false);
    }
    return {};
  };
  for (uint64_t at = 0; at < table_bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(table_bytes - at, piece.size()));
    const std::span<std::byte> got(piece.data(), n);
    if (Result<void> r = read(at, got); r) {
      if (Result<void> t = take(at, got, true); !t) return fail(std::move(t).error());
    } else {
      // Sector by sector, so that only the entries of the sectors that fail are lost. Entries never
      // straddle a sector, whose size they divide.
      d.table_error_ = std::move(r).error();
      bool first = true;
      for (size_t s = 0; s < n; s += kSectorBytes) {
        const std::span<std::byte> sector = got.subspan(s, std::min(kSectorBytes, n - s));
        Result<void> one = read(at + s, sector);
        if (!one && first) {
          // The chunks it costs give the first failing sector's own error.
          d.table_error_ = one.error();
          first = false;
        }
        if (Result<void> t = take(at + s, sector, static_cast<bool>(one)); !t)
          return fail(std::move(t).error());
      }
    }
    at += n;
  }
  push(std::max(stream_size, d.bounds_.back()), false);
  d.stream_size_ = stream_size;

#ifdef VELMORA_HAVE_WIMLIB
  const wimlib_compression_type type =
      info.algorithm == kWofLzx32K ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS;
  d.decompressor_ = std::make_unique<Decompressor>();
  if (const int rc = wimlib_create_decompressor(type, chunk, &d.decompressor_->d); rc != 0)
    return fail(CoreError::other("無法建立系統壓縮的解壓器（wimlib 錯誤 " + std::to_string(rc) + "）"));
#endif
  d.buffer_.resize(chunk);
  d.read_ = std::move(read);
  return d;
}

uint64_t WofDecoder::chunk_count() const { return count_; }
uint32_t WofDecoder::chunk_size() const { return info_.chunk_size; }

uint64_t WofDecoder::chunk_length(uint64_t i) const {
  if (i >= count_) return 0;
  return i + 1 < count_ ? info_.chunk_size : file_size_ - (count_ - 1) * info_.chunk_size;
}

bool WofDecoder::located(uint64_t i) const {
  return i < count_ && (unknown_.empty() || (!unknown_[i] && !unknown_[i + 1]));
}
uint64_t WofDecoder::stored_length(uint64_t i) const { return located(i) ? bounds_[i + 1] - bounds_[i] : 0; }

Result<void> WofDecoder::fetch(uint64_t i, uint64_t from, std::span<std::byte> out) {
  const bool in_turn = i == next_;
  next_ = i + 1;
  if (from >= window_from_ && from <= window_to_ && out.size() <= window_to_ - from) {
    std::copy_n(window_.begin() + static_cast<ptrdiff_t>(from - window_from_), out.size(), out.begin());
    return {};
  }
  if (!in_turn || from < quiet_until_ || out.size() >= kReadAheadBytes) return read_(from, out);
  const uint64_t to = std::min(stream_size_, from + kReadAheadBytes);
  if (window_.size() < to - from) window_.resize(static_cast<size_t>(to - from));
  window_from_ = window_to_ = 0;
  if (!read_(from, std::span(window_).first(static_cast<size_t>(to - from)))) {
    quiet_until_ = to;
    return read_(from, out);
  }
  window_from_ = from;
  window_to_ = to;
  std::copy_n(window_.begin(), out.size(), out.begin());
  return {};
}

Result<void> WofDecoder::decode_chunk(uint64_t i, std::span<std::byte> out) {
  if (i >= count_)
    return fail(CoreError::parse("系統壓縮的檔案只有 " + std::to_string(count_) + " 個區塊，沒有第 " +
                                 nth(i) + " 個"));
  const uint64_t plain = chunk_length(i);
  if (out.size() != plain)
    return fail(CoreError::parse("系統壓縮的第 " + nth(i) + " 個區塊有 " + std::to_string(plain) +
                                 " bytes，緩衝區卻是 " + std::to_string(out.size()) + " bytes"));
  if (!located(i)) return fail(table_error_);
  const uint64_t from = bounds_[i];
  const uint64_t to = bounds_[i + 1];
  if (to > stream_size_ || from >= to)
    return fail(CoreError::parse("系統壓縮的資料流在第 " + nth(i) + " 個區塊處就結束了，其後的資料已遺失"));
  const uint64_t stored = to - from;
  if (stored > plain)
    return fail(CoreError::parse("系統壓縮的區塊表已損毀：第 " + nth(i) + " 個區塊存了 " +
                                 std::to_string(stored) + " bytes，超過其原始大小 " + std::to_string(plain) +
                                 " bytes"));
  if (stored == plain) {
    if (Result<void> r = fetch(i, from, out); !r) return r;
    // A chunk is stored as it is only where it did not shrink, and a kilobyte of zeros always shrinks: such a
    // chunk is sectors zeroed or a stretch of the stream never written, not the file's bytes.
    if (plain >= kZeroStoredBytes && all_zero(out))
      return fail(CoreError::parse("系統壓縮的第 " + nth(i) + " 個區塊全為零，資料已損毀"));
    return {};
  }
#ifdef VELMORA_HAVE_WIMLIB
  const std::span<std::byte> packed(buffer_.data(), static_cast<size_t>(stored));
  if (Result<void> r = fetch(i, from, packed); !r) return r;
  // An XPRESS chunk opens with the code lengths of its 512 symbols. wimlib takes lengths that are all zero
  // (sectors zeroed, or a stretch of the stream never written) for a chunk of zeros; no compressor writes
  // them, since every chunk holds at least one symbol.
  if (info_.algorithm != kWofLzx32K && packed.size() >= kXpressCodeBytes &&
      all_zero(packed.first(kXpressCodeBytes)))
    return fail(CoreError::parse("系統壓縮的第 " + nth(i) + " 個區塊開頭全為零，資料已損毀"));
  if (wimlib_decompress(packed.data(), packed.size(), out.data(), out.size(), decompressor_->d) != 0)
    return fail(CoreError::parse("系統壓縮的第 " + nth(i) + " 個區塊無法解壓，資料已損毀"));
  return {};
#else
  return fail(CoreError::other("此版本無法解壓 Windows 系統壓縮（XPRESS、LZX）的檔案，無法取得其內容"));
#endif
}

}  // namespace velmora
