/*
 * Builds the window around the web view and ties it to the program's scheme and commands. Shell
 * sets up one profile, installs the scheme handler on it, then creates and shows a ShellWindow per
 * configured window. Each window gives its page a web channel with a Bridge, through which page
 * calls reach the command sink, and loads its page last. The profile is shared by the windows and
 * must outlive their pages, which fixes the order in the destructor.
 */
#include "shell.h"

#include <cstdio>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QStandardPaths>
#include <QStyle>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWheelEvent>

#include "scheme_handler.h"
#include "shell_paths.h"

namespace velmora::shell {

namespace {

// The page may navigate only within the program's origin and opens no other windows.
class ShellPage : public QWebEnginePage {
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override {
    return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
  }
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override {
    if (level == InfoMessageLevel) return;
    // The toUtf8 temporaries live until the end of this statement, so the pointers stay valid for
    // the call.
    std::fprintf(stderr, "velmora: page %s: %s (%s:%d)\n", level == ErrorMessageLevel ? "error" : "warning",
                 message.toUtf8().constData(), source.toUtf8().constData(), line);
  }
};

// Keeps the page at its own size: Chromium zooms on Ctrl with the mouse wheel, which the window's
// configuration does not allow (its keyboard shortcuts for zooming are not bound in a Qt web view).
class ZoomGuard : public QObject {
 public:
  // The filter sits on the application because the wheel event goes to a widget inside the web
  // view, where a filter on the window alone would miss it.
  explicit ZoomGuard(QWidget* window) : QObject(window), window_(window) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    if (!(static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier)) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Returning true swallows the event. A watched object that is no widget gives null and passes,
    // and isAncestorOf does not cross into separate windows, so dialogs keep Ctrl with the wheel.
    return widget && (widget == window_ || window_->isAncestorOf(widget));
  }

 private:
  QWidget* window_;
};

// The generic locations carry no application name, so the identifier is added here:
// com.velmora.app ends in com.velmora.app/webview below the user's data or cache folder.
QString storage_folder(QStandardPaths::StandardLocation where, const QString& identifier) {
  return QStandardPaths::writableLocation(where) + u'/' + identifier + QStringLiteral("/webview");
}

}  // namespace

// The version is written into this text and not taken from Identity, so a version change has to be
// made here as well.
QString main_window_title(bool elevated) {
  return QStringLiteral("Velmora v1.0.0 — %1")
      .arg(elevated ? QStringLiteral("管理員") : QStringLiteral("一般權限 — 掃描功能受限"));
}

ShellWindow::ShellWindow(const WindowConfig& config, const PermissionSet& permissions,
                         QWebEngineProfile* profile, CommandSink commands) {
  setObjectName(config.label);
  setWindowTitle(config.title);
  setMinimumSize(config.min_width, config.min_height);
  resize(config.width, config.height);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  // The page uses the shared profile but belongs to the view, and the view to the window, so
  // deleting the window removes both.
  auto* page = new ShellPage(profile, view_);
  QWebEngineSettings* s = page->settings();
  s->setAttribute(QWebEngineSettings::JavascriptEnabled, true);
  s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
  s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
  // The flag is inverted: when the shell handles drops, the engine must not navigate to the
  // dropped file.
  s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, !config.drag_drop_by_shell);

  auto* bridge = new Bridge(std::move(commands), config.label, permissions, this, this);
  auto* channel = new QWebChannel(page);
  // Page scripts find the bridge under this name. It is registered before the page loads, so it is
  // there when the page's script connects.
  channel->registerObject(QStringLiteral("velmoraShell"), bridge);
  page->setWebChannel(channel);
  QObject::connect(page, &QWebEnginePage::renderProcessTerminated, page,
                   [](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                     if (status != QWebEnginePage::NormalTerminationStatus)
                       std::fprintf(stderr, "velmora: the page's render process ended (status %d, code %d)\n",
                                    int(status), code);
                   });
  view_->setPage(page);
  layout->addWidget(view_);
  if (!config.zoom_hotkeys) new ZoomGuard(this);

  if (config.centred) {
    // Centres within the area left free by panels: 1480x940 in a free area of 1920x1040 at the
    // origin lands at 220,50. Without a primary screen the position is left to the window system.
    if (QScreen* screen = QGuiApplication::primaryScreen())
      setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
  }
  view_->setUrl(QUrl(QString::fromLatin1(kOrigin) + u'/' + config.page));
}

ShellWindow::~ShellWindow() = default;

Shell::Shell(std::shared_ptr<const AppConfig> config, CommandSink commands) : config_(std::move(config)) {
  // A named profile keeps its storage on disk, in the same folder on every run, so the page's local
  // storage (its settings and theme) survives a restart.
  profile_ = new QWebEngineProfile(QStringLiteral("velmora"));
  // Both paths are set before a window creates a page on this profile.
  profile_->setPersistentStoragePath(
      storage_folder(QStandardPaths::GenericDataLocation, config_->identity.identifier));
  profile_->setCachePath(storage_folder(QStandardPaths::GenericCacheLocation, config_->identity.identifier));
  // The page's files are compiled into the program: nothing is worth caching on disk.
  profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile_->setSpellCheckEnabled(false);
  // Installing does not pass ownership; the profile owns the handler as its parent. The scheme
  // itself must already have been registered through register_scheme.
  profile_->installUrlSchemeHandler(kScheme, new SchemeHandler(config_, profile_));

  if (!config_->icon.isNull()) QApplication::setWindowIcon(QIcon(QPixmap::fromImage(config_->icon)));

  for (const WindowConfig& w : config_->windows) {
    auto* window = new ShellWindow(w, config_->permissions_of(w.label), profile_, commands);
    // The windows have no parent widget, so this map is what the destructor deletes them through.
    windows_[w.label] = window;
    window->show();
    window->raise();
    window->activateWindow();
  }
}

Shell::~Shell() {
  // The pages go before their profile, which then writes its storage out.
  for (auto& [label, window] : windows_) delete window;
  windows_.clear();
  delete profile_;
}

ShellWindow* Shell::window(const QString& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Runs after the Shell constructor and replaces the title that came from the configuration.
void setup_main_window(Shell& shell, bool elevated) {
  if (ShellWindow* w = shell.window(QStringLiteral("main"))) w->setWindowTitle(main_window_title(elevated));
}

}  // namespace velmora::shell
