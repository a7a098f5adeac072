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

// The marker after a JPEG's start-of-image: a frame, table, application or comment marker (or a fill
// byte), never a reserved code, a restart marker, another start of image or an end of image.
bool jpeg_start_check(std::span<const std::byte> f, uint64_t);
WalkResult jpeg_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kJpegFormat{
    "jpg", signature_rows::kJpeg, jpeg_start_check, nullptr, nullptr, jpeg_run, true};

}  // namespace velmora
