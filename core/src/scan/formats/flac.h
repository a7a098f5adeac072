// FLAC: the metadata blocks, then the frames.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kFlac = {R::FlacFrames, "flac",  "FLAC 音訊", "\x66\x4C\x61\x43"sv, 0, {}, 0,
                                         1 * GiB,       C::Audio};
}  // namespace signature_rows

bool flac_walk_check(std::span<const std::byte> file);
WalkResult flac_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kFlacFormat{
    "flac", signature_rows::kFlac, nullptr, nullptr, flac_walk_check, flac_run, false};

}  // namespace velmora
