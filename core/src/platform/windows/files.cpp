// Files and folders on Windows: thin wrappers over the wide file calls.
#include "platform/files.h"

#include <windows.h>

#include <algorithm>
#include <vector>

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
    case FileAccess::Read: rights = GENERIC_READ; break;
    case FileAccess::Write: rights = GENERIC_WRITE; break;
    case FileAccess::ReadWrite: rights = GENERIC_READ | GENERIC_WRITE; break;
  }
  DWORD disposition = OPEN_EXISTING;
  switch (create) {
    case FileCreate::CreateNew: disposition = CREATE_NEW; break;
    case FileCreate::CreateAlways: disposition = CREATE_ALWAYS; break;
    case FileCreate::OpenExisting: disposition = OPEN_EXISTING; break;
    case FileCreate::OpenAlways: disposition = OPEN_ALWAYS; break;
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
    if (!WriteFile(h, data.data(), piece, &written, nullptr)) return sys_fail(last_error_or(win::kInvalidHandle));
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

SysStatus flush_file(File& file) { return ok_or_last(FlushFileBuffers(handle_of(file)), win::kInvalidHandle); }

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

SysResult<std::string> volume_path_name(std::string_view path) {
  std::wstring wide = wide_z(path);
  std::vector<wchar_t> buf(std::max<size_t>(wide.size() + 2, MAX_PATH + 1));
  if (!GetVolumePathNameW(wide.c_str(), buf.data(), static_cast<DWORD>(buf.size())))
    return sys_fail(last_error_or(win::kPathNotFound));
  std::u16string out(reinterpret_cast<const char16_t*>(buf.data()));
  if (out.empty() || out.back() != u'\\') out.push_back(u'\\');
  return utf16_to_utf8(out);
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
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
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

}  // namespace velmora::platform
