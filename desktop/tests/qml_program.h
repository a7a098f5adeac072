// The program behind a window of a Qt Quick test: the test makes MainWindow from the carried markup, picks a
// machine description (the demo machine, changed as it likes), and starts the real desktop behind the
// window, so that the pages are driven by the real handlers, models and scans:
//   const machine = Program.demo_machine()
//   machine.disks[0].faults = Program.slow_faults(1500)
//   Program.use_machine(machine)
//   Program.start(win)          // the window's first values, the handlers bound, the timers running
//   ...
//   Program.finish(win)         // the window, then the desktop (which waits for a scan still running)
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <memory>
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

  // The demo machine's description, its paths made absolute, with its folder volume E: in a folder of its
  // own; for a test to change and hand to `use_machine`.
  Q_INVOKABLE QVariantMap demo_machine();
  // Writes `machine` and makes it the machine the disk layer sees from now on.
  Q_INVOKABLE void use_machine(const QVariantMap& machine);
  // A 512-byte NVMe health log page with these fields (those of tests/fixtures/make_health_blocks.py),
  // written under `name`; its path.
  Q_INVOKABLE QString nvme_log(const QString& name, const QVariantMap& values);
  // An image of `bytes` that reads as zeros, taking no room; its path.
  Q_INVOKABLE QString blank_image(const QString& name, double bytes);
  // Faults that slow down a read of every MiB of the demo disk by `delay_ms`, so that a deep scan runs for
  // a while (its eight reads in flight wait together: 63 MiB take about eight delays).
  Q_INVOKABLE QVariantList slow_faults(int delay_ms);

  // Starts the desktop behind `window` as the program does; false when `window` is no window.
  Q_INVOKABLE bool start(QObject* window, bool rescue = false);
  // Destroys the window, then the desktop behind it.
  Q_INVOKABLE void finish(QObject* window);
  // How often the desktop asked the program to end (a restart with rights does).
  Q_INVOKABLE int quits() const { return quits_; }
  // Whether the demo disk still holds the bytes it held when the machine was first asked for.
  Q_INVOKABLE bool demo_disk_unchanged() const;

 private:
  std::unique_ptr<velmora::test::TempDir> dir_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
  std::unique_ptr<velmora::desktop::Desktop> desktop_;
  std::optional<std::string> disk_bytes_;
  int machines_ = 0;
  int quits_ = 0;
};
