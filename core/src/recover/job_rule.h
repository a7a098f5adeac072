// The rule of who may start beside whom, and what a refusal says.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "recover/job_registry.h"

namespace velmora::jobs {

// "另一個程式 X（PID n）的" for another program's job, nothing for this program's.
std::string who_of(const RegisteredJob& j);
// Why `reader` may not read the disks a build writes onto.
std::string scan_refusal(const RegisteredJob& build, DiskReader reader);
std::string onto_stick_refusal(const JobPlaces& writer, const RegisteredJob& build);
std::string stick_written_refusal(uint32_t stick, const RegisteredJob& writer);
// Why `n` may not write or format beside `e`: where it would write what `e` reads, writes or formats, or
// format what `e` reads or writes.
std::optional<std::string> conflict(const JobPlaces& n, const RegisteredJob& e);
// The other way round: why `n` may not read a disk `e` writes onto.
std::optional<std::string> source_conflict(const JobPlaces& n, const RegisteredJob& e);

// Why `n` may not start beside the jobs, and whether for what it reads: a disk it reads that another job
// writes onto is no fault of its destination, and is told before anything else in the way.
struct Refusal {
  std::string text;
  bool source_written = false;
};
std::optional<Refusal> refusal_among(const JobPlaces& n, const std::vector<RegisteredJob>& jobs);
// A refusal as the kind's error: an unsafe destination for a restore or an image.
CoreError refusal_error(JobKind kind, std::string text);

}  // namespace velmora::jobs
