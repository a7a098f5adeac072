// A restore or an image that writes onto a disk the user is about to scan: every block it writes from then
// on may land on the files to be saved, so the job is stopped before the scan reads anything, and its
// status says why. A rescue-stick build cannot be stopped that way: a scan or an image of a disk it writes
// onto is refused instead, and no image and build share the stick. The main program and the native desktop
// share these pieces; each holds its jobs its own way and waits for a stopped one the way its locks allow.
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

// What reads a disk that a rescue-stick build writes onto, as its refusal names it.
enum class DiskReader { scan, image };

// Why a scan (or an image) of `disks` may not start while `job` runs: the rescue-stick build writes onto
// one of them. Nothing when it does not.
std::optional<std::string> build_writing_onto(const MediaJob& job, const std::vector<uint32_t>& disks,
                                              DiskReader reader = DiskReader::scan);

// The stick of a running build as a place no destination may lie on; nothing once the build has ended.
std::optional<SourceInfo> stick_being_built(const MediaJob& job);
// Why an image may not be written at `output`: it lies on `stick`, which a running build formats. Nothing
// when it does not, or when where it lies cannot be told (the destination check refuses that itself).
std::optional<std::string> image_on_stick_being_built(const std::string& output, const SourceInfo& stick);

// Why no stick may be built onto `stick` while `job` runs: the image is being written onto it.
std::optional<std::string> image_writing_onto_stick(const ImagingJob& job, uint32_t stick);

// Stops a job for a scan of its destination's disk: its status says why in the same write that ends it, so
// that no poll sees the end without the reason. A job that finished its last file or chunk meanwhile is
// complete and keeps saying so; one that ended with an error of its own keeps that error.
void cancel_for_scan(RestoreJob& job);
void cancel_for_scan(ImagingJob& job);

// For a holder that may wait on the handle itself: when `job` writes onto one of `disks`, stops it for the
// scan and waits for its thread. Whether it was stopped.
template <class Job>
bool stop_if_writing_onto(Job& job, const std::vector<uint32_t>& disks) {
  if (!writes_onto(job, disks)) return false;
  cancel_for_scan(job);
  job.wait();
  return true;
}

}  // namespace velmora
