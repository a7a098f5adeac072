// 7-Zip: 32 + next-header offset + next-header size from the start header.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kSevenZip = {
    R::SevenZipHeader, "7z", "7-Zip 壓縮檔", "\x37\x7A\xBC\xAF\x27\x1C"sv, 0, {}, 0, 8 * GiB, C::Archive};
}  // namespace signature_rows

// The major version.
StartVerdict sevenzip_start_check(const StartBytes& f, uint64_t);
// 32 + next-header offset + next-header size of a 7-Zip start header whose CRC holds.
uint64_t sevenzip_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kSevenZipFormat{"7z", signature_rows::kSevenZip, sevenzip_start_check,
                                           sevenzip_size};

}  // namespace velmora
