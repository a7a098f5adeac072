// What both systems' file code shares below the public interface: cutting names to what a file system takes
// (each system says what it counts, bytes of UTF-8 or UTF-16 units, and how many it allows), and the names of
// a path relative to a write root.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform {

enum class NameUnits { Utf8Bytes, Utf16Units };

std::string fit_name_to(std::string_view stem, std::string_view tail, size_t limit, NameUnits units);
std::string fit_whole_name_to(std::string_view name, size_t limit, NameUnits units);

// The names of a relative path ("a\\b\\c.txt", either separator); nothing when one of them is empty, "." or
// "..", which could climb out of the root.
std::optional<std::vector<std::string>> relative_names(std::string_view relative);

}  // namespace velmora::platform
