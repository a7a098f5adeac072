// The file operations built from the other ones alone, the same on every system.
#include "platform/files.h"

namespace velmora::platform {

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

}  // namespace velmora::platform
