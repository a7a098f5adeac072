// Ogg: the pages of the streams begun at the start, to the last one's end.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kOgg = {R::OggPages, "ogg",   "Ogg 音訊", "\x4F\x67\x67\x53"sv, 0, {},
                                        0,           1 * GiB, C::Audio};
}  // namespace signature_rows

bool ogg_walk_check(std::span<const std::byte> file);
WalkResult ogg_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kOggFormat{"ogg", signature_rows::kOgg, nullptr, nullptr, ogg_walk_check, ogg_run,
                                      false};

}  // namespace velmora
