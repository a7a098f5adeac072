#include "scan/formats/ole.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;
using namespace start_bytes;

// ---- OLE compound file: the FAT sectors, wherever they lie, to the last sector in use ----

namespace {

// The file ends after the highest sector whose FAT entry is not free. The FAT sectors are read from the last
// one down, entry by entry, until one holds an entry in use (nearly always the last one does). Each is named
// by one of the header's 109 entries or, past them, by an entry of a DIFAT sector, reached along the DIFAT
// chain from its first sector.

constexpr uint32_t kOleFree = 0xFFFFFFFFu;
constexpr uint32_t kOleMarkers = 0xFFFFFFFAu;  // sector numbers from here on are markers, no sectors
constexpr uint32_t kOleHeaderEntries = 109;
constexpr uint32_t kOleHeaderBytes = 76;  // the header up to its DIFAT entries

enum : uint8_t { kOleHeader, kOleLocate, kOleScan };

}  // namespace

WalkResult ole_run(Walk& w, const WalkView& v) {
  Walk::Ole& o = w.ole;
  std::array<std::byte, kOleHeaderBytes> b{};
  auto sector_at = [&](uint32_t s) { return w.start + ((uint64_t(s) + 1) << o.shift); };
  for (;;) {
    if (++w.steps > kMaxSteps) return fail();
    switch (w.phase) {
      case kOleHeader: {
        if (!v.get(w.start, kOleHeaderBytes, b.data())) return need(w.start, kOleHeaderBytes);
        // Byte order, sector and mini-sector sizes are fixed: a hit without them is no compound file.
        o.shift = uint8_t(le16(&b[30]));
        if (le16(&b[28]) != 0xFFFE || (o.shift != 9 && o.shift != 12) || le16(&b[32]) != 6)
          return {WalkResult::Drop, w.start, 0};
        o.fat_sectors = le32(&b[44]);
        o.difat_first = le32(&b[68]);
        o.difat_count = le32(&b[72]);
        const uint64_t sectors = (w.limit - w.start) >> o.shift;  // the most the file can hold
        const uint64_t per = (uint64_t(1) << o.shift) / 4;
        if (o.fat_sectors == 0 || o.fat_sectors > sectors / per + 1) return fail();
        if (o.fat_sectors > kOleHeaderEntries) {
          // The DIFAT sectors must name the rest of the FAT.
          const uint64_t chain = (o.fat_sectors - kOleHeaderEntries + per - 2) / (per - 1);
          if (o.difat_count < chain || o.difat_count > sectors || o.difat_first >= kOleMarkers) return fail();
        }
        o.index = o.fat_sectors - 1;
        o.difat = o.difat_first;
        o.hops = 0;
        w.phase = kOleLocate;
        break;
      }
      case kOleLocate: {  // the entry that names FAT sector `index`
        const uint32_t per = (1u << o.shift) / 4;
        uint64_t at = w.start + kOleHeaderBytes + 4 * uint64_t(o.index);
        if (o.index >= kOleHeaderEntries) {
          const uint32_t k = (o.index - kOleHeaderEntries) / (per - 1);
          const uint32_t slot = (o.index - kOleHeaderEntries) % (per - 1);
          if (o.hops > k) {  // back along the chain: from its start again
            o.difat = o.difat_first;
            o.hops = 0;
          }
          o.lowest = std::max(o.lowest, sector_at(o.difat) + (uint64_t(1) << o.shift));
          if (o.hops < k) {  // a DIFAT sector's last entry names the next one
            const uint64_t next_at = sector_at(o.difat) + 4 * uint64_t(per - 1);
            if (!v.get(next_at, 4, b.data())) return need(next_at, 4);
            o.difat = le32(&b[0]);
            if (o.difat >= kOleMarkers) return fail();
            ++o.hops;
            break;
          }
          at = sector_at(o.difat) + 4 * uint64_t(slot);
        }
        if (!v.get(at, 4, b.data())) return need(at, 4);
        const uint32_t s = le32(&b[0]);
        if (s >= kOleMarkers) return fail();
        w.pos = sector_at(s);
        o.sector_end = w.pos + (uint64_t(1) << o.shift);
        if (o.sector_end > w.limit) return fail();
        o.lowest = std::max(o.lowest, o.sector_end);
        o.used = -1;
        w.phase = kOleScan;
        break;
      }
      default: {  // the FAT sector's entries in order, the last one in use kept
        const uint64_t first = o.sector_end - (uint64_t(1) << o.shift);
        while (w.pos < o.sector_end) {
          if (const std::byte* p = v.ptr(w.pos, 4)) {  // the entries in view at once, from the highest
            const size_t n = size_t(std::min(o.sector_end, v.end()) - w.pos) / 4;
            for (size_t i = n; i-- > 0;) {
              if (le32(p + 4 * i) != kOleFree) {
                o.used = int64_t((w.pos - first) / 4 + i);
                break;
              }
            }
            w.pos += 4 * n;
          } else {
            if (!v.get(w.pos, 4, b.data())) return need(w.pos, 4);
            if (le32(&b[0]) != kOleFree) o.used = int64_t((w.pos - first) / 4);
            w.pos += 4;
          }
        }
        if (o.used >= 0) {
          const uint64_t per = (uint64_t(1) << o.shift) / 4;
          const uint64_t end = w.start + ((uint64_t(o.index) * per + uint64_t(o.used) + 2) << o.shift);
          // A FAT or DIFAT sector past the last sector in use: the FAT does not describe this file.
          if (end < o.lowest) return fail();
          return done(w, end);
        }
        if (o.index == 0) return fail();  // no sector in use at all
        --o.index;
        w.phase = kOleLocate;
        break;
      }
    }
  }
}

StartVerdict ole_start_check(const StartBytes& b, uint64_t) {
  const Bytes f = b.head;
  if (!has(f, 28, 2)) return more(28, 2);
  if (le16(f, 28) != 0xFFFE) return no();  // byte order
  if (!has(f, 30, 2)) return more(30, 2);
  const uint32_t shift = le16(f, 30);
  if (shift != 9 && shift != 12) return no();
  if (!has(f, 32, 2)) return more(32, 2);
  return yes_if(le16(f, 32) == 6);  // mini sector shift
}

}  // namespace velmora
