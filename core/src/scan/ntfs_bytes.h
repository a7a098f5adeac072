// Little-endian field reads from on-disk NTFS structures. Callers check the bounds first; these only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velmora::ntfs {

inline uint16_t le16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>(std::to_integer<uint16_t>(b[at]) | (std::to_integer<uint16_t>(b[at + 1]) << 8));
}

inline uint32_t le32(std::span<const std::byte> b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= std::to_integer<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

inline uint64_t le64(std::span<const std::byte> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= std::to_integer<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

inline uint8_t byte_at(std::span<const std::byte> b, size_t at) { return std::to_integer<uint8_t>(b[at]); }

// True when [at, at + len) lies inside a block of `size` bytes, without overflowing.
inline bool fits(uint64_t at, uint64_t len, uint64_t size) { return at <= size && len <= size - at; }

inline bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace velmora::ntfs
