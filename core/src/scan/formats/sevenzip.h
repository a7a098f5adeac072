// 7-Zip: 32 + next-header offset + next-header size from the start header.
#pragma once

#include <optional>

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kSevenZip = {
    R::SevenZipHeader, "7z", "7-Zip 壓縮檔", "\x37\x7A\xBC\xAF\x27\x1C"sv, 0, {}, 0, 8 * GiB, C::Archive};
}  // namespace signature_rows

// Where the next header of a 7-Zip archive lies, from the archive's first byte, and the CRC its bytes have.
struct SevenZipEnd {
  uint64_t at = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
};
// The next header a start header (the archive's first 32 bytes) names, when the start header's CRC holds.
std::optional<SevenZipEnd> sevenzip_end(std::span<const std::byte> start_header);

// The major version.
StartVerdict sevenzip_start_check(const StartBytes& f, uint64_t);
// 32 + next-header offset + next-header size of a 7-Zip start header whose CRC holds.
uint64_t sevenzip_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kSevenZipFormat{"7z", signature_rows::kSevenZip, sevenzip_start_check,
                                           sevenzip_size};

}  // namespace velmora
