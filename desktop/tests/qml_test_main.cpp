// Qt Quick Test over the window's markup: the tests in qml/ create MainWindow from the markup the program
// carries (qrc:/velmora/desktop/ui/MainWindow.qml), with the program's fonts and controls style.
#include <QQmlEngine>
#include <QtQuickTest>

#include "startup.h"

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() { velmora::desktop::prepare_toolkit(); }
  void qmlEngineAvailable(QQmlEngine*) {}
};

QUICK_TEST_MAIN_WITH_SETUP(velmora_desktop_qml, Setup)

#include "qml_test_main.moc"
