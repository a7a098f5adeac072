#include "ntfs/ntfs_lznt1.h"

#include <algorithm>
#include <cstdint>

#include "ntfs/ntfs_bytes.h"

namespace velmora {
namespace {

constexpr uint16_t kChunkCompressed = 0x8000;
constexpr uint16_t kChunkSignatureMask = 0x7000;
constexpr uint16_t kChunkSignature = 0x3000;
constexpr uint16_t kChunkSizeMask = 0x0FFF;

// Decodes one compressed chunk's flag groups `in` into `out` (room for at most one chunk). Returns the bytes
// it gave, or nothing when a token does not fit.
std::optional<size_t> decode_chunk(std::span<const std::byte> in, std::span<std::byte> out) {
  size_t src = 0;
  size_t pos = 0;
  while (src < in.size()) {
    unsigned flags = ntfs::byte_at(in, src++);
    for (int token = 0; token < 8 && src < in.size(); ++token, flags >>= 1) {
      if ((flags & 1) == 0) {
        if (pos >= out.size()) return std::nullopt;
        out[pos++] = in[src++];
        continue;
      }
      if (in.size() - src < 2 || pos == 0) return std::nullopt;
      const uint16_t word = ntfs::le16(in, src);
      src += 2;
      // The further into the chunk, the more bits the offset takes from the length: 4 up to byte 16, one
      // more each time the position doubles, 12 at the end of the chunk.
      unsigned offset_bits = 4;
      for (size_t i = pos - 1; i >= 0x10; i >>= 1) ++offset_bits;
      const size_t length = (word & (0xFFFFu >> offset_bits)) + 3;
      const size_t back = (static_cast<size_t>(word) >> (16 - offset_bits)) + 1;
      if (back > pos || length > out.size() - pos) return std::nullopt;
      // Byte by byte: the copy may overlap what it writes (a run of one repeated byte).
      for (size_t i = 0; i < length; ++i, ++pos) out[pos] = out[pos - back];
    }
  }
  return pos;
}

}  // namespace

std::optional<size_t> lznt1_decompress(std::span<const std::byte> in, std::span<std::byte> out) {
  std::fill(out.begin(), out.end(), std::byte{0});
  size_t src = 0;
  size_t chunk_at = 0;  // where the chunk's bytes go in `out`
  size_t reached = 0;
  while (chunk_at < out.size() && in.size() - src >= 2) {
    const uint16_t header = ntfs::le16(in, src);
    if (header == 0) break;
    if ((header & kChunkSignatureMask) != kChunkSignature) return std::nullopt;
    const size_t body = static_cast<size_t>(header & kChunkSizeMask) + 1;
    if (body > in.size() - src - 2) return std::nullopt;
    const std::span<const std::byte> data = in.subspan(src + 2, body);
    const std::span<std::byte> room =
        out.subspan(chunk_at, std::min(kLznt1ChunkBytes, out.size() - chunk_at));
    size_t gave = 0;
    if ((header & kChunkCompressed) == 0) {
      // Stored as it is: the chunk's bytes are its data.
      if (body > room.size()) return std::nullopt;
      std::copy(data.begin(), data.end(), room.begin());
      gave = body;
    } else {
      const std::optional<size_t> decoded = decode_chunk(data, room);
      if (!decoded) return std::nullopt;
      gave = *decoded;
    }
    reached = chunk_at + gave;
    chunk_at += kLznt1ChunkBytes;
    src += 2 + body;
  }
  return reached;
}

}  // namespace velmora
