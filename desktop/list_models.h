// The small list models of the native window: each holds a fixed list of records whose field names are its
// roles. A list that changes gets a new model, so the window's views build all their rows afresh.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <string>
#include <vector>

#include "rows.h"

namespace velmora::desktop {

class RowListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count CONSTANT)

 public:
  // Each row holds one value per role, in the order of `roles`.
  RowListModel(QList<QByteArray> roles, std::vector<QVariantList> rows, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // The row's fields by role name; empty past the end.
  Q_INVOKABLE QVariantMap get(int row) const;
  // One field; an invalid value past the end or for an unknown role.
  QVariant value(int row, const QByteArray& role) const;

 private:
  QList<QByteArray> roles_;
  std::vector<QVariantList> rows_;
};

// A list of lines shown as they are (role "display", so a delegate may also read `modelData`).
RowListModel* make_text_model(const std::vector<std::string>& lines, QObject* parent);
RowListModel* make_model(const std::vector<SourceRow>& rows, QObject* parent);
RowListModel* make_model(const std::vector<DiskHealthRow>& rows, QObject* parent);
RowListModel* make_model(const std::vector<FolderRow>& rows, QObject* parent);
RowListModel* make_model(const std::vector<DestinationRow>& rows, QObject* parent);

inline QString qtext(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline QString qtext(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace velmora::desktop
