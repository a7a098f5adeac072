// Files and folders on the Linux stand-in. A Windows path on a folder-backed volume (or in the Windows
// folder) is mapped to its host file and handled with POSIX calls. A path on a volume that lies on a disk
// image with a FAT file system (the rescue stick, once formatted) is handled with mtools, which plays the
// part of the Windows FAT driver: it is the only way files reach such a volume here.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/linux/files_internal.h"
#include "platform/linux/machine_model.h"
#include "platform/machine.h"

namespace velmora::platform {

namespace linux_files {

uint32_t win_code_from_errno(int e) {
  switch (e) {
    case 0:
      return win::kInvalidFunction;
    case ENOENT:
      return win::kFileNotFound;
    case ENOTDIR:
      return win::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return win::kAccessDenied;
    case EEXIST:
      return win::kFileExists;
    case ENOSPC:
    case EDQUOT:
      return win::kDiskFull;
    case EROFS:
      return win::kWriteProtect;
    case ENOTEMPTY:
      return win::kDirNotEmpty;
    case EBUSY:
    case ETXTBSY:
      return win::kSharingViolation;
    case EINVAL:
      return win::kInvalidParameter;
    case EIO:
      return win::kIoDevice;
    case ENAMETOOLONG:
      return win::kFilenameTooLong;
    case ENOMEM:
      return win::kNotEnoughMemory;
    case EBADF:
      return win::kInvalidHandle;
    case ENOEXEC:
      return win::kBadExeFormat;
    case ENXIO:
    case ENODEV:
      return win::kNotReady;
    default:
      return win::kInvalidFunction;
  }
}

// ENOENT means "file not found" only when the folder it should be in exists; otherwise "path not found",
// as Windows tells the two apart.
uint32_t missing_code(const std::string& host) {
  auto cut = host.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return win::kFileNotFound;
  struct stat st;
  if (::stat(host.substr(0, cut).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return win::kFileNotFound;
  return win::kPathNotFound;
}

uint32_t errno_code(int e, const std::string& host) {
  if (e == ENOENT) return missing_code(host);
  return win_code_from_errno(e);
}

namespace {

bool iprefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A device path of a partition without a drive letter (the recovery partition that reagentc names) maps
// to the host folder the description's "globalroot" table gives for that device.
std::optional<std::string> globalroot_host(std::string_view path) {
  const char* description = std::getenv("VELMORA_MACHINE");
  if (description == nullptr) return std::nullopt;
  std::ifstream in(description, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto root = nlohmann::json::parse(text.str(), nullptr, false);
  if (!root.is_object() || !root.contains("globalroot") || !root["globalroot"].is_object())
    return std::nullopt;
  std::string best_host;
  size_t best = 0;
  for (const auto& [device, folder] : root["globalroot"].items()) {
    if (!folder.is_string() || device.size() <= best || !iprefix(path, device)) continue;
    if (path.size() > device.size() && path[device.size()] != '\\') continue;
    best = device.size();
    best_host = folder.get<std::string>();
  }
  if (best == 0) return std::nullopt;
  std::string host = best_host;
  std::string_view rest = path.substr(best);
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string part(rest.substr(i, j - i));
    // Never above the partition's root.
    if (!part.empty() && part != "." && part != "..") host += "/" + part;
    i = j + 1;
  }
  return host;
}

}  // namespace

Location locate(std::string_view windows_path) {
  Location loc;
  if (iprefix(windows_path, "\\\\?\\GLOBALROOT\\")) {
    if (auto host = globalroot_host(windows_path)) {
      loc.kind = Location::Kind::Host;
      loc.host = *host;
    }
    return loc;
  }
  if (auto host = host_path_for(windows_path)) {
    loc.kind = Location::Kind::Host;
    loc.host = *host;
    return loc;
  }
  // "E:\..." on a volume that lies on a disk image.
  if (windows_path.size() >= 2 && windows_path[1] == ':') {
    char letter = windows_path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    auto m = machine::current();
    const machine::Volume* v = m ? m->volume(letter) : nullptr;
    if (v != nullptr && !v->is_folder() && v->extents.front().disk < m->disks.size()) {
      loc.kind = Location::Kind::Fat;
      loc.image = m->disks[v->extents.front().disk].image;
      loc.offset = v->extents.front().offset;
      std::string inner = "::";
      std::string_view rest = windows_path.substr(2);
      std::vector<std::string> parts;
      size_t i = 0;
      while (i <= rest.size()) {
        size_t j = rest.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = rest.size();
        std::string part(rest.substr(i, j - i));
        if (part == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
          parts.push_back(part);
        }
        i = j + 1;
      }
      for (auto& p : parts) inner += "/" + p;
      if (parts.empty()) inner += "/";
      loc.inner = inner;
    }
  }
  return loc;
}

// The longest leading part of `host` that exists, with every link in it resolved.
std::string resolved_existing(const std::string& host) {
  std::string p = host;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) != nullptr) return std::string(buf) + rest;
    auto cut = p.find_last_of('/');
    if (cut == std::string::npos || cut == 0) return host;
    rest = p.substr(cut) + rest;
    p = p.substr(0, cut);
  }
}

SysResult<std::string> host_volume_root(const std::string& host) {
  std::string real = resolved_existing(host);
  auto m = machine::current();
  if (!m) return sys_fail(win::kPathNotFound);
  const machine::Volume* best = nullptr;
  size_t best_len = 0;
  for (const auto& v : m->volumes) {
    if (!v.is_folder() || v.folder.empty()) continue;
    std::string root = resolved_existing(v.folder);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    bool inside = real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                                   (root == "/" || real[root.size()] == '/'));
    if (inside && (best == nullptr || root.size() > best_len)) {
      best = &v;
      best_len = root.size();
    }
  }
  if (best == nullptr) {
    // The Windows folder lies on the system drive even when no folder volume holds it.
    std::string win =
        m->system.windows_folder.empty() ? std::string() : resolved_existing(m->system.windows_folder);
    if (!win.empty() && real.compare(0, win.size(), win) == 0)
      return std::string(1, m->system.system_drive) + ":\\";
    return sys_fail(win::kPathNotFound);
  }
  return std::string(1, best->letter) + ":\\";
}

