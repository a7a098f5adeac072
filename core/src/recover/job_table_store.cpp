/*
 * Turns the slot text of the job table into entries and back, checking the header and the text
 * before parsing. A load goes from the header to the slot in use, its checksum and then its lines;
 * a store fills the other slot first and the header last. A caller may keep entries in a
 * LoadCache: the cached load moves them out, so keep_entries has to refill it. No lock is taken
 * here.
 */
#include "recover/job_table_store.h"

#include <array>
#include <cstring>
#include <span>

#include "util/crc32.h"

namespace velmora::jobs {

namespace {

using Header = std::array<uint64_t, kHeaderBytes / 8>;

bool read_header(platform::JobTable::Bytes& t, Header& h) {
  return t.read(0, std::as_writable_bytes(std::span(h)));
}

// The CRC of the eight length bytes seeds the CRC of the text, so the result depends on both, and
// empty text still has a checksum of its own.
uint64_t checksum(std::string_view text) {
  const uint64_t length = text.size();
  const uint32_t c = crc32(std::as_bytes(std::span(&length, 1)));
  return crc32(std::as_bytes(std::span(text.data(), text.size())), c);
}

// Whether the whole table is zeros: a table no program has written yet (but for the mark of the lock's
// holder, which is written whatever the table holds).
bool all_zero(platform::JobTable::Bytes& t) {
  using platform::JobTable;
  std::vector<std::byte> block(64 * 1024);
  for (size_t at = 0; at < JobTable::kBytes; at += block.size()) {
    if (!t.read(at, block)) return false;
    for (size_t i = 0; i < block.size(); ++i)
      if (block[i] != std::byte{0} &&
          (at + i < JobTable::kHolderAt || at + i >= JobTable::kHolderAt + JobTable::kHolderBytes))
        return false;
  }
  return true;
}

Unexpected<std::string> damaged(std::string why) { return {std::move(why)}; }

}  // namespace

Expected<std::vector<Entry>, std::string> load_entries(platform::JobTable::Bytes& t) {
  Header h{};
  // An object cut short from outside is damaged wherever it was cut: its last byte tells.
  std::byte last{};
  if (!read_header(t, h) || !t.read(platform::JobTable::kBytes - 1, {&last, 1}))
    return damaged("工作清單比應有的小，已被截短");
  if (h[kMagicAt / 8] != kMagic) {
    if (all_zero(t)) return std::vector<Entry>{};
    return damaged("工作清單的開頭不是工作清單的標頭");
  }
  const uint64_t active = h[kActiveAt / 8];
  if (active > 1) return damaged("工作清單使用中的區塊編號 " + std::to_string(active) + " 不是 0 或 1");
  // With active 1 the length is header word 4 and the checksum word 6; with 0 they are words 3 and
  // 5. Both range tests must come before the value is used as an index or a size.
  const uint64_t length = h[kLengthAt / 8 + active];
  if (length > kSlotBytes)
    return damaged("工作清單使用中的區塊長度 " + std::to_string(length) + " 位元組超出區塊的大小");
  std::string text(length, '\0');
  if (!t.read(kSlotsAt + active * kSlotBytes, std::as_writable_bytes(std::span(text.data(), text.size()))))
    return damaged("工作清單比應有的小，已被截短");
  if (checksum(text) != h[kChecksumAt / 8 + active]) return damaged("工作清單使用中的區塊與它的校驗碼不符");
  std::vector<Entry> out;
  size_t start = 0;
  // Empty text gives no entries. For "a\n" the newline is at 1 and start becomes 2, the size,
  // which ends the loop.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) return damaged("工作清單的最後一項沒有寫完");
    auto e = entry_of(std::string_view(text).substr(start, end - start));
    if (!e) return damaged("工作清單的第 " + std::to_string(out.size() + 1) + " 項無法解讀");
    out.push_back(std::move(*e));
    start = end + 1;
  }
  return out;
}

Expected<std::vector<Entry>, std::string> load_entries(platform::JobTable::Bytes& t, LoadCache& cache) {
  Header h{};
  std::byte last{};
  // Comparing headers is enough because store_text raises the change count even when it writes the
  // same text again.
  if (cache.valid && read_header(t, h) && t.read(platform::JobTable::kBytes - 1, {&last, 1}) &&
      h == cache.header) {
    cache.valid = false;
    return std::move(cache.entries);
  }
  cache.valid = false;
  return load_entries(t);
}

void keep_entries(platform::JobTable::Bytes& t, LoadCache& cache, std::vector<Entry> entries) {
  // The header is read afresh, so after a store it carries the new change count. A table without
  // the magic is not cached.
  cache.valid = read_header(t, cache.header) && cache.header[kMagicAt / 8] == kMagic;
  cache.entries = std::move(entries);
}

bool store_text(platform::JobTable::Bytes& t, std::string_view text) {
  if (text.size() > kSlotBytes) return false;
  Header h{};
  if (!read_header(t, h)) return false;
  // Slot 0 in use gives 1, slot 1 gives 0, and a table without the magic starts at 0. Until the
  // header is written, the old slot stays in use.
  const uint64_t next = h[kMagicAt / 8] == kMagic ? (h[kActiveAt / 8] & 1) ^ 1 : 0;
  if (!t.write(kSlotsAt + next * kSlotBytes, std::as_bytes(std::span(text.data(), text.size()))))
    return false;
  h[kLengthAt / 8 + next] = text.size();
  h[kChecksumAt / 8 + next] = checksum(text);
  h[kActiveAt / 8] = next;
  h[kMagicAt / 8] = kMagic;
  ++h[kChangesAt / 8];
  // One write of the whole header: the slot in use, its length and checksum change together.
  return t.write(0, std::as_bytes(std::span(h)));
}

bool store_entries(platform::JobTable::Bytes& t, const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) text += line_of(e);
  return store_text(t, text);
}

}  // namespace velmora::jobs
