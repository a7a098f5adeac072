// The job table's layout: a header, then two slots of entry text; a change is written into the slot not in
// use and then made the one in use, so that a program killed while it writes leaves the last whole text
// behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/job_table.h"
#include "recover/job_entries.h"

namespace velmora::jobs {

inline constexpr uint64_t kMagic = 0x31424f4a4d4c4556ull;  // "VELMJOB1"
inline constexpr size_t kMagicAt = 0, kChangesAt = 8, kActiveAt = 16, kLengthAt = 24;
inline constexpr size_t kSlotsAt = 64;
inline constexpr size_t kSlotBytes = (platform::JobTable::kBytes - kSlotsAt) / 2;

inline std::atomic_ref<uint64_t> word(std::span<std::byte> t, size_t at) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(t.data() + at));
}

// The entries of the table's slot in use; none in a table never written.
std::vector<Entry> load_entries(std::span<std::byte> t);
// Writes `entries` into the slot not in use and switches to it; false when they do not fit.
bool store_entries(std::span<std::byte> t, const std::vector<Entry>& entries);

}  // namespace velmora::jobs
