// Windows icons: the furthest image of the directory.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kIco = {
    R::IcoDirectory, "ico", "Windows 圖示", "\x00\x00\x01\x00"sv, 0, {}, 0, 2 * MiB, C::Image};
}  // namespace signature_rows

inline constexpr FormatRow kIcoFormat{"ico", signature_rows::kIco};

}  // namespace velmora
