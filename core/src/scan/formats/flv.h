// Flash video: the header, then the tags, each closed by its own size.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kFlv = {R::FlvTags, "flv",   "Flash 影片", "\x46\x4C\x56\x01"sv, 0, {},
                                        0,          4 * GiB, C::Video};
}  // namespace signature_rows

StartVerdict flv_start_check(const StartBytes& f, uint64_t);
bool flv_walk_check(std::span<const std::byte> file);
WalkResult flv_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kFlvFormat{
    "flv", signature_rows::kFlv, flv_start_check, nullptr, flv_walk_check, flv_run, false};

}  // namespace velmora
