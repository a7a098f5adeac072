// Files, folders, child processes and the system's folders: the Windows side of files.h.
#include "platform/windows/win_api.h"  // <windows.h> first

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/windows/wide_text.h"

namespace velmora::platform {

using windows::last_error_or;

namespace {

std::wstring wpath(std::string_view utf8) { return windows::wide_z(utf8); }

// On Windows wchar_t is one UTF-16 unit, so the text is copied unit for unit into a u16string
// before conversion. units is the length without the terminator.
std::string narrow(const wchar_t* text, size_t units) {
  return windows::utf16_to_utf8(std::u16string(text, text + units));
}

// Callers put the API call in the argument list, so no other call made here comes between its
// failure and last_error_or.
SysStatus status_of(BOOL ok, uint32_t fallback = win::kInvalidFunction) {
  if (ok) return {};
  return sys_fail(last_error_or(fallback));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Files

struct File::Impl {
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that value marks "nothing
  // to close".
  HANDLE handle = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// The special members are defined below Impl because the unique_ptr can only destroy a complete
// type. Moving a File hands over the handle and leaves the source without an Impl, which the
// functions below report as an invalid handle.
File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

// Closes early so that the caller sees the result, which the destructor would drop. A second
// close, or one on an empty File, succeeds and does nothing.
SysStatus File::close() {
  if (!impl_) return {};
  HANDLE h = impl_->handle;
  // Cleared before reset(), or the destructor of Impl would close the same handle and the
  // CloseHandle below would close it again.
  impl_->handle = INVALID_HANDLE_VALUE;
  impl_.reset();
  return status_of(CloseHandle(h), win::kInvalidHandle);
}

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
  const std::wstring p = wpath(path);
  // Sharing read, write and delete lets others open, rename or delete the file while this handle
  // is open.
  HANDLE h = CreateFileW(p.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sys_fail(last_error_or(win::kFileNotFound));
  auto impl = std::make_unique<File::Impl>();
  impl->handle = h;
  return File(std::move(impl));
}

// Reads once from the current position and may return less than asked for. Zero means the end of
// the file, so callers loop until they get it, as read_whole_file does.
SysResult<size_t> read_file(File& file, void* buffer, size_t length) {
  if (!file.impl()) return sys_fail(win::kInvalidHandle);
  // ReadFile counts in a 32-bit DWORD, so a larger size_t is capped at 0x40000000 bytes instead of
  // being cut off by the cast.
  const DWORD ask = static_cast<DWORD>(length > 0x40000000u ? 0x40000000u : length);
  DWORD got = 0;
  if (!ReadFile(file.impl()->handle, buffer, ask, &got, nullptr)) {
    const uint32_t code = last_error_or(win::kIoDevice);
    // An end-of-file error is turned into a normal zero-byte read, so callers have a single end
    // condition.
    if (code == win::kHandleEof) return size_t{0};
    return sys_fail(code);
  }
  return static_cast<size_t>(got);
}

// Writes all of data or fails; after a failure part of it may already be in the file. Empty data
// succeeds without calling WriteFile.
SysStatus write_file(File& file, std::span<const std::byte> data) {
  if (!file.impl()) return sys_fail(win::kInvalidHandle);
  size_t done = 0;
  while (done < data.size()) {
    const size_t left = data.size() - done;
    // WriteFile also takes a DWORD count. 0x50000000 bytes go out as 0x40000000 and then
    // 0x10000000, provided each call takes its whole piece.
    const DWORD piece = static_cast<DWORD>(left > 0x40000000u ? 0x40000000u : left);
    DWORD wrote = 0;
    if (!WriteFile(file.impl()->handle, data.data() + done, piece, &wrote, nullptr))
      return sys_fail(last_error_or(win::kDiskFull));
    // A write that takes nothing would loop for ever; the volume is full.
    if (wrote == 0) return sys_fail(win::kDiskFull);
    // Advances by what was really written, so a short write continues at the first byte not yet
    // taken.
    done += wrote;
  }
  return {};
}

SysStatus write_file(File& file, std::string_view data) {
  return write_file(file, std::span<const std::byte>(reinterpret_cast<const std::byte*>(data.data()), data.size()));
}

// Offsets count from the start of the file. Going past the end is allowed and does not change the
// size by itself.
SysStatus seek_file(File& file, uint64_t offset) {
  if (!file.impl()) return sys_fail(win::kInvalidHandle);
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return status_of(SetFilePointerEx(file.impl()->handle, to, nullptr, FILE_BEGIN), win::kInvalidParameter);
}

// SetEndOfFile cuts or extends at the current position, so the seek must come first. The position
// stays at the new end afterwards, so seek again before reading or writing elsewhere.
SysStatus set_file_size(File& file, uint64_t size) {
  // seek_file also rejects a File without an Impl, which is why impl() is used below without
  // another check.
  if (auto s = seek_file(file, size); !s) return s;
  return status_of(SetEndOfFile(file.impl()->handle), win::kDiskFull);
}

SysResult<uint64_t> file_size(File& file) {
  if (!file.impl()) return sys_fail(win::kInvalidHandle);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.impl()->handle, &size)) return sys_fail(last_error_or(win::kInvalidHandle));
  return static_cast<uint64_t>(size.QuadPart);
}

// FlushFileBuffers needs a handle opened with write access, so this fails on a File opened for
// Read.
SysStatus flush_file(File& file) {
  if (!file.impl()) return sys_fail(win::kInvalidHandle);
  return status_of(FlushFileBuffers(file.impl()->handle), win::kIoDevice);
}

// Reads in 64 KiB steps until a read returns zero, without asking for the size first. A file of
// 150000 bytes normally arrives as 65536, 65536 and 18928 bytes.
SysResult<std::string> read_whole_file(std::string_view path) {
  auto f = open_file(path, FileAccess::Read, FileCreate::OpenExisting);
  if (!f) return sys_fail(f.error());
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto n = read_file(*f, buffer.data(), buffer.size());
    if (!n) return sys_fail(n.error());
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

SysStatus write_whole_file(std::string_view path, std::string_view data) {
  auto f = open_file(path, FileAccess::Write, FileCreate::CreateAlways);
  if (!f) return sys_fail(f.error());
  if (auto w = write_file(*f, data); !w) return w;
  // Closed explicitly so that an error from closing reaches the caller.
  return f->close();
}

// ---------------------------------------------------------------------------------------------------------
// Folders and names

SysStatus create_directory(std::string_view path) {
  // Makes the last part of the path only, and an existing folder is an error here;
  // create_directories accepts one.
  const std::wstring p = wpath(path);
  return status_of(CreateDirectoryW(p.c_str(), nullptr), win::kCannotMake);
}

namespace {
bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Length of the part of a path that names a root and is never created: "C:\", "\\server\share\",
// "\\?\C:\" or a leading "\".
size_t root_length(const std::wstring& p) {
  // Tested before the server form below, because this prefix also starts with two separators.
  if (p.size() >= 4 && p.compare(0, 4, L"\\\\?\\") == 0) {
    size_t i = 4;
    if (p.size() >= 7 && p[5] == L':') return is_separator(p[6]) ? 7 : 6;
    return i;
  }
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    // Skips two names, each with the separator after it: for "\\server\share\dir" i goes from 2 to
    // 9 to 15, where "dir" starts.
    size_t i = 2, parts = 0;
    while (i < p.size() && parts < 2) {
      while (i < p.size() && !is_separator(p[i])) ++i;
      ++parts;
      if (i < p.size()) ++i;
    }
    return i;
  }
  // "C:\x" gives 3, while the drive-relative "C:x" gives 2.
  if (p.size() >= 2 && p[1] == L':') return (p.size() >= 3 && is_separator(p[2])) ? 3 : 2;
  if (!p.empty() && is_separator(p[0])) return 1;
  return 0;
}
}  // namespace

// Walks the path from the root down and makes each missing folder. With "C:\a\b" the root is 3, so
// "C:\a" is handled first and then "C:\a\b". Folders made before a failure stay.
SysStatus create_directories(std::string_view path) {
  const std::wstring p = wpath(path);
  if (p.empty()) return sys_fail(win::kPathNotFound);
  const size_t root = root_length(p);
  size_t i = root;
  while (i <= p.size()) {
    size_t end = i;
    while (end < p.size() && !is_separator(p[end])) ++end;
    // An empty part, from a doubled or trailing separator, is skipped.
    if (end > i) {
      const std::wstring prefix = p.substr(0, end);
      const DWORD a = GetFileAttributesW(prefix.c_str());
      if (a == INVALID_FILE_ATTRIBUTES) {
        if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
          // The error code is taken before the second attribute query, which could overwrite it.
          const uint32_t code = last_error_or(win::kCannotMake);
          const DWORD again = GetFileAttributesW(prefix.c_str());
          // Another process may have made it in the meantime.
          if (!(code == win::kAlreadyExists && again != INVALID_FILE_ATTRIBUTES && (again & FILE_ATTRIBUTE_DIRECTORY)))
            return sys_fail(code);
        }
      } else if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        // A file stands where a folder is needed.
        return sys_fail(win::kAlreadyExists);
      }
    }
    i = end + 1;
  }
  return {};
}

