// BMP: the file size the header gives.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kBmp = {R::BmpSize, "bmp", "BMP 影像", "\x42\x4D"sv, 0,
                                        {},         0,     512 * MiB,  C::Image};
}  // namespace signature_rows

StartVerdict bmp_start_check(const StartBytes& f, uint64_t);
// The file size the header gives; 0 when the bytes are too few or the size lies outside 1 to `max_size`.
uint64_t bmp_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kBmpFormat{"bmp", signature_rows::kBmp, bmp_start_check, bmp_size};

}  // namespace velmora
