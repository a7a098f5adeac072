#include "recover/job_entries.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora::jobs {

namespace {

// Fields are separated by tabs, lists by 0x1F, the parts of a source by 0x1E; these, line breaks and '%'
// are written as %XX inside a text.
std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r' || c == '\x1e' || c == '\x1f') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtoul(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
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

uint64_t number(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 10); }

std::string disk_list(const std::vector<uint32_t>& disks) {
  std::string out;
  for (size_t i = 0; i < disks.size(); ++i) out += (i ? "," : "") + std::to_string(disks[i]);
  return out;
}

std::vector<uint32_t> disks_of(std::string_view s) {
  std::vector<uint32_t> out;
  if (s.empty()) return out;
  for (std::string_view d : split(s, ',')) out.push_back(static_cast<uint32_t>(number(d)));
  return out;
}

std::string text_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "\x1f" : "") + escaped(items[i]);
  return out;
}

std::vector<std::string> texts_of(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  for (std::string_view t : split(s, '\x1f')) out.push_back(unescaped(t));
  return out;
}

}  // namespace

std::string line_of(const Entry& e) {
  std::string reads;
  for (size_t i = 0; i < e.places.reads.size(); ++i) {
    const SourceInfo& s = e.places.reads[i];
    reads += (i ? "\x1f" : "") + disk_list(s.disks) + "\x1e" + (s.serial ? std::to_string(*s.serial) : "") +
             "\x1e" + escaped(s.label);
  }
  return std::to_string(e.id) + '\t' + std::to_string(e.owner.pid) + '\t' + std::to_string(e.owner.started) +
         '\t' + escaped(e.program) + '\t' + std::to_string(static_cast<int>(e.places.kind)) + '\t' +
         (e.stop ? "1" : "0") + '\t' + escaped(e.places.place) + '\t' + reads + '\t' +
         disk_list(e.places.writes) + '\t' + disk_list(e.places.formats) + '\t' +
         text_list(e.places.folders) + '\t' + text_list(e.places.files) + '\n';
}

std::optional<Entry> entry_of(std::string_view line) {
  const std::vector<std::string_view> f = split(line, '\t');
  if (f.size() != 12) return std::nullopt;
  Entry e;
  e.id = number(f[0]);
  e.owner.pid = static_cast<uint32_t>(number(f[1]));
  e.owner.started = number(f[2]);
  e.program = unescaped(f[3]);
  const uint64_t kind = number(f[4]);
  if (kind > 3 || e.id == 0) return std::nullopt;
  e.places.kind = static_cast<JobKind>(kind);
  e.stop = f[5] == "1";
  e.places.place = unescaped(f[6]);
  if (!f[7].empty()) {
    for (std::string_view s : split(f[7], '\x1f')) {
      const std::vector<std::string_view> parts = split(s, '\x1e');
      if (parts.size() != 3) return std::nullopt;
      SourceInfo src;
      src.disks = disks_of(parts[0]);
      if (!parts[1].empty()) src.serial = static_cast<uint32_t>(number(parts[1]));
      src.label = unescaped(parts[2]);
      e.places.reads.push_back(std::move(src));
    }
  }
  e.places.writes = disks_of(f[8]);
  e.places.formats = disks_of(f[9]);
  e.places.folders = texts_of(f[10]);
  e.places.files = texts_of(f[11]);
  return e;
}

}  // namespace velmora::jobs
