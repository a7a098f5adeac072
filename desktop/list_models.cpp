#include "list_models.h"

namespace velmora::desktop {

RowListModel::RowListModel(QList<QByteArray> roles, std::vector<QVariantList> rows, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)), rows_(std::move(rows)) {}

int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<size_t>(index.row()) >= rows_.size()) return {};
  const int column = role == Qt::DisplayRole ? 0 : role - Qt::UserRole - 1;
  const QVariantList& row = rows_[static_cast<size_t>(index.row())];
  if (column < 0 || column >= row.size()) return {};
  return row[column];
}

QHash<int, QByteArray> RowListModel::roleNames() const {
  QHash<int, QByteArray> names;
  if (roles_.size() == 1 && roles_.front() == "display") {
    names.insert(Qt::DisplayRole, "display");
    return names;
  }
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + 1 + i, roles_[i]);
  return names;
}

QVariantMap RowListModel::get(int row) const {
  QVariantMap out;
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return out;
  for (int i = 0; i < roles_.size(); ++i)
    out.insert(QString::fromLatin1(roles_[i]), rows_[static_cast<size_t>(row)][i]);
  return out;
}

QVariant RowListModel::value(int row, const QByteArray& role) const {
  const qsizetype column = roles_.indexOf(role);
  if (row < 0 || static_cast<size_t>(row) >= rows_.size() || column < 0) return {};
  return rows_[static_cast<size_t>(row)][column];
}

RowListModel* make_text_model(const std::vector<std::string>& lines, QObject* parent) {
  std::vector<QVariantList> rows;
  rows.reserve(lines.size());
  for (const auto& l : lines) rows.push_back({qtext(l)});
  return new RowListModel({"display"}, std::move(rows), parent);
}

RowListModel* make_model(const std::vector<SourceRow>& rows, QObject* parent) {
  std::vector<QVariantList> out;
  for (const auto& r : rows)
    out.push_back({qtext(r.subtitle), qtext(r.health_text), qtext(r.id), qtext(r.badge), qtext(r.title),
                   r.health_level, r.used_fraction, r.is_disk});
  return new RowListModel(
      {"subtitle", "health_text", "id", "badge", "title", "health_level", "used_fraction", "is_disk"},
      std::move(out), parent);
}

RowListModel* make_model(const std::vector<DiskHealthRow>& rows, QObject* parent) {
  std::vector<QVariantList> out;
  for (const auto& r : rows)
    out.push_back({qtext(r.details), qtext(r.health_text), qtext(r.hours_text), qtext(r.title),
                   qtext(r.reallocated_text), qtext(r.summary), qtext(r.temperature_text),
                   qtext(r.written_text), r.health_level});
  return new RowListModel({"details", "health_text", "hours_text", "title", "reallocated_text", "summary",
                           "temperature_text", "written_text", "health_level"},
                          std::move(out), parent);
}

RowListModel* make_model(const std::vector<FolderRow>& rows, QObject* parent) {
  std::vector<QVariantList> out;
  for (const auto& r : rows)
    out.push_back({qtext(r.count), qtext(r.label), qtext(r.path), r.reserved, r.has_children, r.is_parent});
  return new RowListModel({"count", "label", "path", "reserved", "has_children", "is_parent"}, std::move(out),
                          parent);
}

RowListModel* make_model(const std::vector<DestinationRow>& rows, QObject* parent) {
  std::vector<QVariantList> out;
  for (const auto& r : rows)
    out.push_back({qtext(r.space), qtext(r.tag), qtext(r.root), qtext(r.title), r.selectable});
  return new RowListModel({"space", "tag", "root", "title", "selectable"}, std::move(out), parent);
}

}  // namespace velmora::desktop
