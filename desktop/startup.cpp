#include "startup.h"

#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QScreen>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop.h"
#include "icon_shape.h"
#include "list_models.h"
#include "platform/platform.h"
#include "row_viewport.h"
#include "shared_rules.h"
#include "sys/rescue_environment.h"

namespace velmora::desktop {

const char* const kStartupErrorFile = "startup-error.txt";
const char* const kMainWindowUrl = "qrc:/velmora/desktop/ui/MainWindow.qml";

std::string startup_error_text(const std::string& text) {
  // The reason may span lines; every line of the file ends in CR LF, and the toolkit's closing line break
  // would only add an empty one.
  std::string_view reason = text;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.remove_suffix(1);
  std::string body;
  for (size_t i = 0; i < reason.size(); ++i) {
    if (reason[i] == '\r' && i + 1 < reason.size() && reason[i + 1] == '\n') continue;
    if (reason[i] == '\n')
      body += "\r\n";
    else
      body.push_back(reason[i]);
  }
  return "velmora-native 無法啟動介面。\r\n"
         "\r\n" +
         body +
         "\r\n"
         "\r\n"
         "多半是這個環境缺少圖形介面需要的元件。文字版（velmora-cli.exe）\r\n"
         "功能相同，開機腳本會自動接手。\r\n";
}

std::string program_folder() {
  auto self = platform::module_path();
  if (!self) return "";
  const std::filesystem::path p(*self);
  if (!p.has_parent_path() || p.parent_path() == p) return "";
  return p.parent_path().string();
}

void write_startup_error(const std::string& reason) {
  const std::string folder = program_folder();
  if (folder.empty()) return;
  std::ofstream out(std::filesystem::path(folder) / kStartupErrorFile, std::ios::binary | std::ios::trunc);
  out << startup_error_text(reason);
}

void prepare_environment() {
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && is_rescue_environment())
    qputenv("QT_QUICK_BACKEND", "software");
  if (const std::string folder = program_folder(); !folder.empty()) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(folder) / kStartupErrorFile, ec);
  }
}

void prepare_toolkit() {
  QFont::insertSubstitution(QStringLiteral("Microsoft JhengHei UI"), QStringLiteral("Noto Sans CJK TC"));
  QFont::insertSubstitution(QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"));
  QFont font(QStringLiteral("Microsoft JhengHei UI"));
  font.setPixelSize(13);
  QGuiApplication::setFont(font);
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  register_icon_types();
  register_viewport_types();
  register_shared_rules();
}

Expected<MainWindow, std::string> create_main_window() {
  MainWindow w;
  w.engine = std::make_unique<QQmlEngine>();
  QQmlComponent component(w.engine.get(), QUrl(QString::fromLatin1(kMainWindowUrl)));
  std::unique_ptr<QObject> root(component.create());
  if (!root) {
    std::string text;
    for (const QQmlError& e : component.errors()) text += (text.empty() ? "" : "\n") + utf8(e.toString());
    return Unexpected<std::string>{text.empty() ? std::string("MainWindow 無法建立") : text};
  }
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (!window) return Unexpected<std::string>{std::string("MainWindow 不是視窗")};
  root.release();
  window->setIcon(QIcon(QPixmap::fromImage(window_icon_image(64))));
  w.window.reset(window);
  return w;
}

namespace {

// What the toolkit said about its platform before giving up: the reason the window could not open.
std::string g_platform_messages;
QtMessageHandler g_previous_handler = nullptr;

void startup_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    // The toolkit aborts after a fatal message; the start script needs the reason and status 1 instead.
    write_startup_error(g_platform_messages + utf8(message));
    std::_Exit(1);
  }
  if (type != QtDebugMsg && context.category && std::string_view(context.category).rfind("qt.qpa", 0) == 0)
    g_platform_messages += utf8(message) + "\n";
  if (g_previous_handler) g_previous_handler(type, context, message);
}

}  // namespace

int desktop_main(int argc, char** argv, const std::function<void(QQuickWindow&, Desktop&)>& started) {
  prepare_environment();
  g_previous_handler = qInstallMessageHandler(startup_message_handler);
  QGuiApplication app(argc, argv);
  prepare_toolkit();
  auto main_window = create_main_window();
  if (!main_window) {
    write_startup_error(main_window.error());
    return 1;
  }
  QQuickWindow* window = main_window->window.get();
  auto desktop = std::make_unique<Desktop>(window, is_rescue_environment());
  desktop->start();
  if (desktop->rescue_environment()) {
    // The whole screen also where no window manager carries out the full-screen request.
    if (QScreen* screen = window->screen()) window->setGeometry(screen->geometry());
    window->showFullScreen();
  } else
    window->show();
  if (started) started(*window, *desktop);
  app.exec();
  window->hide();
  // The window goes first, with the bindings that read the desktop's models; then the desktop, which
  // stops a job still running and waits for its thread.
  main_window->window.reset();
  desktop.reset();
  main_window->engine.reset();
  return 0;
}

}  // namespace velmora::desktop
