// SQLite: page size x page count from the database header.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kSqlite = {
    R::SqlitePages,
    "sqlite",
    "SQLite 資料庫",
    "\x53\x51\x4C\x69\x74\x65\x20\x66\x6F\x72\x6D\x61\x74\x20\x33\x00"sv,
    0,
    {},
    0,
    8 * GiB,
    C::Database};
}  // namespace signature_rows

// Page size times page count from the database header; 0 when the bytes are too few or the size lies
// outside 1 to `max_size`.
uint64_t sqlite_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kSqliteFormat{"sqlite", signature_rows::kSqlite, nullptr, sqlite_size};

}  // namespace velmora
