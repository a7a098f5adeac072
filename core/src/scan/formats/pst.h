// Outlook PST: the header's end-of-file field.
#pragma once

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kPst = {R::PstHeader, "pst", "Outlook 郵件庫", "\x21\x42\x44\x4E"sv, 0,
                                        {},           0,     64 * GiB,         C::Database};
}  // namespace signature_rows

// The client magic of a personal folders file ("SM"), an offline folders file ("SO") or an address book.
StartVerdict pst_start_check(const StartBytes& f, uint64_t);
// The end-of-file field of an Outlook PST header, ANSI or Unicode.
uint64_t pst_size(std::span<const std::byte> file, uint64_t max_size);

inline constexpr FormatRow kPstFormat{"pst", signature_rows::kPst, pst_start_check, pst_size};

}  // namespace velmora
