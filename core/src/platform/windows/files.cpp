// Files and folders on Windows: thin wrappers over the wide file calls.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/name_fit.h"
#include "platform/win_layouts.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_api.h"

namespace velmora::platform {

using windows::last_error_or;
using windows::utf16_to_utf8;
using windows::wide_z;

struct File::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

SysStatus File::close() {
  if (!impl_) return {};
  HANDLE h = impl_->handle;
  impl_->handle = INVALID_HANDLE_VALUE;
  impl_.reset();
  if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return sys_fail(last_error_or(win::kInvalidHandle));
  return {};
}

namespace {

HANDLE handle_of(File& f) { return f.is_open() ? f.impl()->handle : INVALID_HANDLE_VALUE; }

SysStatus ok_or_last(BOOL ok, uint32_t fallback = win::kInvalidFunction) {
  if (ok) return {};
  return sys_fail(last_error_or(fallback));
}

}  // namespace

SysResult<File> open_file(std::string_view path, FileAccess access, FileCreate create) {
  DWORD rights = 0;
  switch (access) {
    case FileAccess::Read:
      rights = GENERIC_READ;
      break;
    case FileAccess::Write:
      rights = GENERIC_WRITE;
      break;
    case FileAccess::ReadWrite:
      rights = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  DWORD disposition = OPEN_EXISTING;
  switch (create) {
    case FileCreate::CreateNew:
      disposition = CREATE_NEW;
      break;
    case FileCreate::CreateAlways:
      disposition = CREATE_ALWAYS;
      break;
    case FileCreate::OpenExisting:
      disposition = OPEN_EXISTING;
      break;
    case FileCreate::OpenAlways:
      disposition = OPEN_ALWAYS;
      break;
  }
  HANDLE h = CreateFileW(wide_z(path).c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys_fail(last_error_or(win::kFileNotFound));
  auto impl = std::make_unique<File::Impl>();
  impl->handle = h;
  return File(std::move(impl));
}

SysResult<size_t> read_file(File& file, void* buffer, size_t length) {
  DWORD want = static_cast<DWORD>(std::min<size_t>(length, 1u << 30));
  DWORD got = 0;
  if (!ReadFile(handle_of(file), buffer, want, &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return sys_fail(e != 0 ? e : win::kInvalidHandle);
  }
  return static_cast<size_t>(got);
}

SysStatus write_file(File& file, std::span<const std::byte> data) {
  HANDLE h = handle_of(file);
  while (!data.empty()) {
    DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, data.data(), piece, &written, nullptr))
      return sys_fail(last_error_or(win::kInvalidHandle));
    if (written == 0) return sys_fail(win::kDiskFull);
    data = data.subspan(written);
  }
  return {};
}

SysStatus seek_file(File& file, uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ok_or_last(SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN), win::kInvalidHandle);
}

SysStatus set_file_size(File& file, uint64_t size) {
  if (auto s = seek_file(file, size); !s) return s;
  return ok_or_last(SetEndOfFile(handle_of(file)), win::kInvalidHandle);
}

SysResult<uint64_t> file_size(File& file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(file), &size)) return sys_fail(last_error_or(win::kInvalidHandle));
  return static_cast<uint64_t>(size.QuadPart);
}

SysStatus flush_file(File& file) {
  return ok_or_last(FlushFileBuffers(handle_of(file)), win::kInvalidHandle);
}

std::vector<SysStatus> flush_files(std::span<File* const> files) {
  std::vector<SysStatus> out;
  out.reserve(files.size());
  for (File* f : files) out.push_back(flush_file(*f));
  return out;
}

struct PendingFlush::Impl {
  std::vector<File> files;
};

PendingFlush::PendingFlush() : impl_(std::make_unique<Impl>()) {}
PendingFlush::PendingFlush(PendingFlush&&) noexcept = default;
PendingFlush& PendingFlush::operator=(PendingFlush&&) noexcept = default;
PendingFlush::~PendingFlush() = default;

size_t PendingFlush::add(File file) {
  impl_->files.push_back(std::move(file));
  return impl_->files.size() - 1;
}

size_t PendingFlush::size() const { return impl_->files.size(); }

