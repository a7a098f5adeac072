// A scan is one job with one thread of its own ("velmora-scan"): it resolves the target into a byte range
// of a physical disk, runs the master-file-table pass and/or the signature pass, and feeds the result index
// in batches while the front end polls the status.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "index/result_index.h"
#include "index/rw_lock.h"
#include "platform/platform.h"
#include "scan/records.h"

namespace velmora {

// The status record shared by the scan thread (the writer) and the front ends (readers, by snapshot).
struct SharedScanStatus {
  mutable FairRwLock lock;
  ScanStatus status;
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
  uint32_t sector_size = 512;
  bool is_ntfs = false;
  // Bytes the target claims past the end of its disk, left out of the range; told in the end text.
  uint64_t cut_bytes = 0;
  // Sectors each pass could not read, for the end text.
  uint64_t table_bad_sectors = 0;
  uint64_t deep_bad_sectors = 0;
  ResultIndexPtr index;
  std::shared_ptr<SharedScanStatus> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> pause;
};

// The front end's handle of one scan. Dropping it cancels the scan and waits for its thread.
class ScanJob {
 public:
  ScanJob() = default;
  ScanJob(ScanJob&&) noexcept = default;
  ScanJob& operator=(ScanJob&& other) noexcept;
  ~ScanJob();

  std::vector<uint32_t> source_disks;
  uint32_t is_volume = 0;
  uint32_t serial = 0;
  ResultIndexPtr index;
  std::shared_ptr<SharedScanStatus> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> pause;
  platform::Thread thread;
  uint32_t sector_size = 512;
  // "C: (NTFS 資料)" or "PhysicalDrive0 — model": what the scan reads, for the front end's texts.
  std::string label;
};

// Resolves the target and starts the scan thread; reads the volume and disk lists but no sector.
Result<ScanJob> start_scan_job(const ScanOptions& options);
bool is_scan_running(const ScanJob& job);
ScanStatus scan_status_snapshot(const ScanJob& job);
// Sets cancel (and clears pause), then waits for the scan thread. Safe to call more than once.
void drop_scan_job(ScanJob& job);

// The pause command: sets the flag and, while the scan runs, shows the phase paused at once.
void set_scan_paused(ScanJob& job, bool paused);
void set_scan_cancelled(ScanJob& job);

// The scan itself, run on the scan thread. Always leaves the status in a final phase.
void run_scan(ScanArgs& args);

}  // namespace velmora
