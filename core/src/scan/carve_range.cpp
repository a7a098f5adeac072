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
#include "scan/formats/start_bytes.h"
#include "scan/size_rules.h"

namespace velmora::carve_parts {

using file_fields::be16;
using file_fields::be32;
using file_fields::le16;
using file_fields::le32;
using file_fields::le64;

inline uint64_t load64(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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
  // that a row tried earlier at its position still runs past the end, or a row that claims the start has a
  // start check that needs bytes past the end (should it say no, another row may take the start).
  bool start_open(size_t s, size_t view_end, uint64_t floor) const {
    for (uint8_t i = 0; i < m_.near_offset_count; ++i) {
      const uint8_t o = m_.near_offsets[i];
      const size_t q = s + o;
      if (q >= view_end) return true;
      const int w = evaluate(q, view_end, floor, true);
      if (w >= 0 && SIGNATURE_TABLE[size_t(w)].header_offset == o && row_has_start_check(size_t(w)) &&
          start_verdict(size_t(w), StartBytes{std::span<const std::byte>(d_ + s, view_end - s)}).kind ==
              StartVerdict::More)
        return true;
      if (w != kPending) continue;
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
      const StartVerdict check =
          start_verdict(f.hit.row, StartBytes{std::span<const std::byte>(d_ + s, len_ - s)});
      if (check.kind == StartVerdict::No) {
        f.dropped = true;
        return;
      }
      // A row waits for the bytes its check needs; a walk that confirms its file judges them itself.
      if (check.kind == StartVerdict::More && !FORMAT_ROWS[f.hit.row].walk_confirms)
        check_on(f.hit.row, s, f);
      else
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
          size = start_bytes::within(r.pos - start, e.max_size);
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

  // Whether no bytes follow the range: a range alone, or a seam no buffer follows.
  bool alone() const {
    return mode_.kind == Mode::Standalone || (mode_.kind == Mode::Seam && base_ + len_ <= mode_.seam);
  }

  // A start whose check needs bytes past the range: it is sized as the bytes in hand allow and waits, as a
  // walk, for the bytes the check needs; once the check confirms it, a size read from its first bytes goes
  // on from there. With nothing after the range it cannot be confirmed, and is no file.
  void check_on(uint16_t row, size_t s, Found& found) {
    const auto& e = SIGNATURE_TABLE[row];
    if (alone()) {
      found.drop = true;
      return;
    }
    const std::span<const std::byte> file(d_ + s, len_ - s);
    const uint64_t start = base_ + s;
    CarvedHit& hit = found.hit;
    const bool read_rule =
        !is_walk_rule(e.size_rule) && format_of_rule(e.size_rule) && format_of_rule(e.size_rule)->start_size;
    const uint64_t size = read_rule ? header_rule_size(e.size_rule, file, e.max_size) : 0;
    hit.size = size != 0 ? size : std::min<uint64_t>(file.size(), e.max_size);
    hit.size_source = size != 0 ? SizeSource::Header : SizeSource::Capped;
    auto w = std::make_shared<Walk>(walk_begin(e.size_rule, start, start + e.max_size));
    w->check = std::make_shared<StartGather>();
    w->check->row = row;
    w->check->size_after = read_rule && size == 0;
    w->check->head.assign(file.begin(), file.begin() + std::ptrdiff_t(std::min(file.size(), kCheckReach)));
    found.walk = std::move(w);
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
    // reach, as before the walk. A walk that had not confirmed its file by then lists none.
    const bool alone = this->alone();
    if (!w->confirmed &&
        (r.kind == WalkResult::Fail || (r.kind == WalkResult::Need && (alone || r.at + r.n > w->limit)))) {
      found.drop = true;
      return 0;
    }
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
    if (alone() || e.size_rule == SizeRule::IsoVolume ||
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

void carve_range(const SignatureMatcher& m, uint64_t base, std::span<const std::byte> bytes, Mode mode,
                 std::vector<Found>& out, FooterCache* shared, Mp3Walker* walker) {
  RangeCarver(m, base, bytes, mode, out, shared, walker).run();
}

}  // namespace velmora::carve_parts
