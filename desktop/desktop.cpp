#include "desktop.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <ctime>

#include "disk/elevation.h"
#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "disk_tasks.h"
#include "file_list_model.h"
#include "folder_dialog.h"
#include "formats.h"
#include "index/query.h"
#include "list_models.h"
#include "platform/files.h"
#include "preview/preview.h"
#include "recover/destination.h"
#include "recover/restore_place.h"
#include "recover/writing_jobs.h"
#include "subfolder.h"
#include "sys/rescue_environment.h"
#include "util/utf.h"
#include "view_worker.h"

namespace velmora::desktop {

const char* const kVersionText = "v1.0.0";
const char* const kAdminNotice = "掃描、S.M.A.R.T. 與磁碟映像都需要直接存取實體磁碟。";

namespace {

// A scan waits for the restore that writes onto its disk to stop.
const char* const kScanAfterStop = "正在停止寫入這顆硬碟的還原，停止後就開始掃描。";
// The scan page's phase from the press of the stop button until the scan has ended.
const char* const kStopping = "正在停止…";
// A remaining time that cannot be estimated (nothing read yet, or no read has come back for a while).
const char* const kUnknownTime = "--:--:--";
// What the save location says while the destination is being checked beside the window.
const char* const kCheckingDestination = "正在檢查目的地…";

const char* const kTypeFilterLabels[] = {"全部類型", "圖片",   "文件", "影片", "音訊",
                                         "壓縮檔",   "資料庫", "程式", "其他"};
const char* const kTypeFilterCategories[] = {"",        "image",    "document",   "video", "audio",
                                             "archive", "database", "executable", "other"};

// Ids travel through the window as the low 32 bits, signed; -1 stands for no record.
uint64_t widen(int id) { return static_cast<uint64_t>(static_cast<int64_t>(id)); }

std::optional<uint32_t> parse_disk_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

bool job_running(const std::optional<RestoreJob>& job) { return job && !job->status().finished; }

}  // namespace

Desktop::Desktop(QQuickWindow* window, bool rescue_environment, DesktopHooks hooks)
    : window_(window),
      rescue_(rescue_environment),
      hooks_(std::move(hooks)),
      model_(new FileListModel(this)) {
  if (!hooks_.pick_folder) hooks_.pick_folder = pick_folder_with_dialog;
  if (!hooks_.quit) hooks_.quit = [] { QCoreApplication::quit(); };
  if (!hooks_.now) hooks_.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (!hooks_.steady_ms)
    hooks_.steady_ms = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
    };
  worker_ = std::make_unique<ViewWorker>(
      this, [this](ViewResult r) { apply_view(std::move(r)); },
      [this](FolderResult r) { apply_folders(std::move(r)); },
      [this](RestoreStart r) { apply_restore_start(std::move(r)); });
  scan_starts_ = std::make_unique<DiskTasks>(this, "velmora-start");
  destination_checks_ = std::make_unique<DiskTasks>(this, "velmora-check");
  disk_reads_ = std::make_unique<DiskTasks>(this, "velmora-reads");
  poll_timer_.setInterval(250);
  connect(&poll_timer_, &QTimer::timeout, this, &Desktop::poll_progress);
  clock_timer_.setInterval(20000);
  connect(&clock_timer_, &QTimer::timeout, this, &Desktop::tick_clock);
  // A precise timer: a coarse one may fire 5 % early.
  toast_timer_.setSingleShot(true);
  toast_timer_.setTimerType(Qt::PreciseTimer);
  connect(&toast_timer_, &QTimer::timeout, this, [this] {
    if (this->window()) hide_toast_when_due();
  });
}

Desktop::~Desktop() {
  poll_timer_.stop();
  clock_timer_.stop();
  toast_timer_.stop();
  disk_reads_.reset();
  destination_checks_.reset();
  scan_starts_.reset();
  worker_.reset();
}

void Desktop::beside(DiskTasks& tasks, std::function<std::function<void()>()> task, bool superseding) {
  if (!hooks_.disk_work_in_place) {
    tasks.submit(std::move(task), superseding);
    return;
  }
  if (auto answer = task()) answer();
}

bool Desktop::disk_work_pending() const {
  return scan_starts_->busy() || destination_checks_->busy() || disk_reads_->busy();
}

void Desktop::start() {
  if (!window()) return;
  set_text("version_text", kVersionText);
  set("file_rows", QVariant::fromValue<QObject*>(model_));
  std::vector<std::string> labels(std::begin(kTypeFilterLabels), std::end(kTypeFilterLabels));
  replace_model("type_filter_labels", make_text_model(labels, this));
  state_.with([](DesktopFields& f) { f.view_query = startup_query(); });
  set("is_admin", is_process_elevated());
  set_text("admin_notice", kAdminNotice);
  load_sources();
  bind_callbacks();
  if (rescue_) {
    set("rescue_environment", true);
    connect(window_, SIGNAL(launch_tool(QString)), this, SLOT(on_launch_tool(QString)));
    connect(window_, SIGNAL(power(bool)), this, SLOT(on_power(bool)));
    set_text("clock_text", clock_text(hooks_.now()));
    clock_timer_.start();
  }
  poll_timer_.start();
}

