// Size rules and structure checks read from the bytes near a carved file's start.
//
// Each function sees the bytes from the file's first byte to the end of what the carve has in hand (its read
// buffer, or the bytes carried across a seam). Bytes past that end are unknown: a size rule that needs them
// gives 0 (the carver falls back to its footer or cap), and a structure check that needs them keeps the hit.
// A check only rejects what the format forbids, and more bytes can only add reasons to reject, never take one
// away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "scan/signatures.h"

namespace velmora {

// Whether the bytes from a file's first byte may begin a file of the row; false only when they break the
// fixed structure of the row's format.
bool start_may_be_file(size_t row, std::span<const std::byte> file);
// Whether the row has a structure check at all.
bool row_has_start_check(size_t row);

// The size a header rule gives, for the rules of this file; 0 when it cannot decide (or for another rule).
uint64_t header_rule_size(SizeRule rule, std::span<const std::byte> file, uint64_t max_size);

// 32 + next-header offset + next-header size of a 7-Zip start header whose CRC holds.
uint64_t sevenzip_size(std::span<const std::byte> file, uint64_t max_size);
// The end of the furthest section, symbol table or certificate table of a PE executable.
uint64_t pe_size(std::span<const std::byte> file, uint64_t max_size);
// What a PE image's headers say of its length: the end of its sections, symbol table and certificate table,
// and the offset of the string table that follows the symbols (0 when it has none), whose first four bytes
// give its length. Empty when the headers are not all in `file` or are no PE headers.
struct PeLayout {
  uint64_t end = 0;
  uint64_t strings = 0;
};
std::optional<PeLayout> pe_layout(std::span<const std::byte> file);
// The image's length with the string table's length field `strings_length` (when it has one), 0 past the
// maximum size.
uint64_t pe_length(const PeLayout& layout, uint32_t strings_length, uint64_t max_size);
// Volume space size times logical block size, from the bytes of the primary volume descriptor on (its type
// byte first).
uint64_t iso_size(std::span<const std::byte> descriptor, uint64_t max_size);
// The EBML header and the Segment element after it, when the segment's size is known.
uint64_t matroska_size(std::span<const std::byte> file, uint64_t max_size);
// The file size of an ASF file's file-properties object.
uint64_t asf_size(std::span<const std::byte> file, uint64_t max_size);
// The end-of-file field of an Outlook PST header, ANSI or Unicode.
uint64_t pst_size(std::span<const std::byte> file, uint64_t max_size);
// The end of the furthest image of an icon's directory.
uint64_t ico_size(std::span<const std::byte> file, uint64_t max_size);

}  // namespace velmora
