// Start-up of the native desktop: the toolkit prepared for the rescue environment, the main window made
// from its embedded markup, the desktop behind it, the event loop, and the start-up error file that the
// rescue stick's start script shows when the window cannot be brought up.
#pragma once

#include <QQmlEngine>
#include <QQuickWindow>
#include <functional>
#include <memory>
#include <string>

#include "util/expected.h"

namespace velmora::desktop {

class Desktop;

extern const char* const kStartupErrorFile;  // "startup-error.txt"
extern const char* const kMainWindowUrl;     // the root window's markup, embedded in the program

// The six lines of the start-up error file, each ending in CR LF; `reason` is the toolkit's own text.
std::string startup_error_text(const std::string& reason);
// The folder that holds the running program, or "" when it cannot be told.
std::string program_folder();
// Writes the start-up error file beside the program; a failure to write is ignored.
void write_startup_error(const std::string& reason);

// Before the toolkit starts: in the rescue environment, and only when the user chose no backend, the
// software renderer; and a start-up error file left from an earlier run removed.
void prepare_environment();
// After the application object exists: the window's font families mapped to the fonts this system has,
// its default font, one pinned style for the standard controls, and the window's own item types.
void prepare_toolkit();

struct MainWindow {
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};
// The root window with its initial values, not yet shown; or the toolkit's errors.
Expected<MainWindow, std::string> create_main_window();

// The program: 0 after the window was closed (or the program restarted elevated), 1 when the window could
// not be brought up, with the reason in the start-up error file. `started`, when given, is called once the
// desktop has started and the window is shown: a test's driver walks the program's window from there.
int desktop_main(int argc, char** argv, const std::function<void(QQuickWindow&, Desktop&)>& started = {});

}  // namespace velmora::desktop
