// Cutting names to what a file system takes, shared by both systems' fit_name; each system says what it
// counts (bytes of UTF-8, or UTF-16 units) and how many it allows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

enum class NameUnits { Utf8Bytes, Utf16Units };

std::string fit_name_to(std::string_view stem, std::string_view tail, size_t limit, NameUnits units);
std::string fit_whole_name_to(std::string_view name, size_t limit, NameUnits units);

}  // namespace velmora::platform
