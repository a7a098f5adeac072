#include "row_viewport.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QStyleHints>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace velmora::desktop {

ViewportRows::ViewportRows(RowViewport* viewport) : QAbstractListModel(viewport) {}

int ViewportRows::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ViewportRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Slot& slot = slots_[static_cast<size_t>(index.row())];
  const auto at = std::find(roles_.begin(), roles_.end(), role);
  if (at == roles_.end()) return {};
  const auto i = static_cast<qsizetype>(at - roles_.begin());
  return i < slot.values.size() ? slot.values[i] : QVariant();
}

QHash<int, QByteArray> ViewportRows::roleNames() const { return names_; }

RowViewport::RowViewport(QQuickItem* parent) : QQuickItem(parent), rows_(this) {
  setFlag(ItemHasContents, false);
  setAcceptedMouseButtons(Qt::LeftButton);
  // A press on a row gives the list the keyboard, whatever the row does with the press.
  setFiltersChildMouseEvents(true);
  glide_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&glide_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { place(v.toDouble()); });
  connect(&glide_, &QAbstractAnimation::stateChanged, this, [this] { emit glidingChanged(); });
  take_roles();
}

void RowViewport::set_model(const QVariant& value) {
  QAbstractItemModel* model = qobject_cast<QAbstractItemModel*>(value.value<QObject*>());
  model_value_ = value;
  if (model == model_.data()) {
    emit modelChanged();
    return;
  }
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  model_ = model;
  if (model) {
    const auto again = [this] { relayout(); };
    connections_ << connect(model, &QAbstractItemModel::modelReset, this, again)
                 << connect(model, &QAbstractItemModel::rowsInserted, this, again)
                 << connect(model, &QAbstractItemModel::rowsRemoved, this, again)
                 << connect(model, &QAbstractItemModel::rowsMoved, this, again)
                 << connect(model, &QAbstractItemModel::layoutChanged, this, again)
                 << connect(model, &QAbstractItemModel::dataChanged, this,
                            [this](const QModelIndex& from, const QModelIndex& to) {
                              refill_rows(from.row(), to.row());
                            })
                 << connect(model, &QObject::destroyed, this, [this] { set_model(QVariant()); });
  }
  take_roles();
  // New roles: the delegates are made again.
  rows_.beginResetModel();
  rows_.slots_.clear();
  rows_.endResetModel();
  relayout();
  emit modelChanged();
}

void RowViewport::take_roles() {
  std::vector<int> roles;
  QHash<int, QByteArray> names;
  if (model_) {
    names = model_->roleNames();
    for (auto it = names.begin(); it != names.end(); ++it) roles.push_back(it.key());
  }
  std::sort(roles.begin(), roles.end());
  const int row_role = roles.empty() ? Qt::UserRole : std::max(roles.back() + 1, int{Qt::UserRole});
  roles.push_back(row_role);
  names.insert(row_role, QByteArrayLiteral("row"));
  rows_.roles_ = std::move(roles);
  rows_.names_ = std::move(names);
  rows_.row_role_ = row_role;
}

void RowViewport::set_row_height(qreal height) {
  if (height <= 0 || height == row_height_) return;
  row_height_ = height;
  relayout();
}

void RowViewport::set_empty_record(const QVariantMap& record) {
  if (record == empty_record_) return;
  empty_record_ = record;
  emit empty_recordChanged();
  fill_slots(true);
}

void RowViewport::set_glide_ms(int ms) {
  ms = std::max(ms, 0);
  if (ms == glide_ms_) return;
  glide_ms_ = ms;
  emit glide_msChanged();
}

double RowViewport::max_position() const { return std::max(0.0, content_height() - height()); }

int RowViewport::wanted_slots() const {
  if (count_ == 0 || height() <= 0) return 0;
  // The view starts at a whole pixel: the first row shows at least one pixel line of itself, so a view h
  // high touches at most ceil((h + row height − 1) / row height) rows.
  const double touched = std::ceil((height() + row_height_ - 1) / row_height_);
  return static_cast<int>(std::min<double>(count_, std::max(touched, 1.0)));
}

int RowViewport::row_of_slot(int slot) const {
  const int n = rows_.count();
  if (n == 0) return -1;
  const int shift = ((slot - first_row_ % n) % n + n) % n;
  const int64_t row = int64_t{first_row_} + shift;
  return row < count_ ? static_cast<int>(row) : -1;
}

void RowViewport::fill_slot(int slot, bool force) {
  ViewportRows::Slot& s = rows_.slots_[static_cast<size_t>(slot)];
  const int row = row_of_slot(slot);
  if (!force && row == s.row) return;
  const std::vector<int>& roles = rows_.roles_;
  QVariantList values;
  values.reserve(static_cast<qsizetype>(roles.size()));
  const QModelIndex index = model_ && row >= 0 ? model_->index(row, 0) : QModelIndex();
  for (size_t i = 0; i < roles.size(); ++i) {
    const int role = roles[i];
    if (role == rows_.row_role_) {
      values.push_back(row);
      continue;
    }
    const QString name = QString::fromUtf8(rows_.names_.value(role));
    if (row < 0) {
      // A slot past the end is hidden: it keeps what it showed, so nothing is drawn again.
      values.push_back(static_cast<qsizetype>(i) < s.values.size() ? s.values[static_cast<qsizetype>(i)]
                                                                   : empty_record_.value(name));
      continue;
    }
    QVariant v = index.isValid() ? model_->data(index, role) : QVariant();
    values.push_back(v.isValid() ? v : empty_record_.value(name));
  }
  QList<int> changed;
  for (size_t i = 0; i < roles.size(); ++i) {
    const auto q = static_cast<qsizetype>(i);
    if (q >= s.values.size() || s.values[q] != values[q] || s.values[q].typeId() != values[q].typeId())
      changed.push_back(roles[i]);
  }
  s.row = row;
  s.values = std::move(values);
  if (!changed.isEmpty()) {
    const QModelIndex at = rows_.index(slot);
    emit rows_.dataChanged(at, at, changed);
  }
}