void Desktop::bind_callbacks() {
  QQuickWindow* w = window_;
  connect(w, SIGNAL(select_source(QString)), this, SLOT(on_select_source(QString)));
  connect(w, SIGNAL(reload_sources()), this, SLOT(on_reload_sources()));
  connect(w, SIGNAL(relaunch_as_admin()), this, SLOT(on_relaunch_as_admin()));
  connect(w, SIGNAL(back_to_sources()), this, SLOT(on_back_to_sources()));
  connect(w, SIGNAL(begin_scan()), this, SLOT(on_begin_scan()));
  connect(w, SIGNAL(toggle_pause()), this, SLOT(on_toggle_pause()));
  connect(w, SIGNAL(stop_scan()), this, SLOT(on_stop_scan()));
  connect(w, SIGNAL(show_results()), this, SLOT(on_show_results()));
  connect(w, SIGNAL(open_folder(QString)), this, SLOT(on_open_folder(QString)));
  connect(w, SIGNAL(filter_folder(QString)), this, SLOT(on_filter_folder(QString)));
  connect(w, SIGNAL(toggle_file(int)), this, SLOT(on_toggle_file(int)));
  connect(w, SIGNAL(show_file_details(int)), this, SLOT(on_show_file_details(int)));
  connect(w, SIGNAL(show_hex(int)), this, SLOT(on_show_hex(int)));
  connect(w, SIGNAL(apply_filters()), this, SLOT(on_apply_filters()));
  connect(w, SIGNAL(select_all()), this, SLOT(on_select_all()));
  connect(w, SIGNAL(clear_selection()), this, SLOT(on_clear_selection()));
  connect(w, SIGNAL(choose_destination()), this, SLOT(on_choose_destination()));
  connect(w, SIGNAL(confirm_destination()), this, SLOT(on_confirm_destination()));
  connect(w, SIGNAL(start_restore()), this, SLOT(on_start_restore()));
  connect(w, SIGNAL(abort_restore()), this, SLOT(on_abort_restore()));
  connect(w, SIGNAL(open_panel(int)), this, SLOT(on_open_panel(int)));
  connect(w, SIGNAL(close_panel()), this, SLOT(on_close_panel()));
  connect(w, SIGNAL(create_image(QString)), this, SLOT(on_create_image(QString)));
  // The save location tells why a subfolder name will not do while it is being typed, by the same rule the
  // confirmation applies.
  connect(w, SIGNAL(dest_subfolderChanged()), this, SLOT(on_subfolder_changed()));
  on_subfolder_changed();
}

void Desktop::set_toast_durations(int info_ms, int warning_ms) {
  toast_info_ms_ = info_ms;
  toast_warning_ms_ = warning_ms;
}

// ---- the window ------------------------------------------------------------------------------------------

QQuickWindow* Desktop::window() const {
  QQuickWindow* w = window_.data();
  if (!w || QThread::currentThread() != w->thread()) return nullptr;
  return w;
}

void Desktop::set(const char* name, const QVariant& value) {
  if (!window()) return;
  if (window_->metaObject()->indexOfProperty(name) < 0) {
    // A name the window does not declare would become a property nobody reads.
    qWarning("velmora-native: the window has no property %s", name);
    return;
  }
  window_->setProperty(name, value);
}

void Desktop::set_text(const char* name, const std::string& text) { set(name, qtext(text)); }

QVariant Desktop::get(const char* name) const { return window() ? window_->property(name) : QVariant(); }

std::string Desktop::get_text(const char* name) const { return utf8(get(name).toString()); }

void Desktop::replace_model(const char* name, QObject* model) {
  QObject* old = get(name).value<QObject*>();
  set(name, QVariant::fromValue(model));
  // Only the models made here are released; the views have moved to the new one by now.
  if (old && old != model && old->parent() == this && old != model_) old->deleteLater();
}

// ---- toasts and the clock --------------------------------------------------------------------------------

void Desktop::show_toast(const std::string& text, int kind) {
  set_text("toast_text", text);
  set("toast_kind", kind);
  const uint64_t serial = ++toast_serial_;
  set("toast_serial", static_cast<int>(serial & 0x7fffffff));
  // Each toast stays its own whole time: a later one, even with the same text, starts its time afresh.
  toast_deadline_ms_ = hooks_.steady_ms() + (kind < 2 ? toast_info_ms_ : toast_warning_ms_);
  hide_toast_when_due();
}

