// ISO 9660: volume space size x logical block size from the primary volume descriptor.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kIso = {
    R::IsoVolume, "iso", "ISO 映像", "\x43\x44\x30\x30\x31"sv, kIsoHeaderOffset, {}, 0, 32 * GiB, C::Archive};
}  // namespace signature_rows

inline constexpr FormatRow kIsoFormat{"iso", signature_rows::kIso};

}  // namespace velmora
