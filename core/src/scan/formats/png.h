// PNG: the signature, then the chunks by their lengths, to the end of the IEND chunk.
// Footer reach 128 MiB: screenshots and renders are a few MB, very large images tens of MB.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kPng = {R::PngChunks,
                                        "png",
                                        "PNG 影像",
                                        "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A"sv,
                                        0,
                                        "\x49\x45\x4E\x44"sv,
                                        8,
                                        256 * MiB,
                                        C::Image,
                                        false,
                                        128 * MiB};
}  // namespace signature_rows

WalkResult png_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kPngFormat{"png", signature_rows::kPng, nullptr, nullptr, nullptr, png_run, false};

}  // namespace velmora
