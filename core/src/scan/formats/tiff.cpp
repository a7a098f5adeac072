#include "scan/formats/tiff.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/walk_steps.h"

namespace velmora {

using namespace file_fields;
using namespace walk_steps;

// ---- TIFF and CR2: the directories, to the furthest end of a directory, a value, a strip or a tile ----

namespace {

uint32_t tiff_type_size(uint32_t type) {
  static constexpr uint8_t kSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < std::size(kSize) ? kSize[type] : 0;
}

enum : uint8_t { kTiffHeader, kTiffNext, kTiffEntries, kTiffOffsets, kTiffCounts, kTiffIfdList };
constexpr uint8_t kTaskDirectory = 0, kTaskIfdList = 0xFF;
constexpr uint32_t kMaxTiffEntries = 4096;
constexpr uint32_t kMaxTiffDirectories = 1024;

bool tiff_push(Walk& w, Walk::Task t) {
  if (w.task_count == w.tasks.size()) return false;
  w.tasks[w.task_count++] = t;
  return true;
}

// The file must hold [off, off + len).
bool tiff_reach(Walk& w, uint64_t off, uint64_t len) {
  if (off + len > w.limit - w.start) return false;
  w.end = std::max(w.end, off + len);
  return true;
}

}  // namespace

// The first directory lies past the header (the walk judges that it holds at least one entry).
bool tiff_walk_check(std::span<const std::byte> f) {
  const std::byte* p = f.data();
  if (f.size() < 8) return true;
  const bool be = p[0] == std::byte('M');
  const uint32_t first = be ? be32(p + 4) : le32(p + 4);
  return first >= 8;
}

WalkResult tiff_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 12> b{};
  auto get16 = [&](const std::byte* p) { return w.big_endian ? be16(p) : le16(p); };
  auto get32 = [&](const std::byte* p) { return w.big_endian ? be32(p) : le32(p); };
  auto value = [&](const std::byte* p, uint32_t type) { return type == 3 ? get16(p) : get32(p); };
  for (;;) {
    switch (w.phase) {
      case kTiffHeader: {
        if (!v.get(w.start, 8, b.data())) return need(w.start, 8);
        w.big_endian = b[0] == std::byte('M');
        const uint32_t first = get32(&b[4]);
        if (first < 8 || !tiff_reach(w, 0, 8) || !tiff_push(w, {first, 0, 0, kTaskDirectory})) return fail();
        w.phase = kTiffNext;
        // The file is confirmed by its first directory: entries of known types in ascending tag order.
        w.confirmed = false;
        break;
      }
      case kTiffNext: {
        // An image without strips or tiles is no file the directories can size.
        if (w.task_count == 0) return w.has_data ? done(w, w.start + w.end) : fail();
        const Walk::Task t = w.tasks[--w.task_count];
        if (t.type == kTaskDirectory) {
          if (!v.get(w.start + t.at, 2, b.data())) {
            ++w.task_count;
            return need(w.start + t.at, 2);
          }
          const uint32_t n = get16(&b[0]);
          if (n == 0 && w.steps == 0)
            return {WalkResult::Drop, w.start, 0};  // a first directory is never empty
          if (n == 0 || n > kMaxTiffEntries || ++w.steps > kMaxTiffDirectories ||
              !tiff_reach(w, t.at, 2 + 12 * uint64_t(n) + 4))
            return fail();
          w.pos = w.start + t.at + 2;  // the next entry
          w.a = n;                     // entries left
          w.b = 0;                     // the offsets entry of the directory, kept until its counts come
          w.c = 0;
          w.d = 0;  // the tag of the entry before, in the first directory
          w.phase = kTiffEntries;
        } else if (t.type == kTaskIfdList) {
          w.tasks[w.task_count++] = t;  // read one by one below
          w.phase = kTiffIfdList;
        } else {
          w.tasks[w.task_count++] = t;
          w.phase = kTiffOffsets;
        }
        break;
      }
      case kTiffEntries: {
        while (w.a > 0) {
          if (!v.get(w.pos, 12, b.data())) return need(w.pos, 12);
          const uint32_t tag = get16(&b[0]), type = get16(&b[2]), count = get32(&b[4]);
          const uint32_t ts = tiff_type_size(type);
          const uint64_t size = uint64_t(ts) * count;
          const uint32_t off = get32(&b[8]);
          if (!w.confirmed && (ts == 0 || (w.d != 0 && tag <= w.d - 1))) return fail();
          w.d = tag + 1;
          if (size > 4 && !tiff_reach(w, off, size)) return fail();
          const bool offsets = tag == 273 || tag == 324 || tag == 513;
          const bool counts = tag == 279 || tag == 325 || tag == 514;
          if (offsets) {
            if (type != 3 && type != 4) return fail();
            w.has_data = w.has_data || tag != 513;
            // Kept as the entry: type and count above, the value field below.
            w.b = uint64_t(tag) << 48 | uint64_t(type) << 40 | count;
            w.c = size <= 4 ? (type == 3 && count == 2 ? uint64_t(get16(&b[8])) << 32 | get16(&b[10]) : off)
                            : off;
          } else if (counts) {
            if (w.b == 0 || (type != 3 && type != 4)) return fail();
            const uint32_t otype = uint32_t(w.b >> 40) & 0xFF, ocount = uint32_t(w.b);
            if (ocount != count) return fail();
            if (count == 1) {
              if (!tiff_reach(w, w.c, value(&b[8], type))) return fail();
            } else if (count == 2 && type == 3 && otype == 3) {
              if (!tiff_reach(w, w.c >> 32, get16(&b[8])) || !tiff_reach(w, w.c & 0xFFFFFFFF, get16(&b[10])))
                return fail();
            } else if (size > 4 && uint64_t(tiff_type_size(otype)) * count > 4) {
              if (!tiff_push(w, {w.c, off, count, uint8_t(otype << 4 | type)})) return fail();
            } else {
              return fail();
            }
            w.b = 0;
          } else if (tag == 330 || tag == 34665 || tag == 34853 || tag == 40965) {
            // Directories the entry points at: sub-images, Exif, GPS, interoperability.
            if (count == 1) {
              if (off != 0 && !tiff_push(w, {off, 0, 0, kTaskDirectory})) return fail();
            } else if (count > 1 && count <= 256) {
              if (!tiff_push(w, {off, 0, count, kTaskIfdList})) return fail();
            }
          }
          w.pos += 12;
          --w.a;
        }
        if (w.b != 0) return fail();  // offsets without their byte counts
        w.confirmed = true;
        if (!v.get(w.pos, 4, b.data())) return need(w.pos, 4);
        if (const uint32_t next = get32(&b[0]); next != 0 && !tiff_push(w, {next, 0, 0, kTaskDirectory}))
          return fail();
        w.phase = kTiffNext;
        break;
      }
      case kTiffIfdList: {
        Walk::Task& t = w.tasks[w.task_count - 1];
        if (!v.get(w.start + t.at, 4, b.data())) return need(w.start + t.at, 4);
        const uint32_t at = get32(&b[0]);
        t.at += 4;
        if (--t.count == 0) --w.task_count;
        if (at != 0 && !tiff_push(w, {at, 0, 0, kTaskDirectory})) return fail();
        if (w.task_count == 0 || w.tasks[w.task_count - 1].type != kTaskIfdList) w.phase = kTiffNext;
        break;
      }
      case kTiffOffsets:
      case kTiffCounts: {
        // One strip's offset and count per step: the offset waits in `c` for its count, so that the two
        // arrays need not be in view at once.
        Walk::Task& t = w.tasks[w.task_count - 1];
        const uint32_t ot = t.type >> 4, ct = t.type & 15;
        const uint32_t os = tiff_type_size(ot), cs = tiff_type_size(ct);
        if (w.phase == kTiffOffsets) {
          if (!v.get(w.start + t.at, os, b.data())) return need(w.start + t.at, os);
          w.c = value(&b[0], ot);
          w.phase = kTiffCounts;
        }
        if (!v.get(w.start + t.counts, cs, b.data())) return need(w.start + t.counts, cs);
        if (!tiff_reach(w, w.c, value(&b[0], ct))) return fail();
        t.at += os;
        t.counts += cs;
        w.phase = kTiffOffsets;
        if (--t.count == 0) {
          --w.task_count;
          w.phase = kTiffNext;
        }
        if (++w.steps > kMaxSteps) return fail();
        break;
      }
      default:
        return fail();
    }
  }
}

}  // namespace velmora