std::vector<SysStatus> PendingFlush::flush() {
  std::vector<SysStatus> out;
  out.reserve(impl_->files.size());
  for (File& f : impl_->files) {
    SysStatus status = flush_file(f);
    if (auto closed = f.close(); !closed && status) status = closed;
    out.push_back(status);
  }
  impl_->files.clear();
  return out;
}

SysStatus create_directory(std::string_view path) {
  return ok_or_last(CreateDirectoryW(wide_z(path).c_str(), nullptr), win::kPathNotFound);
}

SysStatus create_directories(std::string_view path) {
  std::string p(path);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  DWORD a = GetFileAttributesW(wide_z(p).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? SysStatus{} : SysStatus{sys_fail(win::kAlreadyExists)};
  }
  size_t cut = p.find_last_of("\\/");
  // Stop at a drive root ("C:\") or a device prefix: those are never created.
  if (cut != std::string::npos && cut > 2) {
    if (auto s = create_directories(std::string_view(p).substr(0, cut)); !s) return s;
  }
  if (!CreateDirectoryW(wide_z(p).c_str(), nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_ALREADY_EXISTS) {
      DWORD again = GetFileAttributesW(wide_z(p).c_str());
      if (again != INVALID_FILE_ATTRIBUTES && (again & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return sys_fail(e != 0 ? e : win::kPathNotFound);
  }
  return {};
}

SysStatus remove_file(std::string_view path) {
  return ok_or_last(DeleteFileW(wide_z(path).c_str()), win::kFileNotFound);
}

SysStatus remove_directory(std::string_view path) {
  return ok_or_last(RemoveDirectoryW(wide_z(path).c_str()), win::kPathNotFound);
}

SysStatus remove_tree(std::string_view path) {
  std::string root(path);
  while (root.size() > 3 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  DWORD a = GetFileAttributesW(wide_z(root).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return sys_fail(last_error_or(win::kFileNotFound));
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide_z(root).c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    return remove_file(root);
  }
  // A junction or folder link is removed itself; what it points at is left alone.
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(wide_z(root + "\\*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
      SysStatus first_failure;
      do {
        std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
        if (name == u"." || name == u"..") continue;
        std::string child = root + "\\" + utf16_to_utf8(name);
        if (auto s = remove_tree(child); !s && first_failure) first_failure = s;
      } while (FindNextFileW(find, &fd));
      FindClose(find);
      if (!first_failure) return first_failure;
    }
  }
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide_z(root).c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  return remove_directory(root);
}

SysStatus copy_file(std::string_view from, std::string_view to, bool fail_if_exists) {
  return ok_or_last(CopyFileW(wide_z(from).c_str(), wide_z(to).c_str(), fail_if_exists ? TRUE : FALSE),
                    win::kFileNotFound);
}

SysResult<uint32_t> file_attributes(std::string_view path) {
  DWORD a = GetFileAttributesW(wide_z(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return sys_fail(last_error_or(win::kFileNotFound));
  return static_cast<uint32_t>(a);
}

SysStatus set_file_attributes(std::string_view path, uint32_t attributes) {
  return ok_or_last(SetFileAttributesW(wide_z(path).c_str(), attributes), win::kFileNotFound);
}

SysResult<FreeSpace> free_space(std::string_view folder) {
  std::string f(folder);
  if (f.empty() || (f.back() != '\\' && f.back() != '/')) f.push_back('\\');
  ULARGE_INTEGER avail, total, free;
  if (!GetDiskFreeSpaceExW(wide_z(f).c_str(), &avail, &total, &free))
    return sys_fail(last_error_or(win::kPathNotFound));
  return FreeSpace{total.QuadPart, free.QuadPart};
}

std::string error_text(uint32_t code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) {
    std::u16string units(reinterpret_cast<const char16_t*>(text), n);
    while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n' || units.back() == u' '))
      units.pop_back();
    out = utf16_to_utf8(units);
  }
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "系統錯誤 " + std::to_string(code);
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Where writes land, and writing beneath a folder

namespace {

constexpr size_t kNameUnits = 255;

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = INVALID_HANDLE_VALUE; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  void reset() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }
  HANDLE h_;
};

std::optional<std::wstring> final_path(HANDLE h, DWORD flags) {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), flags);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(n + 1);
  }
}

// The drive letter root and the disks of the volume that holds an open file or folder.
PathLocation location_of_handle(HANDLE h) {
  PathLocation out;
  auto guid_path = final_path(h, FILE_NAME_NORMALIZED | VOLUME_NAME_GUID);
  if (!guid_path) {
    // No volume GUID (a network share): the letter may still be known, the disks never.
    if (auto dos = final_path(h, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        dos && dos->size() >= 7 && dos->compare(0, 4, L"\\\\?\\") == 0 && (*dos)[5] == L':')
      out.root = utf16_to_utf8(std::u16string{static_cast<char16_t>((*dos)[4]), u':', u'\\'});
    return out;
  }
  const size_t close = guid_path->find(L"}\\");
  if (close == std::wstring::npos) return out;
  const std::wstring volume = guid_path->substr(0, close + 2);  // "\\?\Volume{...}\"
  std::vector<wchar_t> names(1024);
  DWORD length = 0;
  if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(), static_cast<DWORD>(names.size()),
                                        &length) &&
      GetLastError() == ERROR_MORE_DATA) {
    names.resize(length);
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(), static_cast<DWORD>(names.size()),
                                          &length))
      names.assign(1, L'\0');
  }
  for (const wchar_t* p = names.data(); *p; p += wcslen(p) + 1) {
    if (wcslen(p) == 3 && p[1] == L':' && p[2] == L'\\') {
      out.root = utf16_to_utf8(std::u16string{static_cast<char16_t>(towupper(p[0])), u':', u'\\'});
      break;
    }
  }
  const std::wstring device = volume.substr(0, volume.size() - 1);
  Handle v(
      CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!v.valid()) return out;
  namespace E = layout::disk_extents;
  std::vector<std::byte> block(E::kFirstExtent + 64 * E::kExtentSize);
  DWORD returned = 0;
  if (!DeviceIoControl(v.get(), windows::kIoctlVolumeGetVolumeDiskExtents, nullptr, 0, block.data(),
                       static_cast<DWORD>(block.size()), &returned, nullptr) ||
      returned < E::kFirstExtent || returned > block.size())
    return out;
  const std::span<const std::byte> answer(block.data(), returned);
  const uint32_t count = layout::get_u32(answer, E::kNumberOfDiskExtents);
  if (count > (returned - E::kFirstExtent) / E::kExtentSize) return out;
  for (uint32_t i = 0; i < count; ++i)
    out.disks.push_back(
        layout::get_u32(answer, E::kFirstExtent + size_t{i} * E::kExtentSize + E::kDiskNumber));
  std::sort(out.disks.begin(), out.disks.end());
  out.disks.erase(std::unique(out.disks.begin(), out.disks.end()), out.disks.end());
  out.disks_known = true;
  return out;
}

