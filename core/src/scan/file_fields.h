// Fixed-width fields of a file's structures, in either byte order, read where the caller has checked that
// the bytes are in hand. The size rules, the structure walks and the carver read their formats with them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::file_fields {

inline uint32_t u8(const std::byte* p) { return uint32_t(uint8_t(*p)); }
inline uint32_t le16(const std::byte* p) { return u8(p) | u8(p + 1) << 8; }
inline uint32_t be16(const std::byte* p) { return u8(p) << 8 | u8(p + 1); }
inline uint32_t le32(const std::byte* p) { return le16(p) | le16(p + 2) << 16; }
inline uint32_t be32(const std::byte* p) { return be16(p) << 16 | be16(p + 2); }
inline uint64_t le64(const std::byte* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }
inline uint64_t be64(const std::byte* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

}  // namespace velmora::file_fields
