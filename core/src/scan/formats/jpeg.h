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

// The marker segments after a JPEG's start-of-image, up to its first scan: frame, table, application and
// comment markers (or fill bytes) with their lengths, never a reserved code, a restart marker, another start
// of image or an end of image; a frame header before the scan, whose header counts 1 to 4 components. The
// walk judges the same structure across buffers and lists no file it did not reach the scan of.
StartVerdict jpeg_start_check(const StartBytes& f, uint64_t max_size);
// Segments before the first scan at most: a header of more is not confirmed.
constexpr uint32_t kMaxJpegHeadSegments = 256;
// What a marker met before the first scan is: a segment of the header, the scan (after a frame), or no
// marker of a JPEG's header.
enum class JpegHead : uint8_t { Broken, Segment, Scan };
JpegHead jpeg_head_marker(uint32_t marker, bool frame_seen);
// A start-of-frame marker (not a table or arithmetic-coding marker of the C0 to CF range).
bool jpeg_is_frame(uint32_t marker);
// The scan header's length field and component count agree.
bool jpeg_scan_header_fits(uint32_t length, uint32_t components);
WalkResult jpeg_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kJpegFormat{
    "jpg", signature_rows::kJpeg, jpeg_start_check, nullptr, nullptr, jpeg_run, true, {}, true};

}  // namespace velmora
