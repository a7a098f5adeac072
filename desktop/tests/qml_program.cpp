#include "qml_program.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "demo_fixture.h"
#include "desktop.h"
#include "harness.h"
#include "list_models.h"
#include "test_support.h"

namespace fs = std::filesystem;
using velmora::desktop::test::json;

namespace {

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

bool Program::start(QObject* window, bool rescue) {
  auto* w = qobject_cast<QQuickWindow*>(window);
  if (!w) return false;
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
