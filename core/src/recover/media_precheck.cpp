/*
 * Decides whether rescue media can be built on this machine, and reports the first obstacle as one
 * message. The main check takes the Windows RE location and version from reagentc's output, lists
 * removable volumes as targets and marks those that would endanger a disk being recovered. A
 * separate choice finds a folder for the work files that shares no disk with the protected
 * sources. Both compare physical disks after adding those beneath virtual ones, and both treat a
 * disk that cannot be determined as a refusal.
 */
#include "recover/media_precheck.h"

#include <algorithm>
#include <cstdio>

#include "disk/elevation.h"
#include "disk/volumes.h"
#include "platform/files.h"
#include "recover/media_tools.h"

namespace velmora {

namespace {

// Tells whether a blank starts at byte i and sets len to its size in bytes. len is written only
// when the result is true, and i must lie inside s.
bool space_at(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return len = 1, true;
  // U+00A0 and U+3000, the blanks that localized tool output uses.
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) return len = 2, true;
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80)
    return len = 3, true;
  return false;
}

// Strips blanks at both ends, including the two multi-byte ones, and returns a view into the
// caller's text.
std::string_view trim(std::string_view s) {
  size_t len;
  while (!s.empty() && space_at(s, 0, len)) s.remove_prefix(len);
  for (;;) {
    bool cut = false;
    for (size_t l = 1; l <= 3 && l <= s.size(); ++l) {
      // Going backwards, the start of the last character is unknown, so 1, 2 and 3 bytes are
      // tried. For "x" followed by C2 A0, one byte finds nothing and two bytes match. Requiring
      // len == l keeps " ab" whole: three bytes back is a blank, but one of length 1.
      if (space_at(s, s.size() - l, len) && len == l) {
        s.remove_suffix(l);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

// Accepts exactly four non-empty groups of digits: "10.0.22621.1" passes, "10.0.1" has too few
// dots and "10..1.1" fails at the second dot.
bool dotted_version(std::string_view v) {
  int dots = 0;
  size_t part = 0;
  for (char c : v) {
    if (c == '.') {
      if (part == 0) return false;
      ++dots;
      part = 0;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else {
      return false;
    }
  }
  return dots == 3 && part > 0;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out += items[i];
  }
  return out;
}

std::string protected_label(const std::vector<SourceInfo>& sources) {
  std::string out;
  for (const SourceInfo& s : sources) out += (out.empty() ? "" : "、") + s.label;
  return out;
}

// Uses decimal gigabytes, so the 1 GiB minimum for the work files is shown as "1.1".
std::string gigabytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e9);
  return buf;
}

}  // namespace

// Estimates the room for the work files as three times the image, but at least 1 GiB: 500000000
// bytes give 1500000000, while 300000000 are raised to 1073741824. An image that cannot be opened
// or measured also gives the minimum.
uint64_t media_work_bytes(std::string_view winre_dir) {
  constexpr uint64_t kAtLeast = 1ull << 30;
  std::string image(winre_dir);
  while (!image.empty() && image.back() == '\\') image.pop_back();
  image += "\\Winre.wim";
  auto file = platform::open_file(image, platform::FileAccess::Read, platform::FileCreate::OpenExisting);
  if (!file) return kAtLeast;
  auto size = platform::file_size(*file);
  // The limit of a quarter of the range keeps the multiplication by 3 from overflowing.
  if (!size || *size > UINT64_MAX / 4) return kAtLeast;
  return std::max(*size * 3, kAtLeast);
}

// Returns the reason for the first source whose disk has changed, or nothing when each is still
// confirmed. The precheck asks once and applies the answer to all sticks.
std::optional<std::string> unconfirmed_source(const std::vector<SourceInfo>& protected_sources) {
  for (const SourceInfo& src : protected_sources)
    if (auto changed = source_disk_changed(src)) return changed;
  return std::nullopt;
}

std::string stick_beneath_refusal(const MediaTarget& t, const std::vector<SourceInfo>& protected_sources,
                                  const std::optional<std::string>& unconfirmed) {
  // A source whose disk is no longer known for sure may now be any disk, this stick among them.
  if (unconfirmed) return *unconfirmed;
  const std::string drive = "PhysicalDrive" + std::to_string(t.disk_index);
  // Starts from the stick's own number and adds the disks that hold its data, so a virtual stick
  // whose image file lies on a source is recognised.
  auto beneath = with_disks_beneath({t.disk_index});
  // Even with nothing being recovered yet: a scan started while the build runs is refused the disks the
  // build writes onto, and those beneath the stick would be unknown.
  if (!beneath)
    return "無法確認 " + t.letter + "（" + drive +
           "）的資料實際存放在哪一顆實體硬碟，無法保證格式化不會動到要救援的磁碟，不能拿來製作救援媒體。"
           "請改用另一支隨身碟。";
  for (const SourceInfo& src : protected_sources)
    if (shares_disk(*beneath, src.disks))
      return t.letter + "（" + drive + "）是虛擬磁碟，它的映像檔存放在正在救援的磁碟（" + src.label +
             "）上，格式化會寫到要救回的資料，不能拿來製作救援媒體。請改用另一支隨身碟。";
  // An empty string means there is no objection; the precheck tests for exactly that.
  return {};
}

// Prefers the system drive, then takes the first other fixed volume that qualifies. On success
// folder and disks are set; on failure only problem is, and the caller has to check it.
MediaWorkPlace choose_media_work_place(const std::vector<SourceInfo>& protected_sources,
                                       std::optional<uint32_t> stick_disk, uint64_t needed_bytes) {
  MediaWorkPlace place;
  std::vector<uint32_t> guarded;
  for (const SourceInfo& s : protected_sources) guarded.insert(guarded.end(), s.disks.begin(), s.disks.end());
  const std::string system = platform::system_drive();
  auto where = platform::locate_path(system + "\\");
  // Stays empty when the disks are unknown. That is different from a known list that overlaps a
  // source, and the message at the end tells the two apart.
  std::optional<std::vector<uint32_t>> system_disks;
  if (where && where->disks_known) system_disks = with_disks_beneath(where->disks);
  if (guarded.empty() && system_disks) {
    // Nothing to keep off yet; the disks are kept all the same, so that a scan of them is refused while the
    // build writes there. A system drive whose disks cannot be told is no place for the work files even so:
    // a scan of its disks could not be refused while the build writes there.
    place.folder = media_work_folder();
    place.disks = *system_disks;
    return place;
  }
  // The stick is about to be formatted, so work files must stay off it too. The precheck passes
  // none, as no stick has been chosen at that point.
  if (stick_disk) guarded.push_back(*stick_disk);
  if (system_disks && !shares_disk(*system_disks, guarded)) {
    place.folder = media_work_folder();
    place.disks = std::move(*system_disks);
    return place;
  }
  if (auto volumes = enumerate_volumes()) {
    for (const VolumeInfo& v : *volumes) {
      if (v.drive_type != "fixed" || v.letter == system || v.free_bytes < needed_bytes) continue;
      auto at = platform::locate_path(v.root);
      if (!at || !at->disks_known) continue;
      // Merges the disks found through the path with those the volume lists, so a disk known to
      // just one of the two still counts.
      std::vector<uint32_t> disks = at->disks;
      for (uint32_t d : v.physical_disks)
        if (std::find(disks.begin(), disks.end(), d) == disks.end()) disks.push_back(d);
      auto all = with_disks_beneath(std::move(disks));
      // Unknown disks beneath the volume rule it out just as a shared disk does.
      if (!all || shares_disk(*all, guarded)) continue;
      place.folder = v.letter + "\\VelmoraMedia";
      place.disks = std::move(*all);
      return place;
    }
  }
  const std::string why = system_disks ? "位於正在救援的磁碟（" + protected_label(protected_sources) + "）上"
                                       : "無法確認位於哪一顆實體硬碟";
  place.problem = "系統磁碟 " + system + " " + why + "，製作救援媒體的暫存檔（約 " + gigabytes(needed_bytes) +
                  " GB）不能寫在那裡，其他固定磁碟也沒有足夠的空間。請接上另一顆至少有 " +
                  gigabytes(needed_bytes) +
                  " GB 可用空間的外接硬碟後重新偵測，或等這次救援完成、不再需要掃描結果時再製作。";
  return place;
}

// Looks for the shape of the values and not for their labels, because reagentc's wording depends
// on the system language. The first match of each kind wins.
ReagentcInfo parse_reagentc_info(std::string_view text) {
  ReagentcInfo info;
  size_t pos = 0;
  // The "<=" lets the last line through when no newline follows it. Once end is the text's size,
  // pos moves past it and the loop stops.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (info.location.empty()) {
      size_t at = line.find("\\\\?\\GLOBALROOT");
      if (at != std::string_view::npos) info.location = std::string(trim(line.substr(at)));
    }
    if (info.version.empty()) {
      // Takes what follows the last colon, so "version: 10.0.22621.1" yields the number; a line
      // without a colon is tested whole.
      size_t colon = line.rfind(':');
      std::string_view value = trim(colon == std::string_view::npos ? line : line.substr(colon + 1));
      if (dotted_version(value)) info.version = std::string(value);
    }
    pos = end + 1;
  }
  // No status word is read: a recovery location in the output is what counts as enabled.
  info.enabled = !info.location.empty();
  return info;
}

