// RAR 4 and RAR 5: the block chain to the end-of-archive block.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kRar = {R::RarBlocks, "rar",     "RAR 壓縮檔", "\x52\x61\x72\x21"sv, 0, {}, 0,
                                        8 * GiB,      C::Archive};
}  // namespace signature_rows

bool rar_walk_check(std::span<const std::byte> file);
WalkResult rar_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kRarFormat{"rar", signature_rows::kRar, nullptr, nullptr, rar_walk_check, rar_run,
                                      false};

}  // namespace velmora
