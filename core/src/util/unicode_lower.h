// Lower-casing by the Unicode default full case mapping, on UTF-8 texts.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Appends the lower-case form of `text` to `out`: every character replaced by its full lower-case mapping
// (which may be several characters, e.g. U+0130 gives "i" and U+0307), a capital sigma that ends a word
// becoming the final small sigma. Bytes that are not well-formed UTF-8 are copied unchanged.
void append_lower(std::string& out, std::string_view text);

std::string to_lower(std::string_view text);

}  // namespace velmora
