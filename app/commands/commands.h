// What every command shares: the call as a command body sees it, the answer it gives, the error object a
// failure is answered with, the two fixed errors, and the bodies of the commands by group.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "commands/app_state.h"
#include "commands/arg_reader.h"
#include "commands/dispatcher.h"
#include "error/core_error.h"

namespace velmora::app {

// The JSON text of a command's result.
struct JsonText {
  std::string text;
};
inline JsonText json_null() { return JsonText{"null"}; }

// A command's outcome: its result, an argument it could not read (its body did not run), or its failure.
using Answer = std::variant<JsonText, ArgError, CoreError>;

// One call as the command's body sees it.
struct CommandCall {
  AppState& state;
  const ShellHost& host;
  std::string_view name;
  const nlohmann::json& args;

  CallArgs arguments() const { return CallArgs(name, args); }
};

// {"code":..,"message":..}: the Windows code of a Win32 or BadSector error, 5 for AdminRequired, 0 for every
// other kind; the message is the error's display text.
std::string write_error_object(const CoreError& e);

// The fixed errors of the commands that need a scan and the source it reads.
CoreError no_scan_error();
CoreError no_scan_source_error();

// The result index of the scan in the slot (running or ended) with its source, or `no_scan_error`.
Result<CurrentScan> scan_index_or_error(AppState& state);

// System and disks.
Answer system_status(const CommandCall& call);
Answer list_volumes(const CommandCall& call);
Answer list_disks(const CommandCall& call);
Answer disk_detail(const CommandCall& call);
// Scan.
Answer start_scan(const CommandCall& call);
Answer pause_scan(const CommandCall& call);
Answer cancel_scan(const CommandCall& call);
// Results.
Answer set_view(const CommandCall& call);
Answer query_files(const CommandCall& call);
Answer view_window(const CommandCall& call);
Answer view_all_ids(const CommandCall& call);
Answer category_stats(const CommandCall& call);
Answer tree_children(const CommandCall& call);
// Preview.
Answer preview_hex(const CommandCall& call);
// Destination and restore.
Answer check_destination(const CommandCall& call);
Answer recover_files(const CommandCall& call);
Answer recover_progress(const CommandCall& call);
Answer cancel_recover(const CommandCall& call);
// Imaging.
Answer start_imaging(const CommandCall& call);
Answer image_progress(const CommandCall& call);
Answer image_bad_regions(const CommandCall& call);
Answer cancel_imaging(const CommandCall& call);
// Rescue media.
Answer rescue_media_status(const CommandCall& call);
Answer rescue_media_payloads(const CommandCall& call);
Answer start_rescue_media(const CommandCall& call);
Answer rescue_media_progress(const CommandCall& call);
// The dispatcher's own.
Answer scan_progress(const CommandCall& call);
Answer recover_results(const CommandCall& call);
Answer cancel_rescue_media(const CommandCall& call);
Answer startup_tab_name(const CommandCall& call);
Answer request_elevation(const CommandCall& call);

}  // namespace velmora::app
