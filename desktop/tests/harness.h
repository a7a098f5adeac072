// The native desktop on its real MainWindow, offscreen with the software renderer, for the tests: start-up
// as the program runs it, callbacks raised the way the pages raise them, properties and models read back,
// and the event loop run until a condition holds (with a deadline, so nothing hangs).
#pragma once

#include <QQuickWindow>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop.h"
#include "startup.h"

namespace velmora::desktop::test {

using json = nlohmann::json;

// Starts keeping the QML errors and warnings of our markup and of the desktop ("velmora-native:"), handing
// every message on to the handler in place; called again, it hands on to the one in place then.
void watch_window_warnings();
// Those messages since the last call. Every harness fails its test when it ends with such messages.
std::vector<std::string> take_window_warnings();

// Notes each toast the window is given.
class ToastRecorder : public QObject {
  Q_OBJECT

 public:
  ToastRecorder(QObject* window, std::vector<std::pair<std::string, int>>* toasts)
      : window_(window), toasts_(toasts) {}

 public slots:
  void shown();

 private:
  QObject* window_;
  std::vector<std::pair<std::string, int>>* toasts_;
};

class Harness {
 public:
  // Creates MainWindow and starts the desktop behind it (rescue environment as asked, unless `start` is
  // false: then only the window exists and nothing is bound).
  explicit Harness(bool rescue = false, DesktopHooks hooks = {}, bool start = true);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  QQuickWindow* window() const { return window_.window.get(); }
  Desktop& desktop() { return *desktop_; }

  QVariant prop(const char* name) const;
  std::string text(const char* name) const;
  int integer(const char* name) const { return prop(name).toInt(); }
  bool flag(const char* name) const { return prop(name).toBool(); }
  void set(const char* name, const QVariant& value);

  // Raises a root callback as a page element does, then runs the event loop until the work the handler
  // handed off the UI thread (a scan's start, a destination check, a preview) has answered.
  void raise(const char* callback);
  void raise(const char* callback, const QString& arg);
  void raise(const char* callback, int arg);
  void raise(const char* callback, bool arg);

  // Raises a root callback the way a click does, queued for the event loop, and returns at once: nothing
  // is waited for.
  void post(const char* callback);
  // Until the work handed off the UI thread has answered.
  bool wait_disk_work(int timeout_ms = 120000);

  // The rows of a list property, as maps of role to value.
  std::vector<QVariantMap> rows(const char* name) const;
  // One role of every row.
  std::vector<std::string> column(const char* name, const char* role) const;

  // Runs the event loop until `done` holds or `timeout_ms` has passed; whether it held. The deadlines are
  // ones only a hang reaches, on a machine whose processors are all taken.
  bool wait_until(const std::function<bool()>& done, int timeout_ms = 120000);
  // Until the results view has taken its newest list.
  bool wait_view(int timeout_ms = 120000);
  // Until the current scan has ended and the poll has handled its end.
  bool wait_scan_end(int timeout_ms = 240000);
  // Until no restore is being started and none is held: the last one has ended and its end has been shown.
  bool wait_restore_end(int timeout_ms = 120000);
  // Lets the event loop run for a while.
  void pump(int ms);

  // Every toast shown since the start or the last call, as (text, kind).
  std::vector<std::pair<std::string, int>> take_toasts();
  std::string last_toast() const { return toasts_.empty() ? "" : toasts_.back().first; }

 private:
  MainWindow window_;
  std::unique_ptr<Desktop> desktop_;
  std::vector<std::pair<std::string, int>> toasts_;
  std::unique_ptr<ToastRecorder> recorder_;
};

// The demo machine (disk image, S.M.A.R.T. blocks) with its E: folder volume at `restore_folder`, as a
// description to add to; `write_machine` puts it into `dir` and returns its path.
json demo_machine(const std::filesystem::path& restore_folder);
std::filesystem::path write_machine(const std::filesystem::path& dir, const json& machine);
// The demo volume's files by path without the drive ("照片\\家人\\生日.jpg"): size, sha256, deleted.
json demo_contents();
std::string sha256_of(const std::string& bytes);

}  // namespace velmora::desktop::test
