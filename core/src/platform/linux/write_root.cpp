// Where a write really lands, and writing beneath a folder without leaving it, on the Linux stand-in.
// The walk below a write root goes one name at a time with openat and O_NOFOLLOW, so a symbolic link
// planted inside a destination (pointing at a mounted source volume, or at a disk image itself) is never
// followed, and a folder on another file system (a mount inside the destination) stops it too.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files.h"
#include "platform/linux/files_internal.h"
#include "platform/linux/machine_model.h"
#include "platform/name_fit.h"

namespace velmora::platform {

using linux_files::errno_code;
using linux_files::locate;
using linux_files::Location;
using linux_files::win_code_from_errno;

namespace {

constexpr size_t kNameBytes = 255;  // NAME_MAX of the file systems a destination can be on

// The machine's disks beneath `b`, and whether all of it could be followed.
void put_disks(PathLocation& out, const linux_files::Beneath& b) {
  auto m = machine::current();
  out.disks_known = b.known && m != nullptr;
  out.disks = m ? linux_files::machine_disks_beneath(*m, b) : std::vector<uint32_t>{};
  linux_files::put_beneath(b, out.beneath_keys, out.beneath_names);
}

// Where an existing real host path lies: the folder volume that holds it and the disks beneath it.
PathLocation host_location(const std::string& real) {
  PathLocation out;
  if (auto root = linux_files::host_volume_root(real)) out.root = *root;
  put_disks(out, linux_files::beneath_path(real));
  return out;
}

// The path of the folder open as `fd`, wherever it has been moved to since it was opened.
std::optional<std::string> path_of_open(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The modified and accessed times as futimens takes them; a time not given is left as it is.
void to_timespecs(const FileTimes& times, timespec (&out)[2]) {
  const std::optional<int64_t>* given[2] = {&times.accessed, &times.modified};
  for (int i = 0; i < 2; ++i) {
    out[i].tv_sec = given[i]->has_value() ? static_cast<time_t>(**given[i]) : 0;
    out[i].tv_nsec = given[i]->has_value() ? 0 : UTIME_OMIT;
  }
}

SysStatus set_times_of(int fd, const FileTimes& times) {
  if (!times.modified && !times.accessed) return {};
  timespec ts[2];
  to_timespecs(times, ts);
  if (::futimens(fd, ts) != 0)
    return sys_fail(errno == EINVAL ? win::kInvalidParameter : win_code_from_errno(errno));
  return {};
}

}  // namespace

SysStatus set_file_times(File& file, const FileTimes& times) {
  if (!file.is_open()) return sys_fail(win::kInvalidHandle);
  return set_times_of(file.impl()->fd, times);
}

SysResult<std::string> full_path(std::string_view path) {
  const bool drive = path.size() >= 2 && path[1] == ':';
  const bool rooted = !path.empty() && (path[0] == '\\' || path[0] == '/');
  const bool unc = path.size() >= 2 && rooted && (path[1] == '\\' || path[1] == '/');
  if (drive || unc || (rooted && path[0] == '/')) return std::string(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return sys_fail(win_code_from_errno(errno));
  const std::string cwd = buf;
  if (rooted) {
    auto root = linux_files::host_volume_root(cwd);
    if (!root) return std::string(path);
    return root->substr(0, 2) + std::string(path);
  }
  std::string rest(path);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return cwd + (cwd.back() == '/' ? "" : "/") + rest;
}

SysResult<PathLocation> locate_path(std::string_view path) {
  Location loc = locate(path);
  if (loc.kind == Location::Kind::None) return sys_fail(win::kPathNotFound);
  if (loc.kind == Location::Kind::Fat) {
    // A volume on one of the machine's disks, reached through mtools.
    PathLocation out;
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    out.root = std::string(1, letter) + ":\\";
    auto m = machine::current();
    if (const machine::Volume* v = m ? m->volume(letter) : nullptr) {
      for (const machine::Extent& e : v->extents) out.disks.push_back(e.disk);
      std::sort(out.disks.begin(), out.disks.end());
      out.disks.erase(std::unique(out.disks.begin(), out.disks.end()), out.disks.end());
      out.disks_known = true;
      for (uint32_t d : out.disks)
        if (auto key = disk_key(d)) {
          out.beneath_keys.push_back(std::move(*key));
          out.beneath_names.push_back(m->disks[d].image);
        }
    }
    return out;
  }
  const std::string real = linux_files::existing_real_prefix(loc.host);
  if (real.empty()) return sys_fail(win::kPathNotFound);
  return host_location(real);
}

std::string fit_name(std::string_view stem, std::string_view tail) {
  return fit_name_to(stem, tail, kNameBytes, NameUnits::Utf8Bytes);
}

std::string fit_name(std::string_view name) {
  return fit_whole_name_to(name, kNameBytes, NameUnits::Utf8Bytes);
}

struct WriteRoot::Impl {
  Fd fd;
  dev_t dev = 0;
  std::optional<uint32_t> refusal;  // write-protected media of the description

  // Folders below the root that a walk has reached, by their names joined with backslashes, each held open
  // since: the next file in one of them is made beneath its handle without walking and checking the way to
  // it again. A held handle stays on the folder that was checked, whatever is renamed or swapped later.
  mutable std::unordered_map<std::string, Fd> held;
  // As many as a quarter of the open files the process may have, between 64 and 4,096: a restore that goes
  // round a few hundred folders in turn finds each of them still held.
  static size_t held_limit() {
    static const size_t limit = [] {
      rlimit r{};
      const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &r) == 0 ? r.rlim_cur : 1024;
      return std::clamp<size_t>(soft == RLIM_INFINITY ? 4096 : static_cast<size_t>(soft / 4), 64, 4096);
    }();
    return limit;
  }

  // The folder of the first `depth` names, reached without following anything; creates missing folders on
  // the way when asked to. The handle stays held here: the caller must not close it.
  SysResult<int> folder_at(const std::vector<std::string>& names, size_t depth, bool create) const {
    int current = fd.get();
    std::string key;
    for (size_t k = 0; k < depth; ++k) {
      key += (k ? "\\" : "") + names[k];
      if (auto it = held.find(key); it != held.end()) {
        current = it->second.get();
        continue;
      }
      auto next = descend(current, names[k], create);
      if (!next) return sys_fail(next.error());
      if (held.size() >= held_limit()) {
        // Only the folders on this walk are needed from here on; the others are reached again if asked for.
        std::erase_if(held, [&](const auto& h) { return key.rfind(h.first + "\\", 0) != 0; });
      }
      current = next->get();
      held.emplace(key, std::move(*next));
    }
    return current;
  }

  // The folder holding the last name of `names`.
  SysResult<int> parent_of(const std::vector<std::string>& names, bool create) const {
    return folder_at(names, names.size() - 1, create);
  }

  SysResult<Fd> descend(int at, const std::string& name, bool create) const {
    for (int attempt = 0; attempt < 2; ++attempt) {
      int f = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (f >= 0) {
        Fd next(f);
        struct stat st;
        if (::fstat(f, &st) != 0) return sys_fail(win_code_from_errno(errno));
        if (st.st_dev != dev) return sys_fail(win::kStoppedOnSymlink);
        return next;
      }
      const int e = errno;
      if (e == ELOOP) return sys_fail(win::kStoppedOnSymlink);
      if (e == ENOTDIR) {
        // O_NOFOLLOW with O_DIRECTORY reports a link to a folder as "not a folder" on some kernels.
        struct stat st;
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          return sys_fail(win::kStoppedOnSymlink);
        return sys_fail(win::kAlreadyExists);
      }
      if (e != ENOENT || !create) return sys_fail(e == ENOENT ? win::kPathNotFound : win_code_from_errno(e));
      if (refusal) return sys_fail(*refusal);
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
        return sys_fail(win_code_from_errno(errno));
    }
    return sys_fail(win::kPathNotFound);
  }
};

WriteRoot::WriteRoot() = default;
WriteRoot::WriteRoot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WriteRoot::WriteRoot(WriteRoot&&) noexcept = default;
WriteRoot& WriteRoot::operator=(WriteRoot&&) noexcept = default;
WriteRoot::~WriteRoot() = default;

SysResult<WriteRoot> WriteRoot::open(std::string_view folder) {
  Location loc = locate(folder);
  if (loc.kind == Location::Kind::Fat) return sys_fail(win::kNotSupported);
  if (loc.kind != Location::Kind::Host) return sys_fail(win::kPathNotFound);
  const int f = ::open(loc.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return sys_fail(errno == ENOTDIR ? win::kDirectoryName : errno_code(errno, loc.host));
  auto impl = std::make_unique<Impl>();
  impl->fd = Fd(f);
  struct stat st;
  if (::fstat(f, &st) != 0) return sys_fail(win_code_from_errno(errno));
  impl->dev = st.st_dev;
  // Judged of the folder that was opened, not of what the path names by now: the path is resolved once.
  const std::optional<std::string> opened = path_of_open(f);
  if (!opened) return sys_fail(win_code_from_errno(errno));
  impl->refusal = linux_files::write_refusal(*opened);
  return WriteRoot(std::move(impl));
}

SysResult<PathLocation> WriteRoot::location() const {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  // The folder held open, wherever it has been moved to since: its volume by its path now, and what lies
  // beneath asked of its own file system only, never of whatever now has its name.
  const std::optional<std::string> real = path_of_open(impl_->fd.get());
  if (!real) return sys_fail(win_code_from_errno(errno));
  PathLocation out;
  if (auto root = linux_files::host_volume_root(*real)) out.root = *root;
  put_disks(out, linux_files::beneath_device(impl_->dev));
  return out;
}

EntryKind WriteRoot::entry_kind(std::string_view relative) const {
  if (!impl_) return EntryKind::Missing;
  auto names = relative_names(relative);
  if (!names) return EntryKind::Other;
  auto parent = impl_->parent_of(*names, false);
  if (!parent) return EntryKind::Missing;
  struct stat st;
  if (::fstatat(*parent, names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return st.st_dev == impl_->dev ? EntryKind::Folder : EntryKind::Link;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

SysStatus WriteRoot::create_folders(std::string_view relative) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = relative_names(relative);
  if (!names) return sys_fail(win::kInvalidName);
  auto made = impl_->folder_at(*names, names->size(), true);
  if (!made) return sys_fail(made.error());
  return {};
}

SysResult<File> WriteRoot::create_file(std::string_view relative, bool exclusive) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = relative_names(relative);
  if (!names) return sys_fail(win::kInvalidName);
  if (impl_->refusal) return sys_fail(*impl_->refusal);
  auto parent = impl_->parent_of(*names, false);
  if (!parent) return sys_fail(parent.error());
  const int at = *parent;
  const char* name = names->back().c_str();
  auto create_new = [&]() -> SysResult<File> {
    const int f = ::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (f < 0) {
      const int e = errno;
      // A held folder that has been removed since: the next walk looks for the way again.
      if (e == ENOENT) impl_->held.clear();
      return sys_fail(e == EEXIST ? win::kFileExists : win_code_from_errno(e));
    }
    auto impl = std::make_unique<File::Impl>();
    impl->fd = f;
    impl->dev = impl_->dev;  // made in a folder of the root's own file system
    return File(std::move(impl));
  };
  if (exclusive) return create_new();

  // Replacing: only a regular file, and never by writing into it, so that nothing it is linked to changes.
  for (int attempt = 0; attempt < 4; ++attempt) {
    struct stat st;
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return sys_fail(win_code_from_errno(errno));
    } else {
      if (S_ISLNK(st.st_mode)) return sys_fail(win::kStoppedOnSymlink);
      if (!S_ISREG(st.st_mode)) return sys_fail(win::kAccessDenied);
      auto m = machine::current();
      if (m && linux_files::is_machine_disk_file(*m, st)) return sys_fail(win::kAccessDenied);
      if (::unlinkat(at, name, 0) != 0 && errno != ENOENT) return sys_fail(win_code_from_errno(errno));
    }
    auto made = create_new();
    if (made || made.error() != win::kFileExists) return made;
    // Something took the name between the removal and the creation: look again.
  }
  return sys_fail(win::kFileExists);
}

SysResult<WriteRoot> WriteRoot::folder(std::string_view relative) const {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = relative_names(relative);
  if (!names) return sys_fail(win::kInvalidName);
  auto at = impl_->folder_at(*names, names->size(), false);
  if (!at) return sys_fail(at.error());
  Fd own(::dup(*at));
  if (own.get() < 0) return sys_fail(win_code_from_errno(errno));
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(own);
  impl->dev = impl_->dev;
  impl->refusal = impl_->refusal;
  return WriteRoot(std::move(impl));
}

SysStatus WriteRoot::remove_file(std::string_view relative, File& made) {
  if (!impl_ || !made.is_open()) return sys_fail(win::kInvalidHandle);
  auto names = relative_names(relative);
  if (!names) return sys_fail(win::kInvalidName);
  auto parent = impl_->parent_of(*names, false);
  if (!parent) return sys_fail(parent.error());
  struct stat there, mine;
  if (::fstat(made.impl()->fd, &mine) != 0) return sys_fail(win_code_from_errno(errno));
  if (::fstatat(*parent, names->back().c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0)
    return sys_fail(win_code_from_errno(errno));
  if (!S_ISREG(there.st_mode) || there.st_dev != mine.st_dev || there.st_ino != mine.st_ino)
    return sys_fail(win::kFileNotFound);
  if (::unlinkat(*parent, names->back().c_str(), 0) != 0) return sys_fail(win_code_from_errno(errno));
  return {};
}

SysStatus WriteRoot::flush_made() const {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  std::optional<uint32_t> failed;
  const auto note = [&](int rc) {
    if (rc != 0 && !failed) failed = linux_files::win_code_from_errno(errno);
  };
  note(::syncfs(impl_->fd.get()));
  // Everything beneath the root lies on its file system (a walk never crosses into another mount); where
  // that file system's syncfs has written it all out, the folders need nothing more.
  if (!linux_files::syncfs_reaches_medium(impl_->fd.get())) {
    note(::fsync(impl_->fd.get()));
    for (const auto& [name, fd] : impl_->held) note(::fsync(fd.get()));
  }
  if (failed) return sys_fail(*failed);
  return {};
}

SysStatus WriteRoot::set_folder_times(std::string_view relative, const FileTimes& times) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = relative_names(relative);
  if (!names) return sys_fail(win::kInvalidName);
  if (impl_->refusal) return sys_fail(*impl_->refusal);
  auto at = impl_->folder_at(*names, names->size(), false);
  if (!at) return sys_fail(at.error());
  return set_times_of(*at, times);
}

}  // namespace velmora::platform
