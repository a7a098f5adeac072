/*
 * Widens the window around a carved file's first byte to whole sectors, reads it, and lets
 * raw_record_host look for the enclosing record, withdrawing its patches when an unreadable sector
 * overlaps that record.
 */
#include "disk/record_host.h"

#include <algorithm>

namespace velmora {

RawRecordHost carved_record_host(DiskSource& disk, uint64_t start, uint64_t size) {
  const uint32_t ss = std::max<uint32_t>(disk.sector_size, 512);
  uint64_t from = raw_record_window_start(start);
  uint64_t to = from + raw_record_window_length(start);
  // With 4096-byte sectors, a window from 5000 to 9000 becomes 4096 to 12288.
  from -= from % ss;
  to = (to + ss - 1) / ss * ss;
  if (disk.size_bytes != 0) to = std::min(to, disk.size_bytes / ss * ss);
  if (to <= from || start >= to) return {};
  TolerantRead t = read_sectors_tolerant(disk, from / ss, static_cast<uint32_t>((to - from) / ss));
  RawRecordHost host = raw_record_host(t.sector_data, from, start, size);
  if (host.state == RawRecordHost::State::None) return host;
  for (uint64_t lba : t.bad_sectors) {
    const uint64_t at = lba * ss;
    if (at < host.record_start + host.record_size && at + ss > host.record_start) {
      host.state = RawRecordHost::State::Unfixable;
      host.reason = kRecordArrayUnreadable;
      host.patches.clear();
      break;
    }
  }
  return host;
}

}  // namespace velmora
