#include "index/tree.h"
#include "util/saturating.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <unordered_map>

#include "records/categories.h"

namespace velmora {

namespace {

std::string_view strip_trailing_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

}  // namespace

struct IndexReadAccess {
  static std::vector<TreeNode> tree_children(const ResultIndex& index, std::string_view path) {
    const std::string_view p = strip_trailing_backslashes(path);
    const size_t n = p.size();
    std::shared_lock lock(index.lock_);
    // Sub-folder texts are beginnings of folder keys, which live in the index's arena as long as it does.
    std::unordered_map<std::string_view, TreeNode> table;
    for (uint32_t id = 0; id < index.folder_names_.size(); ++id) {
      const std::string_view d = strip_trailing_backslashes(index.texts_.get(index.folder_names_[id]));
      const size_t h = d.size();
      if (h == 0) continue;
      size_t start = 0;
      if (n > 0) {
        if (h <= n || d.substr(0, n) != p || d[n] != '\\') continue;
        start = n + 1;
      }
      size_t k = d.find('\\', start);
      if (k == std::string_view::npos) k = h;
      if (k == 0) continue;
      const FolderTotal& t = index.folder_totals_[id];
      TreeNode& node = table[d.substr(0, k)];
      node.totalCount += t.count;
      node.totalSize = saturating_add(node.totalSize, t.size);
      if (k == h)
        node.fileCount += t.count;
      else
        node.hasChildren = true;
    }
    std::vector<TreeNode> out;
    out.reserve(table.size());
    for (auto& [sub, node] : table) {
      node.path = std::string(sub);
      size_t slash = sub.rfind('\\');
      node.name = std::string(slash == std::string_view::npos ? sub : sub.substr(slash + 1));
      out.push_back(std::move(node));
    }
    lock.unlock();
    std::sort(out.begin(), out.end(), [](const TreeNode& a, const TreeNode& b) {
      if (a.totalCount != b.totalCount) return a.totalCount > b.totalCount;
      if (a.name != b.name) return a.name < b.name;
      return a.path < b.path;
    });
    return out;
  }

  static std::vector<CategoryStat> category_stats(const ResultIndex& index) {
    std::vector<CategoryStat> out;
    {
      std::shared_lock lock(index.lock_);
      for (size_t c = 0; c < kCategoryCount; ++c) {
        const auto& t = index.category_totals_[c];
        if (t.count == 0) continue;
        auto cat = static_cast<FileCategory>(c);
        out.push_back(
            {std::string(category_name(cat)), std::string(category_label(cat)), t.count, t.size, t.deleted});
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const CategoryStat& a, const CategoryStat& b) { return a.count > b.count; });
    return out;
  }
};

std::vector<TreeNode> index_tree_children(const ResultIndex& index, std::string_view path) {
  return IndexReadAccess::tree_children(index, path);
}

std::vector<CategoryStat> index_category_stats(const ResultIndex& index) {
  return IndexReadAccess::category_stats(index);
}

}  // namespace velmora
