// TIFF and Canon RAW: the directories, to the furthest strip, tile, value or directory end.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kTiff = {R::TiffIfds, "tif",   "TIFF 影像", "\x49\x49\x2A\x00"sv, 0, {},
                                         0,           1 * GiB, C::Image};
inline constexpr SignatureEntry kTiffMm = {
    R::TiffIfds, "tif", "TIFF 影像 (MM)", "\x4D\x4D\x00\x2A"sv, 0, {}, 0, 1 * GiB, C::Image};
inline constexpr SignatureEntry kCr2 = {
    R::TiffIfds, "cr2",     "Canon RAW", "\x49\x49\x2A\x00\x10\x00\x00\x00\x43\x52"sv, 0, {},
    0,           256 * MiB, C::Image};
}  // namespace signature_rows

bool tiff_walk_check(std::span<const std::byte> file);
WalkResult tiff_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kTiffFormat{
    "tif", signature_rows::kTiff, nullptr, nullptr, tiff_walk_check, tiff_run, false, {}, true};

inline constexpr FormatRow kTiffMmFormat{
    "tif-mm", signature_rows::kTiffMm, nullptr, nullptr, tiff_walk_check, tiff_run, false, {}, true};
// Tried before the plain TIFF, whose header is a prefix of its own: else a CR2 file could never be carved
// as one.
inline constexpr FormatRow kCr2Format{.key = "cr2",
                                      .signature = signature_rows::kCr2,
                                      .walk_check = tiff_walk_check,
                                      .walk = tiff_run,
                                      .tried_before = "tif",
                                      .walk_confirms = true};

}  // namespace velmora
