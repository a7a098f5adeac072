// A scan's worth of made-up records for tests and benchmarks of the results list: record n is named
// "file_NNNNNNN.ext" after its own number, so that a row shows which record it is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "index/result_index.h"

namespace velmora::desktop::test {

// Inserts records [from, to): every category in turn, every third deleted, every fifth carved, sizes,
// confidences and times spread out, 20,000 folders two levels deep. Every record is one the results view
// lists (confidence and size above 0).
inline void insert_made_up_records(ResultIndex& index, uint32_t from, uint32_t to) {
  static const char* const kExt[] = {"jpg", "mp4", "mp3", "docx", "zip", "db", "exe", "bin"};
  std::vector<std::string> names, folders;
  std::vector<FileEntryRef> batch;
  for (uint32_t start = from; start < to; start += 8192) {
    const uint32_t end = std::min(to, start + 8192);
    names.clear();
    folders.clear();
    batch.clear();
    for (uint32_t i = start; i < end; ++i) {
      char name[48], folder[48];
      std::snprintf(name, sizeof name, "file_%07u.%s", i, kExt[i % 8]);
      std::snprintf(folder, sizeof folder, "Users\\u%03u\\d%05u", (i / 97) % 200, (i / 13) % 20000);
      names.emplace_back(name);
      folders.emplace_back(folder);
    }
    for (uint32_t i = start; i < end; ++i) {
      const uint64_t mix = uint64_t{i} * 2654435761u;
      FileEntryRef r;
      r.name = names[i - start];
      r.directory = folders[i - start];
      r.path_joined = true;
      r.ext = kExt[i % 8];
      r.category = static_cast<FileCategory>(i % 8);
      r.size = 1 + mix % 50'000'000;
      r.modified = 1'500'000'000 + static_cast<int64_t>(mix % 200'000'000);
      r.deleted = i % 3 == 0;
      r.origin = i % 5 == 0 ? FileOrigin::Carved : FileOrigin::Mft;
      r.confidence = static_cast<uint8_t>(1 + mix % 100);
      r.lba = 2048 + uint64_t{i};
      r.data_offset = (2048 + uint64_t{i}) * 512;
      batch.push_back(r);
    }
    index_insert_refs(index, batch);
  }
}

}  // namespace velmora::desktop::test
