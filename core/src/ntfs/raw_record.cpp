#include "ntfs/raw_record.h"

#include <algorithm>
#include <cstring>

#include "ntfs/ntfs_bytes.h"
#include "ntfs/ntfs_record.h"

namespace velmora {
namespace {

// What the bytes at a 512-byte boundary say of a record beginning there.
struct RecordCheck {
  bool header = false;   // a "FILE" header of a record size this reader knows
  uint32_t size = 0;     // the record's size, from its header
  bool array = false;    // the update sequence array lies in the first block and has one entry per block
  bool strides = false;  // every block of the record (all of it in view) ends with the sequence number
  uint16_t usa_offset = 0;
  uint16_t usa_count = 0;
};

RecordCheck check_record(std::span<const std::byte> rec) {
  RecordCheck c;
  if (rec.size() < 48 || std::memcmp(rec.data(), "FILE", 4) != 0) return c;
  const uint32_t allocated = ntfs::le32(rec, 28);
  if (allocated < 1024 || allocated > kMaxRawRecordSize || !ntfs::is_power_of_two(allocated)) return c;
  c.header = true;
  c.size = allocated;
  c.usa_offset = ntfs::le16(rec, 4);
  c.usa_count = ntfs::le16(rec, 6);
  if (c.usa_count != allocated / kFixupStride + 1 || c.usa_offset < 0x2A || c.usa_offset % 2 != 0 ||
      c.usa_offset + 2u * c.usa_count > kFixupStride - 2)
    return c;
  c.array = true;
  if (rec.size() < allocated) return c;
  for (uint32_t i = 1; i < c.usa_count; ++i) {
    const size_t end = size_t{i} * kFixupStride;
    if (rec[end - 2] != rec[c.usa_offset] || rec[end - 1] != rec[c.usa_offset + 1]) return c;
  }
  c.strides = true;
  return c;
}

}  // namespace

bool undo_raw_record_fixups(std::span<const std::byte> bytes, uint64_t offset, std::vector<std::byte>& out) {
  bool copied = false;
  const size_t first = static_cast<size_t>((kFixupStride - offset % kFixupStride) % kFixupStride);
  for (size_t p = first; p + 48 <= bytes.size(); p += kFixupStride) {
    // The cheap test first: almost no block of a disk begins with the record tag.
    if (bytes[p] != std::byte{'F'} || std::memcmp(bytes.data() + p, "FILE", 4) != 0) continue;
    const RecordCheck c = check_record(bytes.subspan(p));
    if (!c.strides) continue;
    if (!copied) {
      out.assign(bytes.begin(), bytes.end());
      copied = true;
    }
    for (uint32_t i = 1; i < c.usa_count; ++i) {
      const size_t end = p + size_t{i} * kFixupStride;
      out[end - 2] = bytes[p + c.usa_offset + 2 * i];
      out[end - 1] = bytes[p + c.usa_offset + 2 * i + 1];
    }
    p += c.size - kFixupStride;  // the record's other blocks hold no header
  }
  return copied;
}

void RawRecordHost::apply(std::span<std::byte> bytes, uint64_t at) const {
  for (const Patch& patch : patches)
    for (size_t k = 0; k < 2; ++k) {
      const uint64_t where = patch.at + k;
      if (where >= at && where - at < bytes.size()) bytes[static_cast<size_t>(where - at)] = patch.value[k];
    }
}

uint64_t raw_record_window_start(uint64_t file_start) {
  const uint64_t block = file_start - file_start % kFixupStride;
  return block - std::min<uint64_t>(block, kMaxRawRecordSize - kFixupStride);
}

uint64_t raw_record_window_length(uint64_t file_start) {
  const uint64_t block = file_start - file_start % kFixupStride;
  return block - raw_record_window_start(file_start) + kMaxRawRecordSize;
}

RawRecordHost raw_record_host(std::span<const std::byte> window, uint64_t window_at, uint64_t file_start,
                              uint64_t file_size) {
  RawRecordHost host;
  if (file_start < window_at || file_start - window_at >= window.size()) return host;
  const uint64_t block = file_start - file_start % kFixupStride;
  // The nearest header before the file decides: a record ends where the next one begins.
  for (uint64_t c = block; c >= window_at && block - c < kMaxRawRecordSize; c -= kFixupStride) {
    const auto at = static_cast<size_t>(c - window_at);
    if (at + 4 <= window.size() && std::memcmp(window.data() + at, "FILE", 4) == 0) {
      const RecordCheck check = check_record(window.subspan(at));
      if (!check.header || c + check.size <= file_start) return host;
      host.record_start = c;
      host.record_size = check.size;
      if (!check.array || window.size() - at < check.size) {
        host.state = RawRecordHost::State::Unfixable;
        host.reason = kRecordArrayUnreadable;
        return host;
      }
      if (!check.strides) {
        host.state = RawRecordHost::State::Unfixable;
        host.reason = kRecordTorn;
        return host;
      }
      const uint64_t file_end = file_start + file_size;
      for (uint32_t i = 1; i < check.usa_count; ++i) {
        const uint64_t end = c + uint64_t{i} * kFixupStride;
        if (end <= file_start || end - 2 >= file_end) continue;
        RawRecordHost::Patch patch;
        patch.at = end - 2;
        patch.value = {window[at + check.usa_offset + 2 * i], window[at + check.usa_offset + 2 * i + 1]};
        host.patches.push_back(patch);
      }
      if (file_size > c + check.size - file_start) {
        host.state = RawRecordHost::State::Unfixable;
        host.reason = kRecordCrossed;
      } else {
        host.state = RawRecordHost::State::Fixed;
      }
      return host;
    }
    if (c < kFixupStride) break;
  }
  return host;
}

}  // namespace velmora
