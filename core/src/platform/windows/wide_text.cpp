/*
 * Forwards both conversions to the program's shared lossy converters, so callers depend only on
 * this header.
 */
#include "platform/windows/wide_text.h"

#include "util/utf.h"

namespace velmora::platform::windows {

std::u16string utf8_to_utf16(std::string_view text) { return utf8_to_utf16_lossy(text); }

std::string utf16_to_utf8(std::u16string_view text) { return utf16_to_utf8_lossy(text); }

}  // namespace velmora::platform::windows
