// Selecting, ordering and windowing the records of a result index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/result_index.h"
#include "records/records.h"

namespace velmora {

// Every member's default is its neutral value (no test, no sort, the whole list).
struct Query {
  std::string keyword;                  // searched in the lower-cased file name
  std::vector<std::string> categories;  // exact category names; empty means all
  bool deletedOnly = false;
  bool restorableOnly = false;  // confidence above 0 and size above 0
  std::string pathPrefix;       // beginning of the lower-cased full path
  uint64_t minSize = 0;         // 0: no lower bound
  uint64_t maxSize = 0;         // 0: no upper bound
  uint8_t minConfidence = 0;
  std::string sortBy;  // "confidence", "modified", "size", "name"; anything else keeps position order
  bool sortDesc = false;
  uint64_t offset = 0;
  uint64_t limit = 0;  // 0: up to the last match

  bool operator==(const Query&) const = default;
};

struct QueryPage {
  std::vector<FileEntry> items;
  uint64_t total = 0;  // matches before the window was cut
};

// The positions of the matching records of `snapshot`, in query order. Positions address the snapshot's
// records (and equal their ids). The snapshot plays the part of a held read lock: it shows the index as it
// stood when it was taken, and its records stay unchanged while the scan goes on inserting.
std::vector<uint32_t> index_filter_sort(const IndexSnapshot& snapshot, const Query& query);

// The path prefix that keeps a folder's records, those of its folders below included, and no others: the
// folder followed by one backslash, so that "test_dir" does not take in "test_dir_2". The root (an empty
// folder, or backslashes only) filters nothing.
std::string folder_path_prefix(std::string_view folder);

QueryPage query_entries(const ResultIndex& index, const Query& query);
std::vector<uint64_t> select_view_ids(const ResultIndex& index, const Query& query);

}  // namespace velmora
