#include "index/tree.h"
#include "util/saturating.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "records/categories.h"

namespace velmora {

namespace {

std::string_view strip_trailing_backslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

}  // namespace

struct IndexReadAccess {
  // A folder text with trailing backslashes counts as the text without them, and the children of a folder
  // are the folders whose text is its text, a backslash and one more component (an empty one included); at
  // the root they are the top-level folders but the empty one. Every beginning of a folder text up to a
  // backslash is a folder of the index, so the children are folders and their totals are sums over the
  // folders below them: one pass in ascending numbers, since a parent's number is below its children's.
  static std::vector<TreeNode> tree_children(const ResultIndex& index, std::string_view path) {
    const std::string_view p = strip_trailing_backslashes(path);
    std::shared_lock lock(index.lock_);
    const FolderNodeList& nodes = index.folders_;
    const auto count = static_cast<uint32_t>(nodes.size());
    uint32_t top = kNoFolder;  // the folder whose children are listed; kNoFolder for the root
    if (!p.empty()) {
      top = index.find_folder(p);
      if (top == kNoFolder) return {};
    }
    // Only folders numbered above `top` can lie below it. For each: the child of `top` it lies under (as a
    // place in `children`), and the folder its text counts as without trailing backslashes, or kNoFolder
    // where that is `top` or above it.
    struct Place {
      uint32_t branch;
      uint32_t plain;
    };
    const uint32_t first = top == kNoFolder ? 0 : top + 1;
    std::vector<Place> places(count - first);
    struct Child {
      uint32_t id;
      bool has_children = false;
      uint64_t files = 0;
      FolderTotal total;
    };
    std::vector<Child> children;
    for (uint32_t id = first; id < count; ++id) {
      const FolderNode& n = nodes[id];
      const bool below_first = n.parent != kNoFolder && n.parent >= first;
      Place& at = places[id - first];
      if (n.parent == top) {
        // The empty top-level folder is the empty text and the beginning of the texts that start with a
        // backslash: at the root those are left out.
        const bool listed = top != kNoFolder || n.tail.size != 0;
        at.branch = listed ? static_cast<uint32_t>(children.size()) : kNoFolder;
        if (listed) children.push_back({id});
      } else {
        at.branch = below_first ? places[n.parent - first].branch : kNoFolder;
      }
      if (n.tail.size != 0 || n.parent == kNoFolder)
        at.plain = id;
      else
        at.plain = below_first ? places[n.parent - first].plain : kNoFolder;
      const FolderTotal& t = index.folder_totals_[id];
      if (t.count == 0 || at.branch == kNoFolder || at.plain == kNoFolder) continue;
      // On a folder's chain of parents numbers fall, so the folder it counts as lies under the same child.
      Child& c = children[at.branch];
      c.total.count += t.count;
      c.total.size = saturating_add(c.total.size, t.size);
      if (at.plain == c.id)
        c.files += t.count;
      else
        c.has_children = true;
    }
    std::vector<TreeNode> out;
    for (const Child& c : children) {
      if (c.total.count == 0) continue;  // no record at or below it
      TreeNode& node = out.emplace_back();
      append_folder_text(nodes, index.texts_, c.id, node.path);
      node.name = std::string(index.texts_.get(nodes[c.id].tail));
      node.fileCount = c.files;
      node.totalCount = c.total.count;
      node.totalSize = c.total.size;
      node.hasChildren = c.has_children;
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