// A folder volume described with `"fail_queries": {"write": code}` stands for write-protected media: every
// open for writing fails with that code, also for root, whom the folder's permission bits do not stop.
std::optional<uint32_t> write_refusal(const std::string& host) {
  auto root = linux_files::host_volume_root(host);
  auto m = machine::current();
  if (!root || !m) return std::nullopt;
  const machine::Volume* v = m->volume((*root)[0]);
  if (v == nullptr) return std::nullopt;
  auto it = v->fail_queries.find("write");
  if (it == v->fail_queries.end()) return std::nullopt;
  return it->second;
}

}  // namespace linux_files

using linux_files::errno_code;
using linux_files::locate;
using linux_files::Location;

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

SysStatus File::close() {
  if (!impl_) return {};
  int fd = impl_->fd;
  impl_->fd = -1;
  impl_.reset();
  if (fd >= 0 && ::close(fd) != 0) return sys_fail(linux_files::win_code_from_errno(errno));
  return {};
}

namespace {

int fd_of(File& f) { return f.is_open() ? f.impl()->fd : -1; }

// The host path of a Windows path on a folder-backed volume, or the code of why there is none.
SysResult<std::string> host_of(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Host) return loc.host;
  if (loc.kind == Location::Kind::Fat) return sys_fail(win::kNotSupported);
  return sys_fail(win::kPathNotFound);
}

std::string trim_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

SysStatus fat_call(const Location& loc, const char* tool, std::vector<std::string> args,
                   std::string* out = nullptr) {
  auto r = linux_files::run_mtools(tool, loc, args);
  if (!r) return sys_fail(r.error());
  if (out) *out = r->stdout_bytes;
  if (r->exit_code != 0) {
    const std::string& text = r->stderr_bytes;
    if (text.find("not found") != std::string::npos) return sys_fail(win::kFileNotFound);
    if (text.find("exists") != std::string::npos || text.find("clash") != std::string::npos)
      return sys_fail(win::kAlreadyExists);
    if (text.find("Disk full") != std::string::npos || text.find("No free") != std::string::npos)
      return sys_fail(win::kDiskFull);
    return sys_fail(win::kAccessDenied);
  }
  return {};
}

