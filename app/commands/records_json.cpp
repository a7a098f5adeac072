#include "commands/records_json.h"

namespace velmora::app {

namespace {

template <class List, class Each>
void write_list(JsonWriter& w, const List& list, Each each) {
  w.begin_array();
  for (const auto& item : list) each(w, item);
  w.end_array();
}

void write_numbers(JsonWriter& w, const std::vector<uint32_t>& list) {
  write_list(w, list, [](JsonWriter& out, uint32_t n) { out.number(n); });
}

void write_texts(JsonWriter& w, const std::vector<std::string>& list) {
  write_list(w, list, [](JsonWriter& out, const std::string& s) { out.string(s); });
}

}  // namespace

void write_volume(JsonWriter& w, const VolumeInfo& v) {
  w.begin_object();
  w.field("root", v.root).field("letter", v.letter).field("label", v.label).field("filesystem", v.filesystem);
  w.field("serial", v.serial).field("drive_type", v.drive_type);
  w.field("total_bytes", v.total_bytes).field("free_bytes", v.free_bytes);
  w.key("physical_disks");
  write_numbers(w, v.physical_disks);
  w.field("starting_offset", v.starting_offset).field("is_raw", v.is_raw);
  w.end_object();
}

void write_smart_report(JsonWriter& w, const SmartReport& r) {
  w.begin_object();
  w.field("health", smart_health_text(r.health)).field("score", r.score);
  w.key("temperature_c");
  if (r.temperature_c)
    w.number(static_cast<int64_t>(*r.temperature_c));
  else
    w.null();
  w.key("power_on_hours").optional(r.power_on_hours);
  w.key("power_cycles").optional(r.power_cycles);
  w.key("reallocated_sectors").optional(r.reallocated_sectors);
  w.key("pending_sectors").optional(r.pending_sectors);
  w.key("total_bytes_written").optional(r.total_bytes_written);
  w.key("life_remaining").optional(r.life_remaining);
  w.key("is_ssd").optional(r.is_ssd);
  w.field("summary", r.summary);
  w.key("attributes");
  write_list(w, r.attributes, [](JsonWriter& out, const SmartAttribute& a) {
    out.begin_object();
    out.field("id", a.id).field("name", a.name).field("value", a.value).field("worst", a.worst);
    out.field("threshold", a.threshold)
        .field("raw", a.raw)
        .field("failing", a.failing)
        .field("critical", a.critical);
    out.end_object();
  });
  w.field("source", r.source);
  w.end_object();
}

void write_physical_disk(JsonWriter& w, const PhysicalDisk& d) {
  w.begin_object();
  w.field("index", d.index)
      .field("device_path", d.device_path)
      .field("model", d.model)
      .field("serial", d.serial);
  w.field("firmware", d.firmware).field("bus_type", d.bus_type).field("size_bytes", d.size_bytes);
  w.field("bytes_per_sector", d.bytes_per_sector)
      .field("bytes_per_physical_sector", d.bytes_per_physical_sector);
  w.field("total_sectors", d.total_sectors).field("removable", d.removable).field("is_ssd", d.is_ssd);
  w.key("smart");
  if (d.smart)
    write_smart_report(w, *d.smart);
  else
    w.null();
  w.end_object();
}

void write_file_entry(JsonWriter& w, const FileEntry& e) {
  w.begin_object();
  w.field("id", e.id).field("name", e.name).field("path", e.path).field("directory", e.directory);
  w.field("ext", e.ext).field("category", category_name(e.category)).field("size", e.size);
  w.field("modified", e.modified).field("created", e.created).field("deleted", e.deleted);
  w.field("origin", origin_name(e.origin)).field("confidence", e.confidence);
  w.field("reused_percent", e.reused_percent);
  w.key("data_offset").optional(e.data_offset);
  w.key("lba").optional(e.lba);
  w.key("mft_record").optional(e.mft_record);
  w.field("compressed", e.compressed).field("encrypted", e.encrypted).field("fragmented", e.fragmented);
  w.end_object();
}

void write_category_stat(JsonWriter& w, const CategoryStat& s) {
  w.begin_object();
  w.field("category", s.category).field("label", s.label).field("count", s.count);
  w.field("totalSize", s.totalSize).field("deletedCount", s.deletedCount);
  w.end_object();
}

void write_tree_node(JsonWriter& w, const TreeNode& n) {
  w.begin_object();
  w.field("path", n.path)
      .field("name", n.name)
      .field("fileCount", n.fileCount)
      .field("totalCount", n.totalCount);
  w.field("totalSize", n.totalSize).field("hasChildren", n.hasChildren);
  w.end_object();
}

void write_preview(JsonWriter& w, const PreviewResult& p) {
  w.begin_object();
  w.field("fileName", p.file_name).field("filePath", p.file_path).field("fileSize", p.file_size);
  w.field("dataOffset", p.data_offset).field("lba", p.lba).field("sectorSize", p.sector_size);
  w.field("bytesRead", p.bytes_read);
  w.key("rows");
  write_list(w, p.rows, [](JsonWriter& out, const HexRow& r) {
    out.begin_object();
    out.field("offset", r.offset).field("hex", r.hex).field("ascii", r.ascii);
    out.end_object();
  });
  w.field("signatureValid", p.signature_valid);
  w.key("detectedType").optional(p.detected_type);
  w.field("repairability", p.repairability).field("verdict", p.verdict);
  w.end_object();
}

void write_destination_check(JsonWriter& w, const DestinationCheck& c) {
  w.begin_object();
  w.field("allowed", c.allowed).field("reason", c.reason);
  w.key("warnings");
  write_texts(w, c.warnings);
  w.field("destinationRoot", c.destination_root).field("destinationSerial", c.destination_serial);
  w.key("destinationDisks");
  write_numbers(w, c.destination_disks);
  w.field("freeBytes", c.free_bytes).field("requiredBytes", c.required_bytes);
  w.end_object();
}

std::string_view scan_phase_name(ScanPhase p) {
  switch (p) {
    case ScanPhase::Idle:
      return "idle";
    case ScanPhase::Preparing:
      return "preparing";
    case ScanPhase::QuickScan:
      return "quickScan";
    case ScanPhase::DeepScan:
      return "deepScan";
    case ScanPhase::Paused:
      return "paused";
    case ScanPhase::Completed:
      return "completed";
    case ScanPhase::Cancelled:
      return "cancelled";
    case ScanPhase::Failed:
      return "failed";
  }
  return "idle";
}

namespace {

// The remaining time, or nothing (written null) while it cannot be estimated.
template <class Status>
std::optional<uint64_t> eta_of(const Status& s) {
  return s.eta_known ? std::optional<uint64_t>(s.eta_seconds) : std::nullopt;
}

}  // namespace

void write_scan_status(JsonWriter& w, const ScanStatus& s) {
  w.begin_object();
  w.field("phase", scan_phase_name(s.phase)).field("percent", s.percent);
  w.field("bytesDone", s.bytes_done).field("bytesTotal", s.bytes_total);
  w.field("filesFound", s.files_found).field("deletedFound", s.deleted_found).field("current", s.current);
  w.field("speedMbps", s.speed_mbps);
  w.key("etaSeconds").optional(eta_of(s));
  w.field("elapsedSeconds", s.elapsed_seconds).field("stopping", s.stopping);
  w.field("badSectors", s.bad_sectors).field("damagedRecords", s.damaged_records);
  w.key("damageNotes").begin_array();
  for (const std::string& note : s.damage_notes) w.string(note);
  w.end_array();
  w.key("error").optional(s.error);
  w.end_object();
}

void write_restore_status(JsonWriter& w, const RestoreStatus& s) {
  w.begin_object();
  w.field("running", s.running).field("done", s.done).field("total", s.total);
  w.field("bytesWritten", s.bytes_written).field("bytesTotal", s.bytes_total).field("percent", s.percent);
  w.field("current", s.current).field("okCount", s.ok_count).field("partialCount", s.partial_count);
  w.field("failedCount", s.failed_count).field("skippedCount", s.skipped_count);
  w.field("speedMbps", s.speed_mbps);
  w.key("etaSeconds").optional(eta_of(s));
  w.field("elapsedSeconds", s.elapsed_seconds).field("stopping", s.stopping).field("finished", s.finished);
  w.key("error").optional(s.error);
  w.end_object();
}

std::string_view restore_outcome_name(RestoreOutcome o) {
  switch (o) {
    case RestoreOutcome::Ok:
      return "ok";
    case RestoreOutcome::Partial:
      return "partial";
    case RestoreOutcome::Skipped:
      return "skipped";
    case RestoreOutcome::Failed:
      return "failed";
  }
  return "failed";
}

void write_restore_result(JsonWriter& w, const RestoreFileResult& r) {
  w.begin_object();
  w.field("id", r.id).field("name", r.name).field("writtenPath", r.written_path).field("bytes", r.bytes);
  w.field("status", restore_outcome_name(r.status))
      .field("zeroFilled", r.zero_filled)
      .field("overwritten", r.overwritten)
      .field("message", r.message);
  w.end_object();
}

void write_imaging_status(JsonWriter& w, const ImagingStatus& s) {
  w.begin_object();
  w.field("running", s.running).field("finished", s.finished);
  w.field("bytesDone", s.bytes_done).field("bytesTotal", s.bytes_total).field("percent", s.percent);
  w.field("speedMbps", s.speed_mbps);
  w.key("etaSeconds").optional(eta_of(s));
  w.field("elapsedSeconds", s.elapsed_seconds).field("stopping", s.stopping);
  w.field("badSectors", s.bad_sectors).field("badRegions", s.bad_regions);
  w.field("zeroFilledBytes", s.zero_filled_bytes).field("current", s.current);
  w.field("outputPath", s.output_path).field("logPath", s.log_path);
  w.key("error").optional(s.error);
  w.end_object();
}

void write_bad_region(JsonWriter& w, const BadRegion& r) {
  w.begin_object();
  w.field("startLba", r.start_lba).field("sectorCount", r.sector_count);
  w.end_object();
}

void write_media_precheck(JsonWriter& w, const MediaPrecheck& p) {
  w.begin_object();
  w.field("winreEnabled", p.winre_enabled)
      .field("winreDir", p.winre_dir)
      .field("winreVersion", p.winre_version);
  w.field("toolsOk", p.tools_ok);
  w.key("missingTools");
  write_texts(w, p.missing_tools);
  w.key("targets");
  write_list(w, p.targets, [](JsonWriter& out, const MediaTarget& t) {
    out.begin_object();
    out.field("letter", t.letter).field("label", t.label).field("filesystem", t.filesystem);
    out.field("totalBytes", t.total_bytes).field("freeBytes", t.free_bytes).field("diskIndex", t.disk_index);
    out.field("bigEnough", t.big_enough).field("refused", t.refused);
    out.end_object();
  });
  w.field("elevated", p.elevated).field("ready", p.ready).field("message", p.message);
  w.field("workFolder", p.work.folder).field("workProblem", p.work.problem);
  w.end_object();
}

void write_media_status(JsonWriter& w, const MediaStatus& s) {
  w.begin_object();
  w.field("running", s.running).field("finished", s.finished).field("step", s.step);
  w.field("totalSteps", s.total_steps).field("percent", s.percent).field("current", s.current);
  w.field("elapsedSeconds", s.elapsed_seconds);
  w.key("log");
  write_texts(w, s.log);
  w.key("error").optional(s.error);
  w.end_object();
}

}  // namespace velmora::app
