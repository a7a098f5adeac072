// A few commands answered as the real command layer answers them: enough to exercise the shell's call
// path from the page (a task answered on another thread, a quick command answered in the call, an
// argument error, a command failure, the start arguments and the exit request).
#include <thread>

#include "commands/dispatcher.h"
#include "disk/elevation.h"
#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "platform/platform.h"

namespace velmora::app {

namespace {

using nlohmann::json;

// dump turns the text into a quoted, escaped JSON string, the form Reply wants for argument
// errors.
std::string argument_missing(std::string_view command, std::string_view key) {
  return json("command " + std::string(command) + " missing required key " + std::string(key)).dump();
}

// Gathers everything anew on each call. A failed volume listing shows as a count of 0, and
// canAccessDisks repeats the elevation result without trying a disk. Version 10, 0 and build 22000
// would read "Windows 10.0 (build 22000)".
json system_status() {
  const bool elevated = is_process_elevated();
  const auto os = platform::os_version();
  auto volumes = enumerate_volumes();
  return {
      {"elevated", elevated},
      {"osVersion", "Windows " + std::to_string(os.major) + "." + std::to_string(os.minor) + " (build " +
                        std::to_string(os.build) + ")"},
      {"appVersion", "1.0.0"},
      {"diskCount", list_physical_disks(false).size()},
      {"volumeCount", volumes ? volumes->size() : 0},
      {"canAccessDisks", elevated},
      {"hint", elevated ? "已取得管理員權限，所有功能可用"
                        : "目前以一般權限執行。掃描、S.M.A.R.T. 與映像功能需要管理員權限。"},
  };
}

// The first --tab decides: "--tab scan" gives "scan", while an unlisted name or a --tab at the end
// gives JSON null, even if another --tab follows.
json startup_tab_name(const std::vector<std::string>& arguments) {
  static const char* const kSections[] = {"dashboard", "devices",      "scan",    "recovery",
                                          "cloning",   "rescue-media", "settings"};
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--tab") continue;
    if (i + 1 == arguments.size()) return nullptr;
    for (const char* s : kSections)
      if (arguments[i + 1] == s) return s;
    return nullptr;
  }
  return nullptr;
}

json idle_scan_status() {
  return {{"phase", "idle"},  {"percent", 0.0},    {"bytesDone", 0},    {"bytesTotal", 0},
          {"filesFound", 0},  {"deletedFound", 0}, {"current", ""},     {"speedMbps", 0.0},
          {"etaSeconds", 0},  {"elapsedSeconds", 0}, {"badSectors", 0}, {"error", nullptr}};
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, ShellHost host)
    : state_(std::move(state)), host_(std::move(host)) {}

// Each known name replies once and returns true, also when the reply is a failure; false means
// only that the name is unknown.
bool Dispatcher::dispatch(std::string_view name, const json& args, Reply reply) {
  // The thread's lambda owns the reply and uses no member, so it does not depend on this call or
  // the dispatcher.
  if (name == "system_status") {
    // A task: answered later, from a thread of its own.
    std::thread([reply = std::move(reply)] { reply(true, system_status().dump()); }).detach();
    return true;
  }
  if (name == "scan_progress") {
    reply(true, idle_scan_status().dump());
    return true;
  }
  if (name == "pause_scan") {
    // contains is also false when args is not an object. It must come first, since indexing a
    // const json needs an existing key.
    if (!args.contains("paused")) {
      reply(false, argument_missing(name, "paused"));
      return true;
    }
    if (!args["paused"].is_boolean()) {
      reply(false, json("invalid args `paused` for command `pause_scan`: invalid type: expected a boolean").dump());
      return true;
    }
    // Valid arguments still end in a command failure, as no scan runs here; cancel_scan succeeds
    // in the same state.
    reply(false, json({{"code", 0}, {"message", "沒有進行中的掃描"}}).dump());
    return true;
  }
  if (name == "cancel_scan") {
    reply(true, "null");
    return true;
  }
  if (name == "startup_tab_name") {
    reply(true, startup_tab_name(host_.start_arguments).dump());
    return true;
  }
  if (name == "request_elevation") {
    auto started = relaunch_elevated();
    if (!started) {
      const auto& e = started.error();
      // AdminRequired is reported as 5 whatever code the error holds; other kinds keep their own.
      const uint32_t code = e.kind() == CoreError::Kind::AdminRequired ? 5 : e.code();
      reply(false, json({{"code", code}, {"message", e.display()}}).dump());
      return true;
    }
    reply(true, "null");
    // The reply goes out before the exit is requested, so the page's call is settled first.
    host_.request_exit(0);
    return true;
  }
  return false;
}

}  // namespace velmora::app
