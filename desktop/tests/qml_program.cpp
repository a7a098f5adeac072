#include "qml_program.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickWindow>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <utility>

#include "demo_fixture.h"
#include "desktop.h"
#include "file_list_model.h"
#include "formats.h"
#include "harness.h"
#include "list_models.h"
#include "made_up_records.h"
#include "test_support.h"

namespace fs = std::filesystem;
using velmora::desktop::qtext;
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

void Program::use_machine(const QVariantMap& machine) { use(to_json(machine)); }

void Program::use(json machine) {
  // A new file each time: the layer reads a description again when its path, time or size changes.
  const fs::path folder = dir_->path() / ("machine-" + std::to_string(++machines_));
  fs::create_directories(folder);
  machine_ = std::move(machine);
  scope_.reset();
  scope_ =
      std::make_unique<velmora::test::MachineScope>(velmora::desktop::test::write_machine(folder, machine_));
}

QString Program::nvme_log(const QString& name, const QVariantMap& values) {
  std::map<std::string, uint64_t> fields;
  for (auto it = values.begin(); it != values.end(); ++it)
    fields[it.key().toStdString()] = it.value().toULongLong();
  return QString::fromStdString(
      velmora::desktop::test::nvme_log(dir_->path() / (name.toStdString() + ".nvme.bin"), fields));
}

QString Program::blank_image(const QString& name, double bytes) {
  return QString::fromStdString(velmora::desktop::test::blank_image(
      dir_->path() / (name.toStdString() + ".img"), static_cast<uintmax_t>(bytes)));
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
    if (velmora::test::run_shell(cmd) != 0) return {};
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
  use(std::move(m));
  return QString::fromStdString(dir.string());
}

void Program::slow_disk(int delay_ms) {
  if (machine_.is_null()) return;
  json& disk = machine_["disks"][0];
  if (delay_ms > 0)
    disk["faults"] = to_json(slow_faults(delay_ms));
  else
    disk.erase("faults");
  use(machine_);
}

QString Program::restore_folder() const {
  if (machine_.is_object())
    for (const json& v : machine_.value("volumes", json::array()))
      if (v.value("letter", "") == "E" && v.contains("folder"))
        return QString::fromStdString(v["folder"].get<std::string>());
  return {};
}

bool Program::start(QObject* window, bool rescue) {
  auto* w = qobject_cast<QQuickWindow*>(window);
  if (!w) return false;
  if (!scope_ && machine({}).isEmpty()) return false;
  // The folder picker of the rescue environment is the program's own; outside it the system's opens, which
  // here answers what the test set.
  velmora::test::set_env("VELMORA_RESCUE_DESKTOP", rescue ? "1" : "0");
  if (window_) disconnect(window_, nullptr, this, nullptr);
  desktop_.reset();
  velmora::desktop::DesktopHooks hooks;
  hooks.quit = [this] { ++quits_; };
  // The pages' steps read a handler's outcome as soon as it returns; the desktop's tests over a failing
  // disk are those of the work handed off the window's thread.
  hooks.disk_work_in_place = true;
  hooks.pick_folder = [this](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done(velmora::desktop::utf8(folder_answer_));
  };
  window_ = w;
  toasts_.clear();
  connect(w, SIGNAL(toast_serialChanged()), this, SLOT(toast_shown()));
  desktop_ = std::make_unique<velmora::desktop::Desktop>(w, rescue, std::move(hooks));
  desktop_->start();
  return true;
}

void Program::finish(QObject* window) {
  delete window;
  desktop_.reset();
  scope_.reset();
  machine_ = nullptr;
}

void Program::toast_shown() {
  if (!window_) return;
  toasts_.push_back(QVariantList{window_->property("toast_text"), window_->property("toast_kind")});
}

QVariantList Program::take_toasts() { return std::exchange(toasts_, {}); }

bool Program::restore_done() const {
  return desktop_ && !desktop_->restore_starting() &&
         desktop_->state().with(
             [](velmora::desktop::DesktopFields& f) { return !f.restore_job.has_value(); });
}

