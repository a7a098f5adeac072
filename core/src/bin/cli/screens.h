// The console's screens as texts, apart from printing and asking, so each can be checked line by line.
// Every text returned ends each of its lines with "\n" unless said otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "error/core_error.h"
#include "index/query.h"
#include "records/records.h"
#include "recover/restore_job.h"

namespace velmora::cli {

// ---- start-up and main menu ----
std::string banner_text();
std::string rights_text(bool elevated);
std::string main_menu_text(uint64_t found, uint64_t selected);

// ---- disks, volumes and health ----
// Heading, then the volume table, an empty-list line or the enumeration failure.
std::string volumes_section(const Result<std::vector<VolumeInfo>>& volumes);
// Heading, then one row per physical disk or the empty-list line.
std::string disks_section(const std::vector<PhysicalDisk>& disks);
// Heading, then either the rights message or one health block per disk.
std::string health_section(bool elevated, const std::vector<PhysicalDisk>& disks);

// ---- scan ----
struct ScanTargetChoice {
  std::string label;
  ScanTarget target;
};
// The volumes first, then the whole disks, in list order.
std::vector<ScanTargetChoice> scan_targets(const std::vector<VolumeInfo>& volumes,
                                           const std::vector<PhysicalDisk>& disks);

// The console's category numbering: 1 image, 2 document, 3 video, 4 audio, 5 archive, 6 database,
// 7 executable, 8 other.
extern const std::array<FileCategory, 8> CONSOLE_CATEGORIES;
// Four "  n) label" items per line, then an empty line.
std::string category_menu_text();

// The hint at the end of a running job's progress line, for a console that can read the stop keys.
inline constexpr std::string_view kStopKeyHint = "  [q] 停止";
// One progress line without its leading carriage return or any line feed; `stop_hint` while a stop key can
// be pressed.
std::string scan_progress_text(const ScanStatus& s, bool stop_hint = false);
// The line after a scan has ended, by its last phase.
std::string scan_outcome_text(const ScanStatus& s);

// ---- result browser ----
inline constexpr uint64_t kPageSize = 20;
std::string browser_header(uint64_t total, uint64_t page, uint64_t page_count, const Query& query);
std::string browser_column_header();
// Entry `number` (from 1) of the page.
std::string browser_row(const FileEntry& e, uint64_t number, bool selected);
std::string browser_help();
std::string details_text(const FileEntry& e);

// ---- restore ----
// The announcement of what is about to be restored: how many records and their total size.
std::string restore_intro_text(const std::vector<FileEntry>& records);
// One progress line without its leading carriage return or any line feed; `stop_hint` while a stop key can
// be pressed.
std::string restore_progress_text(const RestoreStatus& s, bool stop_hint = false);
// Every core text in it (the job's error, the reason of each failed record) is shown printable.
std::string restore_summary(const RestoreStatus& s, std::string_view destination,
                            const std::vector<RestoreFileResult>& results);

}  // namespace velmora::cli
