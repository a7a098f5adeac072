#include "qml_program.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "demo_fixture.h"
#include "desktop.h"
#include "harness.h"
#include "list_models.h"
#include "test_support.h"

namespace fs = std::filesystem;
using velmora::desktop::test::json;

namespace {

std::mutex g_warnings_lock;
QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

// Warnings and errors of the window's own markup and of the desktop, kept for `Program.warnings()`.
void record_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtDebugMsg && type != QtInfoMsg &&
      (message.contains(QStringLiteral("qrc:/velmora/")) ||
       message.startsWith(QStringLiteral("velmora-native:")))) {
    std::lock_guard g(g_warnings_lock);
    g_warnings.push_back(message);
  }
  if (g_previous) g_previous(type, context, message);
}

// A value from the test's script as JSON: a whole number stays whole, however JavaScript held it.
json to_json(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::QVariantMap: {
      json out = json::object();
      const QVariantMap map = v.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) out[it.key().toStdString()] = to_json(it.value());
      return out;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      json out = json::array();
      for (const QVariant& e : v.toList()) out.push_back(to_json(e));
      return out;
    }
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::QString:
      return v.toString().toStdString();
    case QMetaType::Nullptr:
    case QMetaType::UnknownType:
      return nullptr;
    default:
      break;
  }
  if (v.canConvert<double>()) {
    const double d = v.toDouble();
    if (d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<int64_t>(d);
    return d;
  }
  return v.toString().toStdString();
}

QVariant to_variant(const json& j) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(json{{"v", j}}.dump()))
      .object()
      .value("v")
      .toVariant();
}

}  // namespace

Program::Program() : dir_(std::make_unique<velmora::test::TempDir>()) {
  // Neither the rescue environment's marker nor a Windows folder of the host decides anything here.
  velmora::test::unset_env("VELMORA_RESCUE_DESKTOP");
  velmora::test::unset_env("SystemRoot");
}

Program::~Program() {
  desktop_.reset();
  scope_.reset();
}

QVariantMap Program::demo_machine() {
  const json m = velmora::desktop::test::demo_machine(dir_->path() / "e");
  if (!disk_bytes_) disk_bytes_ = velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img");
  return to_variant(m).toMap();
}

void Program::use_machine(const QVariantMap& machine) {
  // A new file each time: the layer reads a description again when its path, time or size changes.
  const fs::path folder = dir_->path() / ("machine-" + std::to_string(++machines_));
  fs::create_directories(folder);
  scope_.reset();
  scope_ = std::make_unique<velmora::test::MachineScope>(
      velmora::desktop::test::write_machine(folder, to_json(machine)));
}

QString Program::nvme_log(const QString& name, const QVariantMap& values) {
  std::array<unsigned char, 512> page{};
  const auto at = [&](const char* key) { return values.value(QString::fromLatin1(key)).toULongLong(); };
  const auto put = [&](size_t offset, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) page[offset + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  put(0, at("critical_warning"), 1);
  put(1, at("temperature_k"), 2);
  put(3, at("available_spare"), 1);
  put(4, at("spare_threshold"), 1);
  put(5, at("percentage_used"), 1);
  put(48, at("data_units_written"), 8);
  put(112, at("power_cycles"), 8);
  put(128, at("power_on_hours"), 8);
  put(144, at("unsafe_shutdowns"), 8);
  put(160, at("media_errors"), 8);
  const fs::path p = dir_->path() / (name.toStdString() + ".nvme.bin");
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(page.data()), page.size());
  return QString::fromStdString(p.string());
}

QString Program::blank_image(const QString& name, double bytes) {
  const fs::path p = dir_->path() / (name.toStdString() + ".img");
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, static_cast<uintmax_t>(bytes));
  return QString::fromStdString(p.string());
}

QVariantList Program::slow_faults(int delay_ms) {
  json faults = velmora::desktop::test::slow_disk();
  for (json& f : faults) f["delay_ms"] = delay_ms;
  return to_variant(faults).toList();
}

