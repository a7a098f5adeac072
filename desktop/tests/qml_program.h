// The program behind a window of a Qt Quick test: the test makes MainWindow from the carried markup, picks a
// machine description (the demo machine, changed as it likes, or none: then a demo machine of its own), and
// starts the real desktop behind the window, so that the pages are driven by the real handlers, models,
// scans and restores:
//   const machine = Program.demo_machine()
//   machine.disks[0].faults = Program.slow_faults(1500)
//   Program.use_machine(machine)
//   Program.start(win)          // the window's first values, the handlers bound, the timers running
//   ...
//   Program.finish(win)         // the window, then the desktop (which waits for a scan still running)
//   verify(Program.demo_disk_unchanged())
// or, for the demo machine with disks and volumes added (a disk's `health` names a case of `health`, which
// tests/fixtures/make_health_blocks.py turns into its ATA or NVMe blocks):
//   const dir = Program.machine({disks: [{model: "X", bus: "nvme", health: "nvme_good"}], health: {...}})
// It also keeps the toasts shown, answers the folder dialog, makes a made-up list of millions of files and
// says where screenshots go.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmora::test {
class TempDir;
class MachineScope;
}  // namespace velmora::test

namespace velmora::desktop {
class Desktop;
}

class Program : public QObject {
  Q_OBJECT

 public:
  Program();
  ~Program() override;

  // ---- the machine ----
  // The demo machine's description, its paths made absolute, with its folder volume E: in a folder of its
  // own; for a test to change and hand to `use_machine`.
  Q_INVOKABLE QVariantMap demo_machine();
  // Writes `machine` and makes it the machine the disk layer sees from now on (until `finish`).
  Q_INVOKABLE void use_machine(const QVariantMap& machine);
  // The demo machine with `extra` added, made the machine the disk layer sees: extra.disks are further disks
  // (`size` in bytes, a sparse image; `health` names a case of extra.health; every other key is the
  // description's own), extra.volumes further volumes (a `folder` is made in the machine's folder),
  // extra.system is merged into the description's. The machine's folder, or "" when it could not be made.
  Q_INVOKABLE QString machine(const QVariantMap& extra);
  // A 512-byte NVMe health log page with these fields (those of tests/fixtures/make_health_blocks.py),
  // written under `name`; its path.
  Q_INVOKABLE QString nvme_log(const QString& name, const QVariantMap& values);
  // An image of `bytes` that reads as zeros, taking no room; its path.
  Q_INVOKABLE QString blank_image(const QString& name, double bytes);
  // Faults that slow down a read of every MiB of the demo disk by `delay_ms`, so that a deep scan runs for
  // a while (its eight reads in flight wait together: 63 MiB take about eight delays).
  Q_INVOKABLE QVariantList slow_faults(int delay_ms);
  // The machine in use with those faults on its first disk from now on, also while a scan runs: 500 makes
  // a deep scan of the demo disk last a few seconds; 0 is the disk's own pace.
  Q_INVOKABLE void slow_disk(int delay_ms);
  // The folder that stands for E: on the machine in use.
  Q_INVOKABLE QString restore_folder() const;
  // Whether the demo disk still holds the bytes it held when the machine was first asked for.
  Q_INVOKABLE bool demo_disk_unchanged() const;
  Q_INVOKABLE bool exists(const QString& path) const;

  // ---- the desktop ----
  // Starts the desktop behind `window` as the program does, on the machine in use or, when the test chose
  // none, on a demo machine of its own; false when `window` is no window.
  Q_INVOKABLE bool start(QObject* window, bool rescue = false);
  // Destroys the window, then the desktop behind it; the machine in use is forgotten.
  Q_INVOKABLE void finish(QObject* window);
  // What the folder dialog answers from now on: "E:\Restored" unless set.
  Q_INVOKABLE void set_folder_answer(const QString& folder) { folder_answer_ = folder; }
  // How often the desktop asked the program to end (a restart with rights does).
  Q_INVOKABLE int quits() const { return quits_; }
  // True when the newest file and folder lists the window asked for have been answered.
  Q_INVOKABLE bool settled() const;
  // No restore is being started or held: the last one has ended and its end has been shown.
  Q_INVOKABLE bool restore_done() const;
  // Every toast shown since the start or the last call, each as [text, kind].
  Q_INVOKABLE QVariantList take_toasts();
  // The record `id` of the scan as the index holds it: name, path, origin ("mft", "carved"), lba (-1 for
  // none), confidence, size, category icon; empty when there is none.
  Q_INVOKABLE QVariantMap entry(int id) const;

  // ---- the test's own ----
  // Starts keeping the warnings of the window's markup and of the desktop, handing every message on to the
  // handler in place (the test log's, once a test runs).
  Q_INVOKABLE void watch();
  // The warnings of the window's markup and of the desktop since the last call.
  Q_INVOKABLE QStringList warnings();
  // A results list of `records` made-up files (record n named "file_NNNNNNN.ext"), all in view, in order.
  Q_INVOKABLE QObject* made_up_list(int records);
  // Where a screenshot called `name` is kept: the build folder's desktop/tests/screenshots, made when
  // missing.
  Q_INVOKABLE QString shot_path(const QString& name) const;
  // Saves the window as drawn now there as "NAME.png"; under an X server also the whole screen as the
  // server holds it ("NAME-x11.png"), once it shows that frame. The paths saved, and why the screen's
  // picture was not taken when it never showed the frame.
  Q_INVOKABLE QStringList screenshot(QQuickItem* item, const QString& name);

 public slots:
  void toast_shown();

 private:
  // Writes `machine` into a folder of its own and makes it the machine in use.
  void use(nlohmann::json machine);

  std::unique_ptr<velmora::test::TempDir> dir_;
  nlohmann::json machine_;  // the machine in use, as last written
  std::unique_ptr<velmora::test::MachineScope> scope_;
  QPointer<QQuickWindow> window_;
  std::unique_ptr<velmora::desktop::Desktop> desktop_;
  std::optional<std::string> disk_bytes_;
  QVariantList toasts_;
  QString folder_answer_ = QStringLiteral("E:\\Restored");
  int machines_ = 0;
  int quits_ = 0;
};
