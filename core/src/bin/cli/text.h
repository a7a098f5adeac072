// Text helpers of the console: fitting texts to display columns, reading typed numbers and selections,
// trimming answers, and the fixed texts of a few enumerations. Sizes, counts, durations and the scan phases'
// labels it shares with the native desktop (present/texts.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disk/smart.h"
#include "present/texts.h"
#include "records/records.h"
#include "util/utf.h"

namespace velmora::cli {

// 2 for East Asian wide and fullwidth characters, 1 for every other one (combining marks and controls too).
unsigned char_width(char32_t c);
// The sum of the character widths; a byte that is not well-formed UTF-8 counts as one column.
uint64_t display_width(std::string_view text);

// The text made exactly `width` display columns wide: padded with spaces, or cut and ended with "…".
std::string fit_width(std::string_view text, uint64_t width);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
using velmora::is_valid_utf8;
// The text without leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view text);

// An optional "+" and one or more ASCII digits whose value fits in 64 bits; anything else is nothing.
std::optional<uint64_t> parse_single_number(std::string_view text);

// The text with every control character (U+0000 to U+001F, U+007F to U+009F), every invisible format
// character (bidirectional controls, zero-width characters, see is_invisible_format_char) and every byte that
// is not UTF-8 replaced by U+FFFD: names read from a disk must not move the cursor, send terminal commands or
// turn the text around them.
std::string printable(std::string_view text);

// Zero-based positions typed as "3", "1-10" or "2,5,9" (1 to `maximum`), each once, in typed order.
std::vector<uint64_t> parse_selection(std::string_view text, uint64_t maximum);

std::string_view fmt_file_origin(FileOrigin origin);  // "Mft", "Carved"
std::string_view fmt_health(SmartHealth health);      // "Good", "Warning", "Critical", "Unsupported"
// "[0, 1]"; "[]" for none.
std::string fmt_disk_list(std::span<const uint32_t> disks);

// Field widths of the line templates count characters (not display columns) and never cut.
uint64_t char_count(std::string_view text);
std::string pad_left(std::string_view text, uint64_t width);   // right-aligned
std::string pad_right(std::string_view text, uint64_t width);  // left-aligned

// The value with exactly one decimal, right-aligned in `width` characters: "  7.5".
std::string fixed1(double value, uint64_t width);

// How far a job is, both figures in the unit the total is best told in (1024-based, as the console's sizes
// are): "1.0 / 5.9 MB", "0.0 / 62.0 MB", "512 / 1000 B".
std::string amount_of(uint64_t done, uint64_t total);
// A speed of `bytes_per_second` in that same unit per second, one decimal: "1.2 MB/s", "0.0 KB/s", "17 B/s".
std::string rate_like(double bytes_per_second, uint64_t total);
// The time left as the console writes it: "01:02:05", or "--:--:--" while it cannot be estimated.
std::string time_left_text(bool known, uint64_t seconds);

}  // namespace velmora::cli
