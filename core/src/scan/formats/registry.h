// The registry of formats: one row per signature row, each naming its format's pieces, and the order rows
// are tried in at one position, by the rows' keys.
//
// To add a format: one header and one source in this folder (its signature row, its row of pieces and the
// pieces themselves, beside its tests), then its row in kRows in registry.cpp (docs/formats.md).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "scan/formats/format.h"

namespace velmora {

// The rows in table order: a row's place is its index in SIGNATURE_TABLE.
extern const std::array<FormatRow, kSignatureCount> FORMAT_ROWS;

// The first row (in table order) of a size rule, whose size rule and walk every row of the rule shares;
// nullptr for a rule no row has.
const FormatRow* format_of_rule(SizeRule rule);

// The rows by index in the order they are tried at one position.
std::span<const uint16_t, kSignatureCount> try_order();

}  // namespace velmora
