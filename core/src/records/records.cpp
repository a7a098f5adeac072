/*
 * Converts categories and origins to their text names, and category names back, with one array
 * serving both directions.
 */
#include "records/records.h"

#include <array>

namespace velmora {

namespace {
// Must stay in FileCategory order, as positions are cast to and from the enum.
constexpr std::array<std::string_view, kCategoryCount> kCategoryNames = {
    "image", "video", "audio", "document", "archive", "database", "executable", "other"};
}

std::string_view category_name(FileCategory c) {
  auto i = static_cast<size_t>(c);
  // A value outside the enum's range reads as "other" instead of indexing past the array.
  return i < kCategoryNames.size() ? kCategoryNames[i] : "other";
}

std::optional<FileCategory> category_from_name(std::string_view name) {
  for (size_t i = 0; i < kCategoryNames.size(); ++i)
    if (kCategoryNames[i] == name) return static_cast<FileCategory>(i);
  return std::nullopt;
}

std::string_view origin_name(FileOrigin o) { return o == FileOrigin::Carved ? "carved" : "mft"; }

std::vector<FileCategory> requested_categories(const std::vector<std::string>& names) {
  std::vector<FileCategory> out;
  for (const auto& n : names)
    if (auto c = category_from_name(n)) out.push_back(*c);
  return out;
}

}  // namespace velmora
