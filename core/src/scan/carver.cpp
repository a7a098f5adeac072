#include "scan/carver.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

#include "ntfs/raw_record.h"
#include "scan/carve_parts.h"
#include "scan/file_fields.h"
#include "scan/formats/iso.h"
#include "scan/formats/isobmff.h"
#include "scan/formats/pe.h"
#include "scan/formats/registry.h"
#include "scan/formats/sevenzip.h"
#include "scan/size_rules.h"
#include "util/crc32.h"

namespace velmora {

using namespace carve_parts;

namespace {

using file_fields::be16;
using file_fields::be32;
using file_fields::le16;
using file_fields::le32;
using file_fields::le64;

// Orders by start, then by the rank of the header's first byte, then by header position (the order in
// which a search per first byte finds them), and keeps the first hit of each start.
void sort_and_unique(std::vector<Found>& found) {
  auto less = [](const Found& a, const Found& b) {
    if (a.hit.start != b.hit.start) return a.hit.start < b.hit.start;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.pos < b.pos;
  };
  if (found.size() <= 20) {
    for (size_t i = 1; i < found.size(); ++i)
      for (size_t j = i; j > 0 && less(found[j], found[j - 1]); --j) std::swap(found[j], found[j - 1]);
  } else if (!std::is_sorted(found.begin(), found.end(), less)) {
    std::sort(found.begin(), found.end(), less);
  }
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Found& a, const Found& b) { return a.hit.start == b.hit.start; }),
              found.end());
  // A start whose winning row's fixed bytes are not there has no file, as in any cut of the buffers.
  found.erase(std::remove_if(found.begin(), found.end(), [](const Found& f) { return f.drop; }), found.end());
}

void carve_seam(const SignatureMatcher& m, uint64_t offset, const SignatureMatcher::Seam& s,
                std::vector<Found>& out) {
  std::array<std::byte, 2 * SignatureMatcher::kMaxSeamBytes> joined{};
  std::memcpy(joined.data(), s.before.data(), s.before_len);
  std::memcpy(joined.data() + s.before_len, s.after.data(), s.after_len);
  const size_t n = size_t(s.before_len) + s.after_len;
  carve_range(m, offset - s.before_len, std::span<const std::byte>(joined.data(), n),
              Mode{Mode::Seam, offset, s.before_start}, out);
}

// The ZIP end records whose signature the seam at `offset` splits.
void note_seam_zip_ends(SignatureMatcher& m, uint64_t offset, const SignatureMatcher::Seam& s) {
  if (!m.zip_selected || s.before_len == 0 || s.after_len == 0) return;
  std::array<std::byte, 2 * SignatureMatcher::kMaxSeamBytes> joined{};
  std::memcpy(joined.data(), s.before.data(), s.before_len);
  std::memcpy(joined.data() + s.before_len, s.after.data(), s.after_len);
  note_zip_ends_cut_by_seam(m, offset, std::span<const std::byte>(joined.data(), s.before_len + s.after_len),
                            s.before_len);
}

Pending pending_of(const Found& f) {
  Pending p;
  p.hit = f.hit;
  p.limit = f.hit.start + SIGNATURE_TABLE[f.hit.row].max_size;
  p.state = f.state;
  p.tail_len = f.tail_len;
  p.tail = f.tail;
  p.next = f.next;
  p.frames = f.frames;
  return p;
}

// The seam at `offset` when no buffer will follow it (a read hole, or the end of the range): the hits left to
// it are decided with the bytes before it alone, as a range that ends there decides them.
void carve_seam_alone(const SignatureMatcher& m, uint64_t offset, SignatureMatcher::Seam s,
                      std::vector<Found>& out) {
  if (!s.has_before || s.has_after) return;
  s.after_len = 0;
  carve_seam(m, offset, s, out);
}

template <class Map>
void prune_far(Map& map, size_t keep, uint64_t near) {
  while (map.size() > keep) {
    const uint64_t lo = map.begin()->first;
    const uint64_t hi = std::prev(map.end())->first;
    const uint64_t dlo = near > lo ? near - lo : lo - near;
    const uint64_t dhi = near > hi ? near - hi : hi - near;
    if (dlo >= dhi)
      map.erase(map.begin());
    else
      map.erase(std::prev(map.end()));
  }
}

