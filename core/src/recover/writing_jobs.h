// A restore or an image that writes onto a disk the user is about to scan: every block it writes from then
// on may land on the files to be saved, so the job is stopped before the scan reads anything, and its
// status says why. The main program and the native desktop share these pieces; each holds its jobs its own
// way and waits for a stopped one the way its locks allow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"
#include "recover/imaging.h"
#include "recover/media_build.h"
#include "recover/restore_job.h"

namespace velmora {

// The disks a scan of `target` will read, as far as the volume list tells before the scan starts; empty
// when the list does not know the target (the scan's own source, once it has started, tells for sure).
std::vector<uint32_t> disks_to_be_scanned(const ScanTarget& target);

// Whether `job` is running and its destination lies on one of `disks`.
bool writes_onto(const RestoreJob& job, const std::vector<uint32_t>& disks);
bool writes_onto(const ImagingJob& job, const std::vector<uint32_t>& disks);

// Why a scan of `disks` may not start while `job` runs: the rescue-stick build writes onto one of them.
// Nothing when it does not.
std::optional<std::string> build_writing_onto(const MediaJob& job, const std::vector<uint32_t>& disks);

// Puts into the status of a job stopped for a scan of its destination's disk why it stopped, once its
// thread has ended. A job that finished its last file or chunk while being stopped is complete and keeps
// saying so; one that ended with an error of its own keeps that error.
void tell_stopped_for_scan(RestoreJob& job);
void tell_stopped_for_scan(ImagingJob& job);

// For a holder that may wait on the handle itself: when `job` writes onto one of `disks`, cancels it, waits
// for its thread and tells why it stopped. Whether it was stopped.
template <class Job>
bool stop_if_writing_onto(Job& job, const std::vector<uint32_t>& disks) {
  if (!writes_onto(job, disks)) return false;
  job.cancel();
  job.wait();
  tell_stopped_for_scan(job);
  return true;
}

}  // namespace velmora
