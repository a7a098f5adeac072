// ISO base media (HEIC, MP4, QuickTime, M4A): the leading boxes, to where no box header follows.
#pragma once

#include <functional>

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kHeic = {
    R::BoxWalk, "heic", "HEIC 影像", "\x66\x74\x79\x70\x68\x65\x69\x63"sv, 4, {}, 0, 128 * MiB, C::Image};
inline constexpr SignatureEntry kMp4 = {R::BoxWalk, "mp4",    "MP4 影片", "\x66\x74\x79\x70"sv, 4, {},
                                        0,          16 * GiB, C::Video};
inline constexpr SignatureEntry kMov = {R::BoxWalk, "mov",    "QuickTime 影片", "\x6D\x6F\x6F\x76"sv, 4, {},
                                        0,          16 * GiB, C::Video};
inline constexpr SignatureEntry kM4a = {
    R::BoxWalk, "m4a", "M4A 音訊", "\x66\x74\x79\x70\x4D\x34\x41"sv, 4, {}, 0, 512 * MiB, C::Audio};
}  // namespace signature_rows

// The leading boxes of the bytes in hand, to where no box header follows (at most 64 boxes; the last may run
// past the bytes); 0 when a box header is cut by the bytes' end, or the size lies outside 8 to `max_size`.
uint64_t box_walk_size(std::span<const std::byte> file, uint64_t max_size);
WalkResult box_run(Walk& w, const WalkView& v);
// Whether the box walk of the file at device offset `start`, which ends at `end`, reaches a top-level box at
// `at` (after the first): the file's own box, not a file of its own. `read` fills a span with the device
// bytes from an offset, false when it cannot.
bool box_walk_visits(const std::function<bool(uint64_t, std::span<std::byte>)>& read, uint64_t start,
                     uint64_t end, uint64_t at);
// The first box is a file-type box whose brands are whole four-character codes, or a movie box whose first
// child box fits inside it.
StartVerdict box_start_check(const StartBytes& f, uint64_t);

inline constexpr FormatRow kHeicFormat{
    "heic", signature_rows::kHeic, box_start_check, nullptr, nullptr, box_run, false};

inline constexpr FormatRow kMp4Format{"mp4", signature_rows::kMp4, box_start_check, nullptr, nullptr, box_run,
                                      false};
inline constexpr FormatRow kMovFormat{"mov", signature_rows::kMov, box_start_check, nullptr, nullptr, box_run,
                                      false};
inline constexpr FormatRow kM4aFormat{"m4a", signature_rows::kM4a, box_start_check, nullptr, nullptr, box_run,
                                      false};

}  // namespace velmora
