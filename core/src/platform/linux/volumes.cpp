// Drive-letter volumes: drive strings, volume information, drive type, free space, and the mapping of
// Windows paths on folder-backed volumes to host paths.
#include <errno.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "parse/parse_boot_sector.h"
#include "platform/linux/device_impl.h"
#include "platform/linux/files_internal.h"
#include "platform/machine.h"
#include "util/utf.h"

namespace velmora::platform {

namespace {

// Answers Windows volume queries for the current machine description and maps Windows paths to
// host paths. Information and free-space queries reduce the root to an upper-case letter, then
// fail for an unknown letter, absent media or an injected error, in that order, before reading
// anything. Folder volumes are answered from the host folder and disk volumes from their image's
// boot sector, with described values winning over both. Path mapping resolves the components as
// text and then hangs them on the volume's folder.
std::optional<char> root_letter(std::u16string_view root) {
  if (root.size() < 2 || root[1] != u':' || root[0] > 0x7F || !std::isalpha(static_cast<int>(root[0])))
    return std::nullopt;
  for (size_t i = 2; i < root.size(); ++i)
    if (root[i] != u'\\' && root[i] != u'/' && root[i] != 0) return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<int>(root[0])));
}

std::u16string widen(std::string_view s) { return utf8_to_utf16_lossy(s); }

// The error code the description sets for the named query, if there is one; nullopt lets the query
// go on.
std::optional<uint32_t> injected(const machine::Volume& v, const char* name) {
  auto it = v.fail_queries.find(name);
  if (it == v.fail_queries.end()) return std::nullopt;
  return it->second;
}

// free_bytes stays empty unless a FAT32 volume supplies a usable count; the caller then keeps its
// own default.
struct FileSystemFacts {
  std::u16string label;
  std::string filesystem;
  uint32_t serial = 0;
  std::optional<uint64_t> free_bytes;
};

// What the boot sector at the volume's start (and the structures it points to) say about the volume.
SysResult<FileSystemFacts> read_file_system(const machine::Machine& m, const machine::Volume& v) {
  if (v.extents.empty()) return sys_fail(win::kUnrecognizedVolume);
  // Only the first extent is read, since the boot sector lies at the volume's start. Every offset
  // below is relative to e.offset, not to the disk.
  const machine::Extent& e = v.extents.front();
  if (e.disk >= m.disks.size()) return sys_fail(win::kNotReady);
  const machine::Disk& disk = m.disks[e.disk];
  // Reads one whole logical sector, and at least 512 bytes, the size of a classic boot sector.
  const auto sector = machine::read_image(disk.image, e.offset, std::max<uint32_t>(disk.logical_sector, 512));
  if (sector.empty()) return sys_fail(win::kNotReady);
  auto info = parse_boot_sector(sector);
  if (!info) return sys_fail(win::kUnrecognizedVolume);
  FileSystemFacts facts;
  facts.filesystem = info->filesystem;
  facts.serial = info->serial;
  facts.label = widen(info->label);
  if (info->kind == FileSystemKind::Ntfs) {
    // NTFS keeps its label in a record of the master file table, not in the boot sector. If that
    // record cannot be parsed, the label set above stays.
    const uint64_t at = e.offset + ntfs_record_offset(*info, kNtfsVolumeRecord);
    const auto record = machine::read_image(disk.image, at, info->mft_record_size);
    if (auto name = parse_ntfs_volume_name(record)) facts.label = *name;
  } else if (info->kind == FileSystemKind::Fat32 && info->fsinfo_sector != 0) {
    const auto fsinfo = machine::read_image(
        disk.image, e.offset + uint64_t{info->fsinfo_sector} * info->bytes_per_sector, 512);
    // A count larger than the volume's own cluster count is dropped, so damaged data cannot report
    // more free space than there are clusters.
    if (auto free = parse_fat32_fsinfo_free_clusters(fsinfo); free && *free <= info->cluster_count)
      facts.free_bytes = uint64_t{*free} * info->bytes_per_cluster;
  }
  return facts;
}

