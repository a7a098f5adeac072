// The size walks over real files made by real tools, each planted at an odd offset so that it spans read
// buffers, carved with the buffers in order, backwards and shuffled, with and without bytes read back.
#include "scan/walks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "carve_feed.h"
#include "scan/carver.h"
#include "scan/formats/rtf.h"
#include "scan/formats/xml.h"
#include "scan/size_rules.h"
#include "scan/walks_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace walks_test;

TEST(SizeWalks, RealFilesAcrossBuffersInAnyOrder) {
  const auto& files = samples();
  if (files.empty()) GTEST_SKIP() << "the sample generator could not run (ImageMagick, ffmpeg, gzip)";
  std::set<std::string> seen;
  bool tiff_le = false, tiff_be = false;
  for (const Sample& s : files) {
    seen.insert(s.format);
    tiff_le = tiff_le || (s.format == "tif" && s.bytes[0] == std::byte('I'));
    tiff_be = tiff_be || (s.format == "tif" && s.bytes[0] == std::byte('M'));
  }
  ASSERT_EQ(seen, kFormats);
  ASSERT_TRUE(tiff_le && tiff_be);
  // Compound files of one FAT sector, of several, and of more than the header's 109 entries name.
  std::set<uint32_t> fat_sectors;
  for (const Sample& s : files)
    if (s.format == "doc") fat_sectors.insert(le32_at(s.bytes, 44));
  ASSERT_TRUE(fat_sectors.count(1) && *fat_sectors.rbegin() > 109) << fat_sectors.size();
  // An M4A and an MP4 whose movie box comes after a media box longer than the largest buffer, as ffmpeg
  // writes them by default: the box the file's length ends with lies in a later buffer.
  for (const char* format : {"m4a", "mp4"}) {
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const Sample& s) {
      const auto boxes = top_boxes(s.bytes);
      return s.format == format && s.bytes.size() > (size_t(64) << 10) && boxes.size() >= 2 &&
             boxes[boxes.size() - 2] == "mdat" && boxes.back() == "moov";
    })) << format;
  }
  // Baseline, progressive (scans with tables between them), an Exif thumbnail's end-of-image marker inside
  // an application segment, and scans cut by restart markers.
  for (const char* kind : {"jpg/photo_", "jpg/progressive_", "jpg/camera_", "jpg/restart_"})
    ASSERT_TRUE(std::any_of(files.begin(), files.end(), [&](const Sample& s) {
      return s.path.rfind(kind, 0) == 0;
    })) << kind;

  for (const size_t buffer : {size_t(64) << 10, size_t(8) << 10}) {
    std::vector<Planted> planted;
    const Bytes image = plant(files, buffer, planted);
    const size_t chunks = image.size() / buffer;
    std::vector<size_t> forward(chunks);
    for (size_t i = 0; i < chunks; ++i) forward[i] = i;
    std::vector<size_t> backward(forward.rbegin(), forward.rend());
    std::vector<size_t> shuffled = forward;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(unsigned(buffer)));
    // Shuffled within runs of buffers fewer than the records the carver keeps of buffers that came early, as
    // readers working side by side deliver them.
    std::vector<size_t> nearby = forward;
    const size_t run = SignatureMatcher::kMaxBufferFooters / 2;
    for (size_t i = 0; i < chunks; i += run)
      std::shuffle(nearby.begin() + i, nearby.begin() + std::min(chunks, i + run), std::mt19937(unsigned(i)));
    const std::vector<std::pair<const char*, std::vector<size_t>>> orders = {
        {"forward", forward}, {"backward", backward}, {"shuffled", shuffled}, {"shuffled nearby", nearby}};
    for (const auto& [order_name, order] : orders) {
      for (const bool read_back : {true, false}) {
        const auto hits = carve(image, buffer, order, read_back);
        for (const Planted& p : planted) {
          const Sample& s = *p.sample;
          const std::string what = s.path + " (" + std::to_string(s.bytes.size()) + " bytes) at " +
                                   std::to_string(p.start) + ", buffers of " + std::to_string(buffer) + ", " +
                                   order_name + (read_back ? ", read back" : ", no read back");
          auto h =
              std::find_if(hits.begin(), hits.end(), [&](const CarvedHit& c) { return c.start == p.start; });
          if (h == hits.end() && unconfirmable_without_read_back(s, p.start, buffer, order_name, read_back))
            continue;
          ASSERT_NE(h, hits.end()) << what;
          ASSERT_EQ(
              std::count_if(hits.begin(), hits.end(), [&](const CarvedHit& c) { return c.start == p.start; }),
              1)
              << what;
          EXPECT_EQ(h->ext, carved_ext(s.format)) << what;
          // With the bytes read back every order sizes the file; without them, in order, nothing the walk
          // needs lies behind it. A size from the walk is always the file's own.
          if ((read_back || order_name == std::string("forward")) &&
              !carver_cannot_yet_size(s, p.start, buffer, order_name, chunks, read_back)) {
            EXPECT_EQ(h->size, s.bytes.size()) << what;
            EXPECT_EQ(h->size_source, size_source_of(s.format)) << what;
          } else if (h->size_source == size_source_of(s.format)) {
            EXPECT_EQ(h->size, s.bytes.size()) << what;
          }
        }
      }
    }
  }
}

