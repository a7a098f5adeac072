// The safety check every restore and every disk image passes before anything is written: the destination
// must not share a volume or a physical disk with the source, must hold the data with a 5 % margin, and
// must take a small test file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/physical_disks.h"
#include "error/core_error.h"
#include "platform/files.h"
#include "scan/scan_job.h"

namespace velmora {

// What a destination is checked against.
struct SourceInfo {
  std::vector<uint32_t> disks;     // physical disks the source occupies
  std::string label;               // how the source is named in messages
  std::optional<uint32_t> serial;  // volume serial of a volume source; absent for a whole disk
  // Who those disks were when the source was read; every check confirms them, so that another disk that
  // took one of the numbers is not taken for the source. Empty: nothing to confirm.
  std::vector<DiskIdentity> identities;
  // What those disks were (platform::disk_key) when the source was read; every check also compares them
  // with what the destination is followed down to, whatever numbers the disks have by then. Empty: not
  // known.
  std::vector<std::string> keys;
  // The job that reads the source when that is not the scan being restored from (another job of the
  // machine, as a refusal names it); empty for the scan itself.
  std::string reader;
};

// The disk numbers as messages give them ("0, 2").
std::string disk_numbers(const std::vector<uint32_t>& disks);
// Whether the two lists name a disk in common.
bool shares_disk(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);

// `disks` with the physical disks each of them stands on (a virtual disk's image file lies on them), as
// far down as they go; nothing when that cannot be told.
std::optional<std::vector<uint32_t>> with_disks_beneath(std::vector<uint32_t> disks);
// The refusal when a source's disk is no longer the one that was scanned, or nothing when all still are.
std::optional<std::string> source_disk_changed(const SourceInfo& source);

// What the destination check needs of a scan's source: its disks, its label for messages, and for a
// volume its serial.
SourceInfo source_info_of(const ScanSource& scanned);
// The same, named as the front ends' source lists name it ("C:") rather than by its label.
SourceInfo listed_source_info(const ScanSource& scanned);

struct DestinationCheck {
  bool allowed = false;
  std::string reason;
  std::vector<std::string> warnings;
  std::string destination_root;
  uint32_t destination_serial = 0;
  std::vector<uint32_t> destination_disks;
  // Everything the destination was followed down to that data written there lands in, listed disk or not
  // (platform::PathLocation::beneath_keys), and the same as the user knows it.
  std::vector<std::string> lands_in;
  std::vector<std::string> lands_in_names;
  uint64_t free_bytes = 0;
  uint64_t required_bytes = 0;

  bool operator==(const DestinationCheck&) const = default;
};

// The destination as the one full path it names, or why it names none (UnsafeDestination). It must be a
// drive and a folder path on it ("E:\Recovered", "e:/Recovered", the root "E:\" or "E:"), also behind "\\?\";
// on Linux an absolute host path too. Refused: an empty text, a relative or drive-less path (the folder
// it lands in would depend on the current directory), a share, a device (a volume or disk itself, CON,
// NUL, COM1, …) and names the system would change or refuse. The answer has the letter in upper case,
// backslashes only, no empty, "." or ".." components (".." never climbs above the root) and no trailing
// backslash except the root's: the path that is really written.
Result<std::string> absolute_destination(std::string_view destination);

// The verdict on writing `required_bytes` under `destination`. A refusal is a verdict with `allowed` false;
// an error means no verdict could be reached (network path, no drive, unknown drive, volume list failure).
// The verdict is about where the data would really land, every link and mount folder on the way followed;
// when the disks beneath it cannot be told, the destination is refused.
Result<DestinationCheck> check_restore_destination(std::string_view destination, const SourceInfo& source,
                                                   uint64_t required_bytes);

// Whether a folder opened for writing after an allowed check is still where the check looked: on the same
// volume, on known disks, none of them the source's. Refuses (UnsafeDestination) otherwise, as when the
// folder was swapped for a link between the check and the opening.
Result<void> confirm_write_root(const platform::WriteRoot& root, const DestinationCheck& verdict,
                                const SourceInfo& source);

// The verdict on `destination` against `source` and then against each of `others` (the sources of the current
// scan and of running jobs, which nothing may be written onto either): the first refusal, or the verdict
// against `source` when every check allows it.
Result<DestinationCheck> check_destination_against(std::string_view destination, const SourceInfo& source,
                                                   const std::vector<SourceInfo>& others,
                                                   uint64_t required_bytes);

// The same verdict without the write test, so without writing anything: what a start tells first when the
// destination is refused, before it has claimed the disks it is to write onto. Allowed here says only that
// nothing refuses it short of the write test.
Result<DestinationCheck> judge_destination_against(std::string_view destination, const SourceInfo& source,
                                                   const std::vector<SourceInfo>& others,
                                                   uint64_t required_bytes);

// `source` with the disks of `others` added to its own: what a write root is confirmed against, so that the
// folder written into is on none of them.
SourceInfo with_disks_of(const SourceInfo& source, const std::vector<SourceInfo>& others);

// Opens `folder` for writing beneath it, making what is missing of it on the way: the longest part that
// exists is opened and confirmed first, the missing folders are made beneath it one name at a time (a link
// or a mount met on the way stops them), and the finished folder is opened and confirmed again. Nothing is
// made anywhere the check did not allow.
Result<platform::WriteRoot> open_write_root(std::string_view folder, const DestinationCheck& verdict,
                                            const SourceInfo& source);

// Writes ".velmora-write-test-<pid>" into `folder`, reads it back and removes it.
Result<void> destination_write_test(std::string_view folder);
// The same beneath a folder already opened (and confirmed) for writing: the file is made new there without
// following anything at its name, and read back and removed through the handles that made it.
Result<void> destination_write_test(platform::WriteRoot& root);

}  // namespace velmora
