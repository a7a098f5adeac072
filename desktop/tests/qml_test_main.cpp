// Qt Quick Test over the window's markup: the tests in qml/ create MainWindow from the markup the program
// carries (qrc:/velmora/desktop/ui/MainWindow.qml), with the program's fonts and controls style, and fill
// its list properties with the program's own list models through `Models`:
//   win.source_rows = Models.rows([{id: "volume:C:", title: "DEMO (C:)", health_level: 0}])
//   win.hex_lines = Models.lines(["OFFSET ...", "00000000  ..."])
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include "list_models.h"
#include "startup.h"

// Makes list models like the ones the program sets: roles in the order of the first row's keys.
class Models : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE QObject* rows(const QVariantList& records) {
    QList<QByteArray> roles;
    if (!records.isEmpty())
      for (const QString& key : records.front().toMap().keys()) roles.push_back(key.toUtf8());
    std::vector<QVariantList> out;
    for (const QVariant& r : records) {
      const QVariantMap map = r.toMap();
      QVariantList row;
      for (const QByteArray& role : roles) row.push_back(map.value(QString::fromUtf8(role)));
      out.push_back(row);
    }
    return new velmora::desktop::RowListModel(roles, std::move(out), this);
  }
  Q_INVOKABLE QObject* lines(const QStringList& lines) {
    std::vector<std::string> text;
    for (const QString& l : lines) text.push_back(l.toStdString());
    return velmora::desktop::make_text_model(text, this);
  }
};

class Setup : public QObject {
  Q_OBJECT

 public slots:
  void applicationAvailable() { velmora::desktop::prepare_toolkit(); }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("Models"), new Models);
  }
};

QUICK_TEST_MAIN_WITH_SETUP(velmora_desktop_qml, Setup)

#include "qml_test_main.moc"
