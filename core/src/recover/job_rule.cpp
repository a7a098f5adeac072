#include "recover/job_rule.h"

#include <algorithm>

#include "recover/job_places.h"

namespace velmora::jobs {

namespace {

std::string read_refusal(const JobPlaces& writer, const std::vector<uint32_t>& disks,
                         const RegisteredJob& reader) {
  const std::string what = writer.kind == JobKind::build   ? "救援媒體製作要寫入的"
                           : writer.kind == JobKind::image ? "映像檔 " + writer.place + " 所在的"
                                                           : "目的地 " + writer.place + " 所在的";
  return what + " PhysicalDrive" + disk_numbers(disks) + " 正由" + reader.named() +
         "讀取，寫入會覆蓋掉要救回的資料，操作已阻擋。請改選另一顆實體硬碟，或等那項工作結束。";
}

// Why `reader` may not read `disks`, which `writer` writes onto: what it read would change under it.
std::string written_refusal(const JobPlaces& reader, const std::vector<uint32_t>& disks,
                            const RegisteredJob& writer) {
  const std::string drive = "PhysicalDrive" + disk_numbers(disks);
  if (reader.kind == JobKind::image)
    return drive + " 正由" + writer.named() + "寫入，不能同時建立這顆硬碟的映像：映像讀取期間寫入的資料會讓" +
           "映像與磁碟前後不一致，也可能覆蓋掉要救回的資料，操作已阻擋。請等那項工作結束或先停止它，再建立映"
           "像。";
  return drive + " 正由" + writer.named() + "寫入，不能同時從這顆硬碟還原：寫入的資料會覆蓋掉要救回的資料，" +
         "操作已阻擋。請等那項工作結束或先停止它，再還原。";
}

// Why `writer` may not write where its destination lands (a disk this program does not list, followed down
// to beneath a mount): `reader` reads it.
std::string lands_refusal(const JobPlaces& writer, const RegisteredJob& reader) {
  const std::string what = writer.kind == JobKind::build   ? "救援媒體製作寫入的資料"
                           : writer.kind == JobKind::image ? "映像檔 " + writer.place + " 寫入的資料"
                                                           : "目的地 " + writer.place + " 寫入的資料";
  return what + "最終落在" + reader.named() +
         "正在讀取的磁碟上，寫入會覆蓋掉要救回的資料，操作已阻擋。請改選另一顆實體硬碟，或等那項工作結束。";
}

std::string path_refusal(const std::string& path, const RegisteredJob& other) {
  return path + " 是" + other.named() +
         "正在寫入的位置，兩項工作同時寫入會互相覆蓋，操作已阻擋。請改選另一個位置，或等那項工作結束。";
}

}  // namespace

std::string who_of(const RegisteredJob& j) {
  return j.own ? std::string() : "另一個程式 " + j.program + "（PID " + std::to_string(j.pid) + "）的";
}

std::string scan_refusal(const RegisteredJob& build, DiskReader reader) {
  const bool scan = reader == DiskReader::scan;
  return who_of(build) + "救援媒體製作正在寫入 PhysicalDrive" + disk_numbers(build.places.writes) +
         "，不能同時" + (scan ? "掃描這顆硬碟" : "建立這顆硬碟的映像") +
         "：製作期間寫入的檔案會覆蓋掉要救回的資料。請等製作完成或先取消，再" +
         (scan ? "開始掃描" : "建立映像") + "。";
}

std::string onto_stick_refusal(const JobPlaces& writer, const RegisteredJob& build) {
  const std::string stick = "PhysicalDrive" + disk_numbers(build.places.formats);
  const std::string where =
      "位於" + who_of(build) + "正在製作救援媒體的隨身碟（" + stick + "）上，製作時會格式化這支隨身碟，";
  if (writer.kind == JobKind::image)
    return "映像檔 " + writer.place + " " + where +
           "映像檔會被清除。請改選另一顆硬碟，或等製作完成再建立映像。";
  return "目的地 " + writer.place + " " + where +
         "還原的檔案會被清除。請改選另一顆硬碟，或等製作完成再還原。";
}

std::string stick_written_refusal(uint32_t stick, const RegisteredJob& writer) {
  const std::string drive = "PhysicalDrive" + std::to_string(stick);
  if (writer.places.kind == JobKind::image)
    return drive + " 上正在寫入" + who_of(writer) + "映像檔 " + writer.places.place +
           "，格式化會清除這份映像，不能拿來製作救援媒體。請等映像完成或先取消，或改用另一支隨身碟。";
  if (writer.places.kind == JobKind::restore)
    return drive + " 上正在寫入" + who_of(writer) + "還原的檔案（" + writer.places.place +
           "），格式化會清除它們，不能拿來製作救援媒體。請等還原完成或先取消，或改用另一支隨身碟。";
  return drive + " 正由" + writer.named() + "使用，不能同時拿來製作救援媒體。請等它完成或改用另一支隨身碟。";
}

// Why `n` may not start beside `e`: compared by what the disks and places are, whatever the numbers and
// texts each program gave them.
std::optional<std::string> conflict(const JobPlaces& n, const RegisteredJob& e) {
  const JobPlaces& o = e.places;
  const PlaceKeys& nk = n.keys;
  const PlaceKeys& ok = o.keys;
  if (auto d = common(n.writes, nk.writes, ok.formats); !d.empty() && n.kind != JobKind::build)
    return onto_stick_refusal(n, e);
  if (auto d = common(n.formats, nk.formats, ok.writes); !d.empty())
    return stick_written_refusal(d.front(), e);
  if (auto d = common(n.formats, nk.formats, ok.reads); !d.empty())
    return stick_written_refusal(d.front(), e);
  if (auto d = common(n.writes, nk.writes, ok.reads); !d.empty()) return read_refusal(n, d, e);
  for (const std::string& key : nk.lands)
    if (std::find(ok.reads.begin(), ok.reads.end(), key) != ok.reads.end()) return lands_refusal(n, e);
  for (size_t i = 0; i < n.folders.size() && i < nk.folders.size(); ++i) {
    for (const std::string& g : ok.folders)
      if (within(nk.folders[i], g) || within(g, nk.folders[i])) return path_refusal(n.folders[i], e);
  }
  for (size_t i = 0; i < n.files.size() && i < nk.files.size(); ++i) {
    for (const std::string& g : ok.folders)
      if (within(nk.files[i], g)) return path_refusal(n.files[i], e);
    for (const std::string& g : ok.files)
      if (nk.files[i] == g) return path_refusal(n.files[i], e);
  }
  return std::nullopt;
}

std::optional<std::string> source_conflict(const JobPlaces& n, const RegisteredJob& e) {
  const JobPlaces& o = e.places;
  std::vector<std::string> written = o.keys.writes;
  written.insert(written.end(), o.keys.lands.begin(), o.keys.lands.end());
  if (auto d = common(read_disks(n), n.keys.reads, written); !d.empty()) {
    if (o.kind == JobKind::build) return scan_refusal(e, DiskReader::image);
    return written_refusal(n, d, e);
  }
  return std::nullopt;
}

std::optional<Refusal> refusal_among(const JobPlaces& n, const std::vector<RegisteredJob>& jobs) {
  for (const RegisteredJob& j : jobs)
    if (auto why = source_conflict(n, j)) return Refusal{std::move(*why), true};
  for (const RegisteredJob& j : jobs)
    if (auto why = conflict(n, j)) return Refusal{std::move(*why), false};
  return std::nullopt;
}

CoreError refusal_error(JobKind kind, std::string text) {
  return kind == JobKind::restore || kind == JobKind::image ? CoreError::unsafe_destination(std::move(text))
                                                            : CoreError::other(std::move(text));
}

}  // namespace velmora::jobs
