#include "recover/writing_jobs.h"

#include <algorithm>
#include <string>
#include <variant>

#include "disk/volumes.h"
#include "platform/files.h"
#include "recover/destination.h"

namespace velmora {

namespace {

std::string upper(std::string t) {
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

}  // namespace

std::vector<uint32_t> disks_to_be_scanned(const ScanTarget& target) {
  if (const auto* physical = std::get_if<PhysicalTarget>(&target)) return {physical->index};
  std::string wanted = std::get<VolumeTarget>(target).letter;
  while (!wanted.empty() && wanted.back() == '\\') wanted.pop_back();
  if (auto volumes = enumerate_volumes())
    for (const VolumeInfo& v : *volumes)
      if (upper(v.letter) == upper(wanted)) return v.physical_disks;
  return {};
}

bool writes_onto(const RestoreJob& job, const std::vector<uint32_t>& disks) {
  return restore_status_snapshot(job).running && shares_disk(job.verdict().destination_disks, disks);
}

bool writes_onto(const ImagingJob& job, const std::vector<uint32_t>& disks) {
  return imaging_status_snapshot(job).running && shares_disk(job.verdict().destination_disks, disks);
}

std::optional<std::string> build_writing_onto(const MediaJob& job, const std::vector<uint32_t>& disks,
                                              DiskReader reader) {
  if (!media_status_snapshot(job).running || !shares_disk(job.written_disks(), disks)) return std::nullopt;
  const bool scan = reader == DiskReader::scan;
  return "救援媒體製作正在寫入 PhysicalDrive" + disk_numbers(job.written_disks()) + "，不能同時" +
         (scan ? "掃描這顆硬碟" : "建立這顆硬碟的映像") +
         "：製作期間寫入的檔案會覆蓋掉要救回的資料。請等製作完成或先取消，再" +
         (scan ? "開始掃描" : "建立映像") + "。";
}

std::optional<SourceInfo> stick_being_built(const MediaJob& job) {
  if (!media_status_snapshot(job).running) return std::nullopt;
  SourceInfo stick;
  stick.disks = {job.stick_disk()};
  stick.label = "PhysicalDrive" + std::to_string(job.stick_disk());
  return stick;
}

std::optional<std::string> image_on_stick_being_built(const std::string& output, const SourceInfo& stick) {
  auto path = absolute_destination(output);
  if (!path) return std::nullopt;
  auto where = platform::locate_path(*path);
  if (!where || !where->disks_known || !shares_disk(where->disks, stick.disks)) return std::nullopt;
  return "映像檔 " + *path + " 位於正在製作救援媒體的隨身碟（" + stick.label +
         "）上，製作時會格式化這支隨身碟，映像檔會被清除。請改選另一顆硬碟，或等製作完成再建立映像。";
}

std::optional<std::string> image_writing_onto_stick(const ImagingJob& job, uint32_t stick) {
  const ImagingStatus s = imaging_status_snapshot(job);
  if (!s.running || !shares_disk(job.verdict().destination_disks, {stick})) return std::nullopt;
  return "PhysicalDrive" + std::to_string(stick) + " 上正在寫入映像檔 " + s.output_path +
         "，格式化會清除這份映像，不能拿來製作救援媒體。請等映像完成或先取消，或改用另一支隨身碟。";
}

void cancel_for_scan(RestoreJob& job) {
  const DestinationCheck v = job.verdict();
  job.halt_telling([v](RestoreStatus& s) {
    if (!s.stopped_short || s.error) return;
    const std::string done = std::to_string(s.done) + " / " + std::to_string(s.total);
    s.current = "已停止 — 已完成 " + done;
    s.error = "還原已停止：目的地 " + v.destination_root + " 所在的 PhysicalDrive" +
              disk_numbers(v.destination_disks) + " 開始掃描救援，繼續寫入會覆蓋掉要救回的資料。已完成 " +
              done + "。";
  });
}

void cancel_for_scan(ImagingJob& job) {
  const DestinationCheck v = job.verdict();
  job.cancel_telling([v](ImagingStatus& s) {
    if (s.bytes_done >= s.bytes_total || s.error) return;
    s.current = "映像已停止";
    s.error = "映像已停止：映像檔所在的 " + v.destination_root + "（PhysicalDrive" +
              disk_numbers(v.destination_disks) +
              "）開始掃描救援，繼續寫入會覆蓋掉要救回的資料。映像檔不完整。";
  });
}

}  // namespace velmora
