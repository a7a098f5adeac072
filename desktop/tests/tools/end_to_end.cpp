// velmora-native as the program runs it (its own start-up, window, desktop and end), walked from the outside
// through the window's callbacks the way a person goes: the source list, a quick scan of volume C:, the
// results, the named files checked, one previewed in the hex view, a volume chosen in the save-location
// section with a subfolder, the restore, and the window closed. At every step the X screen is photographed,
// and what the window showed is written to a report of "key=value" lines for the test to check:
//   end_to_end REPORT SHOT_PREFIX PREVIEW_NAME VOLUME_ROOT SUBFOLDER NAME...
// Run it in the rescue environment (VELMORA_RESCUE_DESKTOP=1, where the save location is the program's own)
// on the machine VELMORA_MACHINE names, under an X server (tools/xvfb_run.sh). Each step has a deadline; a
// step that does not come writes "error=..." and ends the program with status 1.
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop.h"
#include "file_list_model.h"
#include "list_models.h"
#include "startup.h"

using namespace velmora::desktop;

namespace {

struct Options {
  std::string report, shot_prefix, preview, volume_root, subfolder;
  std::vector<std::string> names;
};

bool g_failed = false;

class Walk : public QObject {
  Q_OBJECT

 public:
  struct Step {
    const char* what;             // what the step waits for, as told in an error
    std::function<bool()> ready;  // the window shows it
    const char* shot;             // the photograph taken then, or none
    std::function<void()> act;    // what is done next
  };

  Walk(QQuickWindow& window, Desktop& desktop, Options options)
      : QObject(&window),
        window_(window),
        desktop_(desktop),
        options_(std::move(options)),
        report_(options_.report, std::ios::trunc) {
    connect(&window_, &QQuickWindow::frameSwapped, this, [this] { ++frames_; });
    connect(&window_, SIGNAL(toast_serialChanged()), this, SLOT(toast_shown()));
    steps_ = plan();
    tick_.setInterval(50);
    connect(&tick_, &QTimer::timeout, this, [this] { advance(); });
    since_.start();
    tick_.start();
  }

 public slots:
  void toast_shown() {
    const QString text = window_.property("toast_text").toString();
    if (!text.isEmpty())
      put("toast", utf8(text) + " | " + std::to_string(window_.property("toast_kind").toInt()));
  }

 private:
  QVariant prop(const char* name) const { return window_.property(name); }
  std::string text(const char* name) const { return utf8(prop(name).toString()); }
  void raise(const char* callback) { QMetaObject::invokeMethod(&window_, callback); }
  void raise(const char* callback, const QString& arg) {
    QMetaObject::invokeMethod(&window_, callback, Q_ARG(QString, arg));
  }
  void raise(const char* callback, int arg) {
    QMetaObject::invokeMethod(&window_, callback, Q_ARG(int, arg));
  }
  RowListModel* list(const char* name) const {
    return qobject_cast<RowListModel*>(prop(name).value<QObject*>());
  }
  int count(const char* name) const {
    const RowListModel* m = list(name);
    return m ? m->count() : 0;
  }
  void put(const std::string& key, const std::string& value) {
    report_ << key << '=' << value << '\n';
    report_.flush();
  }
  void put_text(const char* name) { put(name, text(name)); }
  void put_rows(const char* key, const char* list_name, std::initializer_list<const char*> roles) {
    const RowListModel* m = list(list_name);
    for (int row = 0; m && row < m->count(); ++row) {
      std::string line;
      for (const char* role : roles) {
        if (!line.empty()) line += " | ";
        line += utf8(m->value(row, role).toString());
      }
      put(key, line);
    }
  }
  void fail(const std::string& why) {
    put("error", why);
    g_failed = true;
    tick_.stop();
    window_.close();
  }

  // The rows of the results list named `name`, by id.
  std::vector<int> ids_named(const std::string& name) const {
    std::vector<int> ids;
    FileListModel& files = desktop_.file_model();
    for (int row = 0; row < files.count(); ++row) {
      const QVariantMap r = files.get(row);
      if (utf8(r.value(QStringLiteral("name")).toString()) == name) ids.push_back(r.value("id").toInt());
    }
    return ids;
  }

  bool restore_done() const {
    return !desktop_.restore_starting() &&
           desktop_.state().with([](DesktopFields& f) { return !f.restore_job.has_value(); });
  }

