#include "recover/job_entries.h"

#include <cstdio>
#include <limits>
#include <vector>

namespace velmora::jobs {

namespace {

// Fields are separated by tabs, lists by 0x1F, the parts of a source by 0x1E; these, line breaks and '%'
// are written as %XX inside a text.
bool special(char c) { return c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\x1e' || c == '\x1f'; }

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (special(c)) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing for a text that `escaped` cannot have made: a special character left as it is, a '%' without two
// upper-case hexadecimal digits, or one that stands for a character needing no escape.
std::optional<std::string> unescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (special(s[i])) return std::nullopt;
      out += s[i];
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    if (!special(c)) return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t cut = s.find(sep, start);
    out.push_back(s.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

// A number as `std::to_string` writes it, no larger than `most`: digits only, no sign, no leading zero.
std::optional<uint64_t> number(std::string_view s, uint64_t most = std::numeric_limits<uint64_t>::max()) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > most / 10 || (v == most / 10 && d > most % 10)) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string disk_list(const std::vector<uint32_t>& disks) {
  std::string out;
  for (size_t i = 0; i < disks.size(); ++i) out += (i ? "," : "") + std::to_string(disks[i]);
  return out;
}

std::optional<std::vector<uint32_t>> disks_of(std::string_view s) {
  std::vector<uint32_t> out;
  if (s.empty()) return out;
  for (std::string_view d : split(s, ',')) {
    auto n = number(d, std::numeric_limits<uint32_t>::max());
    if (!n) return std::nullopt;
    out.push_back(static_cast<uint32_t>(*n));
  }
  return out;
}

std::string text_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "\x1f" : "") + escaped(items[i]);
  return out;
}

// A list of texts none of which is empty (an empty one could not be told from no list).
std::optional<std::vector<std::string>> texts_of(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (std::string_view t : split(s, '\x1f')) {
    auto text = unescaped(t);
    if (!text || text->empty()) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

constexpr size_t kFields = 19;

}  // namespace

std::string line_of(const Entry& e) {
  std::string reads;
  for (size_t i = 0; i < e.places.reads.size(); ++i) {
    const SourceInfo& s = e.places.reads[i];
    reads += (i ? "\x1f" : "") + disk_list(s.disks) + "\x1e" + (s.serial ? std::to_string(*s.serial) : "") +
             "\x1e" + escaped(s.label);
  }
  const PlaceKeys& k = e.places.keys;
  return std::to_string(e.id) + '\t' + std::to_string(e.owner.pid) + '\t' + std::to_string(e.owner.started) +
         '\t' + std::to_string(e.owner.space) + '\t' + escaped(e.program) + '\t' +
         std::to_string(static_cast<int>(e.places.kind)) + '\t' + (e.stop ? "1" : "0") + '\t' +
         escaped(e.places.place) + '\t' + reads + '\t' + disk_list(e.places.writes) + '\t' +
         disk_list(e.places.formats) + '\t' + text_list(e.places.folders) + '\t' + text_list(e.places.files) +
         '\t' + text_list(k.reads) + '\t' + text_list(k.writes) + '\t' + text_list(k.formats) + '\t' +
         text_list(k.folders) + '\t' + text_list(k.files) + '\t' + text_list(k.lands) + '\n';
}

// Every field is checked as `line_of` writes it: a line that is not one it can have written is no entry,
// whatever part of it was changed.
std::optional<Entry> entry_of(std::string_view line) {
  const std::vector<std::string_view> f = split(line, '\t');
  if (f.size() != kFields) return std::nullopt;
  Entry e;
  const auto id = number(f[0]);
  const auto pid = number(f[1], std::numeric_limits<uint32_t>::max());
  const auto started = number(f[2]);
  const auto space = number(f[3]);
  const auto program = unescaped(f[4]);
  const auto kind = number(f[5], 3);
  if (!id || *id == 0 || !pid || *pid == 0 || !started || !space || !program || !kind) return std::nullopt;
  if (f[6] != "0" && f[6] != "1") return std::nullopt;
  auto place = unescaped(f[7]);
  if (!place) return std::nullopt;
  e.id = *id;
  e.owner.pid = static_cast<uint32_t>(*pid);
  e.owner.started = *started;
  e.owner.space = *space;
  e.program = std::move(*program);
  e.places.kind = static_cast<JobKind>(*kind);
  e.stop = f[6] == "1";
  e.places.place = std::move(*place);
  size_t read_disks = 0;
  if (!f[8].empty()) {
    for (std::string_view s : split(f[8], '\x1f')) {
      const std::vector<std::string_view> parts = split(s, '\x1e');
      if (parts.size() != 3) return std::nullopt;
      SourceInfo src;
      auto disks = disks_of(parts[0]);
      auto label = unescaped(parts[2]);
      if (!disks || !label) return std::nullopt;
      if (!parts[1].empty()) {
        auto serial = number(parts[1], std::numeric_limits<uint32_t>::max());
        if (!serial) return std::nullopt;
        src.serial = static_cast<uint32_t>(*serial);
      }
      src.disks = std::move(*disks);
      src.label = std::move(*label);
      read_disks += src.disks.size();
      e.places.reads.push_back(std::move(src));
    }
  }
  auto writes = disks_of(f[9]);
  auto formats = disks_of(f[10]);
  auto folders = texts_of(f[11]);
  auto files = texts_of(f[12]);
  if (!writes || !formats || !folders || !files) return std::nullopt;
  e.places.writes = std::move(*writes);
  e.places.formats = std::move(*formats);
  e.places.folders = std::move(*folders);
  e.places.files = std::move(*files);
  // A scan writes nothing and only a build formats: no program writes such an entry.
  const bool writing = !e.places.writes.empty() || !e.places.folders.empty() || !e.places.files.empty();
  if ((e.places.kind == JobKind::scan && (writing || !e.places.formats.empty())) ||
      (e.places.kind != JobKind::build && !e.places.formats.empty()))
    return std::nullopt;
  // One key for every disk, folder and file, none missing and none left over.
  PlaceKeys& k = e.places.keys;
  const std::pair<std::vector<std::string>*, size_t> keys[] = {{&k.reads, read_disks},
                                                               {&k.writes, e.places.writes.size()},
                                                               {&k.formats, e.places.formats.size()},
                                                               {&k.folders, e.places.folders.size()},
                                                               {&k.files, e.places.files.size()}};
  for (size_t i = 0; i < std::size(keys); ++i) {
    auto list = texts_of(f[13 + i]);
    if (!list || list->size() != keys[i].second) return std::nullopt;
    *keys[i].first = std::move(*list);
  }
  // What a destination lands in: a scan has none.
  auto lands = texts_of(f[18]);
  if (!lands || (e.places.kind == JobKind::scan && !lands->empty())) return std::nullopt;
  k.lands = std::move(*lands);
  return e;
}

}  // namespace velmora::jobs