// Whether the buffer before the one at `offset` has been carved, and whether a record of its footers is kept
// (it came before the buffer in front of it). Until a buffer's start is settled so, hits of buffers before it
// may still reach it, and through it the buffers after it that came early. `depth` counts the buffer among
// the run of early buffers it ends.
struct Before {
  bool settled = false;
  uint32_t depth = 1;
};
Before buffer_before(const SignatureMatcher& m, uint64_t offset) {
  bool before_seen = offset == m.range_start;
  uint32_t before_depth = 0;
  if (auto it = m.seams.find(offset); it != m.seams.end() && it->second.has_before) {
    before_seen = true;
    if (auto kb = m.buffer_footers.find(it->second.before_start);
        kb != m.buffer_footers.end() && kb->second.end == offset)
      before_depth = kb->second.depth;
  }
  return {before_seen && before_depth == 0, before_seen ? before_depth + 1 : 1};
}

// The seams of the buffer at `offset`: each is carved once both of its sides are in, and the farthest are
// given up when too many wait.
void join_seams(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                std::vector<Found>& found) {
  const size_t len = bytes.size();
  const size_t k = size_t(std::min<uint64_t>(len, m.header_extent - 1));
  // The seam before this buffer: its head meets the tail of the buffer that ends here.
  {
    auto& s = m.seams[offset];
    std::memcpy(s.after.data(), bytes.data(), k);
    s.after_len = uint8_t(k);
    s.has_after = true;
    m.lost.erase(offset);
    if (s.has_before) {
      carve_seam(m, offset, s, found);
      note_seam_zip_ends(m, offset, s);
      m.seams.erase(offset);
    }
  }
  // The seam after it: its tail meets the head of the buffer that starts there, or nothing when that buffer
  // could not be read.
  {
    const uint64_t end = offset + len;
    auto& s = m.seams[end];
    std::memcpy(s.before.data(), bytes.data() + (len - k), k);
    s.before_len = uint8_t(k);
    s.before_start = offset;
    s.has_before = true;
    if (s.has_after) {
      carve_seam(m, end, s, found);
      note_seam_zip_ends(m, end, s);
      m.seams.erase(end);
    }
  }
  // Too many seams waiting: the ones farthest from this buffer lost their neighbour to a read error.
  while (m.seams.size() > SignatureMatcher::kMaxPendingSeams) {
    const uint64_t lo = m.seams.begin()->first;
    const uint64_t hi = std::prev(m.seams.end())->first;
    auto it = (offset > lo ? offset - lo : lo - offset) >= (offset > hi ? offset - hi : hi - offset)
                  ? m.seams.begin()
                  : std::prev(m.seams.end());
    carve_seam_alone(m, it->first, it->second, found);
    m.seams.erase(it);
  }
}

// The hits carved in the buffer at `offset` by what they still need: those whose size is known go to `hits`,
// those waiting for a footer to the pending hits, and the walks are run as far as the buffer goes (with the
// walks waiting inside it). True when hits of earlier buffers came with them.
bool take_found(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                std::vector<Found>& found, std::vector<CarvedHit>& hits) {
  const size_t len = bytes.size();
  std::vector<CarvedHit> walked;
  for (auto& f : found) {
    if (f.walk) {
      const WalkView v = walk_view(*f.walk, offset, bytes.data(), len);
      drive_walk(m, {f.hit, std::move(f.walk)}, v, walked);
    } else if (!f.pending) {
      hits.push_back(f.hit);
    } else {
      m.pending.emplace(f.wait, pending_of(f));
    }
  }
  if (!m.walks.empty()) feed_walks(m, offset, bytes, walked);
  if (!walked.empty()) {
    hits.insert(hits.end(), walked.begin(), walked.end());
    return true;
  }
  return false;
}

