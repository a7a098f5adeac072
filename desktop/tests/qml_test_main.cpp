// Qt Quick Test over the window's markup: the tests in qml/ create MainWindow and its components from the
// markup the program carries (qrc:/velmora/desktop/ui/), with the program's fonts, controls style and item
// types, and fill its list properties with the program's own list models through `Models`:
//   win.source_rows = Models.rows([{id: "volume:C:", title: "DEMO (C:)", health_level: 0}])
//   win.hex_lines = Models.lines(["OFFSET ...", "00000000  ..."])
// `Pixels` photographs a window and draws an icon's outline a second way, with Qt SVG, to compare with it.
// `Animations` moves the window's animations on a clock of the test's.
// `Program` runs the real desktop behind a window on a machine description, the demo machine unless the test
// makes another, and keeps what a test looks at of it (qml_program.h).
#include <QAccessible>
#include <QAnimationDriver>
#include <QCoreApplication>
#include <QPainter>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QtQuickTest>
#include <cmath>
#include <functional>
#include <memory>

#include "icon_shape.h"
#include "list_models.h"
#include "qml_program.h"
#include "startup.h"

// Makes list models like the ones the program sets: roles in the order of the first row's keys.
class Models : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE QObject* rows(const QVariantList& records) {
    QList<QByteArray> roles;
    if (!records.isEmpty())
      for (const QString& key : records.front().toMap().keys()) roles.push_back(key.toUtf8());
    std::vector<QVariantList> out;
    for (const QVariant& r : records) {
      const QVariantMap map = r.toMap();
      QVariantList row;
      for (const QByteArray& role : roles) row.push_back(map.value(QString::fromUtf8(role)));
      out.push_back(row);
    }
    return new velmora::desktop::RowListModel(roles, std::move(out), this);
  }
  Q_INVOKABLE QObject* lines(const QStringList& lines) {
    std::vector<std::string> text;
    for (const QString& l : lines) text.push_back(l.toStdString());
    return velmora::desktop::make_text_model(text, this);
  }
};

class Pixels : public QObject {
  Q_OBJECT

 public:
  // The window that shows `item`, as drawn now.
  Q_INVOKABLE QImage shot(QQuickItem* item) { return item->window()->grabWindow(); }

  // The colour drawn at (x, y) of `item`, wherever the item lies in its window.
  Q_INVOKABLE QColor pixel(QQuickItem* item, qreal x, qreal y) {
    const QPointF at = item->mapToScene(QPointF(x, y));
    return item->window()->grabWindow().pixelColor(static_cast<int>(at.x()), static_cast<int>(at.y()));
  }

