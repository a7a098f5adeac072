#include "scan/carver.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "ntfs/raw_record.h"
#include "scan/file_fields.h"
#include "scan/formats/iso.h"
#include "scan/formats/isobmff.h"
#include "scan/formats/mp3.h"
#include "scan/formats/pdf.h"
#include "scan/formats/pe.h"
#include "scan/formats/registry.h"
#include "scan/formats/zip.h"
#include "scan/size_rules.h"

namespace velmora {

namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
// The most of a file's first bytes that a rule read from them is given once they run past its read buffer.
constexpr uint64_t kHeaderReach = 4096;

using file_fields::be16;
using file_fields::be32;
using file_fields::le16;
using file_fields::le32;
using file_fields::le64;

// Two bytes as a table index; the matcher builds its table with the same function.
inline uint16_t pair_key(const void* p) {
  uint16_t k;
  std::memcpy(&k, p, 2);
  return k;
}

inline uint64_t load64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t within(uint64_t size, uint64_t max_size) { return size >= 1 && size <= max_size ? size : 0; }

// Last position of `pat` in data[0, len), or kNone. Eight candidate positions are tested at a time for the
// pattern's first byte (a word with a zero byte where data ^ first is zero), from the end backwards.
size_t reverse_find(const std::byte* data, size_t len, std::string_view pat) {
  const size_t n = pat.size();
  if (n == 0 || len < n) return kNone;
  const auto first = std::byte(uint8_t(pat[0]));
  const uint64_t ones = 0x0101010101010101ull;
  const uint64_t spread = ones * uint8_t(pat[0]);
  auto here = [&](size_t p) { return data[p] == first && std::memcmp(data + p, pat.data(), n) == 0; };
  size_t end = len - n + 1;  // candidate positions are [0, end)
  // Runs of zeros are passed 32 bytes at a time when the pattern cannot begin with a zero byte.
  const bool skip_zeros = first != std::byte{0};
  while (end >= 8) {
    if (skip_zeros && end >= 32 &&
        (load64(data + end - 32) | load64(data + end - 24) | load64(data + end - 16) |
         load64(data + end - 8)) == 0) {
      end -= 32;
      continue;
    }
    uint64_t v;
    std::memcpy(&v, data + end - 8, 8);
    v ^= spread;
    if (((v - ones) & ~v & (ones << 7)) != 0) {
      for (size_t k = 8; k-- > 0;)
        if (here(end - 8 + k)) return end - 8 + k;
    }
    end -= 8;
  }
  while (end-- > 0)
    if (here(end)) return end;
  return kNone;
}

// Footer look-ups of one carve: the last occurrence of each footer in the range, found once, and, only for
// windows shorter than the range (a maximum size below the buffer length), every occurrence.
class FooterCache {
 public:
  FooterCache(const std::byte* data, size_t len) : data_(data), len_(len) {}

  // Every byte from `end` on is zero (found by the forward scan of the range); searches for patterns that
  // begin with another byte stop there.
  void set_zeros_from(size_t end) { zeros_from_ = std::min(end, len_); }

  // The last occurrence found by other means (the forward scan of the range).
  void set_last(int id, size_t pos) {
    Entry& e = entries_[size_t(id)];
    e.last = pos;
    e.searched = true;
  }

  // Last occurrence of `pat` in the whole range, or kNone.
  size_t last(int id, std::string_view pat) {
    Entry& e = entries_[size_t(id)];
    if (!e.searched) {
      const size_t upto = pat.empty() || pat[0] == '\0' ? len_ : std::min(len_, zeros_from_ + pat.size() - 1);
      e.last = reverse_find(data_, upto, pat);
      e.searched = true;
    }
    return e.last;
  }

  // Every occurrence, ascending, found by other means (the forward scan of the range).
  void set_all(int id, std::vector<size_t> all) {
    Entry& e = entries_[size_t(id)];
    e.all = std::move(all);
    e.listed = true;
  }

  // Last occurrence of `pat` lying wholly in data[lo, hi_end), or kNone.
  size_t last_in(int id, std::string_view pat, size_t lo, size_t hi_end) {
    Entry& e = entries_[size_t(id)];
    last(id, pat);
    if (e.last == kNone || e.last < lo) return kNone;
    if (e.last + pat.size() <= hi_end) return e.last;
    list(e, pat);
    if (hi_end < pat.size()) return kNone;
    auto it = std::upper_bound(e.all.begin(), e.all.end(), hi_end - pat.size());
    if (it == e.all.begin()) return kNone;
    --it;
    return *it >= lo ? *it : kNone;
  }

  // The end records of a ZIP (footer `id`) that name a start, ordered by it, then by position.
  const std::vector<ZipEnd>& zip_ends(int id) {
    Entry& e = entries_[size_t(id)];
    if (!e.zip_read) {
      if (last(id, kZipEnd) != kNone) {
        list(e, kZipEnd);
        for (size_t at : e.all) {
          ZipEnd z;
          if (read_zip_end(data_, len_, at, z)) e.zip_ends.push_back(z);
        }
        std::stable_sort(e.zip_ends.begin(), e.zip_ends.end(),
                         [](const ZipEnd& a, const ZipEnd& b) { return a.start < b.start; });
      }
      e.zip_read = true;
    }
    return e.zip_ends;
  }

  // The first end record of a ZIP (footer `id`) lying in data[lo, hi_end) that names the archive beginning at
  // range position `start`, or nullptr. The records of the range are read once and ordered by the start they
  // name, so each hit costs a search, however many archives and entries the range holds.
  const ZipEnd* zip_end_for(int id, int64_t start, size_t lo, size_t hi_end) {
    const std::vector<ZipEnd>& ends = zip_ends(id);
    auto it = std::lower_bound(ends.begin(), ends.end(), std::pair{start, lo},
                               [](const ZipEnd& z, const std::pair<int64_t, size_t>& k) {
                                 return z.start != k.first ? z.start < k.first : z.at < k.second;
                               });
    if (it == ends.end() || it->start != start || it->at + kZipEnd.size() > hi_end) return nullptr;
    return &*it;
  }

