#include "index/query.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "index/parallel_sort.h"
#include "util/unicode_lower.h"

namespace velmora {

namespace {

// The categories a query names, each once, in the order first named; names that are no category (other
// letter case included) add nothing. Returns false when the query names categories but none of them exists.
bool named_categories(const Query& q, std::vector<FileCategory>& out) {
  for (const auto& name : q.categories) {
    auto c = category_from_name(name);
    if (c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return q.categories.empty() || !out.empty();
}

// Calls f(pos) for every position of the start set, ascending.
template <class F>
void for_each_start(const IndexSnapshot& snap, const std::vector<FileCategory>& cats, F f) {
  if (cats.empty()) {
    for (uint32_t pos = 0; pos < snap.count(); ++pos) f(pos);
    return;
  }
  if (cats.size() == 1) {
    const auto& list = snap.positions(cats[0]);
    for (size_t i = 0; i < list.size(); ++i) f(list[i]);
    return;
  }
  // Each list is ascending and the lists are disjoint: a k-way merge gives the ascending union.
  struct Cursor {
    const PositionList::View* list;
    size_t next;
  };
  std::vector<Cursor> cursors;
  for (FileCategory c : cats)
    if (snap.positions(c).size() > 0) cursors.push_back({&snap.positions(c), 0});
  while (!cursors.empty()) {
    size_t best = 0;
    for (size_t i = 1; i < cursors.size(); ++i)
      if ((*cursors[i].list)[cursors[i].next] < (*cursors[best].list)[cursors[best].next]) best = i;
    Cursor& cur = cursors[best];
    f((*cur.list)[cur.next]);
    if (++cur.next == cur.list->size()) cursors.erase(cursors.begin() + static_cast<ptrdiff_t>(best));
  }
}

// The path-prefix test. A joined path lower-cases as the lower-cased folder, a backslash and the lower-cased
// name (the backslash is neither cased nor case-ignorable, so it ends any final-sigma context), and a
// folder's text likewise as its parent's, a backslash and its last component. So each folder's state comes
// from its parent's and its own last component, once per query, and only the record's name is looked at per
// record.
class PathPrefixTest {
 public:
  PathPrefixTest(const IndexSnapshot& snap, std::string prefix)
      : snap_(snap),
        prefix_(std::move(prefix)),
        state_(snap.folder_count(), kUnknown),
        rest_(snap.folder_count(), 0) {}

  bool operator()(const StoredEntry& e) {
    if (!e.has(StoredEntry::kPathJoined)) {
      scratch_.clear();
      append_lower(scratch_, snap_.text(e.path));
      return std::string_view(scratch_).starts_with(prefix_);
    }
    if (state_[e.folder] == kUnknown) resolve(e.folder);
    const uint8_t st = state_[e.folder];
    if (st != kCheckName) return st == kAll;
    return snap_.lower_name(e).starts_with(std::string_view(prefix_).substr(rest_[e.folder]));
  }

 private:
  // kAll: every path in the folder begins with the prefix (the lower-cased folder text is at least as long as
  // the prefix and begins with it); kNone: none does; kCheckName: the prefix begins with the lower-cased
  // folder text and a backslash (or the folder is the empty text), and the name must begin with the prefix
  // from `rest_` on.
  enum : uint8_t { kUnknown, kAll, kNone, kCheckName };

  // Settles the folder and the parents it needs, from the nearest settled one down; a loop, since folders
  // may nest thousands deep.
  void resolve(uint32_t folder) {
    chain_.clear();
    for (uint32_t f = folder; f != kNoFolder && state_[f] == kUnknown; f = snap_.folder_node(f).parent)
      chain_.push_back(f);
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) state_[*it] = folder_state(*it);
  }

  // The folder's state from its parent's, which is settled.
  uint8_t folder_state(uint32_t folder) {
    const FolderNode& node = snap_.folder_node(folder);
    const std::string_view p = prefix_;
    size_t start = 0;  // where the folder's last component begins in its lower-cased text
    if (node.parent == kNoFolder) {
      if (node.length == 0) {
        rest_[folder] = 0;
        return kCheckName;
      }
    } else {
      const uint8_t up = state_[node.parent];
      if (up != kCheckName) return up;  // the parent's text is already as long as the prefix, or strays
      start = rest_[node.parent];
      if (snap_.folder_node(node.parent).length == 0) {
        // Below the empty text: the folder's text begins with a backslash.
        if (p.empty() || p[0] != '\\') return kNone;
        start = 1;
      }
    }
    scratch_.clear();
    append_lower(scratch_, snap_.folder_tail(folder));
    const std::string_view rest = p.substr(start);
    const std::string_view tail = scratch_;
    if (rest.size() <= tail.size()) return tail.starts_with(rest) ? kAll : kNone;
    if (!rest.starts_with(tail) || rest[tail.size()] != '\\') return kNone;
    rest_[folder] = static_cast<uint32_t>(start + tail.size() + 1);
    return kCheckName;
  }

  const IndexSnapshot& snap_;
  std::string prefix_;
  std::vector<uint8_t> state_;
  std::vector<uint32_t> rest_;
  std::vector<uint32_t> chain_;
  std::string scratch_;
};

uint64_t load_be(const char* p, size_t n) {
  unsigned char b[8] = {};
  std::memcpy(b, p, n);
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

struct NameKey {
  uint64_t head0;    // bytes 0-7 of the lower-cased name, big-endian, zero-padded
  uint64_t head1;    // bytes 8-15
  const char* text;  // the whole lower-cased name, for the rare tie on the first 16 bytes
  uint32_t len;
  uint32_t pos;
};

struct WideKey {
  uint64_t key;
  uint32_t pos;
};

// Builds one key per position on several threads, sorts them and writes the positions back in key order.
template <class Key, class MakeKey, class PosOf, class Less>
void sort_positions(const IndexSnapshot& snap, std::vector<uint32_t>& positions, MakeKey make_key,
                    PosOf pos_of, Less less) {
  const size_t n = positions.size();
  ScratchPool local;
  ScratchPool& pool = snap.scratch() ? *snap.scratch() : local;
  ScratchPool::Buffer key_buf = pool.take(n * sizeof(Key));
  ScratchPool::Buffer spare_buf = pool.take(n * sizeof(Key));
  ScratchPool::Buffer bucket_buf = pool.take(n * sizeof(uint16_t));
  Key* keys = key_buf.as<Key>();
  const size_t parts = worker_count(n, size_t{1} << 18);
  for_slices(n, parts, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) keys[i] = make_key(positions[i]);
  });
  const Key* sorted = parallel_sort(keys, n, spare_buf.as<Key>(), bucket_buf.as<uint16_t>(), less);
  for_slices(n, parts, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) positions[i] = pos_of(sorted[i]);
  });
}

