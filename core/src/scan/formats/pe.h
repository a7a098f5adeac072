// Windows executables (PE): the furthest section, symbol table, string table or certificate table.
#pragma once

#include <optional>

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kExe = {R::PeSections, "exe",        "Windows 執行檔", "\x4D\x5A"sv, 0, {}, 0,
                                        1 * GiB,       C::Executable};
}  // namespace signature_rows

// The new header an executable's `e_lfanew` points at lies after the DOS header, below the 256 MiB that
// Windows' loader accepts there (and inside the row's maximum), and is an NE, LE or LX header or a PE header:
// its signature, a known machine, the optional header's magic with its fixed part, and a section table
// whose sections, like the headers, lie inside the row's maximum.
StartVerdict pe_start_check(const StartBytes& f, uint64_t max_size);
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
uint64_t pe_length(const PeLayout& l, uint32_t strings_length, uint64_t max_size);
// The end of the furthest section, symbol table or certificate table of a PE executable.
uint64_t pe_size(std::span<const std::byte> file, uint64_t max_size);

// A PE image whose headers are in hand but whose string table lies further on has its length read where it
// lies: the phase of its header walk that waits for the string table's length field (at `a`, the device
// offset), the end its headers give kept in `end`.
constexpr uint8_t kPeStringTable = 1;
// Turns the header walk of the image whose first bytes are `head` to that phase when its string table's
// length field is not among them: the walk's next step, else nothing.
std::optional<WalkResult> pe_strings_begin(Walk& w, std::span<const std::byte> head);
// Reads the string table's length field and gives the image's end.
WalkResult pe_strings_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kExeFormat{"exe", signature_rows::kExe, pe_start_check, pe_size};

}  // namespace velmora
