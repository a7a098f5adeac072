// The signature pass against one buffer over the same bytes: an image cut into read buffers at random places,
// fed in a random order with some buffers lost (told to the carver as a hole or not), must give the hits that
// one buffer over each stretch of buffers that were read gives. Shared by the fuzz target and the regression
// cases of the carver's tests.
//
// Input: byte 0 chooses how the image is cut, whether buffers are lost, the categories and the device offset;
// bytes 1 to 8 seed the random choices; the rest is the image (at most kMaxImage bytes are used).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "scan/carver.h"
#include "scan/formats/sevenzip.h"
#include "scan/formats/zip.h"
#include "scan/size_rules.h"
#include "util/crc32.h"

namespace velmora::test {

struct CarveCase {
  std::vector<std::byte> image;
  uint64_t base = 0;                              // device offset of the image's first byte
  std::vector<FileCategory> categories;           // empty: all
  std::vector<std::pair<size_t, size_t>> pieces;  // read buffers: offset in the image, length
  std::vector<size_t> order;                      // the order in which the buffers come
  std::vector<uint8_t> fate;                      // per buffer: 0 read, 1 lost and told, 2 lost unnoticed
};

constexpr size_t kMaxImage = 48 * 1024;
constexpr size_t kMinPiece = 16;  // a seam joins two buffers: each holds the carried bytes at least
constexpr size_t kMaxPieces = 48;

inline CarveCase decode_carve_case(const uint8_t* data, size_t size) {
  CarveCase c;
  if (size < 9) return c;
  const uint8_t flags = data[0];
  uint64_t s = 0;
  std::memcpy(&s, data + 1, 8);
  auto next = [&s] {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const size_t n = std::min(size - 9, kMaxImage);
  c.image.resize(n);
  if (n > 0) std::memcpy(c.image.data(), data + 9, n);
  if (flags & 0x10) c.base = (uint64_t(1) << 20) + (next() % 4096);
  if (flags & 0x08)
    for (uint8_t k = 0; k < 8; ++k)
      if (next() & 1) c.categories.push_back(FileCategory(k));
  if (n == 0) return c;

  std::vector<size_t> cuts;
  switch (flags & 3) {
    case 0:  // many cuts anywhere
      for (size_t k = next() % kMaxPieces; k > 0; --k) cuts.push_back(next() % n);
      break;
    case 1:  // a few
      for (size_t k = next() % 4; k > 0; --k) cuts.push_back(next() % n);
      break;
    case 2:  // sector-sized buffers, as the reader gives them
      if (n > 512)
        for (size_t k = next() % kMaxPieces; k > 0; --k) cuts.push_back((next() % (n / 512)) * 512);
      break;
    default:  // one buffer
      break;
  }
  std::sort(cuts.begin(), cuts.end());
  size_t at = 0;
  for (size_t cut : cuts) {
    if (cut < at + kMinPiece || cut + kMinPiece > n) continue;
    c.pieces.emplace_back(at, cut - at);
    at = cut;
  }
  c.pieces.emplace_back(at, n - at);
  for (size_t i = 0; i < c.pieces.size(); ++i) c.order.push_back(i);
  for (size_t i = c.order.size(); i > 1; --i) std::swap(c.order[i - 1], c.order[next() % i]);
  c.fate.assign(c.pieces.size(), 0);
  if (flags & 0x04)
    for (auto& f : c.fate) {
      const uint64_t r = next() % 8;
      f = r == 0 ? 1 : r == 1 ? 2 : 0;
    }
  return c;
}

// "" when the pass agrees with one buffer over each stretch of buffers read, else what differs.
inline std::string check_carve_case(const CarveCase& c) {
  if (c.image.empty()) return {};
  const auto m0 = build_signature_matcher(512, c.categories, c.base, c.base + c.image.size());
  const auto bytes = [&](size_t off, size_t len) {
    return std::span<const std::byte>(c.image.data() + off, len);
  };
  auto describe = [](const char* what, uint64_t start, const std::string& more = {}) {
    return std::string(what) + " at " + std::to_string(start) + more;
  };

  // The pass. Walks read back bytes of buffers carved before, as the scan job lets them: any byte of the
  // stretch of buffers that are read, never one of a lost buffer.
  SignatureMatcher m = m0;
  m.read_back = [&](uint64_t offset, std::span<std::byte> out) -> size_t {
    if (offset < c.base) return 0;
    size_t n = 0;
    for (size_t i = 0; i < c.pieces.size() && n < out.size(); ++i) {
      const auto [off, len] = c.pieces[i];
      const uint64_t from = c.base + off, to = from + len;
      const uint64_t at = offset + n;
      if (at < from || at >= to) continue;
      if (c.fate[i] != 0) break;
      const size_t k = size_t(std::min<uint64_t>(to - at, out.size() - n));
      std::memcpy(out.data() + n, c.image.data() + (at - c.base), k);
      n += k;
    }
    return n;
  };
  std::vector<CarvedHit> pass;
  auto take = [&](const std::vector<CarvedHit>& hits) -> bool {
    for (size_t i = 1; i < hits.size(); ++i)
      if (hits[i].start < hits[i - 1].start) return false;
    pass.insert(pass.end(), hits.begin(), hits.end());
    return true;
  };
  for (size_t i : c.order) {
    const auto [off, len] = c.pieces[i];
    bool sorted = true;
    if (c.fate[i] == 0) sorted = take(carve_pass(m, c.base + off, bytes(off, len)));
    if (c.fate[i] == 1) sorted = take(carve_gap(m, c.base + off, len));
    if (!sorted) return describe("hits out of order after buffer", c.base + off);
  }
  // A hole that was told is carved at once: with every lost buffer told, only the files that reach the end of
  // the image wait for the end of the pass.
  const auto at_end = carve_finish(m);
  if (std::none_of(c.fate.begin(), c.fate.end(), [](uint8_t f) { return f == 2; })) {
    size_t last = c.pieces.size();
    while (last > 0 && c.fate[last - 1] == 0) --last;
    const uint64_t tail_from = last == c.pieces.size() ? UINT64_MAX : c.base + c.pieces[last].first;
    for (const auto& h : at_end)
      // A size walk that jumps past a hole to bytes after the image ends at once: they never come.
      if (h.start < tail_from && !is_far_header(SIGNATURE_TABLE[h.row]))
        return describe("handed back only at the end", h.start);
  }
  if (!take(at_end)) return "hits out of order at the end";
  if (!m.pending.empty() || !m.seams.empty() || !m.buffer_footers.empty() || !m.lost.empty())
    return "state left after the end";

  // One buffer over each stretch of consecutive buffers that were read; the piece each byte lies in.
  std::vector<CarvedHit> whole;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> piece_of;  // piece end -> (piece start, stretch end)
  std::map<uint64_t, uint64_t> stretches;                      // stretch end -> stretch start
  for (size_t i = 0; i < c.pieces.size();) {
    if (c.fate[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < c.pieces.size() && c.fate[j + 1] == 0) ++j;
    const size_t off = c.pieces[i].first, end = c.pieces[j].first + c.pieces[j].second;
    const auto hits = carve_buffer(m0, c.base + off, bytes(off, end - off));
    whole.insert(whole.end(), hits.begin(), hits.end());
    for (size_t k = i; k <= j; ++k)
      piece_of[c.base + c.pieces[k].first + c.pieces[k].second] = {c.base + c.pieces[k].first, c.base + end};
    stretches[c.base + end] = c.base + off;
    i = j + 1;
  }
  // An archive whose start header gives its size holds the hits inside it, also where the bytes between lie
  // in a buffer that could not be read: one buffer over a later stretch cannot see it, the pass does. So does
  // such an archive inside another, which one buffer drops as content: the bytes after each are carved again
  // to find them.
  // Only an archive whose next header lies in buffers that were read, with the CRC its start header gives,
  // holds them.
  const auto read_at = [&](uint64_t from, uint64_t n) {
    if (from < c.base || from - c.base > c.image.size() || n > c.image.size() - (from - c.base)) return false;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const uint64_t p = c.base + c.pieces[i].first, q = p + c.pieces[i].second;
      if (c.fate[i] != 0 && p < from + n && q > from) return false;
    }
    return true;
  };
  const auto confirmed = [&](const CarvedHit& h) {
    if (!read_at(h.start, 32)) return false;
    const auto end = sevenzip_end(bytes(size_t(h.start - c.base), 32));
    if (!end || end->at > h.size || end->size > h.size - end->at) return false;
    if (end->size == 0) return true;
    return end->size <= SignatureMatcher::kMaxNextHeader && read_at(h.start + end->at, end->size) &&
           crc32(bytes(size_t(h.start + end->at - c.base), size_t(end->size))) == end->crc;
  };
  std::map<uint64_t, uint64_t> containers;
  std::vector<std::pair<uint64_t, uint64_t>> inside;  // a container's start and its stretch's end
  const auto note = [&](const CarvedHit& h, uint64_t stretch_end) {
    if (!sized_container(h) || containers.count(h.start) || !confirmed(h)) return;
    containers[h.start] = h.start + h.size;
    inside.emplace_back(h.start, stretch_end);
  };
  for (const auto& h : whole) note(h, stretches.upper_bound(h.start)->first);
  while (!inside.empty()) {
    const auto [from, end] = inside.back();
    inside.pop_back();
    if (from + 1 >= end) continue;
    for (const auto& h : carve_buffer(m0, from + 1, bytes(size_t(from + 1 - c.base), size_t(end - from - 1))))
      note(h, end);
  }
  std::erase_if(whole, [&](const CarvedHit& h) {
    return std::any_of(containers.begin(), containers.lower_bound(h.start),
                       [&](const auto& k) { return k.second > h.start; });
  });
  // A ZIP's footer is the last end record of the first buffer that holds one, and one buffer's is the last of
  // the stretch: a central directory further on may name its local header as another archive's member, which
  // one buffer sees and the pass does not. The pass then lists what one buffer over the bytes up to the ZIP's
  // end lists.
  for (const auto& p : pass) {
    if (!ends_with_zip_end(SIGNATURE_TABLE[p.row]) ||
        std::any_of(whole.begin(), whole.end(), [&](const CarvedHit& w) { return w.start == p.start; }))
      continue;
    const auto st = stretches.upper_bound(p.start);
    if (st == stretches.end() || st->second > p.start) continue;
    const uint64_t to = std::min(st->first, p.start + p.size);
    for (const auto& h :
         carve_buffer(m0, st->second, bytes(size_t(st->second - c.base), size_t(to - st->second))))
      if (h.start == p.start && h.row == p.row) whole.push_back(h);
  }

  // The rows of each start. A far header (a volume descriptor 32 KiB into an image) and a header at the
  // file's start lie in different buffers, which cannot see each other's hits: both are reported.
  std::map<uint64_t, std::vector<const CarvedHit*>> by_pass, by_whole;
  for (const auto& h : pass) by_pass[h.start].push_back(&h);
  for (const auto& h : whole) by_whole[h.start].push_back(&h);
  auto rows = [](const std::vector<const CarvedHit*>& v) {
    std::vector<uint16_t> r;
    for (const auto* h : v) r.push_back(h->row);
    std::sort(r.begin(), r.end());
    return r;
  };
  for (const auto& [start, hits] : by_pass) {
    auto pr = rows(hits);
    if (std::adjacent_find(pr.begin(), pr.end()) != pr.end()) return describe("the same hit twice", start);
    const auto it = by_whole.find(start);
    const auto wr = it == by_whole.end() ? std::vector<uint16_t>{} : rows(it->second);
    if (pr == wr) continue;
    const bool far =
        std::any_of(pr.begin(), pr.end(), [](uint16_t r) { return is_far_header(SIGNATURE_TABLE[r]); });
    const bool within = std::includes(pr.begin(), pr.end(), wr.begin(), wr.end());
    if (!(far && within && pr.size() == wr.size() + 1))
      return describe("rows differ", start,
                      ": pass " + std::to_string(pr.size()) + " first row " + std::to_string(pr[0]) +
                          ", one buffer " + std::to_string(wr.size()) +
                          (wr.empty() ? "" : " first row " + std::to_string(wr[0])));
  }
  for (const auto& [start, hits] : by_whole)
    if (!by_pass.count(start))
      return describe("missing from the pass", start, " row " + std::to_string(hits[0]->row));

  // Sizes, where the pass must see what one buffer sees: a size from the header or a footer that one buffer
  // finds well inside the read buffer the file starts in (so that no seam and no later buffer is involved),
  // and a file without a size rule that one buffer capped is capped by the pass too, at no more bytes. Past a
  // few thousand waiting files the pass finishes the oldest early, so sizes are left alone there.
  size_t waiting = 0;
  for (const auto& h : whole) {
    const auto& e = SIGNATURE_TABLE[h.row];
    waiting += e.has_footer() || e.size_rule == SizeRule::Mp3Frames;
  }
  if (waiting >= SignatureMatcher::kMaxPendingHits / 2) return {};
  for (const auto& w : whole) {
    const CarvedHit* p = nullptr;
    for (const auto* h : by_pass[w.start])
      if (h->row == w.row) p = h;
    const auto& e = SIGNATURE_TABLE[w.row];
    if (!p || is_far_header(e)) continue;
    const auto piece = piece_of.upper_bound(w.start);
    if (piece == piece_of.end()) continue;
    const uint64_t piece_end = piece->first;
    if (w.size_source != SizeSource::Capped && w.start + w.size + 16 <= piece_end) {
      if (p->size != w.size || p->size_source != w.size_source || p->confidence != w.confidence)
        return describe("size differs", w.start,
                        ": pass " + std::to_string(p->size) + " " +
                            std::string(size_source_text(p->size_source)) + ", one buffer " +
                            std::to_string(w.size) + " " + std::string(size_source_text(w.size_source)));
    }
    // A frame walk goes on through the buffers after the file's own, in whatever order they come. Into a
    // buffer that came before the one in front of it, it follows the frame chains kept of that buffer's
    // lead; where it lands on a frame no kept chain holds, the file is capped at what was walked.
    const bool cut_short = p->size_source == SizeSource::Capped && p->size <= w.size;
    if (e.size_rule == SizeRule::Mp3Frames && w.size_source == SizeSource::Header && !cut_short &&
        w.start + w.size + 4 <= piece->second.second &&
        (p->size != w.size || p->size_source != w.size_source))
      return describe("frame walk differs", w.start,
                      ": pass " + std::to_string(p->size) + " " +
                          std::string(size_source_text(p->size_source)) + ", one buffer " +
                          std::to_string(w.size));
    if (w.size_source == SizeSource::Capped && e.size_rule == SizeRule::FooterOrCap &&
        (p->size_source != SizeSource::Capped || p->size > w.size))
      return describe("capped size differs", w.start,
                      ": pass " + std::to_string(p->size) + " " +
                          std::string(size_source_text(p->size_source)) + ", one buffer " +
                          std::to_string(w.size));
  }
  return {};
}

}  // namespace velmora::test
