// The native desktop behind its window: the handlers of the root window's callbacks, the progress poll,
// the clock and the toasts. Everything here runs on the UI thread; scans, restores and the results view's
// query run on threads of their own and are only handed requests and polled, and so does everything that
// may wait for a disk (a scan's start, the destination check, the hex preview, the health reports): a failing
// disk may take many seconds a read, and the window never waits for one.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop_state.h"
#include "recover/destination.h"
#include "recover/writing_jobs.h"
#include "rows.h"

namespace velmora::desktop {

class DiskTasks;
class FileListModel;
class RowListModel;
class ViewWorker;
struct ViewResult;
struct FolderResult;
struct RestoreStart;

extern const char* const kVersionText;
extern const char* const kAdminNotice;

// The parts of the desktop that reach outside the program, which a test replaces.
struct DesktopHooks {
  // Shows the system folder dialog and later calls `chosen` with the folder, or with nothing when the user
  // cancels. The default is the toolkit's folder dialog.
  std::function<void(QQuickWindow*, std::function<void(std::optional<std::string>)>)> pick_folder;
  // Ends the event loop; the default asks the application to quit.
  std::function<void()> quit;
  // The time the desktop reads. Seconds since 1970 (UTC), for the clock; the default is the system's.
  std::function<int64_t()> now;
  // Milliseconds on a count that never goes back, for how long a toast stays and how long a power button
  // waits for its second press; the default is the steady clock. The desktop's timers only wake it up to
  // look at these two (`tick`), so a test that replaces them moves them and calls `tick` itself.
  std::function<int64_t()> steady_ms;
  // Work that may wait for a disk runs on the desktop's worker threads and answers through the event loop.
  // Set, it runs in place instead, inside the handler that asks for it: for the markup tests, whose steps
  // read a handler's outcome as soon as it returns.
  bool disk_work_in_place = false;
};

class Desktop : public QObject {
  Q_OBJECT

 public:
  Desktop(QQuickWindow* window, bool rescue_environment, DesktopHooks hooks = {});
  // Stops the timers and the view worker, then cancels and waits for a scan or restore still running.
  ~Desktop() override;

  // The window's first values and lists, the handlers bound to its callbacks and the timers started.
  void start();

  FileListModel& file_model() { return *model_; }
  DesktopState& state() { return state_; }
  bool rescue_environment() const { return rescue_; }
  // True when the newest requests for the file list and the folder list have been answered.
  bool view_settled() const {
    return view_answered_ == view_submitted_ && folders_answered_ == folders_submitted_;
  }
  // True from a restore's start until the start has been answered (the job started or refused).
  bool restore_starting() const { return restore_starting_; }
  // True while work handed off the UI thread that a handler started (a scan's start, a destination check
  // or confirmation, a preview) has not been answered yet.
  bool disk_work_pending() const;
  void set_toast_durations(int info_ms, int warning_ms);
  // Makes a started scan the current one, as a successful scan start does.
  void adopt_scan(ScanJob job, JobClaim claim = {});

 public slots:
  void on_select_source(const QString& id);
  void on_reload_sources();
  void on_relaunch_as_admin();
  void on_back_to_sources();
  void on_begin_scan();
  void on_toggle_pause();
  void on_stop_scan();
  void on_show_results();
  void on_open_folder(const QString& path);
  void on_filter_folder(const QString& path);
  void on_toggle_file(int id);
  void on_show_file_details(int id);
  void on_show_hex(int id);
  void on_apply_filters();
  void on_select_all();
  void on_clear_selection();
  void on_choose_destination();
  void on_confirm_destination();
  void on_subfolder_changed();
  void on_start_restore();
  void on_abort_restore();
  void on_open_panel(int section);
  void on_close_panel();
  void on_create_image(const QString& text);
  void on_launch_tool(const QString& tool);
  void on_power(bool reboot);

  void poll_progress();
  void tick_clock();
  // Reads the time again: the clock set from `now` (in the rescue environment), the toast hidden when its
  // time is up by `steady_ms`. The timers call the same; a test whose clock stands still calls it itself.
  void tick();

 private:
  // The window, when it still exists and this is the thread that made it; every handler starts here.
  QQuickWindow* window() const;
  void set(const char* name, const QVariant& value);
  void set_text(const char* name, const std::string& text);
  QVariant get(const char* name) const;
  std::string get_text(const char* name) const;
  // Puts a new list model into a root property; the one it replaces is released.
  void replace_model(const char* name, QObject* model);

