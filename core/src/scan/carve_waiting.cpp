#include "scan/carve_parts.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "ntfs/raw_record.h"
#include "scan/file_fields.h"
#include "scan/formats/iso.h"
#include "scan/formats/isobmff.h"
#include "scan/formats/pe.h"
#include "scan/formats/registry.h"
#include "scan/size_rules.h"

namespace velmora::carve_parts {

using file_fields::be16;
using file_fields::be32;
using file_fields::le16;
using file_fields::le32;
using file_fields::le64;

LineEnd line_end_at(const std::byte* p, size_t avail) {
  if (avail == 0) return {0, true, false};
  if (p[0] == std::byte('\n')) return {1, false, false};
  if (p[0] != std::byte('\r')) return {};
  if (avail == 1) return {1, true, true};
  return {uint8_t(p[1] == std::byte('\n') ? 2 : 1), false, false};
}
LineEnd line_end_after_cr(const std::byte* p, size_t avail) {
  if (avail == 0) return {0, true, true};
  return {uint8_t(p[0] == std::byte('\n') ? 1 : 0), false, false};
}

// A rule read from the file's first bytes, over as many of its first kHeaderReach bytes as lie in view one
// after the other (the carried ones, then the range): Done when they decide it, Fail when all of them were in
// view and did not, else Need from the file's start.
WalkResult header_read_run(Walk& w, const WalkView& v) {
  if (w.phase == kPeStringTable) return pe_strings_run(w, v);
  const uint64_t want = std::min<uint64_t>(kHeaderReach, w.limit - w.start);
  std::array<std::byte, kHeaderReach> b;
  size_t have = 0;
  if (w.start >= v.carry_at && w.start < v.carry_at + v.carry_len) {
    have = size_t(std::min<uint64_t>(want, v.carry_at + v.carry_len - w.start));
    std::memcpy(b.data(), v.carry + (w.start - v.carry_at), have);
  }
  if (const uint64_t pos = w.start + have; have < want && pos >= v.at && pos < v.end()) {
    const size_t n = size_t(std::min<uint64_t>(want - have, v.end() - pos));
    std::memcpy(b.data() + have, v.d + (pos - v.at), n);
    have += n;
  }
  return header_read_decide(w, std::span<const std::byte>(b.data(), have));
}

WalkResult header_read_decide(Walk& w, std::span<const std::byte> b) {
  const uint64_t want = std::min<uint64_t>(kHeaderReach, w.limit - w.start);
  const size_t have = size_t(std::min<uint64_t>(b.size(), want));
  b = b.first(have);
  if (const uint64_t size = header_rule_size(w.rule, b, w.limit - w.start); size != 0)
    return {WalkResult::Done, w.start + size, 0};
  if (w.rule == SizeRule::PeSections)
    if (const auto r = pe_strings_begin(w, b)) return *r;
  if (have >= want) return {};
  return {WalkResult::Need, w.start, uint32_t(have + 1)};
}

// Keeps the bytes in view from where the structure a walk needs begins, when they fit its carry; the device
// offset of the first byte it then waits for.
uint64_t walk_carry(Walk& w, const WalkResult& r, const WalkView& v) {
  std::array<std::byte, Walk::kCarry> kept{};
  const uint64_t to = v.end();
  if (r.at < to && to - r.at <= Walk::kCarry && v.get(r.at, size_t(to - r.at), kept.data())) {
    w.carry = kept;
    w.carry_at = r.at;
    w.carry_len = uint16_t(to - r.at);
    return to;
  }
  w.carry_len = 0;
  return r.at;
}

bool named_zip_member(std::map<uint64_t, uint64_t>& named, const CarvedHit& h) {
  if (named.empty() || !ends_with_zip_end(SIGNATURE_TABLE[h.row])) return false;
  const auto it = named.find(h.start);
  if (it == named.end() || it->second - h.start >= h.size) return false;
  named.erase(it);
  return true;
}

void drop_zip_members(std::map<uint64_t, uint64_t>& named, std::vector<CarvedHit>& hits) {
  if (named.empty()) return;
  std::erase_if(hits, [&](const CarvedHit& h) { return named_zip_member(named, h); });
}

void zip_members_of_buffer(const SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                           FooterCache& cache, std::vector<std::pair<uint64_t, uint64_t>>& out) {
  std::vector<uint64_t> members;
  for (size_t id = 0; id < m.footer_count; ++id) {
    if (!m.footer_used[id] || m.footer_bytes[id] != kZipEnd) continue;
    for (const ZipEnd& z : cache.zip_ends(int(id))) {
      const int64_t archive = int64_t(offset) + z.start;
      if (archive < int64_t(m.range_start)) continue;
      members.clear();
      zip_members_named(m.read_back, bytes.data(), bytes.size(), offset, z, uint64_t(archive), members);
      for (uint64_t at : members) out.emplace_back(at, offset + z.at);
    }
  }
}

void note_zip_ends_cut(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes) {
  if (!m.zip_selected) return;
  const size_t len = bytes.size();
  for (size_t at = len > kZipEndSize - 1 ? len - (kZipEndSize - 1) : 0; at + kZipEnd.size() <= len; ++at)
    if (std::memcmp(bytes.data() + at, kZipEnd.data(), kZipEnd.size()) == 0)
      m.zip_ends_cut.insert(offset + at);
}

void note_zip_ends_cut_by_seam(SignatureMatcher& m, uint64_t seam, std::span<const std::byte> joined,
                               size_t seam_at) {
  if (!m.zip_selected) return;
  for (size_t at = seam_at > kZipEnd.size() - 1 ? seam_at - (kZipEnd.size() - 1) : 0;
       at < seam_at && at + kZipEnd.size() <= joined.size(); ++at)
    if (std::memcmp(joined.data() + at, kZipEnd.data(), kZipEnd.size()) == 0)
      m.zip_ends_cut.insert(seam - seam_at + at);
}

void read_zip_ends_cut(SignatureMatcher& m, std::vector<std::pair<uint64_t, uint64_t>>& out) {
  while (m.zip_ends_cut.size() > SignatureMatcher::kMaxZipEndsCut)
    m.zip_ends_cut.erase(m.zip_ends_cut.begin());
  std::vector<uint64_t> members;
  for (auto it = m.zip_ends_cut.begin(); it != m.zip_ends_cut.end();) {
    const uint64_t at = *it;
    if (carved_reach(m, at) < at + kZipEndSize) {
      const auto lost = m.unreadable.lower_bound(at + kZipEndSize);
      const bool cut = lost != m.unreadable.begin() && std::prev(lost)->second > at;
      it = cut ? m.zip_ends_cut.erase(it) : std::next(it);
      continue;
    }
    it = m.zip_ends_cut.erase(it);
    std::array<std::byte, kZipEndSize> record{};
    ZipEnd z;
    if (!m.read_back || m.read_back(at, record) != record.size() ||
        !read_zip_end(record.data(), record.size(), 0, z))
      continue;
    const int64_t archive = int64_t(at) + z.start;
    if (archive < int64_t(m.range_start)) continue;
    members.clear();
    zip_members_named(m.read_back, record.data(), record.size(), at, z, uint64_t(archive), members);
    for (uint64_t member : members) out.emplace_back(member, at);
  }
}

void keep_zip_members(std::map<uint64_t, uint64_t>& named,
                      std::span<const std::pair<uint64_t, uint64_t>> add) {
  for (const auto& [at, end] : add) {
    const auto [it, fresh] = named.emplace(at, end);
    if (!fresh) it->second = std::min(it->second, end);
  }
}

CarvedHit finished(const Pending& p) {
  CarvedHit hit = p.hit;
  hit.confidence = carve_confidence(SIGNATURE_TABLE[hit.row].header.size(), hit.aligned, hit.size_source);
  return hit;
}

// Finished with what was seen: the bytes read contiguously from its start up to `wait`, or its footer.
CarvedHit finished_as_seen(Pending p, uint64_t wait) {
  if (p.state == Pending::SeekFooter || p.state == Pending::Mp3Walk) {
    const uint64_t reach = p.hit.start + SIGNATURE_TABLE[p.hit.row].footer_search_reach();
    const uint64_t seen = std::min(wait, std::min(p.limit, reach)) - p.hit.start;
    p.hit.size = std::max(p.hit.size, seen);
    p.hit.size_source = SizeSource::Capped;
  }
  return finished(p);
}

// Takes an open frame walk through the buffer that begins where it waits: over its bytes when they are in
// hand, else over the frame chains kept of it.
bool advance_mp3(Pending& p, const NextBuffer& n) {
  const uint64_t start = p.hit.start;
  auto done_at = [&](uint64_t end) {
    p.hit.size = std::min(end, p.limit) - start;
    p.hit.size_source = SizeSource::Header;
    return true;
  };
  auto wait_after = [&](uint64_t next, uint32_t frames) {
    p.next = next;
    p.frames = frames;
    p.tail_len = uint8_t(n.tail_len);
    std::memcpy(p.tail.data(), n.tail, n.tail_len);
    return false;
  };
  WalkView v;
  v.carry_at = n.offset - p.tail_len;
  v.carry = p.tail.data();
  v.carry_len = p.tail_len;
  v.at = n.offset;
  if (n.data) {
    // A header cut by the start of this buffer is read with the carried tail; the walk goes on from the frame
    // after it, which lies inside this buffer or beyond it.
    Mp3Step r{false, p.next, p.frames};
    if (r.pos < n.offset) {
      v.d = n.data;
      v.len = std::min<size_t>(n.len, 8);
      r = mp3_walk(v, {r.pos, r.frames, p.limit});
    }
    if (!r.done) r = n.walker->walk(r.pos, r.frames, p.limit);
    return r.done ? done_at(r.pos) : wait_after(r.pos, r.frames);
  }
  // A header cut by the start of this buffer is read from the carried tail and the kept head.
  v.d = n.head;
  v.len = n.head_len;
  uint64_t pos = p.next;
  uint32_t frames = p.frames;
  if (pos < n.offset) {
    const Mp3Step r = mp3_walk(v, {pos, frames, p.limit});
    if (r.done) return done_at(r.pos);
    pos = r.pos;
    frames = r.frames;
  }
  // A header cut by the end of this buffer, or one beyond it, is read with the buffer after it.
  if (pos + 4 > n.offset + n.len) return wait_after(pos, frames);
  const auto& k = *n.kept;
  const uint64_t at = pos - n.offset;
  const uint8_t c = at < k.mp3_chain_of.size() ? k.mp3_chain_of[size_t(at)] : 0;
  // The chains are kept from the buffer's lead only, where a frame begun before it ends; the first frame
  // after a long ID3 tag may lie further in. There, or at a frame whose chain was one too many to keep, the
  // walk cannot be followed: the file is capped at what was walked rather than ended there as if it were
  // whole.
  if (at >= std::min<uint64_t>(n.len, SignatureMatcher::kMp3Lead) ||
      c == SignatureMatcher::kMp3ChainNotKept) {
    p.hit.size = std::min(pos, p.limit) - start;
    p.hit.size_source = SizeSource::Capped;
    return true;
  }
  if (c == 0) return done_at(pos);
  if (c == 0xFF) return done_at(pos + 128 <= p.limit ? pos + 128 : pos);
  const auto& chain = k.mp3_chains[c - 1u];
  if (!chain.open || chain.end >= p.limit) return done_at(chain.end);
  return wait_after(chain.end, frames + chain.frames);
}

namespace {

// A pending hit takes the line end at its footer's end, when the buffer shows it; false when it waits for
// the buffer after this one to tell.
bool take_line_end(Pending& p, uint64_t max_size, LineEnd le) {
  const uint64_t room = max_size > p.hit.size ? max_size - p.hit.size : 0;
  p.hit.size += std::min<uint64_t>(le.take, room);
  if (!le.open || room <= le.take) return true;
  p.state = le.after_cr ? Pending::LineEndAfterCr : Pending::LineEnd;
  return false;
}

// Where a pending hit's footer is sought in the buffer that begins where it waits: buffer positions
// [lo, hi), no further than the row's reach (a device offset).
struct FooterWindow {
  int id = 0;
  size_t fl = 0;
  uint64_t hl = 0;
  uint64_t reach = 0;
  size_t lo = 0, hi = 0;
};

// What the search found: the footer's device offset (kNoFooterAt for none) and the bytes after it; whether a
// PDF's first footer there belongs to a file begun in that buffer (its own may then be cut by the buffer's
// start, else the last footer decides as before); `finished` when the hit was sized on the way (by its own
// end record, or capped at its reach).
constexpr uint64_t kNoFooterAt = std::numeric_limits<uint64_t>::max();
struct FooterFound {
  uint64_t at = kNoFooterAt;
  const std::byte* after = nullptr;
  size_t after_len = 0;
  bool foreign_first = false;
  bool finished = false;
};

FooterWindow footer_window(const SignatureMatcher& m, const SignatureEntry& e, const Pending& p,
                           const NextBuffer& n) {
  FooterWindow w;
  w.id = m.footer_id[p.hit.row];
  w.fl = e.footer.size();
  w.hl = e.header.size();
  // The footer is sought no further than the row's reach; a hit waits only while its reach lies ahead.
  w.reach = p.hit.start + e.footer_search_reach();
  w.hi = size_t(std::min<uint64_t>(n.len, w.reach - n.offset));
  w.lo = p.hit.start + w.hl > n.offset ? size_t(p.hit.start + w.hl - n.offset) : 0;
  return w;
}

// The footer in a buffer in hand, through its footer look-ups.
FooterFound footer_in_hand(const SignatureEntry& e, Pending& p, const NextBuffer& n, const FooterWindow& w,
                           uint64_t max_size) {
  FooterFound out;
  const size_t lo = w.lo, hi = w.hi;
  // The archive's own end record, as in the hit's own buffer.
  if (ends_with_zip_end(e) && lo < hi)
    if (const ZipEnd* z = n.cache->zip_end_for(w.id, int64_t(p.hit.start) - int64_t(n.offset), lo, hi);
        z != nullptr && n.offset + z->at + z->extent - p.hit.start <= max_size) {
      p.hit.size = n.offset + z->at + z->extent - p.hit.start;
      p.hit.size_source = SizeSource::Header;
      out.finished = true;
      return out;
    }
  // A PDF's own "%%EOF", as in the hit's own buffer; the last footer is another file's once one is.
  size_t f = kNone;
  if (ends_with_pdf_end(e) && lo < hi) {
    const PdfChoice c = n.cache->pdf_end_for(w.id, int64_t(p.hit.start) - int64_t(n.offset), lo, hi, false);
    f = c.at;
    out.foreign_first = f == kNone && c.bounded;
  }
  if (f == kNone && !out.foreign_first && lo < hi) f = n.cache->last_in(w.id, e.footer, lo, hi);
  if (f != kNone) {
    out.at = n.offset + f;
    out.after = n.data + f + w.fl;
    out.after_len = n.len - (f + w.fl);
  }
  return out;
}

// The footer in a buffer that came early, through the record kept of it.
FooterFound footer_in_kept(const SignatureEntry& e, Pending& p, const NextBuffer& n, const FooterWindow& w,
                           uint64_t max_size) {
  FooterFound out;
  const size_t lo = w.lo, hi = w.hi, fl = w.fl;
  const auto& k = *n.kept;
  if (ends_with_zip_end(e))
    for (size_t i = 0; i < k.zip_end_count; ++i) {
      const auto& z = k.zip_ends[i];
      if (z.start != p.hit.start || z.at < lo || z.at + fl > hi) continue;
      if (n.offset + z.at + z.extent - p.hit.start > max_size) break;
      p.hit.size = n.offset + z.at + z.extent - p.hit.start;
      p.hit.size_source = SizeSource::Header;
      out.finished = true;
      return out;
    }
  // A PDF ends before the first "%%EOF" that a file begun in the buffer owns.
  if (ends_with_pdf_end(e) && k.pdf_owned != SignatureMatcher::kNoFooter && k.pdf_owned >= lo &&
      k.pdf_owned + fl <= hi) {
    if (k.pdf_before != SignatureMatcher::kNoFooter && k.pdf_before >= lo) {
      out.at = n.offset + k.pdf_before;
      out.after = k.pdf_after.data();
      out.after_len = k.pdf_after_len;
    } else {
      out.foreign_first = true;
    }
  }
  const uint32_t f =
      out.at != kNoFooterAt || out.foreign_first ? SignatureMatcher::kNoFooter : k.last[size_t(w.id)];
  if (f != SignatureMatcher::kNoFooter && f + fl > hi) {
    // The last footer lies past the reach and earlier ones were not kept: capped at the reach, which holds
    // any footer there may be before it.
    p.hit.size = w.reach - p.hit.start;
    p.hit.size_source = SizeSource::Capped;
    out.finished = true;
    return out;
  }
  if (f != SignatureMatcher::kNoFooter && f >= lo) {
    out.at = n.offset + f;
    out.after = k.after[size_t(w.id)].data();
    out.after_len = k.after_len[size_t(w.id)];
  }
  return out;
}

// A footer cut by the start of the buffer: it begins in the tail carried from the buffer before.
void footer_across_start(const SignatureEntry& e, const Pending& p, const NextBuffer& n,
                         const FooterWindow& w, FooterFound& out) {
  std::array<std::byte, 12> joined{};
  const size_t t = p.tail_len, fl = w.fl;
  const size_t hn = std::min<size_t>(n.head_len, 8);
  std::memcpy(joined.data(), p.tail.data(), t);
  std::memcpy(joined.data() + t, n.head, hn);
  for (size_t i = t; i-- > 0;) {
    if (i + fl <= t || i + fl > t + hn) continue;
    if (std::memcmp(joined.data() + i, e.footer.data(), fl) != 0) continue;
    const uint64_t dev = n.offset - t + i;
    if (dev < p.hit.start + w.hl || dev + fl > w.reach) continue;
    out.at = dev;
    const size_t used = i + fl - t;  // footer bytes inside this buffer
    out.after = (n.data ? n.data : n.head) + used;
    out.after_len = (n.data ? n.len : n.head_len) - used;
    return;
  }
}

// No footer before the foreign one: the last footer, as before.
void footer_after_foreign(const SignatureEntry& e, const NextBuffer& n, const FooterWindow& w,
                          FooterFound& out) {
  const size_t fl = w.fl;
  const size_t f = n.data ? n.cache->last_in(w.id, e.footer, w.lo, w.hi) : size_t(n.kept->last[size_t(w.id)]);
  if (n.data && f != kNone) {
    out.at = n.offset + f;
    out.after = n.data + f + fl;
    out.after_len = n.len - (f + fl);
  } else if (!n.data && f != SignatureMatcher::kNoFooter && f >= w.lo && f + fl <= w.hi) {
    out.at = n.offset + f;
    out.after = n.kept->after[size_t(w.id)].data();
    out.after_len = n.kept->after_len[size_t(w.id)];
  }
}

}  // namespace

// Takes a pending hit through the buffer that begins where it waits. True when the hit is finished; false
// when it waits for the buffer after this one (its tail is updated).
bool advance(const SignatureMatcher& m, Pending& p, const NextBuffer& n) {
  if (p.state == Pending::Mp3Walk) return advance_mp3(p, n);
  const auto& e = SIGNATURE_TABLE[p.hit.row];
  const uint64_t max_size = p.limit - p.hit.start;
  if (p.state == Pending::LineEnd) return take_line_end(p, max_size, line_end_at(n.head, n.head_len));
  if (p.state == Pending::LineEndAfterCr)
    return take_line_end(p, max_size, line_end_after_cr(n.head, n.head_len));

  const FooterWindow w = footer_window(m, e, p, n);
  FooterFound f = n.data ? footer_in_hand(e, p, n, w, max_size) : footer_in_kept(e, p, n, w, max_size);
  if (f.finished) return true;
  if (f.at == kNoFooterAt) footer_across_start(e, p, n, w, f);
  if (f.at == kNoFooterAt && f.foreign_first) footer_after_foreign(e, n, w, f);
  if (f.at != kNoFooterAt) {
    p.hit.size = (f.at - p.hit.start) + std::max<uint64_t>(w.fl, e.footer_extent);
    p.hit.size_source = SizeSource::Footer;
    if (!e.footer_line_end || p.hit.size >= max_size) return true;
    return take_line_end(p, max_size, line_end_at(f.after, f.after_len));
  }
  if (n.offset + n.len >= w.reach) {
    // No footer within the reach: the file keeps the cap of its own buffer rather than growing to the reach,
    // since a file of the kind that long would have shown its footer.
    p.hit.size_source = SizeSource::Capped;
    return true;
  }
  p.tail_len = uint8_t(n.tail_len);
  std::memcpy(p.tail.data(), n.tail, n.tail_len);
  return false;
}

// Finishes every hit waiting at `at` with what was seen before it.
void finish_waiting(SignatureMatcher& m, uint64_t at, std::vector<CarvedHit>& done) {
  auto [from, to] = m.pending.equal_range(at);
  for (auto it = from; it != to; ++it) done.push_back(finished_as_seen(it->second, it->first));
  m.pending.erase(from, to);
}

// Takes every hit waiting at `n.offset` through that buffer.
void advance_waiting(SignatureMatcher& m, const NextBuffer& n, std::vector<CarvedHit>& done) {
  auto [it, end] = m.pending.equal_range(n.offset);
  if (it == end) return;
  std::vector<Pending> moved;
  while (it != end) {
    Pending p = it->second;
    it = m.pending.erase(it);
    if (advance(m, p, n))
      done.push_back(finished(p));
    else
      moved.push_back(p);
  }
  for (const Pending& p : moved) m.pending.emplace(n.offset + n.len, p);
}

// ---- Size walks across buffers ----

uint64_t carved_reach(const SignatureMatcher& m, uint64_t from) {
  auto it = m.carved.upper_bound(from);
  if (it == m.carved.begin()) return from;
  --it;
  return it->second > from ? it->second : from;
}

bool in_ranges(const std::map<uint64_t, uint64_t>& ranges, uint64_t at) {
  auto it = ranges.upper_bound(at);
  return it != ranges.begin() && at < std::prev(it)->second;
}

void add_range(std::map<uint64_t, uint64_t>& ranges, uint64_t from, uint64_t to) {
  if (to <= from) return;
  auto it = ranges.upper_bound(from);
  if (it != ranges.begin() && std::prev(it)->second >= from) {
    --it;
    from = it->first;
    to = std::max(to, it->second);
    it = ranges.erase(it);
  }
  while (it != ranges.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(from, to);
}

// A walk that cannot finish keeps the size the present rules gave its hit.
CarvedHit walk_fallback(CarvedHit hit) {
  hit.confidence = carve_confidence(SIGNATURE_TABLE[hit.row].header.size(), hit.aligned, hit.size_source);
  return hit;
}

bool walk_confirmed(const Walk& w) { return w.confirmed && !w.check; }

void give_up_walk(const SignatureMatcher::WalkHit& wh, std::vector<CarvedHit>& out) {
  if (walk_confirmed(*wh.walk)) out.push_back(walk_fallback(wh.hit));
}

// A walk whose bytes never come (past the device's end, or unreadable) ends where its file may end when it
// stands there (after the brace that closes an RTF or the end tag of an XML root, where a line end may
// follow); else the present rules decide.
void walk_cut(const SignatureMatcher::WalkHit& wh, std::vector<CarvedHit>& out) {
  if (!walk_confirmed(*wh.walk)) return;
  CarvedHit hit = wh.hit;
  if (wh.walk->tentative > hit.start) {
    hit.size = wh.walk->tentative - hit.start;
    hit.size_source = SizeSource::Header;
  }
  out.push_back(walk_fallback(hit));
}

// Runs a start check over the bytes it has gathered and those in view, gathering what it asks for next:
// Drop when it says no, Need for the bytes it waits for; once it says yes the walk goes on to size the file
// (nothing), or the hit keeps the size it was given (Fail).
std::optional<WalkResult> start_check_run(Walk& w, const WalkView& v) {
  StartGather& g = *w.check;
  const FormatRow& row = FORMAT_ROWS[g.row];
  const WalkResult drop{WalkResult::Drop, w.start, 0};
  // Each round gathers bytes the check did not have: a check that asks again for what it has is broken.
  for (int round = 0; round < 16; ++round) {
    const StartVerdict c = row.start_check(StartBytes{g.head, g.far_at, g.far}, row.signature.max_size);
    if (c.kind == StartVerdict::No) return drop;
    if (c.kind == StartVerdict::Yes) {
      const std::shared_ptr<StartGather> done = std::move(w.check);
      // A walk goes on from the file's start, over the bytes gathered when they fit its carry.
      if (is_walk_rule(w.rule)) {
        if (done->head.size() <= Walk::kCarry) {
          std::memcpy(w.carry.data(), done->head.data(), done->head.size());
          w.carry_at = w.start;
          w.carry_len = uint16_t(done->head.size());
        }
        return std::nullopt;
      }
      if (!done->size_after) return WalkResult{};
      // The size is read from the bytes gathered and those in view after them; past those, from the start.
      for (;;) {
        size_t n = 0;
        const std::byte* p = v.from(w.start + done->head.size(), n);
        if (!p || done->head.size() >= kHeaderReach) break;
        n = std::min<size_t>(n, kHeaderReach - done->head.size());
        done->head.insert(done->head.end(), p, p + n);
      }
      return header_read_decide(w, done->head);
    }
    const uint64_t end = c.at + c.n;
    if (end <= kCheckReach) {
      if (end <= g.head.size()) return drop;
      while (g.head.size() < end) {
        size_t n = 0;
        const std::byte* p = v.from(w.start + g.head.size(), n);
        if (!p) return WalkResult{WalkResult::Need, w.start + g.head.size(), uint32_t(end - g.head.size())};
        n = std::min<size_t>(n, size_t(end - g.head.size()));
        g.head.insert(g.head.end(), p, p + n);
      }
      continue;
    }
    if (c.n > kMaxCheckPiece || (g.far_at == c.at && g.far.size() >= c.n)) return drop;
    std::vector<std::byte> piece(c.n);
    if (!v.get(w.start + c.at, c.n, piece.data())) return WalkResult{WalkResult::Need, w.start + c.at, c.n};
    g.far = std::move(piece);
    g.far_at = c.at;
  }
  return drop;
}

SignatureMatcher::WalkHit take_walk(SignatureMatcher& m,
                                    std::multimap<uint64_t, SignatureMatcher::WalkHit>::iterator it) {
  SignatureMatcher::WalkHit wh = std::move(it->second);
  m.walks.erase(it);
  if (wh.walk->gz) --m.gzip_walks;
  if (walk_reads_every_byte(wh.walk->rule)) --m.byte_walks;
  return wh;
}

// Runs a walk from where it stands over `v` (the buffer in hand, after the walk's carried bytes) and on
// through bytes read back, until it ends, gives up, or waits for a buffer still to come.
void drive_walk(SignatureMatcher& m, SignatureMatcher::WalkHit wh, WalkView v, std::vector<CarvedHit>& out) {
  Walk& w = *wh.walk;
  std::vector<std::byte> back;
  for (;;) {
    std::optional<WalkResult> checked;
    if (w.check) {
      checked = start_check_run(w, v);
      if (!checked && is_walk_rule(w.rule)) v = walk_view(w, v.at, v.d, v.len);
    }
    const WalkResult r = checked ? *checked : is_walk_rule(w.rule) ? walk_run(w, v) : header_read_run(w, v);
    if (r.kind == WalkResult::Done) {
      if (!walk_confirmed(w)) return;
      wh.hit.size = r.at - wh.hit.start;
      wh.hit.size_source = SizeSource::Header;
      out.push_back(walk_fallback(wh.hit));
      return;
    }
    if (r.kind == WalkResult::Drop) return;
    if (r.kind == WalkResult::Fail || r.at + r.n > w.limit) break;
    // Bytes past the scanned range never come: the walk ends here, as it would at the end of the pass.
    if (r.at >= m.range_end) {
      walk_cut(wh, out);
      return;
    }
    uint64_t wait = walk_carry(w, r, v);
    // A walk reads only the bytes of the buffers from its file's start on without a gap, as one buffer over
    // them would: past a gap it waits for the buffer there, and one that cannot be read cuts it. Bytes in a
    // buffer still to come are waited for there (the buffers before it have come by then when they come in
    // order), not at every buffer on the way.
    if (const uint64_t reach = carved_reach(m, w.start); wait >= reach) {
      if (in_ranges(m.unreadable, reach)) {
        walk_cut(wh, out);
        return;
      }
      if (wait > reach && (in_ranges(m.carved, wait) || in_ranges(m.unreadable, wait))) {
        w.carry_len = 0;
        wait = reach;
      }
    }
    if (in_ranges(m.carved, wait)) {
      // The bytes were in a buffer carved before: read back a window from where the walk stands, small at
      // first and as large as all read back before it after that, so that a walk through a long file (a PNG's
      // chunks, a JPEG's scan data) costs a few reads however slow each read is.
      if (!m.read_back || w.read_back >= SignatureMatcher::kMaxReadBack) break;
      const uint64_t window = std::clamp<uint64_t>(w.read_back, SignatureMatcher::kReadBackWindow,
                                                   SignatureMatcher::kMaxReadBackWindow);
      const uint64_t want = std::min<uint64_t>(std::max<uint64_t>(r.n, window), w.limit - r.at);
      back.resize(size_t(want));
      const size_t got = std::min(m.read_back(r.at, back), back.size());
      if (got < r.n) {
        walk_cut(wh, out);
        return;
      }
      w.read_back += uint32_t(got);
      w.carry_len = 0;
      v = WalkView{0, nullptr, 0, r.at, back.data(), got};
      continue;
    }
    if (in_ranges(m.unreadable, wait)) {
      walk_cut(wh, out);
      return;
    }
    if (w.gz && m.gzip_walks >= kMaxGzipWalks) break;
    const bool every_byte = walk_reads_every_byte(w.rule);
    if (every_byte && m.byte_walks >= kMaxByteWalks) break;
    if (w.gz) ++m.gzip_walks;
    if (every_byte) ++m.byte_walks;
    m.walks.emplace(wait, std::move(wh));
    // Too many waiting: the ones farthest from here lost the buffer after them to a read error.
    while (m.walks.size() > SignatureMatcher::kMaxWalks) {
      const uint64_t lo = m.walks.begin()->first, hi = std::prev(m.walks.end())->first;
      auto far = (wait - std::min(wait, lo)) >= (std::max(wait, hi) - wait) ? m.walks.begin()
                                                                            : std::prev(m.walks.end());
      give_up_walk(take_walk(m, far), out);
    }
    return;
  }
  give_up_walk(wh, out);
}

WalkView walk_view(const Walk& w, uint64_t at, const std::byte* d, size_t len) {
  return WalkView{w.carry_at, w.carry.data(), w.carry_len, at, d, len};
}

// Takes every walk waiting inside the buffer [offset, offset + len) through it.
void feed_walks(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                std::vector<CarvedHit>& out) {
  for (auto it = m.walks.lower_bound(offset); it != m.walks.end() && it->first < offset + bytes.size();
       it = m.walks.lower_bound(offset)) {
    SignatureMatcher::WalkHit wh = take_walk(m, it);
    // A walk sent ahead past bytes still to come reads on only once the buffers between have come: one lost
    // unnoticed meanwhile leaves a gap it may not step over. It waits where that gap begins instead, and is
    // cut when the gap is known to be unreadable.
    if (const uint64_t reach = carved_reach(m, wh.walk->start); reach < offset) {
      if (in_ranges(m.unreadable, reach)) {
        walk_cut(wh, out);
      } else {
        wh.walk->carry_len = 0;
        if (wh.walk->gz) ++m.gzip_walks;
        if (walk_reads_every_byte(wh.walk->rule)) ++m.byte_walks;
        m.walks.emplace(reach, std::move(wh));
      }
      continue;
    }
    const WalkView v = walk_view(*wh.walk, offset, bytes.data(), bytes.size());
    drive_walk(m, std::move(wh), v, out);
  }
}

// The frame chains that begin in a buffer's lead, each walked once through the buffer; positions the walk of
// an earlier chain passes through belong to that chain, since every walk from there goes the same way.
void keep_mp3_chains(SignatureMatcher::BufferFooters& k, uint64_t offset, std::span<const std::byte> bytes) {
  const size_t lead = std::min(bytes.size(), SignatureMatcher::kMp3Lead);
  WalkView v;
  v.at = offset;
  v.d = bytes.data();
  v.len = bytes.size();
  const uint64_t no_limit = std::numeric_limits<uint64_t>::max() / 2;
  for (size_t j = 0; j < lead; ++j) {
    const std::byte* b = bytes.data() + j;
    if (b[0] != std::byte(0xFF) && b[0] != std::byte('T')) continue;
    if (!k.mp3_chain_of.empty() && k.mp3_chain_of[j] != 0) continue;
    const bool frame = j + 4 <= bytes.size() && mp3_frame_length(b) != 0;
    const bool tag = !frame && j + 3 <= bytes.size() && b[0] == std::byte('T') && b[1] == std::byte('A') &&
                     b[2] == std::byte('G');
    if (!frame && !tag) continue;
    if (k.mp3_chain_of.empty()) k.mp3_chain_of.assign(lead, 0);
    if (tag) {
      k.mp3_chain_of[j] = 0xFF;
      continue;
    }
    if (k.mp3_chains.size() >= SignatureMatcher::kMaxMp3Chains) {
      k.mp3_chain_of[j] = SignatureMatcher::kMp3ChainNotKept;
      continue;
    }
    const auto id = uint8_t(k.mp3_chains.size() + 1);
    const Mp3Step r = mp3_walk(v, {offset + j, 0, no_limit, k.mp3_chain_of.data(), offset, lead, id});
    k.mp3_chains.push_back({r.pos, r.frames, !r.done});
  }
}

SignatureMatcher::BufferFooters keep_buffer_footers(const SignatureMatcher& m, uint64_t offset,
                                                    std::span<const std::byte> bytes, FooterCache& cache,
                                                    uint32_t depth) {
  SignatureMatcher::BufferFooters k;
  const size_t len = bytes.size();
  k.end = offset + len;
  k.depth = depth;
  k.last.fill(SignatureMatcher::kNoFooter);
  for (size_t id = 0; id < m.footer_count; ++id) {
    if (!m.footer_used[id]) continue;
    const std::string_view pat = m.footer_bytes[id];
    const size_t f = cache.last(int(id), pat);
    if (f == kNone) continue;
    k.last[id] = uint32_t(f);
    const size_t after = f + pat.size();
    k.after_len[id] = uint8_t(std::min<size_t>(len - after, 2));
    std::memcpy(k.after[id].data(), bytes.data() + after, k.after_len[id]);
    if (pat == kPdfEnd) {
      // The first "%%EOF" a file begun in the buffer owns, and the footer before it: a PDF begun before the
      // buffer ends there at the latest.
      const auto& ends = cache.pdf_ends(int(id));
      for (size_t i = 0; i < ends.size(); ++i) {
        if (ends[i].owner == kNoOwner) continue;
        k.pdf_owned = uint32_t(ends[i].at);
        if (i == 0) break;
        const size_t b = ends[i - 1].at;
        k.pdf_before = uint32_t(b);
        k.pdf_after_len = uint8_t(std::min<size_t>(len - (b + pat.size()), 2));
        std::memcpy(k.pdf_after.data(), bytes.data() + b + pat.size(), k.pdf_after_len);
        break;
      }
    }
    if (pat != kZipEnd) continue;
    // Only archives begun before the buffer can wait for it; the records naming them come first in the order.
    for (const ZipEnd& z : cache.zip_ends(int(id))) {
      if (z.start >= 0) break;
      if (uint64_t(-z.start) > offset) continue;
      SignatureMatcher::BufferFooters::ZipEnd kept{offset - uint64_t(-z.start), uint32_t(z.at),
                                                   uint32_t(z.extent)};
      // Keep the first records by position, which are the ones a waiting archive meets first.
      auto end = k.zip_ends.begin() + k.zip_end_count;
      auto at = std::upper_bound(k.zip_ends.begin(), end, kept.at,
                                 [](uint32_t a, const auto& b) { return a < b.at; });
      if (at == k.zip_ends.end()) continue;
      if (k.zip_end_count < k.zip_ends.size()) ++k.zip_end_count, ++end;
      std::move_backward(at, end - 1, end);
      *at = kept;
    }
  }
  k.head_len = uint8_t(std::min<size_t>(len, k.head.size()));
  std::memcpy(k.head.data(), bytes.data(), k.head_len);
  k.tail_len = uint8_t(std::min<size_t>(len, k.tail.size()));
  std::memcpy(k.tail.data(), bytes.data() + len - k.tail_len, k.tail_len);
  if (m.mp3_selected) keep_mp3_chains(k, offset, bytes);
  return k;
}

NextBuffer next_from_kept(uint64_t offset, const SignatureMatcher::BufferFooters& k) {
  NextBuffer n;
  n.offset = offset;
  n.len = size_t(k.end - offset);
  n.kept = &k;
  n.head = k.head.data();
  n.head_len = k.head_len;
  n.tail = k.tail.data();
  n.tail_len = k.tail_len;
  return n;
}

}  // namespace velmora::carve_parts
