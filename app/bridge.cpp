/*
 * Receives calls from the page, each tagged with an id, and sends the results back under that id.
 * Commands go to a sink supplied at construction, which may answer later and from another thread;
 * shell operations are checked against the permission set and then run here as Qt dialogs or
 * folder openings. Results and failures alike pass through a shared outbox that queues them on the
 * bridge's thread. Pending replies keep the outbox alive after the bridge is gone, so the
 * destructor has to clear its target. Dialogs are opened without blocking, and their answers come
 * from handlers that run once they finish.
 */
#include "bridge.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace velmora::shell {

using nlohmann::json;

namespace {

std::string text_of(const QString& s) { return s.toStdString(); }
QString qtext(const std::string& s) { return QString::fromStdString(s); }

// A JSON string value of `text`, as the shell's own failures are sent.
std::string plain(const std::string& text) { return json(text).dump(); }

// A missing key and a value of another type both read as the empty text, so a caller cannot tell
// them from a given "".
std::string optional_text(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: an absent key, null, 1 and "true" all read as false.
bool flag(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Carries answers from any thread to the GUI thread. The bridge detaches itself when it goes, so an
// answer that arrives after that (a command finishing during shut-down) is dropped.
struct Bridge::Outbox {
  std::mutex mutex;
  Bridge* target = nullptr;

  void post(const QString& id, bool ok, const QString& json) {
    // Held until the event is queued. The destructor takes the same lock, so the bridge cannot go
    // away between the test of `target` and the call on it. An event still waiting when the bridge
    // is destroyed is discarded by Qt, because `to` is its receiver.
    std::lock_guard lock(mutex);
    if (!target) return;
    Bridge* to = target;
    // Queued even on the GUI thread: the page always gets its answer from the event loop.
    QMetaObject::invokeMethod(
        to, [to, id, ok, json] { emit to->replied(id, ok, json); }, Qt::QueuedConnection);
  }
};

Bridge::Bridge(CommandSink commands, QString window_label, PermissionSet permissions, QWidget* dialog_parent,
               QObject* parent)
    : QObject(parent),
      commands_(std::move(commands)),
      window_label_(std::move(window_label)),
      permissions_(std::move(permissions)),
      dialog_parent_(dialog_parent),
      outbox_(std::make_shared<Outbox>()) {
  outbox_->target = this;
}

Bridge::~Bridge() {
  // Waits for a post already under way on another thread; later posts find a null target and
  // return.
  std::lock_guard lock(outbox_->mutex);
  outbox_->target = nullptr;
}

void Bridge::answer(const QString& id, bool ok, const std::string& json) {
  outbox_->post(id, ok, qtext(json));
}

void Bridge::invoke(const QString& id, const QString& name, const QString& args_json) {
  const std::string command = text_of(name);
  json args;
  try {
    // An empty text is a parse error and is refused; a call without arguments has to send "null"
    // or "{}".
    args = json::parse(text_of(args_json));
  } catch (const json::exception& e) {
    answer(id, false, plain("invalid args for command `" + command + "`: " + e.what()));
    return;
  }
  // Null stands for no arguments here. `facility` has no such step and refuses null as not an
  // object.
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    answer(id, false, plain("invalid args for command `" + command + "`: the arguments are not an object"));
    return;
  }
  // The command layer answers once; the guard also keeps a late second answer, or one given alongside
  // a refusal or an exception, from reaching the page.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The reply holds the outbox and not `this`, so it can still be called after the bridge is
  // destroyed.
  auto outbox = outbox_;
  CommandReply reply = [outbox, answered, id](bool ok, std::string text) {
    // `exchange` returns the old value, so when two threads reply at once exactly one sees false
    // and posts.
    if (answered->exchange(true)) return;
    outbox->post(id, ok, qtext(text));
  };
  bool taken = false;
  try {
    // `args` is a local passed by reference: a sink that goes on working after it returns needs
    // its own copy.
    taken = commands_(command, args, reply);
  } catch (const std::exception& e) {
    reply(false, plain("command " + command + " failed: " + e.what()));
    return;
  }
  if (!taken) reply(false, plain("Command " + command + " not found"));
}

void Bridge::facility(const QString& id, const QString& operation, const QString& args_json) {
  const std::string name = text_of(operation);
  static const std::set<std::string> known = {op::kMessage,  op::kOpen,    op::kSave,
                                              op::kOpenPath, op::kOpenUrl, op::kReveal};
  // Tested before the permission, so a misspelt name is reported as unknown and not as forbidden.
  if (!known.count(name)) {
    answer(id, false, plain("unknown shell operation " + name));
    return;
  }
  // Refused before anything of the operation runs.
  if (!permissions_.allows(name)) {
    answer(id, false, plain(name + " not allowed on window " + text_of(window_label_)));
    return;
  }
  json args;
  try {
    args = json::parse(text_of(args_json));
  } catch (const json::exception& e) {
    answer(id, false, plain("invalid args for " + name + ": " + e.what()));
    return;
  }
  if (!args.is_object()) {
    answer(id, false, plain("invalid args for " + name + ": the arguments are not an object"));
    return;
  }
  if (name == op::kOpen)
    open_dialog(id, args, false);
  else if (name == op::kSave)
    open_dialog(id, args, true);
  else if (name == op::kMessage)
    message_box(id, args);
  else if (name == op::kReveal)
    reveal(id, args);
  else
    answer(id, false, plain(name + " is not available"));
}

void Bridge::open_dialog(const QString& id, const json& args, bool save) {
  // Saving rules out both flags, and `directory` rules out `multiple`: with both set, one folder
  // is chosen.
  const bool directory = !save && flag(args, "directory");
  const bool multiple = !save && !directory && flag(args, "multiple");
  QString title = qtext(optional_text(args, "title"));
  if (title.isEmpty())
    title = save ? QStringLiteral("儲存") : directory ? QStringLiteral("選擇資料夾") : QStringLiteral("開啟");

  auto* dialog = new QFileDialog(dialog_parent_, title);
  if (save) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
  } else if (directory) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  QStringList filters;
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const json& f : *it) {
      if (!f.is_object()) continue;
      QStringList patterns;
      if (auto e = f.find("extensions"); e != f.end() && e->is_array())
        for (const json& ext : *e)
          if (ext.is_string()) patterns << QStringLiteral("*.") + qtext(ext.get<std::string>());
      // A filter left without a single text extension is dropped, as it would have no pattern to
      // match.
      if (patterns.isEmpty()) continue;
      // The name "Images" with "png" and "jpg" becomes "Images (*.png *.jpg)". Both values go into
      // one `arg` call, so a "%2" inside the name is not replaced.
      filters << QStringLiteral("%1 (%2)").arg(qtext(optional_text(f, "name")), patterns.join(u' '));
    }
  }
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  if (const QString start = qtext(optional_text(args, "defaultPath")); !start.isEmpty()) {
    const QFileInfo info(start);
    // An existing folder is opened itself. Any other path is split, whether or not the file
    // exists: "C:/a/b.img" opens "C:/a" with "b.img" filled in.
    if (info.isDir()) {
      dialog->setDirectory(start);
    } else {
      dialog->setDirectory(info.absolutePath());
      dialog->selectFile(info.fileName());
    }
  }
  // Passing `this` as the context ends the connection when the bridge is destroyed. The values are
  // captured by copy because this function has returned long before the dialog finishes.
  connect(dialog, &QDialog::finished, this, [this, dialog, id, multiple](int result) {
    // Stays null when the user cancels, which is still answered with ok true: a dismissed dialog
    // is a result, not a failure. An accepted one gives an array if `multiple` was in force, even
    // for one file, and otherwise a single text.
    json chosen = nullptr;
    if (result == QDialog::Accepted) {
      const QStringList files = dialog->selectedFiles();
      if (multiple) {
        chosen = json::array();
        for (const QString& f : files) chosen.push_back(text_of(QDir::toNativeSeparators(f)));
      } else if (!files.isEmpty()) {
        chosen = text_of(QDir::toNativeSeparators(files.front()));
      }
    }
    answer(id, true, chosen.dump());
    // Deferred because this handler runs inside a signal of the dialog; deleting it here would
    // destroy the sender during its own call.
    dialog->deleteLater();
  });
  // Returns at once, unlike `exec`, so no nested event loop runs inside a call from the page.
  dialog->open();
}

