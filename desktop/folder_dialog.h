// The system folder dialog, shown without blocking: the choice comes back through a callback.
#pragma once

#include <QObject>
#include <QQuickWindow>
#include <functional>
#include <optional>
#include <string>

namespace velmora::desktop {

// Opens the toolkit's folder dialog over `window`; `chosen` gets the folder, or nothing when the user
// cancels or the dialog cannot be shown. It is called at most once.
void pick_folder_with_dialog(QQuickWindow* window, std::function<void(std::optional<std::string>)> chosen);

class FolderDialogRelay : public QObject {
  Q_OBJECT

 public:
  FolderDialogRelay(QObject* dialog, std::function<void(std::optional<std::string>)> chosen);

 public slots:
  void accepted();
  void rejected();

 private:
  void finish(std::optional<std::string> folder);
  QObject* dialog_;
  std::function<void(std::optional<std::string>)> chosen_;
};

}  // namespace velmora::desktop
