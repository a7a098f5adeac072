// The file operations built from the other ones alone, the same on every system.
#include "platform/files.h"

#include "platform/name_fit.h"
#include "util/utf.h"

namespace velmora::platform {

namespace {

// An extension longer than this is no extension worth keeping at the cost of the name itself.
constexpr size_t kLongestKeptExtension = 32;

size_t units_of(char32_t cp, size_t bytes, NameUnits units) {
  if (units == NameUnits::Utf8Bytes) return bytes;
  return cp >= 0x10000 ? 2 : 1;
}

// The length of `text` in `units`, invalid bytes counted as one replacement character each.
size_t measure(std::string_view text, NameUnits units) {
  size_t total = 0;
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decode_utf8(text, i, cp);
    total += n == 0 ? 1 : units_of(cp, n, units);
    i += n == 0 ? 1 : n;
  }
  return total;
}

// The longest leading part of `text` of at most `room` units that ends at a character boundary.
std::string_view cut_to(std::string_view text, size_t room, NameUnits units) {
  size_t used = 0;
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decode_utf8(text, i, cp);
    const size_t step = n == 0 ? 1 : n;
    const size_t cost = n == 0 ? 1 : units_of(cp, n, units);
    if (used + cost > room) return text.substr(0, i);
    used += cost;
    i += step;
  }
  return text;
}

}  // namespace

std::string fit_name_to(std::string_view stem, std::string_view tail, size_t limit, NameUnits units) {
  const size_t tail_units = measure(tail, units);
  if (measure(stem, units) + tail_units <= limit) return std::string(stem) + std::string(tail);
  // A tail that would leave no room for any of the stem is cut along with it.
  if (tail_units >= limit) return std::string(cut_to(std::string(stem) + std::string(tail), limit, units));
  return std::string(cut_to(stem, limit - tail_units, units)) + std::string(tail);
}

std::optional<std::vector<std::string>> relative_names(std::string_view relative) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i <= relative.size()) {
    size_t j = relative.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = relative.size();
    std::string name(relative.substr(i, j - i));
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(std::move(name));
    i = j + 1;
  }
  return names;
}

std::string fit_whole_name_to(std::string_view name, size_t limit, NameUnits units) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kLongestKeptExtension)
    return fit_name_to(name, {}, limit, units);
  return fit_name_to(name.substr(0, dot), name.substr(dot), limit, units);
}

SysStatus write_file(File& file, std::string_view data) {
  return write_file(file, std::as_bytes(std::span<const char>(data.data(), data.size())));
}

SysResult<std::string> read_whole_file(std::string_view path) {
  auto f = open_file(path, FileAccess::Read, FileCreate::OpenExisting);
  if (!f) return sys_fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_file(*f, buf, sizeof buf);
    if (!n) return sys_fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

SysStatus write_whole_file(std::string_view path, std::string_view data) {
  auto f = open_file(path, FileAccess::Write, FileCreate::CreateAlways);
  if (!f) return sys_fail(f.error());
  if (auto w = write_file(*f, data); !w) return w;
  return f->close();
}

bool path_exists(std::string_view path) { return file_attributes(path).has_value(); }

CoreError io_error(uint32_t code) { return CoreError::io(error_text(code), code); }

}  // namespace velmora::platform
