// The results list's viewport: a window of a list model's rows around a scroll position held in double
// precision, drawn by a constant number of delegates. Qt Quick's ListView places its delegates at their
// content positions in single precision, so past about 1.5 million rows of 44 px the rows come out of
// step; here the scroll position never reaches the scene graph. The delegates stand in a strip less than
// a row above the viewport's top, each at its row's distance from the strip's first row, so every number
// the scene graph sees is smaller than the view.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QQuickItem>
#include <QVariant>
#include <QVariantAnimation>
#include <QVariantMap>
#include <vector>

namespace velmora::desktop {

class RowViewport;

// The rows of the viewport's window, one slot per delegate. Slot k holds the row r of the window for which
// r mod (number of slots) is k, so that a row that stays in view keeps its delegate while the view moves.
// Roles: the model's own, and "row", the row's index in the model (-1 for a slot without a row, past the
// model's end). A slot tells its delegate of a change only for the values that did change.
class ViewportRows : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  explicit ViewportRows(RowViewport* viewport);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(slots_.size()); }

 signals:
  void countChanged();

 private:
  friend class RowViewport;
  struct Slot {
    int row = -1;
    QVariantList values;  // one per role of `roles_`, the row role last
  };
  // The model's roles in ascending order, then the row role.
  std::vector<int> roles_;
  QHash<int, QByteArray> names_;
  int row_role_ = Qt::UserRole;
  std::vector<Slot> slots_;
};

class RowViewport : public QQuickItem {
  Q_OBJECT
  // A QAbstractItemModel; anything else (the window's first value, an empty list) shows no rows.
  Q_PROPERTY(QVariant model READ model WRITE set_model NOTIFY modelChanged)
  Q_PROPERTY(qreal row_height READ row_height WRITE set_row_height NOTIFY layoutChanged)
  // The content's y at the viewport's top, in whole pixels, from 0 to `max_position`.
  Q_PROPERTY(double position READ position WRITE set_position NOTIFY positionChanged)
  Q_PROPERTY(double max_position READ max_position NOTIFY layoutChanged)
  Q_PROPERTY(double content_height READ content_height NOTIFY layoutChanged)
  Q_PROPERTY(int count READ count NOTIFY layoutChanged)
  // The row at the viewport's top, and where the strip of delegates stands: first_row × row_height −
  // position, between −row_height and 0.
  Q_PROPERTY(int first_row READ first_row NOTIFY positionChanged)
  Q_PROPERTY(double strip_y READ strip_y NOTIFY positionChanged)
  // The number of delegates: the rows that a view of this height can show parts of, or all the rows.
  Q_PROPERTY(int slot_count READ slot_count NOTIFY layoutChanged)
  Q_PROPERTY(QAbstractItemModel* rows READ rows CONSTANT)
  // What a slot shows for a row the model gives no value for (the list shrank meanwhile), by role name.
  Q_PROPERTY(QVariantMap empty_record READ empty_record WRITE set_empty_record NOTIFY empty_recordChanged)
  // How long a wheel or key step glides, in ms; 0 moves at once.
  Q_PROPERTY(int glide_ms READ glide_ms WRITE set_glide_ms NOTIFY glide_msChanged)
  Q_PROPERTY(bool gliding READ gliding NOTIFY glidingChanged)

 public:
  explicit RowViewport(QQuickItem* parent = nullptr);

  QVariant model() const { return model_value_; }
  void set_model(const QVariant& model);
  qreal row_height() const { return row_height_; }
  void set_row_height(qreal height);
  double position() const { return position_; }
  void set_position(double position);
  double max_position() const;
  double content_height() const { return static_cast<double>(count_) * row_height_; }
  int count() const { return count_; }
  int first_row() const { return first_row_; }
  double strip_y() const { return static_cast<double>(first_row_) * row_height_ - position_; }
  int slot_count() const { return rows_.count(); }
  QAbstractItemModel* rows() { return &rows_; }
  QVariantMap empty_record() const { return empty_record_; }
  void set_empty_record(const QVariantMap& record);
  int glide_ms() const { return glide_ms_; }
  void set_glide_ms(int ms);
  bool gliding() const { return glide_.state() == QAbstractAnimation::Running; }

  // Moves the view by `dy` pixels, gliding when asked to and `glide_ms` allows; a step during a glide
  // adds to where the glide was going.
  Q_INVOKABLE void scroll_by(double dy, bool glide = false);
  // The whole rows of one view: what a page key moves.
  Q_INVOKABLE double page_step() const;
  // The model row under the viewport's y, or -1.
  Q_INVOKABLE int row_at(qreal y) const;
  // Scrolls as little as needed to show the whole of `row`.
  Q_INVOKABLE void show_row(int row);

 signals:
  void modelChanged();
  void layoutChanged();
  void positionChanged();
  void empty_recordChanged();
  void glide_msChanged();
  void glidingChanged();

 protected:
  void geometryChange(const QRectF& now, const QRectF& before) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;

 private:
  // Puts the view at `position` (clamped, whole pixels) and refills the slots whose rows changed.
  void place(double position);
  void glide_to(double target);
  // The row count, the slot count and the position after the model or the height changed; every slot is
  // read again.
  void relayout();
  int wanted_slots() const;
  int row_of_slot(int slot) const;
  // Reads the slots' rows from the model; `all` reads every slot, else only those whose row changed.
  void fill_slots(bool all);
  void fill_slot(int slot, bool force);
  void refill_rows(int first, int last);
  void take_roles();

  QVariant model_value_;
  QPointer<QAbstractItemModel> model_;
  QList<QMetaObject::Connection> connections_;
  ViewportRows rows_;
  qreal row_height_ = 44;
  double position_ = 0;
  int count_ = 0;
  int first_row_ = 0;
  QVariantMap empty_record_;
  int glide_ms_ = 120;
  QVariantAnimation glide_;
  double glide_target_ = 0;
};

// Makes RowViewport known to QML as `import Velmora.Native` (once per process).
void register_viewport_types();

}  // namespace velmora::desktop
