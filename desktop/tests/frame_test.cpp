// The window's frame: the icons' outlines laid onto their squares, the window's own icon, and the frame
// over the real desktop in and outside the rescue environment, driven with the pointer as a person would.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>
#include <cmath>

#include "demo_fixture.h"
#include "icon_shape.h"

namespace velmora::desktop::test {
namespace {

using Toasts = std::vector<std::pair<std::string, int>>;

TEST(IconOutlines, EveryIdHasItsOutlineAndPaint) {
  const std::vector<QString> names = icon_names();
  const std::vector<QString> expected = {
      "check",  "close", "back",  "up",    "refresh", "warning",  "gear",    "sliders", "key",   "code",
      "shield", "block", "pulse", "play",  "pause",   "stop",     "disk",    "volume",  "clone", "folder",
      "file",   "image", "video", "audio", "archive", "database", "package", "logo"};
  EXPECT_EQ(names, expected);
  for (const QString& name : names) {
    const auto paths = icon_paths(name.toStdString());
    ASSERT_EQ(paths.size(), name == "logo" ? 3u : 1u) << name.toStdString();
    for (const IconPath& p : paths) {
      const auto outline = parse_icon_path(p.data);
      ASSERT_TRUE(outline) << name.toStdString();
      EXPECT_GT(outline->elementCount(), 1) << name.toStdString();
      // Every outline lies inside the 24-unit grid.
      EXPECT_TRUE(QRectF(0, 0, 24, 24).contains(outline->controlPointRect())) << name.toStdString();
    }
    const bool filled = name == "play" || name == "pause" || name == "stop";
    if (name != "logo") {
      EXPECT_EQ(paths[0].paint, filled ? IconPaint::Fill : IconPaint::Stroke);
    }
  }
  const auto logo = icon_paths("logo");
  EXPECT_EQ(logo[0].paint, IconPaint::Ring);
  EXPECT_EQ(logo[1].paint, IconPaint::Fill);
  EXPECT_EQ(logo[2].paint, IconPaint::Fill);
  for (const char* other : {"", "Check", "check ", "logos"}) EXPECT_TRUE(icon_paths(other).empty()) << other;
  for (const char* bad : {"M 1", "L 1 2", "M 1 2 X 3 4", "M 1 2 Q 3 4 5", "M a b"})
    EXPECT_FALSE(parse_icon_path(bad)) << bad;
  // The closing of a closed outline comes back to its start; an open one ends where it ends.
  const auto warning = parse_icon_path(icon_paths("warning")[0].data);
  EXPECT_EQ(warning->elementAt(3).x, 12);
  EXPECT_EQ(warning->elementAt(3).y, 3.5);
}

// Where view-box points land: w/2 + x·(s − w)/24 on both axes.
TEST(IconOutlines, TheGridIsLaidOntoTheSquareLessTheStroke) {
  struct Case {
    double size, stroke, x, y, to_x, to_y;
  };
  const Case cases[] = {
      {16, 1.6, 0, 0, 0.8, 0.8},           {16, 1.6, 24, 24, 15.2, 15.2},  // the default stroke's inset
      {16, 1.6, 5, 12.5, 3.8, 8.3},        {16, 1.6, 9.5, 17, 6.5, 11},   {16, 1.6, 19, 6.5, 12.2, 4.7},
      {16, 1.6, 3, 6, 2.6, 4.4},           {16, 1.6, 21, 6, 13.4, 4.4},  // the check mark, a slider rail
      {32, 3.2, 0, 0, 1.6, 1.6},           {32, 3.2, 24, 24, 30.4, 30.4}, {11, 1.6, 24, 24, 10.2, 10.2},
      {24, 0, 7.5, 4.5, 7.5, 4.5},         {24, 0, 19, 12, 19, 12},  // a filled shape has no inset
      {16, 0, 6.5, 17.5, 4.3333, 11.6667}, {16, 0, 10.5, 4.5, 7, 3},      {16, 0, 16.5, 19.5, 11, 13},
  };
  for (const Case& c : cases) {
    const QPointF p = icon_fit(c.size, c.size, c.stroke).map(QPointF(c.x, c.y));
    EXPECT_NEAR(p.x(), c.to_x, 1e-4) << c.size << " " << c.x;
    EXPECT_NEAR(p.y(), c.to_y, 1e-4) << c.size << " " << c.y;
  }
  // The logo's ring is stroked at 0.105 of the size, so its grid is scaled less than the filled parts'.
  EXPECT_FLOAT_EQ(ring_stroke_width(16), 1.68f);
  EXPECT_NEAR(icon_fit(16, 16, ring_stroke_width(16)).m11(), 0.59667, 1e-5);
  EXPECT_NEAR(icon_fit(16, 16, 0).m11(), 0.66667, 1e-5);
  // A box that is not square keeps one scale and centres the grid.
  const QTransform wide = icon_fit(40, 20, 2);
  EXPECT_DOUBLE_EQ(wide.m11(), wide.m22());
  EXPECT_NEAR(wide.map(QPointF(12, 12)).x(), 20, 1e-9);
  EXPECT_DOUBLE_EQ(icon_fit(0, 0, 1.6).m11(), 0);
}

TEST(WindowIcon, IsTheLogoTile) {
  const QImage icon = window_icon_image(64);
  ASSERT_EQ(icon.size(), QSize(64, 64));
  EXPECT_TRUE(icon.hasAlphaChannel());
  EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);  // the rounded corners
  EXPECT_EQ(qAlpha(icon.pixel(63, 63)), 0);
  const QColor top_left = icon.pixelColor(8, 8), bottom_right = icon.pixelColor(55, 55);
  EXPECT_LT(std::abs(top_left.blue() - 0xD8), 12);
  EXPECT_LT(top_left.green(), 0x70);
  EXPECT_GT(bottom_right.green(), 0xB0);
  EXPECT_EQ(icon.pixelColor(32, 32), QColor(Qt::white));  // the logo's centre dot

