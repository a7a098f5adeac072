// What the console remembers between menu actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "index/query.h"
#include "records/records.h"
#include "scan/scan_job.h"

namespace velmora::cli {

// The browser lists only restorable records, best first, until the user changes the filters or the sort.
inline Query initial_query() {
  Query q;
  q.velmorableOnly = true;
  q.sortBy = "confidence";
  q.sortDesc = true;
  return q;
}

struct ConsoleState {
  Query query = initial_query();
  std::vector<FileEntry> page_entries;  // the browser's current page, in display order
  std::vector<uint64_t> selection;      // ids chosen for restore, in the order chosen, no duplicates
  std::string destination;              // the restore destination entered last
  std::optional<ScanJob> scan_job;      // the scan started last; browser and restore work on its index
  uint64_t page = 0;                    // zero-based browser page
};

}  // namespace velmora::cli