// Takes the hits waiting at the buffer at `offset` through it and on through the buffers after it that came
// early; those whose buffer could not be read, and the farthest when too many wait, are finished with what
// was seen. True when any of them finished.
bool advance_pending(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                     FooterCache& cache, Mp3Walker& walker, std::vector<CarvedHit>& hits) {
  const size_t len = bytes.size();
  const size_t before = hits.size();
  NextBuffer here;
  here.offset = offset;
  here.len = len;
  here.data = bytes.data();
  here.cache = &cache;
  here.walker = &walker;
  here.head = bytes.data();
  here.head_len = std::min<size_t>(len, 8);
  here.tail_len = std::min<size_t>(len, 4);
  here.tail = bytes.data() + len - here.tail_len;
  advance_waiting(m, here, hits);
  // On through the buffers after this one that came early.
  uint64_t waits_at = offset + len;
  for (auto kb = m.buffer_footers.find(offset + len); kb != m.buffer_footers.end();
       kb = m.buffer_footers.find(kb->second.end)) {
    advance_waiting(m, next_from_kept(kb->first, kb->second), hits);
    waits_at = kb->second.end;
  }
  // The buffer they wait for could not be read: they are finished with what was seen.
  if (m.lost.count(waits_at)) finish_waiting(m, waits_at, hits);
  // Too many waiting: the ones farthest from this buffer lost the buffer after them to a read error.
  while (m.pending.size() > SignatureMatcher::kMaxPendingHits) {
    const uint64_t lo = m.pending.begin()->first;
    const uint64_t hi = std::prev(m.pending.end())->first;
    auto it = (offset > lo ? offset - lo : lo - offset) >= (offset > hi ? offset - hi : hi - offset)
                  ? m.pending.begin()
                  : std::prev(m.pending.end());
    hits.push_back(finished_as_seen(it->second, it->first));
    m.pending.erase(it);
  }
  return hits.size() > before;
}

// Forgets the records of the early buffers from `at` on: nothing can reach them any more.
void forget_early_buffers(SignatureMatcher& m, uint64_t at) {
  for (auto kb = m.buffer_footers.find(at); kb != m.buffer_footers.end(); kb = m.buffer_footers.find(at)) {
    at = kb->second.end;
    m.buffer_footers.erase(kb);
  }
}

bool row_selected(std::span<const FileCategory> categories, const SignatureEntry& e) {
  return categories.empty() ||
         std::find(categories.begin(), categories.end(), e.category) != categories.end();
}

// The anchor group of a byte pair, made when the pair has none yet.
SignatureMatcher::AnchorGroup& group_of_pair(SignatureMatcher& m, uint16_t pair) {
  if (m.pair_group[pair] == 0) {
    m.groups.emplace_back();
    m.pair_group[pair] = uint8_t(m.groups.size());
  }
  return m.groups[m.pair_group[pair] - 1u];
}

// The first bytes of the selected rows with their ranks, the offsets of the near headers and how far into a
// file the headers reach.
void add_first_bytes(SignatureMatcher& m, std::span<const FileCategory> categories) {
  uint64_t extent = 0;
  for (const auto& e : SIGNATURE_TABLE) {
    if (!row_selected(categories, e)) continue;
    const auto v = uint8_t(e.header[0]);
    if (m.byte_rank[v] == 0xFF) {
      m.byte_rank[v] = uint8_t(m.first_bytes.size());
      m.first_bytes.push_back(v);
    }
    extent =
        std::max<uint64_t>(extent, is_far_header(e) ? e.header.size() : e.header_offset + e.header.size());
    if (!is_far_header(e)) {
      const auto o = uint8_t(e.header_offset);
      auto* end = m.near_offsets.begin() + m.near_offset_count;
      if (std::find(m.near_offsets.begin(), end, o) == end && m.near_offset_count < m.near_offsets.size()) {
        *end = o;
        ++m.near_offset_count;
        std::sort(m.near_offsets.begin(), end + 1);
      }
    }
    if (e.size_rule == SizeRule::Mp3Frames) m.mp3_selected = true;
    if (ends_with_zip_end(e)) m.zip_selected = true;
  }
  m.header_extent = std::max<uint64_t>(extent, 16);
}

// The selected rows by first byte and as anchors on their first pair of bytes that are not both zero, in the
// order rows are tried in at one position (by the registry).
void add_header_anchors(SignatureMatcher& m, std::span<const FileCategory> categories) {
  for (uint16_t row : try_order()) {
    const auto& e = SIGNATURE_TABLE[row];
    if (!row_selected(categories, e)) continue;
    auto& list = m.rows_by_byte[uint8_t(e.header[0])];
    list.rows[list.count++] = row;

    size_t at = 0;
    while (at + 2 < e.header.size() && e.header[at] == '\0' && e.header[at + 1] == '\0') ++at;
    auto& g = group_of_pair(m, pair_key(e.header.data() + at));
    g.anchors[g.count++] = SignatureMatcher::Anchor{row, uint8_t(at)};
  }
}