QString Program::machine(const QVariantMap& extra) {
  json m = to_json(demo_machine());
  const json more = to_json(extra);
  const fs::path dir = dir_->path() / ("extra-" + std::to_string(machines_ + 1));
  fs::create_directories(dir / "e");
  // The demo's folder volume E: lies in the machine's folder too, where the test looks for what was made.
  for (json& v : m["volumes"])
    if (v.value("letter", "") == "E") v["folder"] = (dir / "e").string();
  if (more.contains("health") && !more["health"].empty()) {
    std::ofstream(dir / "health.json") << more["health"].dump();
    const std::string cmd = "python3 '" +
                            (velmora::test::source_dir() / "tests/fixtures/make_health_blocks.py").string() +
                            "' '" + (dir / "health.json").string() + "' '" + (dir / "health").string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  int n = 0;
  for (json d : more.value("disks", json::array())) {
    const std::string image = (dir / ("disk" + std::to_string(++n) + ".img")).string();
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, d.value("size", uint64_t{1} << 20));
    d.erase("size");
    d["image"] = image;
    if (d.contains("health")) {
      const std::string name = d["health"].get<std::string>();
      const std::string kind = more["health"][name]["kind"].get<std::string>();
      const fs::path base = dir / "health" / name;
      if (kind == "nvme")
        d["nvme_health_log"] = base.string() + ".nvme.bin";
      else
        d["smart"] = {{"identify", base.string() + ".identify.bin"},
                      {"data", base.string() + ".data.bin"},
                      {"thresholds", base.string() + ".thresholds.bin"}};
      d.erase("health");
    }
    m["disks"].push_back(d);
  }
  for (json v : more.value("volumes", json::array())) {
    if (v.contains("folder")) {
      const fs::path folder = dir / v["folder"].get<std::string>();
      fs::create_directories(folder);
      v["folder"] = folder.string();
    }
    m["volumes"].push_back(v);
  }
  if (more.contains("system")) m["system"].update(more["system"]);
  use_machine(to_variant(m).toMap());
  return QString::fromStdString(dir.string());
}

bool Program::start(QObject* window, bool rescue) {
  auto* w = qobject_cast<QQuickWindow*>(window);
  if (!w) return false;
  // The folder picker of the rescue environment is the program's own; outside it the system's opens.
  velmora::test::set_env("VELMORA_RESCUE_DESKTOP", rescue ? "1" : "0");
  desktop_.reset();
  velmora::desktop::DesktopHooks hooks;
  hooks.quit = [this] { ++quits_; };
  desktop_ = std::make_unique<velmora::desktop::Desktop>(w, rescue, std::move(hooks));
  desktop_->start();
  return true;
}

void Program::finish(QObject* window) {
  delete window;
  desktop_.reset();
}

bool Program::demo_disk_unchanged() const {
  return disk_bytes_ &&
         velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img") == *disk_bytes_;
}

bool Program::settled() const { return desktop_ && desktop_->view_settled(); }

bool Program::exists(const QString& path) const { return QFileInfo::exists(path); }

void Program::watch() {
  const QtMessageHandler old = qInstallMessageHandler(record_message);
  if (old != record_message) g_previous = old;
}

QStringList Program::warnings() {
  std::lock_guard g(g_warnings_lock);
  return std::exchange(g_warnings, {});
}

QStringList Program::screenshot(QQuickItem* item, const QString& name) {
  QDir().mkpath(QStringLiteral(VELMORA_SCREENSHOT_DIR));
  const QString base = QStringLiteral(VELMORA_SCREENSHOT_DIR "/") + name;
  QStringList saved;
  if (item->window()->grabWindow().save(base + QStringLiteral(".png"))) saved.push_back(base + ".png");
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    const QString x11 = base + QStringLiteral("-x11.png");
    const std::string cmd = "import -window root '" + x11.toStdString() + "'";
    if (std::system(cmd.c_str()) == 0) saved.push_back(x11);
  }
  return saved;
}
