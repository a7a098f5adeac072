// Matroska: the EBML header plus the Segment element.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kMatroska = {
    R::MatroskaSegment, "mkv", "Matroska 影片", "\x1A\x45\xDF\xA3"sv, 0, {}, 0, 32 * GiB, C::Video};
}  // namespace signature_rows

// A variable-length integer's first byte is never zero (that would be a length beyond eight bytes).
StartVerdict matroska_start_check(const StartBytes& f, uint64_t);
// The EBML header and the Segment element after it, when the segment's size is known.
uint64_t matroska_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kMatroskaFormat{"mkv", signature_rows::kMatroska, matroska_start_check,
                                           matroska_size};

}  // namespace velmora
