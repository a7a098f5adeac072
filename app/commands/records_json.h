// The JSON forms of the core's records as the commands answer them: the core's own records keep their
// underscore names where the page reads them so (volumes, disks, health, found files), the command layer's
// answers use camelCase; every key in its fixed order.
#pragma once

#include "commands/json_writer.h"
#include "disk/physical_disks.h"
#include "disk/smart.h"
#include "disk/volumes.h"
#include "index/tree.h"
#include "preview/preview.h"
#include "records/records.h"
#include "recover/destination.h"
#include "recover/imaging.h"
#include "recover/media_build.h"
#include "recover/media_precheck.h"
#include "recover/restore_job.h"

namespace velmora::app {

void write_volume(JsonWriter& w, const VolumeInfo& v);
void write_smart_report(JsonWriter& w, const SmartReport& r);
void write_physical_disk(JsonWriter& w, const PhysicalDisk& d);
void write_file_entry(JsonWriter& w, const FileEntry& e);
void write_category_stat(JsonWriter& w, const CategoryStat& s);
void write_tree_node(JsonWriter& w, const TreeNode& n);
void write_preview(JsonWriter& w, const PreviewResult& p);
void write_destination_check(JsonWriter& w, const DestinationCheck& c);
void write_scan_status(JsonWriter& w, const ScanStatus& s);
void write_restore_status(JsonWriter& w, const RestoreStatus& s);
void write_restore_result(JsonWriter& w, const RestoreFileResult& r);
void write_imaging_status(JsonWriter& w, const ImagingStatus& s);
void write_bad_region(JsonWriter& w, const BadRegion& r);
void write_media_precheck(JsonWriter& w, const MediaPrecheck& p);
void write_media_status(JsonWriter& w, const MediaStatus& s);

// "idle" ... "failed"; a number outside the phases reads as "idle".
std::string_view scan_phase_name(ScanPhase p);
// "ok", "partial", "skipped", "failed".
std::string_view restore_outcome_name(RestoreOutcome o);

}  // namespace velmora::app