// Rows that share footer bytes share one look-up per carve; the footers of the selected rows are anchored
// on their first pair of bytes.
void add_footers(SignatureMatcher& m, std::span<const FileCategory> categories) {
  for (size_t i = 0; i < kSignatureCount; ++i) {
    const auto& e = SIGNATURE_TABLE[i];
    if (!e.has_footer()) continue;
    for (size_t j = 0; j < i; ++j)
      if (SIGNATURE_TABLE[j].footer == e.footer) m.footer_id[i] = m.footer_id[j];
    if (m.footer_id[i] < 0) {
      m.footer_id[i] = int8_t(m.footer_count++);
      // The table has six distinct footers; the records kept of early buffers have room for eight.
      if (size_t(m.footer_id[i]) < SignatureMatcher::kMaxFooters)
        m.footer_bytes[size_t(m.footer_id[i])] = e.footer;
    }
    if (size_t(m.footer_id[i]) < SignatureMatcher::kMaxFooters && row_selected(categories, e))
      m.footer_used[size_t(m.footer_id[i])] = true;
  }
  for (size_t id = 0; id < m.footer_count && id < SignatureMatcher::kMaxFooters; ++id) {
    const std::string_view pat = m.footer_bytes[id];
    if (!m.footer_used[id] || pat.size() < 2) continue;
    auto& g = group_of_pair(m, pair_key(pat.data()));
    if (g.count == SignatureMatcher::kMaxRowsPerByte) continue;
    g.anchors[g.count++] = SignatureMatcher::Anchor{0, 0, uint8_t(id + 1)};
    m.footer_anchored[id] = true;
  }
}

bool inside_container(const std::map<uint64_t, uint64_t>& containers, const CarvedHit& h) {
  auto it = containers.lower_bound(h.start);
  if (it == containers.begin()) return false;
  return std::prev(it)->second > h.start;
}

// The containers are kept as the union of their extents, so that a hit after a container inside another is
// still seen inside the outer one.
void add_container(std::map<uint64_t, uint64_t>& containers, const CarvedHit& h) {
  uint64_t from = h.start, to = h.start + h.size;
  auto it = containers.upper_bound(from);
  if (it != containers.begin() && std::prev(it)->second > from) {
    --it;
    from = it->first;
    to = std::max(to, it->second);
    it = containers.erase(it);
  }
  while (it != containers.end() && it->first < to) {
    to = std::max(to, it->second);
    it = containers.erase(it);
  }
  containers.emplace(from, to);
}

// Device bytes [at, at + out.size()): from `bytes` (at device offset `base`) where they lie there, else read
// back. False when they cannot be had.
bool bytes_at(const SignatureMatcher* m, uint64_t at, std::span<std::byte> out, uint64_t base,
              std::span<const std::byte> bytes) {
  if (at >= base && at - base <= bytes.size() && out.size() <= bytes.size() - (at - base)) {
    std::memcpy(out.data(), bytes.data() + (at - base), out.size());
    return true;
  }
  return m && m->read_back && m->read_back(at, out) == out.size();
}

// Whether the next header [u.next_at, + u.next_size) has the CRC the start header gives.
bool next_header_holds(const SignatureMatcher* m, const SignatureMatcher::Unconfirmed& u, uint64_t base,
                       std::span<const std::byte> bytes) {
  if (u.next_at >= base && u.next_at - base <= bytes.size() &&
      u.next_size <= bytes.size() - (u.next_at - base))
    return crc32(bytes.subspan(size_t(u.next_at - base), size_t(u.next_size))) == u.crc;
  if (!m || !m->read_back) return false;
  std::vector<std::byte> window(
      size_t(std::min<uint64_t>(u.next_size, SignatureMatcher::kMaxReadBackWindow)));
  uint32_t crc = 0;
  for (uint64_t done = 0; done < u.next_size;) {
    const size_t n = size_t(std::min<uint64_t>(window.size(), u.next_size - done));
    if (m->read_back(u.next_at + done, std::span<std::byte>(window.data(), n)) != n) return false;
    crc = crc32(std::span<const std::byte>(window.data(), n), crc);
    done += n;
  }
  return crc == u.crc;
}

// What confirming the archive at `h` takes: nothing when its start header names no next header (the span
// is its own), else the next header to find; nothing at all when the start header cannot be had or read.
enum class Confirm { Confirmed, Pending, Never };
Confirm container_of(const SignatureMatcher* m, const CarvedHit& h, uint64_t base,
                     std::span<const std::byte> bytes, SignatureMatcher::Unconfirmed& u) {
  std::array<std::byte, 32> head{};
  if (!bytes_at(m, h.start, head, base, bytes)) return Confirm::Never;
  const auto end = sevenzip_end(head);
  if (!end || end->at > h.size || end->size > h.size - end->at) return Confirm::Never;
  if (end->size == 0) return Confirm::Confirmed;
  if (end->size > SignatureMatcher::kMaxNextHeader) return Confirm::Never;
  u = {h.start + h.size, h.start + end->at, end->size, end->crc};
  return Confirm::Pending;
}

