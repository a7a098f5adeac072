// Size rules and structure checks read from the bytes near a carved file's start, by row or rule through
// the registry of formats (each format's own are in scan/formats; scan/formats/start_bytes.h says what
// bytes they see).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "scan/formats/format.h"
#include "scan/signatures.h"

namespace velmora {

// What the row's start check makes of the bytes (Yes for a row without one).
StartVerdict start_verdict(size_t row, const StartBytes& file);
// Whether the bytes from a file's first byte may begin a file of the row; false only when they break the
// fixed structure of the row's format.
bool start_may_be_file(size_t row, std::span<const std::byte> file);
// What the bytes from a file's first byte (and nothing after them) show of a file of the row: its structure
// breaks, it is confirmed (its start check, and for a row whose walk confirms files, the walk as far as
// that), or the bytes end before either could be told.
enum class StartConfirmation : uint8_t { Broken, Confirmed, Undecided };
StartConfirmation confirm_start(size_t row, std::span<const std::byte> file);
// Whether the row has a structure check at all.
bool row_has_start_check(size_t row);

// The size a rule read from the file's first bytes gives; 0 when it cannot decide (or for a rule of another
// kind).
uint64_t header_rule_size(SizeRule rule, std::span<const std::byte> file, uint64_t max_size);

}  // namespace velmora
