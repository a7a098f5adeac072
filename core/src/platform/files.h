// Files, folders and child processes: what restore, imaging and the rescue-media builder ask of the system.
// Paths are Windows paths in UTF-8 ("E:\Recovered\photo.jpg"); failures are Windows error codes, as in
// platform.h, so that both systems word every message the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmora::platform {

// Further Windows error codes spoken by the file operations.
namespace win {
constexpr uint32_t kWriteProtect = 19;
constexpr uint32_t kHandleDiskFull = 39;
constexpr uint32_t kCannotMake = 82;
constexpr uint32_t kDirNotEmpty = 145;
constexpr uint32_t kBadPathName = 161;
constexpr uint32_t kBadExeFormat = 193;
constexpr uint32_t kFilenameTooLong = 206;
constexpr uint32_t kDirectoryName = 267;  // ERROR_DIRECTORY: the name is not a folder
}  // namespace win

// GetFileAttributesW bits the core reads or writes.
namespace attr {
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kHidden = 0x2;
constexpr uint32_t kSystem = 0x4;
constexpr uint32_t kDirectory = 0x10;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kNormal = 0x80;
constexpr uint32_t kReparsePoint = 0x400;
}  // namespace attr

// ---------------------------------------------------------------------------------------------------------
// Files

enum class FileAccess { Read, Write, ReadWrite };

// How a file is opened, as CreateFileW's creation disposition.
enum class FileCreate {
  CreateNew,     // CREATE_NEW: fails with 80 when the name exists (O_EXCL), so nothing is overwritten
  CreateAlways,  // CREATE_ALWAYS: create or truncate
  OpenExisting,  // OPEN_EXISTING: fails with 2 when missing
  OpenAlways,    // OPEN_ALWAYS: open, or create when missing
};

// An open file. Move-only; closes once. Other processes may read, write and delete it while it is open.
class File {
 public:
  struct Impl;
  File();
  explicit File(std::unique_ptr<Impl> impl);
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();
  bool is_open() const { return impl_ != nullptr; }
  Impl* impl() const { return impl_.get(); }
  // Closes now and reports what closing said (a write-back failure can surface only here).
  SysStatus close();

 private:
  std::unique_ptr<Impl> impl_;
};

SysResult<File> open_file(std::string_view path, FileAccess access, FileCreate create);
// Reads up to `length` bytes at the current position; 0 bytes means the end of the file.
SysResult<size_t> read_file(File& file, void* buffer, size_t length);
// Writes all of `data` at the current position, in pieces the system's 32-bit counts can carry.
SysStatus write_file(File& file, std::span<const std::byte> data);
SysStatus write_file(File& file, std::string_view data);
// Moves the position to `offset` bytes from the start (SetFilePointerEx).
SysStatus seek_file(File& file, uint64_t offset);
// Gives the file exactly `size` bytes (SetFilePointerEx + SetEndOfFile); the position is left at `size`.
SysStatus set_file_size(File& file, uint64_t size);
SysResult<uint64_t> file_size(File& file);
// FlushFileBuffers: what was written reaches the medium.
SysStatus flush_file(File& file);

// Whole-file helpers.
SysResult<std::string> read_whole_file(std::string_view path);
// Creates or truncates the file and writes `data` into it.
SysStatus write_whole_file(std::string_view path, std::string_view data);

// ---------------------------------------------------------------------------------------------------------
// Folders and names

// One folder; an existing folder fails with 183, as CreateDirectoryW does.
SysStatus create_directory(std::string_view path);
// The folder and every missing parent; an existing folder is success, an existing file in the way is not.
SysStatus create_directories(std::string_view path);
SysStatus remove_file(std::string_view path);
// An empty folder (RemoveDirectoryW).
SysStatus remove_directory(std::string_view path);
// A folder with everything in it. Junctions and links inside are removed, never followed. A path that
// does not exist fails with 2 or 3.
SysStatus remove_tree(std::string_view path);
// CopyFileW: attributes are copied with the content; `fail_if_exists` refuses an existing target with 80.
SysStatus copy_file(std::string_view from, std::string_view to, bool fail_if_exists = false);
// GetFileAttributesW / SetFileAttributesW.
SysResult<uint32_t> file_attributes(std::string_view path);
SysStatus set_file_attributes(std::string_view path, uint32_t attributes);
// Something (file or folder) exists at the path: its attributes can be read.
bool path_exists(std::string_view path);
// GetVolumePathNameW: the mount point of the volume that really holds the path, after following mount
// folders and junctions ("E:\" or "C:\Mounts\Stick\"), ending in a backslash. The path need not exist;
// the longest existing leading part decides.
SysResult<std::string> volume_path_name(std::string_view path);
// GetDiskFreeSpaceExW on any folder: total and free bytes of the volume that holds it.
SysResult<FreeSpace> free_space(std::string_view folder);

// The system's own display text of a Windows error code (FormatMessageW, trailing line break dropped),
// for CoreError::io. Never empty.
std::string error_text(uint32_t code);

// ---------------------------------------------------------------------------------------------------------
// Processes and system

struct ProcessOutput {
  int32_t exit_code = 0;    // the process's exit code, as a signed 32-bit number
  std::string stdout_bytes;  // everything written to standard output, as bytes
  std::string stderr_bytes;  // everything written to standard error, as bytes
};
// Starts the program at `full_path` (no search, no shell) with `args` passed as separate arguments, no
// window, standard input from the null device, the working folder and environment inherited; waits for
// it while draining both output streams to their end. Fails with the code of why it could not start
// (2 when the file is missing, 5 when it may not be run, 193 when it is no program).
SysResult<ProcessOutput> run_process(std::string_view full_path, std::span<const std::string> args);

// The command line CreateProcessW is given: the program in double quotes, then each argument quoted
// so that the program's C runtime splits it back exactly (spaces, tabs, quotes and backslashes).
std::string windows_command_line(std::string_view program, std::span<const std::string> args);
// One argument quoted by those rules; unchanged when it needs no quotes.
std::string quote_windows_argument(std::string_view arg);

// GetEnvironmentVariableW; nothing when unset or not valid Unicode.
std::optional<std::string> environment_variable(std::string_view name);
// The system's own folders, from the system itself and never from an environment variable that a user
// could point elsewhere: "C:\Windows\System32", "C:\Windows" and "C:".
std::string system_directory();
std::string windows_directory();
std::string system_drive();

// MultiByteToWideChar(CP_ACP, 0, ...): bytes in the system's ANSI code page to UTF-16. Bytes that do not
// form a character become U+FFFD.
std::u16string ansi_to_utf16(std::string_view bytes);

void sleep_ms(uint32_t milliseconds);

}  // namespace velmora::platform
