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

#include "error/core_error.h"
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
constexpr uint32_t kInvalidName = 123;
// ERROR_STOPPED_ON_SYMLINK: a walk below a write root met a link, junction, mount folder or other reparse
// point, or the mount of another volume, and went no further.
constexpr uint32_t kStoppedOnSymlink = 681;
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
// What was written to each of `files` reaches the medium before this returns; one status per file, in the
// same order, failed with the system's reason when that file's data may not have arrived whole. Cheaper than
// flushing them one by one: on Linux each file system among them whose syncfs reports a failed write-back
// (ext2/3/4, xfs, btrfs) is written back once (syncfs, whose failure counts against every file on it) and
// then each file is asked for its own write-back errors (sync_file_range, which waits without flushing the
// device again); a file on any other file system (FUSE such as ntfs-3g, a network file system, one the layer
// does not know) is flushed on its own (fsync). On Windows each file is flushed (FlushFileBuffers). Give the
// files in the order they were opened: a file system's write-back failure shows through the earliest of its
// files.
std::vector<SysStatus> flush_files(std::span<File* const> files);

// A file's or folder's times in seconds since 1970-01-01 UTC; a time left out keeps what the system gave.
struct FileTimes {
  std::optional<int64_t> created;  // set only where the file system keeps one that can be set (Windows)
  std::optional<int64_t> modified;
  std::optional<int64_t> accessed;
  bool empty() const { return !created && !modified && !accessed; }
};
// Gives the open file its times (SetFileTime; futimens on Linux, which has no creation time to set). Set
// after the last write, so that no write moves them again, and before the flush, so that they are flushed
// with the data. A time the system cannot represent fails with 87.
SysStatus set_file_times(File& file, const FileTimes& times);

// Files that have been written and wait to be flushed together. What a later flush needs of a file is kept
// and the rest closed at once, so that a set can grow to thousands of files: on Linux only the earliest file
// of each file system stays open (syncfs through it reports a write-back failure since it was opened), and a
// file on a file system whose syncfs cannot be relied on (as for flush_files) is flushed on its own (fsync)
// when it is added, its status kept for the flush; on Windows each file stays open until the flush.
class PendingFlush {
 public:
  struct Impl;
  PendingFlush();
  PendingFlush(PendingFlush&&) noexcept;
  PendingFlush& operator=(PendingFlush&&) noexcept;
  ~PendingFlush();
  // Takes a file that has been written in full; its position among the statuses that flush() gives.
  size_t add(File file);
  size_t size() const;
  // Everything written to the files added since the last flush reaches the medium; one status per file, in
  // the order added, failed with the system's reason when the file's data, size or name may not have
  // arrived (on Linux a failed syncfs fails every file of that file system). The set is empty afterwards.
  std::vector<SysStatus> flush();

 private:
  std::unique_ptr<Impl> impl_;
};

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
// GetDiskFreeSpaceExW on any folder: total and free bytes of the volume that holds it.
SysResult<FreeSpace> free_space(std::string_view folder);

// GetFullPathNameW: a relative path joined to the current directory, a rooted path without a drive
// ("\Restore") put on the current directory's drive; anything else unchanged. On Linux the current
// directory is a host path, so a relative path becomes a host path, and a rooted one takes the drive of the
// folder volume that holds the current directory (unchanged when none does).
SysResult<std::string> full_path(std::string_view path);

// Where data written under a path really lands, with every link, junction and mount folder on the way
// followed to its end: on Windows the volume of the final path and that volume's disk extents; on Linux the
// file system beneath the host path, followed down through partitions, loop devices and their backing
// files, FUSE mounts and overlays to the machine's disks. The path need not exist; the longest existing
// leading part decides.
struct PathLocation {
  std::string root;  // "E:\" of the volume that holds it; empty when that volume has no drive letter
  std::vector<uint32_t> disks;  // the physical disks beneath it, ascending
  bool disks_known = false;     // false when what lies beneath could not be told
  // Everything beneath that data written there lands in, listed disk or not (an image file beneath a FUSE or
  // loop mount, the host's own device): each as disk_key names a disk, and at the same place in the other
  // list as the user knows it (a path, a device name). On Windows, where every volume lies on the listed
  // disks, both stay empty.
  std::vector<std::string> beneath_keys;
  std::vector<std::string> beneath_names;
};
SysResult<PathLocation> locate_path(std::string_view path);
// Where the data of physical disk `disk_number` is really kept, when the disk stands on others: a virtual
// disk whose image file lies on a volume, a device made of other devices. `disks` are the physical disks
// beneath it (never the disk itself; empty for a disk that is its own hardware), `root` stays empty;
// `disks_known` is false when what lies beneath could not be told.
SysResult<PathLocation> locate_disk(uint32_t disk_number);

// What physical disk `disk_number` is, whatever number it has in the program that asks and however that
// program's machine names it: a text that is the same for one disk in every program of the machine and
// differs between disks that can be told apart. On Windows the disk's serial number with its model and size,
// or where it has no serial its model, size and the identity its partition table carries; on Linux an image
// file's file identity (its device and inode, links followed) and a block device's device number, a loop
// device's standing for its backing file. Two disks that cannot be told apart get one key, which keeps jobs
// apart that need not be, never the other way round.
SysResult<std::string> disk_key(uint32_t disk_number);
// Where a folder or file really is, through every link and mount folder on the way: the same text for one
// place however it is reached (another drive letter or folder volume that is a link to it or a mount of
// it), in which a place beneath another starts with the other's key and a backslash. The longest leading
// part that exists is followed to its end (on Windows its final path on its volume's GUID name, on Linux its
// real path within the file system the mount that holds it shows); what does not exist yet follows as
// written, with backslashes. A path the machine keeps no folder for (on Linux a volume of a disk image that
// is not mounted) is named by its own text. Letter case is kept: comparisons ignore it.
SysResult<std::string> place_key(std::string_view path);
// What was written into the places of `keys` (as place_key gives them) reaches the medium, whoever wrote it
// and whether its writer still runs: a file system's cache outlives a killed program. On Linux the file
// system each place lies on is written back (syncfs), every file system when one of them is mounted nowhere
// this process can see; on Windows the volume each place lies on is flushed (FlushFileBuffers). The first
// failure, once every one was asked.
SysStatus flush_places(const std::vector<std::string>& keys);

