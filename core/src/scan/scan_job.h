// A scan is one job with one thread of its own ("velmora-scan"): it resolves the target into a byte range
// of a physical disk, runs the master-file-table pass and/or the signature pass, and feeds the result index
// in batches while the front end polls the status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disk/physical_disks.h"
#include "error/core_error.h"
#include "index/result_index.h"
#include "jobs/job.h"
#include "platform/platform.h"
#include "records/records.h"

namespace velmora {

// The status record shared by the scan thread (the writer) and the front ends (readers, by snapshot).
using SharedScanStatus = Shared<ScanStatus>;

// What a scan reads, as the scan resolved its target before it started: every front end takes the source
// of its texts, its previews, its destination checks and its restores from here.
struct ScanSource {
  std::string text;             // "C:" as the volume list gives the letter, or "PhysicalDrive0"
  std::string label;            // "C: (NTFS 資料)" or "PhysicalDrive0 — model", for messages
  std::string letter;           // the volume's letter ("C:"); empty for a whole disk
  std::vector<uint32_t> disks;  // the physical disks it lies on
  bool is_volume = false;
  uint32_t serial = 0;        // the volume's serial; 0 for a whole disk
  uint32_t disk_index = 0;    // the disk that is read
  std::string device_path;    // "\\.\PhysicalDrive0"
  uint64_t start_offset = 0;  // byte offset of the volume on that disk; 0 for a whole disk
  uint32_t sector_size = 512;
  // Who the disks were when the scan started, so that a later disk at one of those numbers is not taken
  // for the scanned one.
  std::vector<DiskIdentity> identities;
  // What those disks were then (platform::disk_key), in order; an empty text where it could not be told.
  std::vector<std::string> keys;
};

// What the scan thread owns for the length of the scan.
struct ScanArgs {
  ScanOptions options;
  std::string label;
  std::vector<uint32_t> source_disks;
  uint32_t is_volume = 0;
  uint32_t serial = 0;
  uint64_t start_offset = 0;
  uint64_t length = 0;
  uint32_t disk = 0;
  // What `disk` was when the scan started (platform::disk_key), confirmed each time it is opened: a disk
  // that has taken its number since is never read for it. Empty when it could not be told.
  std::string disk_key;
  uint32_t sector_size = 512;
  bool is_ntfs = false;
  // The system recognises no file system on the volume (RAW): its NTFS may still be read through the copy of
  // its boot sector.
  bool raw_volume = false;
  // Bytes the target claims past the end of its disk, left out of the range; told in the end text.
  uint64_t cut_bytes = 0;
  // Sectors each pass could not read, for the end text.
  uint64_t table_bad_sectors = 0;
  uint64_t deep_bad_sectors = 0;
  // Records of the table that held a file but could not be parsed.
  uint64_t table_damaged_records = 0;
  // Damage met beyond unreadable sectors and damaged records (the disk's partition table, the volume's file
  // table, folder chains), one sentence each, for the end text and the status.
  std::vector<std::string> damage_notes;
  // Carved files found after the records reached their memory budget, and that budget: told in the end text.
  uint64_t carved_unkept = 0;
  uint64_t carve_budget = 0;
  ResultIndexPtr index;
  std::shared_ptr<SharedScanStatus> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> pause;
};

// The front end's handle of one scan. Dropping it cancels the scan (clearing its pause) and waits for its
// thread; its index stays readable through other holders.
class ScanJob : public JobHandle<ScanStatus> {
 public:
  ScanJob() = default;
  ScanJob(JobShared<ScanStatus> shared, std::shared_ptr<std::atomic<bool>> pause, ResultIndexPtr index,
          ScanSource source, platform::Thread thread);
  ScanJob(ScanJob&&) noexcept = default;
  ScanJob& operator=(ScanJob&& other) noexcept;
  ~ScanJob();

  // Idle (and every number 0) for an empty handle.
  ScanStatus status() const;
  bool running() const;
  // Sets the pause flag and, while a pass runs, shows the phase paused at once.
  void set_paused(bool paused);
  void cancel() const;
  // Cancels, clears the pause, then waits for the thread; the status and the index stay readable.
  void drop();
  const ResultIndexPtr& index() const { return index_; }
  const ScanSource& source() const { return source_; }

 private:
  void unpause() const;
  std::shared_ptr<std::atomic<bool>> pause_;
  ResultIndexPtr index_;
  ScanSource source_;
};

// Resolves the target and starts the scan thread; reads the volume and disk lists but no sector.
Result<ScanJob> start_scan_job(const ScanOptions& options);
inline bool is_scan_running(const ScanJob& job) { return job.running(); }
inline ScanStatus scan_status_snapshot(const ScanJob& job) { return job.status(); }
// Sets cancel (and clears pause), then waits for the scan thread. Safe to call more than once.
inline void drop_scan_job(ScanJob& job) { job.drop(); }
inline void set_scan_paused(ScanJob& job, bool paused) { job.set_paused(paused); }
inline void set_scan_cancelled(ScanJob& job) { job.cancel(); }

// The scan itself, run on the scan thread. Always leaves the status in a final phase.
void run_scan(ScanArgs& args);

}  // namespace velmora