SysStatus remove_file(std::string_view path) {
  const std::wstring p = wpath(path);
  return status_of(DeleteFileW(p.c_str()), win::kFileNotFound);
}

SysStatus remove_directory(std::string_view path) {
  const std::wstring p = wpath(path);
  return status_of(RemoveDirectoryW(p.c_str()), win::kPathNotFound);
}

namespace {
// Deletes depth first, since RemoveDirectoryW only takes an empty folder. A failing entry does not
// stop its siblings from being removed.
SysStatus remove_tree_wide(const std::wstring& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return sys_fail(last_error_or(win::kFileNotFound));
  // DeleteFileW refuses a read-only file, so the attribute is cleared first.
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return status_of(DeleteFileW(p.c_str()), win::kAccessDenied);
  // A junction or folder link is removed itself; what it points at is left alone.
  if (a & FILE_ATTRIBUTE_REPARSE_POINT) return status_of(RemoveDirectoryW(p.c_str()), win::kAccessDenied);

  std::wstring base = p;
  if (!base.empty() && !is_separator(base.back())) base.push_back(L'\\');
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((base + L"*").c_str(), &found);
  if (find != INVALID_HANDLE_VALUE) {
    SysStatus first_failure;
    do {
      const std::wstring name = found.cFileName;
      // "." and ".." name this folder and its parent; following them would recurse without end or
      // leave the tree. continue still runs the FindNextFileW condition.
      if (name == L"." || name == L"..") continue;
      auto r = remove_tree_wide(base + name);
      // A default SysStatus means success, so this keeps the first failure and ignores later ones.
      if (!r && first_failure) first_failure = r;
    } while (FindNextFileW(find, &found));
    // The search handle must be closed before the folder is removed, as it keeps the folder open.
    FindClose(find);
    // Something is still inside, so the original cause is returned rather than a "not empty" error
    // from RemoveDirectoryW.
    if (!first_failure) return first_failure;
  }
  return status_of(RemoveDirectoryW(p.c_str()), win::kDirNotEmpty);
}
}  // namespace