// What mtools says of a name on a FAT volume: nothing when it does not exist.
std::optional<uint32_t> fat_attributes(const Location& loc) {
  if (loc.inner == "::/") return attr::kDirectory;
  std::string listing;
  if (!fat_call(loc, "mdir", {"-a", loc.inner}, &listing)) return std::nullopt;
  // For a folder mdir lists its content under its own name; for a file, under its parent's.
  std::string header = "Directory for " + loc.inner;
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::string lhead = lower(header);
  for (size_t pos = 0; pos < listing.size();) {
    size_t end = listing.find('\n', pos);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(pos, end - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (lower(line) == lhead) return attr::kDirectory;
    pos = end + 1;
  }
  std::string attrs;
  uint32_t a = attr::kArchive;
  if (fat_call(loc, "mattrib", {loc.inner}, &attrs)) {
    std::string flags = attrs.substr(0, std::min<size_t>(attrs.find("::"), attrs.size()));
    a = 0;
    if (flags.find('A') != std::string::npos) a |= attr::kArchive;
    if (flags.find('R') != std::string::npos) a |= attr::kReadOnly;
    if (flags.find('H') != std::string::npos) a |= attr::kHidden;
    if (flags.find('S') != std::string::npos) a |= attr::kSystem;
    if (a == 0) a = attr::kNormal;
  }
  return a;
}

}  // namespace

using linux_files::write_refusal;

SysResult<File> open_file(std::string_view path, FileAccess access, FileCreate create) {
  auto host = host_of(path);
  if (!host) return sys_fail(host.error());
  if (access != FileAccess::Read)
    if (auto code = write_refusal(*host)) return sys_fail(*code);
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::Read:
      flags |= O_RDONLY;
      break;
    case FileAccess::Write:
      flags |= O_WRONLY;
      break;
    case FileAccess::ReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (create) {
    case FileCreate::CreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
    case FileCreate::CreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case FileCreate::OpenExisting:
      break;
    case FileCreate::OpenAlways:
      flags |= O_CREAT;
      break;
  }
  int fd = ::open(host->c_str(), flags, 0666);
  if (fd < 0) return sys_fail(errno_code(errno, *host));
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return sys_fail(win::kAccessDenied);
  }
  auto impl = std::make_unique<File::Impl>();
  impl->fd = fd;
  return File(std::move(impl));
}

SysResult<size_t> read_file(File& file, void* buffer, size_t length) {
  for (;;) {
    ssize_t n = ::read(fd_of(file), buffer, std::min<size_t>(length, 1u << 30));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return sys_fail(linux_files::win_code_from_errno(errno));
  }
}

