// The pieces of the carver's pass shared by its files (carver.cpp: the pass; carve_range.cpp: the carve of
// one range; carve_waiting.cpp: hits and walks that wait for the buffers after their own). Not for use
// outside them.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "scan/carver.h"
#include "scan/formats/mp3.h"
#include "scan/formats/pdf.h"
#include "scan/formats/zip.h"

namespace velmora::carve_parts {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
// The most of a file's first bytes that a rule read from them is given once they run past its read buffer.
constexpr uint64_t kHeaderReach = 4096;
// The most of a file's first bytes that a start check gathers across buffers, and the longest piece further
// in that it may ask for.
constexpr size_t kCheckReach = 4096;
constexpr uint32_t kMaxCheckPiece = 65536;

// Two bytes as a table index; the matcher builds its table with the same function.
inline uint16_t pair_key(const void* p) {
  uint16_t k;
  std::memcpy(&k, p, 2);
  return k;
}

// Last position of `pat` in data[0, len), or kNone. Eight candidate positions are tested at a time for the
// pattern's first byte (a word with a zero byte where data ^ first is zero), from the end backwards.
size_t reverse_find(const std::byte* data, size_t len, std::string_view pat);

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
LineEnd line_end_at(const std::byte* p, size_t avail);
LineEnd line_end_after_cr(const std::byte* p, size_t avail);

// A rule read from the file's first bytes, over as many of its first kHeaderReach bytes as lie in view one
// after the other (the carried ones, then the range): Done when they decide it, Fail when all of them were in
// view and did not, else Need from the file's start.
WalkResult header_read_run(Walk& w, const WalkView& v);
// The same over the bytes `b` from the file's first byte.
WalkResult header_read_decide(Walk& w, std::span<const std::byte> b);

// Keeps the bytes in view from where the structure a walk needs begins, when they fit its carry; the device
// offset of the first byte it then waits for.
uint64_t walk_carry(Walk& w, const WalkResult& r, const WalkView& v);

// How a range is carved. A standalone range takes the rows as they fit. A read buffer of a pass leaves a
// position to the seam when a row tried before the winner runs past its end with every byte so far
// matching, since the next buffer may complete it. A seam keeps only what neither neighbour reported.
struct Mode {
  enum Kind : uint8_t { Standalone, PassBuffer, Seam } kind = Standalone;
  uint64_t seam = 0;        // device offset of the seam
  uint64_t prev_start = 0;  // device offset of the buffer that ends at the seam
};

// Carves the range `bytes`, whose first byte lies at device offset `base`, in `mode`, appending what it finds
// to `out`. `shared` and `walker` are the footer look-ups and frame walks over a whole read buffer when the
// range is one.
void carve_range(const SignatureMatcher& m, uint64_t base, std::span<const std::byte> bytes, Mode mode,
                 std::vector<Found>& out, FooterCache* shared = nullptr, Mp3Walker* walker = nullptr);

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

// Whether `h` is a ZIP hit at a local header that an archive's central directory named as its member, by an
// end record lying within the hit's own bytes (so that however the buffers were cut and whenever they came,
// the hit saw that record): the archive's content, not a file of its own. The name is forgotten once it has
// served.
bool named_zip_member(std::map<uint64_t, uint64_t>& named, const CarvedHit& h);
// Drops the hits that named_zip_member tells are an archive's contents.
void drop_zip_members(std::map<uint64_t, uint64_t>& named, std::vector<CarvedHit>& hits);
// The members that the central directories of the archives ending in a buffer (at device offset `offset`)
// name, wherever the archives begin within the scanned range, each with the device offset of the end record
// that names it: the local headers there are no files of their own, whichever buffer they lie in and
// whenever it comes.
void zip_members_of_buffer(const SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                           FooterCache& cache, std::vector<std::pair<uint64_t, uint64_t>>& out);
// Notes the ZIP end records that the seams of the buffer [offset, offset + len) cut: a record begun in the
// buffer's last bytes, and one whose signature the seam before the buffer splits (`seam_head`, the bytes
// before it joined to the buffer's first bytes, the seam's device offset lying `seam_at` bytes in).
void note_zip_ends_cut(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes);
void note_zip_ends_cut_by_seam(SignatureMatcher& m, uint64_t seam, std::span<const std::byte> joined,
                               size_t seam_at);
// Reads back the cut end records whose bytes have all been carved and adds the members they name to `out`;
// those with a byte that cannot be read are forgotten.
void read_zip_ends_cut(SignatureMatcher& m, std::vector<std::pair<uint64_t, uint64_t>>& out);
// Adds the names of members to those kept, each with the first end record that names it.
void keep_zip_members(std::map<uint64_t, uint64_t>& named,
                      std::span<const std::pair<uint64_t, uint64_t>> add);
CarvedHit finished(const Pending& p);
// Finished with what was seen: the bytes read contiguously from its start up to `wait`, or its footer.
CarvedHit finished_as_seen(Pending p, uint64_t wait);
// Takes an open frame walk through the buffer that begins where it waits: over its bytes when they are in
// hand, else over the frame chains kept of it.
bool advance_mp3(Pending& p, const NextBuffer& n);
// Takes a pending hit through the buffer that begins where it waits. True when the hit is finished; false
// when it waits for the buffer after this one (its tail is updated).
bool advance(const SignatureMatcher& m, Pending& p, const NextBuffer& n);
// Finishes every hit waiting at `at` with what was seen before it.
void finish_waiting(SignatureMatcher& m, uint64_t at, std::vector<CarvedHit>& done);
// Takes every hit waiting at `n.offset` through that buffer.
void advance_waiting(SignatureMatcher& m, const NextBuffer& n, std::vector<CarvedHit>& done);
bool in_ranges(const std::map<uint64_t, uint64_t>& ranges, uint64_t at);
// Where the buffers carved from `from` on reach without a gap.
uint64_t carved_reach(const SignatureMatcher& m, uint64_t from);
void add_range(std::map<uint64_t, uint64_t>& ranges, uint64_t from, uint64_t to);
// A walk that cannot finish keeps the size the present rules gave its hit.
CarvedHit walk_fallback(CarvedHit hit);
// Whether the walk's file was confirmed: its start check said yes, and its walk reached the structure it
// confirms a file by. A walk that stops before that lists no file.
bool walk_confirmed(const Walk& w);
// A walk that gives up: its hit with the size the present rules gave it, when the file was confirmed.
void give_up_walk(const SignatureMatcher::WalkHit& wh, std::vector<CarvedHit>& out);
// A walk whose bytes never come (past the device's end, or unreadable) ends where its file may end when it
// stands there (after the brace that closes an RTF or the end tag of an XML root, where a line end may
// follow); else the present rules decide. A file not yet confirmed is not listed.
void walk_cut(const SignatureMatcher::WalkHit& wh, std::vector<CarvedHit>& out);
SignatureMatcher::WalkHit take_walk(SignatureMatcher& m,
                                    std::multimap<uint64_t, SignatureMatcher::WalkHit>::iterator it);
// Runs a walk from where it stands over `v` (the buffer in hand, after the walk's carried bytes) and on
// through bytes read back, until it ends, gives up, or waits for a buffer still to come.
void drive_walk(SignatureMatcher& m, SignatureMatcher::WalkHit wh, WalkView v, std::vector<CarvedHit>& out);
WalkView walk_view(const Walk& w, uint64_t at, const std::byte* d, size_t len);
// Takes every walk waiting inside the buffer [offset, offset + len) through it.
void feed_walks(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes,
                std::vector<CarvedHit>& out);
// The frame chains that begin in a buffer's lead, each walked once through the buffer; positions the walk of
// an earlier chain passes through belong to that chain, since every walk from there goes the same way.
void keep_mp3_chains(SignatureMatcher::BufferFooters& k, uint64_t offset, std::span<const std::byte> bytes);
SignatureMatcher::BufferFooters keep_buffer_footers(const SignatureMatcher& m, uint64_t offset,
                                                    std::span<const std::byte> bytes, FooterCache& cache,
                                                    uint32_t depth);
NextBuffer next_from_kept(uint64_t offset, const SignatureMatcher::BufferFooters& k);

}  // namespace velmora::carve_parts
