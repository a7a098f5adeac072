// The web-view shell: the persistent web profile with the program's scheme, the window "main" with its
// page and web channel, and the set-up step that titles it by the rights of the process.
#pragma once

#include <map>
#include <memory>

#include <QObject>
#include <QString>
#include <QWidget>

#include "bridge.h"
#include "config.h"

class QWebEngineProfile;
class QWebEngineView;

namespace velmora::shell {

class ShellWindow : public QWidget {
  Q_OBJECT
 public:
  ShellWindow(const WindowConfig& config, const PermissionSet& permissions, QWebEngineProfile* profile,
              CommandSink commands);
  ~ShellWindow() override;
  QWebEngineView* view() const { return view_; }

 private:
  QWebEngineView* view_ = nullptr;
};

class Shell {
 public:
  // Creates the profile and every configured window, shows them and loads their pages. Needs the
  // application object.
  Shell(std::shared_ptr<const AppConfig> config, CommandSink commands);
  ~Shell();

  // The window with this label, or nothing.
  ShellWindow* window(const QString& label) const;

 private:
  std::shared_ptr<const AppConfig> config_;
  QWebEngineProfile* profile_ = nullptr;
  std::map<QString, ShellWindow*> windows_;
};

// Titles the window "main" by the rights of the process; does nothing without such a window.
void setup_main_window(Shell& shell, bool elevated);

// The title of the main window for a process with or without administrator rights.
QString main_window_title(bool elevated);

}  // namespace velmora::shell
