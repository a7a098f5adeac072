// velmora-native's window and desktop as the program makes them, walked through their own callbacks to the
// results of a quick-then-deep scan of volume C: with a picture's details open and its row at the list's top,
// two files checked and (out of the rescue environment) E:\Restored chosen to restore into; the window is
// shown only then, with no toast left over it, to be photographed under Xvfb (tools/xvfb_session.sh).
// VELMORA_MACHINE names the machine; the program ends when its window is closed.
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "desktop.h"
#include "file_list_model.h"
#include "list_models.h"
#include "row_viewport.h"
#include "startup.h"
#include "sys/rescue_environment.h"

using namespace velmora::desktop;

namespace {

int id_of(FileListModel& model, const QString& name) {
  for (int row = 0; row < model.count(); ++row) {
    const QVariantMap r = model.get(row);
    if (r.value(QStringLiteral("name")).toString() == name) return r.value(QStringLiteral("id")).toInt();
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_environment();
  QGuiApplication app(argc, argv);
  prepare_toolkit();
  auto main_window = create_main_window();
  if (!main_window) {
    std::fprintf(stderr, "MainWindow: %s\n", main_window.error().c_str());
    return 1;
  }
  QQuickWindow* window = main_window->window.get();
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done(std::string("E:\\Restored"));
  };
  const bool rescue = velmora::is_rescue_environment();
  auto desktop = std::make_unique<Desktop>(window, rescue, hooks);
  desktop->start();

  QMetaObject::invokeMethod(window, "select_source", Q_ARG(QString, QStringLiteral("volume:C:")));
  window->setProperty("scan_mode", 2);
  QMetaObject::invokeMethod(window, "begin_scan");

  int step = 0;
  QTimer walk;
  walk.setInterval(50);
  QObject::connect(&walk, &QTimer::timeout, [&] {
    if (!desktop->view_settled()) return;
    if (step == 0 && window->property("scan_finished").toBool()) {
      FileListModel& files = desktop->file_model();
      const int photo = id_of(files, QStringLiteral("生日.jpg"));
      const int other = id_of(files, QStringLiteral("預算.csv"));
      if (photo < 0 || other < 0) {
        std::fprintf(stderr, "the scan did not find the demo volume's files\n");
        QCoreApplication::exit(1);
        return;
      }
      // The picture's row at the list's top.
      if (auto* list = window->findChild<RowViewport*>(QStringLiteral("file_list")))
        for (int row = 0; row < files.count(); ++row)
          if (files.get(row).value(QStringLiteral("id")).toInt() == photo)
            list->set_position(row * list->row_height());
      QMetaObject::invokeMethod(window, "toggle_file", Q_ARG(int, photo));
      QMetaObject::invokeMethod(window, "toggle_file", Q_ARG(int, other));
      QMetaObject::invokeMethod(window, "show_file_details", Q_ARG(int, photo));
      if (!rescue) QMetaObject::invokeMethod(window, "choose_destination");
      step = 1;
    } else if (step == 1 && window->property("toast_text").toString().isEmpty()) {
      walk.stop();
      if (rescue) {
        if (QScreen* screen = window->screen()) window->setGeometry(screen->geometry());
        window->showFullScreen();
      } else {
        window->show();
      }
    }
  });
  walk.start();
  const int status = app.exec();
  window->hide();
  main_window->window.reset();
  desktop.reset();
  main_window->engine.reset();
  return status;
}