// Two MP4 files from ffmpeg back to back (the second starting where the first ends, at an odd offset), carved
// as one range and in buffers in any order: each is listed whole, and its movie box after the media box is
// not listed as a QuickTime file of its own.
TEST(SizeWalks, BoxesInsideAnMp4AreNotFilesOfTheirOwn) {
  std::vector<const Sample*> mp4;
  for (const Sample& s : samples())
    if (s.format == "mp4" && top_boxes(s.bytes).back() == "moov") mp4.push_back(&s);
  ASSERT_GE(mp4.size(), 2u);
  Bytes image(4096 + 7);
  std::vector<Planted> planted;
  for (const Sample* s : {mp4[0], mp4[1]}) {
    planted.push_back({s, image.size()});
    image.insert(image.end(), s->bytes.begin(), s->bytes.end());
  }
  const auto expect_the_two = [&](const std::vector<CarvedHit>& hits, const std::string& what) {
    ASSERT_EQ(hits.size(), planted.size()) << what;
    for (size_t i = 0; i < planted.size(); ++i) {
      EXPECT_EQ(hits[i].ext, "mp4") << what;
      EXPECT_EQ(hits[i].start, planted[i].start) << what;
      EXPECT_EQ(hits[i].size, planted[i].sample->bytes.size()) << what;
    }
  };
  for_each_carve(image, expect_the_two);
}

// A QuickTime movie that begins with its movie box (as older QuickTime writers leave one) laid behind an MP4
// from ffmpeg, with no gap and with 4 KiB of zeros between, the MP4's movie box after its media box and
// before it: the MP4's walk ends at the second movie box, and both are listed at their own sizes, in one
// range and in buffers in any order.
TEST(SizeWalks, AMovieBehindAMovieIsAFileOfItsOwn) {
  const auto first_of = [](const std::string& format, const std::string& first, const std::string& last) {
    for (const Sample& s : samples()) {
      const auto boxes = top_boxes(s.bytes);
      if (s.format == format && boxes.front() == first && boxes.back() == last) return &s;
    }
    return static_cast<const Sample*>(nullptr);
  };
  const Sample* movie = first_of("mov", "moov", "mdat");
  ASSERT_NE(movie, nullptr);
  struct Case {
    const char* what;
    const Sample* mp4;
    size_t gap;
  };
  const Case cases[] = {
      {"movie box last, no gap", first_of("mp4", "ftyp", "moov"), 0},
      {"movie box last, 4 KiB between", first_of("mp4", "ftyp", "moov"), 4096},
      {"movie box first, no gap", first_of("mp4", "ftyp", "mdat"), 0},
      {"movie box first, 4 KiB between", first_of("mp4", "ftyp", "mdat"), 4096},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.mp4, nullptr) << c.what;
    Bytes image(4096 + 5);
    const std::vector<Planted> planted = {{c.mp4, image.size()},
                                          {movie, image.size() + c.mp4->bytes.size() + c.gap}};
    image.insert(image.end(), c.mp4->bytes.begin(), c.mp4->bytes.end());
    image.resize(image.size() + c.gap);
    image.insert(image.end(), movie->bytes.begin(), movie->bytes.end());
    const auto expect_both = [&](const std::vector<CarvedHit>& hits, const std::string& how) {
      const std::string what = std::string(c.what) + ", " + how;
      ASSERT_EQ(hits.size(), 2u) << what;
      for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(hits[i].ext, i == 0 ? "mp4" : "mov") << what;
        EXPECT_EQ(hits[i].start, planted[i].start) << what;
        EXPECT_EQ(hits[i].size, planted[i].sample->bytes.size()) << what;
        EXPECT_EQ(hits[i].size_source, SizeSource::Header) << what;
      }
    };
    for_each_carve(image, expect_both);
  }
}