  std::vector<Step> plan() {
    std::vector<Step> s;
    s.push_back({"the source list",
                 [this] { return count("source_rows") > 0 && prop("current_page").toInt() == 0; },
                 "1-sources",
                 [this] {
                   put_rows("source", "source_rows", {"id", "title", "subtitle"});
                   raise("select_source", QStringLiteral("volume:C:"));
                   window_.setProperty("scan_mode", 0);
                   raise("begin_scan");
                 }});
    s.push_back({"the running scan",
                 [this] { return prop("current_page").toInt() == 1 && prop("scanning").toBool(); }, "2-scan",
                 [] {}});
    // A finished scan opens its results itself.
    s.push_back({"the scan's end",
                 [this] { return prop("scan_finished").toBool() && prop("current_page").toInt() == 2; },
                 nullptr,
                 [this] {
                   put_text("source_id");
                   put_text("scan_phase");
                   put_text("scan_status");
                   put_text("found_text");
                   put_text("deleted_found_text");
                   put_text("bad_sectors_text");
                 }});
    s.push_back({"the results",
                 [this] { return prop("current_page").toInt() == 2 && desktop_.view_settled(); }, nullptr,
                 [this] {
                   put_text("result_count_text");
                   for (const std::string& name : options_.names) {
                     const std::vector<int> ids = ids_named(name);
                     if (ids.size() != 1)
                       return fail(name + " is listed " + std::to_string(ids.size()) + " times");
                     raise("toggle_file", ids[0]);
                   }
                   const std::vector<int> preview = ids_named(options_.preview);
                   if (preview.size() != 1) return fail(options_.preview + " is not listed once");
                   preview_id_ = preview[0];
                   raise("show_file_details", preview_id_);
                 }});
    s.push_back({"the checked files",
                 [this] {
                   return desktop_.view_settled() &&
                          prop("selected_count_text").toString() == QString::number(options_.names.size()) &&
                          prop("has_file_details").toBool();
                 },
                 "3-results",
                 [this] {
                   put_text("selected_count_text");
                   put_text("selected_size_text");
                   put_text("detail_name");
                   put_text("detail_path");
                   raise("show_hex", preview_id_);
                 }});
    s.push_back({"the hex view", [this] { return prop("side_panel").toInt() == 4 && count("hex_lines") > 1; },
                 "4-hex",
                 [this] {
                   put_text("hex_title");
                   put_text("hex_info");
                   put_text("hex_verdict");
                   put_rows("hex_line", "hex_lines", {"display"});
                   raise("close_panel");
                   raise("choose_destination");
                 }});
    s.push_back({"the save-location section",
                 [this] { return prop("side_panel").toInt() == 6 && count("dest_rows") > 0; }, nullptr,
                 [this] {
                   put_rows("dest_row", "dest_rows", {"root", "title", "tag", "selectable"});
                   const RowListModel* rows = list("dest_rows");
                   int chosen = -1;
                   for (int row = 0; row < rows->count(); ++row)
                     if (utf8(rows->value(row, "root").toString()) == options_.volume_root) chosen = row;
                   if (chosen < 0) return fail(options_.volume_root + " is not a destination");
                   // What a click on the row and typing into the subfolder field write.
                   window_.setProperty("dest_selected", chosen);
                   window_.setProperty("dest_subfolder", qtext(options_.subfolder));
                 }});
    s.push_back({"the chosen volume and subfolder",
                 [this] {
                   return prop("dest_selected").toInt() >= 0 &&
                          text("dest_subfolder") == options_.subfolder &&
                          text("dest_subfolder_problem").empty();
                 },
                 "5-save-location", [this] { raise("confirm_destination"); }});
    s.push_back({"the destination's verdict",
                 [this] { return prop("side_panel").toInt() == 0 && text("dest_path") != "尚未選擇"; },
                 "6-destination",
                 [this] {
                   put_text("dest_path");
                   put("dest_safe", prop("dest_safe").toBool() ? "true" : "false");
                   put_text("dest_check_text");
                   raise("start_restore");
                 }});
    s.push_back(
        {"the restore's end",
         [this] { return restore_done() && !prop("restoring").toBool() && !text("restore_status").empty(); },
         "7-restored",
         [this] {
           put_text("restore_status");
           put_text("restore_summary");
           put("restore_percent", std::to_string(prop("restore_percent").toDouble()));
           put("done", "1");
           window_.close();
         }});
    return s;
  }

  void advance() {
    if (next_ >= steps_.size()) return;
    const Step& step = steps_[next_];
    if (since_.elapsed() > kStepMs)
      return fail("no " + std::string(step.what) + " within " + std::to_string(kStepMs / 1000) + " s");
    if (!step.ready()) {
      ready_at_ = -1;
      settled_frames_ = -1;
      return;
    }
    // The photograph shows the window at rest: once the short animations (bars, panels) have had their
    // time, a frame is asked for, and the photograph is taken when it has been drawn.
    if (ready_at_ < 0) ready_at_ = since_.elapsed();
    if (step.shot) {
      if (since_.elapsed() - ready_at_ < kSettleMs) return;
      if (settled_frames_ < 0) {
        settled_frames_ = frames_;
        window_.update();
        return;
      }
      if (frames_ <= settled_frames_) return;
    }
    if (step.shot) {
      const std::string path = options_.shot_prefix + step.shot + ".png";
      const std::string command = "import -window root '" + path + "'";
      if (std::system(command.c_str()) != 0) return fail("no photograph " + path);
      put("shot", path);
    }
    ++next_;
    ready_at_ = -1;
    settled_frames_ = -1;
    since_.restart();
    step.act();
  }

  // A deadline only a hang reaches.
  static constexpr qint64 kStepMs = 120000;
  // The window's animations last at most 200 ms; the endless ones (the scanning bar) are not waited for.
  static constexpr qint64 kSettleMs = 250;

  QQuickWindow& window_;
  Desktop& desktop_;
  Options options_;
  std::ofstream report_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  QTimer tick_;
  QElapsedTimer since_;
  qint64 ready_at_ = -1;
  int frames_ = 0;
  int settled_frames_ = -1;
  int preview_id_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: end_to_end REPORT SHOT_PREFIX PREVIEW_NAME VOLUME_ROOT SUBFOLDER NAME...\n");
    return 2;
  }
  Options options{argv[1], argv[2], argv[3], argv[4], argv[5], {}};
  for (int i = 6; i < argc; ++i) options.names.emplace_back(argv[i]);
  // The toolkit sees the program's name only.
  int qt_argc = 1;
  const int status = desktop_main(qt_argc, argv, [&](QQuickWindow& window, Desktop& desktop) {
    new Walk(window, desktop, std::move(options));
  });
  return g_failed ? 1 : status;
}

#include "end_to_end.moc"