// Cuts the text to units - 1 so that at least one NUL always ends it: 64 units hold at most 63 of
// text. units must be at least 1, or the subtraction wraps.
std::u16string fixed_buffer(const std::u16string& text, size_t units) {
  std::u16string out = text.substr(0, units - 1);
  out.resize(units, u'\0');
  return out;
}

}  // namespace

// Each volume adds four units, such as "C:\" and its NUL. The list's final NUL is counted in the
// size check but is not in the returned text: six volumes return 24 units and need room for 25.
SysResult<std::u16string> logical_drive_strings(size_t units) {
  auto m = machine::current();
  std::u16string out;
  for (const machine::Volume& v : m->volumes) {
    out.push_back(static_cast<char16_t>(v.letter));
    out += u":\\";
    out.push_back(u'\0');
  }
  // A buffer too small for the list and its final NUL receives nothing, as GetLogicalDriveStringsW does.
  if (out.size() + 1 > units) return std::u16string{};
  return out;
}

SysResult<VolumeInformation> volume_information(std::u16string_view root) {
  auto letter = root_letter(root);
  auto m = machine::current();
  const machine::Volume* v = letter ? m->volume(*letter) : nullptr;
  if (!v) return sys_fail(win::kPathNotFound);
  if (v->no_media) return sys_fail(win::kNotReady);
  if (auto code = injected(*v, "information")) return sys_fail(*code);
  FileSystemFacts facts;
  if (v->is_folder()) {
    facts.filesystem = "NTFS";
    facts.serial = machine::folder_serial(v->folder);
  } else if (!(v->filesystem && v->label && v->serial)) {
    auto read = read_file_system(*m, *v);
    // A described file-system name stands in for an unrecognised boot sector.
    if (!read && !v->filesystem) return sys_fail(read.error());
    if (read) facts = *read;
  }
  VolumeInformation info;
  info.name_buffer = fixed_buffer(v->label ? widen(*v->label) : facts.label, 261);
  info.filesystem_buffer = fixed_buffer(widen(v->filesystem.value_or(facts.filesystem)), 64);
  info.serial = v->serial.value_or(facts.serial);
  return info;
}

// Gives the numbers of GetDriveTypeW: 1 for no such root, 2 for removable, 3 for fixed. A
// described type comes first, so a folder can pose as a remote drive (4).
uint32_t drive_type(std::u16string_view root) {
  auto letter = root_letter(root);
  auto m = machine::current();
  const machine::Volume* v = letter ? m->volume(*letter) : nullptr;
  if (!v) return 1;
  if (v->drive_type) return *v->drive_type;
  if (v->is_folder()) return v->folder.empty() ? 2 : 3;  // a reader without media is removable
  // The disk of the first extent decides. front() needs at least one extent, so a volume that is
  // not folder-backed must have one.
  const uint32_t disk = v->extents.front().disk;
  return disk < m->disks.size() && m->disks[disk].removable ? 2 : 3;
}

SysResult<FreeSpace> disk_free_space(std::u16string_view root) {
  auto letter = root_letter(root);
  auto m = machine::current();
  const machine::Volume* v = letter ? m->volume(*letter) : nullptr;
  if (!v) return sys_fail(win::kPathNotFound);
  if (v->no_media) return sys_fail(win::kNotReady);
  if (auto code = injected(*v, "free_space")) return sys_fail(*code);
  FreeSpace space;
  if (v->is_folder()) {
    // The host is asked only if a figure is missing from the description, so a fully described
    // folder need not be reachable.
    if (!v->total_bytes || !v->free_bytes) {
      struct statvfs st {};
      if (::statvfs(v->folder.c_str(), &st) != 0)
        return sys_fail(errno == ENOENT ? win::kNotReady : win_code_from_errno(errno));
      // statvfs counts blocks in units of f_frsize; widening first keeps the product in 64 bits.
      space.total_bytes = uint64_t(st.f_blocks) * st.f_frsize;
      space.free_bytes = uint64_t(st.f_bfree) * st.f_frsize;
    }
  } else {
    // The total covers all extents, while free space comes from the file system at the first one.
    // With no readable count, free stays 0 and the query still succeeds.
    for (const machine::Extent& e : v->extents) space.total_bytes += e.length;
    if (!v->free_bytes)
      if (auto facts = read_file_system(*m, *v); facts && facts->free_bytes)
        space.free_bytes = *facts->free_bytes;
  }
  // Applied last, so a single described figure overrides the measured one and leaves the other
  // alone.
  if (v->total_bytes) space.total_bytes = *v->total_bytes;
  if (v->free_bytes) space.free_bytes = *v->free_bytes;
  return space;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `inner` lies in or is `outer`, component by component.
bool inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Whole components are compared, so /data2 does not count as inside /data, as it would with a
  // string prefix.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// A host path with every link in its existing part followed; the part that does not exist yet as written.
std::filesystem::path followed(const std::filesystem::path& host) {
  std::string rest;
  const std::string real = linux_files::existing_real_prefix(host.string(), &rest);
  // With no resolved prefix the path is compared as it was written.
  if (real.empty()) return host;
  return std::filesystem::path(real + rest).lexically_normal();
}

}  // namespace

