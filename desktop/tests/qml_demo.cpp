#include "qml_demo.h"

#include <QDir>
#include <numeric>

#include "demo_fixture.h"
#include "desktop.h"
#include "file_list_model.h"
#include "formats.h"
#include "list_models.h"
#include "made_up_records.h"

namespace velmora::desktop::test {

Demo::Demo(QObject* parent) : QObject(parent) {}

Demo::~Demo() { stop(); }

bool Demo::start(QObject* window) {
  stop();
  auto* w = qobject_cast<QQuickWindow*>(window);
  if (!w) return false;
  velmora::test::unset_env("VELMORA_RESCUE_DESKTOP");
  velmora::test::unset_env("SystemRoot");
  dir_ = std::make_unique<velmora::test::TempDir>();
  machine_ = demo_machine(std::filesystem::path(dir_->path()) / "e");
  slow_disk(0);
  disk_bytes_ = velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img");
  window_ = w;
  DesktopHooks hooks;
  hooks.pick_folder = [this](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done(utf8(folder_answer_));
  };
  desktop_ = std::make_unique<Desktop>(w, false, std::move(hooks));
  toasts_.clear();
  connect(w, SIGNAL(toast_serialChanged()), this, SLOT(toast_shown()));
  desktop_->start();
  return true;
}

void Demo::stop() {
  if (window_) disconnect(window_, nullptr, this, nullptr);
  desktop_.reset();
  scope_.reset();
}

void Demo::slow_disk(int delay_ms) {
  if (delay_ms > 0) {
    json faults = velmora::desktop::test::slow_disk();
    for (json& f : faults) f["delay_ms"] = delay_ms;
    machine_["disks"][0]["faults"] = faults;
  } else {
    machine_["disks"][0].erase("faults");
  }
  scope_.reset();
  scope_ = std::make_unique<velmora::test::MachineScope>(write_machine(dir_->path(), machine_));
}

void Demo::toast_shown() {
  if (!window_) return;
  toasts_.push_back(QVariantList{window_->property("toast_text"), window_->property("toast_kind")});
}

bool Demo::settled() const { return desktop_ && desktop_->view_settled(); }

bool Demo::restore_done() const {
  return desktop_ && !desktop_->restore_starting() &&
         desktop_->state().with([](DesktopFields& f) { return !f.restore_job.has_value(); });
}

QVariantList Demo::take_toasts() { return std::exchange(toasts_, {}); }

QVariantMap Demo::entry(int id) const {
  if (!desktop_ || id < 0) return {};
  const auto e = desktop_->file_model().file_entry(static_cast<uint64_t>(id));
  if (!e) return {};
  return {{"name", qtext(e->name)},
          {"path", qtext(e->path)},
          {"origin", e->origin == FileOrigin::Carved ? "carved" : "mft"},
          {"lba", e->lba ? static_cast<double>(*e->lba) : -1.0},
          {"lba_text", e->lba ? qtext(format_count(*e->lba)) : QString()},
          {"confidence", static_cast<int>(e->confidence)},
          {"size", static_cast<double>(e->size)},
          {"modified", static_cast<double>(e->modified)},
          {"size_text", qtext(format_size(e->size))},
          {"icon", qtext(category_icon_id(e->category))}};
}

bool Demo::disk_unchanged() const {
  return velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img") == disk_bytes_;
}

QString Demo::restore_folder() const {
  return dir_ ? QString::fromStdString((std::filesystem::path(dir_->path()) / "e").string()) : QString();
}

QObject* Demo::made_up_list(int records) {
  auto index = make_result_index();
  insert_made_up_records(*index, 0, static_cast<uint32_t>(std::max(records, 0)));
  auto* model = new FileListModel(this);
  model->attach_index(index);
  std::vector<uint64_t> ids(static_cast<size_t>(std::max(records, 0)));
  std::iota(ids.begin(), ids.end(), uint64_t{0});
  model->set_file_ids(std::move(ids), 0);
  return model;
}

QString Demo::shot_path(const QString& name) const {
  // Beside the other screenshots of the desktop's tests, in the build folder.
  const QString folder = QDir::currentPath() + QStringLiteral("/screenshots");
  QDir().mkpath(folder);
  return folder + QLatin1Char('/') + name;
}

}  // namespace velmora::desktop::test
