// GIF: the header, the colour tables and the blocks, to the trailer.
// Footer reach 32 MiB: animations are kept to a few MB, since the format compresses poorly.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kGif = {
    R::GifBlocks, "gif", "GIF 影像", "\x47\x49\x46\x38"sv, 0, "\x3B"sv, 1, 64 * MiB,
    C::Image,     false, 32 * MiB};
}  // namespace signature_rows

bool gif_walk_check(std::span<const std::byte> file);
WalkResult gif_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kGifFormat{"gif", signature_rows::kGif, nullptr, nullptr, gif_walk_check, gif_run,
                                      false};

}  // namespace velmora