SysStatus write_file(File& file, std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_of(file), data.data(), std::min<size_t>(data.size(), 1u << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(linux_files::win_code_from_errno(errno));
    }
    if (n == 0) return sys_fail(win::kDiskFull);
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

SysStatus seek_file(File& file, uint64_t offset) {
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return sys_fail(win::kInvalidParameter);
  if (::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0)
    return sys_fail(linux_files::win_code_from_errno(errno));
  return {};
}

SysStatus set_file_size(File& file, uint64_t size) {
  if (size > static_cast<uint64_t>(LLONG_MAX)) return sys_fail(win::kInvalidParameter);
  if (::ftruncate(fd_of(file), static_cast<off_t>(size)) != 0)
    return sys_fail(linux_files::win_code_from_errno(errno));
  return seek_file(file, size);
}

SysResult<uint64_t> file_size(File& file) {
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return sys_fail(linux_files::win_code_from_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

SysStatus flush_file(File& file) {
  if (::fsync(fd_of(file)) != 0) return sys_fail(linux_files::win_code_from_errno(errno));
  return {};
}

namespace {

// Whether the file system holding `fd` reports a failed write-back to syncfs. ext2/3/4, xfs and btrfs do.
// FUSE does not pass syncfs to its daemon (ntfs-3g and exFAT-FUSE answer 0 whatever happened to the data),
// a network file system's syncfs says nothing of the server, and any other file system is not known to: on
// those each file is flushed on its own (fsync), which the daemon or the client does answer.
bool syncfs_reports_failures(int fd) {
  struct statfs sf;
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

SysStatus fsync_status(int fd) {
  if (::fsync(fd) != 0) return sys_fail(linux_files::win_code_from_errno(errno));
  return {};
}

}  // namespace

bool linux_files::syncfs_reaches_medium(int fd) { return syncfs_reports_failures(fd); }

std::vector<SysStatus> flush_files(std::span<File* const> files) {
  std::vector<SysStatus> out(files.size());
  // One write-back per file system, through its earliest file: syncfs commits the data, the sizes and the
  // names, and reports a failure that happened on the file system since that file was opened. A file system
  // whose syncfs cannot be relied on has each of its files flushed on its own instead.
  struct System {
    dev_t dev;
    bool batched;
    SysStatus synced;
  };
  std::vector<System> systems;
  std::vector<dev_t> dev_of(files.size(), 0);
  for (size_t i = 0; i < files.size(); ++i) {
    struct stat st;
    const int fd = fd_of(*files[i]);
    if (::fstat(fd, &st) != 0) {
      out[i] = sys_fail(linux_files::win_code_from_errno(errno));
      continue;
    }
    dev_of[i] = st.st_dev;
    auto it =
        std::find_if(systems.begin(), systems.end(), [&](const System& s) { return s.dev == st.st_dev; });
    if (it != systems.end()) continue;
    System s{st.st_dev, syncfs_reports_failures(fd), {}};
    if (s.batched && ::syncfs(fd) != 0) s.synced = sys_fail(linux_files::win_code_from_errno(errno));
    systems.push_back(std::move(s));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    if (!out[i]) continue;
    const System& s =
        *std::find_if(systems.begin(), systems.end(), [&](const System& x) { return x.dev == dev_of[i]; });
    if (!s.batched) {
      out[i] = fsync_status(fd_of(*files[i]));
      continue;
    }
    // The file's own write-back errors; after the syncfs nothing is left to write, so this only waits and
    // reports (an fdatasync would flush the device once per file).
    if (::sync_file_range(fd_of(*files[i]), 0, 0,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) !=
        0) {
      out[i] = sys_fail(linux_files::win_code_from_errno(errno));
      continue;
    }
    // A file system that could not be written back may have lost any of its files' data, sizes or names,
    // even when the file itself reports nothing.
    if (!s.synced) out[i] = s.synced;
  }
  return out;
}

struct PendingFlush::Impl {
  struct System {
    dev_t dev = 0;
    bool batched = true;          // flushed at once by syncfs; otherwise each file was flushed when added
    SysStatus failed;             // not batched: the first failure of a file's own flush
    File sample;                  // the earliest file of a batched file system, open until the flush
    std::vector<size_t> members;  // positions of its files
  };
  std::vector<System> systems;
  std::vector<SysStatus> status;
};

PendingFlush::PendingFlush() : impl_(std::make_unique<Impl>()) {}
PendingFlush::PendingFlush(PendingFlush&&) noexcept = default;
PendingFlush& PendingFlush::operator=(PendingFlush&&) noexcept = default;
PendingFlush::~PendingFlush() = default;

size_t PendingFlush::add(File file) {
  const size_t at = impl_->status.size();
  impl_->status.emplace_back();
  std::optional<dev_t> dev = file.is_open() ? file.impl()->dev : std::nullopt;
  if (!dev) {
    struct stat st;
    if (::fstat(fd_of(file), &st) != 0) {
      impl_->status[at] = sys_fail(linux_files::win_code_from_errno(errno));
      (void)file.close();
      return at;
    }
    dev = st.st_dev;
  }
  auto it = std::find_if(impl_->systems.begin(), impl_->systems.end(),
                         [&](const Impl::System& s) { return s.dev == *dev; });
  if (it == impl_->systems.end()) {
    const bool batched = syncfs_reports_failures(fd_of(file));
    impl_->systems.push_back(Impl::System{*dev, batched, {}, {}});
    it = std::prev(impl_->systems.end());
    if (batched) {
      it->sample = std::move(file);
      it->members.push_back(at);
      return at;
    }
  }
  it->members.push_back(at);
  // A file system whose syncfs says nothing of a failure: the file is flushed now, on its own, while it is
  // still open, so that the failure is its own and shows before it is called whole.
  if (!it->batched) impl_->status[at] = fsync_status(fd_of(file));
  if (auto closed = file.close(); !closed && impl_->status[at]) impl_->status[at] = closed;
  if (!it->batched && !impl_->status[at] && it->failed) it->failed = impl_->status[at];
  return at;
}

size_t PendingFlush::size() const { return impl_->status.size(); }

std::vector<SysStatus> PendingFlush::flush() {
  for (Impl::System& s : impl_->systems) {
    if (!s.batched) {
      // A file system without a journal of its own (NTFS through ntfs-3g) whose write-back failed may have
      // lost the folders and the table records of the files flushed before as well.
      if (!s.failed)
        for (size_t at : s.members)
          if (impl_->status[at]) impl_->status[at] = s.failed;
      continue;
    }
    SysStatus synced;
    if (::syncfs(fd_of(s.sample)) != 0) synced = sys_fail(linux_files::win_code_from_errno(errno));
    if (auto closed = s.sample.close(); !closed && impl_->status[s.members.front()])
      impl_->status[s.members.front()] = closed;
    if (!synced)
      for (size_t at : s.members)
        if (impl_->status[at]) impl_->status[at] = synced;
  }
  std::vector<SysStatus> out = std::move(impl_->status);
  impl_->status.clear();
  impl_->systems.clear();
  return out;
}

SysStatus create_directory(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Fat) {
    if (fat_attributes(loc)) return sys_fail(win::kAlreadyExists);
    return fat_call(loc, "mmd", {loc.inner});
  }
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  if (::mkdir(loc.host.c_str(), 0777) != 0) {
    if (errno == EEXIST) return sys_fail(win::kAlreadyExists);
    return sys_fail(errno == ENOENT ? win::kPathNotFound : linux_files::win_code_from_errno(errno));
  }
  return {};
}

namespace {
SysStatus fat_create_directories(const Location& loc) {
  if (auto a = fat_attributes(loc)) {
    return (*a & attr::kDirectory) ? SysStatus{} : SysStatus{sys_fail(win::kAlreadyExists)};
  }
  auto cut = loc.inner.find_last_of('/');
  if (cut != std::string::npos && cut > 2) {
    Location parent = loc;
    parent.inner = loc.inner.substr(0, cut);
    if (auto s = fat_create_directories(parent); !s) return s;
  }
  return fat_call(loc, "mmd", {loc.inner});
}
}  // namespace

SysStatus create_directories(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Fat) return fat_create_directories(loc);
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  std::string host = trim_slashes(loc.host);
  struct stat st;
  if (::stat(host.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? SysStatus{} : SysStatus{sys_fail(win::kAlreadyExists)};
  }
  for (size_t i = 1; i <= host.size(); ++i) {
    if (i != host.size() && host[i] != '/') continue;
    std::string prefix = host.substr(0, i);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
      return sys_fail(linux_files::win_code_from_errno(errno));
  }
  if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return sys_fail(win::kAlreadyExists);
  return {};
}

SysStatus remove_file(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Fat) return fat_call(loc, "mdel", {loc.inner});
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  struct stat st;
  if (::lstat(loc.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return sys_fail(win::kAccessDenied);
  if (::unlink(loc.host.c_str()) != 0) return sys_fail(errno_code(errno, loc.host));
  return {};
}

SysStatus remove_directory(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Fat) return fat_call(loc, "mrd", {loc.inner});
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  if (::rmdir(trim_slashes(loc.host).c_str()) != 0) {
    if (errno == ENOTDIR) return sys_fail(win::kDirectoryName);
    return sys_fail(errno_code(errno, loc.host));
  }
  return {};
}

namespace {
SysStatus remove_tree_host(const std::string& host) {
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) return sys_fail(errno_code(errno, host));
  // Links are removed themselves, never followed.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(host.c_str()) != 0) return sys_fail(errno_code(errno, host));
    return {};
  }
  DIR* dir = ::opendir(host.c_str());
  if (dir == nullptr) return sys_fail(linux_files::win_code_from_errno(errno));
  SysStatus first_failure;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& n : names) {
    if (auto s = remove_tree_host(host + "/" + n); !s && first_failure) first_failure = s;
  }
  if (!first_failure) return first_failure;
  if (::rmdir(host.c_str()) != 0) return sys_fail(linux_files::win_code_from_errno(errno));
  return {};
}
}  // namespace

