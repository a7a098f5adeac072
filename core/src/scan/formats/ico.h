// Windows icons: the furthest image of the directory.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kIco = {
    R::IcoDirectory, "ico", "Windows 圖示", "\x00\x00\x01\x00"sv, 0, {}, 0, 2 * MiB, C::Image};
}  // namespace signature_rows

// The icon directory: at least one image, each of one or no colour planes and a known bit count, with
// its bytes inside the row's maximum and after the directory.
StartVerdict ico_start_check(const StartBytes& f, uint64_t max_size);
// The end of the furthest image of an icon's directory.
uint64_t ico_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kIcoFormat{"ico", signature_rows::kIco, ico_start_check, ico_size};

}  // namespace velmora
