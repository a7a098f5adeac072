// Confirming a volume's master file table before it is trusted: record 0 at the boot sector's place must be
// the table's own record, its first run must begin there, and its first records must agree with $MFTMirr.
// What cannot be confirmed is replaced by what can (the mirror's copy, the boot sector's place) and told.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disk/device_read.h"
#include "error/core_error.h"
#include "ntfs/ntfs_boot.h"
#include "ntfs/ntfs_record.h"

namespace velmora {

// What opening the volume found wrong with its table, and what it used instead. All false and 0 for a table
// that was confirmed whole.
struct TableCheck {
  uint64_t boot_cluster = 0;  // the table's first cluster as the boot sector states it
  uint64_t used_cluster = 0;  // where the table is read from
  // The record at the boot sector's place does not parse or is not the table's own record 0.
  bool foreign_record_zero = false;
  // Record 0 at the boot sector's place differs from the mirror's copy, which was used.
  bool record_zero_differs = false;
  // Records after record 0 differ from the mirror's copies (told only; record 0 is what the scan needs).
  bool first_records_differ = false;
  // The mirror could not be read or holds no record 0 of the table: nothing confirms record 0.
  bool mirror_unusable = false;
  // Record 0's first run did not begin where record 0 lies: it was taken from the boot sector's place.
  bool first_run_from_boot = false;
  // Records the scan cannot reach although they may hold files: those in sparse runs of the table or in runs
  // past the volume's end, and those past the size that the table's bitmap still marks in use. Records the
  // bitmap marks free are left out when the bitmap is known.
  uint64_t unreachable_records = 0;
  uint64_t records_past_size = 0;
  uint64_t record_count = 0;  // records the table's size and runs give
  // The volume's first sector holds no NTFS boot sector: the copy in the volume's last sector was used.
  bool boot_from_backup = false;
  // Record 0 carries an attribute list that could not be read: the table is known only as far as record 0's
  // own runs reach.
  bool attribute_list_unreadable = false;
  // Extension records that record 0's attribute list names for pieces of the table or of its bitmap but that
  // could not be read, do not parse, or lie where no piece known locates them (a piece that only it, or
  // another such record, describes); and those that do not continue record 0 (another base, another use).
  std::vector<uint64_t> unreadable_extensions;
  std::vector<uint64_t> foreign_extensions;
  // Two pieces of the table claim the same stretch of it: the later one was left out.
  bool pieces_overlap = false;
  // Records in stretches of the table that no usable piece describes: where they lie is not known.
  uint64_t unlocated_records = 0;

  bool confirmed() const {
    return !foreign_record_zero && !record_zero_differs && !first_records_differ && !mirror_unusable &&
           !first_run_from_boot && unreachable_records == 0 && records_past_size == 0 && !boot_from_backup &&
           !attribute_list_unreadable && unreadable_extensions.empty() && foreign_extensions.empty() &&
           !pieces_overlap && unlocated_records == 0;
  }
};

// Record 0 as the scan takes it: its fixed-up bytes (for the attributes the record parser does not keep) and
// what they parse to, with what the choice found wrong.
struct RecordZero {
  std::vector<std::byte> bytes;
  MftFileRecord record;
  TableCheck check;
};

// Reads record 0 at the boot sector's place and the mirror's copies of the first records, and takes the
// record that can be confirmed. A Parse error when neither is the table's record 0.
Result<RecordZero> choose_record_zero(DiskSource& source, const NtfsBootSector& boot, uint64_t cluster_count);

// Counts the records of a table whose record 0 gives `runs` (as stated) and `size`, of which the volume's
// clusters hold `kept`, that the scan cannot reach (TableCheck::unreachable_records, records_past_size, and
// unlocated_records for those in stretches no piece of the table describes).
// `in_use` tells whether the table's bitmap marks a record in use; nothing when the bitmap is unknown.
void count_unreachable_records(TableCheck& check, std::span<const DataRun> runs,
                               std::span<const DataRun> kept, uint64_t size, uint32_t bytes_per_cluster,
                               uint32_t record_size, std::span<const uint8_t> bitmap);

// One sentence per thing found wrong, for the end text of the scan; empty for a confirmed table.
std::vector<std::string> table_check_notes(const TableCheck& check);

}  // namespace velmora
