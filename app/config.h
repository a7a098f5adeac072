// The application configuration the shell is built from: identity, the window, the security policy, the
// window's permission set, the page API script, the icon and the embedded asset store. Built once, on a
// thread of its own, before the shell exists; read-only afterwards.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QString>

#include "asset_store.h"
#include "security_policy.h"

namespace velmora::shell {

struct Identity {
  QString product_name = QStringLiteral("Velmora");
  QString version = QStringLiteral("1.0.0");
  QString identifier = QStringLiteral("com.velmora.app");
  QString description = QStringLiteral("Velmora — 主程式（WebView 介面）");
};

struct WindowConfig {
  QString label = QStringLiteral("main");
  QString title = QStringLiteral("Velmora — Enterprise Recovery Suite");
  QString page = QStringLiteral("index.html");
  int width = 1480, height = 940;
  int min_width = 1100, min_height = 700;
  bool centred = true;
  bool zoom_hotkeys = false;
  bool drag_drop_by_shell = true;  // a file dropped on the window is not opened as a page
};

// Which shell and facility operations a window may use. The program's own commands are not governed here.
struct PermissionSet {
  std::set<std::string> operations;
  bool allows(const std::string& operation) const { return operations.count(operation) != 0; }
};

// The shell and facility operations a page can ask for.
namespace op {
inline constexpr char kMessage[] = "dialog.message";
inline constexpr char kOpen[] = "dialog.open";
inline constexpr char kSave[] = "dialog.save";
inline constexpr char kOpenPath[] = "opener.open_path";
inline constexpr char kOpenUrl[] = "opener.open_url";
inline constexpr char kReveal[] = "opener.reveal_item_in_dir";
}  // namespace op

struct AppConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  SecurityPolicy policy;
  // Per window label.
  std::vector<std::pair<QString, PermissionSet>> permissions;
  // The page API object's script, placed inline before the page's own script and allowed by its digest.
  QByteArray page_api_script;
  QImage icon;  // null: the window gets no icon of its own
  std::shared_ptr<const AssetStore> assets;

  const WindowConfig* window(const QString& label) const;
  PermissionSet permissions_of(const QString& label) const;
};

// Builds the configuration; throws std::runtime_error when it cannot (an embedded file is missing, or the
// page API script does not match the digest computed when the program was built).
AppConfig generate_context();

// Runs generate_context on a thread with an 8 MiB stack and waits for it. On failure `error` holds the
// reason and nothing is returned.
std::unique_ptr<AppConfig> generate_context_on_own_thread(std::string& error);

}  // namespace velmora::shell
