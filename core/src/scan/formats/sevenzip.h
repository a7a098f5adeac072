// 7-Zip: 32 + next-header offset + next-header size from the start header.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kSevenZip = {
    R::SevenZipHeader, "7z", "7-Zip 壓縮檔", "\x37\x7A\xBC\xAF\x27\x1C"sv, 0, {}, 0, 8 * GiB, C::Archive};
}  // namespace signature_rows

inline constexpr FormatRow kSevenZipFormat{"7z", signature_rows::kSevenZip};

}  // namespace velmora
