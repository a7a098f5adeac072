// The hex inspector: the first bytes of one found file of the current scan, with the signature check and the
// repairability verdict.
#include "commands/commands.h"
#include "commands/records_json.h"
#include "index/result_index.h"
#include "preview/preview.h"

namespace velmora::app {

Answer preview_hex(const CommandCall& call) {
  auto id = call.arguments().get("id", read_u64);
  if (!id) return std::move(id).error();
  // The index and the source come out of the slot together, so the record is read from the disk of its
  // own scan.
  auto scan = scan_index_or_error(call.state);
  if (!scan) return std::move(scan).error();
  std::optional<FileEntry> entry = index_entry(*scan->index, *id);
  scan->index.reset();
  if (!entry) return CoreError::other("找不到記錄 #" + std::to_string(*id));
  if (!scan->source) return no_scan_source_error();
  auto preview = preview_file(*entry, scan->source->disk_index, scan->source->start_offset);
  if (!preview) return std::move(preview).error();
  JsonWriter w(1024 + 160 * preview->rows.size());
  write_preview(w, *preview);
  return JsonText{w.take()};
}

}  // namespace velmora::app