std::optional<std::string> host_path_for(std::string_view path) {
  auto m = machine::current();
  if (path.rfind("\\\\?\\", 0) == 0) path.remove_prefix(4);
  if (!path.empty() && path.front() == '/') {
    // Compared with links followed on both sides: a folder dialog may hand over the folder through a link
    // (or the folder of the description may be one), and the path is the same place either way.
    // The links are followed only when no folder holds the path as written.
    const auto host = std::filesystem::path(std::string(path)).lexically_normal();
    std::vector<std::filesystem::path> folders;
    for (const machine::Volume& v : m->volumes)
      if (v.is_folder() && !v.folder.empty())
        folders.push_back(std::filesystem::path(v.folder).lexically_normal());
    for (const auto& folder : folders)
      if (inside(host, folder)) return host.string();
    const auto real = followed(host);
    // The followed path serves only for the comparison; the caller gets back the name it gave,
    // links included.
    for (const auto& folder : folders)
      if (inside(real, followed(folder))) return host.string();
    return std::nullopt;
  }
  // A bare "E:" is accepted and means the root. "E:x" has no separator but gives the same result
  // as "E:\x".
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0])))
    return std::nullopt;
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  // Components with "." dropped and ".." climbing, never above the root, as Windows resolves them.
  std::vector<std::string> parts;
  std::string part;
  // Ends one component. For "a/./c/../b.txt" the list goes a, then a c, then a, and finishes as a
  // b.txt; a ".." on an empty list is ignored.
  auto flush = [&] {
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  };
  for (char c : path.substr(2)) {
    if (c == '\\' || c == '/')
      flush();
    else
      part.push_back(c);
  }
  flush();
  auto join = [&](std::string base, size_t from) {
    for (size_t i = from; i < parts.size(); ++i) base += "/" + parts[i];
    return base;
  };
  // Checked before the volume lookup, so C:\Windows\System32 goes to the described Windows folder
  // even if C: is backed by another folder. Joining from index 1 leaves out "Windows" itself.
  if (letter == m->system.system_drive && !m->system.windows_folder.empty() && !parts.empty() &&
      iequals(parts[0], "Windows"))
    return join(m->system.windows_folder, 1);
  const machine::Volume* v = m->volume(letter);
  if (!v || !v->is_folder() || v->folder.empty()) return std::nullopt;
  std::string base = v->folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A volume on the host root gets an empty base, so "etc" joins to "/etc" and not "//etc"; an
  // empty result is turned back into "/" below.
  if (base == "/") base.clear();
  std::string out = join(base, 0);
  return out.empty() ? std::string("/") : out;
}

// Takes absolute host paths only and refuses a leading "//". "/a/b/../c/" becomes "/a/c", while
// the root keeps its single slash.
std::optional<std::string> normal_host_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() >= 2 && path[1] == '/')) return std::nullopt;
  std::string host = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

std::string windows_folder() { return machine::current()->system.windows_folder; }

}  // namespace velmora::platform
