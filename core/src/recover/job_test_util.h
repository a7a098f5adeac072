// Helpers of the recovery tests: restore and imaging jobs run to their end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "recover/imaging.h"
#include "recover/restore_job.h"

namespace velmora::recover_test {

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

}  // namespace velmora::recover_test