  // The "%%EOF" footers (footer `id`) of the range with the "startxref" before each, by position.
  std::vector<PdfEnd>& pdf_ends(int id) {
    Entry& e = entries_[size_t(id)];
    if (!e.pdf_read) {
      if (last(id, kPdfEnd) != kNone) {
        list(e, kPdfEnd);
        e.pdf_ends.reserve(e.all.size());
        for (size_t at : e.all) e.pdf_ends.push_back(read_pdf_end(data_, at));
      }
      e.pdf_read = true;
    }
    return e.pdf_ends;
  }

  // Chooses the footer of the PDF beginning at range position `start` (negative before the range) among the
  // "%%EOF" footers lying in data[lo, hi_end): see PdfChoice. A footer whose "startxref" points at bytes in
  // the range that begin a cross-reference section is the file's; one pointing at other bytes, at or past
  // its own "startxref", or owned by a file begun after `start`, is another file's, and so is every footer
  // after it, since the next file's revisions follow its own start. A footer whose pointer lies before the
  // range, or that has none, decides nothing. With `claim`, the footers taken as the file's are owned by it.
  // Each hit costs a walk over its own footers and the first foreign one.
  PdfChoice pdf_end_for(int id, int64_t start, size_t lo, size_t hi_end, bool claim) {
    PdfChoice c;
    std::vector<PdfEnd>& ends = pdf_ends(id);
    auto it =
        std::lower_bound(ends.begin(), ends.end(), lo, [](const PdfEnd& p, size_t x) { return p.at < x; });
    size_t matched = kNone;
    for (; it != ends.end() && it->at + kPdfEnd.size() <= hi_end; ++it) {
      bool match = false;
      if (it->owner != kNoOwner && it->owner > start) {
        c.bounded = true;
      } else if (it->xref != 0) {
        const int64_t p = start + int64_t(it->xref);
        if (p >= int64_t(it->mark))
          c.bounded = true;
        else if (p >= 0)
          match = pdf_xref_at(data_, size_t(p), it->mark), c.bounded = !match;
      }
      if (c.bounded) break;
      c.at = it->at;
      if (!match) continue;
      matched = it->at;
      if (claim && it->owner == kNoOwner) it->owner = start;
    }
    if (matched != kNone) {
      c.at = matched;
      c.matched = true;
    } else if (!c.bounded) {
      c.at = kNone;
    }
    return c;
  }

 private:
  struct Entry {
    bool searched = false;
    bool listed = false;
    bool zip_read = false;
    size_t last = kNone;
    std::vector<size_t> all;
    std::vector<ZipEnd> zip_ends;  // ordered by the start they name, then by position
    bool pdf_read = false;
    std::vector<PdfEnd> pdf_ends;
  };

  void list(Entry& e, std::string_view pat) {
    if (e.listed) return;
    for (size_t i = 0; i + pat.size() <= len_; ++i)
      if (std::memcmp(data_ + i, pat.data(), pat.size()) == 0) e.all.push_back(i);
    e.listed = true;
  }

  const std::byte* data_;
  size_t len_;
  size_t zeros_from_ = std::numeric_limits<size_t>::max();
  std::array<Entry, kSignatureCount> entries_{};
};

using Pending = SignatureMatcher::PendingHit;

struct Found {
  CarvedHit hit;
  uint64_t pos =
      0;  // device offset of the header, the second tie-breaker (a pass sorts hits of several ranges)
  uint8_t rank = 0;      // rank of the header's first byte, the first tie-breaker
  bool pending = false;  // the size is still open: it is finished from the buffers that follow
  bool dropped = false;  // the bytes at the start break the row's fixed structure: no file
  Pending::State state = Pending::SeekFooter;
  uint64_t wait = 0;  // device offset where the buffer that finishes it begins
  uint8_t tail_len = 0;
  std::array<std::byte, 4> tail{};
  uint64_t next = 0;  // an open frame walk: device offset of the next frame header
  uint32_t frames = 0;
  std::shared_ptr<Walk> walk;  // a size walk that needs bytes past the range
  bool drop = false;           // the bytes the format fixes are not there: no file starts here
};

// A line end directly at p: "\r\n", "\n" or "\r". `open` when the bytes run out before it can be told
// (nothing left, or a lone "\r" as the last byte), `after_cr` when a "\r" has been taken.
struct LineEnd {
  uint8_t take = 0;
  bool open = false;
  bool after_cr = false;
};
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
  if (const uint64_t size =
          header_rule_size(w.rule, std::span<const std::byte>(b.data(), have), w.limit - w.start);
      size != 0)
    return {WalkResult::Done, w.start + size, 0};
  if (w.rule == SizeRule::PeSections)
    if (const auto r = pe_strings_begin(w, std::span<const std::byte>(b.data(), have))) return *r;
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

// How a range is carved. A standalone range takes the rows as they fit. A read buffer of a pass leaves a
// position to the seam when a row tried before the winner runs past its end with every byte so far
// matching, since the next buffer may complete it. A seam keeps only what neither neighbour reported.
struct Mode {
  enum Kind : uint8_t { Standalone, PassBuffer, Seam } kind = Standalone;
  uint64_t seam = 0;        // device offset of the seam
  uint64_t prev_start = 0;  // device offset of the buffer that ends at the seam
};

constexpr int kNoRow = -1;
constexpr int kPending = -2;

class RangeCarver {
 public:
  RangeCarver(const SignatureMatcher& m, uint64_t base, std::span<const std::byte> bytes, Mode mode,
              std::vector<Found>& out, FooterCache* shared = nullptr, Mp3Walker* walker = nullptr)
      : m_(m),
        base_(base),
        d_(bytes.data()),
        len_(bytes.size()),
        mode_(mode),
        out_(out),
        first_(out.size()),
        own_footers_(bytes.data(), bytes.size()),
        footers_(shared ? *shared : own_footers_),
        own_walker_(base, bytes.data(), walker ? 0 : bytes.size()),
        walker_(walker ? *walker : own_walker_) {
    footer_last_.fill(kNone);
    for (size_t id = 0; id < m.footer_count && id < SignatureMatcher::kMaxFooters; ++id)
      if (m.footer_bytes[id] == kZipEnd && m.footer_anchored[id])
        zip_end_id_ = int(id);
      else if (m.footer_bytes[id] == kPdfEnd && m.footer_anchored[id])
        pdf_end_id_ = int(id);
  }

