// velmora: the main program. Builds its configuration on a thread of its own, then the web-view shell
// with the window "main", and runs the event loop until the window closes or a command ends the program.
// A start-up that cannot build the window ends with status 101 and the reason on standard error.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTranslator>

#include "commands/dispatcher.h"
#include "config.h"
#include "disk/elevation.h"
#include "scheme_handler.h"
#include "shell.h"

namespace {

constexpr int kStartupFailure = 101;

std::atomic<bool> g_starting{true};
QtMessageHandler g_previous_handler = nullptr;

[[noreturn]] void fail_startup(const std::string& why) {
  std::fprintf(stderr, "Velmora 啟動失敗: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailure);
}

// Qt ends a start-up it cannot complete (no display, no platform plugin) with a fatal message; until the
// window is up, that becomes the program's start-up failure.
void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg && g_starting.load()) fail_startup(message.simplified().toStdString());
  if (g_previous_handler) g_previous_handler(type, context, message);
}

// Without a display the platform plugin can only fail; say so plainly instead of Qt's plugin list.
void check_display() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland))
    fail_startup("no display to open the window on (DISPLAY is not set)");
}

// The program's own arguments, its path first; Chromium's switches after --webEngineArgs are not ours.
std::vector<std::string> own_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--webEngineArgs") == 0) break;
    out.emplace_back(argv[i]);
  }
  return out;
}

// SIGTERM, SIGINT and SIGHUP close the window as its close button would, so the web profile writes its
// storage out before the process ends.
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[0], &byte, 1);
}

void close_on_signals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[1], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    [[maybe_unused]] auto n = ::read(g_signal_pipe[1], &byte, 1);
    QApplication::closeAllWindows();
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

int app_main(int argc, char** argv) {
  using namespace velmora;
  // Chromium refuses to run as root with its sandbox on; the page is the program's own, served from
  // its own files, and cannot navigate elsewhere.
  if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_DISABLE_SANDBOX"))
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);

  // The web engine reports its GL set-up at every start; QT_LOGGING_RULES can still turn it back on.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  shell::SchemeHandler::register_scheme();
  g_previous_handler = qInstallMessageHandler(startup_message_handler);

  // The application state and the command layer live until the process ends: a job still running when
  // the window closes is not cancelled first, it ends with the process.
  auto state = std::make_shared<app::AppState>();
  app::ShellHost host;
  host.start_arguments = own_arguments(argc, argv);
  host.request_exit = [](int status) {
    if (QCoreApplication* a = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          a, [status] { QCoreApplication::exit(status); }, Qt::QueuedConnection);
    else
      std::_Exit(status);
  };
  auto* dispatcher = new app::Dispatcher(state, std::move(host));
  shell::CommandSink commands = [dispatcher](std::string_view name, const nlohmann::json& args,
                                             shell::CommandReply reply) {
    return dispatcher->dispatch(name, args, std::move(reply));
  };

  std::string error;
  std::shared_ptr<const shell::AppConfig> config = shell::generate_context_on_own_thread(error);
  if (!config) {
    std::fprintf(stderr, "velmora: %s\n", error.c_str());
    std::fflush(stderr);
    std::_Exit(kStartupFailure);
  }

  check_display();
  QApplication app(argc, argv);
  QApplication::setApplicationName(config->identity.product_name);
  QApplication::setApplicationVersion(config->identity.version);
  QGuiApplication::setDesktopFileName(config->identity.identifier);
  // Qt's own dialogs (the file dialogs, standard buttons) in Traditional Chinese like the rest of the
  // program; without the translation they stay in English.
  QTranslator qt_texts;
  if (qt_texts.load(QStringLiteral("qtbase_zh_TW"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(&qt_texts);

  auto shell = std::make_unique<shell::Shell>(config, std::move(commands));
  shell::setup_main_window(*shell, is_process_elevated());
  close_on_signals(app);
  g_starting = false;

  const int status = QApplication::exec();
  shell.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int status = kStartupFailure;
  try {
    status = app_main(argc, argv);
  } catch (const std::exception& e) {
    if (g_starting.load()) fail_startup(e.what());
    std::fprintf(stderr, "velmora: %s\n", e.what());
  }
  // Ends without running static destructors, which would wait for command tasks and jobs still running.
  std::fflush(nullptr);
  std::_Exit(status);
}
