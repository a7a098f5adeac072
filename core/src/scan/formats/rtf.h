// RTF: the group the file opens, to the brace that closes it.
// Footer reach 32 MiB: text with a few embedded pictures.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kRtf = {
    R::RtfGroups, "rtf", "RTF 文件", "\x7B\x5C\x72\x74\x66"sv, 0, "\x7D"sv, 1, 64 * MiB,
    C::Document,  false, 32 * MiB};
}  // namespace signature_rows

inline constexpr FormatRow kRtfFormat{"rtf", signature_rows::kRtf};

}  // namespace velmora
