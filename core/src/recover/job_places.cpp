#include "recover/job_places.h"

#include <algorithm>

#include "platform/machine.h"
#include "util/unicode_lower.h"

namespace velmora::jobs {

std::vector<uint32_t> common(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  for (uint32_t d : a)
    if (std::find(b.begin(), b.end(), d) != b.end() && std::find(out.begin(), out.end(), d) == out.end())
      out.push_back(d);
  return out;
}

std::vector<uint32_t> read_disks(const JobPlaces& p) {
  std::vector<uint32_t> out;
  for (const SourceInfo& s : p.reads) out.insert(out.end(), s.disks.begin(), s.disks.end());
  return out;
}

// A path as places are compared: the host path it stands for when it has one, one kind of separator, no
// trailing one, lower case (Windows names ignore case; on Linux two names told apart only by case are
// taken for one, which keeps apart more than it needs to, never less).
std::string path_key(std::string_view path) {
  std::string p = to_lower(platform::host_path_for(path).value_or(std::string(path)));
  std::replace(p.begin(), p.end(), '/', '\\');
  while (p.size() > 1 && p.back() == '\\') p.pop_back();
  return p;
}

// Whether `inner` is `outer` or lies beneath it.
bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
  return outer.back() == '\\' || outer.back() == ':' || inner[outer.size()] == '\\';
}

}  // namespace velmora::jobs
