#include "icon_shape.h"

#include <QLinearGradient>
#include <QPainter>
#include <QQmlEngine>
#include <algorithm>
#include <cstdlib>
#include <string>

namespace velmora::desktop {

namespace {

// Each outline as it was drawn, every number the shortest decimal of the 32-bit float it stands for. The
// logo is the one icon of three paths: its ring, its arrowhead and its centre dot.
const IconPath kIconPaths[] = {
    {"check", IconPaint::Stroke, "M 5 12.5 L 9.5 17 L 19 6.5"},
    {"close", IconPaint::Stroke, "M 6 6 L 18 18 M 18 6 L 6 18"},
    {"back", IconPaint::Stroke, "M 20 12 L 5 12 M 11 6 L 5 12 L 11 18"},
    {"up", IconPaint::Stroke, "M 12 19 L 12 6 M 6 12 L 12 6 L 18 12"},
    {"refresh", IconPaint::Stroke,
     "M 4 12 Q 3.9942636 8.810374 6.184672 6.491788 Q 8.37508 4.1732006 11.559878 3.9977279 Q "
     "14.744678 3.8222551 17.176552 5.886172 Q 19.608421 7.9500875 19.95313 11.121035 Q "
     "20.297842 14.291983 18.36627 16.830242 Q 16.434698 19.368504 13.286586 19.881477 Q "
     "10.138475 20.39445 7.501019 18.600693 M 4 6.5 L 4 12 L 9.5 12"},
    {"warning", IconPaint::Stroke, "M 12 3.5 L 22 20.5 L 2 20.5 Z M 12 10 L 12 14.5 M 12 17.5 L 12 18"},
    {"gear", IconPaint::Stroke,
     "M 12 7.2 Q 10.012508 7.2020707 8.608236 8.608538 Q 7.2039647 10.015005 7.2050004 "
     "12.002499 Q 7.206036 13.989991 8.611772 15.394995 Q 10.017508 16.8 12.005 16.8 Q "
     "13.992493 16.8 15.398229 15.394995 Q 16.803965 13.989991 16.805 12.002497 Q 16.806034 "
     "10.015004 15.401763 8.608538 Q 13.997491 7.2020707 12.009999 7.2000003 M 12 3.2 L 12 5.8 "
     "M 12 18.2 L 12 20.8 M 3.2 12 L 5.8 12 M 18.2 12 L 20.8 12 M 5.78 5.78 L 7.62 7.62 M "
     "16.38 16.38 L 18.22 18.22 M 18.22 5.78 L 16.38 7.62 M 7.62 16.38 L 5.78 18.22"},
    {"sliders", IconPaint::Stroke,
     "M 3 6 L 21 6 M 3 12 L 21 12 M 3 18 L 21 18 M 9 3.5 L 9 8.5 M 16 9.5 L 16 14.5 M 11 15.5 "
     "L 11 20.5"},
    {"key", IconPaint::Stroke,
     "M 9.5 14.5 Q 7.7610364 14.50207 6.5325003 15.732802 Q 5.303965 16.963533 5.3050013 "
     "18.702497 Q 5.3060365 20.441462 6.5360365 21.67073 Q 7.7660365 22.899998 9.505 22.899998 "
     "Q 11.243965 22.899998 12.473966 21.670729 Q 13.703965 20.44146 13.704999 18.702494 Q "
     "13.706033 16.96353 12.477498 15.7328005 Q 11.248962 14.502069 9.509997 14.5 M 12.6 11.4 "
     "L 20.5 3.5 M 17.3 6.7 L 19.9 9.3"},
    {"code", IconPaint::Stroke, "M 9 6.5 L 3.5 12 L 9 17.5 M 15 6.5 L 20.5 12 L 15 17.5"},
    {"shield", IconPaint::Stroke,
     "M 12 2.8 L 20 6 L 20 12 C 20 16.8 16.4 19.8 12 21.2 C 7.6 19.8 4 16.8 4 12 L 4 6 Z"},
    {"block", IconPaint::Stroke,
     "M 12 3.5 Q 8.479917 3.502071 5.9919405 5.9922433 Q 3.5039644 8.482416 3.505001 12.0025 Q "
     "3.506037 15.522583 5.9954777 18.011292 Q 8.484919 20.5 12.005 20.499998 Q 15.525084 "
     "20.499998 18.014526 18.011286 Q 20.503965 15.522575 20.505 12.002498 Q 20.506035 "
     "8.482414 18.018055 5.9922395 Q 15.530077 3.5020683 12.009998 3.5 M 6 6 L 18 18"},
    {"pulse", IconPaint::Stroke, "M 2.5 12 L 7 12 L 9.5 6 L 13 18 L 15.5 12 L 21.5 12"},
    {"play", IconPaint::Fill, "M 7.5 4.5 L 19 12 L 7.5 19.5 Z"},
    {"pause", IconPaint::Fill,
     "M 7.5 4.5 L 10.5 4.5 L 10.5 19.5 L 7.5 19.5 Z M 13.5 4.5 L 16.5 4.5 L 16.5 19.5 L 13.5 "
     "19.5 Z"},
    {"stop", IconPaint::Fill, "M 6.5 6.5 L 17.5 6.5 L 17.5 17.5 L 6.5 17.5 Z"},
    {"disk", IconPaint::Stroke,
     "M 3 6.5 L 21 6.5 L 21 17.5 L 3 17.5 Z M 17 14 Q 16.420837 14.0020685 16.012403 14.412697 "
     "Q 15.60397 14.823325 15.605003 15.402492 Q 15.606038 15.981657 16.015936 16.390823 Q "
     "16.425835 16.79999 17.005001 16.799992 Q 17.584167 16.799992 17.994066 16.390823 Q "
     "18.403965 15.981656 18.404999 15.402491 Q 18.406033 14.823324 17.997599 14.412697 Q "
     "17.589165 14.0020685 17.01 14 M 6 10 L 12 10"},
    {"volume", IconPaint::Stroke, "M 3 6.5 L 21 6.5 L 21 17.5 L 3 17.5 Z M 3 12 L 21 12 M 6 15 L 9 15"},
    {"clone", IconPaint::Stroke,
     "M 8.5 8.5 L 20.5 8.5 L 20.5 20.5 L 8.5 20.5 Z M 15.5 8.5 L 15.5 3.5 L 3.5 3.5 L 3.5 15.5 "
     "L 8.5 15.5"},
    {"folder", IconPaint::Stroke, "M 3 19 L 3 5.5 L 9 5.5 L 11 8.5 L 21 8.5 L 21 19 Z"},
    {"file", IconPaint::Stroke, "M 14 3 L 6 3 L 6 21 L 18 21 L 18 7 Z M 14 3 L 14 7 L 18 7"},
    {"image", IconPaint::Stroke,
     "M 3 5 L 21 5 L 21 19 L 3 19 Z M 3 16 L 8 11 L 12 15 L 15 12.5 L 21 17.5 M 8.5 9 Q "
     "7.9622583 9.0020685 7.583113 9.383408 Q 7.203968 9.764747 7.205003 10.302491 Q 7.206037 "
     "10.840236 7.5866456 11.220113 Q 7.9672546 11.599991 8.505 11.599991 Q 9.042746 11.599991 "
     "9.423355 11.220113 Q 9.803964 10.840235 9.804997 10.302491 Q 9.806032 9.764747 9.426887 "
     "9.383408 Q 9.047742 9.0020685 8.51 9"},
    {"video", IconPaint::Stroke,
     "M 3 6 L 14.5 6 L 14.5 18 L 3 18 Z M 14.5 10 L 21 6.8 L 21 17.2 L 14.5 14 Z"},
    {"audio", IconPaint::Stroke,
     "M 9 7.5 L 19 4.5 L 19 15 M 9 7.5 L 9 17 M 6.5 17 Q 5.4652004 17.00207 4.7345834 17.73488 "
     "Q 4.0039663 18.467693 4.005001 19.502495 Q 4.0060363 20.537296 4.738117 21.268644 Q "
     "5.470198 21.999994 6.505 21.999994 Q 7.5398016 21.999994 8.271883 21.268644 Q 9.003964 "
     "20.537294 9.004999 19.502495 Q 9.006034 18.467693 8.275417 17.73488 Q 7.5448003 "
     "17.002068 6.51 17 M 16.5 15 Q 15.4652 15.0020685 14.734585 15.734881 Q 14.003968 "
     "16.467693 14.005002 17.502495 Q 14.006037 18.537296 14.738118 19.268644 Q 15.4702 "
     "19.999994 16.505001 19.999994 Q 17.539803 19.999994 18.271885 19.268644 Q 19.003965 "
     "18.537294 19.005 17.502495 Q 19.006035 16.467693 18.275417 15.734881 Q 17.5448 15.002069 "
     "16.51 14.999999"},
    {"archive", IconPaint::Stroke,
     "M 3 4.5 L 21 4.5 L 21 9 L 3 9 Z M 5 9 L 5 19.5 L 19 19.5 L 19 9 M 10 13 L 14 13"},
    {"database", IconPaint::Stroke,
     "M 4 6 Q 3.9999998 7.2426405 6.343146 8.121321 Q 8.686292 9 12 9 Q 15.313708 9 17.656853 "
     "8.121321 Q 19.999998 7.242641 20 6 Q 20 4.7573595 17.656855 3.8786798 Q 15.313709 3 12 3 "
     "Q 8.686292 3 6.343146 3.8786798 Q 4 4.7573595 4 6.0000005 M 4 6 L 4 18 Q 3.9999998 "
     "19.242641 6.343146 20.12132 Q 8.686292 21 12 21 Q 15.313708 21 17.656853 20.12132 Q "
     "19.999998 19.242641 20 18 L 20 6 M 4 12 Q 3.9999998 13.2426405 6.343146 14.121321 Q "
     "8.686292 15 12 15 Q 15.313708 15 17.656853 14.121321 Q 19.999998 13.242641 20 12"},
    {"package", IconPaint::Stroke,
     "M 12 2.8 L 21 7.5 L 21 16.5 L 12 21.2 L 3 16.5 L 3 7.5 Z M 3 7.5 L 12 12.2 L 21 7.5 M 12 "
     "12.2 L 12 21.2"},
    {"logo", IconPaint::Ring,
     "M 16.566 6.747 Q 18.470806 8.403313 18.871456 10.894602 Q 19.272106 13.385891 17.983118 "
     "15.555119 Q 16.69413 17.724346 14.314463 18.56353 Q 11.934795 19.402714 9.570221 "
     "18.521904 Q 7.2056456 17.641094 5.954919 15.449582 Q 4.704192 13.25807 5.1484947 "
     "10.774196 Q 5.5927973 8.29032 7.525673 6.6682744"},
    {"logo", IconPaint::Fill, "M 13.043 4.234 L 17.506 4.136 L 14.478 8.461 Z"},
    {"logo", IconPaint::Fill,
     "M 12 9.96 Q 11.1550045 9.96 10.557503 10.557503 Q 9.960001 11.1550045 9.96 12 Q 9.96 "
     "12.8449955 10.557503 13.442498 Q 11.1550045 14.04 12 14.04 Q 12.8449955 14.04 13.442497 "
     "13.442497 Q 14.039999 12.8449955 14.04 12 Q 14.04 11.1550045 13.442498 10.557503 Q "
     "12.844996 9.960001 12 9.96 Z"},
};

std::vector<std::pair<IconPaint, QPainterPath>> parsed_paths(std::string_view name);

}  // namespace

std::vector<IconPath> icon_paths(std::string_view name) {
  std::vector<IconPath> out;
  for (const IconPath& p : kIconPaths)
    if (name == p.name) out.push_back(p);
  return out;
}

std::vector<QString> icon_names() {
  std::vector<QString> out;
  for (const IconPath& p : kIconPaths) {
    const QString name = QString::fromLatin1(p.name);
    if (out.empty() || out.back() != name) out.push_back(name);
  }
  return out;
}

std::optional<QPainterPath> parse_icon_path(std::string_view data) {
  const std::string text(data);
  const char* at = text.c_str();
  const char* const end = at + text.size();
  QPainterPath path;
  auto skip = [&] {
    while (at < end && *at == ' ') ++at;
  };
  // The next number, read as the 32-bit float it was written from.
  auto number = [&](float& out) {
    skip();
    char* stop = nullptr;
    out = std::strtof(at, &stop);
    if (stop == at) return false;
    at = stop;
    return true;
  };
  bool open = false;
  for (skip(); at < end; skip()) {
    const char command = *at++;
    float v[6];
    const int count = command == 'M' || command == 'L' ? 2 : command == 'Q' ? 4 : command == 'C' ? 6 : 0;
    if (count == 0 && command != 'Z') return std::nullopt;
    for (int i = 0; i < count; ++i)
      if (!number(v[i])) return std::nullopt;
    if (command != 'M' && !open) return std::nullopt;
    switch (command) {
      case 'M':
        path.moveTo(v[0], v[1]);
        open = true;
        break;
      case 'L':
        path.lineTo(v[0], v[1]);
        break;
      case 'Q':
        path.quadTo(v[0], v[1], v[2], v[3]);
        break;
      case 'C':
        path.cubicTo(v[0], v[1], v[2], v[3], v[4], v[5]);
        break;
      default:
        path.closeSubpath();
        open = false;
        break;
    }
  }
  return path;
}

float ring_stroke_width(float size) { return static_cast<float>(static_cast<double>(size) * 0.105); }

QTransform icon_fit(qreal width, qreal height, qreal stroke) {
  const qreal box_w = std::max<qreal>(width - stroke, 0);
  const qreal box_h = std::max<qreal>(height - stroke, 0);
  const qreal scale = std::min(box_w, box_h) / 24;
  const qreal dx = stroke / 2 + (box_w - 24 * scale) / 2;
  const qreal dy = stroke / 2 + (box_h - 24 * scale) / 2;
  return QTransform(scale, 0, 0, scale, dx, dy);
}

IconShape::IconShape(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setFlag(ItemHasContents, true);
}

void IconShape::set_name(const QString& name) {
  if (name == name_) return;
  name_ = name;
  const QByteArray bytes = name.toUtf8();
  paths_ = parsed_paths(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  emit nameChanged();
  update();
}

void IconShape::set_colour(const QColor& colour) {
  if (colour == colour_) return;
  colour_ = colour;
  emit colourChanged();
  update();
}

void IconShape::set_stroke_width(qreal width) {
  if (width == stroke_width_) return;
  stroke_width_ = width;
  emit stroke_widthChanged();
  update();
}

void IconShape::set_size(qreal size) {
  if (size == size_) return;
  size_ = size;
  emit geometryChanged();
  update();
}

void IconShape::set_glyph_x(qreal x) {
  if (x == glyph_x_) return;
  glyph_x_ = x;
  emit geometryChanged();
  update();
}

void IconShape::set_glyph_y(qreal y) {
  if (y == glyph_y_) return;
  glyph_y_ = y;
  emit geometryChanged();
  update();
}

namespace {

void draw_icon(QPainter* painter, const std::vector<std::pair<IconPaint, QPainterPath>>& paths,
               const QColor& colour, qreal x, qreal y, qreal size, qreal stroke_width) {
  painter->setRenderHint(QPainter::Antialiasing, true);
  for (const auto& [paint, outline] : paths) {
    const qreal stroke = paint == IconPaint::Fill   ? 0.0
                         : paint == IconPaint::Ring ? ring_stroke_width(static_cast<float>(size))
                                                    : std::max<qreal>(stroke_width, 0);
    // The outline is moved into place, not the painter, so that the stroke keeps its width.
    QTransform fit = icon_fit(size, size, stroke);
    fit *= QTransform::fromTranslate(x, y);
    const QPainterPath placed = fit.map(outline);
    if (paint == IconPaint::Fill) {
      painter->fillPath(placed, colour);
    } else if (stroke > 0) {
      // Qt's limit for SVG miter joins is SVG's own: a longer miter is cut back to a bevel.
      QPen pen(colour, stroke, Qt::SolidLine, Qt::FlatCap, Qt::SvgMiterJoin);
      pen.setMiterLimit(4);
      painter->strokePath(placed, pen);
    }
  }
}

std::vector<std::pair<IconPaint, QPainterPath>> parsed_paths(std::string_view name) {
  std::vector<std::pair<IconPaint, QPainterPath>> out;
  for (const IconPath& p : icon_paths(name))
    if (auto outline = parse_icon_path(p.data)) out.emplace_back(p.paint, std::move(*outline));
  return out;
}

}  // namespace

void IconShape::paint(QPainter* painter) {
  if (paths_.empty() || size_ <= 0) return;
  draw_icon(painter, paths_, colour_, glyph_x_, glyph_y_, size_, stroke_width_);
}

QImage window_icon_image(int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The header's 32 px tile with its 9 px corners and 19 px glyph, scaled up.
  const qreal k = side / 32.0;
  QLinearGradient gradient(0, 0, side, side);
  gradient.setColorAt(0, QColor(0x1D, 0x4E, 0xD8));
  gradient.setColorAt(1, QColor(0x2D, 0xD4, 0xBF));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(QRectF(0, 0, side, side), 9 * k, 9 * k);
  const qreal glyph = 19 * k;
  draw_icon(&painter, parsed_paths("logo"), Qt::white, (side - glyph) / 2, (side - glyph) / 2, glyph,
            glyph / 10);
  return image;
}

void register_icon_types() {
  static const bool done = [] {
    qmlRegisterType<IconShape>("Velmora.Native", 1, 0, "IconShape");
    return true;
  }();
  (void)done;
}

}  // namespace velmora::desktop
