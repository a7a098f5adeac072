// JPEG: the marker segments, then the entropy-coded data to the end-of-image marker.
// Footer reach 64 MiB: photos of cameras and phones stay near 10 MB, even 100-megapixel ones below 50 MB.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kJpeg = {R::JpegMarkers, "jpg", "JPEG 影像", "\xFF\xD8\xFF"sv, 0,
                                         "\xFF\xD9"sv,   2,     128 * MiB,   C::Image,         false,
                                         64 * MiB};
}  // namespace signature_rows

WalkResult jpeg_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kJpegFormat{"jpg", signature_rows::kJpeg, nullptr, nullptr, nullptr, jpeg_run,
                                       true};

}  // namespace velmora
