// The one place that knows, for the whole machine, what every running job reads, writes into and formats:
// the scans (their source stays read while their results are held), the restores, the images and the
// rescue-stick builds of every program of the product, this one and the others alike (through the
// platform's job table, which lives in memory only). Every start asks it before anything is read or
// written, and holds a claim that goes when the job ends, however it ends; what a program that ended
// without cleaning up left there no longer counts. The rules:
// - nothing writes onto a disk another job reads or formats, nor formats a disk another job reads or writes;
// - nothing writes into a folder another job writes into, nor makes or replaces a file another job writes
//   (an image and its log, a restore's folder, a build's work folder);
// - a scan of a disk that a restore or an image writes onto stops that job first, and starts only once
//   the job has ended; in another program the job is asked through the table and waited for, and the scan
//   is refused when it does not end in time. A build cannot be stopped so: a scan of its disks is refused.
// A refusal names the job in the way, and the program it runs in when that is another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.h"
#include "recover/destination.h"
#include "util/expected.h"

namespace velmora {

enum class JobKind : uint8_t { scan = 0, restore = 1, image = 2, build = 3 };

// What reads a disk that a rescue-stick build writes onto, as its refusal names it.
enum class DiskReader { scan, image };

// What a job's disks and places are, whatever their numbers and names in the program that asks: the
// registry fills them in when it claims the job, and compares them, never the numbers or the texts, so that
// a program with another description of the same disks (a copy, a link, the disks in another order) meets
// the jobs of this one.
struct PlaceKeys {
  std::vector<std::string> reads;  // of every disk of `reads`, source by source, in order
  std::vector<std::string> writes, formats, folders, files;  // one each, in order
  std::vector<std::string> lands;                            // `lands_in`, each once
  bool operator==(const PlaceKeys&) const = default;
};

// What one job reads, writes onto and into, and formats.
struct JobPlaces {
  JobKind kind = JobKind::scan;
  std::vector<SourceInfo> reads;     // the disks it reads, as a destination check names them
  std::vector<uint32_t> writes;      // the disks it writes onto
  std::vector<uint32_t> formats;     // the disks it wipes whole (a rescue stick)
  std::vector<std::string> folders;  // folders it writes beneath
  std::vector<std::string> files;    // files it makes (an image and its log)
  // What its destination was followed down to (DestinationCheck::lands_in), listed disk or not: an image
  // file beneath a FUSE or loop mount is written as much as a disk of `writes`.
  std::vector<std::string> lands_in;
  std::string place;  // what a refusal shows of it: a folder, an image file, a source
  PlaceKeys keys;     // filled in by the registry
};

// One job of the machine as the registry holds it.
struct RegisteredJob {
  uint64_t id = 0;
  uint32_t pid = 0;
  std::string program;
  bool own = false;  // a job of this process
  bool stop_asked = false;
  JobPlaces places;
  // How a refusal names it ("還原工作（寫入 E:\out）"), with its program first when that is another one.
  std::string named() const;
};

// A job's entry in the registry. Dropping it (or `release`) takes the entry out; move-only.
class JobClaim {
 public:
  JobClaim() = default;
  explicit JobClaim(uint64_t id) : id_(id) {}
  JobClaim(JobClaim&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  JobClaim& operator=(JobClaim&& o) noexcept;
  JobClaim(const JobClaim&) = delete;
  JobClaim& operator=(const JobClaim&) = delete;
  ~JobClaim() { release(); }

  bool held() const { return id_ != 0; }
  uint64_t id() const { return id_; }
  void release();
  // Why the file at `path` may not be made or replaced by this job: another job writes it, or writes into
  // the folder that holds it. Nothing when no other job does.
  std::optional<std::string> taken_by_other(std::string_view path) const;
  // For how long after the table was last read a path free then is taken as free without reading it again.
  static constexpr std::chrono::milliseconds kSeenFor{100};

 private:
  uint64_t id_ = 0;
  // The other jobs as the table held them when it was last read whole, and when that was (nothing while it
  // was not read whole): a restore reads it a few times a second, not once a file.
  mutable std::vector<RegisteredJob> seen_jobs_;
  mutable std::optional<std::chrono::steady_clock::time_point> seen_when_;
};

// How long a scan waits for a job it stopped to end before it refuses to start.
inline constexpr uint32_t kStopDeadlineMs = 30000;

// Registers a restore, an image or a build before it writes anything; refused (as the kind's error:
// an unsafe destination for a restore or an image) when it would write where another job reads, writes
// or formats. `stop` is how this process stops the job for a scan of a disk it writes onto, in the write
// that ends it; without one the job cannot be stopped and a scan of its disks is refused.
Result<JobClaim> claim_writer(JobPlaces places, std::function<void()> stop = nullptr);

// Registers a scan of `source` before it reads anything: refused while a build writes onto one of its
// disks; a restore or an image that writes onto them is stopped first and waited for up to `deadline_ms`,
// and the scan is refused when one has not ended by then.
Result<JobClaim> claim_scan(const SourceInfo& source, uint32_t deadline_ms = kStopDeadlineMs);

// Every job of the machine now, the ended programs' left out; why not, as a refusal says it, when the table
// cannot be read (a table that tells nothing is never a list of no jobs).
Expected<std::vector<RegisteredJob>, std::string> registered_jobs();
// What nothing may be written onto now: what every job of the machine reads, but the job of `besides` (the
// id of a claim of this process: the start that holds it asks) when given; each source with this program's
// numbers of its disks. Why not, as a refusal says it, when the table cannot be read.
Expected<std::vector<SourceInfo>, std::string> sources_in_use(uint64_t besides = 0);

// The checks below answer the refusal of a table that cannot be read as their own.
// Why `reader` may not read `disks` now: a build writes onto one of them. Nothing when none does.
std::optional<std::string> build_writing_onto(const std::vector<uint32_t>& disks, DiskReader reader);
// Why `destination` (a restore's folder or an image file) may not be written: it lies on a stick that a
// build formats. Nothing when it does not, or when where it lies cannot be told (the destination check
// refuses that itself).
std::optional<std::string> on_a_stick_being_formatted(std::string_view destination, JobKind writer);
// Why the stick `disk` may not be formatted now: a job writes onto it or reads it.
std::optional<std::string> stick_in_use(uint32_t disk);

// Why a writer with `places` would be refused now, as its claim would say, without claiming anything: the
// first job of the machine in its way. Nothing when none is; a start still asks again when it claims.
std::optional<std::string> writer_refusal(JobPlaces places);

}  // namespace velmora