  auto w = create_main_window();
  ASSERT_TRUE(w) << w.error();
  EXPECT_FALSE(w->window->icon().isNull());
  EXPECT_TRUE(w->window->icon().availableSizes().contains(QSize(64, 64)));
}

QQuickItem* item(Harness& h, const char* name) {
  auto* found = h.window()->findChild<QQuickItem*>(QString::fromLatin1(name));
  EXPECT_TRUE(found) << name;
  return found;
}

// The item a page or overlay slot holds now, or null.
QQuickItem* held(Harness& h, const char* slot) {
  QQuickItem* loader = item(h, slot);
  return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
}

void click(Harness& h, QQuickItem* target, QPointF at = {-1, -1}) {
  ASSERT_TRUE(target);
  if (at.x() < 0) at = QPointF(target->width() / 2, target->height() / 2);
  QTest::mouseClick(h.window(), Qt::LeftButton, {}, target->mapToScene(at).toPoint());
  h.pump(20);
}

QColor pixel(Harness& h, QQuickItem* target, qreal x, qreal y) {
  const QPointF at = target->mapToScene(QPointF(x, y));
  return h.window()->grabWindow().pixelColor(at.toPoint());
}

TEST_F(DemoDesktop, OutsideTheRescueEnvironmentTheFrameHasNoToolsBar) {
  int64_t ms = 0;
  DesktopHooks hooks;
  hooks.steady_ms = [&] { return ms; };
  auto h = start(false, hooks);
  ASSERT_TRUE(h->wait_until([&] { return h->window()->isExposed(); }));
  ASSERT_TRUE(item(*h, "caption"));
  EXPECT_EQ(item(*h, "caption")->property("text").toString(), "Data Rescue v1.0.0");
  EXPECT_EQ(held(*h, "rescue_tools_slot"), nullptr);
  EXPECT_EQ(item(*h, "page_area")->height(), h->window()->height() - 54);
  EXPECT_TRUE(held(*h, "source_page_slot"));

  // The header's button opens its section through the desktop's own handler.
  click(*h, item(*h, "health_button"));
  EXPECT_EQ(h->integer("side_panel"), 1);
  EXPECT_TRUE(held(*h, "side_panel_slot"));
  EXPECT_EQ(h->rows("disk_health_rows").size(), 1u);
  h->raise("close_panel");
  EXPECT_EQ(held(*h, "side_panel_slot"), nullptr);

  // A toast shows while the desktop's timer lets it, in its kind's colour.
  h->take_toasts();
  h->raise("reload_sources");
  QQuickItem* toast = held(*h, "toast_slot");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->findChild<QQuickItem*>("message")->property("text").toString(), "磁碟清單已重新載入");
  EXPECT_EQ(pixel(*h, toast, 3, toast->height() / 2), QColor(0x04, 0x78, 0x57));
  EXPECT_EQ(toast->y() + toast->height(), h->window()->height() - 24);
  ms += 2999;
  h->desktop().tick();
  h->pump(20);
  EXPECT_TRUE(held(*h, "toast_slot"));
  ms += 1;
  h->desktop().tick();
  EXPECT_TRUE(h->wait_until([&] { return held(*h, "toast_slot") == nullptr; }));
  EXPECT_EQ(h->take_toasts(), (Toasts{{"磁碟清單已重新載入", 1}}));
}

TEST_F(DemoDesktop, InTheRescueEnvironmentTheToolsBarDrivesTheDesktop) {
  EnvScope rescue("VELMORA_RESCUE_DESKTOP", "1");
  DesktopHooks hooks;
  hooks.now = [] { return int64_t{13 * 3600 + 5 * 60}; };
  auto h = start(true, hooks);
  ASSERT_TRUE(h->wait_until([&] { return h->window()->isExposed(); }));
  ASSERT_TRUE(h->wait_until([&] { return h->window()->visibility() == QWindow::FullScreen; }));
  QQuickItem* bar = held(*h, "rescue_tools_slot");
  ASSERT_TRUE(bar);
  const qreal height = h->window()->height();
  EXPECT_EQ(bar->y(), height - 46);
  EXPECT_EQ(bar->height(), 46);
  EXPECT_EQ(bar->width(), h->window()->width());
  EXPECT_EQ(item(*h, "page_area")->height(), height - 100);
  EXPECT_EQ(bar->findChild<QQuickItem*>("clock")->property("text").toString(), "UTC 13:05");

  // The logo entry leads back to the source page through the desktop's handler.
  h->set("current_page", 2);
  EXPECT_FALSE(held(*h, "source_page_slot"));
  click(*h, bar->findChild<QQuickItem*>("logo_entry"), {4, 16});
  EXPECT_EQ(h->integer("current_page"), 0);
  EXPECT_TRUE(held(*h, "source_page_slot"));

  // A tool this machine lacks is told in an error toast over the bar.
  h->take_toasts();
  click(*h, bar->findChild<QQuickItem*>("notepad_entry"));
  const Toasts told = h->take_toasts();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second, 3);
  EXPECT_EQ(told[0].first.rfind("無法啟動 notepad.exe：", 0), 0u) << told[0].first;
  QQuickItem* toast = held(*h, "toast_slot");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->y() + toast->height(), height - 24);
  EXPECT_EQ(pixel(*h, toast, 3, toast->height() - 4), QColor(0xBE, 0x12, 0x3C));
}

}  // namespace
}  // namespace velmora::desktop::test