  void run() {
    if (len_ < 2) return;
    const auto* u = reinterpret_cast<const uint8_t*>(d_);
    const uint8_t* group_of = m_.pair_group.data();
    size_t i = 0;
    size_t nonzero_end = 0;  // every byte from here on lies in a block of zeros
    // Blocks of 32 pair positions (33 bytes). A block of zeros is skipped whole: no anchor is two zero
    // bytes. Otherwise the 32 table tests are folded into one branch, since almost every block of random or
    // compressed data has no candidate at all.
    for (; i + 33 <= len_; i += 32) {
      if ((load64(u + i) | load64(u + i + 8) | load64(u + i + 16) | load64(u + i + 24)) == 0 &&
          u[i + 32] == 0)
        continue;
      nonzero_end = i + 33;
      uint32_t a0 = 0, a1 = 0;
#pragma GCC unroll 16
      for (size_t j = 0; j < 32; j += 2) {
        a0 |= group_of[pair_key(u + i + j)];
        a1 |= group_of[pair_key(u + i + j + 1)];
      }
      if ((a0 | a1) == 0) continue;
      for (size_t j = 0; j < 32; ++j) {
        const uint8_t g = group_of[pair_key(u + i + j)];
        if (g != 0) on_anchor(i + j, g);
      }
    }
    for (size_t t = len_; t > i; --t)
      if (u[t - 1] != 0) {
        nonzero_end = std::max(nonzero_end, t);
        break;
      }
    for (; i + 1 < len_; ++i) {
      const uint8_t g = group_of[pair_key(u + i)];
      if (g != 0) on_anchor(i, g);
    }
    footers_.set_zeros_from(nonzero_end);
    for (size_t id = 0; id < m_.footer_count && id < SignatureMatcher::kMaxFooters; ++id)
      if (m_.footer_anchored[id]) footers_.set_last(int(id), footer_last_[id]);
    if (zip_end_id_ >= 0) footers_.set_all(zip_end_id_, std::move(zip_ends_at_));
    if (pdf_end_id_ >= 0) footers_.set_all(pdf_end_id_, std::move(pdf_ends_at_));
    // Sizes are found once the scan has seen every footer of the range.
    bool dropped = false;
    for (size_t k = first_; k < out_.size(); ++k) {
      size_hit(out_[k]);
      dropped = dropped || out_[k].dropped;
    }
    if (dropped)
      out_.erase(std::remove_if(out_.begin() + std::ptrdiff_t(first_), out_.end(),
                                [](const Found& f) { return f.dropped; }),
                 out_.end());
  }

 private:
  // The row a carve that sees the bytes up to `view_end` and allows no file start before the device offset
  // `floor` uses at position h: the first row of the byte's list whose header fits and matches, kNoRow, or
  // kPending when `pending` is allowed and a row tried earlier runs past `view_end` matching so far.
  int evaluate(size_t h, size_t view_end, uint64_t floor, bool pending) const {
    const auto& list = m_.rows_by_byte[uint8_t(d_[h])];
    const uint64_t p = base_ + h;
    for (uint8_t q = 0; q < list.count; ++q) {
      const uint16_t row = list.rows[q];
      const auto& e = SIGNATURE_TABLE[row];
      if (is_far_header(e)) {
        if (p < e.header_offset + m_.range_start) continue;
      } else if (p < e.header_offset + floor) {
        continue;
      }
      const size_t hl = e.header.size();
      // A frame walk begins with the ID3v2 tag's size: a read buffer leaves a tag header it cannot see
      // whole to the seam, which carries enough bytes of the next buffer for it.
      const size_t need = pending && e.size_rule == SizeRule::Mp3Frames ? kId3HeaderSize : hl;
      if (h + need <= view_end) {
        if (std::memcmp(d_ + h, e.header.data(), hl) == 0) return row;
      } else if (pending && h < view_end &&
                 std::memcmp(d_ + h, e.header.data(), std::min(hl, view_end - h)) == 0) {
        return kPending;
      }
    }
    return kNoRow;
  }

  void on_anchor(size_t x, uint8_t g) {
    const auto& group = m_.groups[g - 1u];
    for (uint8_t a = 0; a < group.count; ++a) {
      const auto& anc = group.anchors[a];
      if (anc.footer != 0) {
        const std::string_view pat = m_.footer_bytes[anc.footer - 1u];
        if (x + pat.size() <= len_ && std::memcmp(d_ + x, pat.data(), pat.size()) == 0) {
          footer_last_[anc.footer - 1u] = x;  // the scan runs forwards: the last one seen is the last
          if (int(anc.footer - 1u) == zip_end_id_) zip_ends_at_.push_back(x);
          if (int(anc.footer - 1u) == pdf_end_id_) pdf_ends_at_.push_back(x);
        }
        continue;
      }
      if (x < anc.at) continue;
      const size_t h = x - anc.at;
      // Each row has one anchor, so the winner at h is reported exactly once: from its own anchor.
      const int w = evaluate(h, len_, base_, mode_.kind == Mode::PassBuffer);
      if (w != int(anc.row)) continue;
      const auto& e = SIGNATURE_TABLE[anc.row];
      if (mode_.kind == Mode::Seam && !seam_open(h, e)) continue;
      // A file start near the end of a read buffer that a header running past the end could still claim is
      // left to the seam, where every header that can claim it is seen: the hits of that start are decided
      // together there, as one range over both buffers decides them.
      if (mode_.kind == Mode::PassBuffer && !is_far_header(e) && h - e.header_offset + tail_len() >= len_ &&
          start_open(h - e.header_offset, len_, base_))
        continue;
      add_hit(anc.row, h);
    }
  }

