// Windows system compression (the Windows Overlay Filter's file provider): a file whose reparse point says
// its bytes are in the named data stream "WofCompressedData", cut into chunks of 4, 8, 16 or 32 KiB, each
// compressed with XPRESS (Huffman) or LZX as in WIM archives, or stored as it is where it did not shrink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error/core_error.h"

namespace velmora {

// The compression a system-compressed file names in its reparse point.
inline constexpr uint32_t kWofXpress4K = 0;
inline constexpr uint32_t kWofLzx32K = 1;
inline constexpr uint32_t kWofXpress8K = 2;
inline constexpr uint32_t kWofXpress16K = 3;

struct WofInfo {
  uint32_t algorithm = 0;   // kWofXpress4K, kWofLzx32K, kWofXpress8K or kWofXpress16K
  uint32_t chunk_size = 0;  // the plain bytes of each chunk but the last: 4,096, 32,768, 8,192 or 16,384
};

// Reads a system-compressed file's reparse point. `value` is the whole $REPARSE_POINT attribute value: tag,
// data length, two reserved bytes, then the data, the overlay's header {version 1, provider 2 (a file)} and
// the file provider's {version 1, algorithm}. Fails with the reason for any other tag, a value cut short, a
// version or provider other than these, or an algorithm that is none of the four.
Result<WofInfo> parse_wof_reparse(std::span<const std::byte> value);

// A reparse tag as texts give it: 0x80000017.
std::string reparse_tag_text(uint32_t tag);

// Whether this build can decompress `algorithm`: false for every algorithm in a build without wimlib.
bool wof_algorithm_supported(uint32_t algorithm);

// Reads `out.size()` bytes of the WofCompressedData stream from `offset`. An error means those bytes could
// not be read (unreadable sectors), and the decoder passes it on as it came.
using WofStreamRead = std::function<Result<void>(uint64_t offset, std::span<std::byte> out)>;

// A system-compressed file's stream, decoded chunk by chunk. Chunks are independent: a chunk that cannot be
// read or does not decode leaves every other one whole. One decoder serves one thread at a time; it holds its
// decompressor and its buffers, so decoding allocates nothing after the first chunks. Chunks decoded in turn
// are read ahead, a mebibyte of the stream at a time.
class WofDecoder {
 public:
  // Reads and checks the chunk table at the stream's start: one entry per chunk after the first, 4 bytes
  // (8 when the file is over 4 GiB), each the end of a chunk counted from the end of the table; the last
  // chunk ends where the stream does. `file_size` is the file's own size (the unnamed stream's), and
  // `stream_size` the WofCompressedData stream's. Fails with the reason when this build cannot decode the
  // algorithm (kind Other), when the sizes are impossible (a file of 0 bytes, a table larger than the
  // stream), or when the entries it read are out of order. A sector of the table that cannot be read costs
  // only the chunks its entries locate: they give the read's error. An entry past the stream's end, or one
  // that gives a chunk more bytes than it stands for, costs that chunk (decode_chunk says so).
  static Result<WofDecoder> open(const WofInfo& info, uint64_t file_size, uint64_t stream_size,
                                 WofStreamRead read);

  WofDecoder(WofDecoder&&) noexcept;
  WofDecoder& operator=(WofDecoder&&) noexcept;
  ~WofDecoder();

  uint64_t chunk_count() const;
  uint32_t chunk_size() const;
  // The plain bytes of chunk `i`: chunk_size() but for the last, which may be shorter.
  uint64_t chunk_length(uint64_t i) const;
  // How many stored bytes chunk `i` has in the stream; 0 for a chunk whose table entries could not be read.
  uint64_t stored_length(uint64_t i) const;

  // Decodes chunk `i` into `out`, whose size must be chunk_length(i). A chunk whose stored length equals its
  // plain length is stored as it is. Fails with the read's own error when its bytes cannot be read, and with
  // a CoreError of kind Parse, saying why, when the chunk does not decompress to exactly its length, lies
  // past the stream's end, holds zeros where no compressor leaves them (or `i` or `out` is wrong). After a
  // failure `out` holds nothing of use.
  Result<void> decode_chunk(uint64_t i, std::span<std::byte> out);

 private:
  struct Decompressor;
  WofDecoder() = default;
  // Whether the table entries of chunk `i`'s start and end were read.
  bool located(uint64_t i) const;

  WofInfo info_;
  uint64_t file_size_ = 0;
  uint64_t stream_size_ = 0;
  uint64_t count_ = 0;
  // Chunk i's stored bytes are [bounds_[i], bounds_[i + 1]) of the stream: count_ + 1 offsets.
  std::vector<uint64_t> bounds_;
  // Where sectors of the table could not be read: which bounds are unknown (empty when every one is known),
  // and the read's error, which the chunks they would locate give.
  std::vector<bool> unknown_;
  CoreError table_error_;
  std::vector<std::byte> buffer_;
  std::unique_ptr<Decompressor> decompressor_;
  WofStreamRead read_;
  // Chunks decoded in turn are read ahead in one read of up to a mebibyte, held in window_ (the stream's
  // bytes [window_from_, window_to_)); a chunk asked out of turn reads only its own bytes. After a read
  // ahead fails, the stream is read chunk by chunk up to quiet_until_, so that a bad sector is not met again.
  std::vector<std::byte> window_;
  uint64_t window_from_ = 0;
  uint64_t window_to_ = 0;
  uint64_t next_ = 0;  // the chunk that comes in turn
  uint64_t quiet_until_ = 0;
  // Reads the stream's bytes [from, from + out.size()) of chunk `i`.
  Result<void> fetch(uint64_t i, uint64_t from, std::span<std::byte> out);
};

}  // namespace velmora
