/*
 * Serves rows to the view from a list of ids, reading each entry through a snapshot of the index,
 * and keeps the checked ids apart from that list. `lock_` guards the ids, index and selection;
 * where both locks are needed, `snapshot_lock_` is taken second. Changes to the whole list run
 * between `beginResetModel` and `reset_done`, with `lock_` released before the view is told.
 */
#include "file_list_model.h"

#include <algorithm>

#include "formats.h"
#include "list_models.h"
#include "util/utf.h"

namespace velmora::desktop {

// Id 130 is bit 2 of word 2. Ids checked without a known size are in `others_` instead.
bool Selection::contains(uint64_t id) const {
  const uint64_t word = id / 64;
  if (word < words_.size() && (words_[word] >> (id % 64) & 1) != 0) return true;
  return others_.count(id) != 0;
}

// `size` is the entry's size, or nothing when the index does not hold the id. Returns whether the
// id is checked afterwards.
bool Selection::toggle(uint64_t id, std::optional<uint64_t> size) {
  const uint64_t word = id / 64;
  const uint64_t bit = uint64_t{1} << (id % 64);
  if (word < words_.size() && (words_[word] & bit) != 0) {
    words_[word] &= ~bit;
    --bit_count_;
    bytes_ -= size.value_or(0);
    return false;
  }
  // Looked up even when the size is now known, so an id checked earlier without one is unchecked
  // rather than held in both places.
  if (others_.erase(id) != 0) return false;
  if (size) {
    if (word >= words_.size()) words_.resize(word + 1, 0);
    words_[word] |= bit;
    ++bit_count_;
    bytes_ += *size;
  } else {
    others_.insert(id);
  }
  return true;
}

void Selection::clear() {
  // The words are zeroed but keep their length, ready for the next selection.
  std::fill(words_.begin(), words_.end(), 0);
  bit_count_ = 0;
  bytes_ = 0;
  others_.clear();
}

// The ids must be distinct and `bytes` their total size: the count is taken from the list's
// length, and neither is checked against the bits.
void Selection::assign(const std::vector<uint64_t>& ids, uint64_t bytes) {
  clear();
  uint64_t top = 0;
  for (uint64_t id : ids) top = std::max(top, id);
  if (!ids.empty() && top / 64 >= words_.size()) words_.resize(top / 64 + 1, 0);
  for (uint64_t id : ids) words_[id / 64] |= uint64_t{1} << (id % 64);
  bit_count_ = ids.size();
  bytes_ = bytes;
}

// Bitmap ids come out ascending, since each step clears the lowest set bit: word 2 holding binary
// 101 gives 128, then 130. The others follow at the end.
std::vector<uint64_t> Selection::ids() const {
  std::vector<uint64_t> out;
  out.reserve(count());
  for (size_t w = 0; w < words_.size(); ++w)
    for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1)
      out.push_back(w * 64 + static_cast<uint64_t>(__builtin_ctzll(bits)));
  out.insert(out.end(), others_.begin(), others_.end());
  return out;
}

FileListModel::FileListModel(QObject* parent) : QAbstractListModel(parent) {}

// Calls `f` with `snapshot_lock_` held, so `f` must not come back here. Callers already hold
// `lock_`, which keeps `index_` in place. Without an index, or for an id it does not reach, `f` is
// not called and the result is false.
template <class F>
bool FileListModel::with_entry(uint64_t id, F&& f) const {
  if (!index_) return false;
  std::lock_guard g(snapshot_lock_);
  // A new snapshot is taken only when there is none or the id lies past its end; lower ids go on
  // being read from the one held.
  if (!snapshot_ || id >= snapshot_->count()) snapshot_ = index_snapshot(*index_);
  if (id >= snapshot_->count()) return false;
  f(*snapshot_, snapshot_->entry(static_cast<uint32_t>(id)));
  return true;
}

int FileListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return count();
}

int FileListModel::count() const {
  std::shared_lock l(lock_);
  return static_cast<int>(std::min<size_t>(ids_.size(), INT32_MAX));
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0) return {};
  std::shared_lock l(lock_);
  const size_t row = static_cast<size_t>(index.row());
  if (row >= ids_.size()) return {};
  const uint64_t id = ids_[row];
  // Stays invalid when the entry cannot be read, which `get` relies on.
  QVariant out;
  with_entry(id, [&](const IndexSnapshot& s, const StoredEntry& e) {
    switch (role) {
      case Directory:
        out = qtext(visible_text(s.directory(e)));
        break;
      case Icon:
        out = qtext(category_icon_id(e.category));
        break;
      case Modified:
        out = qtext(modified_text(e.modified));
        break;
      case Name:
        out = qtext(visible_text(s.name(e)));
        break;
      case Size:
        out = qtext(size_text(e.size, FrontEnd::Native));
        break;
      case Confidence:
        out = static_cast<int>(e.confidence);
        break;
      case Id:
        // Ids above INT32_MAX turn negative, 3000000000 becoming -1294967296; a cast back to
        // uint32_t restores them.
        out = static_cast<int32_t>(static_cast<uint32_t>(id));
        break;
      case Carved:
        out = e.origin == FileOrigin::Carved;
        break;
      case Deleted:
        out = e.has(StoredEntry::kDeleted);
        break;
      case Checked:
        out = selected_.contains(id);
        break;
      case Reused:
        out = static_cast<int>(e.reused_percent);
        break;
      default:
        break;
    }
  });
  return out;
}

