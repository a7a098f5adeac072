// Categories by file-name extension and the display label of each category.
#pragma once

#include <array>
#include <string_view>

#include "records/records.h"

namespace velmora {

// Display label of each category, indexed by its number; also the folder name of carved files.
extern const std::array<std::string_view, kCategoryCount> CATEGORY_LABELS;

inline std::string_view category_label(FileCategory c) { return CATEGORY_LABELS[static_cast<size_t>(c)]; }

// Exact, case-sensitive match of a lower-case extension without the dot; allocates nothing.
FileCategory category_from_extension(std::string_view ext);

}  // namespace velmora
