#include "index/tree.h"
#include "util/saturating.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <string>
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
  // A folder text with trailing backslashes counts as the text without them, and the children of a folder
  // are the folders whose text is its text, a backslash and one more component (an empty one included); at
  // the root they are the top-level folders but the empty one. Unless the index keeps some texts whole,
  // every beginning of a folder text up to a backslash is a folder of the index, so the children are
  // folders and their totals are sums over the folders below them.
  static std::vector<TreeNode> tree_children(const ResultIndex& index, std::string_view path) {
    const std::string_view p = strip_trailing_backslashes(path);
    std::shared_lock lock(index.lock_);
    std::vector<TreeNode> out =
        index.whole_text_folders_ != 0 ? text_children(index, p) : folder_children(index, p);
    lock.unlock();
    std::sort(out.begin(), out.end(), [](const TreeNode& a, const TreeNode& b) {
      if (a.totalCount != b.totalCount) return a.totalCount > b.totalCount;
      if (a.name != b.name) return a.name < b.name;
      return a.path < b.path;
    });
    return out;
  }

  // From the folders' nodes: the children of the root, or of folder `p`, with the sums over their sub-trees.
  static std::vector<TreeNode> folder_children(const ResultIndex& index, std::string_view p) {
    const FolderNodeList& nodes = index.folders_;
    std::vector<Child> children;
    if (p.empty()) {
      root_children(index, children);
    } else {
      const uint32_t top = index.find_folder(p);
      if (top == kNoFolder) return {};
      children_below(index, top, children);
    }
    std::vector<TreeNode> out;
    for (const Child& c : children) {
      if (c.total.count == 0) continue;  // no record at or below it
      TreeNode& node = out.emplace_back();
      append_folder_text(nodes, index.folder_texts_, c.id, node.path);
      node.name = std::string(index.folder_texts_.get(nodes[c.id].tail));
      node.fileCount = c.files;
      node.totalCount = c.total.count;
      node.totalSize = c.total.size;
      node.hasChildren = c.has_children;
    }
    return out;
  }

  // From the texts of the folders that hold records, for an index that keeps some folders as whole texts
  // (whose beginnings are then no folders of their own): each text below `p` counts toward its beginning up
  // to the next backslash after `p`.
  static std::vector<TreeNode> text_children(const ResultIndex& index, std::string_view p) {
    const size_t n = p.size();
    std::unordered_map<std::string, TreeNode> table;
    std::string text;
    for (uint32_t id = 0; id < index.folders_.size(); ++id) {
      const FolderTotal& t = index.folder_totals_[id];
      if (t.count == 0) continue;
      text.clear();
      append_folder_text(index.folders_, index.folder_texts_, id, text);
      const std::string_view d = strip_trailing_backslashes(text);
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
      TreeNode& node = table[std::string(d.substr(0, k))];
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
      const size_t slash = sub.rfind('\\');
      node.name = slash == std::string::npos ? sub : sub.substr(slash + 1);
      node.path = sub;
      out.push_back(std::move(node));
    }
    return out;
  }

  struct Child {
    uint32_t id;
    bool has_children = false;
    uint64_t files = 0;
    FolderTotal total{};

    // Adds a folder's records: in this child itself when `own`, else in a folder below it.
    void add(const FolderTotal& t, bool own) {
      total.count += t.count;
      total.size = saturating_add(total.size, t.size);
      if (own)
        files += t.count;
      else if (t.count != 0)
        has_children = true;
    }
  };

  // Every folder lies below the root, so one pass over all of them in ascending numbers (a parent's number
  // is below its children's) gives each the top-level folder it lies under and the folder it counts as.
  static void root_children(const ResultIndex& index, std::vector<Child>& children) {
    const FolderNodeList& nodes = index.folders_;
    struct Place {
      uint32_t branch;  // the place in `children` of its top-level folder, kNoFolder below the empty one
      uint32_t plain;   // the folder it counts as without trailing backslashes
    };
    std::vector<Place> places(nodes.size());
    for (uint32_t id = 0; id < places.size(); ++id) {
      const FolderNode& n = nodes[id];
      Place& at = places[id];
      if (n.parent == kNoFolder) {
        // The empty top-level folder is the empty text and the beginning of the texts that start with a
        // backslash: those are left out.
        at.branch = n.tail.size != 0 ? static_cast<uint32_t>(children.size()) : kNoFolder;
        if (n.tail.size != 0) children.push_back({id});
        at.plain = id;
      } else {
        at.branch = places[n.parent].branch;
        at.plain = n.tail.size != 0 ? id : places[n.parent].plain;
      }
      // On a folder's chain of parents numbers fall, so the folder it counts as lies under the same one.
      if (at.branch != kNoFolder)
        children[at.branch].add(index.folder_totals_[id], at.plain == children[at.branch].id);
    }
  }

  // Below a folder, only its sub-tree is walked, through the child links.
  static void children_below(const ResultIndex& index, uint32_t top, std::vector<Child>& children) {
    const FolderNodeList& nodes = index.folders_;
    // Where a folder's records count: in `top` or above (its text is one there with trailing
    // backslashes), in the child being summed, or below that child.
    enum Counts : uint8_t { kAbove, kInChild, kBelow };
    std::vector<std::pair<uint32_t, Counts>> stack;
    for (uint32_t c = index.folder_links_[top].first_child; c != kNoFolder;
         c = index.folder_links_[c].next_sibling) {
      Child& child = children.emplace_back(Child{c});
      stack.emplace_back(c, nodes[c].tail.size != 0 ? kInChild : kAbove);
      while (!stack.empty()) {
        const auto [id, counts] = stack.back();
        stack.pop_back();
        if (counts != kAbove) child.add(index.folder_totals_[id], counts == kInChild);
        for (uint32_t k = index.folder_links_[id].first_child; k != kNoFolder;
             k = index.folder_links_[k].next_sibling)
          stack.emplace_back(k, nodes[k].tail.size != 0 ? kBelow : counts);
      }
    }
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
