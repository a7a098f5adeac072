// ZIP archives and Office packages: to the end-of-central-directory record.
// Footer reach: docx 128 MiB, documents are text with pictures, a few MB, large ones tens of MB; zip
// 4 GiB, an archive without the 64-bit extension records has 32-bit offsets, so its end record lies within
// 4 GiB of its start; only larger archives, rare outside backups, are cut to the cap.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kDocx = {R::FooterOrCap,
                                         "docx",
                                         "Word 文件",
                                         "\x50\x4B\x03\x04\x14\x00\x06\x00"sv,
                                         0,
                                         "\x50\x4B\x05\x06"sv,
                                         22,
                                         256 * MiB,
                                         C::Document,
                                         false,
                                         128 * MiB};
inline constexpr SignatureEntry kZip = {
    R::FooterOrCap, "zip", "ZIP 壓縮檔", "\x50\x4B\x03\x04"sv, 0, "\x50\x4B\x05\x06"sv, 22, 8 * GiB,
    C::Archive,     false, 4 * GiB};
}  // namespace signature_rows

inline constexpr FormatRow kDocxFormat{"docx", signature_rows::kDocx};

inline constexpr FormatRow kZipFormat{"zip", signature_rows::kZip};

}  // namespace velmora
