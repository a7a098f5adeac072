// Windows executables (PE): the furthest section, symbol table, string table or certificate table.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kExe = {R::PeSections, "exe",        "Windows 執行檔", "\x4D\x5A"sv, 0, {}, 0,
                                        1 * GiB,       C::Executable};
}  // namespace signature_rows

inline constexpr FormatRow kExeFormat{"exe", signature_rows::kExe};

}  // namespace velmora