MediaPrecheck rescue_media_precheck(const std::vector<SourceInfo>& protected_sources) {
  MediaPrecheck p;
  p.elevated = is_process_elevated();
  for (const char* tool : kMediaTools)
    if (!platform::path_exists(system_tool_path(tool))) p.missing_tools.emplace_back(tool);
  p.tools_ok = p.missing_tools.empty();

  ReagentcInfo info;
  // Without elevation the tool is not started, so the Windows RE fields stay empty. A failed run
  // leaves them empty as well, which is then reported as not enabled.
  if (p.elevated) {
    if (auto out = run_tool(system_tool_path("reagentc.exe"), {"/info"})) info = parse_reagentc_info(*out);
  }
  p.winre_enabled = info.enabled;
  p.winre_dir = info.location;
  p.winre_version = info.version;

  if (auto volumes = enumerate_volumes()) {
    for (const VolumeInfo& v : *volumes) {
      // A volume with no known physical disk cannot be offered, as the build addresses the stick
      // by disk number.
      if (v.drive_type != "removable" || v.physical_disks.empty()) continue;
      p.targets.push_back(MediaTarget{v.letter, v.label, v.filesystem, v.total_bytes, v.free_bytes,
                                      v.physical_disks.front(), v.total_bytes > kMinimumStickBytes - 1});
    }
  }
  size_t usable = 0, refused = 0;
  // The first refusal of a large enough stick that does not say the stick is the disk being recovered.
  std::string other_refusal;
  const std::optional<std::string> unconfirmed = unconfirmed_source(protected_sources);
  for (auto& t : p.targets) {
    bool scanned_itself = false;
    for (const SourceInfo& src : protected_sources)
      if (std::find(src.disks.begin(), src.disks.end(), t.disk_index) != src.disks.end()) {
        // This direct match comes first because its message is the most specific; the check
        // beneath the stick runs only if no source matched.
        t.refused = t.letter + " 是目前正在救援的磁碟（" + src.label +
                    "），格式化會清除所有要救回的資料，不能拿來製作救援媒體。請改用另一支隨身碟。";
        scanned_itself = true;
      }
    if (t.refused.empty()) t.refused = stick_beneath_refusal(t, protected_sources, unconfirmed);
    // Sticks that are too small enter neither count, so they can still be listed without affecting
    // the choice between the messages below.
    usable += t.big_enough && t.refused.empty() ? 1 : 0;
    refused += t.big_enough && !t.refused.empty() ? 1 : 0;
    if (t.big_enough && !t.refused.empty() && !scanned_itself && other_refusal.empty())
      other_refusal = t.refused;
  }
  p.work = choose_media_work_place(protected_sources, std::nullopt, media_work_bytes(p.winre_dir));

  p.ready = false;
  // The order sets the priority. Elevation comes first, because without it the Windows RE state
  // was not read and would wrongly look disabled.
  if (!p.elevated) {
    p.message = "需要管理員權限才能讀取 Windows RE 映像。請以管理員身分重新啟動。";
  } else if (!p.missing_tools.empty()) {
    p.message = "系統缺少必要工具：" + join(p.missing_tools, "、") +
                "。這些是 Windows 內建元件，缺少代表系統檔案已受損。";
  } else if (!p.winre_enabled) {
    p.message =
        "這台機器的 Windows 修復環境 (Windows RE) 沒有啟用，或映像已被移除。可以用系統管理員命令提示字元執行 "
        "`reagentc /enable` 之後再試。";
  } else if (p.targets.empty()) {
    p.message = "沒有偵測到可卸除裝置。請插入一支容量至少 2 GB 的 USB 隨身碟。";
  } else if (usable == 0 && !other_refusal.empty()) {
    // A particular reason is preferred to the general message below, which fits only when the
    // stick is itself a source.
    p.message = other_refusal;
  } else if (usable == 0 && refused > 0) {
    p.message =
        "偵測到的隨身碟是目前正在救援的磁碟，不能拿來製作救援媒體。請插入另一支容量至少 2 GB 的 USB 隨身碟。";
  } else if (usable == 0) {
    // Reached only when no listed stick is large enough, since a large one would have counted as
    // usable or refused.
    p.message = "偵測到的隨身碟容量不足。需要至少 2 GB。";
  } else if (!p.work.problem.empty()) {
    p.message = p.work.problem;
  } else {
    p.message = "環境就緒：Windows RE " + p.winre_version + "，偵測到 " + std::to_string(usable) +
                " 支可用的隨身碟。";
    // The only place that sets ready: at least one usable stick and a place for the work files.
    p.ready = true;
  }
  return p;
}

}  // namespace velmora