  // The bytes of a read buffer that the seam after it sees.
  size_t tail_len() const { return size_t(std::min<uint64_t>(len_, m_.header_extent - 1)); }

  // Whether the buffer before the seam left the hit of row e whose header is at h to the seam. A far header
  // is decided at its own position: by the buffer before the seam unless it runs past it, and always by
  // the buffer after it. A near one by its start: one that buffer left open.
  bool seam_open(size_t h, const SignatureEntry& e) const {
    const uint64_t p = base_ + h;
    const size_t seam = size_t(mode_.seam - base_);
    if (is_far_header(e)) return p < mode_.seam && evaluate(h, seam, mode_.prev_start, true) < 0;
    const uint64_t start = p - e.header_offset;
    return start < mode_.seam && start_open(h - e.header_offset, seam, mode_.prev_start);
  }

  // Whether a carve that sees the bytes up to `view_end` (with file starts from the device offset `floor`)
  // cannot tell every header that gives a file start at position s: one lies at or beyond the end, or one
  // that a row tried earlier at its position still runs past the end.
  bool start_open(size_t s, size_t view_end, uint64_t floor) const {
    for (uint8_t i = 0; i < m_.near_offset_count; ++i) {
      const uint8_t o = m_.near_offsets[i];
      const size_t q = s + o;
      if (q >= view_end) return true;
      if (evaluate(q, view_end, floor, true) != kPending) continue;
      const auto& list = m_.rows_by_byte[uint8_t(d_[q])];
      for (uint8_t r = 0; r < list.count; ++r) {
        const auto& e = SIGNATURE_TABLE[list.rows[r]];
        if (e.header_offset != o || is_far_header(e)) continue;
        if (std::memcmp(d_ + q, e.header.data(), std::min(e.header.size(), view_end - q)) == 0) return true;
      }
    }
    return false;
  }

  void add_hit(uint16_t row, size_t h) {
    const auto& e = SIGNATURE_TABLE[row];
    CarvedHit hit;
    hit.ext = e.ext;
    hit.name = e.name;
    hit.category = e.category;
    hit.row = row;
    hit.start = base_ + h - e.header_offset;
    hit.aligned = hit.start % m_.alignment == 0;
    Found f;
    f.hit = hit;
    f.pos = base_ + h;
    f.rank = m_.byte_rank[uint8_t(d_[h])];
    out_.push_back(std::move(f));
  }

  void size_hit(Found& f) {
    const auto& e = SIGNATURE_TABLE[f.hit.row];
    const size_t h = size_t(f.pos - base_);
    // Bytes from the file's first byte to the end of the range; for a far header the start may lie
    // before the range.
    const uint64_t rest = uint64_t(len_ - h) + e.header_offset;
    if (h >= e.header_offset) {
      const size_t s = h - size_t(e.header_offset);
      if (!start_may_be_file(f.hit.row, std::span<const std::byte>(d_ + s, len_ - s))) {
        f.dropped = true;
        return;
      }
      size_for(f.hit.row, s, f);
    } else if (e.size_rule == SizeRule::IsoVolume && h >= 1 &&
               (f.hit.size = iso_size(std::span<const std::byte>(d_ + h - 1, len_ - h + 1), e.max_size)) !=
                   0) {
      // The volume descriptor gives the image's size although the image began in an earlier buffer.
      f.hit.size_source = SizeSource::Header;
    } else {
      f.hit.size = std::min(rest, e.max_size);
      f.hit.size_source = SizeSource::Capped;
    }
    f.hit.confidence = carve_confidence(e.header.size(), f.hit.aligned, f.hit.size_source);
  }

  // A read buffer's footer search that reached the buffer's end below the maximum size goes on in the
  // buffers after it; so does one of a seam, from the buffer after the seam.
  void leave_open(Found& f, Pending::State state) const {
    if (mode_.kind == Mode::PassBuffer) {
      f.wait = base_ + len_;
    } else if (mode_.kind == Mode::Seam && (state == Pending::SeekFooter || state == Pending::Mp3Walk)) {
      f.wait = mode_.seam;
    } else {
      return;
    }
    f.pending = true;
    f.state = state;
    const size_t end = size_t(f.wait - base_);
    f.tail_len = uint8_t(std::min<size_t>(end, f.tail.size()));
    std::memcpy(f.tail.data(), d_ + end - f.tail_len, f.tail_len);
  }