SysStatus remove_tree(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Fat) {
    if (!fat_attributes(loc)) return sys_fail(win::kFileNotFound);
    return fat_call(loc, "mdeltree", {loc.inner});
  }
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  return remove_tree_host(trim_slashes(loc.host));
}

SysStatus copy_file(std::string_view from, std::string_view to, bool fail_if_exists) {
  auto source = host_of(from);
  if (!source) return sys_fail(source.error());
  Location target = locate(to);
  if (target.kind == Location::Kind::Fat) {
    struct stat st;
    if (::stat(source->c_str(), &st) != 0) return sys_fail(errno_code(errno, *source));
    if (fail_if_exists && fat_attributes(target)) return sys_fail(win::kFileExists);
    return fat_call(target, "mcopy", {"-o", *source, target.inner});
  }
  if (target.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);

  int in = ::open(source->c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sys_fail(errno_code(errno, *source));
  struct stat st;
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(in);
    return sys_fail(win::kAccessDenied);
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC);
  int out = ::open(target.host.c_str(), flags, st.st_mode & 0777);
  if (out < 0 && errno == EACCES && !fail_if_exists) {
    // CopyFileW refuses a read-only target; so do we, but a plain permission problem is reported as such.
    ::close(in);
    return sys_fail(win::kAccessDenied);
  }
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sys_fail(e == EEXIST ? win::kFileExists : errno_code(e, target.host));
  }
  std::vector<char> buf(1 << 20);
  uint32_t failure = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = linux_files::win_code_from_errno(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = w < 0 ? linux_files::win_code_from_errno(errno) : win::kDiskFull;
        break;
      }
      done += w;
    }
    if (failure) break;
  }
  ::close(in);
  // Attributes travel with the content, as CopyFileW copies them.
  ::fchmod(out, st.st_mode & 07777);
  if (::close(out) != 0 && failure == 0) failure = linux_files::win_code_from_errno(errno);
  if (failure) return sys_fail(failure);
  return {};
}