std::optional<std::vector<std::wstring>> split_relative(std::string_view relative) {
  auto names = relative_names(relative);
  if (!names) return std::nullopt;
  std::vector<std::wstring> wide;
  for (const std::string& n : *names) wide.push_back(wide_z(n));
  return wide;
}

}  // namespace

SysResult<std::string> full_path(std::string_view path) {
  const std::wstring in = wide_z(path);
  DWORD n = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) return sys_fail(last_error_or(win::kInvalidName));
  std::vector<wchar_t> buf(n + 1);
  n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return sys_fail(last_error_or(win::kInvalidName));
  return utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n));
}

SysResult<PathLocation> locate_path(std::string_view path) {
  std::wstring p = wide_z(path);
  // The longest leading part that exists decides.
  while (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const size_t cut = p.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut < 2) return sys_fail(win::kPathNotFound);
    p.resize(cut == 2 ? 3 : cut);  // "C:\" keeps its backslash
  }
  Handle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return sys_fail(last_error_or(win::kPathNotFound));
  return location_of_handle(h.get());
}

SysResult<std::string> place_key(std::string_view path) {
  std::wstring p = wide_z(path);
  while (!p.empty() && p.back() == L'\0') p.pop_back();
  std::wstring rest;
  // The longest leading part that exists is followed to its end; what follows it comes as written.
  while (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const size_t cut = p.find_last_of(L"\\/");
    if (cut == std::wstring::npos || cut < 2) return sys_fail(win::kPathNotFound);
    rest.insert(0, p.substr(cut));
    p.resize(cut == 2 ? 3 : cut);  // "C:\" keeps its backslash
  }
  Handle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return sys_fail(last_error_or(win::kPathNotFound));
  auto final = final_path(h.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_GUID);
  if (!final) return sys_fail(last_error_or(win::kPathNotFound));
  std::wstring key = *final;
  if (!rest.empty() && !key.empty() && key.back() == L'\\') key.pop_back();
  key += rest;
  std::replace(key.begin(), key.end(), L'/', L'\\');
  while (key.size() > 1 && key.back() == L'\\' && key[key.size() - 2] != L'}') key.pop_back();
  return utf16_to_utf8(std::u16string(key.begin(), key.end()));
}