// Drops the hits inside the containers among them that their next headers confirm within the range (one
// range, where every hit is known at once).
void drop_contained(std::vector<CarvedHit>& hits, uint64_t base, std::span<const std::byte> bytes) {
  std::map<uint64_t, uint64_t> containers;
  for (const auto& h : hits) {
    if (!sized_container(h)) continue;
    SignatureMatcher::Unconfirmed u;
    const Confirm c = container_of(nullptr, h, base, bytes, u);
    if (c == Confirm::Confirmed || (c == Confirm::Pending && next_header_holds(nullptr, u, base, bytes)))
      add_container(containers, h);
  }
  if (containers.empty()) return;
  std::erase_if(hits, [&](const CarvedHit& h) { return inside_container(containers, h); });
}

bool box_hit(const CarvedHit& h) { return SIGNATURE_TABLE[h.row].size_rule == SizeRule::BoxWalk; }

using ByteReader = std::function<bool(uint64_t, std::span<std::byte>)>;

// Whether the box hit `h` is a top-level box of a box file listed before it; a box file that is not is kept
// among them. Hits come in order of their starts.
bool own_box(std::map<uint64_t, uint64_t>& box_files, const ByteReader& read, const CarvedHit& h) {
  if (!box_hit(h)) return false;
  auto it = box_files.lower_bound(h.start);
  for (int k = 0; k < 16 && it != box_files.begin(); ++k) {
    --it;
    if (it->second > h.start && box_walk_visits(read, it->first, it->second, h.start)) return true;
  }
  if (h.size_source == SizeSource::Header && h.size > 1) {
    box_files[h.start] = h.start + h.size;
    while (box_files.size() > SignatureMatcher::kMaxContainers) box_files.erase(box_files.begin());
  }
  return false;
}

// The start of the earliest box walk still waiting for bytes: a box hit after it may be one of its boxes.
uint64_t open_box_walk(const SignatureMatcher& m) {
  uint64_t lo = UINT64_MAX;
  for (const auto& [wait, wh] : m.walks)
    if (box_hit(wh.hit)) lo = std::min(lo, wh.hit.start);
  return lo;
}

// Where the buffers carved or lost from the range's start reach without a gap.
uint64_t settled_end(const SignatureMatcher& m) {
  uint64_t p = m.range_start;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto* ranges : {&m.carved, &m.unreadable}) {
      auto it = ranges->upper_bound(p);
      if (it == ranges->begin()) continue;
      --it;
      if (it->second > p) {
        p = it->second;
        moved = true;
      }
    }
  }
  return p;
}

// Notes the archives among the new hits that may hold others, and decides those whose next header has been
// carved (or lost): a confirmed one becomes a container. `bytes` is the buffer in hand at device offset
// `base` (none for a gap or the end); at the end of the pass the ones not confirmed are no containers.
void decide_containers(SignatureMatcher& m, const std::vector<CarvedHit>& hits, uint64_t base,
                       std::span<const std::byte> bytes, bool all) {
  for (const auto& h : hits) {
    if (!sized_container(h)) continue;
    SignatureMatcher::Unconfirmed u;
    const Confirm c = container_of(&m, h, base, bytes, u);
    if (c == Confirm::Confirmed) add_container(m.containers, h);
    if (c == Confirm::Pending) m.unconfirmed.emplace(h.start, u);
  }
  for (auto it = m.unconfirmed.begin(); it != m.unconfirmed.end();) {
    const SignatureMatcher::Unconfirmed& u = it->second;
    const uint64_t next_end = u.next_at + u.next_size;
    if (carved_reach(m, u.next_at) >= next_end) {
      const bool afford = u.next_size <= m.confirm_budget;
      if (afford) m.confirm_budget -= u.next_size;
      if (afford && next_header_holds(&m, u, base, bytes))
        add_container(m.containers, CarvedHit{.start = it->first, .size = u.end - it->first});
      it = m.unconfirmed.erase(it);
      continue;
    }
    // A next header with a byte past the scanned range, or in bytes that could not be read, is never found:
    // the archive is no container.
    const auto lost = m.unreadable.lower_bound(next_end);
    if (all || next_end > m.range_end ||
        (lost != m.unreadable.begin() && std::prev(lost)->second > u.next_at))
      it = m.unconfirmed.erase(it);
    else
      ++it;
  }
  while (m.unconfirmed.size() > SignatureMatcher::kMaxContainers) m.unconfirmed.erase(m.unconfirmed.begin());
}