SysResult<uint32_t> file_attributes(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Fat) {
    if (auto a = fat_attributes(loc)) return *a;
    return sys_fail(win::kFileNotFound);
  }
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  struct stat st;
  if (::lstat(loc.host.c_str(), &st) != 0) return sys_fail(errno_code(errno, loc.host));
  uint32_t a = 0;
  if (S_ISLNK(st.st_mode)) {
    a |= attr::kReparsePoint;
    struct stat target;
    if (::stat(loc.host.c_str(), &target) == 0) st = target;
  }
  if (S_ISDIR(st.st_mode))
    a |= attr::kDirectory;
  else
    a |= attr::kArchive;
  if ((st.st_mode & S_IWUSR) == 0) a |= attr::kReadOnly;
  return a;
}

SysStatus set_file_attributes(std::string_view path, uint32_t attributes) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::Fat) {
    if (!fat_attributes(loc)) return sys_fail(win::kFileNotFound);
    return fat_call(loc, "mattrib", {(attributes & attr::kReadOnly) ? "+r" : "-r", loc.inner});
  }
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  struct stat st;
  if (::stat(loc.host.c_str(), &st) != 0) return sys_fail(errno_code(errno, loc.host));
  mode_t mode = st.st_mode & 07777;
  if (attributes & attr::kReadOnly)
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    mode |= S_IWUSR;
  if (::chmod(loc.host.c_str(), mode) != 0) return sys_fail(linux_files::win_code_from_errno(errno));
  return {};
}

SysResult<FreeSpace> free_space(std::string_view folder) {
  auto host = host_of(folder);
  if (!host) return sys_fail(host.error());
  // The longest existing leading part of the path, as GetDiskFreeSpaceExW needs an existing folder.
  struct statvfs vfs;
  if (::statvfs(host->c_str(), &vfs) != 0) return sys_fail(errno_code(errno, *host));
  return FreeSpace{static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                   static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize};
}

std::string error_text(uint32_t code) {
  // The texts a Traditional Chinese Windows gives for the codes the layer produces.
  switch (code) {
    case 0:
      return "作業順利完成。";
    case 1:
      return "函數不正確。";
    case 2:
      return "系統找不到指定的檔案。";
    case 3:
      return "系統找不到指定的路徑。";
    case 5:
      return "存取被拒。";
    case 6:
      return "控制代碼無效。";
    case 8:
      return "沒有足夠的儲存空間來處理這個命令。";
    case 19:
      return "媒體有防寫保護。";
    case 21:
      return "裝置未就緒。";
    case 23:
      return "資料錯誤 (循環冗餘檢查)。";
    case 27:
      return "磁碟機找不到所要求的磁區或磁軌。";
    case 32:
      return "程序無法存取檔案，因為檔案正由另一個程序使用。";
    case 39:
      return "磁碟已滿。";
    case 50:
      return "不支援這個要求。";
    case 80:
      return "檔案存在。";
    case 87:
      return "參數錯誤。";
    case 112:
      return "磁碟空間不足。";
    case 123:
      return "檔案名稱、目錄名稱或磁碟區標籤語法錯誤。";
    case 145:
      return "目錄不是空的。";
    case 183:
      return "當檔案已存在時，無法建立該檔案。";
    case 193:
      return "不是有效的 Win32 應用程式。";
    case 206:
      return "檔案名稱或副檔名太長。";
    case 267:
      return "目錄名稱無效。";
    case 681:
      return "建立作業在路徑中遇到符號連結或掛載點而停止。";
    case 1117:
      return "由於 I/O 裝置錯誤，無法執行要求。";
    case 1167:
      return "裝置未連接。";
    case 1223:
      return "使用者已取消作業。";
    default:
      return "系統錯誤 " + std::to_string(code) + "。";
  }
}

}  // namespace velmora::platform