SysStatus remove_tree(std::string_view path) {
  // Trailing separators are dropped, but three characters are kept so that "C:\" does not become
  // the drive-relative "C:".
  std::wstring p = wpath(path);
  while (p.size() > 3 && is_separator(p.back())) p.pop_back();
  return remove_tree_wide(p);
}

SysStatus copy_file(std::string_view from, std::string_view to, bool fail_if_exists) {
  const std::wstring a = wpath(from), b = wpath(to);
  return status_of(CopyFileW(a.c_str(), b.c_str(), fail_if_exists ? TRUE : FALSE), win::kFileNotFound);
}

SysResult<uint32_t> file_attributes(std::string_view path) {
  const std::wstring p = wpath(path);
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return sys_fail(last_error_or(win::kFileNotFound));
  return static_cast<uint32_t>(a);
}

SysStatus set_file_attributes(std::string_view path, uint32_t attributes) {
  const std::wstring p = wpath(path);
  // The attributes replace the old set, so to change one flag, read them with file_attributes and
  // write back the combined value.
  return status_of(SetFileAttributesW(p.c_str(), attributes), win::kFileNotFound);
}

// True for files and folders alike; any failure of the query counts as absent.
bool path_exists(std::string_view path) {
  const std::wstring p = wpath(path);
  return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

SysResult<std::string> volume_path_name(std::string_view path) {
  const std::wstring p = wpath(path);
  // Room for the longest path Windows accepts, so long paths fit as well.
  std::vector<wchar_t> buffer(32768, L'\0');
  if (!GetVolumePathNameW(p.c_str(), buffer.data(), static_cast<DWORD>(buffer.size())))
    return sys_fail(last_error_or(win::kPathNotFound));
  std::string out = narrow(buffer.data(), wcslen(buffer.data()));
  // Callers can rely on a trailing backslash.
  if (out.empty() || out.back() != '\\') out.push_back('\\');
  return out;
}

SysResult<FreeSpace> free_space(std::string_view folder) {
  const std::wstring p = wpath(folder);
  ULARGE_INTEGER total{}, free_total{};
  // The null argument skips the figure for the calling user; free_total covers the whole volume,
  // regardless of quotas.
  if (!GetDiskFreeSpaceExW(p.c_str(), nullptr, &total, &free_total)) return sys_fail(last_error_or(win::kNotReady));
  return FreeSpace{total.QuadPart, free_total.QuadPart};
}

std::string error_text(uint32_t code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in text, hence the
  // cast; LocalFree releases it. IGNORE_INSERTS is needed because no insert arguments are passed.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    out = narrow(text, n);
    LocalFree(text);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  // Unknown codes still give readable text, such as "Windows error 12345".
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Processes and system

namespace {
// Closes its handle on every way out of run_process. Null and INVALID_HANDLE_VALUE both count as
// empty, and reset() can be repeated. Copying is off because two owners would close the same
// handle.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// Blocks until ReadFile fails, which happens once all write ends of the pipe are closed and its
// data has been read.
void drain(HANDLE pipe, std::string& out) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
}
}  // namespace

// Runs the program without a window, with empty input, and waits for it to end. A nonzero exit
// code is not a failure here: it is returned in exit_code with both outputs.
SysResult<ProcessOutput> run_process(std::string_view full_path, std::span<const std::string> args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle out_read, out_write, err_read, err_write, null_in;
  if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) || !CreatePipe(&err_read.h, &err_write.h, &inherit, 0))
    return sys_fail(last_error_or(win::kNotEnoughMemory));
  // The pipes are created inheritable at both ends; the read ends are ours alone, so they are
  // taken out of inheritance.
  SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (null_in.h == INVALID_HANDLE_VALUE) return sys_fail(last_error_or(win::kFileNotFound));

  // Only these three handles reach the child, so a child started at the same time on another thread
  // cannot hold our pipes open.
  HANDLE handles[3] = {null_in.h, out_write.h, err_write.h};
  SIZE_T attr_size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return sys_fail(last_error_or(win::kNotEnoughMemory));
  const bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                sizeof handles, nullptr, nullptr);

  STARTUPINFOEXW si;
  std::memset(&si, 0, sizeof si);
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = err_write.h;
  si.lpAttributeList = listed ? attrs : nullptr;

  const std::wstring app = wpath(full_path);
  // CreateProcessW may write into the command line, so it needs a mutable string of its own.
  std::wstring line = wpath(windows_command_line(full_path, args));
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                      &si.StartupInfo, &pi);
  // Read before the attribute list is deleted, as that call could change the last error.
  const uint32_t start_error = started ? 0 : last_error_or(win::kFileNotFound);
  DeleteProcThreadAttributeList(attrs);
  if (!started) return sys_fail(start_error);
  OwnedHandle process(pi.hProcess), thread(pi.hThread);
  // Our copies of the write ends go, so the reads below end when the child (and its children) close theirs.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  ProcessOutput result;
  // Both pipes are read at once. If stdout were read to its end first, a child that fills the
  // stderr pipe would block, never close stdout, and both sides would wait for ever.
  std::thread err_reader([&] { drain(err_read.h, result.stderr_bytes); });
  drain(out_read.h, result.stdout_bytes);
  err_reader.join();
  // Closed pipes do not prove that the child has ended, and the exit code is only final once it
  // has.
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  // Windows exit codes are unsigned; 0xFFFFFFFF becomes -1.
  result.exit_code = static_cast<int32_t>(code);
  return result;
}

