// Matroska: the EBML header plus the Segment element.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kMatroska = {
    R::MatroskaSegment, "mkv", "Matroska 影片", "\x1A\x45\xDF\xA3"sv, 0, {}, 0, 32 * GiB, C::Video};
}  // namespace signature_rows

inline constexpr FormatRow kMatroskaFormat{"mkv", signature_rows::kMatroska};

}  // namespace velmora