void sort_by_name(const IndexSnapshot& snap, std::vector<uint32_t>& positions) {
  auto make = [&snap](uint32_t pos) {
    std::string_view n = snap.lower_name(snap.entry(pos));
    size_t len = std::min<size_t>(n.size(), 16);
    return NameKey{load_be(n.data(), std::min<size_t>(len, 8)), len > 8 ? load_be(n.data() + 8, len - 8) : 0,
                   n.data(), static_cast<uint32_t>(n.size()), pos};
  };
  auto less = [](const NameKey& a, const NameKey& b) {
    if (a.head0 != b.head0) return a.head0 < b.head0;
    if (a.head1 != b.head1) return a.head1 < b.head1;
    if (a.len > 16 && b.len > 16) {
      int c = std::string_view(a.text + 16, a.len - 16).compare(std::string_view(b.text + 16, b.len - 16));
      if (c != 0) return c < 0;
    } else if (a.len != b.len) {
      // The first 16 bytes agree and one name ends within them: it is a beginning of the other.
      return a.len < b.len;
    }
    return a.pos < b.pos;
  };
  sort_positions<NameKey>(
      snap, positions, make, [](const NameKey& k) { return k.pos; }, less);
}

template <class KeyOf>
void sort_by_number(const IndexSnapshot& snap, std::vector<uint32_t>& positions, KeyOf key_of) {
  sort_positions<WideKey>(
      snap, positions,
      [&](uint32_t pos) {
        return WideKey{key_of(pos), pos};
      },
      [](const WideKey& k) { return k.pos; },
      [](const WideKey& a, const WideKey& b) { return a.key != b.key ? a.key < b.key : a.pos < b.pos; });
}