  void size_for(uint16_t row, size_t s, Found& found) {
    CarvedHit& hit = found.hit;
    const auto& e = SIGNATURE_TABLE[row];
    const std::span<const std::byte> file(d_ + s, len_ - s);
    uint64_t size = 0;
    bool walk_open = false;
    switch (e.size_rule) {
      case SizeRule::Mp3Frames: {
        const uint64_t tag = id3v2_size(file);
        if (tag == 0 || tag > e.max_size) break;
        const uint64_t start = base_ + s;
        const Mp3Step r = walker_.walk(start + tag, 0, start + e.max_size);
        if (r.done) {
          size = within(r.pos - start, e.max_size);
        } else {
          walk_open = true;
          found.next = r.pos;
          found.frames = r.frames;
        }
        break;
      }
      case SizeRule::FooterOrCap:
        break;
      default:
        if (is_walk_rule(e.size_rule)) {
          size = walk_here(e, s, found);
          if (found.drop) return;
        } else {
          size = header_rule_size(e.size_rule, file, e.max_size);
          if (size == 0) header_read_on(e, s, found);
        }
        break;
    }
    if (size != 0) {
      hit.size = size;
      hit.size_source = SizeSource::Header;
      return;
    }
    const uint64_t w = std::min<uint64_t>(file.size(), e.max_size);
    hit.size = w;
    hit.size_source = SizeSource::Capped;
    if (walk_open) {
      if (file.size() < e.max_size) leave_open(found, Pending::Mp3Walk);
      return;
    }
    if (!e.has_footer()) return;  // a walk goes on in the buffers that follow
    // The window was cut by the end of the range, not by the maximum size.
    const bool cut = file.size() < e.max_size;
    // An archive's own end record names it: the first one that does ends it, with its comment, whatever
    // archives follow in the window. Without one (a prefixed or damaged archive) the last footer decides.
    if (ends_with_zip_end(e) && w >= e.header.size() + kZipEnd.size())
      if (const ZipEnd* z =
              footers_.zip_end_for(m_.footer_id[row], int64_t(s), s + e.header.size(), s + size_t(w));
          z != nullptr && z->at - s + z->extent <= e.max_size) {
        hit.size = z->at - s + z->extent;
        hit.size_source = SizeSource::Header;
        return;
      }
    // A PDF ends at the last "%%EOF" whose "startxref" points at its own cross-reference section, before the
    // first footer of another file; where none tells, the last footer decides.
    size_t f = kNone;
    if (ends_with_pdf_end(e) && w >= e.header.size() + kPdfEnd.size())
      f = footers_.pdf_end_for(m_.footer_id[row], int64_t(s), s + e.header.size(), s + size_t(w), true).at;
    if (f == kNone && w >= e.footer.size())
      f = footers_.last_in(m_.footer_id[row], e.footer, s, s + size_t(w));
    if (f == kNone || f - s < e.header.size()) {
      // The search goes on in the buffers that follow, up to the row's reach; a walk goes on instead.
      if (!found.walk && file.size() < e.footer_search_reach()) leave_open(found, Pending::SeekFooter);
      return;
    }
    // A footer found before the end of the range is kept, although a later one may lie beyond it: going on
    // would swap an exact end for the footer of whatever file comes next (a ZIP would then open as the
    // archive after it). A walk that goes on keeps it as the size it falls back to.
    hit.size = (f - s) + std::max<uint64_t>(e.footer.size(), e.footer_extent);
    hit.size_source = SizeSource::Footer;
    if (found.walk || !e.footer_line_end || hit.size >= e.max_size) return;
    const size_t after = f + e.footer.size();
    const LineEnd le = line_end_at(d_ + after, len_ - after);
    hit.size += std::min<uint64_t>(le.take, e.max_size - hit.size);
    if (le.open && cut && hit.size < e.max_size)
      leave_open(found, le.after_cr ? Pending::LineEndAfterCr : Pending::LineEnd);
  }

  // Walks the file at range position s over the range; its size when the walk ends in it. A walk that needs
  // bytes past the range goes on from the buffers of a pass; in a range alone the present rules decide.
  uint64_t walk_here(const SignatureEntry& e, size_t s, Found& found) {
    if (e.size_rule == SizeRule::GzipStream && !gzip_walk_available()) return 0;
    const uint64_t start = base_ + s;
    auto w = std::make_shared<Walk>(walk_begin(e.size_rule, start, start + e.max_size));
    const WalkView v{0, nullptr, 0, base_, d_, len_};
    const WalkResult r = walk_run(*w, v);
    if (r.kind == WalkResult::Done) return r.at - start;
    if (r.kind == WalkResult::Drop) found.drop = true;
    // A range alone, or a seam no buffer follows, has no bytes after it: its boxes are summed as far as they
    // reach, as before the walk.
    const bool alone =
        mode_.kind == Mode::Standalone || (mode_.kind == Mode::Seam && base_ + len_ <= mode_.seam);
    if (r.kind == WalkResult::Need && alone && e.size_rule == SizeRule::BoxWalk)
      return box_walk_size(std::span<const std::byte>(d_ + s, len_ - s), e.max_size);
    if (r.kind == WalkResult::Need && mode_.kind != Mode::Standalone && r.at + r.n <= w->limit) {
      walk_carry(*w, r, v);
      found.walk = std::move(w);
    }
    return 0;
  }

  // A header rule that could not decide because the range ends before the bytes it reads goes on from the
  // buffers of a pass, as a walk over the file's first bytes.
  void header_read_on(const SignatureEntry& e, size_t s, Found& found) {
    const uint64_t start = base_ + s;
    if (mode_.kind == Mode::Standalone || (mode_.kind == Mode::Seam && base_ + len_ <= mode_.seam) ||
        e.size_rule == SizeRule::IsoVolume ||
        (len_ - s >= std::min(kHeaderReach, e.max_size) && e.size_rule != SizeRule::PeSections))
      return;
    auto w = std::make_shared<Walk>(walk_begin(e.size_rule, start, start + e.max_size));
    const WalkView v{0, nullptr, 0, base_, d_, len_};
    const WalkResult r = header_read_run(*w, v);
    if (r.kind != WalkResult::Need) return;
    walk_carry(*w, r, v);
    found.walk = std::move(w);
  }

