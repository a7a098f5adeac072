// Little-endian fields of byte blocks read from disks and devices (boot sectors, partition tables, NTFS
// records, device-control blocks). A read that does not fit the block gives 0 and a write that does not
// fit is dropped, so a short block is never read or written past its end; parsers that must reject a
// short block still check its length first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

// True when `width` bytes from `at` lie inside a block of `size` bytes, without overflowing.
constexpr bool fits_in(size_t size, size_t at, size_t width) { return at <= size && width <= size - at; }

template <class T>
inline T load_le(std::span<const std::byte> b, size_t at) {
  if (!fits_in(b.size(), at, sizeof(T))) return 0;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | (std::to_integer<T>(b[at + i]) << (8 * i)));
  return v;
}

template <class T>
inline void store_le(std::span<std::byte> b, size_t at, T v) {
  if (!fits_in(b.size(), at, sizeof(T))) return;
  for (size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

inline uint8_t byte_at(std::span<const std::byte> b, size_t at) { return load_le<uint8_t>(b, at); }
inline uint16_t le16(std::span<const std::byte> b, size_t at) { return load_le<uint16_t>(b, at); }
inline uint32_t le32(std::span<const std::byte> b, size_t at) { return load_le<uint32_t>(b, at); }
inline uint64_t le64(std::span<const std::byte> b, size_t at) { return load_le<uint64_t>(b, at); }

inline void put_byte(std::span<std::byte> b, size_t at, uint8_t v) { store_le(b, at, v); }
inline void put_le16(std::span<std::byte> b, size_t at, uint16_t v) { store_le(b, at, v); }
inline void put_le32(std::span<std::byte> b, size_t at, uint32_t v) { store_le(b, at, v); }
inline void put_le64(std::span<std::byte> b, size_t at, uint64_t v) { store_le(b, at, v); }

}  // namespace velmora