// Gives nullopt for a variable that is unset, changes badly between the two calls, or is not valid
// UTF-16. A variable set to nothing gives an empty string.
std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring n = wpath(name);
  SetLastError(0);
  // This size includes the terminator, so an empty value gives 1 and only a failure gives 0.
  DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> buffer(size, L'\0');
  const DWORD got = GetEnvironmentVariableW(n.c_str(), buffer.data(), size);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  // On success got leaves out the terminator and is below size. A value that grew since the first
  // call returns the larger size it now needs.
  if (got >= size) return std::nullopt;
  const std::u16string value(buffer.begin(), buffer.begin() + got);
  // Surrogates must come in pairs: D83D DE00 passes and both units are skipped, while either one
  // alone rejects the value.
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t u = value[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < value.size() && value[i + 1] >= 0xDC00 && value[i + 1] <= 0xDFFF) {
        ++i;
        continue;
      }
      return std::nullopt;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
  }
  return windows::utf16_to_utf8(value);
}

std::string system_directory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // A result above MAX_PATH is the size needed, not a length written, so buffer holds no usable
  // path then.
  if (n == 0 || n > MAX_PATH) return "C:\\Windows\\System32";
  return narrow(buffer, n);
}

std::string windows_directory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  // The system's own Windows folder, also under a terminal server where GetWindowsDirectoryW is per user.
  const UINT n = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return "C:\\Windows";
  return narrow(buffer, n);
}

// Gives the drive without a backslash: "C:\Windows" becomes "C:".
std::string system_drive() {
  const std::string w = windows_directory();
  if (w.size() >= 2 && w[1] == ':') return w.substr(0, 2);
  return "C:";
}

std::u16string ansi_to_utf16(std::string_view bytes) {
  if (bytes.empty()) return {};
  // MultiByteToWideChar takes an int length, so longer input is cut to the largest int.
  if (bytes.size() > 0x7FFFFFFF) bytes = bytes.substr(0, 0x7FFFFFFF);
  const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  // If conversion fails, each byte becomes one U+FFFD, so the result keeps the input's length.
  if (n <= 0) return std::u16string(bytes.size(), u'\uFFFD');
  std::vector<wchar_t> buffer(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), buffer.data(), n);
  return std::u16string(buffer.begin(), buffer.end());
}

void sleep_ms(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace velmora::platform