void Bridge::message_box(const QString& id, const json& args) {
  auto* box = new QMessageBox(dialog_parent_);
  QString title = qtext(optional_text(args, "title"));
  box->setWindowTitle(title.isEmpty() ? QStringLiteral("Velmora") : title);
  // The text may carry names read from a disk: never markup.
  box->setTextFormat(Qt::PlainText);
  box->setText(qtext(optional_text(args, "text")));
  const std::string kind = optional_text(args, "kind");
  box->setIcon(kind == "error"     ? QMessageBox::Critical
               : kind == "warning" ? QMessageBox::Warning
                                   : QMessageBox::Information);

  // Maps a button to the name the page gave it, which is what the answer carries. It is shared
  // with the finished handler, which runs after this function has returned.
  auto names = std::make_shared<std::map<QAbstractButton*, std::string>>();
  QPushButton* first_accept = nullptr;
  QPushButton* first_reject = nullptr;
  QPushButton* first = nullptr;
  if (auto it = args.find("buttons"); it != args.end() && it->is_array()) {
    for (const json& b : *it) {
      if (!b.is_object()) continue;
      const std::string name = optional_text(b, "name");
      std::string label = optional_text(b, "label");
      if (label.empty()) label = name;
      const bool accept = flag(b, "accept");
      QPushButton* button =
          box->addButton(qtext(label), accept ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
      (*names)[button] = name;
      if (!first) first = button;
      if (accept && !first_accept) first_accept = button;
      if (!accept && !first_reject) first_reject = button;
    }
  }
  if (!first) {
    // With no usable button in the arguments, one is added so that the box can be closed and has a
    // name to answer with.
    first = first_accept = box->addButton(QStringLiteral("確定"), QMessageBox::AcceptRole);
    (*names)[first] = "Ok";
  }
  // Enter takes the first accept button and Escape the first reject button; where a role is
  // absent, the first button stands in. With Cancel (reject) and Delete (accept), Enter gives
  // Delete and Escape gives Cancel.
  box->setDefaultButton(first_accept ? first_accept : first);
  QPushButton* escape = first_reject ? first_reject : first;
  box->setEscapeButton(escape);
  const std::string escape_name = (*names)[escape];
  connect(box, &QMessageBox::finished, this, [this, box, id, names, escape_name](int) {
    QAbstractButton* clicked = box->clickedButton();
    // A box closed without a known button is answered as if Escape had been pressed.
    auto it = clicked ? names->find(clicked) : names->end();
    answer(id, true, json(it != names->end() ? it->second : escape_name).dump());
    box->deleteLater();
  });
  box->open();
}

void Bridge::reveal(const QString& id, const json& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->is_array() || it->empty()) {
    answer(id, false, plain("invalid args for " + std::string(op::kReveal) + ": no paths"));
    return;
  }
  // Every path is checked before any folder is opened, so one bad path means nothing opens. A
  // failure in the second loop leaves the folders before it open.
  QStringList folders;
  for (const json& p : *it) {
    if (!p.is_string()) {
      answer(id, false, plain("invalid args for " + std::string(op::kReveal) + ": a path is not text"));
      return;
    }
    const QString path = QDir::fromNativeSeparators(qtext(p.get<std::string>()));
    const QFileInfo info(path);
    if (!info.isAbsolute() || !info.exists()) {
      answer(id, false, plain("path not found: " + p.get<std::string>()));
      return;
    }
    // This is the folder holding the entry, even if the entry is a folder itself: "C:/data/a.txt"
    // and "C:/data/sub" both give "C:/data", which is opened once.
    const QString folder = info.absolutePath();
    if (!folders.contains(folder)) folders << folder;
  }
  for (const QString& folder : folders) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
      answer(id, false, plain("could not open the folder " + text_of(QDir::toNativeSeparators(folder))));
      return;
    }
  }
  answer(id, true, "null");
}

}  // namespace velmora::shell
