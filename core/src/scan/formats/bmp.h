// BMP: the file size the header gives.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kBmp = {R::BmpSize, "bmp", "BMP 影像", "\x42\x4D"sv, 0,
                                        {},         0,     512 * MiB,  C::Image};
}  // namespace signature_rows

inline constexpr FormatRow kBmpFormat{"bmp", signature_rows::kBmp};

}  // namespace velmora
