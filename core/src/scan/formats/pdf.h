// PDF: to the "%%EOF" that ends the file (with its line end).
// Footer reach 256 MiB: scanned books of several hundred pages reach 100 to 200 MB.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kPdf = {
    R::FooterOrCap, "pdf", "PDF 文件", "\x25\x50\x44\x46\x2D"sv, 0, "\x25\x25\x45\x4F\x46"sv, 5, 512 * MiB,
    C::Document,    true,  256 * MiB};
}  // namespace signature_rows

inline constexpr FormatRow kPdfFormat{"pdf", signature_rows::kPdf};

}  // namespace velmora
