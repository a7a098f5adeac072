// What the Qt Quick tests reach of the program as `Demo`: the real desktop behind a MainWindow the test
// made, over the demo machine (its disk with the NTFS volume C:, and E:, a folder to restore into), the
// toasts it shows, a made-up list of millions of files, and a place for screenshots.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QVariantList>
#include <memory>
#include <string>

#include "harness.h"
#include "test_support.h"

namespace velmora::desktop {
class Desktop;
}

namespace velmora::desktop::test {

class Demo : public QObject {
  Q_OBJECT

 public:
  explicit Demo(QObject* parent = nullptr);
  ~Demo() override;

  // Starts the desktop behind `window` on the demo machine, as the program starts it. False when the
  // window is not one.
  Q_INVOKABLE bool start(QObject* window);
  // What the folder dialog answers from now on: "E:\Restored" unless set.
  Q_INVOKABLE void set_folder_answer(const QString& folder) { folder_answer_ = folder; }
  // The desktop goes (a scan or restore still running is stopped); the window stays.
  Q_INVOKABLE void stop();
  // From now on a read that meets the first sector of one of the disk's MiB (after the first) takes
  // `delay_ms` longer: 500 makes a deep scan of it last half a minute; 0 is the disk's own pace.
  Q_INVOKABLE void slow_disk(int delay_ms);
  // The newest requests for the file and folder lists have been answered.
  Q_INVOKABLE bool settled() const;
  // No restore is being started or held: the last one has ended and its end has been shown.
  Q_INVOKABLE bool restore_done() const;
  // Every toast shown since the start or the last call, each as [text, kind].
  Q_INVOKABLE QVariantList take_toasts();
  // The record `id` of the scan as the index holds it: name, path, origin ("mft", "carved"), lba (-1 for
  // none), confidence, size, category icon; empty when there is none.
  Q_INVOKABLE QVariantMap entry(int id) const;
  // Whether the demo disk still holds what it held when the desktop started.
  Q_INVOKABLE bool disk_unchanged() const;
  // The folder that stands for E:.
  Q_INVOKABLE QString restore_folder() const;

  // A results list of `records` made-up files (record n named "file_NNNNNNN.ext"), all in view, in order.
  Q_INVOKABLE QObject* made_up_list(int records);
  // Where a screenshot called `name` is kept: build/desktop/tests/screenshots/, made when missing.
  Q_INVOKABLE QString shot_path(const QString& name) const;

 public slots:
  void toast_shown();

 private:
  std::unique_ptr<velmora::test::TempDir> dir_;
  json machine_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
  std::string disk_bytes_;
  QPointer<QQuickWindow> window_;
  std::unique_ptr<Desktop> desktop_;
  QVariantList toasts_;
  QString folder_answer_ = QStringLiteral("E:\\Restored");
};

}  // namespace velmora::desktop::test
