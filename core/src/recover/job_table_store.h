// The job table's layout: a 64-byte header, then two slots of entry text; a change is written into the slot
// not in use and then made the one in use (with its length and checksum, in one write of the header), so
// that a program killed while it writes leaves the last whole text behind. A table that cannot be read
// whole is damaged: it is never taken for an empty one, nor written back smaller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/job_table.h"
#include "recover/job_entries.h"
#include "util/expected.h"

namespace velmora::jobs {

inline constexpr uint64_t kMagic = 0x31424f4a4d4c4556ull;  // "VELMJOB1"
// The header's words: the magic, the count of changes, the slot in use, each slot's text length and each
// slot's checksum (CRC-32 of its length and text).
inline constexpr size_t kMagicAt = 0, kChangesAt = 8, kActiveAt = 16, kLengthAt = 24, kChecksumAt = 40;
inline constexpr size_t kHeaderBytes = 64, kSlotsAt = kHeaderBytes;
// The slots end before the bytes where the lock's holder writes itself.
inline constexpr size_t kSlotBytes = (platform::JobTable::kHolderAt - kSlotsAt) / 2;

// The entries of the table's slot in use (none in a table never written: all zeros), or why the table is
// damaged.
Expected<std::vector<Entry>, std::string> load_entries(platform::JobTable::Bytes& t);
// What the last read of the table found, taken again while the table's header is the one it was read
// under: a table of thousands of entries is parsed once a change, not once a look.
struct LoadCache {
  std::array<uint64_t, kHeaderBytes / 8> header{};
  std::vector<Entry> entries;
  bool valid = false;
};
// As `load_entries`, with the entries of `cache` (moved out of it) while the header has not changed.
Expected<std::vector<Entry>, std::string> load_entries(platform::JobTable::Bytes& t, LoadCache& cache);
// Keeps `entries` in `cache` as what the table holds now, under its header now.
void keep_entries(platform::JobTable::Bytes& t, LoadCache& cache, std::vector<Entry> entries);

// Writes `entries` into the slot not in use and switches to it; false when they do not fit or the table
// does not take the write.
bool store_entries(platform::JobTable::Bytes& t, const std::vector<Entry>& entries);
// Writes `text` as the slot text, whole with its length and checksum, whatever it holds.
bool store_text(platform::JobTable::Bytes& t, std::string_view text);

}  // namespace velmora::jobs
