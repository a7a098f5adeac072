// UTF-8 <-> UTF-16 for the wide Windows calls. Invalid input becomes U+FFFD; nothing here fails.
#pragma once

#include <string>
#include <string_view>

namespace velmora::platform::windows {

std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// A NUL-terminated copy for an API that takes a wide C string.
inline std::wstring wide_z(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
inline std::wstring wide_z(std::string_view utf8) { return wide_z(std::u16string_view(utf8_to_utf16(utf8))); }

}  // namespace velmora::platform::windows
