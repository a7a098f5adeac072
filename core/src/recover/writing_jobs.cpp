/*
 * Keeps restores and images from writing onto a disk while it is scanned for lost files. A target
 * is first turned into disk numbers from the volume list, and those are claimed before the scan
 * starts. Once the scan has resolved its source, start_claimed_scan claims again and hands that
 * second claim out with the job. The remaining functions serve the writers' side: they compare a
 * destination with what was claimed, and put the reason for a stop into a job's status.
 */
#include "recover/writing_jobs.h"

#include <algorithm>
#include <string>
#include <variant>

#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "recover/destination.h"

namespace velmora {

namespace {

// Folds ASCII letters only, so the bytes of any other character pass through unchanged.
std::string upper(std::string t) {
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

}  // namespace

std::vector<uint32_t> disks_to_be_scanned(const ScanTarget& target) {
  // A disk that is not there is read by no scan: the scan's start says it is not found.
  if (const auto* physical = std::get_if<PhysicalTarget>(&target)) {
    for (const PhysicalDisk& d : list_physical_disks(false))
      if (d.index == physical->index) return {physical->index};
    return {};
  }
  // Trailing backslashes go and case is ignored, so "c:\" matches a volume listed as "C:".
  std::string wanted = std::get<VolumeTarget>(target).letter;
  while (!wanted.empty() && wanted.back() == '\\') wanted.pop_back();
  if (auto volumes = enumerate_volumes())
    for (const VolumeInfo& v : *volumes)
      if (upper(v.letter) == upper(wanted)) return v.physical_disks;
  // A volume list that could not be read ends here too, the same as an unknown letter.
  return {};
}

SourceInfo scan_to_be_started(const ScanTarget& target) {
  SourceInfo s;
  s.disks = disks_to_be_scanned(target);
  if (const auto* physical = std::get_if<PhysicalTarget>(&target)) {
    s.label = "PhysicalDrive" + std::to_string(physical->index);
  } else {
    s.label = upper(std::get<VolumeTarget>(target).letter);
    while (!s.label.empty() && s.label.back() == '\\') s.label.pop_back();
  }
  return s;
}

Result<ClaimedScan> start_claimed_scan(const ScanOptions& options) {
  auto claim = claim_scan(scan_to_be_started(options.target));
  if (!claim) return fail(std::move(claim).error());
  auto job = start_scan_job(options);
  if (!job) return fail(std::move(job).error());
  auto resolved = claim_scan(listed_source_info(job->source()));
  if (!resolved) {
    // Without a claim on the resolved disks the scan must not go on, so the job just started is
    // dropped.
    drop_scan_job(*job);
    return fail(std::move(resolved).error());
  }
  // Released only now that the second claim is held, which leaves no gap for a writer between the
  // two.
  claim->release();
  return ClaimedScan{std::move(*job), std::move(*resolved)};
}

std::optional<std::string> moved_since_claimed(const DestinationCheck& verdict,
                                               const DestinationCheck& claimed) {
  // Only additions count: claimed {0, 1} against a verdict of {1, 2} gives {2}, while a disk no
  // longer used is no reason to refuse.
  std::vector<uint32_t> more;
  for (uint32_t d : verdict.destination_disks)
    if (std::find(claimed.destination_disks.begin(), claimed.destination_disks.end(), d) ==
        claimed.destination_disks.end())
      more.push_back(d);
  std::string where = more.empty() ? std::string() : "PhysicalDrive" + disk_numbers(more);
  // Runs only when no disk was added, and stops at the first new entry; one without a matching
  // name is shown as it stands in lands_in.
  for (size_t i = 0; i < verdict.lands_in.size() && where.empty(); ++i)
    if (std::find(claimed.lands_in.begin(), claimed.lands_in.end(), verdict.lands_in[i]) ==
        claimed.lands_in.end())
      where = i < verdict.lands_in_names.size() ? verdict.lands_in_names[i] : verdict.lands_in[i];
  if (where.empty()) return std::nullopt;
  return "目的地 " + verdict.destination_root + " 在檢查期間改到了 " + where +
         " 上，無法確認其他工作沒有在讀取那顆磁碟，操作已阻擋。請再試一次。";
}

bool writes_onto(const RestoreJob& job, const std::vector<uint32_t>& disks) {
  return restore_status_snapshot(job).running && shares_disk(job.verdict().destination_disks, disks);
}

void tell_halted_for_scan(RestoreStatus& s, const DestinationCheck& v) {
  if (!s.stopped_short || s.error) return;
  const std::string done = std::to_string(s.done) + " / " + std::to_string(s.total);
  s.current = "已停止 — 已完成 " + done;
  s.error = "還原已停止：目的地 " + v.destination_root + " 所在的 PhysicalDrive" +
            disk_numbers(v.destination_disks) + " 開始掃描救援，繼續寫入會覆蓋掉要救回的資料。已完成 " +
            done + "。";
}

void tell_stopped_for_scan(ImagingStatus& s, const DestinationCheck& v) {
  // An image with a total of 0 bytes counts as complete here, since 0 >= 0.
  if (s.bytes_done >= s.bytes_total || s.error) return;
  s.current = "映像已停止";
  s.error = "映像已停止：映像檔所在的 " + v.destination_root + "（PhysicalDrive" +
            disk_numbers(v.destination_disks) +
            "）開始掃描救援，繼續寫入會覆蓋掉要救回的資料。映像檔不完整。";
}

void cancel_for_scan(RestoreJob& job) {
  const DestinationCheck v = job.verdict();
  // The verdict is captured by value, so the callback carries its own copy.
  job.halt_telling([v](RestoreStatus& s) { tell_halted_for_scan(s, v); });
}

}  // namespace velmora
