// ASF (WMV): the file size of the file-properties object.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kWmv = {
    R::AsfFileSize, "wmv", "WMV 影片", "\x30\x26\xB2\x75\x8E\x66\xCF\x11"sv, 0, {}, 0, 16 * GiB, C::Video};
}  // namespace signature_rows

// The rest of the ASF header object's GUID.
StartVerdict asf_start_check(const StartBytes& f, uint64_t);
// The file size of an ASF file's file-properties object.
uint64_t asf_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kWmvFormat{"wmv", signature_rows::kWmv, asf_start_check, asf_size};

}  // namespace velmora