QVariantMap Program::entry(int id) const {
  using namespace velmora;
  using namespace velmora::desktop;
  if (!desktop_ || id < 0) return {};
  const auto e = desktop_->file_model().file_entry(static_cast<uint64_t>(id));
  if (!e) return {};
  return {{"name", qtext(e->name)},
          {"path", qtext(e->path)},
          {"origin", e->origin == FileOrigin::Carved ? "carved" : "mft"},
          {"lba", e->lba ? static_cast<double>(*e->lba) : -1.0},
          {"lba_text", e->lba ? qtext(grouped_count(*e->lba)) : QString()},
          {"confidence", static_cast<int>(e->confidence)},
          {"size", static_cast<double>(e->size)},
          {"modified", static_cast<double>(e->modified)},
          {"size_text", qtext(size_text(e->size, FrontEnd::Native))},
          {"icon", qtext(category_icon_id(e->category))}};
}

bool Program::demo_disk_unchanged() const {
  return disk_bytes_ &&
         velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img") == *disk_bytes_;
}

bool Program::settled() const { return desktop_ && desktop_->view_settled(); }

bool Program::exists(const QString& path) const { return QFileInfo::exists(path); }

void Program::watch() { velmora::desktop::test::watch_window_warnings(); }

QStringList Program::warnings() {
  QStringList out;
  for (const std::string& w : velmora::desktop::test::take_window_warnings())
    out.push_back(QString::fromStdString(w));
  return out;
}

QObject* Program::made_up_list(int records) {
  using namespace velmora;
  using namespace velmora::desktop;
  auto index = make_result_index();
  velmora::desktop::test::insert_made_up_records(*index, 0, static_cast<uint32_t>(std::max(records, 0)));
  auto* model = new FileListModel(this);
  model->attach_index(index);
  std::vector<uint64_t> ids(static_cast<size_t>(std::max(records, 0)));
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  model->set_file_ids(std::move(ids), 0);
  return model;
}

QString Program::shot_path(const QString& name) const {
  QDir().mkpath(QStringLiteral(VELMORA_SCREENSHOT_DIR));
  return QStringLiteral(VELMORA_SCREENSHOT_DIR "/") + name;
}

QStringList Program::screenshot(QQuickItem* item, const QString& name) {
  QStringList saved;
  const QString png = shot_path(name + QStringLiteral(".png"));
  QQuickWindow* window = item->window();
  const QImage drawn = window->grabWindow().convertToFormat(QImage::Format_RGB32);
  if (drawn.save(png)) saved.push_back(png);
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    // The X server shows a frame a moment after it is drawn: the screen is photographed until the window's
    // place on it shows the frame just drawn, with a deadline.
    const QString x11 = shot_path(name + QStringLiteral("-x11.png"));
    const std::string cmd = "import -window root '" + x11.toStdString() + "'";
    const QPoint at = window->position();
    QElapsedTimer clock;
    clock.start();
    for (QString differs;;) {
      if (velmora::test::run_shell(cmd) == 0) {
        const QImage screen = QImage(x11).convertToFormat(QImage::Format_RGB32);
        differs = QStringLiteral("the X screen has no %1 x %2 window at (%3, %4)")
                      .arg(drawn.width())
                      .arg(drawn.height())
                      .arg(at.x())
                      .arg(at.y());
        if (!screen.isNull() && QRect(QPoint(0, 0), screen.size()).contains(QRect(at, drawn.size()))) {
          int off = 0;
          for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
              off += screen.pixel(at.x() + x, at.y() + y) != drawn.pixel(x, y);
          differs = QStringLiteral("%1 pixels of the X screen differ from the frame drawn").arg(off);
          if (off == 0) {
            saved.push_back(x11);
            break;
          }
        }
      }
      if (clock.elapsed() > 60000) {
        saved.push_back(differs);
        break;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
  }
  return saved;
}
