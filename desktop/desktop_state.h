// What the native desktop keeps outside its window, on the UI thread: the scan started last with what it
// reads, the restore started last, the results view's query and folder, and the chosen destination.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "index/query.h"
#include "recover/job_registry.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"

namespace velmora::desktop {

struct DesktopFields {
  std::optional<ScanJob> scan_job;
  std::optional<ScanSource> scan_source;  // as the scan job resolved it
  JobClaim scan_claim;                    // that source, kept read in the job registry while the scan is held
  std::optional<RestoreJob> restore_job;
  Query view_query;
  std::string current_folder;
  std::optional<std::string> destination;
  // Rise whenever the query or the scan changes, so that a list worked out for an older one is dropped.
  uint64_t view_generation = 0;
  uint64_t scan_generation = 0;
};

class DesktopState {
 public:
  DesktopState() = default;
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;
  // Cancels a scan or restore still running and waits for its thread, the scan first.
  ~DesktopState();

  // Runs f(fields) under the lock. Never call back into the state from f, and never wait for a job there:
  // take the handle out and drop it after the lock is released.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard g(lock_);
    return f(fields_);
  }

 private:
  std::mutex lock_;
  DesktopFields fields_;
};

}  // namespace velmora::desktop
