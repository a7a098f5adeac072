// Browsing the found files of the current scan: the view (filtered and sorted ids), windows of it, all its
// ids with their sizes, one query page, the category counters and one level of the folder tree. Each reads
// the index of the scan in the slot through its own shared reference, with no slot lock held.
#include <algorithm>
#include <limits>

#include "commands/commands.h"
#include "commands/records_json.h"
#include "index/query.h"
#include "index/result_index.h"
#include "index/tree.h"

namespace velmora::app {

namespace {

// The view's ids when they were selected from `scan`; a view of an earlier scan names nothing of this one.
std::shared_ptr<const std::vector<uint64_t>> view_ids_of(const View& view, const CurrentScan& scan) {
  if (view.generation != scan.generation || !view.ids) return nullptr;
  return view.ids;
}

}  // namespace

Answer set_view(const CommandCall& call) {
  auto query = call.arguments().get("query", read_query);
  if (!query) return std::move(query).error();
  auto scan = scan_index_or_error(call.state);
  if (!scan) return std::move(scan).error();
  auto ids = std::make_shared<const std::vector<uint64_t>>(select_view_ids(*scan->index, *query));
  const uint64_t count = ids->size();
  const uint64_t generation = scan->generation;
  scan->index.reset();
  call.state.set_view(std::move(ids), generation);
  return JsonText{std::to_string(count)};
}

Answer query_files(const CommandCall& call) {
  auto query = call.arguments().get("query", read_query);
  if (!query) return std::move(query).error();
  auto scan = scan_index_or_error(call.state);
  if (!scan) return std::move(scan).error();
  QueryPage page = query_entries(*scan->index, *query);
  scan->index.reset();
  JsonWriter w(64 + 400 * page.items.size());
  w.begin_object().field("total", page.total).key("items").begin_array();
  for (const FileEntry& e : page.items) write_file_entry(w, e);
  w.end_array().end_object();
  return JsonText{w.take()};
}

Answer view_window(const CommandCall& call) {
  const CallArgs args = call.arguments();
  auto start = args.get("start", read_u64);
  if (!start) return std::move(start).error();
  auto count = args.get("count", read_u64);
  if (!count) return std::move(count).error();
  const View view = call.state.view();
  auto scan = scan_index_or_error(call.state);
  if (!scan) return std::move(scan).error();
  const auto ids = view_ids_of(view, *scan);
  const uint64_t n = ids ? ids->size() : 0;
  const uint64_t b = std::min(*start, n);
  const uint64_t room = std::numeric_limits<uint64_t>::max() - b;
  const uint64_t e = std::min(n, b + std::min(*count, room));

  // The records are copied out of a snapshot of the index, taken once: it holds the read lock only while it
  // is taken, so the scan thread's next batch never waits for a window.
  std::vector<FileEntry> records;
  records.reserve(static_cast<size_t>(e - b));
  if (e > b) {
    const IndexSnapshot snapshot = index_snapshot(*scan->index);
    for (uint64_t k = b; k < e; ++k) {
      const uint64_t id = (*ids)[k];
      if (id < snapshot.count()) records.push_back(clone_file_entry(snapshot, static_cast<uint32_t>(id)));
    }
  }
  scan->index.reset();
  JsonWriter w(16 + 400 * records.size());
  w.begin_array();
  for (const FileEntry& r : records) write_file_entry(w, r);
  w.end_array();
  return JsonText{w.take()};
}

Answer view_all_ids(const CommandCall& call) {
  const View view = call.state.view();
  auto scan = scan_index_or_error(call.state);
  if (!scan) return std::move(scan).error();
  const auto ids = view_ids_of(view, *scan);
  const size_t n = ids ? ids->size() : 0;
  std::vector<uint64_t> sizes(n, 0);
  uint64_t total = 0;
  if (n != 0) {
    const IndexSnapshot snapshot = index_snapshot(*scan->index);
    for (size_t k = 0; k < n; ++k) {
      const uint64_t id = (*ids)[k];
      if (id < snapshot.count()) sizes[k] = snapshot.entry(static_cast<uint32_t>(id)).size;
      total += sizes[k];
    }
  }
  scan->index.reset();
  JsonWriter w(64 + 24 * n);
  w.begin_object().key("ids").begin_array();
  for (size_t k = 0; k < n; ++k) w.number((*ids)[k]);
  w.end_array().key("sizes").begin_array();
  for (uint64_t s : sizes) w.number(s);
  w.end_array();
  w.field("totalBytes", total).field("count", static_cast<uint64_t>(n));
  w.end_object();
  return JsonText{w.take()};
}

Answer category_stats(const CommandCall& call) {
  auto scan = scan_index_or_error(call.state);
  if (!scan) return std::move(scan).error();
  const std::vector<CategoryStat> stats = index_category_stats(*scan->index);
  scan->index.reset();
  JsonWriter w(1024);
  w.begin_array();
  for (const CategoryStat& s : stats) write_category_stat(w, s);
  w.end_array();
  return JsonText{w.take()};
}

Answer tree_children(const CommandCall& call) {
  auto path = call.arguments().get("path", read_string);
  if (!path) return std::move(path).error();
  auto scan = scan_index_or_error(call.state);
  if (!scan) return std::move(scan).error();
  const std::vector<TreeNode> nodes = index_tree_children(*scan->index, *path);
  scan->index.reset();
  JsonWriter w(64 + 160 * nodes.size());
  w.begin_array();
  for (const TreeNode& n : nodes) write_tree_node(w, n);
  w.end_array();
  return JsonText{w.take()};
}

}  // namespace velmora::app
