// Outlook PST: the header's end-of-file field.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kPst = {R::PstHeader, "pst", "Outlook 郵件庫", "\x21\x42\x44\x4E"sv, 0,
                                        {},           0,     64 * GiB,         C::Database};
}  // namespace signature_rows

inline constexpr FormatRow kPstFormat{"pst", signature_rows::kPst};

}  // namespace velmora
