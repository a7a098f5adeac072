// The model of the results list: the ids of the current view in display order, the checked ids and the
// scan's result index. It copies no record: a row is read from the index when the window asks for it.
#pragma once

#include <QAbstractListModel>
#include <QVariantMap>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "index/result_index.h"
#include "records/records.h"

namespace velmora::desktop {

// The checked ids: ids the index holds sit in a bit set with their sizes summed as they come and go, so
// that checking every row of a view of millions costs one pass over the view; any other id is kept aside.
class Selection {
 public:
  bool contains(uint64_t id) const;
  // Flips `id`; `size` is its record's size when the index holds it. True when it is now checked.
  bool toggle(uint64_t id, std::optional<uint64_t> size);
  void clear();
  // Exactly these ids, all of them held by the index and each listed once, whose sizes add up to `bytes`.
  void assign(const std::vector<uint64_t>& ids, uint64_t bytes);
  size_t count() const { return bit_count_ + others_.size(); }
  // The sizes of the checked ids the index held when they were checked.
  uint64_t held_bytes() const { return bytes_; }
  const std::unordered_set<uint64_t>& others() const { return others_; }
  // Every checked id, those of the bit set in ascending order first.
  std::vector<uint64_t> ids() const;

 private:
  std::vector<uint64_t> words_;
  size_t bit_count_ = 0;
  uint64_t bytes_ = 0;
  std::unordered_set<uint64_t> others_;
};

class FileListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    Directory = Qt::UserRole + 1,
    Icon,
    Modified,
    Name,
    Size,
    Confidence,
    Id,
    Carved,
    Deleted,
    Checked,
    Reused
  };

  explicit FileListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const;
  // The row's fields by role name; empty past the end.
  Q_INVOKABLE QVariantMap get(int row) const;

  // A new scan: its index replaces the old one, and the view and the selection are emptied.
  void attach_index(ResultIndexPtr index);
  ResultIndexPtr result_index() const;
  // A new view of the same index; `bytes` is the sum of the sizes of `ids`. The selection stays.
  void set_file_ids(std::vector<uint64_t> ids, uint64_t bytes);
  std::vector<uint64_t> ids() const;
  std::optional<FileEntry> file_entry(uint64_t id) const;

  bool is_selected(uint64_t id) const;
  size_t selected_count() const;
  uint64_t selected_total_size() const;
  std::vector<uint64_t> selected_ids() const;
  // A copy of the checked ids as they stand; it costs a bit per record of the index, not a list of ids.
  Selection selection() const;
  // Flips one id and tells the views: the one row when the view shows it, else a reset.
  void toggle(uint64_t id);
  // The selection becomes exactly the current view; the number of ids checked.
  size_t select_view();
  void clear_selection();

 signals:
  void countChanged();

 private:
  // Calls f(snapshot, entry) with the record `id` from a snapshot of the index that holds it.
  template <class F>
  bool with_entry(uint64_t id, F&& f) const;
  void reset_done(int old_count);

  mutable std::shared_mutex lock_;
  std::vector<uint64_t> ids_;
  uint64_t view_bytes_ = 0;
  Selection selected_;
  ResultIndexPtr index_;
  // The index as last read; taken again when a row asks for a record past its end.
  mutable std::mutex snapshot_lock_;
  mutable std::optional<IndexSnapshot> snapshot_;
};

}  // namespace velmora::desktop
