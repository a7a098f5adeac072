#include "recover/job_places.h"

#include <algorithm>

#include "platform/files.h"
#include "util/unicode_lower.h"

namespace velmora::jobs {

std::vector<uint32_t> common(const std::vector<uint32_t>& numbers, const std::vector<std::string>& keys,
                             const std::vector<std::string>& others) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < numbers.size() && i < keys.size(); ++i)
    if (std::find(others.begin(), others.end(), keys[i]) != others.end() &&
        std::find(out.begin(), out.end(), numbers[i]) == out.end())
      out.push_back(numbers[i]);
  return out;
}

std::vector<uint32_t> read_disks(const JobPlaces& p) {
  std::vector<uint32_t> out;
  for (const SourceInfo& s : p.reads) out.insert(out.end(), s.disks.begin(), s.disks.end());
  return out;
}

std::optional<std::string> disk_key(uint32_t disk) {
  auto key = platform::disk_key(disk);
  if (!key || key->empty()) return std::nullopt;
  return std::move(*key);
}

// A place as places are compared: where it really is, lower case (Windows names ignore case; on Linux two
// names told apart only by case are taken for one, which keeps apart more than it needs to, never less).
std::optional<std::string> path_key(std::string_view path) {
  auto key = platform::place_key(path);
  if (!key || key->empty()) return std::nullopt;
  return to_lower(*key);
}

std::optional<std::string> fill_keys(JobPlaces& p) {
  const std::string blocked = "，無法判斷其他工作是否正在讀寫它，為避免寫到正在救援的磁碟，操作已阻擋。";
  PlaceKeys k;
  // A source read before keeps what its disks were then: the numbers may name other disks by now.
  for (const SourceInfo& s : p.reads)
    for (size_t i = 0; i < s.disks.size(); ++i) {
      auto key = s.keys.size() == s.disks.size() && !s.keys[i].empty() ? std::optional(s.keys[i])
                                                                       : disk_key(s.disks[i]);
      if (!key) return "無法確認 PhysicalDrive" + std::to_string(s.disks[i]) + " 是哪一顆磁碟" + blocked;
      k.reads.push_back(std::move(*key));
    }
  using Disks = std::pair<const std::vector<uint32_t>*, std::vector<std::string>*>;
  for (const auto& [numbers, out] : {Disks{&p.writes, &k.writes}, Disks{&p.formats, &k.formats}})
    for (uint32_t d : *numbers) {
      auto key = disk_key(d);
      if (!key) return "無法確認 PhysicalDrive" + std::to_string(d) + " 是哪一顆磁碟" + blocked;
      out->push_back(std::move(*key));
    }
  for (const std::string& key : p.lands_in)
    if (!key.empty() && std::find(k.lands.begin(), k.lands.end(), key) == k.lands.end())
      k.lands.push_back(key);
  using Paths = std::pair<const std::vector<std::string>*, std::vector<std::string>*>;
  for (const auto& [paths, out] : {Paths{&p.folders, &k.folders}, Paths{&p.files, &k.files}})
    for (const std::string& f : *paths) {
      auto key = path_key(f);
      if (!key) return "無法確認 " + f + " 實際位於哪裡" + blocked;
      out->push_back(std::move(*key));
    }
  p.keys = std::move(k);
  return std::nullopt;
}

// Whether `inner` is `outer` or lies beneath it.
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return outer.back() == '\\' || outer.back() == ':' || inner[outer.size()] == '\\';
}

}  // namespace velmora::jobs