// Whether the hit lies inside an archive not yet decided.
bool inside_unconfirmed(const SignatureMatcher& m, const CarvedHit& h) {
  for (auto it = m.unconfirmed.begin(); it != m.unconfirmed.end() && it->first < h.start; ++it)
    if (it->second.end > h.start) return true;
  return false;
}

// Takes the new hits into those held and hands back, ordered by start, those every buffer before which has
// been carved or lost (all of them at the end of the pass), without the ones inside a container. A hit inside
// an archive not yet confirmed waits until it is decided; a hit that waits holds back none after it.
std::vector<CarvedHit> release(SignatureMatcher& m, std::vector<CarvedHit>& hits, bool all, uint64_t base = 0,
                               std::span<const std::byte> bytes = {}) {
  decide_containers(m, hits, base, bytes, all);
  const ByteReader read = [&](uint64_t at, std::span<std::byte> out) {
    return bytes_at(&m, at, out, base, bytes);
  };
  // A box hit waits while a box walk begun before it may still reach it.
  uint64_t box_walk = UINT64_MAX;
  bool box_walk_known = all;
  auto box_waits = [&](const CarvedHit& h) {
    if (!box_hit(h) || m.walks.empty()) return false;
    if (!box_walk_known) box_walk = open_box_walk(m), box_walk_known = true;
    return h.start > box_walk;
  };
  // Buffers in order: nothing is held, and the new hits are all settled; they go back as they are.
  if (!all && m.held.empty()) {
    const uint64_t settled = settled_end(m);
    const bool now = std::all_of(hits.begin(), hits.end(), [&](const CarvedHit& h) {
      return h.start < settled &&
             !(ends_with_zip_end(SIGNATURE_TABLE[h.row]) && h.size > settled - h.start) &&
             (m.unconfirmed.empty() || !inside_unconfirmed(m, h)) && !box_waits(h);
    });
    if (now) {
      std::stable_sort(hits.begin(), hits.end(),
                       [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
      std::erase_if(hits, [&](const CarvedHit& h) {
        return inside_container(m.containers, h) || named_zip_member(m.zip_members, h) ||
               own_box(m.box_files, read, h);
      });
      while (m.containers.size() > SignatureMatcher::kMaxContainers) m.containers.erase(m.containers.begin());
      return std::move(hits);
    }
  }
  for (const auto& h : hits) m.held.emplace(h.start, h);
  hits.clear();
  const uint64_t settled = all ? UINT64_MAX : settled_end(m);
  // Past the bound the lowest go first (the buffers before them were lost unnoticed).
  while (m.held.size() > SignatureMatcher::kMaxHeldHits) {
    const CarvedHit h = m.held.begin()->second;
    m.held.erase(m.held.begin());
    if (!inside_container(m.containers, h) && !named_zip_member(m.zip_members, h) &&
        !own_box(m.box_files, read, h))
      hits.push_back(h);
  }
  // Every settled hit goes back unless it waits for something of its own, and one that waits holds back no
  // other: a ZIP waits until its own end is settled too (the central directory there may name it as another
  // archive's member), a hit inside an archive not yet confirmed until it is decided, and a box hit while a
  // box walk begun before it may still reach it. Box hits go back in order of their starts among themselves,
  // since each is judged against the box files listed before it.
  bool box_held = false;
  for (auto it = m.held.begin(); it != m.held.end() && it->first < settled;) {
    const CarvedHit& h = it->second;
    if ((ends_with_zip_end(SIGNATURE_TABLE[h.row]) && h.size > settled - h.start) ||
        (!m.unconfirmed.empty() && inside_unconfirmed(m, h)) || box_waits(h) || (box_held && box_hit(h))) {
      box_held = box_held || box_hit(h);
      ++it;
      continue;
    }
    if (!inside_container(m.containers, h) && !named_zip_member(m.zip_members, h) &&
        !own_box(m.box_files, read, h))
      hits.push_back(h);
    it = m.held.erase(it);
  }
  // Hits still waiting for their size may lie in any container seen so far; past the bound the lowest go.
  while (m.containers.size() > SignatureMatcher::kMaxContainers) m.containers.erase(m.containers.begin());
  if (all) {
    m.containers.clear();
    m.unconfirmed.clear();
    m.box_files.clear();
  }
  return std::move(hits);
}

}  // namespace

bool sized_container(const CarvedHit& h) {
  const SignatureEntry& e = SIGNATURE_TABLE[h.row];
  return h.category == FileCategory::Archive && h.size_source == SizeSource::Header && h.size > 1 &&
         e.size_rule != SizeRule::FooterOrCap && e.size_rule != SizeRule::Mp3Frames &&
         !is_walk_rule(e.size_rule) && !is_far_header(e);
}

std::string_view size_source_text(SizeSource s) {
  switch (s) {
    case SizeSource::Header:
      return "header";
    case SizeSource::Footer:
      return "footer";
    case SizeSource::Capped:
      break;
  }
  return "capped";
}

uint8_t carve_confidence(size_t header_len, bool aligned, SizeSource source) {
  const uint64_t c = 40 + std::min<uint64_t>(6 * uint64_t(header_len), 40) + (aligned ? 15 : 0) +
                     (source != SizeSource::Capped ? 10 : 0);
  return uint8_t(std::min<uint64_t>(c, 100));
}

SignatureMatcher build_signature_matcher(uint32_t sector_size, std::span<const FileCategory> categories,
                                         uint64_t range_start, uint64_t range_end) {
  SignatureMatcher m;
  m.categories.assign(categories.begin(), categories.end());
  m.alignment = std::max<uint32_t>(sector_size, 512);
  m.range_start = range_start;
  m.range_end = range_end;
  m.pair_group.assign(65536, 0);
  m.byte_rank.fill(0xFF);
  m.footer_id.fill(-1);
  add_first_bytes(m, categories);
  add_header_anchors(m, categories);
  add_footers(m, categories);
  return m;
}

std::vector<CarvedHit> carve_buffer(const SignatureMatcher& m, uint64_t base,
                                    std::span<const std::byte> bytes) {
  std::vector<Found> found;
  FooterCache cache(bytes.data(), bytes.size());
  carve_range(m, base, bytes, Mode{}, found, &cache);
  std::vector<std::pair<uint64_t, uint64_t>> members;
  zip_members_of_buffer(m, base, bytes, cache, members);
  sort_and_unique(found);
  std::vector<CarvedHit> hits;
  hits.reserve(found.size());
  for (auto& f : found) hits.push_back(f.hit);
  std::map<uint64_t, uint64_t> named;
  keep_zip_members(named, members);
  drop_zip_members(named, hits);
  drop_contained(hits, base, bytes);
  std::map<uint64_t, uint64_t> box_files;
  const ByteReader read = [&](uint64_t at, std::span<std::byte> out) {
    return bytes_at(nullptr, at, out, base, bytes);
  };
  std::erase_if(hits, [&](const CarvedHit& h) { return own_box(box_files, read, h); });
  return hits;
}

std::vector<CarvedHit> carve_pass(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes) {
  // NTFS keeps small files inside their master-file-table records, where the last two bytes of every block
  // hold the update sequence number instead of the file's: such records are carved as they were written.
  if (undo_raw_record_fixups(bytes, offset, m.fixed_records)) bytes = m.fixed_records;
  const size_t len = bytes.size();
  if (len == 0) return {};
  const Before before = buffer_before(m, offset);

  FooterCache cache(bytes.data(), len);
  Mp3Walker walker(offset, bytes.data(), len);
  std::vector<Found> found;
  carve_range(m, offset, bytes, Mode{Mode::PassBuffer}, found, &cache, &walker);
  std::vector<std::pair<uint64_t, uint64_t>> members;
  zip_members_of_buffer(m, offset, bytes, cache, members);
  join_seams(m, offset, bytes, found);
  note_zip_ends_cut(m, offset, bytes);

  sort_and_unique(found);
  std::vector<CarvedHit> hits;
  hits.reserve(found.size());
  add_range(m.carved, offset, offset + len);
  m.confirm_budget += std::min<uint64_t>(len, UINT64_MAX - m.confirm_budget);
  if (!m.zip_ends_cut.empty()) read_zip_ends_cut(m, members);
  bool late = take_found(m, offset, bytes, found, hits);  // hits of earlier buffers are among them

  if (!before.settled && before.depth <= SignatureMatcher::kMaxBufferFootersRun &&
      len <= SignatureMatcher::kNoFooter)
    m.buffer_footers[offset] = keep_buffer_footers(m, offset, bytes, cache, before.depth);
  if (!m.pending.empty()) late = advance_pending(m, offset, bytes, cache, walker, hits) || late;
  // Once this buffer's start is settled nothing can reach the early buffers after it any more.
  if (before.settled) forget_early_buffers(m, offset + len);
  prune_far(m.buffer_footers, SignatureMatcher::kMaxBufferFooters, offset);

  keep_zip_members(m.zip_members, members);
  while (m.zip_members.size() > SignatureMatcher::kMaxZipMembers) m.zip_members.erase(m.zip_members.begin());
  drop_zip_members(m.zip_members, hits);
  (void)late;  // the held hits are handed back in order of their starts
  return release(m, hits, false, offset, bytes);
}

std::vector<CarvedHit> carve_gap(SignatureMatcher& m, uint64_t offset, uint64_t length) {
  std::vector<Found> found;
  auto& seam = m.seams[offset];
  if (seam.has_after) return {};  // the buffer there was carved after all, or the hole was told before
  if (seam.has_before) {
    carve_seam_alone(m, offset, seam, found);
    m.seams.erase(offset);
  } else {
    // The buffer before the hole is still to come: its seam is carved with nothing after it when it does.
    seam.has_after = true;
    seam.after_len = 0;
  }
  m.lost.insert(offset);
  while (m.lost.size() > SignatureMatcher::kMaxPendingSeams) {
    const uint64_t lo = *m.lost.begin(), hi = *m.lost.rbegin();
    auto dist = [&](uint64_t x) { return offset > x ? offset - x : x - offset; };
    m.lost.erase(dist(lo) >= dist(hi) ? lo : hi);
  }
  sort_and_unique(found);
  std::vector<CarvedHit> hits;
  for (const auto& f : found) hits.push_back(f.pending ? finished_as_seen(pending_of(f), f.wait) : f.hit);
  finish_waiting(m, offset, hits);
  add_range(m.unreadable, offset, offset + std::max<uint64_t>(length, 1));
  for (auto it = m.walks.lower_bound(offset);
       it != m.walks.end() && it->first < offset + std::max<uint64_t>(length, 1);
       it = m.walks.lower_bound(offset))
    walk_cut(take_walk(m, it), hits);
  if (!m.zip_ends_cut.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>> members;
    read_zip_ends_cut(m, members);
    keep_zip_members(m.zip_members, members);
  }
  drop_zip_members(m.zip_members, hits);
  // The buffer after the hole has nothing before it to wait for.
  if (length > 0 && offset + length > offset) {
    const uint64_t end = offset + length;
    auto& s = m.seams[end];
    if (s.has_after) {
      m.seams.erase(end);
    } else if (!s.has_before) {
      s.has_before = true;
      s.before_len = 0;
      s.before_start = offset;
    }
  }
  return release(m, hits, false);
}

std::vector<CarvedHit> carve_finish(SignatureMatcher& m) {
  if (!m.zip_ends_cut.empty()) {
    std::vector<std::pair<uint64_t, uint64_t>> members;
    read_zip_ends_cut(m, members);
    keep_zip_members(m.zip_members, members);
    m.zip_ends_cut.clear();
  }
  std::vector<Found> found;
  for (const auto& [at, s] : m.seams) carve_seam_alone(m, at, s, found);
  m.seams.clear();
  sort_and_unique(found);
  std::vector<CarvedHit> hits;
  hits.reserve(found.size() + m.pending.size());
  for (const auto& f : found) hits.push_back(f.pending ? finished_as_seen(pending_of(f), f.wait) : f.hit);
  for (const auto& [wait, p] : m.pending) hits.push_back(finished_as_seen(p, wait));
  m.pending.clear();
  for (const auto& [wait, wh] : m.walks) walk_cut(wh, hits);
  m.walks.clear();
  m.gzip_walks = 0;
  m.byte_walks = 0;
  m.buffer_footers.clear();
  m.lost.clear();
  drop_zip_members(m.zip_members, hits);
  auto out = release(m, hits, true);
  m.carved.clear();
  m.unreadable.clear();
  m.zip_members.clear();
  return out;
}

}  // namespace velmora
