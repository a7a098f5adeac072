// The object the page reaches over the web channel: it carries named commands to the command layer and
// the native dialog and open-path operations to Qt, enforcing the window's permission set. Every call is
// answered once, later, through the `replied` signal on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "config.h"

namespace velmora::shell {

// Hands a command to the command layer: false when the name is not a command (the reply is then never
// called); otherwise `reply(ok, json)` is called exactly once, on any thread.
using CommandReply = std::function<void(bool ok, std::string json)>;
using CommandSink =
    std::function<bool(std::string_view name, const nlohmann::json& args, CommandReply reply)>;

class Bridge : public QObject {
  Q_OBJECT
 public:
  Bridge(CommandSink commands, QString window_label, PermissionSet permissions, QWidget* dialog_parent,
         QObject* parent = nullptr);
  ~Bridge() override;

  // A named command with its arguments as JSON text.
  Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& args_json);
  // A shell or facility operation (see op::) with its arguments as JSON text.
  Q_INVOKABLE void facility(const QString& id, const QString& operation, const QString& args_json);

 signals:
  // ok: the call resolves with `json`; otherwise it rejects with it.
  void replied(const QString& id, bool ok, const QString& json);

 private:
  struct Outbox;

  void answer(const QString& id, bool ok, const std::string& json);
  void open_dialog(const QString& id, const nlohmann::json& args, bool save);
  void message_box(const QString& id, const nlohmann::json& args);
  void reveal(const QString& id, const nlohmann::json& args);

  CommandSink commands_;
  QString window_label_;
  PermissionSet permissions_;
  QPointer<QWidget> dialog_parent_;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace velmora::shell
