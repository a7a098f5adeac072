// LZNT1, the compression of NTFS-compressed data streams: compressed bytes to plain bytes, nothing read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace velmora {

// Plain bytes one chunk stands for; a compression unit holds whole chunks.
inline constexpr size_t kLznt1ChunkBytes = 4096;

// Decodes LZNT1 data chunk by chunk into `out`: chunk n gives out[n * 4096, (n + 1) * 4096), zeros where a
// compressed chunk gives fewer bytes. The data ends at a zero chunk header, at the end of `in` (a last byte
// alone cannot hold a header) or when `out` is full, and the rest of `out` is zeros. Returns how far into
// `out` the last chunk reached, or nothing when the data does not decode: a chunk header without the
// signature 3, a chunk that runs past `in`, a back-reference to before its chunk's start, a chunk that would
// give more than 4,096 bytes or more than `out` has room for. `out` then holds nothing of use.
std::optional<size_t> lznt1_decompress(std::span<const std::byte> in, std::span<std::byte> out);

}  // namespace velmora
