// The text of the job table's entries: one line an entry, its fields separated by tabs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/job_table.h"
#include "recover/job_registry.h"

namespace velmora::jobs {

struct Entry {
  uint64_t id = 0;
  platform::ProcessMark owner;
  std::string program;
  bool stop = false;
  JobPlaces places;
};

std::string line_of(const Entry& e);
// Nothing for a line that is not an entry.
std::optional<Entry> entry_of(std::string_view line);

}  // namespace velmora::jobs
