/*
 * Finds the function behind a command name and answers the call, on the calling thread or from a
 * pool worker. The command table is fixed at compile time and indexed by name length, so a lookup
 * compares few names. Both routes end in one shared routine that turns a result, an argument
 * error, a core error or an exception into a single reply. Queued calls use the dispatcher's state
 * and host, so the pool must end before those do.
 */
#include "commands/dispatcher.h"

#include <array>
#include <cstring>
#include <exception>

#include "commands/commands.h"
#include "commands/json_writer.h"
#include "commands/task_pool.h"

namespace velmora::app {

namespace {

// An InPlace body holds up the caller until it has replied; a Task body is queued, so its reply
// may come before or after dispatch returns.
enum class Runs { InPlace, Task };

struct Command {
  std::string_view name;
  Runs runs;
  Answer (*body)(const CommandCall&);
};

// The size is written out: a 32nd entry does not compile, and a missing one leaves an empty name
// that names_fit rejects.
constexpr std::array<Command, 31> kCommands = {{
    {"system_status", Runs::Task, system_status},
    {"list_volumes", Runs::Task, list_volumes},
    {"list_disks", Runs::Task, list_disks},
    {"disk_detail", Runs::Task, disk_detail},
    {"start_scan", Runs::Task, start_scan},
    {"pause_scan", Runs::InPlace, pause_scan},
    {"cancel_scan", Runs::InPlace, cancel_scan},
    {"scan_progress", Runs::InPlace, scan_progress},
    {"set_view", Runs::Task, set_view},
    {"query_files", Runs::Task, query_files},
    {"view_window", Runs::Task, view_window},
    {"view_all_ids", Runs::Task, view_all_ids},
    {"category_stats", Runs::Task, category_stats},
    {"tree_children", Runs::Task, tree_children},
    {"preview_hex", Runs::Task, preview_hex},
    {"check_destination", Runs::Task, check_destination},
    {"recover_files", Runs::Task, recover_files},
    {"recover_progress", Runs::InPlace, recover_progress},
    {"recover_results", Runs::InPlace, recover_results},
    {"cancel_recover", Runs::InPlace, cancel_recover},
    {"start_imaging", Runs::Task, start_imaging},
    {"image_progress", Runs::InPlace, image_progress},
    {"image_bad_regions", Runs::InPlace, image_bad_regions},
    {"cancel_imaging", Runs::InPlace, cancel_imaging},
    {"rescue_media_status", Runs::Task, rescue_media_status},
    {"rescue_media_payloads", Runs::Task, rescue_media_payloads},
    {"start_rescue_media", Runs::Task, start_rescue_media},
    {"rescue_media_progress", Runs::InPlace, rescue_media_progress},
    {"cancel_rescue_media", Runs::InPlace, cancel_rescue_media},
    {"startup_tab_name", Runs::InPlace, startup_tab_name},
    {"request_elevation", Runs::InPlace, request_elevation},
}};

constexpr size_t kShortestName = 8;
constexpr size_t kLongestName = 21;

// The commands grouped by the length of their names, so that a name is compared only with names as long.
struct ByLength {
  // Unused slots hold 0, which is also the index of system_status, so read only the first count[n]
  // entries of row n.
  std::array<std::array<uint8_t, kCommands.size()>, kLongestName + 1> members{};
  std::array<uint8_t, kLongestName + 1> count{};
};

constexpr ByLength group_by_length() {
  ByLength g;
  for (size_t i = 0; i < kCommands.size(); ++i) {
    const size_t n = kCommands[i].name.size();
    // For example, list_disks, start_scan and pause_scan have 10 characters, so row 10 becomes 2,
    // 4, 5 and count[10] ends at 3.
    g.members[n][g.count[n]++] = static_cast<uint8_t>(i);
  }
  return g;
}

constexpr ByLength kByLength = group_by_length();

constexpr bool names_fit() {
  for (const auto& c : kCommands)
    if (c.name.size() < kShortestName || c.name.size() > kLongestName) return false;
  return true;
}
static_assert(names_fit(), "every command name is between the shortest and the longest length");

const Command* find_command(std::string_view name) {
  // Must come first: n indexes arrays whose last row is 21, and a caller's name may have any
  // length.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  const size_t n = name.size();
  for (size_t k = 0; k < kByLength.count[n]; ++k) {
    const Command& c = kCommands[kByLength.members[n][k]];
    // Both names are n bytes long here, so neither is read past its end; case matters, and a NUL
    // is compared like any other byte.
    if (std::memcmp(c.name.data(), name.data(), n) == 0) return &c;
  }
  return nullptr;
}

// Runs the body and answers the call once, whatever the body does.
void run_and_reply(const Command& command, const CommandCall& call, const Reply& reply) {
  bool ok = false;
  std::string text;
  try {
    Answer answer = command.body(call);
    if (auto* result = std::get_if<JsonText>(&answer)) {
      ok = true;
      text = std::move(result->text);
    } else if (auto* bad = std::get_if<ArgError>(&answer)) {
      text = json_string(bad->text);
    } else {
      text = write_error_object(std::get<CoreError>(answer));
    }
  } catch (const std::exception& e) {
    // A body that gives up on an exception (memory exhausted) still answers, as a failure of its own.
    text = write_error_object(CoreError::other(std::string("命令執行失敗: ") + e.what()));
  } catch (...) {
    text = write_error_object(CoreError::other("命令執行失敗"));
  }
  // Outside the try, so that an exception thrown by the reply itself cannot lead to a second
  // answer. An empty reply is skipped.
  if (reply) reply(ok, std::move(text));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, ShellHost host)
    : state_(std::move(state)), host_(std::move(host)), pool_(std::make_unique<TaskPool>()) {}

// Queued tasks hold a bare `this`; ending the pool here keeps state_ and host_ alive for them.
Dispatcher::~Dispatcher() { pool_.reset(); }

bool Dispatcher::dispatch(std::string_view name, const nlohmann::json& args, Reply reply) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  if (command->runs == Runs::InPlace) {
    run_and_reply(*command, CommandCall{*state_, host_, command->name, args}, reply);
    return true;
  }
  // The task owns its call: a copy of the arguments and the reply; the command's name is the table's.
  pool_->post([this, command, args = args, reply = std::move(reply)]() {
    run_and_reply(*command, CommandCall{*state_, host_, command->name, args}, reply);
  });
  return true;
}

}  // namespace velmora::app
