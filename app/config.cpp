#include "config.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include <QCryptographicHash>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QResource>

#include "page_api_digest.h"

namespace velmora::shell {

namespace {

// The page's files as the program embeds them (resource folder :/velmora/page).
constexpr const char* kPagePaths[] = {
    "/index.html",
    "/app.js",
    "/vendor/tailwind.css",
    "/vendor/fontawesome.css",
    "/vendor/webfonts/fa-solid-900.woff2",
    "/vendor/webfonts/fa-regular-400.woff2",
    "/vendor/webfonts/fa-brands-400.woff2",
    "/src/input.css",
};

// The bytes of an embedded file, without a copy when the resource is stored uncompressed.
QByteArray resource_bytes(const QString& name) {
  QResource r(name);
  if (!r.isValid()) throw std::runtime_error("embedded file " + name.toStdString() + " is missing");
  if (r.compressionAlgorithm() == QResource::NoCompression)
    return QByteArray::fromRawData(reinterpret_cast<const char*>(r.data()), r.size());
  return r.uncompressedData();
}

// The program's mark on its blue-to-teal tile, drawn on a 24-unit grid scaled to `size` pixels.
QImage draw_icon(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  QLinearGradient tile(0, 0, 24, 24);
  tile.setColorAt(0, QColor(0x25, 0x63, 0xeb));
  tile.setColorAt(1, QColor(0x14, 0xb8, 0xa6));
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(QRectF(0, 0, 24, 24), 5, 5);
  // The open ring: the large clockwise arc of radius 6.96 around the centre, from the upper right to the
  // upper left.
  const double r = 6.96;
  const double from = std::atan2(12 - 6.747, 16.566 - 12) * 180 / M_PI;
  const double to = std::atan2(12 - 6.668, 7.526 - 12) * 180 / M_PI;
  QPainterPath ring;
  const QRectF box(12 - r, 12 - r, 2 * r, 2 * r);
  ring.arcMoveTo(box, from);
  ring.arcTo(box, from, -(360 - (to - from)));
  p.setPen(QPen(Qt::white, 2.52, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  p.drawPath(ring);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  const QPointF arrow[] = {{13.043, 4.234}, {17.506, 4.136}, {14.478, 8.461}};
  p.drawPolygon(arrow, 3);
  p.drawEllipse(QPointF(12, 12), 2.04, 2.04);
  return img;
}

}  // namespace

const WindowConfig* AppConfig::window(const QString& label) const {
  for (const WindowConfig& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

PermissionSet AppConfig::permissions_of(const QString& label) const {
  for (const auto& [l, set] : permissions)
    if (l == label) return set;
  return {};
}

AppConfig generate_context() {
  AppConfig c;
  c.windows.push_back(WindowConfig{});
  c.policy = SecurityPolicy::configured();
  // Message boxes, the open and save dialogs and revealing a file in its folder; opening a path or an
  // address with the system's handler is not granted.
  c.permissions.push_back(
      {QStringLiteral("main"), PermissionSet{{op::kMessage, op::kOpen, op::kSave, op::kReveal}}});

  c.page_api_script = resource_bytes(QStringLiteral(":/velmora/shell/page_api.js"));
  const QByteArray digest =
      "'sha256-" + QCryptographicHash::hash(c.page_api_script, QCryptographicHash::Sha256).toBase64() + "'";
  if (digest != QByteArrayView(kPageApiDigest))
    throw std::runtime_error("the page API script does not match the digest it was built with");

  auto store = std::make_shared<AssetStore>();
  for (const char* path : kPagePaths)
    store->add(QString::fromLatin1(path),
               resource_bytes(QStringLiteral(":/velmora/page") + QLatin1String(path)));
  store->set_digests_for_all_pages({QString::fromLatin1(kPageApiDigest)});
  store->set_digests_for(QStringLiteral("/index.html"), {});
  c.assets = std::move(store);

  c.icon = draw_icon(256);
  return c;
}

std::unique_ptr<AppConfig> generate_context_on_own_thread(std::string& error) {
  struct Work {
    std::unique_ptr<AppConfig> config;
    std::string error;
  } work;
  auto body = [](void* arg) -> void* {
    auto* w = static_cast<Work*>(arg);
    try {
      w->config = std::make_unique<AppConfig>(generate_context());
    } catch (const std::exception& e) {
      w->error = e.what();
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, 0x800000);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, body, &work);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    error = std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc);
    return nullptr;
  }
  pthread_join(thread, nullptr);
  if (!work.config) {
    error = "the generated configuration failed during creation: " + work.error;
    return nullptr;
  }
  return std::move(work.config);
}

}  // namespace velmora::shell