void RowViewport::fill_slots(bool all) {
  for (int k = 0; k < rows_.count(); ++k) fill_slot(k, all);
}

void RowViewport::refill_rows(int first, int last) {
  for (int k = 0; k < rows_.count(); ++k) {
    const int row = rows_.slots_[static_cast<size_t>(k)].row;
    if (row >= 0 && row >= first && row <= last) fill_slot(k, true);
  }
}

void RowViewport::relayout() {
  const double old_position = position_;
  const int old_first = first_row_;
  count_ = model_ ? std::max(model_->rowCount(), 0) : 0;
  position_ = std::clamp(position_, 0.0, max_position());
  first_row_ = count_ == 0 ? 0 : std::min(static_cast<int>(std::floor(position_ / row_height_)), count_ - 1);
  const int want = wanted_slots();
  if (want != rows_.count()) {
    // Another number of slots deals the rows out afresh: the delegates are made again for it.
    rows_.beginResetModel();
    rows_.slots_.assign(static_cast<size_t>(want), {});
    for (int k = 0; k < want; ++k) {
      ViewportRows::Slot& s = rows_.slots_[static_cast<size_t>(k)];
      for (int role : rows_.roles_)
        s.values.push_back(empty_record_.value(QString::fromUtf8(rows_.names_[role])));
    }
    const bool old_blocked = rows_.blockSignals(true);
    fill_slots(true);
    rows_.blockSignals(old_blocked);
    rows_.endResetModel();
    emit rows_.countChanged();
  } else {
    fill_slots(true);
  }
  emit layoutChanged();
  if (position_ != old_position || first_row_ != old_first) emit positionChanged();
}

void RowViewport::place(double position) {
  position = std::clamp(std::round(position), 0.0, max_position());
  if (position == position_) return;
  const int old_first = first_row_;
  position_ = position;
  first_row_ = count_ == 0 ? 0 : std::min(static_cast<int>(std::floor(position_ / row_height_)), count_ - 1);
  if (first_row_ != old_first) fill_slots(false);
  emit positionChanged();
}

void RowViewport::set_position(double position) {
  glide_.stop();
  place(position);
}

void RowViewport::glide_to(double target) {
  target = std::clamp(std::round(target), 0.0, max_position());
  glide_target_ = target;
  glide_.stop();
  if (target == position_) return;
  glide_.setStartValue(position_);
  glide_.setEndValue(target);
  glide_.setDuration(glide_ms_);
  glide_.start();
}

void RowViewport::scroll_by(double dy, bool glide) {
  if (glide && glide_ms_ > 0) {
    glide_to((gliding() ? glide_target_ : position_) + dy);
    return;
  }
  glide_.stop();
  place(position_ + dy);
}

double RowViewport::page_step() const {
  return std::max(1.0, std::floor(height() / row_height_)) * row_height_;
}

int RowViewport::row_at(qreal y) const {
  if (y < 0 || y >= height()) return -1;
  const double row = std::floor((position_ + y) / row_height_);
  return row < count_ ? static_cast<int>(row) : -1;
}

void RowViewport::show_row(int row) {
  if (row < 0 || row >= count_) return;
  const double top = static_cast<double>(row) * row_height_;
  if (top < position_)
    set_position(top);
  else if (top + row_height_ > position_ + height())
    set_position(top + row_height_ - height());
}

void RowViewport::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickItem::geometryChange(now, before);
  if (now.height() != before.height()) relayout();
}

void RowViewport::wheelEvent(QWheelEvent* event) {
  if (count_ == 0) {
    event->ignore();
    return;
  }
  // A touchpad says how far in pixels and moves the view with the fingers; a wheel notch moves the
  // system's number of lines, here rows, and glides there.
  if (!event->pixelDelta().isNull()) {
    scroll_by(-event->pixelDelta().y(), false);
  } else {
    const int lines = QGuiApplication::styleHints()->wheelScrollLines();
    scroll_by(-event->angleDelta().y() / 120.0 * lines * row_height_, true);
  }
  event->accept();
}

void RowViewport::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
      scroll_by(-row_height_, true);
      break;
    case Qt::Key_Down:
      scroll_by(row_height_, true);
      break;
    case Qt::Key_PageUp:
      scroll_by(-page_step(), true);
      break;
    case Qt::Key_PageDown:
      scroll_by(page_step(), true);
      break;
    case Qt::Key_Home:
      set_position(0);
      break;
    case Qt::Key_End:
      set_position(max_position());
      break;
    default:
      event->ignore();
      return;
  }
  event->accept();
}

void RowViewport::mousePressEvent(QMouseEvent* event) {
  forceActiveFocus(Qt::MouseFocusReason);
  event->accept();
}

bool RowViewport::childMouseEventFilter(QQuickItem*, QEvent* event) {
  if (event->type() == QEvent::MouseButtonPress && !hasActiveFocus()) forceActiveFocus(Qt::MouseFocusReason);
  return false;
}

void register_viewport_types() {
  static const bool done = [] {
    qmlRegisterType<RowViewport>("Velmora.Native", 1, 0, "RowViewport");
    return true;
  }();
  (void)done;
}

}  // namespace velmora::desktop