  const SignatureMatcher& m_;
  uint64_t base_;
  const std::byte* d_;
  size_t len_;
  Mode mode_;
  std::vector<Found>& out_;
  size_t first_;  // the first of out_ that this carve added
  FooterCache own_footers_;
  FooterCache& footers_;
  Mp3Walker own_walker_;
  Mp3Walker& walker_;
  std::array<size_t, SignatureMatcher::kMaxFooters> footer_last_{};
  // The ZIP end record's footer id when the scan lists its every occurrence, else -1.
  int zip_end_id_ = -1;
  std::vector<size_t> zip_ends_at_;
  // The same for a PDF's "%%EOF".
  int pdf_end_id_ = -1;
  std::vector<size_t> pdf_ends_at_;
};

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
  RangeCarver(m, offset - s.before_len, std::span<const std::byte>(joined.data(), n),
              Mode{Mode::Seam, offset, s.before_start}, out)
      .run();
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

// The buffer that begins where pending hits wait: in hand (its bytes and their footer look-ups) or, when it
// came before the buffer in front of it, as the record kept of it.
struct NextBuffer {
  uint64_t offset = 0;
  size_t len = 0;
  const std::byte* data = nullptr;
  FooterCache* cache = nullptr;
  Mp3Walker* walker = nullptr;  // with `data`: the frame walks over it
  const SignatureMatcher::BufferFooters* kept = nullptr;
  const std::byte* head = nullptr;  // at least the first min(len, 8) bytes
  size_t head_len = 0;
  const std::byte* tail = nullptr;  // the last min(len, 4) bytes
  size_t tail_len = 0;
};

// Drops the hits of local headers that an archive's central directory named as its members (they are the
// archive's contents, not files of their own), forgetting each name once it has served.
void drop_zip_members(std::set<uint64_t>& named, std::vector<CarvedHit>& hits) {
  if (named.empty()) return;
  std::erase_if(hits, [&](const CarvedHit& h) {
    if (!ends_with_zip_end(SIGNATURE_TABLE[h.row])) return false;
    const auto it = named.find(h.start);
    if (it == named.end()) return false;
    named.erase(it);
    return true;
  });
}

// The members that the central directories of the archives ending in a buffer (at device offset `offset`)
// name, wherever the archives begin within the scanned range: the local headers there are no files of their
// own, whichever buffer they lie in and whenever it comes.
void zip_members_of_buffer(const SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                           FooterCache& cache, std::vector<uint64_t>& out) {
  for (size_t id = 0; id < m.footer_count; ++id) {
    if (!m.footer_used[id] || m.footer_bytes[id] != kZipEnd) continue;
    for (const ZipEnd& z : cache.zip_ends(int(id))) {
      const int64_t archive = int64_t(offset) + z.start;
      if (archive < int64_t(m.range_start)) continue;
      zip_members_named(m.read_back, bytes.data(), bytes.size(), offset, z, uint64_t(archive), out);
    }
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

// Takes a pending hit through the buffer that begins where it waits. True when the hit is finished; false
// when it waits for the buffer after this one (its tail is updated).
bool advance(const SignatureMatcher& m, Pending& p, const NextBuffer& n) {
  if (p.state == Pending::Mp3Walk) return advance_mp3(p, n);
  const auto& e = SIGNATURE_TABLE[p.hit.row];
  const uint64_t max_size = p.limit - p.hit.start;
  auto take_line_end = [&](LineEnd le) {
    const uint64_t room = max_size > p.hit.size ? max_size - p.hit.size : 0;
    p.hit.size += std::min<uint64_t>(le.take, room);
    if (!le.open || room <= le.take) return true;
    p.state = le.after_cr ? Pending::LineEndAfterCr : Pending::LineEnd;
    return false;
  };
  if (p.state == Pending::LineEnd) return take_line_end(line_end_at(n.head, n.head_len));
  if (p.state == Pending::LineEndAfterCr) return take_line_end(line_end_after_cr(n.head, n.head_len));

  const size_t fl = e.footer.size();
  const uint64_t hl = e.header.size();
  const int id = m.footer_id[p.hit.row];
  // The footer is sought no further than the row's reach; a hit waits only while its reach lies ahead.
  const uint64_t reach = p.hit.start + e.footer_search_reach();
  const size_t hi = size_t(std::min<uint64_t>(n.len, reach - n.offset));
  const size_t lo = p.hit.start + hl > n.offset ? size_t(p.hit.start + hl - n.offset) : 0;
  uint64_t at = std::numeric_limits<uint64_t>::max();  // device offset of the footer
  const std::byte* after = nullptr;
  size_t after_len = 0;
  // A PDF whose first footer here belongs to a file begun in this buffer: its own may be cut by the buffer's
  // start, else the last footer decides as before.
  bool foreign_first = false;
  if (n.data) {
    // The archive's own end record, as in the hit's own buffer.
    if (ends_with_zip_end(e) && lo < hi)
      if (const ZipEnd* z = n.cache->zip_end_for(id, int64_t(p.hit.start) - int64_t(n.offset), lo, hi);
          z != nullptr && n.offset + z->at + z->extent - p.hit.start <= max_size) {
        p.hit.size = n.offset + z->at + z->extent - p.hit.start;
        p.hit.size_source = SizeSource::Header;
        return true;
      }
    // A PDF's own "%%EOF", as in the hit's own buffer; the last footer is another file's once one is.
    size_t f = kNone;
    if (ends_with_pdf_end(e) && lo < hi) {
      const PdfChoice c = n.cache->pdf_end_for(id, int64_t(p.hit.start) - int64_t(n.offset), lo, hi, false);
      f = c.at;
      foreign_first = f == kNone && c.bounded;
    }
    if (f == kNone && !foreign_first && lo < hi) f = n.cache->last_in(id, e.footer, lo, hi);
    if (f != kNone) {
      at = n.offset + f;
      after = n.data + f + fl;
      after_len = n.len - (f + fl);
    }
  } else {
    if (ends_with_zip_end(e))
      for (size_t i = 0; i < n.kept->zip_end_count; ++i) {
        const auto& z = n.kept->zip_ends[i];
        if (z.start != p.hit.start || z.at < lo || z.at + fl > hi) continue;
        if (n.offset + z.at + z.extent - p.hit.start > max_size) break;
        p.hit.size = n.offset + z.at + z.extent - p.hit.start;
        p.hit.size_source = SizeSource::Header;
        return true;
      }
    // A PDF ends before the first "%%EOF" that a file begun in the buffer owns.
    const auto& k = *n.kept;
    if (ends_with_pdf_end(e) && k.pdf_owned != SignatureMatcher::kNoFooter && k.pdf_owned >= lo &&
        k.pdf_owned + fl <= hi) {
      if (k.pdf_before != SignatureMatcher::kNoFooter && k.pdf_before >= lo) {
        at = n.offset + k.pdf_before;
        after = k.pdf_after.data();
        after_len = k.pdf_after_len;
      } else {
        foreign_first = true;
      }
    }
    const uint32_t f = at != std::numeric_limits<uint64_t>::max() || foreign_first
                           ? SignatureMatcher::kNoFooter
                           : n.kept->last[size_t(id)];
    if (f != SignatureMatcher::kNoFooter && f + fl > hi) {
      // The last footer lies past the reach and earlier ones were not kept: capped at the reach, which holds
      // any footer there may be before it.
      p.hit.size = reach - p.hit.start;
      p.hit.size_source = SizeSource::Capped;
      return true;
    }
    if (f != SignatureMatcher::kNoFooter && f >= lo) {
      at = n.offset + f;
      after = n.kept->after[size_t(id)].data();
      after_len = n.kept->after_len[size_t(id)];
    }
  }
  if (at == std::numeric_limits<uint64_t>::max()) {
    // A footer cut by the start of this buffer: it begins in the tail carried from the buffer before.
    std::array<std::byte, 12> joined{};
    const size_t t = p.tail_len;
    const size_t hn = std::min<size_t>(n.head_len, 8);
    std::memcpy(joined.data(), p.tail.data(), t);
    std::memcpy(joined.data() + t, n.head, hn);
    for (size_t i = t; i-- > 0;) {
      if (i + fl <= t || i + fl > t + hn) continue;
      if (std::memcmp(joined.data() + i, e.footer.data(), fl) != 0) continue;
      const uint64_t dev = n.offset - t + i;
      if (dev < p.hit.start + hl || dev + fl > reach) continue;
      at = dev;
      const size_t used = i + fl - t;  // footer bytes inside this buffer
      after = (n.data ? n.data : n.head) + used;
      after_len = (n.data ? n.len : n.head_len) - used;
      break;
    }
  }
  if (at == std::numeric_limits<uint64_t>::max() && foreign_first) {
    // No footer before the foreign one: the last footer, as before.
    const size_t f = n.data ? n.cache->last_in(id, e.footer, lo, hi) : size_t(n.kept->last[size_t(id)]);
    if (n.data && f != kNone) {
      at = n.offset + f;
      after = n.data + f + fl;
      after_len = n.len - (f + fl);
    } else if (!n.data && f != SignatureMatcher::kNoFooter && f >= lo && f + fl <= hi) {
      at = n.offset + f;
      after = n.kept->after[size_t(id)].data();
      after_len = n.kept->after_len[size_t(id)];
    }
  }
  if (at != std::numeric_limits<uint64_t>::max()) {
    p.hit.size = (at - p.hit.start) + std::max<uint64_t>(fl, e.footer_extent);
    p.hit.size_source = SizeSource::Footer;
    if (!e.footer_line_end || p.hit.size >= max_size) return true;
    return take_line_end(line_end_at(after, after_len));
  }
  if (n.offset + n.len >= reach) {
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

// A walk whose bytes never come (past the device's end, or unreadable) ends where its file may end when it
// stands there (after the brace that closes an RTF or the end tag of an XML root, where a line end may
// follow); else the present rules decide.
CarvedHit walk_cut(const SignatureMatcher::WalkHit& wh) {
  CarvedHit hit = wh.hit;
  if (wh.walk->tentative > hit.start) {
    hit.size = wh.walk->tentative - hit.start;
    hit.size_source = SizeSource::Header;
  }
  return walk_fallback(hit);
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
    const WalkResult r = is_walk_rule(w.rule) ? walk_run(w, v) : header_read_run(w, v);
    if (r.kind == WalkResult::Done) {
      wh.hit.size = r.at - wh.hit.start;
      wh.hit.size_source = SizeSource::Header;
      out.push_back(walk_fallback(wh.hit));
      return;
    }
    if (r.kind == WalkResult::Drop) return;
    if (r.kind == WalkResult::Fail || r.at + r.n > w.limit) break;
    const uint64_t wait = walk_carry(w, r, v);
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
        out.push_back(walk_cut(wh));
        return;
      }
      w.read_back += uint32_t(got);
      w.carry_len = 0;
      v = WalkView{0, nullptr, 0, r.at, back.data(), got};
      continue;
    }
    if (in_ranges(m.unreadable, wait)) {
      out.push_back(walk_cut(wh));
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
      out.push_back(walk_fallback(take_walk(m, far).hit));
    }
    return;
  }
  out.push_back(walk_fallback(wh.hit));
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

}  // namespace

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
                                         uint64_t range_start) {
  SignatureMatcher m;
  m.categories.assign(categories.begin(), categories.end());
  m.alignment = std::max<uint32_t>(sector_size, 512);
  m.range_start = range_start;
  m.pair_group.assign(65536, 0);
  m.byte_rank.fill(0xFF);
  m.footer_id.fill(-1);

  uint64_t extent = 0;
  for (size_t i = 0; i < kSignatureCount; ++i) {
    const auto& e = SIGNATURE_TABLE[i];
    const bool selected =
        categories.empty() || std::find(categories.begin(), categories.end(), e.category) != categories.end();
    if (!selected) continue;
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
  }
  m.header_extent = std::max<uint64_t>(extent, 16);
  for (size_t i = 0; i < kSignatureCount; ++i) {
    const auto& e = SIGNATURE_TABLE[i];
    if (e.size_rule == SizeRule::Mp3Frames &&
        (categories.empty() ||
         std::find(categories.begin(), categories.end(), e.category) != categories.end()))
      m.mp3_selected = true;
  }

  // The order rows are tried in at one position, by the registry.
  for (uint16_t row : try_order()) {
    const auto& e = SIGNATURE_TABLE[row];
    const bool selected =
        categories.empty() || std::find(categories.begin(), categories.end(), e.category) != categories.end();
    if (!selected) continue;
    auto& list = m.rows_by_byte[uint8_t(e.header[0])];
    list.rows[list.count++] = row;

    size_t at = 0;
    while (at + 2 < e.header.size() && e.header[at] == '\0' && e.header[at + 1] == '\0') ++at;
    const uint16_t pair = pair_key(e.header.data() + at);
    if (m.pair_group[pair] == 0) {
      m.groups.emplace_back();
      m.pair_group[pair] = uint8_t(m.groups.size());
    }
    auto& g = m.groups[m.pair_group[pair] - 1u];
    g.anchors[g.count++] = SignatureMatcher::Anchor{row, uint8_t(at)};
  }

  // Rows that share footer bytes share one look-up per carve.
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
    if (size_t(m.footer_id[i]) < SignatureMatcher::kMaxFooters &&
        (categories.empty() ||
         std::find(categories.begin(), categories.end(), e.category) != categories.end()))
      m.footer_used[size_t(m.footer_id[i])] = true;
  }
  for (size_t id = 0; id < m.footer_count && id < SignatureMatcher::kMaxFooters; ++id) {
    const std::string_view pat = m.footer_bytes[id];
    if (!m.footer_used[id] || pat.size() < 2) continue;
    const uint16_t pair = pair_key(pat.data());
    if (m.pair_group[pair] == 0) {
      m.groups.emplace_back();
      m.pair_group[pair] = uint8_t(m.groups.size());
    }
    auto& g = m.groups[m.pair_group[pair] - 1u];
    if (g.count == SignatureMatcher::kMaxRowsPerByte) continue;
    g.anchors[g.count++] = SignatureMatcher::Anchor{0, 0, uint8_t(id + 1)};
    m.footer_anchored[id] = true;
  }
  return m;
}

