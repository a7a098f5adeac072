// Access databases: the cap (the format has no length field the carver reads).
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kAccess = {
    R::FooterOrCap, "mdb",      "Access 資料庫", "\x00\x01\x00\x00\x53\x74\x61\x6E"sv, 0, {}, 0,
    2 * GiB,        C::Database};
}  // namespace signature_rows

StartVerdict access_start_check(const StartBytes& f, uint64_t);

inline constexpr FormatRow kAccessFormat{"mdb", signature_rows::kAccess, access_start_check, nullptr};

}  // namespace velmora