// The longest file or folder name the system takes: 255 UTF-16 units on Windows, 255 bytes on Linux.
// `stem` is cut at a character boundary so that stem + `tail` fits, `tail` (an extension, or " (2).jpg")
// kept whole; a tail that leaves no room for a stem is cut with it.
std::string fit_name(std::string_view stem, std::string_view tail);
// The same for a whole name, keeping its extension (the part from its last dot, when that dot is not the
// first character and the extension is short).
std::string fit_name(std::string_view name);

// ---------------------------------------------------------------------------------------------------------
// Writing beneath a folder

enum class EntryKind { Missing, File, Folder, Link, Other };

// A folder that files are written beneath without ever leaving it. The folder itself is opened once, its
// path followed through links (`location` tells where it really is, for the caller to decide whether
// writing there is safe); below it every folder and file is reached one name at a time, and a link,
// junction, mount folder or other reparse point on the way, or the mount of another volume, stops the walk
// with kStoppedOnSymlink. Relative paths are backslash-separated names without "." or "..". The folders a
// walk reaches stay held open (up to a few thousand), so that the next file in one of them is made beneath
// its handle without walking there again; a root is therefore used by one thread at a time.
class WriteRoot {
 public:
  struct Impl;
  WriteRoot();
  explicit WriteRoot(std::unique_ptr<Impl> impl);
  WriteRoot(WriteRoot&&) noexcept;
  WriteRoot& operator=(WriteRoot&&) noexcept;
  ~WriteRoot();
  bool is_open() const { return impl_ != nullptr; }

  // The folder must exist.
  static SysResult<WriteRoot> open(std::string_view folder);
  // Where the opened folder really is, as locate_path answers for a path.
  SysResult<PathLocation> location() const;
  // What is at `relative`; a link at its end is reported as a link, never followed. A name that cannot be
  // reached (a folder on the way missing, a link, no access) or looked at counts as missing: creating it
  // then fails with the reason.
  EntryKind entry_kind(std::string_view relative) const;
  // Every missing folder of `relative`; an existing folder is success, a file in the way fails with 183.
  SysStatus create_folders(std::string_view relative);
  // A new file at `relative` (its folders must exist). Exclusive: fails with 80 when anything is at the
  // name, a dangling link included. Otherwise a regular file at the name is replaced by a new one (removed,
  // never written through, so a second hard link to it keeps its content); a link fails with
  // kStoppedOnSymlink, a folder, device or a disk of the machine with 5. Nothing that is already at the
  // name is ever opened, so a pipe or device there cannot hold the caller up. The file is open for reading
  // and writing.
  SysResult<File> create_file(std::string_view relative, bool exclusive);
  // The folder at `relative`, reached as create_folders reaches it (it must exist), held open as a write
  // root of its own: what is written beneath it stays in this root's tree whatever happens to the path.
  SysResult<WriteRoot> folder(std::string_view relative) const;
  // Removes `made`, a file that create_file gave for `relative`, through the folder held open, and only
  // while that name still is that file: whatever has taken the name since is left alone (fails with 2).
  SysStatus remove_file(std::string_view relative, File& made);
  // Gives the folder at `relative` (reached as create_folders reaches it; it must exist) its times, as
  // set_file_times gives a file its own.
  SysStatus set_folder_times(std::string_view relative, const FileTimes& times);
  // What was made beneath the root, its folders and the names in them, reaches the medium, as the flush of
  // a file makes its data reach it: on Linux the file system that holds the root is written back (syncfs),
  // and where its syncfs does not reach its medium (FUSE, a network file system) the root and every folder
  // held open are flushed (fsync); on Windows the root and the folders held open are flushed
  // (FlushFileBuffers). The first failure, once every one was asked.
  SysStatus flush_made() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The system's own display text of a Windows error code (FormatMessageW, trailing line break dropped),
// for CoreError::io. Never empty.
std::string error_text(uint32_t code);
// A failed file, folder or process call as the core's I/O error: the system's text and the code.
CoreError io_error(uint32_t code);

// ---------------------------------------------------------------------------------------------------------
// Processes and system

struct ProcessOutput {
  int32_t exit_code = 0;     // the process's exit code, as a signed 32-bit number
  std::string stdout_bytes;  // everything written to standard output, as bytes
  std::string stderr_bytes;  // everything written to standard error, as bytes
};
// Starts the program at `full_path` (no search, no shell) with `args` passed as separate arguments, no
// window, standard input from the null device, the working folder and environment inherited; waits for
// it while draining both output streams to their end. Fails with the code of why it could not start
// (2 when the file is missing, 5 when it may not be run, 193 when it is no program).
SysResult<ProcessOutput> run_process(std::string_view full_path, std::span<const std::string> args);
// Starts a program and does not wait for it: `program` is a file name looked up the way the system looks
// up a program named without a folder (on Linux: in the described Windows folder's System32, then the
// Windows folder itself), or a full path; `args` are passed as separate arguments, an empty one included.
// The child inherits the standard handles, the working folder and the environment; nothing of it stays
// open here. Fails with the code of why it could not start (2 when no such program is found).
SysStatus start_process(std::string_view program, std::span<const std::string> args);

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
