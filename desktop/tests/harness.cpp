#include "harness.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fstream>
#include <mutex>

#include "list_models.h"
#include "mft/ntfs_test_util.h"
#include "test_support.h"

namespace velmora::desktop::test {

namespace {

std::mutex g_warnings_lock;
std::vector<std::string> g_warnings;
QtMessageHandler g_previous = nullptr;

void record_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::string text = utf8(message);
  if (type != QtDebugMsg && type != QtInfoMsg &&
      (text.find("qrc:/velmora/") != std::string::npos || text.rfind("velmora-native:", 0) == 0)) {
    std::lock_guard g(g_warnings_lock);
    g_warnings.push_back(text);
  }
  if (g_previous) g_previous(type, context, message);
}

}  // namespace

void watch_window_warnings() {
  const QtMessageHandler old = qInstallMessageHandler(record_message);
  if (old != record_message) g_previous = old;
}

std::vector<std::string> take_window_warnings() {
  std::lock_guard g(g_warnings_lock);
  return std::exchange(g_warnings, {});
}

Harness::Harness(bool rescue, DesktopHooks hooks, bool start) {
  static const bool watching = (watch_window_warnings(), true);
  (void)watching;
  take_window_warnings();
  auto w = create_main_window();
  if (!w) {
    ADD_FAILURE() << "MainWindow: " << w.error();
    std::abort();
  }
  window_ = std::move(*w);
  desktop_ = std::make_unique<Desktop>(window_.window.get(), rescue, std::move(hooks));
  // Every toast is recorded as it is shown, so that one replaced at once is still seen.
  recorder_ = std::make_unique<ToastRecorder>(window_.window.get(), &toasts_);
  QObject::connect(window_.window.get(), SIGNAL(toast_serialChanged()), recorder_.get(), SLOT(shown()));
  if (start) desktop_->start();
  window_.window->show();
  // The first source list, made beside the window, is there before the test looks.
  EXPECT_TRUE(wait_disk_work());
}

void ToastRecorder::shown() {
  toasts_->emplace_back(utf8(window_->property("toast_text").toString()),
                        window_->property("toast_kind").toInt());
}

Harness::~Harness() {
  recorder_.reset();
  window_.window.reset();
  desktop_.reset();
  window_.engine.reset();
  for (const std::string& w : take_window_warnings()) ADD_FAILURE() << "window warning: " << w;
}

QVariant Harness::prop(const char* name) const {
  EXPECT_GE(window()->metaObject()->indexOfProperty(name), 0) << name;
  return window()->property(name);
}

std::string Harness::text(const char* name) const { return utf8(prop(name).toString()); }

void Harness::set(const char* name, const QVariant& value) {
  EXPECT_GE(window()->metaObject()->indexOfProperty(name), 0) << name;
  window()->setProperty(name, value);
}

void Harness::raise(const char* callback) {
  EXPECT_TRUE(QMetaObject::invokeMethod(window(), callback)) << callback;
  EXPECT_TRUE(wait_disk_work()) << callback;
}
void Harness::raise(const char* callback, const QString& arg) {
  EXPECT_TRUE(QMetaObject::invokeMethod(window(), callback, Q_ARG(QString, arg))) << callback;
  EXPECT_TRUE(wait_disk_work()) << callback;
}
void Harness::raise(const char* callback, int arg) {
  EXPECT_TRUE(QMetaObject::invokeMethod(window(), callback, Q_ARG(int, arg))) << callback;
  EXPECT_TRUE(wait_disk_work()) << callback;
}
void Harness::raise(const char* callback, bool arg) {
  EXPECT_TRUE(QMetaObject::invokeMethod(window(), callback, Q_ARG(bool, arg))) << callback;
  EXPECT_TRUE(wait_disk_work()) << callback;
}

void Harness::post(const char* callback) {
  EXPECT_TRUE(QMetaObject::invokeMethod(window(), callback, Qt::QueuedConnection)) << callback;
}

bool Harness::wait_disk_work(int timeout_ms) {
  // Only the answers handed to the desktop are delivered meanwhile, not its timers: a raise stands for one
  // handler's work, and the poll must not move the window on (a quick scan of the demo disk may end while
  // its start is answered).
  QElapsedTimer clock;
  clock.start();
  while (desktop_ && desktop_->disk_work_pending()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::sendPostedEvents(desktop_.get(), QEvent::MetaCall);
    QThread::msleep(1);
  }
  return true;
}

std::vector<QVariantMap> Harness::rows(const char* name) const {
  std::vector<QVariantMap> out;
  QObject* model = prop(name).value<QObject*>();
  if (!model) return out;
  const int n = model->property("count").toInt();
  for (int i = 0; i < n; ++i) {
    QVariantMap row;
    QMetaObject::invokeMethod(model, "get", Q_RETURN_ARG(QVariantMap, row), Q_ARG(int, i));
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> Harness::column(const char* name, const char* role) const {
  std::vector<std::string> out;
  for (const QVariantMap& r : rows(name)) out.push_back(utf8(r.value(QString::fromLatin1(role)).toString()));
  return out;
}

bool Harness::wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

bool Harness::wait_view(int timeout_ms) {
  return wait_until([&] { return desktop_->view_settled(); }, timeout_ms) &&
         (QCoreApplication::processEvents(), true);
}

bool Harness::wait_scan_end(int timeout_ms) {
  return wait_until([&] { return flag("scan_finished"); }, timeout_ms) && wait_view(timeout_ms);
}

bool Harness::wait_restore_end(int timeout_ms) {
  return wait_until(
      [&] {
        return !desktop().restore_starting() &&
               desktop().state().with([](DesktopFields& f) { return !f.restore_job.has_value(); });
      },
      timeout_ms);
}

void Harness::pump(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Objects let go with deleteLater go too, as they would in the program's event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
}

std::vector<std::pair<std::string, int>> Harness::take_toasts() { return std::exchange(toasts_, {}); }

json demo_machine(const std::filesystem::path& restore_folder) {
  const std::filesystem::path demo = velmora::test::demo_machine();
  json m = json::parse(velmora::test::file_contents(demo / "machine.json"));
  for (auto& d : m["disks"]) {
    d["image"] = (demo / d["image"].get<std::string>()).string();
    if (d.contains("smart"))
      for (auto& [k, v] : d["smart"].items()) v = (demo / v.get<std::string>()).string();
  }
  std::filesystem::create_directories(restore_folder);
  for (auto& v : m["volumes"])
    if (v["letter"] == "E") v["folder"] = restore_folder.string();
  return m;
}

std::filesystem::path write_machine(const std::filesystem::path& dir, const json& machine) {
  const auto p = dir / "machine.json";
  std::ofstream(p) << machine.dump(2);
  return p;
}

json demo_contents() {
  const json all = json::parse(velmora::test::file_contents(velmora::test::demo_machine() / "contents.json"));
  json out = json::object();
  for (const auto& f : all["files"]) out[f["path"].get<std::string>().substr(3)] = f;
  return out;
}

std::string sha256_of(const std::string& bytes) { return ntfs_test::sha256_hex(bytes); }

}  // namespace velmora::desktop::test
