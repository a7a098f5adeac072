// RTF: the group the file opens, to the brace that closes it.
// Footer reach 32 MiB: text with a few embedded pictures.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kRtf = {
    R::RtfGroups, "rtf", "RTF 文件", "\x7B\x5C\x72\x74\x66"sv, 0, "\x7D"sv, 1, 64 * MiB,
    C::Document,  false, 32 * MiB};
}  // namespace signature_rows

WalkResult rtf_run(Walk& w, const WalkView& v);
// The RTF walk over bytes all in hand from the file's first byte. An RTF document is one group: it ends at
// the brace that closes its first "{" (with a line end after it), escaped braces and the bytes of "\binN"
// passed over. 0 when the group does not close in the bytes seen, or a byte no RTF holds (a NUL) comes
// first. A line end cut by their end is not waited for.
uint64_t rtf_walk_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kRtfFormat{"rtf", signature_rows::kRtf, nullptr, nullptr, nullptr, rtf_run, true};

}  // namespace velmora
