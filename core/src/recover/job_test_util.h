// Helpers of the recovery tests: scans, restores and imagings run to their end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "index/query.h"
#include "recover/imaging.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"

namespace velmora::recover_test {

// A machine whose disk 0 is `image` (a whole-disk volume, C:) named `model`, with E: a folder volume in `dir`
// to restore into; the description's path.
inline std::filesystem::path whole_disk_machine(const std::filesystem::path& dir,
                                                const std::filesystem::path& image,
                                                const std::string& model) {
  std::filesystem::create_directories(dir / "e");
  const nlohmann::json machine = {
      {"disks", {{{"image", image.string()}, {"model", model}}}},
      {"volumes",
       {{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
        {{"letter", "E"}, {"folder", (dir / "e").string()}, {"label", "BACKUP"}, {"drive_type", "fixed"}}}},
      {"system", {{"elevated", true}}}};
  std::ofstream(dir / "machine.json") << machine.dump();
  return dir / "machine.json";
}

// Waits until `finished()` holds, at the most `deadline` (only a hang takes that long: the test fails then,
// naming `what`).
template <class Finished>
void wait_until_finished(const char* what, std::chrono::seconds deadline, Finished finished) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!finished()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << what << " did not finish within " << deadline.count() << " s";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Lets the restore run to its end, then joins its thread; its last status.
inline RestoreStatus finish_restore(RestoreJob& job,
                                    std::chrono::seconds deadline = std::chrono::seconds(120)) {
  wait_until_finished("the restore", deadline, [&] { return restore_status_snapshot(job).finished; });
  drop_restore_job(job);
  return restore_status_snapshot(job);
}

// Lets the imaging run to its end, then joins its thread; its last status.
inline ImagingStatus finish_imaging(ImagingJob& job,
                                    std::chrono::seconds deadline = std::chrono::seconds(120)) {
  wait_until_finished("the imaging", deadline, [&] { return imaging_status_snapshot(job).finished; });
  drop_imaging_job(job);
  return imaging_status_snapshot(job);
}

// What a scan found, and the source a restore of it reads.
struct Scanned {
  std::vector<FileEntry> entries;
  SourceInfo source;
  ScanStatus status;  // at the scan's end
};

// Runs a scan with `options` to its end, expecting it to complete; what it found (nothing when it could not
// start).
inline Scanned scan_to_end(const ScanOptions& options,
                           std::chrono::seconds deadline = std::chrono::seconds(120)) {
  auto job = start_scan_job(options);
  EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
  if (!job) return {};
  wait_until_finished("the scan", deadline, [&] { return !is_scan_running(*job); });
  drop_scan_job(*job);
  EXPECT_EQ(scan_status_snapshot(*job).phase, ScanPhase::Completed);
  return {query_entries(*job->index(), Query{}).items,
          SourceInfo{job->source().disks, job->source().label, job->source().serial},
          scan_status_snapshot(*job)};
}

}  // namespace velmora::recover_test