  void bind_callbacks();
  void show_toast(const std::string& text, int kind);
  // Hides the toast once its time is up by `steady_ms`, else sets its timer to wake the desktop then.
  void hide_toast_when_due();
  // Makes the source list again beside the window; `then` runs once it is shown.
  void load_sources(std::function<void()> then = {});
  void refresh_results();
  void apply_view(ViewResult result);
  void refresh_folder_list();
  void apply_folders(FolderResult result);
  void apply_restore_start(RestoreStart start);
  void update_selection_summary();
  void update_destination_check();
  void choose_folder(std::string folder);
  void reset_scan_views();
  // What nothing may be written onto now: what every job of the machine reads (the job registry).
  Expected<std::vector<SourceInfo>, std::string> protected_sources();
  // Stops a running restore that writes onto `disks`, which a scan is about to read; the poll then shows its
  // end with the reason. Whether there was one to stop.
  bool stop_restore_writing_onto(const std::vector<uint32_t>& disks);
  // Shows `why` as the destination's verdict, refused, in place of any check still running.
  void refuse_destination(const std::string& why);
  // The rescue environment's list of destination volumes, none chosen.
  void show_destination_rows(std::vector<DestinationRow> rows);
  // Hands the start of the scan to its worker; the scan page shows it preparing until the start answers.
  void start_scan_now(const ScanOptions& options);
  void apply_scan_start(Result<ClaimedScan> started, bool was_finished);
  // The scan page while a start has not answered yet: preparing, its time running from the press.
  void show_scan_starting();
  void show_destination_verdict(const Result<DestinationCheck>& verdict);
  // Runs `task` on `tasks`' thread and its answer on this one, or both in place (`disk_work_in_place`);
  // a `superseding` one replaces its kind still waiting (DiskTasks::submit).
  void beside(DiskTasks& tasks, std::function<std::function<void()>()> task, bool superseding = false);
  // Starts the scan that waits for a stopped restore once the restore's thread has ended.
  void start_scan_after_stop();

  QPointer<QQuickWindow> window_;
  bool rescue_;
  DesktopHooks hooks_;
  DesktopState state_;
  FileListModel* model_;
  std::unique_ptr<ViewWorker> worker_;
  std::unique_ptr<DiskTasks> scan_starts_;
  std::unique_ptr<DiskTasks> destination_checks_;
  std::unique_ptr<DiskTasks> disk_reads_;
  // A scan whose start has been handed to its worker and not answered yet, when it was asked for on
  // `steady_ms`, and whether a stop was asked meanwhile.
  bool scan_starting_ = false;
  int64_t scan_asked_ms_ = 0;
  bool stop_asked_ = false;
  // The newest destination check handed off, and the newest preview: older answers are not shown.
  uint64_t check_serial_ = 0;
  uint64_t preview_serial_ = 0;
  bool confirming_ = false;
  uint64_t view_submitted_ = 0;
  uint64_t view_answered_ = 0;
  uint64_t view_applied_ = 0;
  // What the file list shows: the print of its ids and the query generation they were selected for.
  std::optional<std::pair<uint64_t, uint64_t>> view_shown_;
  uint64_t folders_submitted_ = 0;
  uint64_t folders_answered_ = 0;
  uint64_t folders_applied_ = 0;
  QTimer poll_timer_;
  QTimer clock_timer_;
  // Wakes the desktop when the toast shown may be due to go.
  QTimer toast_timer_;
  uint64_t toast_serial_ = 0;
  // When the toast shown goes, on `steady_ms`; none when no toast is shown.
  std::optional<int64_t> toast_deadline_ms_;
  int toast_info_ms_ = 3000;
  int toast_warning_ms_ = 7000;
  // The folder list as last shown, so that a refresh that finds it unchanged leaves the window's list alone.
  std::optional<std::pair<std::string, std::vector<FolderRow>>> folders_shown_;
  // The rows behind `dest_rows` as this desktop last set them.
  std::vector<DestinationRow> dest_rows_;
  QPointer<QObject> dest_model_;
  // A restore whose start is being worked out on the view worker, and the flag that aborts it.
  bool restore_starting_ = false;
  std::shared_ptr<std::atomic<bool>> restore_abort_;
  // A scan of a disk that the running restore writes onto: the restore is told to stop, and the scan starts
  // once it has (the file in hand is finished first, which the window does not wait for).
  std::optional<ScanOptions> scan_after_stop_;
  // A power request that met a running job and waits for its second press.
  std::optional<bool> power_armed_;
  int64_t power_deadline_ms_ = 0;
};

}  // namespace velmora::desktop