std::vector<CarvedHit> carve_buffer(const SignatureMatcher& m, uint64_t base,
                                    std::span<const std::byte> bytes) {
  std::vector<Found> found;
  FooterCache cache(bytes.data(), bytes.size());
  RangeCarver(m, base, bytes, Mode{}, found, &cache).run();
  std::vector<uint64_t> members;
  zip_members_of_buffer(m, base, bytes, cache, members);
  sort_and_unique(found);
  std::vector<CarvedHit> hits;
  hits.reserve(found.size());
  for (auto& f : found) hits.push_back(f.hit);
  std::set<uint64_t> named(members.begin(), members.end());
  drop_zip_members(named, hits);
  return hits;
}

std::vector<CarvedHit> carve_pass(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes) {
  // NTFS keeps small files inside their master-file-table records, where the last two bytes of every block
  // hold the update sequence number instead of the file's: such records are carved as they were written.
  if (undo_raw_record_fixups(bytes, offset, m.fixed_records)) bytes = m.fixed_records;
  const size_t len = bytes.size();
  if (len == 0) return {};
  const size_t k = size_t(std::min<uint64_t>(len, m.header_extent - 1));

  // Whether the buffer before this one has been carved, and whether a record of its footers is kept (it came
  // before the buffer in front of it). Until this buffer's start is settled so, hits of buffers before it
  // may still reach it, and through it the buffers after it that came early.
  bool before_seen = offset == m.range_start;
  uint32_t before_depth = 0;
  if (auto it = m.seams.find(offset); it != m.seams.end() && it->second.has_before) {
    before_seen = true;
    if (auto kb = m.buffer_footers.find(it->second.before_start);
        kb != m.buffer_footers.end() && kb->second.end == offset)
      before_depth = kb->second.depth;
  }
  const bool settled = before_seen && before_depth == 0;
  const uint32_t depth = before_seen ? before_depth + 1 : 1;

  FooterCache cache(bytes.data(), len);
  Mp3Walker walker(offset, bytes.data(), len);
  std::vector<Found> found;
  RangeCarver(m, offset, bytes, Mode{Mode::PassBuffer}, found, &cache, &walker).run();
  std::vector<uint64_t> members;
  zip_members_of_buffer(m, offset, bytes, cache, members);

  // The seam before this buffer: its head meets the tail of the buffer that ends here.
  {
    auto& s = m.seams[offset];
    std::memcpy(s.after.data(), bytes.data(), k);
    s.after_len = uint8_t(k);
    s.has_after = true;
    m.lost.erase(offset);
    if (s.has_before) {
      carve_seam(m, offset, s, found);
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

  sort_and_unique(found);
  std::vector<CarvedHit> hits;
  hits.reserve(found.size());
  bool late = false;  // hits of earlier buffers are among them
  add_range(m.carved, offset, offset + len);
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
    late = true;
  }

  if (!settled && depth <= SignatureMatcher::kMaxBufferFootersRun && len <= SignatureMatcher::kNoFooter)
    m.buffer_footers[offset] = keep_buffer_footers(m, offset, bytes, cache, depth);

  if (!m.pending.empty()) {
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
    late = late || hits.size() > before;
  }
  // Once this buffer's start is settled nothing can reach the early buffers after it any more.
  if (settled) {
    uint64_t at = offset + len;
    for (auto kb = m.buffer_footers.find(at); kb != m.buffer_footers.end(); kb = m.buffer_footers.find(at)) {
      at = kb->second.end;
      m.buffer_footers.erase(kb);
    }
  }
  prune_far(m.buffer_footers, SignatureMatcher::kMaxBufferFooters, offset);

  m.zip_members.insert(members.begin(), members.end());
  while (m.zip_members.size() > SignatureMatcher::kMaxZipMembers) m.zip_members.erase(m.zip_members.begin());
  drop_zip_members(m.zip_members, hits);

  if (late)
    std::stable_sort(hits.begin(), hits.end(),
                     [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
  return hits;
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
    hits.push_back(walk_cut(take_walk(m, it)));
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
  std::stable_sort(hits.begin(), hits.end(),
                   [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
  return hits;
}

std::vector<CarvedHit> carve_finish(SignatureMatcher& m) {
  std::vector<Found> found;
  for (const auto& [at, s] : m.seams) carve_seam_alone(m, at, s, found);
  m.seams.clear();
  sort_and_unique(found);
  std::vector<CarvedHit> hits;
  hits.reserve(found.size() + m.pending.size());
  for (const auto& f : found) hits.push_back(f.pending ? finished_as_seen(pending_of(f), f.wait) : f.hit);
  for (const auto& [wait, p] : m.pending) hits.push_back(finished_as_seen(p, wait));
  m.pending.clear();
  for (const auto& [wait, wh] : m.walks) hits.push_back(walk_cut(wh));
  m.walks.clear();
  m.gzip_walks = 0;
  m.byte_walks = 0;
  m.carved.clear();
  m.unreadable.clear();
  m.buffer_footers.clear();
  m.lost.clear();
  drop_zip_members(m.zip_members, hits);
  m.zip_members.clear();
  std::stable_sort(hits.begin(), hits.end(),
                   [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
  return hits;
}

}  // namespace velmora
