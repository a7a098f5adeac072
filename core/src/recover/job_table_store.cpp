#include "recover/job_table_store.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace velmora::jobs {

std::vector<Entry> load_entries(std::span<std::byte> t) {
  std::vector<Entry> out;
  if (word(t, kMagicAt).load() != kMagic) return out;
  const uint64_t active = word(t, kActiveAt).load() & 1;
  const uint64_t length = std::min<uint64_t>(word(t, kLengthAt + 8 * active).load(), kSlotBytes);
  const std::string_view text(reinterpret_cast<const char*>(t.data() + kSlotsAt + active * kSlotBytes),
                              length);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto e = entry_of(text.substr(start, end - start))) out.push_back(std::move(*e));
    start = end + 1;
  }
  return out;
}

bool store_entries(std::span<std::byte> t, const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) text += line_of(e);
  if (text.size() > kSlotBytes) return false;
  const uint64_t next = word(t, kMagicAt).load() == kMagic ? (word(t, kActiveAt).load() & 1) ^ 1 : 0;
  std::memcpy(t.data() + kSlotsAt + next * kSlotBytes, text.data(), text.size());
  word(t, kLengthAt + 8 * next).store(text.size());
  word(t, kActiveAt).store(next);
  word(t, kMagicAt).store(kMagic);
  word(t, kChangesAt).fetch_add(1);
  return true;
}

}  // namespace velmora::jobs
