// OLE compound files (Word 97): the FAT sectors, wherever they lie, to the last sector in use.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kDoc = {
    R::OleFat, "doc", "Word 97 文件", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, 0, {}, 0, 256 * MiB, C::Document};
}  // namespace signature_rows

StartVerdict ole_start_check(const StartBytes& f, uint64_t);
WalkResult ole_run(Walk& w, const WalkView& v);

inline constexpr FormatRow kDocFormat{"doc", signature_rows::kDoc, ole_start_check, nullptr, nullptr, ole_run,
                                      false};

}  // namespace velmora