  // What accessibility tools are shown of `item` and what lies in it, in tree order: [role, name] of every
  // node of the window's accessible tree that is the item or one of its descendants.
  Q_INVOKABLE QVariantList accessible_nodes(QQuickItem* item) {
    QVariantList out;
    const auto inside = [item](QObject* o) {
      for (auto* i = qobject_cast<QQuickItem*>(o); i; i = i->parentItem())
        if (i == item) return true;
      return false;
    };
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
      for (int i = 0; i < node->childCount(); ++i) {
        QAccessibleInterface* child = node->child(i);
        if (!child) continue;
        if (inside(child->object()))
          out.push_back(QVariantList{static_cast<int>(child->role()), child->text(QAccessible::Name)});
        walk(child);
      }
    };
    if (QAccessibleInterface* root = QAccessible::queryAccessibleInterface(item->window())) walk(root);
    return out;
  }

  Q_INVOKABLE QStringList icon_names() {
    QStringList out;
    for (const QString& n : velmora::desktop::icon_names()) out.push_back(n);
    return out;
  }

  // The icon `name` drawn by Qt SVG in a `size` square on `background`: every outline as an SVG document
  // whose view box is widened by half the stroke on each side, so that the 24-unit grid lands on the
  // square less the stroke, and whose stroke has butt caps and miter joins with SVG's limit of 4.
  Q_INVOKABLE QImage reference_icon(const QString& name, qreal size, qreal stroke_width, const QColor& colour,
                                    const QColor& background) {
    const int side = static_cast<int>(std::ceil(size));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    QPainter painter(&image);
    const QByteArray id = name.toUtf8();
    for (const velmora::desktop::IconPath& p : velmora::desktop::icon_paths(id.toStdString())) {
      const bool filled = p.paint == velmora::desktop::IconPaint::Fill;
      const qreal w = filled ? 0.0
                      : p.paint == velmora::desktop::IconPaint::Ring
                          ? static_cast<float>(static_cast<double>(static_cast<float>(size)) * 0.105)
                          : stroke_width;
      const qreal k = (size - w) / 24;
      const auto num = [](qreal v) { return QString::number(v, 'g', 12); };
      const QString paint = colour.name(QColor::HexRgb);
      const QString svg =
          QStringLiteral(
              "<svg xmlns='http://www.w3.org/2000/svg' width='%1' height='%1' viewBox='%2 %2 %3 %3'>"
              "<path d='%4' fill='%5' stroke='%6' stroke-width='%7' stroke-linecap='butt' "
              "stroke-linejoin='miter' stroke-miterlimit='4'/></svg>")
              .arg(num(size), num(-w / 2 / k), num(size / k), QString::fromLatin1(p.data),
                   filled ? paint : QStringLiteral("none"), filled ? QStringLiteral("none") : paint,
                   num(filled ? 0 : w / k));
      QSvgRenderer renderer(svg.toUtf8());
      if (!renderer.isValid()) return {};
      renderer.render(&painter, QRectF(0, 0, size, size));
    }
    return image;
  }

  // How the `size` square of `shot` at the scene position of `item` differs from the reference drawing:
  // "" when no pixel differs in a channel by more than `tolerance`, else the count and the worst one. A
  // reference with no ink at all is told too, so that two empty squares do not pass as equal.
  Q_INVOKABLE QString compare_icon(const QImage& shot, QQuickItem* item, const QString& name, qreal size,
                                   qreal stroke_width, const QColor& colour, const QColor& background,
                                   int tolerance) {
    const QImage reference = reference_icon(name, size, stroke_width, colour, background);
    if (reference.isNull()) return QStringLiteral("no reference drawing");
    const QPointF at = item->mapToScene(QPointF(0, 0));
    const int x0 = static_cast<int>(std::lround(at.x())), y0 = static_cast<int>(std::lround(at.y()));
    int differing = 0, worst = 0, ink = 0;
    QPoint worst_at;
    for (int y = 0; y < reference.height(); ++y)
      for (int x = 0; x < reference.width(); ++x) {
        const QRgb a = shot.pixel(x0 + x, y0 + y), b = reference.pixel(x, y);
        if (b != background.rgb()) ++ink;
        const int d = std::max(
            {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        if (d > tolerance) ++differing;
        if (d > worst) {
          worst = d;
          worst_at = QPoint(x, y);
        }
      }
    if (ink == 0) return QStringLiteral("the reference drawing is empty");
    if (differing == 0) return {};
    return QStringLiteral("%1 of %2 pixels differ, the worst by %3 at (%4, %5)")
        .arg(differing)
        .arg(reference.width() * reference.height())
        .arg(worst)
        .arg(worst_at.x())
        .arg(worst_at.y());
  }

  // Pixels of the square at the scene position of `item` that are not `background`.
  Q_INVOKABLE int ink(const QImage& shot, QQuickItem* item, int side, const QColor& background) {
    const QPointF at = item->mapToScene(QPointF(0, 0));
    int n = 0;
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        if (shot.pixel(static_cast<int>(at.x()) + x, static_cast<int>(at.y()) + y) != background.rgb()) ++n;
    return n;
  }
};

// The window's animations on a clock of the test's: after `drive()` they move only when `advance(ms)` moves
// them, so a test sees a bar at any point of its 200 ms however slow the machine is; `release()` gives them
// back to the wall clock (each test that drives them releases them in its cleanup).
class Animations : public QObject {
  Q_OBJECT

  // Time since the animation system started it, which it does when an animation begins.
  class Driver : public QAnimationDriver {
   public:
    qint64 elapsed() const override { return ms_; }
    void step(qint64 ms) {
      if (!isRunning()) return;
      ms_ += ms;
      advance();
    }

   protected:
    void start() override {
      ms_ = 0;
      QAnimationDriver::start();
    }

   private:
    qint64 ms_ = 0;
  };

  // Starting an animation takes two rounds of posted events (the animation's timer, then the animation
  // system's), each posted by the one before.
  static void start_pending() {
    for (int round = 0; round < 4; ++round) QCoreApplication::processEvents();
  }

 public:
  Q_INVOKABLE void drive() {
    if (driver_) return;
    driver_ = std::make_unique<Driver>();
    driver_->install();
    // Animations that were started on the wall clock go on from where they are.
    start_pending();
  }
  Q_INVOKABLE void advance(int ms) {
    if (!driver_) return;
    // Animations asked for since the last step start first, at the time they were asked for.
    start_pending();
    driver_->step(ms);
  }
  Q_INVOKABLE void release() {
    if (!driver_) return;
    driver_->uninstall();
    driver_.reset();
  }

 private:
  std::unique_ptr<Driver> driver_;
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() { velmora::desktop::prepare_toolkit(); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("Models"), new Models);
    engine->rootContext()->setContextProperty(QStringLiteral("Pixels"), new Pixels);
    auto* animations = new Animations;
    animations->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("Animations"), animations);
    auto* program = new Program;
    program->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("Program"), program);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(velmora_desktop_qml, Setup)

#include "qml_test_main.moc"
