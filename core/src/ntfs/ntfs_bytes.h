// Little-endian field reads from on-disk NTFS structures. Callers check the bounds first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "util/le_bytes.h"
#include "util/saturating.h"

namespace velmora::ntfs {

// The shared readers; a read past the end of the block gives 0.
using velmora::byte_at;
using velmora::le16;
using velmora::le32;
using velmora::le64;

// True when [at, at + len) lies inside a block of `size` bytes, without overflowing.
inline bool fits(uint64_t at, uint64_t len, uint64_t size) { return at <= size && len <= size - at; }

inline bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Figures from the disk may be anything: sums and products of them saturate instead of wrapping.
using velmora::saturating_add;
using velmora::saturating_mul;

}  // namespace velmora::ntfs