void Desktop::hide_toast_when_due() {
  if (!toast_deadline_ms_) return;
  const int64_t left = *toast_deadline_ms_ - hooks_.steady_ms();
  if (left > 0) {
    toast_timer_.start(static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    return;
  }
  toast_deadline_ms_.reset();
  toast_timer_.stop();
  set_text("toast_text", "");
}

void Desktop::tick_clock() {
  if (!window()) return;
  set_text("clock_text", clock_text(hooks_.now()));
}

void Desktop::tick() {
  if (!window()) return;
  if (rescue_) tick_clock();
  hide_toast_when_due();
}

// ---- sources and scan control ----------------------------------------------------------------------------

void Desktop::load_sources(std::function<void()> then) {
  // The volumes' information and the disks' health reports are asked of every disk, a failing one too:
  // the list is made beside the window and replaces the one shown when it comes.
  const bool elevated = is_process_elevated();
  beside(*disk_reads_, [this, elevated, then = std::move(then)]() -> std::function<void()> {
    std::vector<VolumeInfo> volumes;
    if (auto v = enumerate_volumes()) volumes = std::move(*v);
    auto rows = std::make_shared<std::vector<SourceRow>>(source_rows(volumes, list_physical_disks(elevated)));
    return [this, rows, then] {
      if (!window()) return;
      replace_model("source_rows", make_model(*rows, this));
      // A source that is no longer listed cannot be what the start button scans.
      const std::string chosen = get_text("source_id");
      if (!chosen.empty() &&
          std::none_of(rows->begin(), rows->end(), [&](const SourceRow& r) { return r.id == chosen; }))
        set_text("source_id", "");
      if (then) then();
    };
  });
}

void Desktop::on_select_source(const QString& id) {
  if (!window()) return;
  set("source_id", id);
  if (id.startsWith(QStringLiteral("physical:"))) set("scan_mode", 1);
}

void Desktop::on_reload_sources() {
  if (!window()) return;
  set("is_admin", is_process_elevated());
  set_text("admin_notice", kAdminNotice);
  load_sources([this] { show_toast("磁碟清單已重新載入", 1); });
}

void Desktop::on_relaunch_as_admin() {
  if (!window()) return;
  auto r = relaunch_elevated();
  if (!r) {
    show_toast(fmt_core_error(r.error()), 3);
    return;
  }
  hooks_.quit();
}

void Desktop::on_back_to_sources() {
  if (!window()) return;
  set("current_page", 0);
  load_sources();
}

void Desktop::on_begin_scan() {
  if (!window()) return;
  if (!is_process_elevated()) {
    show_toast("掃描需要管理員權限，請先點上方的「以管理員身分重新啟動」。", 2);
    return;
  }
  if (scan_after_stop_) {
    show_toast(kScanAfterStop, 1);
    return;
  }
  // One scan at a time: a second start would cancel the first and leave two sets of results in doubt.
  if (scan_starting_ || state_.with([](DesktopFields& f) { return f.scan_job && f.scan_job->running(); })) {
    show_toast("已有掃描正在進行中。請先停止目前的掃描。", 2);
    return;
  }
  const std::string id = get_text("source_id");
  const size_t colon = id.find(':');
  if (colon == std::string::npos) {
    show_toast("請先選擇要掃描的磁碟", 2);
    return;
  }
  const std::string kind = id.substr(0, colon);
  const std::string rest = id.substr(colon + 1);
  ScanOptions options;
  if (kind == "volume") {
    options.target = VolumeTarget{rest};
  } else {
    const auto number = kind == "physical" ? parse_disk_number(rest) : std::nullopt;
    if (!number) {
      show_toast("無法辨識要掃描的來源：" + id, 2);
      return;
    }
    options.target = PhysicalTarget{*number};
  }
  // A restore being started is not yet held here, so a scan now could not stop it were it to write onto
  // the scanned disk.
  if (restore_starting_) {
    show_toast("還原工作正在準備中，請等它開始後再開始掃描。", 2);
    return;
  }
  const int mode = get("scan_mode").toInt();
  options.mode = mode == 0 ? ScanMode::Quick : mode == 1 ? ScanMode::Deep : ScanMode::Both;
  options.throttle = get("throttle").toBool();
  // A restore that writes onto the disk about to be recovered is stopped before the scan reads anything.
  const std::vector<uint32_t> disks = disks_to_be_scanned(options.target);
  if (stop_restore_writing_onto(disks)) {
    scan_after_stop_ = std::move(options);
    show_toast(kScanAfterStop, 1);
    return;
  }
  start_scan_now(options);
}

void Desktop::start_scan_now(const ScanOptions& options) {
  // The start reads the source before the scan's thread runs, which on a failing disk takes as long as a
  // read does: the scan page opens at once and shows the scan preparing, and the start is made beside it.
  const bool was_finished = get("scan_finished").toBool();
  scan_starting_ = true;
  stop_asked_ = false;
  scan_asked_ms_ = hooks_.steady_ms();
  set("current_page", 1);
  set("scan_finished", false);
  set_text("scan_loss_text", "");
  show_scan_starting();
  beside(*scan_starts_, [this, options, was_finished]() -> std::function<void()> {
    // The job registry has the scan refused while a build writes onto the disk, and a job of another
    // program that writes onto it stopped and ended, before the scan reads anything.
    auto started = std::make_shared<Result<ClaimedScan>>(start_claimed_scan(options));
    return [this, started, was_finished] { apply_scan_start(std::move(*started), was_finished); };
  });
}

void Desktop::show_scan_starting() {
  const int64_t since = std::max<int64_t>(hooks_.steady_ms() - scan_asked_ms_, 0);
  set_text("scan_phase", stop_asked_ ? std::string(kStopping)
                                     : std::string(scan_phase_label(ScanPhase::Preparing, FrontEnd::Native)));
  set("scan_percent", 0.0f);
  set_text("scan_status", "");
  set_text("speed_text", speed_text(0));
  set_text("remaining_text", kUnknownTime);
  set_text("elapsed_text", hms_text(static_cast<uint64_t>(since / 1000)));
  set_text("found_text", grouped_count(0));
  set_text("deleted_found_text", grouped_count(0));
  set_text("bad_sectors_text", "");
  set("scanning", true);
  set("scan_paused", false);
}

void Desktop::apply_scan_start(Result<ClaimedScan> started, bool was_finished) {
  scan_starting_ = false;
  if (!window()) return;
  if (!started) {
    // Nothing started: the source page again, with why; the last scan's results stay as they were.
    const bool held = state_.with([](DesktopFields& f) { return f.scan_job.has_value(); });
    set("current_page", 0);
    set("scan_finished", was_finished);
    if (!held) {
      set_text("scan_phase", "");
      set("scanning", false);
    }
    show_toast(fmt_core_error(started.error()), 3);
    return;
  }
  const bool stop = stop_asked_;
  adopt_scan(std::move(started->job), std::move(started->claim));
  if (!stop) {
    show_toast("掃描已開始", 1);
    return;
  }
  // Stopped before the start answered: the scan is told at once, and the page keeps saying it stops.
  stop_asked_ = true;
  state_.with([](DesktopFields& f) {
    f.scan_job->cancel();
    f.scan_job->set_paused(false);
  });
  set_text("scan_phase", kStopping);
}

void Desktop::start_scan_after_stop() {
  const bool ended =
      state_.with([](DesktopFields& f) { return !f.restore_job || !f.restore_job->status().running; });
  if (!ended) return;
  const ScanOptions options = std::move(*scan_after_stop_);
  scan_after_stop_.reset();
  start_scan_now(options);
}

void Desktop::adopt_scan(ScanJob job, JobClaim claim) {
  if (!window()) return;
  // The disks the scan itself resolved, which the volume list may not have told before it started.
  stop_restore_writing_onto(job.source().disks);
  model_->attach_index(job.index());
  view_shown_.reset();
  std::optional<ScanJob> old;
  state_.with([&](DesktopFields& f) {
    // What a restore, a preview and a destination check read is what the scan itself resolved.
    f.scan_source = job.source();
    std::swap(f.scan_claim, claim);
    f.view_query.pathPrefix.clear();
    f.current_folder.clear();
    ++f.view_generation;
    ++f.scan_generation;
    old.swap(f.scan_job);
    f.scan_job.emplace(std::move(job));
  });
  old.reset();
  claim.release();  // the replaced scan's
  stop_asked_ = false;
  set("current_page", 1);
  set("scan_finished", false);
  set_text("scan_loss_text", "");
  reset_scan_views();
}

Expected<std::vector<SourceInfo>, std::string> Desktop::protected_sources() {
  // What every job of the machine reads: this window's scan and restore, and those of other programs; why
  // that cannot be told, when the machine's table cannot be read.
  return sources_in_use();
}

bool Desktop::stop_restore_writing_onto(const std::vector<uint32_t>& disks) {
  // Told to stop, not waited for: it ends after the file in hand, which on a failing disk may take long,
  // and the poll shows its end as it comes.
  return state_.with([&](DesktopFields& f) {
    if (!f.restore_job || !writes_onto(*f.restore_job, disks)) return false;
    cancel_for_scan(*f.restore_job);
    return true;
  });
}

// What the window shows of the previous scan's results goes with it.
void Desktop::reset_scan_views() {
  set("detail_file_id", -1);
  set("has_file_details", false);
  for (const char* p : {"detail_name", "detail_path", "detail_size", "detail_confidence", "detail_category",
                        "detail_location", "detail_reused", "detail_elsewhere"})
    set_text(p, "");
  ++check_serial_;  // a check still running was made for the previous results' selection
  set("dest_checking", false);
  set_text("dest_check_text", "");
  set("dest_safe", false);
  set_text("result_count_text", "0");
  update_selection_summary();
  refresh_folder_list();
}

void Desktop::on_toggle_pause() {
  if (!window()) return;
  const bool paused = get("scan_paused").toBool();
  state_.with([&](DesktopFields& f) {
    if (f.scan_job) f.scan_job->set_paused(!paused);
  });
}

void Desktop::on_stop_scan() {
  if (!window()) return;
  if (scan_starting_) {
    // The scan is stopped the moment its start answers.
    stop_asked_ = true;
    set_text("scan_phase", kStopping);
  } else {
    const bool running = state_.with([](DesktopFields& f) {
      if (!f.scan_job) return false;
      f.scan_job->cancel();
      // A paused scan must wake to see the cancel.
      f.scan_job->set_paused(false);
      return f.scan_job->running();
    });
    // The page says so at once; the scan ends within the read in flight, and the poll follows its end.
    if (running) {
      stop_asked_ = true;
      set_text("scan_phase", kStopping);
    }
  }
  // Answered also when no scan runs (a failed scan's page keeps its stop button): the press is seen.
  show_toast("正在停止掃描…", 2);
}

void Desktop::on_show_results() {
  if (!window()) return;
  set("current_page", 2);
  refresh_results();
}

// ---- the progress poll -----------------------------------------------------------------------------------

void Desktop::poll_progress() {
  if (!window()) return;
  // The page of a scan being started belongs to it, not to the last scan's final snapshot.
  if (scan_starting_) show_scan_starting();
  std::optional<ScanStatus> scan = state_.with([&](DesktopFields& f) {
    return f.scan_job && !scan_starting_ ? std::optional(f.scan_job->status()) : std::nullopt;
  });
  if (scan) {
    const ScanStatus& s = *scan;
    const bool running = is_running_phase(s.phase);
    // Once a stop is asked the page says it stops until the scan has ended, whatever read is in flight.
    const bool stopping = running && (s.stopping || stop_asked_);
    set_text("scan_phase",
             stopping ? std::string(kStopping) : std::string(scan_phase_label(s.phase, FrontEnd::Native)));
    set("scan_percent", static_cast<float>(s.percent));
    set_text("scan_status", s.current);
    set_text("speed_text", speed_text(s.speed_mbps));
    // A completed scan has nothing left; a running one whose time cannot be estimated says so, never 0.
    set_text("remaining_text", s.phase == ScanPhase::Completed       ? hms_text(0)
                               : running && s.eta_known && !stopping ? hms_text(s.eta_seconds)
                                                                     : std::string(kUnknownTime));
    set_text("elapsed_text", hms_text(s.elapsed_seconds));
    set_text("found_text", grouped_count(s.files_found));
    set_text("deleted_found_text", grouped_count(s.deleted_found));
    set_text("bad_sectors_text",
             s.bad_sectors == 0 ? "" : "已跳過 " + grouped_count(s.bad_sectors) + " 處壞軌");
    set("scanning", is_running_phase(s.phase));
    set("scan_paused", s.phase == ScanPhase::Paused);
    if (is_running_phase(s.phase) && get("current_page").toInt() == 2) refresh_results();
    if (!get("scan_finished").toBool()) {
      if (s.phase == ScanPhase::Completed) {
        set("scan_finished", true);
        refresh_results();
        set("current_page", 2);
        // A scan that could not read everything says what it lost, in amber, and the results page keeps
        // saying so until the next scan.
        // Each figure stands between spaces, as in every count text of the window.
        const std::string loss =
            scan_loss_text(s.bad_sectors, s.damaged_records, FrontEnd::Native, s.damage_notes);
        set_text("scan_loss_text", loss.empty() ? "" : "上次掃描有 " + loss + "，清單中可能缺少部分檔案");
        show_toast(scan_found_text(s.files_found, s.deleted_found) +
                       (loss.empty() ? "" : "，但 " + loss + "，部分檔案可能遺漏"),
                   loss.empty() ? 1 : 2);
      } else if (s.phase == ScanPhase::Cancelled) {
        set("scan_finished", true);
        refresh_results();
        set("current_page", 2);
        show_toast("掃描已停止，已找到的結果仍可救援", 2);
      } else if (s.phase == ScanPhase::Failed) {
        set("scan_finished", true);
        show_toast(s.error.value_or("掃描失敗"), 3);
      }
    }
  }

  if (scan_after_stop_) {
    start_scan_after_stop();
    // The restore's end is shown by the next poll, with the reason it stopped.
    if (!scan_after_stop_) return;
  }
  std::optional<RestoreStatus> restore = state_.with(
      [](DesktopFields& f) { return f.restore_job ? std::optional(f.restore_job->status()) : std::nullopt; });
  if (!restore) return;
  const RestoreStatus& r = *restore;
  // The bar and the notes belong to a restore being started: the last poll of the one before it leaves them.
  if (!restore_starting_) {
    set("restoring", r.running);
    set("restore_percent", static_cast<float>(r.percent));
    set_text("restore_status", r.current);
    std::string summary = r.done == 0 && !r.finished ? ""
                                                     : restore_summary_text(r.ok_count, r.partial_count,
                                                                            r.failed_count, r.skipped_count);
    // Files another file overwrote are told apart from those bad sectors cut: no second try brings them back.
    if (r.finished) {
      uint64_t overwritten = 0, elsewhere = 0;
      state_.with([&](DesktopFields& f) {
        if (!f.restore_job) return;
        for (const RestoreFileResult& x : restore_results_snapshot(*f.restore_job)) {
          overwritten += x.overwritten > 0;
          elsewhere += x.elsewhere > 0;
        }
      });
      if (r.stopped_short) summary += stopped_restore_text(r.total, r.done);
      summary += overwritten_files_text(overwritten);
      summary += elsewhere_files_text(elsewhere);
    }
    set_text("restore_summary", summary);
  }
  if (r.finished && !r.running) {
    if (r.error)
      show_toast(*r.error, 3);
    else if (r.current.find("完成") != std::string::npos)
      show_toast(r.current, r.failed_count == 0 ? 1 : 2);
    std::optional<RestoreJob> done;
    state_.with([&](DesktopFields& f) { done.swap(f.restore_job); });
    done.reset();
  }
}

// ---- results browsing ------------------------------------------------------------------------------------

void Desktop::refresh_results() {
  ViewRequest request;
  state_.with([&](DesktopFields& f) {
    if (f.scan_job) request.index = f.scan_job->index();
    request.query = f.view_query;
    request.generation = f.view_generation;
  });
  request.serial = ++view_submitted_;
  if (!request.index) {
    ViewResult empty;
    empty.generation = request.generation;
    empty.serial = request.serial;
    apply_view(std::move(empty));
    return;
  }
  worker_->submit(std::move(request));
}

void Desktop::apply_view(ViewResult result) {
  view_answered_ = std::max(view_answered_, result.serial);
  if (!window()) return;
  // A list made for an older query or an earlier scan: the answer to the newer request follows.
  const uint64_t generation = state_.with([](DesktopFields& f) { return f.view_generation; });
  if (result.generation != generation || result.serial <= view_applied_) return;
  view_applied_ = result.serial;
  // The live refresh of a paused scan finds the same list every time: the views keep their rows.
  const std::pair<uint64_t, uint64_t> shown{result.fingerprint, result.generation};
  if (view_shown_ != shown ||
      model_->count() != static_cast<int>(std::min<size_t>(result.ids.size(), INT32_MAX))) {
    view_shown_ = shown;
    model_->set_file_ids(std::move(result.ids), result.bytes);
  }
  set_text("result_count_text", grouped_count(static_cast<uint64_t>(model_->count())));
  update_selection_summary();
  refresh_folder_list();
}

void Desktop::refresh_folder_list() {
  FolderRequest request;
  state_.with([&](DesktopFields& f) {
    request.folder = f.current_folder;
    request.scan = f.scan_generation;
    if (f.scan_job) request.index = f.scan_job->index();
  });
  request.serial = ++folders_submitted_;
  if (!request.index) {
    FolderResult empty;
    empty.folder = request.folder;
    empty.scan = request.scan;
    empty.serial = request.serial;
    apply_folders(std::move(empty));
    return;
  }
  // Walking every folder of a large index takes a while: it is done on the worker, like the view.
  worker_->submit(std::move(request));
}

void Desktop::apply_folders(FolderResult result) {
  folders_answered_ = std::max(folders_answered_, result.serial);
  if (!window() || result.serial <= folders_applied_) return;
  const bool current = state_.with([&](DesktopFields& f) {
    return f.current_folder == result.folder && f.scan_generation == result.scan;
  });
  if (!current) return;
  folders_applied_ = result.serial;
  std::vector<FolderRow> rows = folder_rows(result.folder, result.children);
  if (!folders_shown_ || folders_shown_->first != result.folder || folders_shown_->second != rows) {
    replace_model("folder_rows", make_model(rows, this));
    folders_shown_.emplace(result.folder, std::move(rows));
  }
  set_text("folder_title", result.folder.empty() ? std::string("（全部）") : result.folder);
}

void Desktop::update_selection_summary() {
  set_text("selected_count_text", grouped_count(model_->selected_count()));
  set_text("selected_size_text", size_text(model_->selected_total_size(), FrontEnd::Native));
}

void Desktop::on_apply_filters() {
  if (!window()) return;
  const unsigned t = static_cast<unsigned>(get("type_filter").toInt());
  const size_t row = std::min(t, 8u);
  const int sort = get("sort_order").toInt();
  const std::string keyword = get_text("search_text");
  const bool deleted_only = get("deleted_only").toBool();
  state_.with([&](DesktopFields& f) {
    f.view_query.keyword = keyword;
    f.view_query.deletedOnly = deleted_only;
    f.view_query.categories.clear();
    if (row != 0) f.view_query.categories.push_back(kTypeFilterCategories[row]);
    f.view_query.sortBy = sort == 1 ? "size" : sort == 2 ? "modified" : sort == 3 ? "name" : "confidence";
    f.view_query.sortDesc = sort != 3;
    ++f.view_generation;
  });
  refresh_results();
}

void Desktop::on_open_folder(const QString& path) {
  if (!window()) return;
  state_.with([&](DesktopFields& f) { f.current_folder = utf8(path); });
  refresh_folder_list();
}

void Desktop::on_filter_folder(const QString& path) {
  if (!window()) return;
  // A folder is itself and what lies below it, so that "test_dir" never takes in "test_dir_2".
  const std::string prefix = folder_path_prefix(utf8(path));
  state_.with([&](DesktopFields& f) {
    f.view_query.pathPrefix = prefix;
    if (path.isEmpty()) f.current_folder.clear();
    ++f.view_generation;
  });
  refresh_folder_list();
  refresh_results();
}

void Desktop::on_toggle_file(int id) {
  if (!window()) return;
  model_->toggle(widen(id));
  update_selection_summary();
  update_destination_check();
}

void Desktop::on_select_all() {
  if (!window()) return;
  const size_t n = model_->select_view();
  update_selection_summary();
  update_destination_check();
  show_toast("已選取全部 " + std::to_string(n) + " 個檔案（" +
                 size_text(model_->selected_total_size(), FrontEnd::Native) + "）",
             1);
}

void Desktop::on_clear_selection() {
  if (!window()) return;
  model_->clear_selection();
  update_selection_summary();
}

void Desktop::on_show_file_details(int id) {
  if (!window()) return;
  set("detail_file_id", id);
  const auto entry = model_->file_entry(widen(id));
  if (!entry) return;
  set("has_file_details", true);
  set_text("detail_name", visible_text(entry->name));
  set_text("detail_path", visible_text(entry->path));
  set_text("detail_size", size_text(entry->size, FrontEnd::Native));
  set_text("detail_confidence", std::to_string(entry->confidence) + "%");
  set_text("detail_category", std::string(category_icon_id(entry->category)));
  // A file none of whose bytes is here has no place on the disk, and is not kept in its record either.
  set_text("detail_location", entry->lba                        ? "LBA " + grouped_count(*entry->lba)
                              : entry->elsewhere_percent >= 100 ? std::string("不在此磁碟上")
                                                                : std::string("常駐於 MFT 記錄內"));
  set_text("detail_reused", reused_space_text(entry->reused_percent));
  set_text("detail_elsewhere", data_elsewhere_text(entry->data_place, entry->elsewhere_percent));
}

// ---- side panel ------------------------------------------------------------------------------------------

void Desktop::on_open_panel(int section) {
  if (!window()) return;
  set("side_panel", section);
  if (section == 1) {
    // The health reports are asked of every disk, a failing one too, which may answer late: the section
    // opens at once with the cards it had and takes the new ones when they come.
    const bool elevated = is_process_elevated();
    beside(*disk_reads_, [this, elevated]() -> std::function<void()> {
      auto rows = std::make_shared<std::vector<DiskHealthRow>>();
      for (const PhysicalDisk& d : list_physical_disks(elevated))
        rows->push_back(disk_health_row(d, elevated));
      return [this, rows] {
        if (window()) replace_model("disk_health_rows", make_model(*rows, this));
      };
    });
  }
}

void Desktop::on_close_panel() {
  if (!window()) return;
  set("side_panel", 0);
}

void Desktop::on_show_hex(int id) {
  if (!window()) return;
  if (id < 0) {
    show_toast("請先從清單選擇一個檔案", 2);
    return;
  }
  const auto entry = model_->file_entry(widen(id));
  if (!entry) return;
  const auto source = state_.with([](DesktopFields& f) { return f.scan_source; });
  if (!source) {
    show_toast("沒有掃描來源資訊", 3);
    return;
  }
  set_text("hex_title", "Hex 檢視器 — " + entry->name);
  // The preview reads the file's first sectors from the scanned disk, beside the window; the section opens
  // at once and says it reads until they come.
  const uint64_t serial = ++preview_serial_;
  set_text("hex_info", "");
  replace_model("hex_lines", make_text_model({"正在讀取磁碟…"}, this));
  set_text("hex_verdict", "");
  set("side_panel", 4);
  beside(*disk_reads_,
         [this, serial, file = *entry, disk = source->disk_index,
          offset = source->start_offset]() -> std::function<void()> {
           auto preview = std::make_shared<Result<PreviewResult>>(preview_file(file, disk, offset));
           return [this, serial, preview] {
             if (serial != preview_serial_ || !window()) return;
             if (*preview) {
               set_text("hex_info", hex_info_text(**preview));
               std::vector<std::string> lines{std::string(kHexHeader)};
               for (const HexRow& row : (*preview)->rows) lines.push_back(hex_line(row));
               replace_model("hex_lines", make_text_model(lines, this));
               set_text("hex_verdict", (*preview)->verdict);
             } else {
               set_text("hex_info", "");
               replace_model("hex_lines", make_text_model({fmt_core_error(preview->error())}, this));
               set_text("hex_verdict", "讀取失敗");
             }
           };
         });
}

void Desktop::on_create_image(const QString&) {
  if (!window()) return;
  show_toast("磁碟映像功能將在下一版接上介面，核心已就緒。", 0);
}

// ---- rescue tools and power ------------------------------------------------------------------------------

void Desktop::on_launch_tool(const QString& tool) {
  if (!window()) return;
  struct Tool {
    const char* id;
    const char* program;
    std::vector<std::string> args;
    const char* name;
  };
  static const Tool kTools[] = {
      {"cmd", "cmd.exe", {}, "cmd.exe"},
      {"notepad", "notepad.exe", {}, "notepad.exe"},
      // Through "start", so that the partitioning tool opens in a console window of its own.
      {"diskpart", "cmd.exe", {"/c", "start", "", "diskpart.exe"}, "diskpart.exe"},
  };
  const std::string id = utf8(tool);
  const Tool* found = nullptr;
  for (const Tool& t : kTools)
    if (id == t.id) found = &t;
  if (!found) {
    show_toast("不認得的工具：" + id, 3);
    return;
  }
  if (auto r = platform::start_process(found->program, found->args); !r)
    show_toast(std::string("無法啟動 ") + found->name + "：" + platform::error_text(r.error()), 3);
}

void Desktop::on_power(bool reboot) {
  if (!window()) return;
  const bool busy = restore_starting_ || scan_starting_ || state_.with([](DesktopFields& f) {
    return (f.scan_job && f.scan_job->running()) || job_running(f.restore_job);
  });
  const char* word = reboot ? "重新開機" : "關機";
  if (busy) {
    // The first press only asks: the job would be cut off with the system, a restore mid-file.
    const int64_t now = hooks_.steady_ms();
    if (power_armed_ != reboot || now > power_deadline_ms_) {
      power_armed_ = reboot;
      power_deadline_ms_ = now + toast_warning_ms_;
      show_toast(
          std::string("還有工作在進行中（掃描或還原）。再按一次「") + word + "」會停止工作並" + word + "。",
          2);
      return;
    }
    state_.with([](DesktopFields& f) {
      if (f.scan_job) f.scan_job->drop();
      if (f.restore_job) f.restore_job->drop();
    });
    if (restore_abort_) restore_abort_->store(true);
  }
  power_armed_.reset();
  const std::vector<std::string> first = {reboot ? "reboot" : "shutdown"};
  if (platform::start_process("wpeutil.exe", first)) return;
  const std::vector<std::string> fallback = {reboot ? "/r" : "/s", "/t", "0"};
  if (auto r = platform::start_process("shutdown.exe", fallback); !r)
    show_toast(std::string("無法") + word + "：" + platform::error_text(r.error()), 3);
}

// ---- destination and restore -----------------------------------------------------------------------------

void Desktop::on_choose_destination() {
  if (!window()) return;
  if (is_rescue_environment()) {
    // The disks of the scan and of a running restore: nothing may be written onto either.
    // Without the machine's jobs no volume can be offered as safe.
    const auto protect = protected_sources();
    if (!protect) {
      show_toast(protect.error(), 3);
      return;
    }
    std::vector<uint32_t> disks;
    for (const SourceInfo& s : *protect) disks.insert(disks.end(), s.disks.begin(), s.disks.end());
    // The volumes' information is asked of every disk, a failing one too: the panel opens at once, empty,
    // and takes the list when it comes.
    show_destination_rows({});
    set("side_panel", 6);
    beside(*disk_reads_, [this, disks]() -> std::function<void()> {
      std::vector<VolumeInfo> volumes;
      if (auto v = enumerate_volumes()) volumes = std::move(*v);
      auto rows = std::make_shared<std::vector<DestinationRow>>(destination_rows(volumes, disks));
      return [this, rows] {
        if (window()) show_destination_rows(std::move(*rows));
      };
    });
    return;
  }
  QPointer<Desktop> self(this);
  hooks_.pick_folder(window_, [self](std::optional<std::string> folder) {
    if (!self || !self->window() || !folder) return;
    self->choose_folder(std::move(*folder));
  });
}

void Desktop::show_destination_rows(std::vector<DestinationRow> rows) {
  dest_rows_ = std::move(rows);
  set("dest_selected", -1);
  auto* model = make_model(dest_rows_, this);
  replace_model("dest_rows", model);
  dest_model_ = model;
}

void Desktop::on_subfolder_changed() {
  if (!window()) return;
  const bool plain = plain_subfolder(get("dest_subfolder").toString()).has_value();
  set_text("dest_subfolder_problem", plain ? std::string() : std::string(kSubfolderRule));
}

void Desktop::choose_folder(std::string folder) {
  set_text("dest_path", folder);
  state_.with([&](DesktopFields& f) { f.destination = folder; });
  update_destination_check();
}

// A destination refused before any check could be made: a check still running answers for nothing now.
void Desktop::refuse_destination(const std::string& why) {
  ++check_serial_;
  set("dest_checking", false);
  set("dest_safe", false);
  set_text("dest_check_text", why);
}

void Desktop::on_confirm_destination() {
  if (!window()) return;
  const int selected = get("dest_selected").toInt();
  if (selected < 0) {
    show_toast("請先點一個磁碟區", 2);
    return;
  }
  if (!dest_model_ || get("dest_rows").value<QObject*>() != dest_model_.data() ||
      static_cast<size_t>(selected) >= dest_rows_.size()) {
    show_toast("磁碟區清單已經變了，請重新選一次", 2);
    return;
  }
  const DestinationRow& row = dest_rows_[static_cast<size_t>(selected)];
  if (!row.selectable) {
    show_toast("這個磁碟區位於掃描來源的磁碟上，救回的檔案不能寫到那裡，請選另一個磁碟區。", 2);
    return;
  }
  const auto name = plain_subfolder(get("dest_subfolder").toString());
  if (!name) {
    show_toast(std::string(kSubfolderRule), 2);
    return;
  }
  std::string folder = row.root;
  if (!name->empty()) {
    if (!folder.empty() && folder.back() != '\\') folder.push_back('\\');
    folder += *name;
  }
  const auto source = state_.with([](DesktopFields& f) { return f.scan_source; });
  if (!source) {
    // Without a scan nothing is made yet: the restore makes the folder after checking it against its source.
    set_text("dest_path", folder);
    state_.with([&](DesktopFields& f) { f.destination = folder; });
    update_destination_check();
    set("side_panel", 0);
    return;
  }
  // One confirmation at a time: the panel stays open, saying it checks, until this one has answered.
  if (confirming_) return;
  const auto protect = protected_sources();
  if (!protect) {
    const std::string why = fmt_core_error(CoreError::unsafe_destination(protect.error()));
    refuse_destination(why);
    show_toast(why, 3);
    return;
  }
  confirming_ = true;
  const uint64_t serial = ++check_serial_;
  set("dest_safe", false);
  set_text("dest_check_text", kCheckingDestination);
  set("dest_checking", true);
  const std::vector<SourceInfo> others = *protect;
  const SourceInfo scanned = source_info_of(*source);
  const uint64_t required = model_->selected_total_size();
  beside(*destination_checks_, [=, this]() -> std::function<void()> {
    // The place is judged before anything is made there: a folder made first would already be a write to
    // the disk being rescued when the check then refuses it.
    auto verdict =
        std::make_shared<Result<DestinationCheck>>(check_restore_place(folder, scanned, others, required));
    std::optional<std::string> not_made;
    if (*verdict && (*verdict)->allowed) {
      // Made through the same confirmed walk a restore writes through: never beyond a link or a mount.
      if (auto made = open_write_root(folder, **verdict, with_disks_of(scanned, others)); !made)
        not_made = fmt_core_error(made.error());
    }
    return [=, this] {
      confirming_ = false;
      if (!window()) return;
      if (!*verdict || !(*verdict)->allowed) {
        const std::string why = *verdict ? (*verdict)->reason : fmt_core_error(verdict->error());
        if (serial == check_serial_) {
          set("dest_checking", false);
          set("dest_safe", false);
          set_text("dest_check_text", why);
        }
        show_toast(why, 3);
        return;
      }
      if (not_made) {
        show_toast("建立資料夾失敗：" + *not_made, 3);
        // The destination stays as it was, and what is said of it is asked again.
        if (serial == check_serial_) {
          set("dest_checking", false);
          set_text("dest_check_text", "");
        }
        update_destination_check();
        return;
      }
      set_text("dest_path", folder);
      state_.with([&](DesktopFields& f) { f.destination = folder; });
      // The verdict just made is the check of this place for this selection; a newer selection asks again.
      if (serial == check_serial_)
        show_destination_verdict(*verdict);
      else
        update_destination_check();
      set("side_panel", 0);
    };
  });
}

void Desktop::update_destination_check() {
  const auto destination = state_.with([](DesktopFields& f) { return f.destination; });
  if (!destination) return;
  const auto source = state_.with([](DesktopFields& f) { return f.scan_source; });
  if (!source) return;
  // A table of jobs that cannot be read tells nothing of what other jobs read: no place is judged safe.
  const auto protect = protected_sources();
  if (!protect) {
    refuse_destination(fmt_core_error(CoreError::unsafe_destination(protect.error())));
    return;
  }
  // The check reads the disks (the source's identity among them), which a failing disk answers late: it is
  // made beside the window, which says meanwhile that it checks; only the newest check's verdict is shown.
  const uint64_t serial = ++check_serial_;
  set("dest_safe", false);
  set_text("dest_check_text", kCheckingDestination);
  set("dest_checking", true);
  beside(
      *destination_checks_,
      [this, serial, folder = *destination, scanned = source_info_of(*source), others = *protect,
       required = model_->selected_total_size()]() -> std::function<void()> {
        // As the restore's start would judge it: a folder another job writes into is no safe place.
        auto verdict = std::make_shared<Result<DestinationCheck>>(
            check_restore_place(folder, scanned, others, required));
        return [this, serial, verdict] {
          if (serial == check_serial_) show_destination_verdict(*verdict);
        };
      },
      /*superseding=*/true);
}

void Desktop::show_destination_verdict(const Result<DestinationCheck>& verdict) {
  if (!window()) return;
  set("dest_checking", false);
  if (!verdict) {
    set("dest_safe", false);
    set_text("dest_check_text", fmt_core_error(verdict.error()));
    return;
  }
  std::string text = verdict->allowed
                         ? "目的地安全：" + verdict->destination_root + " 與來源磁碟無重疊，可用空間 " +
                               size_text(verdict->free_bytes, FrontEnd::Native) + "。"
                         : verdict->reason;
  for (const std::string& w : verdict->warnings) text += "\n注意：" + w;
  set("dest_safe", verdict->allowed);
  set_text("dest_check_text", text);
}

void Desktop::on_start_restore() {
  if (!window()) return;
  // One restore at a time: a second press must not start the same files again.
  if (restore_starting_ || state_.with([](DesktopFields& f) { return job_running(f.restore_job); })) {
    show_toast("已有還原工作進行中", 2);
    return;
  }
  if (model_->selected_count() == 0) {
    show_toast("請先勾選要還原的檔案", 2);
    return;
  }
  const auto destination = state_.with([](DesktopFields& f) { return f.destination; });
  if (!destination) {
    show_toast("請先選擇儲存位置", 2);
    return;
  }
  const auto source = state_.with([](DesktopFields& f) { return f.scan_source; });
  if (!source) {
    show_toast("沒有掃描來源資訊", 3);
    return;
  }
  // Copying the checked records out of the index and checking the destination take a while with millions
  // of them: the view worker does both and starts the job; the window only waits for its answer.
  RestoreRequest request;
  request.index = model_->result_index();
  request.selection = model_->selection();
  request.source = source_info_of(*source);
  request.disk_index = source->disk_index;
  request.start_offset = source->start_offset;
  request.options.destination = *destination;
  request.options.preserve_structure = true;
  request.options.collision = CollisionPolicy::Rename;
  request.options.min_confidence = 0;
  const auto protect = protected_sources();
  if (!protect) {
    show_toast(fmt_core_error(CoreError::unsafe_destination(protect.error())), 3);
    return;
  }
  request.protected_sources = *protect;
  restore_starting_ = true;
  restore_abort_ = request.abort;
  // The bar and the notes belong to the new restore from now on, not from the next poll.
  set("restoring", true);
  set("restore_percent", 0.0f);
  set_text("restore_status", "準備還原…");
  set_text("restore_summary", "");
  worker_->submit(std::move(request));
}

void Desktop::apply_restore_start(RestoreStart start) {
  restore_starting_ = false;
  const bool aborted = restore_abort_ && restore_abort_->load();
  restore_abort_.reset();
  if (!window()) return;
  if (!start.job) {
    // Aborted before the job began: nothing was started, and the window says so as of a cancelled job.
    const std::string text = "已取消 — 已完成 0 / " + std::to_string(start.count);
    set("restoring", false);
    set_text("restore_status", text);
    show_toast(text, 1);
    return;
  }
  Result<RestoreJob>& job = *start.job;
  if (!job) {
    // The card tells this attempt, refused and why, not the last run; a place refused at the start is no
    // safe one, whatever the check said before (a job of another program may have begun writing there).
    const std::string why = fmt_core_error(job.error());
    set("restoring", false);
    set_text("restore_summary", "未開始還原：" + why);
    if (job.error().kind() == CoreError::Kind::UnsafeDestination) {
      ++check_serial_;  // the start's own verdict is newer than a check still running
      set("dest_checking", false);
      set("dest_safe", false);
      set_text("dest_check_text", job.error().text());
    }
    show_toast(why, 3);
    return;
  }
  // An abort that came after the worker's last look stops the job now.
  if (aborted) job->cancel();
  for (const std::string& w : job->verdict().warnings) show_toast(w, 2);
  std::optional<RestoreJob> old;
  state_.with([&](DesktopFields& f) {
    old.swap(f.restore_job);
    f.restore_job.emplace(std::move(*job));
  });
  old.reset();
  if (!aborted) show_toast("開始還原 " + std::to_string(start.count) + " 個檔案", 1);
}

void Desktop::on_abort_restore() {
  if (!window()) return;
  if (restore_abort_) restore_abort_->store(true);
  state_.with([](DesktopFields& f) {
    if (f.restore_job) f.restore_job->cancel();
  });
  show_toast("正在中止還原…", 2);
}

}  // namespace velmora::desktop