void sort_by_confidence(const IndexSnapshot& snap, std::vector<uint32_t>& positions) {
  // Confidence and position fit one 64-bit key, which keeps the array small.
  sort_positions<uint64_t>(
      snap, positions, [&](uint32_t pos) { return (uint64_t{snap.entry(pos).confidence} << 32) | pos; },
      [](uint64_t k) { return static_cast<uint32_t>(k); }, std::less<uint64_t>());
}

struct Window {
  uint64_t begin;
  uint64_t end;
};

Window window_of(const Query& q, uint64_t total) {
  uint64_t begin = std::min(q.offset, total);
  if (q.limit == 0) return {begin, total};
  uint64_t end = q.limit > std::numeric_limits<uint64_t>::max() - begin ? std::numeric_limits<uint64_t>::max()
                                                                        : begin + q.limit;
  return {begin, std::min(end, total)};
}

}  // namespace

std::vector<uint32_t> index_filter_sort(const IndexSnapshot& snap, const Query& q) {
  std::vector<uint32_t> out;
  std::vector<FileCategory> cats;
  if (!named_categories(q, cats)) return out;
  const std::string keyword = to_lower(q.keyword);
  std::optional<PathPrefixTest> prefix_test;
  if (!q.pathPrefix.empty()) prefix_test.emplace(snap, to_lower(q.pathPrefix));

  const bool no_test = !q.deletedOnly && !q.restorableOnly && q.minSize == 0 && q.maxSize == 0 &&
                       q.minConfidence == 0 && !prefix_test && keyword.empty();
  if (no_test) {
    out.reserve(cats.empty() ? snap.count() : 0);
    for_each_start(snap, cats, [&](uint32_t pos) { out.push_back(pos); });
  } else {
    for_each_start(snap, cats, [&](uint32_t pos) {
      const StoredEntry& e = snap.entry(pos);
      if (q.deletedOnly && !e.has(StoredEntry::kDeleted)) return;
      if (q.restorableOnly && (e.confidence == 0 || e.size == 0)) return;
      if (q.minSize != 0 && e.size < q.minSize) return;
      if (q.maxSize != 0 && e.size > q.maxSize) return;
      if (e.confidence < q.minConfidence) return;
      if (prefix_test && !(*prefix_test)(e)) return;
      if (!keyword.empty() && snap.lower_name(e).find(keyword) == std::string_view::npos) return;
      out.push_back(pos);
    });
  }

  if (q.sortBy == "confidence") {
    sort_by_confidence(snap, out);
  } else if (q.sortBy == "modified") {
    // Flipping the sign bit orders signed times as unsigned numbers: times before 1970 come first.
    sort_by_number(snap, out, [&](uint32_t p) {
      return static_cast<uint64_t>(snap.entry(p).modified) ^ (uint64_t{1} << 63);
    });
  } else if (q.sortBy == "size") {
    sort_by_number(snap, out, [&](uint32_t p) { return snap.entry(p).size; });
  } else if (q.sortBy == "name") {
    sort_by_name(snap, out);
  }
  if (q.sortDesc) std::reverse(out.begin(), out.end());
  return out;
}

QueryPage query_entries(const ResultIndex& index, const Query& query) {
  IndexSnapshot snap = index_snapshot(index);
  std::vector<uint32_t> matches = index_filter_sort(snap, query);
  QueryPage page;
  page.total = matches.size();
  Window w = window_of(query, page.total);
  page.items.reserve(w.end - w.begin);
  for (uint64_t i = w.begin; i < w.end; ++i) page.items.push_back(clone_file_entry(snap, matches[i]));
  return page;
}

std::vector<uint64_t> select_view_ids(const ResultIndex& index, const Query& query) {
  IndexSnapshot snap = index_snapshot(index);
  std::vector<uint32_t> matches = index_filter_sort(snap, query);
  Window w = window_of(query, matches.size());
  return std::vector<uint64_t>(matches.begin() + static_cast<ptrdiff_t>(w.begin),
                               matches.begin() + static_cast<ptrdiff_t>(w.end));
}

std::string folder_path_prefix(std::string_view folder) {
  while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
  while (!folder.empty() && folder.front() == '\\') folder.remove_prefix(1);
  return folder.empty() ? std::string() : std::string(folder) + "\\";
}

}  // namespace velmora