QHash<int, QByteArray> FileListModel::roleNames() const {
  return {{Directory, "directory"},
          {Icon, "icon"},
          {Modified, "modified"},
          {Name, "name"},
          {Size, "size"},
          {Confidence, "confidence"},
          {Id, "id"},
          {Carved, "carved"},
          {Deleted, "deleted"},
          {Checked, "checked"},
          {Reused, "reused"}};
}

QVariantMap FileListModel::get(int row) const {
  QVariantMap out;
  if (row < 0 || row >= count()) return out;
  const QModelIndex i = this->index(row);
  const auto names = roleNames();
  for (auto it = names.begin(); it != names.end(); ++it) {
    QVariant v = data(i, it.key());
    // `count` and each `data` call lock separately, so the row may vanish in between; an empty map
    // is returned rather than a partial one.
    if (!v.isValid()) return {};
    out.insert(QString::fromLatin1(it.value()), v);
  }
  return out;
}

// Call with `lock_` released: ending the reset makes views read rows at once, and those reads take
// the lock. `old_count` is the count from before the change.
void FileListModel::reset_done(int old_count) {
  endResetModel();
  if (count() != old_count) emit countChanged();
}

void FileListModel::attach_index(ResultIndexPtr index) {
  const int old = count();
  beginResetModel();
  {
    std::unique_lock l(lock_);
    {
      std::lock_guard g(snapshot_lock_);
      // Dropped together with the index, or ids would still be looked up in the old one.
      snapshot_.reset();
    }
    index_ = std::move(index);
    ids_.clear();
    ids_.shrink_to_fit();
    view_bytes_ = 0;
    // Ids are positions in an index, so checks made against the old one mean nothing in the new.
    selected_.clear();
  }
  reset_done(old);
}

ResultIndexPtr FileListModel::result_index() const {
  std::shared_lock l(lock_);
  return index_;
}

// Checked ids stay checked even when the new list leaves them out. `bytes` is kept as the total
// that `select_view` hands to the selection.
void FileListModel::set_file_ids(std::vector<uint64_t> ids, uint64_t bytes) {
  const int old = count();
  beginResetModel();
  {
    std::unique_lock l(lock_);
    ids_ = std::move(ids);
    view_bytes_ = bytes;
  }
  reset_done(old);
}

std::vector<uint64_t> FileListModel::ids() const {
  std::shared_lock l(lock_);
  return ids_;
}

std::optional<FileEntry> FileListModel::file_entry(uint64_t id) const {
  std::shared_lock l(lock_);
  std::optional<FileEntry> out;
  with_entry(id, [&](const IndexSnapshot& s, const StoredEntry&) {
    out = clone_file_entry(s, static_cast<uint32_t>(id));
  });
  return out;
}

bool FileListModel::is_selected(uint64_t id) const {
  std::shared_lock l(lock_);
  return selected_.contains(id);
}

size_t FileListModel::selected_count() const {
  std::shared_lock l(lock_);
  return selected_.count();
}

// Ids the index still lacks add nothing.
uint64_t FileListModel::selected_total_size() const {
  std::shared_lock l(lock_);
  uint64_t total = selected_.held_bytes();
  // An id checked before the index held it counts once the index has it.
  for (uint64_t id : selected_.others())
    with_entry(id, [&](const IndexSnapshot&, const StoredEntry& e) { total += e.size; });
  return total;
}

std::vector<uint64_t> FileListModel::selected_ids() const {
  std::shared_lock l(lock_);
  return selected_.ids();
}

Selection FileListModel::selection() const {
  std::shared_lock l(lock_);
  return selected_;
}

// Works for ids outside the current list too.
void FileListModel::toggle(uint64_t id) {
  std::optional<size_t> row;
  {
    std::unique_lock l(lock_);
    std::optional<uint64_t> size;
    with_entry(id, [&](const IndexSnapshot&, const StoredEntry& e) { size = e.size; });
    selected_.toggle(id, size);
    // A linear search, so its cost grows with the list.
    auto it = std::find(ids_.begin(), ids_.end(), id);
    if (it != ids_.end()) row = static_cast<size_t>(it - ids_.begin());
  }
  if (row && *row <= INT32_MAX) {
    const QModelIndex i = index(static_cast<int>(*row));
    emit dataChanged(i, i, {Checked});
  } else {
    // With no row to point at, the whole model is reset; the count is the same, so `countChanged`
    // stays silent.
    const int old = count();
    beginResetModel();
    reset_done(old);
  }
}

// Replaces the selection: ids checked outside the current list are dropped.
size_t FileListModel::select_view() {
  const int old = count();
  size_t n = 0;
  beginResetModel();
  {
    std::unique_lock l(lock_);
    selected_.assign(ids_, view_bytes_);
    n = selected_.count();
  }
  reset_done(old);
  return n;
}

void FileListModel::clear_selection() {
  const int old = count();
  beginResetModel();
  {
    std::unique_lock l(lock_);
    selected_.clear();
  }
  reset_done(old);
}

}  // namespace velmora::desktop
