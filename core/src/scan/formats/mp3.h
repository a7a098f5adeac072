// MP3: the ID3v2 tag, a walk over the MPEG audio frames, then an optional ID3v1 block.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kMp3 = {R::Mp3Frames, "mp3", "MP3 音訊 (ID3)", "\x49\x44\x33"sv, 0,
                                        {},           0,     512 * MiB,        C::Audio};
}  // namespace signature_rows

// An ID3v2 tag header: versions 2 to 4, no flag the version leaves undefined, syncsafe size bytes.
bool mp3_start_check(std::span<const std::byte> f, uint64_t);

inline constexpr FormatRow kMp3Format{"mp3", signature_rows::kMp3, mp3_start_check, nullptr};

}  // namespace velmora
