// A restore or an image that writes onto a disk the user is about to scan: every block it writes from then
// on may land on the files to be saved, so the job is stopped before the scan reads anything, and its
// status says why. The machine's registry of jobs (recover/job_registry.h) decides who is in the way and
// asks the job to stop; these are the pieces a job and a program stop it with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/records.h"
#include "recover/imaging.h"
#include "recover/job_registry.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"

namespace velmora {

// The disks a scan of `target` will read, as far as the volume list tells before the scan starts; empty
// when the list does not know the target (the scan's own source, once it has started, tells for sure).
std::vector<uint32_t> disks_to_be_scanned(const ScanTarget& target);
// The scan's source as the registry holds it before the scan has resolved it: those disks, named as the
// front ends' source lists name the target ("C:", "PhysicalDrive1").
SourceInfo scan_to_be_started(const ScanTarget& target);

// A scan started under the registry's rules, with the claim that keeps writers off the disks it reads.
struct ClaimedScan {
  ScanJob job;
  JobClaim claim;
};
// Claims the disks the volume list names for `options`' target (refused while a build writes onto them; a
// restore or an image of any program that writes onto them stopped and ended first), starts the scan, and
// claims again the disks the scan itself resolved, which a letter that moved meanwhile may have changed.
// Refused then, the new scan is stopped at once, having only read.
Result<ClaimedScan> start_claimed_scan(const ScanOptions& options);

// Why a destination whose final check is `verdict` may not be written by a job that claimed what the check
// `claimed` found: it lies on a disk more, or lands in something more, than it did when the claim was made (a
// link or a mount changed between), which other jobs were not asked about. Nothing when every one of them
// was claimed.
std::optional<std::string> moved_since_claimed(const DestinationCheck& verdict,
                                               const DestinationCheck& claimed);

// Whether `job` is running and its destination lies on one of `disks`.
bool writes_onto(const RestoreJob& job, const std::vector<uint32_t>& disks);

// What a job stopped for a scan of its destination's disk says, written in the write that ends it, so that
// no poll sees the end without the reason. A job that finished its last file or chunk meanwhile is
// complete and keeps saying so; one that ended with an error of its own keeps that error.
void tell_halted_for_scan(RestoreStatus& s, const DestinationCheck& verdict);
void tell_stopped_for_scan(ImagingStatus& s, const DestinationCheck& verdict);

// Stops a job for a scan of its destination's disk, as the status texts above tell it.
void cancel_for_scan(RestoreJob& job);

}  // namespace velmora
