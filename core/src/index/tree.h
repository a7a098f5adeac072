// The folder tree, one level at a time, and the statistics per category.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/result_index.h"

namespace velmora {

struct TreeNode {
  std::string path;          // the sub-folder's full folder text
  std::string name;          // the last component of `path`
  uint64_t fileCount = 0;    // records directly in this folder
  uint64_t totalCount = 0;   // records in this folder and below
  uint64_t totalSize = 0;    // bytes of the same records
  bool hasChildren = false;  // some record lies in a folder below this one

  bool operator==(const TreeNode&) const = default;
};

struct CategoryStat {
  std::string category;  // "image" ... "other"
  std::string label;     // the display label
  uint64_t count = 0;
  uint64_t totalSize = 0;
  uint64_t deletedCount = 0;

  bool operator==(const CategoryStat&) const = default;
};

// The sub-folders directly below `path` ("" or only backslashes for the root), by total count descending,
// then by name in byte order. Built from the per-folder counters alone.
std::vector<TreeNode> index_tree_children(const ResultIndex& index, std::string_view path);

// One row per category that has records, by count descending.
std::vector<CategoryStat> index_category_stats(const ResultIndex& index);

}  // namespace velmora
