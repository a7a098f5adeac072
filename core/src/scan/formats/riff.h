// RIFF (WebP, AVI, WAV): the chunk size after the "RIFF" tag, plus the eight bytes before it.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kWebp = {R::RiffSize, "webp",   "WebP 影像", "\x57\x45\x42\x50"sv, 8, {},
                                         0,           64 * MiB, C::Image};
inline constexpr SignatureEntry kAvi = {R::RiffSize, "avi",    "AVI 影片", "\x41\x56\x49\x20"sv, 8, {},
                                        0,           16 * GiB, C::Video};
inline constexpr SignatureEntry kWav = {R::RiffSize, "wav",   "WAV 音訊", "\x57\x41\x56\x45"sv, 8, {},
                                        0,           4 * GiB, C::Audio};
}  // namespace signature_rows

// Size rules over the bytes from a file's first byte to the end of the buffer; 0 when the rule does not
// apply (too few bytes, or a size outside 1 to `max_size`).
uint64_t riff_size(std::span<const std::byte> file, uint64_t max_size);
// The form type is that of a RIFF file: its tag (or that of the big-endian or 64-bit form) opens the file.
StartVerdict riff_start_check(const StartBytes& f, uint64_t);

inline constexpr FormatRow kWebpFormat{"webp", signature_rows::kWebp, riff_start_check, riff_size};
inline constexpr FormatRow kAviFormat{"avi", signature_rows::kAvi, riff_start_check, riff_size};
inline constexpr FormatRow kWavFormat{"wav", signature_rows::kWav, riff_start_check, riff_size};

}  // namespace velmora
