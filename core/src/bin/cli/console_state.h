// What the console remembers between menu actions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/query.h"
#include "present/texts.h"
#include "records/records.h"
#include "recover/job_registry.h"
#include "scan/scan_job.h"

namespace velmora::cli {

// The browser's ordered ids, kept from one screen to the next while they cannot have changed: the same
// index (records are only ever added to one, so an unchanged record count is an unchanged index) and the
// same query. A page then costs the same however large the index is.
struct BrowserView {
  std::weak_ptr<const ResultIndex> index;  // weak: a finished scan's index is freed when a new scan starts
  uint64_t records = 0;                    // the index's record count when the ids were taken
  Query query;
  std::vector<uint64_t> ids;
};

struct ConsoleState {
  // Only restorable records, best first, until the user changes the filters or the sort.
  Query query = startup_query();
  std::vector<FileEntry> page_entries;  // the browser's current page, in display order
  std::vector<uint64_t> selection;      // ids chosen for restore, in the order chosen, no duplicates
  std::string destination;              // the restore destination entered last
  std::optional<ScanJob> scan_job;      // the scan started last; browser and restore work on its index
  JobClaim scan_claim;                  // its source, kept read in the machine's job registry while held
  uint64_t page = 0;                    // zero-based browser page
  BrowserView view;                     // the browser's ids for the query, see BrowserView
};

}  // namespace velmora::cli