SysStatus flush_places(const std::vector<std::string>& keys) {
  // A key is a final path on its volume's GUID name ("\\?\Volume{…}\folder"): the volume is flushed,
  // opened by that name without its trailing backslash.
  std::vector<std::wstring> volumes;
  for (const std::string& key : keys) {
    const size_t end = key.find('}');
    if (end == std::string::npos) continue;
    std::wstring v = wide_z(key.substr(0, end + 1));
    while (!v.empty() && v.back() == L'\0') v.pop_back();
    if (std::find(volumes.begin(), volumes.end(), v) == volumes.end()) volumes.push_back(std::move(v));
  }
  std::optional<uint32_t> failed;
  for (const std::wstring& v : volumes) {
    Handle h(CreateFileW(v.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    if (!h.valid() || !FlushFileBuffers(h.get()))
      if (!failed) failed = last_error_or(win::kInvalidHandle);
  }
  if (failed) return sys_fail(*failed);
  return {};
}

std::string fit_name(std::string_view stem, std::string_view tail) {
  return fit_name_to(stem, tail, kNameUnits, NameUnits::Utf16Units);
}

std::string fit_name(std::string_view name) {
  return fit_whole_name_to(name, kNameUnits, NameUnits::Utf16Units);
}

namespace {

uint32_t code_of_status(NTSTATUS status) {
  // CREATE_NEW says 80 for a name that is taken; the plain mapping would say 183.
  if (status == windows::kStatusObjectNameCollision) return win::kFileExists;
  static const auto to_dos =
      windows::system_entry<windows::RtlNtStatusToDosErrorFn>(L"ntdll.dll", "RtlNtStatusToDosError");
  const ULONG code = to_dos ? to_dos(status) : 0;
  return code != 0 && code != ERROR_MR_MID_NOT_FOUND ? static_cast<uint32_t>(code) : win::kInvalidFunction;
}

// A name the system keeps as it is written, as one entry of the folder: no stream (":"), no character the
// Win32 calls refuse, and no trailing dot or blank, which they would drop (an entry made with one could not
// be opened by them afterwards).
bool plain_entry_name(const std::wstring& name) {
  for (wchar_t c : name)
    if (c < 0x20 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos) return false;
  return !name.empty() && name.back() != L'.' && name.back() != L' ';
}

// Opens or makes the entry `name` of the folder open as `folder`, relative to that handle: no path is looked
// up again, so whatever is renamed or swapped above the folder meanwhile cannot redirect it, and
// FILE_OPEN_REPARSE_POINT opens a link, junction or mount folder at the name itself, never what it points
// at. The handle is synchronous, like one CreateFileW gives without FILE_FLAG_OVERLAPPED.
NTSTATUS open_entry(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, Handle& out) {
  static const auto create = windows::system_entry<windows::NtCreateFileFn>(L"ntdll.dll", "NtCreateFile");
  if (create == nullptr) return static_cast<NTSTATUS>(0xC0000002);  // STATUS_NOT_IMPLEMENTED
  if (!plain_entry_name(name)) return windows::kStatusObjectNameInvalid;
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  const NTSTATUS status = create(
      &h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      share, disposition, options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status >= 0) out = Handle(h);
  return status;
}

// What an open entry is, from its own handle.
struct EntryFacts {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  bool disk_file = false;  // a file or folder of a file system, not a device or pipe
};
SysResult<EntryFacts> facts_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return sys_fail(last_error_or(win::kAccessDenied));
  return EntryFacts{tag.FileAttributes, tag.ReparseTag, GetFileType(h) == FILE_TYPE_DISK};
}

bool is_link(const EntryFacts& f) {
  return (f.attributes & FILE_ATTRIBUTE_REPARSE_POINT) || f.reparse_tag != 0;
}

// What is at `name` in the folder open as `folder`, looked at through a handle that may only read its
// attributes (which no other opener's sharing can refuse, and which reads nothing of a device).
EntryKind kind_of_entry(HANDLE folder, const std::wstring& name) {
  Handle h;
  if (open_entry(folder, name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_OPEN, 0, h) < 0)
    return EntryKind::Missing;
  auto facts = facts_of(h.get());
  if (!facts) return EntryKind::Missing;
  if (is_link(*facts)) return EntryKind::Link;
  if (facts->attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (!facts->disk_file || (facts->attributes & FILE_ATTRIBUTE_DEVICE)) return EntryKind::Other;
  return EntryKind::File;
}

}  // namespace

struct WriteRoot::Impl {
  Handle root;

  // Opens the folder `name` of the folder open as `at`, never through a reparse point, making it when asked
  // to. The handle shares no delete access, so the folder cannot be renamed or swapped while it is held.
  SysResult<Handle> descend(HANDLE at, const std::wstring& name, bool create) const {
    Handle h;
    const NTSTATUS status = open_entry(at, name, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE, h);
    if (status == windows::kStatusNotADirectory)
      // A file in the way, or a link that is not a folder's.
      return sys_fail(kind_of_entry(at, name) == EntryKind::Link ? win::kStoppedOnSymlink
                                                                 : win::kAlreadyExists);
    if (status == windows::kStatusObjectNameNotFound || status == windows::kStatusObjectPathNotFound)
      return sys_fail(win::kPathNotFound);
    if (status < 0) return sys_fail(code_of_status(status));
    auto facts = facts_of(h.get());
    if (!facts) return sys_fail(facts.error());
    // Another volume is reached from a folder only through a mount folder or a link, both reparse points.
    if (is_link(*facts)) return sys_fail(win::kStoppedOnSymlink);
    if (!(facts->attributes & FILE_ATTRIBUTE_DIRECTORY)) return sys_fail(win::kAlreadyExists);
    return h;
  }

  // Folders below the root that a walk has reached, by their names joined with backslashes, each held open
  // since (without delete sharing, so none of them can be renamed or swapped): the next file in one of them
  // is made beneath its handle without walking and checking the way again.
  mutable std::map<std::wstring, Handle> held;
  static constexpr size_t kHeldFolders = 4096;  // a restore going round many folders in turn keeps them all

  // The handle of the folder of the first `depth` names, every folder on the way reached from the one
  // above it and held; creates missing folders when asked to. The handle stays owned here.
  SysResult<HANDLE> folder_at(const std::vector<std::wstring>& names, size_t depth, bool create) const {
    HANDLE current = root.get();
    std::wstring key;
    for (size_t k = 0; k < depth; ++k) {
      key += (k ? L"\\" : L"") + names[k];
      if (auto it = held.find(key); it != held.end()) {
        current = it->second.get();
        continue;
      }
      auto h = descend(current, names[k], create);
      if (!h) return sys_fail(h.error());
      if (held.size() >= kHeldFolders)
        std::erase_if(held, [&](const auto& f) { return key.rfind(f.first + L"\\", 0) != 0; });
      current = h->get();
      held.emplace(key, std::move(*h));
    }
    return current;
  }

  // The folder holding the last name of `names`.
  SysResult<HANDLE> parent_of(const std::vector<std::wstring>& names, bool create) const {
    return folder_at(names, names.size() - 1, create);
  }
};

WriteRoot::WriteRoot() = default;
WriteRoot::WriteRoot(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WriteRoot::WriteRoot(WriteRoot&&) noexcept = default;
WriteRoot& WriteRoot::operator=(WriteRoot&&) noexcept = default;
WriteRoot::~WriteRoot() = default;

SysResult<WriteRoot> WriteRoot::open(std::string_view folder) {
  Handle h(CreateFileW(wide_z(folder).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h.valid()) return sys_fail(last_error_or(win::kPathNotFound));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return sys_fail(last_error_or(win::kAccessDenied));
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return sys_fail(win::kDirectoryName);
  auto impl = std::make_unique<Impl>();
  impl->root = std::move(h);
  return WriteRoot(std::move(impl));
}

SysResult<PathLocation> WriteRoot::location() const {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  return location_of_handle(impl_->root.get());
}

EntryKind WriteRoot::entry_kind(std::string_view relative) const {
  if (!impl_) return EntryKind::Missing;
  auto names = split_relative(relative);
  if (!names) return EntryKind::Other;
  auto parent = impl_->parent_of(*names, false);
  if (!parent) return EntryKind::Missing;
  return kind_of_entry(*parent, names->back());
}

SysStatus WriteRoot::create_folders(std::string_view relative) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = split_relative(relative);
  if (!names) return sys_fail(win::kInvalidName);
  auto made = impl_->folder_at(*names, names->size(), true);
  if (!made) return sys_fail(made.error());
  return {};
}

SysResult<File> WriteRoot::create_file(std::string_view relative, bool exclusive) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = split_relative(relative);
  if (!names) return sys_fail(win::kInvalidName);
  auto parent = impl_->parent_of(*names, false);
  if (!parent) return sys_fail(parent.error());
  const HANDLE at = *parent;
  const std::wstring& name = names->back();
  auto create_new = [&]() -> SysResult<File> {
    // Delete access so that the file can be removed again through this handle alone.
    Handle h;
    const NTSTATUS status = open_entry(at, name, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                       FILE_CREATE, FILE_NON_DIRECTORY_FILE, h);
    if (status < 0) return sys_fail(code_of_status(status));
    // Made new, so it is what was asked for; what the handle says of it is checked all the same.
    auto facts = facts_of(h.get());
    if (!facts) return sys_fail(facts.error());
    if (is_link(*facts)) return sys_fail(win::kStoppedOnSymlink);
    if ((facts->attributes & FILE_ATTRIBUTE_DIRECTORY) || !facts->disk_file)
      return sys_fail(win::kAccessDenied);
    auto impl = std::make_unique<File::Impl>();
    impl->handle = h.release();
    return File(std::move(impl));
  };
  if (exclusive) return create_new();

  // Replacing: only a plain file, removed first rather than written into.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Handle old;
    const NTSTATUS status = open_entry(
        at, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0, old);
    if (status >= 0) {
      auto facts = facts_of(old.get());
      if (!facts) return sys_fail(facts.error());
      if (is_link(*facts)) return sys_fail(win::kStoppedOnSymlink);
      if ((facts->attributes & FILE_ATTRIBUTE_DIRECTORY) || !facts->disk_file)
        return sys_fail(win::kAccessDenied);
      FILE_DISPOSITION_INFO gone{TRUE};
      if (!SetFileInformationByHandle(old.get(), FileDispositionInfo, &gone, sizeof gone))
        return sys_fail(last_error_or(win::kAccessDenied));
    } else if (status == windows::kStatusSharingViolation) {
      // A folder this root holds open cannot be opened for deleting: it is a folder all the same.
      const EntryKind kind = kind_of_entry(at, name);
      if (kind == EntryKind::Folder) return sys_fail(win::kAccessDenied);
      return sys_fail(kind == EntryKind::Link ? win::kStoppedOnSymlink : win::kSharingViolation);
    } else if (status != windows::kStatusObjectNameNotFound) {
      return sys_fail(code_of_status(status));
    }
    old = Handle();
    auto made = create_new();
    if (made || made.error() != win::kFileExists) return made;
    // Something took the name between the removal and the creation: look again.
  }
  return sys_fail(win::kFileExists);
}

SysResult<WriteRoot> WriteRoot::folder(std::string_view relative) const {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = split_relative(relative);
  if (!names) return sys_fail(win::kInvalidName);
  auto at = impl_->folder_at(*names, names->size(), false);
  if (!at) return sys_fail(at.error());
  // A handle of its own to the very folder held here, not the folder at its name now.
  HANDLE own = INVALID_HANDLE_VALUE;
  if (!DuplicateHandle(GetCurrentProcess(), *at, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return sys_fail(last_error_or(win::kInvalidHandle));
  auto impl = std::make_unique<Impl>();
  impl->root = Handle(own);
  return WriteRoot(std::move(impl));
}

SysStatus WriteRoot::remove_file(std::string_view relative, File& made) {
  (void)relative;  // the handle names the file itself, whatever is at its name now
  if (!impl_ || !made.is_open()) return sys_fail(win::kInvalidHandle);
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!SetFileInformationByHandle(made.impl()->handle, FileDispositionInfo, &gone, sizeof gone))
    return sys_fail(last_error_or(win::kAccessDenied));
  return {};
}

namespace {

// Seconds since 1970 as a FILETIME; nothing for a time before 1601 or too far ahead to be one.
std::optional<FILETIME> to_filetime(int64_t seconds) {
  constexpr int64_t kEpochSeconds = 11'644'473'600;  // from 1601-01-01 to 1970-01-01
  constexpr int64_t kTicks = 10'000'000;             // of 100 ns in a second
  if (seconds < -kEpochSeconds || seconds > INT64_MAX / kTicks - kEpochSeconds) return std::nullopt;
  const auto ticks = static_cast<uint64_t>((seconds + kEpochSeconds) * kTicks);
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

SysStatus set_times_of(HANDLE h, const FileTimes& times) {
  if (times.empty()) return {};
  FILETIME ft[3];
  const FILETIME* given[3] = {nullptr, nullptr, nullptr};
  const std::optional<int64_t>* wanted[3] = {&times.created, &times.accessed, &times.modified};
  for (int i = 0; i < 3; ++i) {
    if (!wanted[i]->has_value()) continue;
    const std::optional<FILETIME> t = to_filetime(**wanted[i]);
    // FILETIME 0 would mean "leave it", which is not what was asked for.
    if (!t || (t->dwLowDateTime == 0 && t->dwHighDateTime == 0)) return sys_fail(win::kInvalidParameter);
    ft[i] = *t;
    given[i] = &ft[i];
  }
  return ok_or_last(SetFileTime(h, given[0], given[1], given[2]), win::kAccessDenied);
}

}  // namespace

SysStatus set_file_times(File& file, const FileTimes& times) {
  if (!file.is_open()) return sys_fail(win::kInvalidHandle);
  return set_times_of(file.impl()->handle, times);
}

SysStatus WriteRoot::flush_made() const {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  std::optional<uint32_t> failed;
  // A folder's handle is held for listing only; the flush asks for writing, through the same folder.
  const auto flush = [&](HANDLE h) {
    Handle writable(ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_FLAG_BACKUP_SEMANTICS));
    if ((!writable.valid() || !FlushFileBuffers(writable.get())) && !failed)
      failed = last_error_or(win::kInvalidFunction);
  };
  flush(impl_->root.get());
  for (const auto& [name, h] : impl_->held) flush(h.get());
  if (failed) return sys_fail(*failed);
  return {};
}

SysStatus WriteRoot::set_folder_times(std::string_view relative, const FileTimes& times) {
  if (!impl_) return sys_fail(win::kInvalidHandle);
  auto names = split_relative(relative);
  if (!names) return sys_fail(win::kInvalidName);
  auto parent = impl_->parent_of(*names, false);
  if (!parent) return sys_fail(parent.error());
  Handle h;
  const NTSTATUS status =
      open_entry(*parent, names->back(), FILE_WRITE_ATTRIBUTES,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_DIRECTORY_FILE, h);
  if (status < 0) return sys_fail(code_of_status(status));
  auto facts = facts_of(h.get());
  if (!facts) return sys_fail(facts.error());
  if (is_link(*facts)) return sys_fail(win::kStoppedOnSymlink);
  return set_times_of(h.get(), times);
}

}  // namespace velmora::platform
