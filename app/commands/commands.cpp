/*
 * Turns a command's failure into the error object it is answered with, and hands commands the
 * current scan or a fixed error when there is none.
 */
#include "commands/commands.h"

#include "commands/json_writer.h"

namespace velmora::app {

std::string write_error_object(const CoreError& e) {
  uint32_t code = 0;
  switch (e.kind()) {
    case CoreError::Kind::Win32:
    case CoreError::Kind::BadSector:
      code = e.code();
      break;
    case CoreError::Kind::AdminRequired:
      code = 5;
      break;
    default:
      code = 0;
  }
  JsonWriter w(64);
  w.begin_object().field("code", code).field("message", fmt_core_error(e)).end_object();
  return w.take();
}

CoreError no_scan_error() { return CoreError::other("尚未執行掃描，沒有結果可供查詢"); }

CoreError no_scan_source_error() { return CoreError::other("沒有掃描來源資訊"); }

Result<CurrentScan> scan_index_or_error(AppState& state) {
  std::optional<CurrentScan> current = state.current_scan();
  // This check must stay ahead of the dereference below, which is undefined for an empty optional.
  if (!current) return fail(no_scan_error());
  return std::move(*current);
}

}  // namespace velmora::app
