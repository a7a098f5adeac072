// GZip: the deflate stream inflated to its end, then the trailer.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kGzip = {R::GzipStream, "gz",      "GZip 壓縮檔", "\x1F\x8B\x08"sv, 0, {}, 0,
                                         4 * GiB,       C::Archive};
}  // namespace signature_rows

bool gzip_walk_check(std::span<const std::byte> file);
WalkResult gzip_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kGzipFormat{
    "gz", signature_rows::kGzip, nullptr, nullptr, gzip_walk_check, gzip_run, false, {}, true};

}  // namespace velmora
