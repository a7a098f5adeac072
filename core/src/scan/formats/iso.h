// ISO 9660: volume space size x logical block size from the primary volume descriptor.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kIso = {
    R::IsoVolume, "iso", "ISO 映像", "\x43\x44\x30\x30\x31"sv, kIsoHeaderOffset, {}, 0, 32 * GiB, C::Archive};
}  // namespace signature_rows

// Volume space size times logical block size, from the bytes of the primary volume descriptor on (its type
// byte first).
uint64_t iso_size(std::span<const std::byte> d, uint64_t max_size);
// The primary volume descriptor lies at the header offset, less its type byte.
uint64_t iso_start_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kIsoFormat{"iso", signature_rows::kIso, nullptr, iso_start_size};

}  // namespace velmora
