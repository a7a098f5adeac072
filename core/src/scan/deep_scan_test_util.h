// A deep scan of a machine description's first disk for tests: the records it lists, in the index's order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "index/result_index.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora::scan_test {

// The records of a deep scan, with the default chunk size, of the whole first disk of `machine`.
inline void deep_scan_whole_disk(const std::filesystem::path& machine, std::vector<FileEntry>& found) {
  test::MachineScope scope(machine);
  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  auto job = start_scan_job(o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  job->wait();
  const ScanStatus s = scan_status_snapshot(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  std::vector<uint64_t> ids(index_record_count(*job->index()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  found = entries_for_ids(*job->index(), ids);
}

}  // namespace velmora::scan_test
