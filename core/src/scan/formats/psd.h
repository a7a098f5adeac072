// Photoshop (PSD and PSB): the header, the three sections by their lengths, then the image data.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kPsd = {
    R::PsdSections, "psd", "Photoshop 檔", "\x38\x42\x50\x53"sv, 0, {}, 0, 2 * GiB, C::Image};
}  // namespace signature_rows

bool psd_walk_check(std::span<const std::byte> file);
WalkResult psd_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kPsdFormat{"psd", signature_rows::kPsd, nullptr, nullptr, psd_walk_check, psd_run,
                                      false};

}  // namespace velmora
