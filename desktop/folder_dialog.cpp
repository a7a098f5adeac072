#include "folder_dialog.h"

#include <QDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include "list_models.h"

namespace velmora::desktop {

FolderDialogRelay::FolderDialogRelay(QObject* dialog, std::function<void(std::optional<std::string>)> chosen)
    : QObject(dialog), dialog_(dialog), chosen_(std::move(chosen)) {}

void FolderDialogRelay::accepted() {
  const QUrl url = dialog_->property("selectedFolder").toUrl();
  finish(url.isLocalFile() ? std::optional(utf8(QDir::toNativeSeparators(url.toLocalFile()))) : std::nullopt);
}

void FolderDialogRelay::rejected() { finish(std::nullopt); }

void FolderDialogRelay::finish(std::optional<std::string> folder) {
  auto chosen = std::move(chosen_);
  chosen_ = nullptr;
  dialog_->deleteLater();
  if (chosen) chosen(std::move(folder));
}

void pick_folder_with_dialog(QQuickWindow* window, std::function<void(std::optional<std::string>)> chosen) {
  QQmlEngine* engine = qmlEngine(window);
  QObject* dialog = nullptr;
  if (engine) {
    QQmlComponent component(engine);
    component.setData("import QtQuick.Dialogs\nFolderDialog { title: \"選擇救援檔案的儲存位置\" }", QUrl());
    dialog = component.create();
  }
  if (!dialog) {
    chosen(std::nullopt);
    return;
  }
  QQmlEngine::setObjectOwnership(dialog, QQmlEngine::CppOwnership);
  dialog->setParent(window);
  dialog->setProperty("parentWindow", QVariant::fromValue(window));
  auto* relay = new FolderDialogRelay(dialog, std::move(chosen));
  QObject::connect(dialog, SIGNAL(accepted()), relay, SLOT(accepted()));
  QObject::connect(dialog, SIGNAL(rejected()), relay, SLOT(rejected()));
  QMetaObject::invokeMethod(dialog, "open");
}

}  // namespace velmora::desktop