// An MP4 from ffmpeg stored whole in a "free" box of another, right after the outer file's type box: the
// inner file is no box the outer walk reaches and is listed whole beside it; the movie boxes of both are
// their own and are not listed. So in one range and in buffers taken forwards and backwards.
TEST(SizeWalks, AFileInsideAnMp4IsKeptWhereTheWalkDoesNotReachIt) {
  std::vector<const Sample*> mp4;
  for (const Sample& s : samples())
    if (s.format == "mp4" && top_boxes(s.bytes).front() == "ftyp" && top_boxes(s.bytes).back() == "moov")
      mp4.push_back(&s);
  ASSERT_GE(mp4.size(), 2u);
  const Bytes& outer = mp4[0]->bytes;
  const Bytes& inner = mp4[1]->bytes;
  const size_t ftyp =
      (size_t(outer[0]) << 24) | (size_t(outer[1]) << 16) | (size_t(outer[2]) << 8) | size_t(outer[3]);
  Bytes file(outer.begin(), outer.begin() + std::ptrdiff_t(ftyp));
  const uint32_t free_size = uint32_t(8 + inner.size());
  for (int k = 3; k >= 0; --k) file.push_back(std::byte(free_size >> (8 * k)));
  for (char c : std::string("free")) file.push_back(std::byte(c));
  file.insert(file.end(), inner.begin(), inner.end());
  file.insert(file.end(), outer.begin() + std::ptrdiff_t(ftyp), outer.end());
  const size_t at = 4096 + 3;
  Bytes image(at);
  image.insert(image.end(), file.begin(), file.end());
  const size_t buffer = 16384;
  image.resize((image.size() / buffer + 2) * buffer);
  // The inner file's walk goes on through the outer file's boxes after it, which its own bytes cannot tell
  // from its own: it is listed at its start with at least its bytes.
  const std::vector<uint64_t> expected = {at, at + ftyp + 8};
  const auto listed = [&](std::vector<CarvedHit> hits) {
    std::sort(hits.begin(), hits.end(),
              [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
    std::vector<uint64_t> v;
    for (const auto& h : hits) v.push_back(h.start);
    if (hits.size() == 2) {
      EXPECT_EQ(hits[0].size, file.size());
      EXPECT_GE(hits[1].size, inner.size());
    }
    return v;
  };
  EXPECT_EQ(listed(carve_buffer(build_signature_matcher(512, {}), 0, image)), expected);
  std::vector<size_t> order(image.size() / buffer);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  EXPECT_EQ(listed(carve(image, buffer, order, true)), expected) << "forwards";
  std::reverse(order.begin(), order.end());
  EXPECT_EQ(listed(carve(image, buffer, order, true)), expected) << "backwards";
}

// A file sized by a rule read from its first bytes, whose start lies a few bytes before a buffer's end: the
// rule reads its bytes on in the buffer after it, in either order.
TEST(SizeWalks, HeaderRulesReadOnPastTheirBuffer) {
  const size_t buffer = size_t(8) << 10;
  size_t tried = 0;
  std::set<std::string> done;
  for (const Sample& s : samples()) {
    const SizeRule rule = SIGNATURE_TABLE[row_of_format(s.format)].size_rule;
    if (is_walk_rule(rule) || rule == SizeRule::FooterOrCap || rule == SizeRule::Mp3Frames ||
        rule == SizeRule::IsoVolume || done.count(s.format) ||
        carver_cannot_yet_size(s, buffer - 3, buffer, "forward", 0, true))
      continue;
    done.insert(s.format);
    for (const size_t before : {size_t(3), size_t(20), size_t(300), size_t(2000)}) {
      Bytes image(buffer - before);
      image.insert(image.end(), s.bytes.begin(), s.bytes.end());
      image.resize((image.size() / buffer + 2) * buffer);
      std::vector<size_t> order(image.size() / buffer);
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      for (const bool backward : {false, true}) {
        if (backward) std::reverse(order.begin(), order.end());
        for (const bool read_back : {true, false}) {
          if (backward && !read_back) continue;  // the bytes after the start came first: read back only
          const std::string what = s.path + ", " + std::to_string(before) + " bytes before the buffer's end" +
                                   (backward ? ", backward" : "") + (read_back ? "" : ", no read back");
          const auto hits = carve(image, buffer, order, read_back);
          auto h = std::find_if(hits.begin(), hits.end(),
                                [&](const CarvedHit& x) { return x.start == buffer - before; });
          ASSERT_NE(h, hits.end()) << what;
          EXPECT_EQ(h->size, s.bytes.size()) << what;
          EXPECT_EQ(h->size_source, SizeSource::Header) << what;
          ++tried;
        }
      }
    }
  }
  if (tried == 0) GTEST_SKIP() << "the sample generator could not run";
  EXPECT_GE(done.size(), 9u);
}

// Where the box and tag walks end, or give up, on bytes made for the case; each run over one view, and over
// the same bytes in two views cut in the middle of the structure the case is about.
TEST(SizeWalks, BoxAndTagWalkEnds) {
  using namespace std::string_literals;
  const auto be = [](uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += char(v >> (8 * i));
    return s;
  };
  const std::string ftyp = be(24, 4) + "ftypisom" + std::string(12, '\0');
  const std::string flv_head = "FLV\x01\x05"s + be(9, 4) + be(0, 4);
  const auto tag = [&](int type, uint32_t data, uint32_t closing) {
    return char(type) + be(data, 3) + std::string(7, '\0') + std::string(data, 'd') + be(closing, 4);
  };
  struct Case {
    const char* what;
    SizeRule rule;
    std::string bytes;
    size_t cut;  // where the second view begins
    WalkResult::Kind kind;
    uint64_t end;
  };
  const std::string mdat64 = be(1, 4) + "mdat" + be(16 + 100, 8) + std::string(100, 'm');
  const std::string moov = be(8, 4) + "moov";
  const Case cases[] = {
      {"a 64-bit box size", SizeRule::BoxWalk, ftyp + mdat64 + moov + std::string(64, '\0'), 24 + 12,
       WalkResult::Done, 24 + 116 + 8},
      {"a box to the file's end", SizeRule::BoxWalk, ftyp + be(0, 4) + "mdat" + std::string(64, 'm'), 26,
       WalkResult::Fail, 0},
      {"the next file's ftyp", SizeRule::BoxWalk, ftyp + moov + ftyp + moov, 30, WalkResult::Done, 24 + 8},
      {"binary bytes where a type would be", SizeRule::BoxWalk,
       ftyp + moov + be(16, 4) + "mo\x01v" + "xxxxxxxx", 34, WalkResult::Done, 24 + 8},
      {"tags to bytes that are none", SizeRule::FlvTags,
       flv_head + tag(18, 20, 31) + tag(9, 40, 51) + tag(8, 10, 21) + std::string(32, '\0'), 13 + 31 + 20,
       WalkResult::Done, 13 + 35 + 55 + 25},
      {"an encrypted tag", SizeRule::FlvTags, flv_head + tag(0x28, 10, 21) + std::string(32, '\0'), 20,
       WalkResult::Done, 13 + 25},
      {"a tag its size does not close", SizeRule::FlvTags,
       flv_head + tag(18, 20, 31) + tag(9, 40, 50) + std::string(32, '\0'), 13 + 35 + 53, WalkResult::Done,
       13 + 35},
      {"a tag of a reserved type bit", SizeRule::FlvTags,
       flv_head + tag(18, 20, 31) + tag(0x49, 40, 51) + std::string(32, '\0'), 13 + 35 + 5, WalkResult::Done,
       13 + 35},
      {"PreviousTagSize0 not zero", SizeRule::FlvTags, "FLV\x01\x05"s + be(9, 4) + be(7, 4) + tag(9, 40, 51),
       11, WalkResult::Fail, 0},
  };
  for (const Case& c : cases) {
    Bytes b(c.bytes.size());
    std::memcpy(b.data(), c.bytes.data(), b.size());
    const uint64_t at = 1000003;  // an odd device offset
    Walk w = walk_begin(c.rule, at, at + (1u << 20));
    WalkResult r = walk_run(w, WalkView{0, nullptr, 0, at, b.data(), b.size()});
    EXPECT_EQ(r.kind, c.kind) << c.what;
    if (c.kind == WalkResult::Done) EXPECT_EQ(r.at, at + c.end) << c.what;
    // The first view ends at the cut; the second holds the bytes from where the walk says it needs them.
    Walk split = walk_begin(c.rule, at, at + (1u << 20));
    r = walk_run(split, WalkView{0, nullptr, 0, at, b.data(), c.cut});
    ASSERT_EQ(r.kind, WalkResult::Need) << c.what;
    ASSERT_LT(r.at, at + b.size()) << c.what;
    const size_t from = size_t(r.at - at);
    r = walk_run(split, WalkView{0, nullptr, 0, r.at, b.data() + from, b.size() - from});
    EXPECT_EQ(r.kind, c.kind) << c.what << " (cut)";
    if (c.kind == WalkResult::Done) EXPECT_EQ(r.at, at + c.end) << c.what << " (cut)";
  }
}

// A video whose last box or tag ends at the disk's end keeps its structures: no header follows to read, and
// none is needed.
TEST(SizeWalks, BoxAndTagFilesAtTheDeviceEndKeepTheirSize) {
  const size_t buffer = 8192;
  for (const std::string format : {"mp4", "mov", "flv"}) {
    const Sample* file = nullptr;
    for (const Sample& s : samples())
      if (s.format == format && s.bytes.size() > buffer && (!file || s.bytes.size() < file->bytes.size()))
        file = &s;
    ASSERT_NE(file, nullptr) << format;
    const size_t buffers = file->bytes.size() / buffer + 2;
    Bytes image(buffers * buffer - file->bytes.size());
    image.insert(image.end(), file->bytes.begin(), file->bytes.end());
    expect_each_whole(image, buffer, {{file, image.size() - file->bytes.size()}}, "at the device end");
  }
}

// A stretch dense with headers of files that never close (a text of "{\\rtf" fragments) keeps a bounded
// number of walks waiting, each costing a pass over the bytes after it; the others keep the present rules'
// size, and every hit is still listed.
TEST(SizeWalks, FilesThatNeverCloseKeepFewWalksWaiting) {
  const size_t buffer = 8192;
  std::string text;
  size_t headers = 0;
  for (; text.size() < 3 * buffer; ++headers) text += "{\\rtf1 {\\b words} ";
  Bytes image = bytes_of(text);
  image.resize(4 * buffer, std::byte(' '));
  auto m = build_signature_matcher(512, {});
  size_t hits = 0;
  for (size_t i = 0; i < 3; ++i) {
    hits += carve_pass(m, i * buffer, std::span<const std::byte>(image.data() + i * buffer, buffer)).size();
    EXPECT_LE(m.byte_walks, kMaxByteWalks);
    EXPECT_EQ(m.byte_walks, m.walks.size());
  }
  hits += carve_finish(m).size();
  EXPECT_EQ(hits, headers);
}

}  // namespace
}  // namespace velmora
