// Starting, pausing and cancelling a scan. The scan's progress is answered by the dispatcher's own
// `scan_progress`.
#include <algorithm>

#include "commands/commands.h"
#include "disk/elevation.h"
#include "disk/volumes.h"
#include "scan/scan_job.h"

namespace velmora::app {

namespace {

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// What the started job reads, from the job and, for a volume, from the volume list looked at again. The
// volume must still be the one the job resolved (same disks, same serial): a source of another volume would
// make previews and restores read the wrong bytes.
Result<ScanSource> scan_source_of(const ScanOptions& options, const ScanJob& job) {
  ScanSource s;
  s.disk_numbers = job.source_disks;
  s.is_volume = job.is_volume;
  s.volume_serial = job.serial;
  s.sector_size = job.sector_size;
  if (const auto* physical = std::get_if<PhysicalTarget>(&options.target)) {
    s.source_text = "PhysicalDrive" + std::to_string(physical->index);
    s.start_offset = 0;
    s.disk_number = physical->index;
    return s;
  }
  const std::string& requested = std::get<VolumeTarget>(options.target).letter;
  auto volumes = enumerate_volumes();
  if (!volumes) return fail(std::move(volumes).error());
  std::string wanted = requested;
  while (!wanted.empty() && wanted.back() == '\\') wanted.pop_back();
  wanted = upper_ascii(wanted);
  auto it = std::find_if(volumes->begin(), volumes->end(),
                         [&](const VolumeInfo& v) { return upper_ascii(v.letter) == wanted; });
  if (it == volumes->end() || it->physical_disks != job.source_disks || it->serial != job.serial)
    return fail(CoreError::other("找不到磁碟區 " + requested));
  s.source_text = it->letter;
  s.start_offset = it->starting_offset;
  s.disk_number = it->physical_disks.empty() ? 0 : it->physical_disks.front();
  return s;
}

}  // namespace

Answer start_scan(const CommandCall& call) {
  auto options = call.arguments().get("options", read_scan_options);
  if (!options) return std::move(options).error();
  if (!is_process_elevated()) return CoreError::admin_required();

  AppState& state = call.state;
  Reservation<HeldScan> reservation(
      state.scan, state.scan.reserve([](const HeldScan& held) { return is_scan_running(held.job); }));
  if (!reservation) return CoreError::other("已有掃描正在進行中。請先停止目前的掃描。");

  auto job = start_scan_job(*options);
  if (!job) return std::move(job).error();
  auto source = scan_source_of(*options, *job);
  if (!source) {
    drop_scan_job(*job);
    return std::move(source).error();
  }
  state.store_scan(std::move(job).value(), std::move(source).value(), &reservation);
  return json_null();
}

Answer pause_scan(const CommandCall& call) {
  auto paused = call.arguments().get("paused", read_bool);
  if (!paused) return std::move(paused).error();
  const bool found = call.state.scan.with([&](HeldScan* held) {
    if (held == nullptr) return false;
    set_scan_paused(held->job, *paused);
    return true;
  });
  if (!found) return CoreError::other("沒有進行中的掃描");
  return json_null();
}

Answer cancel_scan(const CommandCall& call) {
  call.state.scan.with([](HeldScan* held) {
    if (held == nullptr) return;
    set_scan_cancelled(held->job);
    // A paused scan must wake up to see the cancel.
    set_scan_paused(held->job, false);
  });
  return json_null();
}

}  // namespace velmora::app
