// The window's vector icons: 28 outlines drawn on a 24 × 24 grid, each held as the SVG path text it was
// drawn as, and the painted item that draws the one named by its `name` in a colour at any size. Qt Quick
// Shapes flattens the pointed corners of miter joins; QPainter draws them as SVG does.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QString>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// How one path of an icon is painted: stroked with the icon's stroke width, filled, or stroked at a fixed
// share of the icon's size (the logo's ring).
enum class IconPaint { Stroke, Fill, Ring };

struct IconPath {
  const char* name;
  IconPaint paint;
  const char* data;  // SVG path syntax: absolute M, L, Q, C and Z in view-box units
};

// The paths of the icon `name`, in drawing order; empty for any other name (the comparison is exact).
std::vector<IconPath> icon_paths(std::string_view name);
// The 28 icon names, in their fixed order.
std::vector<QString> icon_names();
// The outline of SVG path text made of absolute M, L, Q, C and Z; nothing for anything else.
std::optional<QPainterPath> parse_icon_path(std::string_view data);
// The logo's ring is stroked at this share of the icon's size, whatever its stroke width.
float ring_stroke_width(float size);
// Where the view box lands in a box of `width` × `height` for a stroke `stroke` wide: one scale for both
// axes, the view box centred in the box less the stroke, so that the whole stroke stays inside.
QTransform icon_fit(qreal width, qreal height, qreal stroke);

class IconShape : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString name READ name WRITE set_name NOTIFY nameChanged)
  Q_PROPERTY(QColor colour READ colour WRITE set_colour NOTIFY colourChanged)
  Q_PROPERTY(qreal stroke_width READ stroke_width WRITE set_stroke_width NOTIFY stroke_widthChanged)
  // The glyph area: a `size` × `size` square at (`glyph_x`, `glyph_y`) inside the item, so that a glyph
  // centred at half a pixel is drawn there by the painter, not blurred by a moved texture.
  Q_PROPERTY(qreal size READ size WRITE set_size NOTIFY geometryChanged)
  Q_PROPERTY(qreal glyph_x READ glyph_x WRITE set_glyph_x NOTIFY geometryChanged)
  Q_PROPERTY(qreal glyph_y READ glyph_y WRITE set_glyph_y NOTIFY geometryChanged)
  // Whether `name` is one of the 28 icons, so that something is drawn.
  Q_PROPERTY(bool shown READ shown NOTIFY nameChanged)

 public:
  explicit IconShape(QQuickItem* parent = nullptr);

  QString name() const { return name_; }
  void set_name(const QString& name);
  QColor colour() const { return colour_; }
  void set_colour(const QColor& colour);
  qreal stroke_width() const { return stroke_width_; }
  void set_stroke_width(qreal width);
  bool shown() const { return !paths_.empty(); }
  qreal size() const { return size_; }
  void set_size(qreal size);
  qreal glyph_x() const { return glyph_x_; }
  void set_glyph_x(qreal x);
  qreal glyph_y() const { return glyph_y_; }
  void set_glyph_y(qreal y);

  void paint(QPainter* painter) override;

 signals:
  void nameChanged();
  void colourChanged();
  void stroke_widthChanged();
  void geometryChanged();

 private:
  QString name_;
  QColor colour_;
  qreal stroke_width_ = 1.6;
  qreal size_ = 16;
  qreal glyph_x_ = 0;
  qreal glyph_y_ = 0;
  // The outlines of the current name with their paint, parsed once per name.
  std::vector<std::pair<IconPaint, QPainterPath>> paths_;
};

// The program's own icon for the window: the header's logo tile, `side` pixels square.
QImage window_icon_image(int side);

// Makes IconShape known to QML as `import Velmora.Native` (once per process).
void register_icon_types();

}  // namespace velmora::desktop
