// Fields of the bytes from a carved file's first byte, read only where they are in hand.
//
// A structure check or size rule sees the bytes from the file's first byte to the end of what the carve has
// in hand (its read buffer, or the bytes carried across a seam). Bytes past that end are unknown: a size rule
// that needs them gives 0 (the carver falls back to its footer or cap), and a structure check that needs
// them says which (the carver waits for them, and lists no file whose structure it could not confirm). A
// check rejects what the format forbids, and more bytes can only add reasons to reject, never take one away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "scan/file_fields.h"
#include "scan/formats/format.h"
#include "util/crc32.h"

namespace velmora::start_bytes {

using Bytes = std::span<const std::byte>;

// Fields at `at` of bytes the caller has checked are in hand.
inline uint32_t u8(Bytes b, size_t at) { return file_fields::u8(b.data() + at); }
inline uint32_t le16(Bytes b, size_t at) { return file_fields::le16(b.data() + at); }
inline uint32_t le32(Bytes b, size_t at) { return file_fields::le32(b.data() + at); }
inline uint64_t le64(Bytes b, size_t at) { return file_fields::le64(b.data() + at); }
inline uint32_t be16(Bytes b, size_t at) { return file_fields::be16(b.data() + at); }
inline uint32_t be32(Bytes b, size_t at) { return file_fields::be32(b.data() + at); }

// Whether bytes [at, at + n) are in hand; safe against overflow of at + n.
inline bool has(Bytes b, uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; }

inline bool equal(Bytes b, size_t at, std::string_view s) {
  return has(b, at, s.size()) && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

// The size when it lies in 1 to `max_size`, else 0.
inline uint64_t within(uint64_t size, uint64_t max_size) { return size >= 1 && size <= max_size ? size : 0; }

// A start check's verdicts.
inline StartVerdict no() { return {StartVerdict::No}; }
inline StartVerdict yes() { return {StartVerdict::Yes}; }
inline StartVerdict more(uint64_t at, uint64_t n) { return {StartVerdict::More, at, uint32_t(n)}; }
inline StartVerdict yes_if(bool ok) { return ok ? yes() : no(); }

inline uint32_t crc32(Bytes b, size_t at, size_t n) {
  return has(b, at, n) ? velmora::crc32(b.subspan(at, n)) : 0;
}

}  // namespace velmora::start_bytes
