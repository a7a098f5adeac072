#include "scan/carver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carve_differential.h"
#include "carve_feed.h"
#include "scan/formats/bmp.h"
#include "scan/formats/isobmff.h"
#include "scan/formats/mp3.h"
#include "scan/formats/riff.h"
#include "scan/formats/sqlite.h"
#include "scan/size_rules.h"
#include "test_support.h"

namespace velmora {

// Failures show a hit by its fields rather than its bytes.
void PrintTo(const CarvedHit& h, std::ostream* os) {
  *os << "{" << h.ext << " at " << h.start << ", " << h.size << " bytes " << size_source_text(h.size_source)
      << ", " << int(h.confidence) << "%}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Bytes = std::vector<std::byte>;

Bytes zeros(size_t n) { return Bytes(n); }

void put(Bytes& b, size_t at, const std::string& s) {
  ASSERT_LE(at + s.size(), b.size());
  std::memcpy(b.data() + at, s.data(), s.size());
}

std::span<const std::byte> span_of(const Bytes& b, size_t from = 0, size_t n = std::string::npos) {
  n = std::min(n, b.size() - from);
  return {b.data() + from, n};
}

const CarvedHit* find_start(const std::vector<CarvedHit>& hits, uint64_t start) {
  for (const auto& h : hits)
    if (h.start == start) return &h;
  return nullptr;
}

SignatureMatcher all_rows(uint32_t sector = 512) { return build_signature_matcher(sector, {}); }

std::string be32(uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

TEST(SignatureMatcher, ExtentAndFirstBytes) {
  auto m = all_rows();
  EXPECT_EQ(m.header_extent, 16u);
  EXPECT_EQ(m.first_bytes.size(), 27u);
  EXPECT_EQ(m.first_bytes.front(), 0xFF);
  EXPECT_EQ(m.first_bytes.back(), 0x21);
  EXPECT_EQ(m.alignment, 512u);
  EXPECT_EQ(build_signature_matcher(256, {}).alignment, 512u);
  EXPECT_EQ(build_signature_matcher(4096, {}).alignment, 4096u);

  const FileCategory images[] = {FileCategory::Image};
  auto im = build_signature_matcher(512, images);
  EXPECT_EQ(im.header_extent, 16u);           // the largest image extent is 12, raised to the minimum
  EXPECT_EQ(im.rows_by_byte[0x66].count, 1);  // heic only
  EXPECT_EQ(im.rows_by_byte[0x50].count, 0);

  // A carried seam holds header extent - 1 bytes.
  m.seams.clear();
  auto buf = zeros(100);
  carve_pass(m, 0, span_of(buf));
  ASSERT_EQ(m.seams.count(100), 1u);
  EXPECT_EQ(m.seams.at(100).before_len, 15);
}

TEST(CarveBuffer, RowChoiceByCategoryAndOrder) {
  Bytes b = zeros(4096);
  put(b, 512,
      "\x00\x00\x00\x20"
      "ftypM4A "s);
  put(b, 1024,
      "\x00\x00\x00\x20"
      "ftypheic"s);
  // TIFF forms with a first directory of one entry (an image width): a directory is never empty.
  const std::string width_entry = "\x01\x00\x00\x01\x04\x00\x01\x00\x00\x00\x05\x00\x00\x00"s;
  put(b, 1536,
      "II*\x00\x10\x00\x00\x00"
      "CR\x02\x00\x00\x00\x00\x00"s +
          width_entry);
  put(b, 2048, "II*\x00\x08\x00\x00\x00"s + width_entry);
  // Two rows with one start: "MZ" (an earlier first byte in the table) beats the MP4 box type.
  put(b, 2560, "MZ\x00\x00ftypisom"s);
  put(b, 2560 + 0x3C, le32(0x80));
  put(b, 2560 + 0x80, "PE\x00\x00"s);

  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  ASSERT_NE(find_start(hits, 512), nullptr);
  EXPECT_EQ(find_start(hits, 512)->ext, "mp4");
  EXPECT_EQ(find_start(hits, 1024)->ext, "heic");
  EXPECT_EQ(find_start(hits, 1536)->ext, "cr2");
  EXPECT_EQ(find_start(hits, 2048)->ext, "tif");
  EXPECT_EQ(find_start(hits, 2560)->ext, "exe");
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LT(hits[i - 1].start, hits[i].start);

  const FileCategory audio[] = {FileCategory::Audio};
  auto a = carve_buffer(build_signature_matcher(512, audio), 0, span_of(b));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ext, "m4a");
  EXPECT_EQ(a[0].start, 512u);
  EXPECT_EQ(a[0].category, FileCategory::Audio);
}

TEST(CarveBuffer, FooterAndCap) {
  const size_t mib = 1 << 20;
  Bytes b = zeros(mib);
  put(b, 0, "\xFF\xD8\xFF\xE0\x00\x10"s);
  put(b, 5000, "\xFF\xD9"s);
  // A later file's end marker is the last one in the rest of the buffer, so it closes the first file.
  put(b, 8192, "\xFF\xD8\xFF\xE1\x00\x10"s);
  put(b, 9000, "\xFF\xD9"s);
  // A JPEG 100 bytes before the end, with no end marker after its header.
  put(b, mib - 100, "\xFF\xD8\xFF\xDB\x00\x43"s);
  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].size, 9002u);
  EXPECT_EQ(hits[0].size_source, SizeSource::Footer);
  EXPECT_EQ(hits[1].size, 9002u - 8192u);
  EXPECT_EQ(hits[2].start, mib - 100);
  EXPECT_EQ(hits[2].size, 100u);
  EXPECT_EQ(hits[2].size_source, SizeSource::Capped);
  EXPECT_EQ(size_source_text(hits[2].size_source), "capped");
}

TEST(CarveBuffer, FooterInsideTheHeaderOrPastTheMaximumIsNotUsed) {
  // The window is the rest of the buffer cut to the row's maximum size (GIF: 64 MiB); an end marker inside
  // the header itself does not count.
  Bytes b = zeros(600);
  put(b, 0, "GIF89a"s);
  put(b, 100, "PK\x05\x06"s);  // a ZIP footer with no ZIP before it changes nothing
  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].size, 600u);
  EXPECT_EQ(hits[0].size_source, SizeSource::Capped);

  Bytes z = zeros(64);
  put(z, 0, "PK\x03\x04\x0A\x00"s);
  put(z, 60, "PK\x05\x06"s);  // the last footer starts 4 bytes before the end: size reaches past it
  auto zh = carve_buffer(all_rows(), 0, span_of(z));
  ASSERT_EQ(zh.size(), 1u);
  EXPECT_EQ(zh[0].ext, "zip");
  EXPECT_EQ(zh[0].size, 60u + 22u);
  EXPECT_EQ(zh[0].size_source, SizeSource::Footer);
}

TEST(CarveBuffer, SizeRulesFromHeaders) {
  Bytes b = zeros(8192);
  // WAVE with an impossible RIFF size: above the 4 GiB maximum, so it is capped.
  put(b, 0, "RIFF\xFF\xFF\xFF\xFFWAVE"s);
  // AVI whose RIFF size is right.
  put(b, 1024, "RIFF" + le32(992) + "AVI LIST");
  // MP4: the ftyp box is followed by a box whose type has a zero byte, which ends the walk.
  put(b, 2048, be32(24) + "ftypisom" + std::string(12, '\0') + be32(100) + "mo\x00v"s);
  // SQLite with page size 1 (65,536) and 3 pages.
  put(b, 3072, "SQLite format 3\x00\x00\x01"s);
  put(b, 3072 + 28, be32(3));
  // BMP with its file size at offset 2.
  put(b, 4096 + 3,
      "BM" + le32(777) + le32(0) + le32(54) + le32(40) + le32(1) + le32(1) + "\x01\x00\x18\x00"s);
  // MOV: two boxes that fit, then the buffer ends inside the third, so the walk stops at the end.
  put(b, 6144, be32(16) + "moov" + std::string(8, 'x') + be32(32) + "mdat");
  put(b, 6144 + 48, be32(100000) + "free");

  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  const auto* wav = find_start(hits, 0);
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(wav->ext, "wav");
  EXPECT_EQ(wav->size, 8192u);
  EXPECT_EQ(wav->size_source, SizeSource::Capped);
  EXPECT_EQ(find_start(hits, 1024)->size, 1000u);
  EXPECT_EQ(find_start(hits, 1024)->size_source, SizeSource::Header);
  EXPECT_EQ(find_start(hits, 2048)->size, 24u);
  EXPECT_EQ(find_start(hits, 3072)->size, 196608u);
  EXPECT_EQ(find_start(hits, 3072)->size_source, SizeSource::Header);
  EXPECT_EQ(find_start(hits, 4099)->size, 777u);
  const auto* mov = find_start(hits, 6144);
  ASSERT_NE(mov, nullptr);
  EXPECT_EQ(mov->size, 48u + 100000u);
  EXPECT_EQ(mov->size_source, SizeSource::Header);

  const auto one = [](const std::string& s) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size());
  };
  EXPECT_EQ(riff_size(one("RIFF\x00\x00"s), 1000), 0u);       // too short
  EXPECT_EQ(bmp_size(one("BM\x00\x00\x00\x00"s), 1000), 0u);  // size 0
  EXPECT_EQ(sqlite_size(one("SQLite format 3"s), 1ull << 40), 0u);
  EXPECT_EQ(box_walk_size(one(be32(4) + "ftyp"), 1000), 0u);              // a box below 8 bytes at the start
  EXPECT_EQ(box_walk_size(one(be32(16) + "ftyp" + be32(0)), 1000), 16u);  // runs past the buffer
  // The second box's size is there but its type is cut off by the buffer's end: the walk gives up.
  EXPECT_EQ(box_walk_size(one(be32(16) + "ftyp" + std::string(8, 'x') + be32(20) + "fr"), 1000), 0u);
}

TEST(CarveBuffer, BoxWalkStopsAfter64Boxes) {
  std::string s;
  for (int i = 0; i < 70; ++i) s += be32(8) + (i == 0 ? "ftyp" : "free");
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  ASSERT_NE(find_start(hits, 0), nullptr);
  EXPECT_EQ(find_start(hits, 0)->size, 64u * 8u);
}

TEST(CarveBuffer, Confidence) {
  Bytes b = zeros(4096);
  put(b, 512, "\x89PNG\r\n\x1A\n"s);
  put(b, 1500, "IEND\xAE\x42\x60\x82"s);
  put(b, 3001, "MZ"s);
  put(b, 3001 + 0x3C, le32(0x80));
  put(b, 3001 + 0x80, "PE\x00\x00"s);
  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].confidence, 100);
  EXPECT_TRUE(hits[0].aligned);
  EXPECT_EQ(hits[0].size, 1500u - 512u + 8u);
  EXPECT_EQ(hits[1].confidence, 52);
  EXPECT_FALSE(hits[1].aligned);
  EXPECT_EQ(carve_confidence(2, true, SizeSource::Header), 77);
  EXPECT_EQ(carve_confidence(16, false, SizeSource::Capped), 80);
  // Alignment follows the scan's sector size.
  auto h4k = carve_buffer(all_rows(4096), 0, span_of(b));
  EXPECT_FALSE(h4k[0].aligned);
  EXPECT_EQ(h4k[0].confidence, 90);
}

TEST(CarveBuffer, EmptyAndTinyBuffers) {
  auto m = all_rows();
  EXPECT_TRUE(carve_buffer(m, 0, {}).empty());
  EXPECT_TRUE(carve_pass(m, 0, {}).empty());
  EXPECT_TRUE(m.seams.empty());
  Bytes one = zeros(1);
  EXPECT_TRUE(carve_buffer(m, 0, span_of(one)).empty());
  Bytes mz = zeros(2);
  put(mz, 0, "MZ"s);
  EXPECT_EQ(carve_buffer(m, 7, span_of(mz)).at(0).start, 7u);
}

TEST(CarveBuffer, IsoStartsBeforeItsVolumeDescriptor) {
  Bytes b = zeros(3 << 16);
  put(b, 40000 + kIsoHeaderOffset, "CD001"s);
  // A volume descriptor identifier too close to the start of the range to have a system area before it.
  put(b, 100, "CD001"s);
  auto m = all_rows();
  auto hits = carve_buffer(m, 0, span_of(b));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ext, "iso");
  EXPECT_EQ(hits[0].start, 40000u);
  EXPECT_EQ(hits[0].size, b.size() - 40000u);

  // In a later buffer the start may lie in an earlier one; it is still the true start.
  auto later = carve_buffer(m, 1 << 20, span_of(b, 40000 + kIsoHeaderOffset - 10));
  ASSERT_EQ(later.size(), 1u);
  const uint64_t start = (1u << 20) + 10 - kIsoHeaderOffset;
  EXPECT_EQ(later[0].start, start);
  const uint64_t later_end = (1u << 20) + (b.size() - (40000 + kIsoHeaderOffset - 10));
  EXPECT_EQ(later[0].size, later_end - start);  // from its true start to the end of the buffer
  // Unless that lies before the scanned range.
  auto ranged = build_signature_matcher(512, {}, start + 1);
  EXPECT_TRUE(carve_buffer(ranged, 1 << 20, span_of(b, 40000 + kIsoHeaderOffset - 10)).empty());
}

using test::carve_in_order;

std::vector<size_t> iota(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(CarvePass, HeaderSplitAcrossBuffersInEitherOrder) {
  Bytes img = zeros(200);
  put(img, 97, "%PDF-"s);  // three bytes end the first buffer, two begin the second
  for (auto order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
    auto hits = carve_in_order(img, {100}, order);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].start, 97u);
    EXPECT_EQ(hits[0].ext, "pdf");
    // No footer anywhere after it: capped at the bytes that follow it to the end of the range.
    EXPECT_EQ(hits[0].size, 200u - 97u);
    EXPECT_EQ(hits[0].size_source, SizeSource::Capped);
  }
}

TEST(CarvePass, HeaderInsideTheCarriedBytesIsReportedOnce) {
  Bytes img = zeros(200);
  put(img, 90, "%PDF-"s);  // wholly inside the last 15 bytes of the first buffer
  put(img, 98,
      "\x00\x00\x00\x10"
      "ftyp"s);  // box type after the seam, file start before it
  for (auto order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
    auto hits = carve_in_order(img, {100}, order);
    // The PDF, which has no footer in the first buffer, is handed back only when the pass is finished.
    std::sort(hits.begin(), hits.end(),
              [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].start, 90u);
    EXPECT_EQ(hits[1].start, 98u);
    EXPECT_EQ(hits[1].ext, "mp4");
  }
}

TEST(CarvePass, BufferThatDoesNotFollowGivesNoSeamHits) {
  Bytes img = zeros(300);
  put(img, 97, "%PDF-"s);
  auto m = all_rows();
  EXPECT_TRUE(carve_pass(m, 0, span_of(img, 0, 100)).empty());
  EXPECT_TRUE(carve_pass(m, 150, span_of(img, 150, 150)).empty());  // a hole from 100 to 150
}

TEST(CarvePass, LongerRowCompletedByTheNextBuffer) {
  // The first buffer holds only the TIFF part of a CR2 header: it leaves the position to the seam, which
  // sees the whole header.
  Bytes img = zeros(100);
  put(img, 45,
      "II*\x00\x10\x00\x00\x00"
      "CR"s);
  // Its first directory holds one entry (a directory is never empty), after the CR2 version and raw
  // directory fields.
  put(img, 55, "\x02\x00\x11\x11\x11\x11"s);
  put(img, 61, "\x01\x00\x00\x01\x04\x00\x01\x00\x00\x00\x05\x00\x00\x00"s);
  for (size_t cut = 46; cut <= 55; ++cut) {
    for (auto order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
      auto hits = carve_in_order(img, {cut}, order);
      ASSERT_EQ(hits.size(), 1u) << cut;
      EXPECT_EQ(hits[0].ext, "cr2") << cut;
      EXPECT_EQ(hits[0].start, 45u);
    }
  }
  // A plain TIFF header at the end of a buffer is still reported once as tif.
  Bytes tif = zeros(100);
  put(tif, 45, "II*\x00\x0A\x00\x00\x00\x11\x11\x01\x00\x00\x01\x04\x00\x01\x00\x00\x00\x05\x00\x00\x00"s);
  for (auto order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
    auto hits = carve_in_order(tif, {52}, order);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].ext, "tif");
  }
}

// A header in the last bytes of a buffer that a longer row could still claim is left to the seam with the
// next buffer. When no next buffer comes (the end of the range, or a buffer that could not be read), it is
// decided with the bytes there are, as one buffer ending there decides it: at the end by carve_finish, at a
// hole at once by carve_gap.
TEST(CarvePass, HitLeftToTheSeamIsCarvedWhenNoBufferFollows) {
  struct Case {
    const char* what;
    std::string tail;  // the buffer's last bytes
    std::string_view ext;
  };
  const Case cases[] = {
      {"TIFF, a Canon RAW header may follow", "II*\x00"s, "tif"},
      {"ZIP, an Office header may follow", "PK\x03\x04"s, "zip"},
      {"MP3, the tag header is cut", "ID3\x03\x00"s, "mp3"},
      {"ftyp in the last bytes",
       "\x00\x00\x00\x18"
       "ftyp"s,
       "mp4"},
      {"ftyp under the longer ftypheic",
       "\x00\x00\x00\x18"
       "ftyphe"s,
       "mp4"},
      {"a start a box type after the end could claim", "MZ\x90\x00"s, "exe"},
  };
  for (const auto& c : cases) {
    Bytes img = zeros(300);
    put(img, 100 - c.tail.size(), c.tail);
    const auto one = carve_buffer(all_rows(), 0, span_of(img, 0, 100));
    ASSERT_EQ(one.size(), 1u) << c.what;
    EXPECT_EQ(one[0].ext, c.ext) << c.what;

    auto at_end = all_rows();
    EXPECT_TRUE(carve_pass(at_end, 0, span_of(img, 0, 100)).empty()) << c.what;
    EXPECT_EQ(carve_finish(at_end), one) << c.what;

    // [100, 200) cannot be read; the buffer after the hole comes before or after the hole is told.
    // [100, 200) cannot be read; the hole is told after the buffer before it, after both buffers, or before
    // either (reads finish in any order): the hit comes back from the call that settles it.
    for (const std::string order : {"0g2", "02g", "g02", "2g0"}) {
      auto holed = all_rows();
      std::vector<CarvedHit> got;
      for (char step : order) {
        const auto hits = step == 'g' ? carve_gap(holed, 100, 100)
                                      : carve_pass(holed, uint64_t(step - '0') * 100,
                                                   span_of(img, size_t(step - '0') * 100, 100));
        got.insert(got.end(), hits.begin(), hits.end());
      }
      EXPECT_EQ(got, one) << c.what << " " << order;
      EXPECT_TRUE(carve_finish(holed).empty()) << c.what << " " << order;
    }
  }
}

// Hits of one start from headers on both sides of a seam are decided together, by device offset, as one
// buffer decides them: the header found first wins, whichever buffer comes first.
TEST(CarvePass, HitsOfOneStartAcrossASeamAsOneBuffer) {
  struct Case {
    const char* what;
    size_t at, cut;
    std::string bytes;
    std::string_view ext;
  };
  const Case cases[] = {
      // JPEG and the box type four bytes on share a start; the JPEG header comes first.
      {"JPEG before a cut ftypheic", 12, 20, "\xFF\xD8\xFF\xE0\x66typhe"s, "jpg"},
      {"JPEG before a box type after the seam", 12, 16, "\xFF\xD8\xFF\xE0\x66typhe"s, "jpg"},
      // The WAVE form type has an earlier first byte in the table than "MZ": it wins the start.
      {"WAVE after the seam over MZ before it", 95, 100, "MZ\x00\x00\x00\x00\x00\x00WAVE"s, "wav"},
  };
  for (const auto& c : cases) {
    Bytes img = zeros(128);
    put(img, c.at, c.bytes);
    const auto one = carve_buffer(all_rows(), 0, span_of(img));
    ASSERT_NE(find_start(one, c.at), nullptr) << c.what;
    EXPECT_EQ(find_start(one, c.at)->ext, c.ext) << c.what;
    for (auto order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
      const auto hits = carve_in_order(img, {c.cut}, order);
      size_t at_start = 0;
      for (const auto& h : hits) at_start += h.start == c.at;
      ASSERT_EQ(at_start, 1u) << c.what << " order " << order[0];
      EXPECT_EQ(find_start(hits, c.at)->ext, c.ext) << c.what << " order " << order[0];
    }
  }
}

// The differential check of the fuzz target (tests/fuzz/carve_pass_fuzz.cpp) over images of headers, footers
// and MPEG audio frames planted densely, each cut, ordered and thinned in every way the input can choose.
TEST(CarvePass, DifferentialOverPlantedImages) {
  std::mt19937 rng(11);
  std::vector<std::string> pieces;
  for (const auto& e : SIGNATURE_TABLE) {
    pieces.emplace_back(e.header);
    if (e.has_footer()) pieces.emplace_back(e.footer);
  }
  pieces.push_back("ID3\x03\x00\x00\x00\x00\x00\x00"s);
  pieces.push_back("\xFF\xFB\x90\x00"s);
  pieces.push_back("%%EOF\r\n"s);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> input(9 + 512 + rng() % 12000);
    for (auto& b : input) b = uint8_t(rng() % 4 == 0 ? rng() : 0);
    input[0] = uint8_t(round);
    for (size_t k = 0, n = 5 + rng() % 200; k < n; ++k) {
      const std::string& p = pieces[rng() % pieces.size()];
      const size_t at = 9 + rng() % (input.size() - 9 - p.size());
      std::memcpy(input.data() + at, p.data(), p.size());
    }
    const auto c = test::decode_carve_case(input.data(), input.size());
    ASSERT_EQ(test::check_carve_case(c), "") << "round " << round;
  }
}

// Headers of every row planted densely over random bytes and zeros, cut into buffers of random lengths fed in
// random order: the same starts and rows as one buffer over the whole range.
TEST(CarvePass, RandomCutsFindWhatOneBufferFinds) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Bytes img(256 * 1024);
    for (size_t i = 0; i < img.size(); ++i)
      img[i] = (i / 4096) % 3 == 0 ? std::byte(0) : std::byte(rng() & 0xFF);
    for (int k = 0; k < 400; ++k) {
      const auto& e = SIGNATURE_TABLE[rng() % kSignatureCount];
      const size_t at = e.header_offset + rng() % (img.size() - e.header_offset - 64);
      std::memcpy(img.data() + at, e.header.data(), e.header.size());
    }
    std::vector<size_t> cuts;
    for (size_t at = 0;;) {
      at += 64 + rng() % (round % 2 == 0 ? 200 : 20000);
      if (at + 64 >= img.size()) break;
      cuts.push_back(at);
    }
    auto order = iota(cuts.size() + 1);
    std::shuffle(order.begin(), order.end(), rng);
    auto chunked = carve_in_order(img, cuts, order);
    // One buffer keeps one hit per start. Buffers apart cannot see each other's hits, so a start that two
    // different rows reach from headers in different buffers (a far ISO header and a file at its start) is
    // reported once by each; the same hit is never reported twice.
    const auto m = all_rows();
    const auto rank = [&](const CarvedHit& h) {
      return m.byte_rank[uint8_t(SIGNATURE_TABLE[h.row].header[0])];
    };
    std::sort(chunked.begin(), chunked.end(), [&](const CarvedHit& a, const CarvedHit& b) {
      return a.start != b.start ? a.start < b.start : rank(a) < rank(b);
    });
    for (size_t i = 1; i < chunked.size(); ++i) {
      if (chunked[i].start == chunked[i - 1].start) {
        ASSERT_NE(chunked[i].row, chunked[i - 1].row);
      }
    }
    chunked.erase(std::unique(chunked.begin(), chunked.end(),
                              [](const CarvedHit& a, const CarvedHit& b) { return a.start == b.start; }),
                  chunked.end());
    auto whole = carve_buffer(m, 0, span_of(img));
    // A structure check that needs bytes past the start's own buffer keeps the hit that one buffer drops; one
    // buffer's hit of another row at that start may have lost it to that hit.
    std::set<uint64_t> unchecked;
    for (const auto& h : chunked) {
      const CarvedHit* w = find_start(whole, h.start);
      if (w && w->row == h.row) continue;
      const auto cut = std::upper_bound(cuts.begin(), cuts.end(), size_t(h.start));
      const size_t end = cut == cuts.end() ? img.size() : *cut;
      if (row_has_start_check(h.row) && start_may_be_file(h.row, span_of(img, h.start, end - h.start)))
        unchecked.insert(h.start);
    }
    std::erase_if(chunked, [&](const CarvedHit& h) { return unchecked.count(h.start) != 0; });
    std::erase_if(whole, [&](const CarvedHit& h) { return unchecked.count(h.start) != 0; });
    ASSERT_EQ(chunked.size(), whole.size()) << "round " << round;
    for (size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(chunked[i].start, whole[i].start) << "round " << round;
      ASSERT_EQ(chunked[i].row, whole[i].row) << "round " << round << " start " << whole[i].start;
    }
  }
}

// A file whose footer lies in a later buffer is finished from the buffers that follow its own, whatever order
// the buffers come in: three buffers [0, 1000), [1000, 2000), [2000, 3000) of zeros with one file planted.
TEST(CarvePass, FooterInALaterBufferFinishesTheFileInAnyOrder) {
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::string>> planted;
    uint64_t size;
    SizeSource source;
  };
  const std::string jpeg = "\xFF\xD8\xFF\xE0"s, pdf = "%PDF-1.4\n"s, zip = "PK\x03\x04\x14\x00\x00\x00"s;
  const Case cases[] = {
      {"jpeg, footer two buffers on", {{100, jpeg}, {2500, "\xFF\xD9"s}}, 2402, SizeSource::Footer},
      {"jpeg, the last footer of the buffer that has one",
       {{100, jpeg}, {2200, "\xFF\xD9"s}, {2600, "\xFF\xD9"s}},
       2502,
       SizeSource::Footer},
      {"jpeg, footer cut by a buffer start", {{100, jpeg}, {1999, "\xFF\xD9"s}}, 1901, SizeSource::Footer},
      {"jpeg, a footer in its own buffer is kept",
       {{100, jpeg}, {500, "\xFF\xD9"s}, {2500, "\xFF\xD9"s}},
       402,
       SizeSource::Footer},
      {"jpeg, no footer at all: capped at what was read", {{100, jpeg}}, 2900, SizeSource::Capped},
      {"zip, end record cut by a buffer start",
       {{100, zip}, {1998, "PK\x05\x06"s}},
       1920,
       SizeSource::Footer},
      {"pdf, line end in the next buffer", {{100, pdf}, {1995, "%%EOF\r\n"s}}, 1902, SizeSource::Footer},
      {"pdf, \\r ends a buffer and \\n begins the next",
       {{100, pdf}, {1994, "%%EOF\r\n"s}},
       1901,
       SizeSource::Footer},
      {"pdf, a lone \\r", {{100, pdf}, {1994, "%%EOF\rx"s}}, 1900, SizeSource::Footer},
      {"pdf, no line end", {{100, pdf}, {1995, "%%EOFx"s}}, 1900, SizeSource::Footer},
      {"pdf, line end after a footer cut by a buffer start",
       {{100, pdf}, {1998, "%%EOF\n"s}},
       1904,
       SizeSource::Footer},
  };
  for (const auto& c : cases) {
    Bytes img = zeros(3000);
    for (const auto& [at, bytes] : c.planted) put(img, at, bytes);
    std::vector<size_t> order = {0, 1, 2};
    do {
      const auto hits = carve_in_order(img, {1000, 2000}, order);
      ASSERT_EQ(hits.size(), 1u) << c.what;
      EXPECT_EQ(hits[0].start, 100u) << c.what;
      EXPECT_EQ(hits[0].size, c.size) << c.what << " order " << order[0] << order[1] << order[2];
      EXPECT_EQ(hits[0].size_source, c.source) << c.what;
      EXPECT_EQ(hits[0].confidence,
                carve_confidence(SIGNATURE_TABLE[hits[0].row].header.size(), false, c.source));
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The buffer after a file's own never comes (a read error): the file is handed back when the pass is
// finished, capped at the bytes read from its start, and a later buffer does not finish it.
TEST(CarvePass, LostBufferLeavesTheFileCappedAtWhatWasRead) {
  Bytes img = zeros(3000);
  put(img, 100, "\xFF\xD8\xFF\xE0"s);
  put(img, 2500, "\xFF\xD9"s);
  for (auto order : {std::vector<size_t>{0, 2}, std::vector<size_t>{2, 0}}) {
    auto m = all_rows();
    for (size_t i : order) EXPECT_TRUE(carve_pass(m, i * 1000, span_of(img, i * 1000, 1000)).empty());
    const auto rest = carve_finish(m);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].start, 100u);
    EXPECT_EQ(rest[0].size, 900u);
    EXPECT_EQ(rest[0].size_source, SizeSource::Capped);
    EXPECT_TRUE(m.pending.empty());
    EXPECT_TRUE(m.buffer_footers.empty());
    EXPECT_TRUE(carve_finish(m).empty());
  }
  // Told as a hole, before or after the buffers around it come, the lost buffer settles the file at once.
  for (const std::string order : {"0g2", "g02", "2g0", "20g"}) {
    auto m = all_rows();
    std::vector<CarvedHit> got;
    for (char step : order) {
      const auto hits = step == 'g' ? carve_gap(m, 1000, 1000)
                                    : carve_pass(m, uint64_t(step - '0') * 1000,
                                                 span_of(img, size_t(step - '0') * 1000, 1000));
      got.insert(got.end(), hits.begin(), hits.end());
    }
    ASSERT_EQ(got.size(), 1u) << order;
    EXPECT_EQ(got[0].size, 900u) << order;
    EXPECT_EQ(got[0].size_source, SizeSource::Capped) << order;
    EXPECT_TRUE(carve_finish(m).empty()) << order;
  }
}

// A footer is sought in the buffers after a file's own up to the row's reach. A real file's footer just
// inside the reach is found; a header whose footer never comes keeps the cap of its own buffer once the
// search passes the reach, instead of becoming a file of the row's maximum size (a ZIP of 8 GiB).
TEST(CarvePass, FooterSoughtUpToTheRowsReach) {
  const size_t buffer = 16 << 20;
  const Bytes empty = zeros(buffer);
  for (size_t row = 0; row < kSignatureCount; ++row) {
    const auto& e = SIGNATURE_TABLE[row];
    if (!e.has_footer()) continue;
    const uint64_t reach = e.footer_search_reach();
    ASSERT_LT(reach, e.max_size) << e.ext;
    ASSERT_EQ(reach % buffer, 0u) << e.ext;
    Bytes first = zeros(buffer);
    // A GIF header that its format allows, whose blocks then stop, and a JPEG's header that goes on with a
    // marker: the footer decides, as for any row.
    put(first, 0, e.ext == "gif" ? "GIF89a"s : std::string(e.header) + (e.ext == "jpg" ? "\xE0"s : ""s));
    // The footer a mebibyte before the reach, in the last buffer the search reads.
    const uint64_t footer_at = reach - (1 << 20);
    Bytes last = zeros(buffer);
    put(last, size_t(footer_at % buffer), std::string(e.footer));
    for (bool with_footer : {true, false}) {
      auto m = all_rows();
      std::vector<CarvedHit> hits;
      for (uint64_t off = 0; off < reach + 2 * buffer && hits.empty(); off += buffer) {
        const Bytes& b = off == 0 ? first : with_footer && off == footer_at / buffer * buffer ? last : empty;
        hits = carve_pass(m, off, span_of(b));
      }
      ASSERT_EQ(hits.size(), 1u) << e.ext << " footer " << with_footer;
      EXPECT_EQ(hits[0].row, row);
      if (with_footer) {
        EXPECT_EQ(hits[0].size, footer_at + std::max<uint64_t>(e.footer.size(), e.footer_extent)) << e.ext;
        EXPECT_EQ(hits[0].size_source, SizeSource::Footer) << e.ext;
      } else {
        EXPECT_EQ(hits[0].size, buffer) << e.ext;
        EXPECT_EQ(hits[0].size_source, SizeSource::Capped) << e.ext;
      }
      EXPECT_TRUE(carve_finish(m).empty()) << e.ext;
    }
  }
}

// Buffers that never meet, each opening with a JPEG header and no footer: the waiting files and the records
// of buffers that came early stay within their bounds, and every file is handed back once.
TEST(CarvePass, WaitingFilesStayBounded) {
  auto m = all_rows();
  Bytes buf = zeros(512);
  put(buf, 0, "\xFF\xD8\xFF\xE0"s);
  constexpr size_t kBuffers = SignatureMatcher::kMaxPendingHits + 900;
  std::map<uint64_t, CarvedHit> seen;
  auto take = [&](const std::vector<CarvedHit>& hits) {
    for (const auto& h : hits) {
      EXPECT_TRUE(seen.emplace(h.start, h).second) << h.start;
      EXPECT_EQ(h.size, 512u);
      EXPECT_EQ(h.size_source, SizeSource::Capped);
    }
  };
  for (size_t i = 0; i < kBuffers; ++i) {
    take(carve_pass(m, uint64_t(i) * 4096, span_of(buf)));
    ASSERT_LE(m.pending.size(), SignatureMatcher::kMaxPendingHits);
    ASSERT_LE(m.buffer_footers.size(), SignatureMatcher::kMaxBufferFooters);
  }
  EXPECT_EQ(seen.size(), kBuffers - SignatureMatcher::kMaxPendingHits);
  take(carve_finish(m));
  EXPECT_EQ(seen.size(), kBuffers);
}

// ---- ZIP archives and their end records -----------------------------------------------------------------

Bytes read_file(const fs::path& p);

uint32_t le32_of(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Real archives made by zip from text written here, once per test program.
struct ZipArchives {
  Bytes plain;      // a few text files
  Bytes commented;  // with an archive comment after its end record
  Bytes docx;       // its first entry carries the general-purpose flags 0x0006 a Word package has
  Bytes many;       // 1,500 entries: as many local headers, each a hit of the ZIP row
  Bytes zip64;      // streamed from stdin, so zip writes the 64-bit end records and their locator
};

std::string words(size_t n, unsigned seed) {
  static const char* const kWords[] = {"sector", "cluster", "record", "volume", "archive", "header",
                                       "index",  "footer",  "buffer", "carve",  "restore", "image"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 11 == 0 ? '\n' : ' ';
  }
  return s;
}

const ZipArchives& zip_archives() {
  static const ZipArchives a = [] {
    ZipArchives out;
    const test::TempDir dir;
    auto write = [&](const std::string& name, const std::string& text) {
      fs::create_directories((dir / name).parent_path());
      std::ofstream(dir / name, std::ios::binary) << text;
    };
    auto zip = [&](const std::string& args) {
      const std::string cmd = "cd '" + dir.path().string() + "' && " + args;
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    for (int i = 0; i < 3; ++i) write("notes_" + std::to_string(i) + ".txt", words(3000 + 2500 * i, i));
    write("word/document.xml", words(9000, 7));
    for (int i = 0; i < 1500; ++i) write("many/e" + std::to_string(i), words(20 + i % 50, 100 + i));
    zip("zip -q -X plain.zip notes_0.txt notes_1.txt notes_2.txt");
    zip("printf 'Kept with the archive: its comment.' | zip -q -X -z commented.zip notes_1.txt notes_2.txt");
    zip("zip -q -X docx.zip word/document.xml notes_0.txt");
    zip("zip -q -X -r many.zip many");
    zip("cat notes_2.txt notes_1.txt | zip -q -X zip64.zip -");
    out.plain = read_file(dir / "plain.zip");
    out.commented = read_file(dir / "commented.zip");
    out.docx = read_file(dir / "docx.zip");
    out.many = read_file(dir / "many.zip");
    out.zip64 = read_file(dir / "zip64.zip");
    if (out.docx.size() > 8) std::memcpy(out.docx.data() + 4, "\x14\x00\x06\x00", 4);
    return out;
  }();
  return a;
}

// Position of the last end-record signature in b[from, to), or npos.
size_t last_zip_end(const Bytes& b, size_t from, size_t to) {
  for (size_t i = to; i-- > from;)
    if (i + 4 <= to && std::memcmp(b.data() + i, "PK\x05\x06", 4) == 0) return i;
  return std::string::npos;
}

struct PlantedZip {
  const char* what;
  size_t start;
  size_t length;
  std::string_view ext;
};

// Lays the archives out with zeros of odd lengths between them.
Bytes lay_out(const std::vector<std::pair<const char*, const Bytes*>>& files, size_t lead,
              std::vector<PlantedZip>& planted) {
  Bytes img = zeros(lead);
  for (const auto& [what, bytes] : files) {
    const bool docx = std::memcmp(bytes->data() + 4, "\x14\x00\x06\x00", 4) == 0;
    planted.push_back({what, img.size(), bytes->size(), docx ? "docx" : "zip"});
    img.insert(img.end(), bytes->begin(), bytes->end());
    img.resize(img.size() + 333 + 2 * planted.size());
  }
  return img;
}

// Several archives in one buffer: each ends at the end record that names it, its comment included, although
// the last record of the buffer belongs to the last archive. The local headers inside an archive, which its
// central directory names as its members, are its contents and no files of their own.
TEST(CarveZip, EachArchiveOfABufferEndsAtItsOwnEndRecord) {
  const auto& z = zip_archives();
  ASSERT_GT(z.plain.size(), 1000u);
  ASSERT_GT(z.many.size(), 100000u);
  std::vector<PlantedZip> planted;
  const Bytes img = lay_out({{"plain", &z.plain},
                             {"commented", &z.commented},
                             {"docx", &z.docx},
                             {"many entries", &z.many},
                             {"zip64", &z.zip64},
                             {"plain again", &z.plain}},
                            4097, planted);
  auto pass = all_rows();
  auto passed = carve_pass(pass, 0, span_of(img));
  const auto rest = carve_finish(pass);
  passed.insert(passed.end(), rest.begin(), rest.end());
  const size_t last = last_zip_end(img, 0, img.size());
  for (const auto& hits : {carve_buffer(all_rows(), 0, span_of(img)), passed}) {
    for (const auto& p : planted) {
      const CarvedHit* h = find_start(hits, p.start);
      ASSERT_NE(h, nullptr) << p.what;
      EXPECT_EQ(h->ext, p.ext) << p.what;
      EXPECT_EQ(h->size, p.length) << p.what;
      EXPECT_EQ(h->size_source, SizeSource::Header) << p.what;
      EXPECT_EQ(h->confidence,
                carve_confidence(SIGNATURE_TABLE[h->row].header.size(), false, SizeSource::Header));
    }
    for (const auto& h : hits)
      EXPECT_TRUE(std::any_of(planted.begin(), planted.end(),
                              [&](const PlantedZip& p) { return p.start == h.start; }))
          << h.ext << " at " << h.start << ", " << h.size << " bytes, the archives end at " << last + 22;
  }
}

// An archive whose end record lies two buffers on, with another archive after it there: in every order of
// the buffers, with the later buffer in hand or only its record kept, each ends at its own record.
TEST(CarveZip, EndRecordInALaterBufferInAnyOrder) {
  const auto& z = zip_archives();
  std::vector<PlantedZip> planted;
  const Bytes img =
      lay_out({{"many entries", &z.many}, {"commented", &z.commented}, {"docx", &z.docx}}, 100, planted);
  const size_t end = planted[0].start + planted[0].length;
  // The first buffer holds the start of the large archive, the second its middle, the third its end record
  // and the archives after it.
  const std::vector<size_t> cuts = {planted[0].start + 5000, end - 40};
  std::vector<size_t> order = {0, 1, 2};
  do {
    for (const bool read_back : {true, false}) {
      const auto hits = carve_in_order(img, cuts, order, 512, read_back);
      for (const auto& p : planted) {
        const CarvedHit* h = find_start(hits, p.start);
        ASSERT_NE(h, nullptr) << p.what;
        EXPECT_EQ(h->size, p.length) << p.what << " order " << order[0] << order[1] << order[2];
        EXPECT_EQ(h->size_source, SizeSource::Header) << p.what;
        EXPECT_EQ(
            std::count_if(hits.begin(), hits.end(), [&](const CarvedHit& c) { return c.start == p.start; }),
            1);
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Where no end record names the archive, the last footer decides, as it always did: a damaged record, one of
// a set of disks, a prefix before the archive (as a self-extracting archive has), 64-bit fields without the
// locator. With the locator in view the 64-bit records name the archive.
TEST(CarveZip, WithoutARecordThatNamesItTheLastFooterDecides) {
  const auto& z = zip_archives();
  auto eocd = [](Bytes& b) { return last_zip_end(b, 0, b.size()); };
  auto set32 = [](Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, le32(v).data(), 4); };
  struct Case {
    const char* what;
    Bytes archive;
    bool own;  // its own record names it
    size_t prefix = 0;
  };
  std::vector<Case> cases;
  {
    Bytes b = z.plain;
    set32(b, eocd(b) + 16, le32_of(b, eocd(b) + 16) + 1);
    cases.push_back({"central directory offset one off", b, false});
  }
  {
    Bytes b = z.plain;
    b[eocd(b) + 4] = std::byte{1};
    cases.push_back({"the last disk of a set", b, false});
  }
  {
    Bytes b = z.zip64;
    set32(b, eocd(b) + 12, 0xFFFFFFFFu);
    set32(b, eocd(b) + 16, 0xFFFFFFFFu);
    cases.push_back({"64-bit fields, locator in view", b, true});
    b[eocd(b) - 20] = std::byte{'X'};
    cases.push_back({"64-bit fields, no locator", b, false});
  }
  {
    Bytes b = z.zip64;
    b[eocd(b) - 20 - 56] = std::byte{'X'};  // the plain fields do not name it: the 64-bit records lie between
    cases.push_back({"64-bit records damaged", b, false});
  }
  {
    std::string stub = "PK\x03\x04\x14\x00\x00\x00"s + std::string(120, 'x');
    Bytes b(stub.size());
    std::memcpy(b.data(), stub.data(), stub.size());
    b.insert(b.end(), z.plain.begin(), z.plain.end());
    cases.push_back({"a stub before the archive", b, false, stub.size()});
  }
  for (const auto& c : cases) {
    std::vector<PlantedZip> planted;
    const Bytes img = lay_out({{c.what, &c.archive}, {"after it", &z.commented}}, 777, planted);
    const auto hits = carve_buffer(all_rows(), 0, span_of(img));
    const CarvedHit* h = find_start(hits, planted[0].start);
    ASSERT_NE(h, nullptr) << c.what;
    if (c.own) {
      EXPECT_EQ(h->size, planted[0].length) << c.what;
      EXPECT_EQ(h->size_source, SizeSource::Header) << c.what;
    } else {
      EXPECT_EQ(h->size, last_zip_end(img, 0, img.size()) + 22 - planted[0].start) << c.what;
      EXPECT_EQ(h->size_source, SizeSource::Footer) << c.what;
    }
    // The archive behind a stub is named by its own record.
    if (c.prefix != 0) {
      const CarvedHit* a = find_start(hits, planted[0].start + c.prefix);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->size, planted[0].length - c.prefix);
      EXPECT_EQ(a->size_source, SizeSource::Header);
    }
    const CarvedHit* after = find_start(hits, planted[1].start);
    ASSERT_NE(after, nullptr) << c.what;
    EXPECT_EQ(after->size, planted[1].length) << c.what;
  }
  // A 64-bit archive whose end record begins a buffer, its locator left in the buffer before: the record is
  // read without it, names no start, and the last footer of that buffer decides.
  std::vector<PlantedZip> planted;
  Bytes b = z.zip64;
  set32(b, eocd(b) + 12, 0xFFFFFFFFu);
  set32(b, eocd(b) + 16, 0xFFFFFFFFu);
  const Bytes img = lay_out({{"zip64", &b}, {"after it", &z.plain}}, 300, planted);
  const size_t cut = planted[0].start + eocd(b);
  std::vector<size_t> order = {0, 1};
  do {
    const auto hits = carve_in_order(img, {cut}, order);
    const CarvedHit* h = find_start(hits, planted[0].start);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, last_zip_end(img, 0, img.size()) + 22 - planted[0].start);
    EXPECT_EQ(h->size_source, SizeSource::Footer);
  } while (std::next_permutation(order.begin(), order.end()));
}

// ---- PDF files and their "%%EOF" footers ------------------------------------------------------------------

std::string text_of(const Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
Bytes bytes_of(const std::string& s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// A revision appended to a PDF by hand, as an editor saves an incremental update: a new Info dictionary and
// a cross-reference section for it (a table, or a cross-reference stream), whose trailer points back to the
// revision before, with its own "startxref" counted from the file's first byte.
Bytes with_update(const Bytes& pdf, bool stream) {
  std::string s = text_of(pdf);
  const size_t mark = s.rfind("startxref");
  const std::string prev = std::to_string(std::stoull(s.substr(mark + 9)));
  const size_t tr = s.rfind("/Size ");
  const unsigned n = unsigned(std::stoul(s.substr(tr + 6)));
  const size_t root = s.find("/Root ", tr);
  const std::string root_ref = s.substr(root + 6, s.find(" R", root) + 2 - (root + 6));
  const size_t obj = s.size();
  s += std::to_string(n) + " 0 obj\n<< /Title (Saved again) >>\nendobj\n";
  const size_t xref = s.size();
  auto pad = [](size_t v, size_t w) {
    std::string t = std::to_string(v);
    return std::string(w - t.size(), '0') + t;
  };
  if (!stream) {
    s += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(n) + " 1\n" + pad(obj, 10) + " 00000 n \n";
    s += "trailer\n<< /Size " + std::to_string(n + 1) + " /Root " + root_ref + " /Info " + std::to_string(n) +
         " 0 R /Prev " + prev + " >>\n";
  } else {
    std::string rows;
    for (size_t at : {obj, xref})
      rows += std::string{'\x01', char(at >> 24), char(at >> 16), char(at >> 8), char(at), '\0', '\0'};
    s += std::to_string(n + 1) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(n + 2) +
         " /W [1 4 2] /Index [" + std::to_string(n) + " 2] /Root " + root_ref + " /Info " +
         std::to_string(n) + " 0 R /Prev " + prev + " /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  }
  s += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return bytes_of(s);
}

// Real PDF files made by ghostscript from PostScript written here, once per test program.
struct PdfFiles {
  std::vector<Bytes> plain;  // three files of one to three pages
  Bytes linearized;          // its first-page trailer's "startxref" gives 0
  Bytes updated;             // a second revision with a cross-reference table
  Bytes updated_stream;      // a second revision with a cross-reference stream
};

const PdfFiles& pdf_files() {
  static const PdfFiles f = [] {
    PdfFiles out;
    const test::TempDir dir;
    auto gs = [&](const std::string& ps, const std::string& pdf, const std::string& extra) {
      const std::string cmd = "gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite " + extra +
                              " -sOutputFile='" + (dir / pdf).string() + "' '" + (dir / ps).string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return read_file(dir / pdf);
    };
    for (int k = 0; k < 3; ++k) {
      std::string ps = "%!PS\n/Times-Roman findfont 11 scalefont setfont\n";
      for (int page = 0; page <= k; ++page) {
        const std::string w = words(1800, unsigned(40 + 3 * k + page));
        for (size_t line = 0; line * 90 < w.size(); ++line)
          ps += "72 " + std::to_string(740 - 14 * int(line)) + " moveto (" + w.substr(line * 90, 90) +
                ") show\n";
        ps += "showpage\n";
      }
      const std::string name = "doc_" + std::to_string(k);
      std::ofstream(dir / (name + ".ps"), std::ios::binary) << ps;
      out.plain.push_back(gs(name + ".ps", name + ".pdf", ""));
    }
    out.linearized = gs("doc_2.ps", "fast.pdf", "-dFastWebView=true");
    out.updated = with_update(out.plain[1], false);
    out.updated_stream = with_update(out.plain[0], true);
    return out;
  }();
  return f;
}

// Position of the last "%%EOF" in b[from, to), or npos.
size_t last_pdf_end(const Bytes& b, size_t from, size_t to) {
  const std::string t = text_of(b).substr(from, to - from);
  const size_t at = t.rfind("%%EOF");
  return at == std::string::npos ? at : from + at;
}

struct PlantedFile {
  const char* what;
  size_t start;
  size_t length;
};

// Lays the files out with zeros of odd lengths between them.
Bytes lay_out_files(const std::vector<std::pair<const char*, const Bytes*>>& files, size_t lead,
                    std::vector<PlantedFile>& planted) {
  Bytes img = zeros(lead);
  for (const auto& [what, bytes] : files) {
    planted.push_back({what, img.size(), bytes->size()});
    img.insert(img.end(), bytes->begin(), bytes->end());
    img.resize(img.size() + 301 + 2 * planted.size());
  }
  return img;
}

// Carves the image as one buffer (alone and in a pass) and as buffers cut at `cuts` in every order.
std::vector<std::vector<CarvedHit>> carvings(const Bytes& img, const std::vector<size_t>& cuts) {
  std::vector<std::vector<CarvedHit>> out;
  out.push_back(carve_buffer(all_rows(), 0, span_of(img)));
  out.push_back(carve_in_order(img, {}, {0}));
  std::vector<size_t> order = iota(cuts.size() + 1);
  if (!cuts.empty()) do
      out.push_back(carve_in_order(img, cuts, order));
    while (std::next_permutation(order.begin(), order.end()));
  return out;
}

// Several PDFs in one buffer: each ends at the last "%%EOF" whose "startxref" points at its own
// cross-reference section, although the last footer of the buffer belongs to the last file. A file saved
// again ends after its last revision; a linearized file's first trailer, whose "startxref" gives 0, decides
// nothing.
TEST(CarvePdf, EachFileOfABufferEndsAtItsOwnEnd) {
  const auto& p = pdf_files();
  ASSERT_EQ(p.plain.size(), 3u);
  ASSERT_GT(p.plain[2].size(), p.plain[0].size());
  const std::vector<std::vector<std::pair<const char*, const Bytes*>>> layouts = {
      {{"first", &p.plain[0]}, {"second", &p.plain[1]}},
      {{"first", &p.plain[0]}, {"second", &p.plain[1]}, {"third", &p.plain[2]}},
      {{"saved again", &p.updated}, {"first", &p.plain[0]}},
      {{"third", &p.plain[2]}, {"saved again, xref stream", &p.updated_stream}, {"second", &p.plain[1]}},
      {{"linearized", &p.linearized}, {"first", &p.plain[0]}, {"saved again", &p.updated}},
  };
  for (const auto& files : layouts) {
    std::vector<PlantedFile> planted;
    const Bytes img = lay_out_files(files, 1027, planted);
    for (const auto& hits : carvings(img, {})) {
      ASSERT_EQ(hits.size(), planted.size());
      for (const auto& f : planted) {
        const CarvedHit* h = find_start(hits, f.start);
        ASSERT_NE(h, nullptr) << f.what;
        EXPECT_EQ(h->ext, "pdf");
        EXPECT_EQ(h->size, f.length) << f.what << " of " << planted.size();
        EXPECT_EQ(h->size_source, SizeSource::Footer) << f.what;
      }
    }
  }
}

// Where no "startxref" tells, the last footer decides as it always did: none readable, or each pointing at
// bytes that begin no cross-reference section (offsets shifted by an edit). A file whose own "startxref" is
// damaged still stops before the next file's footer. A footer without a "startxref" after
// the file's own (a PostScript file's "%%EOF") is not the file's.
TEST(CarvePdf, WithoutAStartxrefThatTellsTheLastFooterDecides) {
  const auto& p = pdf_files();
  auto damaged = [](const Bytes& b, const std::string& from, const std::string& to) {
    std::string s = text_of(b);
    const size_t at = s.rfind(from);
    s.replace(at, from.size(), to);
    return bytes_of(s);
  };
  const Bytes no_mark_0 = damaged(p.plain[0], "startxref", "startxreF");
  const Bytes no_mark_1 = damaged(p.plain[1], "startxref", "startxreF");
  const Bytes shifted_0 = damaged(p.plain[0], "\nxref\n", "\n% \nxref\n");
  const Bytes shifted_1 = damaged(p.plain[1], "\nxref\n", "\n% \nxref\n");
  const Bytes ps = bytes_of("%!PS-Adobe-3.0\n%%Pages: 1\n(kept apart) show showpage\n%%EOF\n");
  struct Case {
    const char* what;
    const Bytes* first;
    const Bytes* next;
    bool own_end;  // the first file ends at its own end, else at the last footer
  };
  const Case cases[] = {
      {"no startxref in either", &no_mark_0, &no_mark_1, false},
      {"both pointers off", &shifted_0, &shifted_1, false},
      {"own startxref damaged", &no_mark_0, &p.plain[1], true},
  };
  for (const auto& c : cases) {
    std::vector<PlantedFile> planted;
    const Bytes img = lay_out_files({{c.what, c.first}, {"next", c.next}}, 515, planted);
    const size_t last = last_pdf_end(img, 0, img.size());
    for (const auto& hits : carvings(img, {planted[0].start + 700})) {
      const CarvedHit* h = find_start(hits, planted[0].start);
      ASSERT_NE(h, nullptr) << c.what;
      EXPECT_EQ(h->size, c.own_end ? planted[0].length : last + 6 - planted[0].start) << c.what;
      EXPECT_EQ(h->size_source, SizeSource::Footer) << c.what;
    }
  }
  // The PostScript footer is told from the file's own when the file's cross-reference section is in view:
  // in its own buffer, or in the buffer in hand after it. Only the record of a buffer that came early is
  // left, it cannot be told, and the last footer decides.
  std::vector<PlantedFile> planted;
  const Bytes img = lay_out_files({{"pdf", &p.plain[0]}, {"ps", &ps}}, 515, planted);
  const auto hits = carvings(img, {planted[0].start + 700});
  ASSERT_EQ(hits.size(), 4u);
  for (size_t i = 0; i < hits.size(); ++i) {
    const CarvedHit* h = find_start(hits[i], planted[0].start);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, i < 3 ? planted[0].length : last_pdf_end(img, 0, img.size()) + 6 - planted[0].start)
        << i;
  }
}

// A file whose "%%EOF" lies in a later buffer, with another file after it there: in every order of the
// buffers, with that buffer in hand or only its record kept, and whether the file's cross-reference section
// lies in that buffer, in the one before (the pointer not in view), or its "%%EOF" is cut by the buffer's
// start, each file ends at its own end.
TEST(CarvePdf, FooterInALaterBufferInAnyOrder) {
  const auto& p = pdf_files();
  std::vector<PlantedFile> planted;
  const Bytes img = lay_out_files(
      {{"large", &p.plain[2]}, {"saved again", &p.updated}, {"next", &p.plain[0]}}, 100, planted);
  const std::string s = text_of(p.plain[2]);
  const size_t a = planted[0].start;
  const size_t xref = a + s.rfind("\nxref\n") + 1, eof = a + s.rfind("%%EOF");
  for (const size_t cut : {xref - 50, xref + 20, eof - 3, eof + 2}) {
    for (const auto& hits : carvings(img, {a + 900, cut})) {
      for (const auto& f : planted) {
        const CarvedHit* h = find_start(hits, f.start);
        ASSERT_NE(h, nullptr) << f.what;
        EXPECT_EQ(h->size, f.length) << f.what << " cut " << cut - a;
        EXPECT_EQ(
            std::count_if(hits.begin(), hits.end(), [&](const CarvedHit& c) { return c.start == f.start; }),
            1);
      }
    }
  }
}

// ---- Real files made by the fixture script -------------------------------------------------------------

const fs::path& carve_fixtures() {
  static const fs::path dir = [] {
    const fs::path out = test::fixture_dir() / "carve";
    if (!fs::exists(out / "manifest.tsv")) {
      const std::string cmd = "python3 \"" +
                              (test::source_dir() / "tests/fixtures/make_carve_image.py").string() + "\" \"" +
                              out.string() + "\"";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return out;
  }();
  return dir;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

struct Planted {
  std::string name;
  size_t row;
  uint64_t offset;
  uint64_t length;
};

std::vector<Planted> read_manifest() {
  std::vector<Planted> out;
  std::ifstream in(carve_fixtures() / "manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Planted p;
    ls >> p.name >> p.row >> p.offset >> p.length;
    if (ls) out.push_back(p);
  }
  return out;
}

// What each real file carves as, alone in a buffer that ends with it: its row, how its size is found, the
// bytes after the footer (a trailing line end), and the confidence at an aligned and an unaligned start.
// An M4A file carries the ftyp box of every MP4, so it is carved as m4a only when video is not selected.
struct Expect {
  size_t row;
  std::string_view ext;
  FileCategory category;
  SizeSource source;
  uint64_t trailing;
  uint8_t aligned;
  uint8_t unaligned;
};

constexpr SizeSource H = SizeSource::Header, F = SizeSource::Footer, C = SizeSource::Capped;
using FC = FileCategory;
const Expect kExpected[] = {
    {0, "jpg", FC::Image, H, 0, 83, 68},         {1, "png", FC::Image, H, 0, 100, 90},
    {2, "gif", FC::Image, H, 0, 89, 74},         {3, "bmp", FC::Image, H, 0, 77, 62},
    {4, "webp", FC::Image, H, 0, 89, 74},        {5, "tif", FC::Image, H, 0, 89, 74},
    {6, "tif", FC::Image, H, 0, 89, 74},         {7, "cr2", FC::Image, C, 0, 95, 80},
    {8, "psd", FC::Image, H, 0, 89, 74},         {9, "heic", FC::Image, H, 0, 100, 90},
    {10, "ico", FC::Image, H, 0, 89, 74},        {11, "mp4", FC::Video, H, 0, 89, 74},
    {12, "mov", FC::Video, H, 0, 89, 74},        {13, "avi", FC::Video, H, 0, 89, 74},
    {14, "mkv", FC::Video, H, 0, 89, 74},        {15, "flv", FC::Video, H, 0, 89, 74},
    {16, "wmv", FC::Video, H, 0, 100, 90},       {17, "mp3", FC::Audio, H, 0, 83, 68},
    {18, "wav", FC::Audio, H, 0, 89, 74},        {19, "flac", FC::Audio, H, 0, 89, 74},
    {20, "ogg", FC::Audio, H, 0, 89, 74},        {21, "m4a", FC::Audio, H, 0, 100, 90},
    {22, "pdf", FC::Document, F, 0, 95, 80},     {23, "docx", FC::Document, H, 0, 100, 90},
    {24, "doc", FC::Document, H, 0, 100, 90},    {25, "rtf", FC::Document, H, 0, 95, 80},
    {26, "xml", FC::Document, H, 0, 95, 80},     {27, "zip", FC::Archive, H, 0, 89, 74},
    {28, "rar", FC::Archive, C, 0, 79, 64},      {29, "7z", FC::Archive, H, 0, 100, 86},
    {30, "gz", FC::Archive, H, 0, 83, 68},       {31, "iso", FC::Archive, H, 0, 95, 80},
    {32, "sqlite", FC::Database, H, 0, 100, 90}, {33, "mdb", FC::Database, C, 0, 95, 80},
    {34, "pst", FC::Database, C, 0, 79, 64},     {35, "exe", FC::Executable, H, 0, 77, 62},
};

TEST(CarveRealFiles, EveryRowAloneInABuffer) {
  const auto manifest = read_manifest();
  ASSERT_EQ(manifest.size(), kSignatureCount);
  static_assert(std::size(kExpected) == kSignatureCount);
  for (const auto& x : kExpected) {
    const auto& planted = manifest[x.row];
    ASSERT_EQ(planted.row, x.row);
    const Bytes file = read_file(carve_fixtures() / "files" / planted.name);
    ASSERT_EQ(file.size(), planted.length) << planted.name;
    EXPECT_EQ(SIGNATURE_TABLE[x.row].ext, x.ext);
    // At a sector-aligned offset and at an unaligned one, as one buffer and as the first buffer of a pass.
    for (size_t pad : {size_t(0), size_t(4096), size_t(1234)}) {
      Bytes buf = zeros(pad);
      buf.insert(buf.end(), file.begin(), file.end());
      // A frame, box or tag walk that meets the buffer's end waits for the buffer after it: something else
      // follows here.
      const SizeRule rule = SIGNATURE_TABLE[x.row].size_rule;
      if (rule == SizeRule::Mp3Frames || rule == SizeRule::BoxWalk || rule == SizeRule::FlvTags)
        buf.resize(buf.size() + 512);
      const uint64_t base = 1 << 20;
      const bool aligned = pad % 512 == 0;
      const FileCategory audio[] = {FileCategory::Audio};
      auto m = x.row == 21 ? build_signature_matcher(512, audio) : all_rows();
      for (const auto& hits : {carve_buffer(m, base, span_of(buf)), carve_pass(m, base, span_of(buf))}) {
        const CarvedHit* h = find_start(hits, base + pad);
        ASSERT_NE(h, nullptr) << planted.name << " pad " << pad;
        EXPECT_EQ(h->row, x.row) << planted.name;
        EXPECT_EQ(h->ext, x.ext) << planted.name;
        EXPECT_EQ(h->category, x.category) << planted.name;
        EXPECT_EQ(h->size_source, x.source) << planted.name;
        EXPECT_EQ(h->size, file.size() - x.trailing) << planted.name;
        EXPECT_EQ(h->aligned, aligned) << planted.name;
        EXPECT_EQ(h->confidence, aligned ? x.aligned : x.unaligned) << planted.name << " pad " << pad;
        EXPECT_EQ(h->name, SIGNATURE_TABLE[x.row].name);
      }
    }
  }
}

// Buffer boundaries that cut every planted header, plus regular ones, and the buffers fed in read order,
// backwards and shuffled: the same hits every time, each start once, every planted file at its start.
TEST(CarveRealFiles, ImageCutThroughEveryHeaderInAnyOrder) {
  const auto manifest = read_manifest();
  ASSERT_EQ(manifest.size(), kSignatureCount);
  const Bytes img = read_file(carve_fixtures() / "carve.img");
  ASSERT_GT(img.size(), 1000000u);

  std::vector<size_t> cuts;
  for (const auto& p : manifest) {
    const auto& e = SIGNATURE_TABLE[p.row];
    const size_t header = p.offset + e.header_offset;
    cuts.push_back(header + (p.row % 2 == 0 ? 1 : e.header.size() - 1));
  }
  const std::vector<size_t> header_cuts = cuts;
  for (size_t c = 40000; c < img.size(); c += 40000) {
    const bool near = std::any_of(header_cuts.begin(), header_cuts.end(),
                                  [&](size_t h) { return (c > h ? c - h : h - c) < 64; });
    if (!near) cuts.push_back(c);
  }
  std::sort(cuts.begin(), cuts.end());
  const size_t chunks = cuts.size() + 1;

  auto sorted = [](std::vector<CarvedHit> v) {
    std::sort(v.begin(), v.end(), [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
    return v;
  };
  const auto forward = sorted(carve_in_order(img, cuts, iota(chunks)));
  auto backward_order = iota(chunks);
  std::reverse(backward_order.begin(), backward_order.end());
  auto shuffled_order = iota(chunks);
  std::shuffle(shuffled_order.begin(), shuffled_order.end(), std::mt19937(42));

  for (size_t i = 1; i < forward.size(); ++i) ASSERT_NE(forward[i - 1].start, forward[i].start);
  EXPECT_EQ(sorted(carve_in_order(img, cuts, backward_order)), forward);
  EXPECT_EQ(sorted(carve_in_order(img, cuts, shuffled_order)), forward);

  // The same file starts as one buffer over the whole image.
  const auto whole = carve_buffer(all_rows(), 0, span_of(img));
  ASSERT_EQ(whole.size(), forward.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].start, forward[i].start);
    EXPECT_EQ(whole[i].row, forward[i].row) << whole[i].start;
  }

  for (const auto& p : manifest) {
    const CarvedHit* h = find_start(forward, p.offset);
    ASSERT_NE(h, nullptr) << p.name;
    const size_t row = p.row == 21 ? 11 : p.row;  // with video selected an M4A file is carved as mp4
    EXPECT_EQ(h->row, row) << p.name;
    EXPECT_EQ(h->ext, kExpected[row].ext) << p.name;
    EXPECT_EQ(h->category, kExpected[row].category) << p.name;
    EXPECT_EQ(h->aligned, p.offset % 512 == 0) << p.name;
  }
}

// In regular chunks the planted files away from a seam keep the sizes their own bytes give.
TEST(CarveRealFiles, ImageInReadBuffers) {
  const auto manifest = read_manifest();
  const Bytes img = read_file(carve_fixtures() / "carve.img");
  std::vector<size_t> cuts;
  for (size_t c = 65536; c < img.size(); c += 65536) cuts.push_back(c);
  const auto hits = carve_in_order(img, cuts, iota(cuts.size() + 1));
  for (const auto& p : manifest) {
    const CarvedHit* h = find_start(hits, p.offset);
    ASSERT_NE(h, nullptr) << p.name;
    EXPECT_EQ(h->row, p.row == 21 ? 11 : p.row) << p.name;
    const bool within_one_chunk = p.offset / 65536 == (p.offset + p.length - 1) / 65536;
    // A walk that cannot size a crafted file falls back to the cap; a size it gives is the file's.
    const auto rule = SIGNATURE_TABLE[h->row].size_rule;
    if (within_one_chunk && rule != SizeRule::FooterOrCap &&
        (!is_walk_rule(rule) || h->size_source == SizeSource::Header)) {
      EXPECT_EQ(h->size, p.length) << p.name;
    }
  }
}

// Frame lengths from the header fields of each MPEG version and layer; reserved and free-format fields are no
// frame at all.
TEST(Mp3Walk, FrameLengthsFromTheHeader) {
  struct Case {
    uint8_t b1, b2;
    uint32_t length;
  } const cases[] = {
      {0xFB, 0x90, 417},   // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
      {0xFB, 0x92, 418},   // the same, padded
      {0xFD, 0xE4, 1152},  // MPEG-1 layer II, 384 kbit/s, 48 kHz
      {0xFF, 0xC4, 384},   // MPEG-1 layer I, 384 kbit/s, 48 kHz
      {0xF3, 0x80, 208},   // MPEG-2 layer III, 64 kbit/s, 22.05 kHz
      {0xE5, 0xEA, 2881},  // MPEG-2.5 layer II, 160 kbit/s, 8 kHz, padded: the longest frame
      {0xE3, 0x38, 216},   // MPEG-2.5 layer III, 24 kbit/s, 8 kHz
      {0xFB, 0x00, 0},     // free format
      {0xFB, 0xF0, 0},     // bitrate index 15
      {0xFB, 0x9C, 0},     // sample-rate index 3
      {0xEB, 0x90, 0},     // reserved version
      {0xF9, 0x90, 0},     // reserved layer
      {0xDB, 0x90, 0},     // sync cut short
  };
  for (const auto& c : cases) {
    const std::byte h[4] = {std::byte(0xFF), std::byte(c.b1), std::byte(c.b2), std::byte(0)};
    EXPECT_EQ(mp3_frame_length(h), c.length) << std::hex << int(c.b1) << " " << int(c.b2);
  }
  EXPECT_LE(size_t(2881 + 3), SignatureMatcher::kMp3Lead);

  Bytes tag = zeros(10);
  put(tag, 0, "ID3\x04\x00\x10\x00\x00\x02\x01"s);  // 257 body bytes and a footer
  EXPECT_EQ(id3v2_size(span_of(tag)), 10u + 257u + 10u);
  tag[8] = std::byte(0x80);  // not syncsafe
  EXPECT_EQ(id3v2_size(span_of(tag)), 0u);
  EXPECT_EQ(id3v2_size(span_of(tag, 0, 9)), 0u);
}

// A chain of the shortest MPEG audio frames, each ending in an empty ID3 tag: every tag is a file start whose
// walk runs to the chain's end. The walks share their frames, so the chain costs about what any bytes with
// that many file starts cost, not a walk per tag over the rest of the chain (which took minutes here).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(Mp3Walk, ChainOfTaggedFramesIsWalkedOnce) {
  const std::string frame_header = "\xFF\xF3\x14\x00"s;  // MPEG-2 layer III, 8 kbit/s, 24 kHz: 24 bytes
  const size_t fl = mp3_frame_length(reinterpret_cast<const std::byte*>(frame_header.data()));
  ASSERT_EQ(fl, 24u);
  const size_t buffer = 1 << 20, chain = 2 * buffer + buffer / 2;
  Bytes img = zeros(3 * buffer);
  size_t tags_in_last = 0;  // the tags in the buffer where the chain ends
  for (size_t at = 0; at + fl <= chain; at += fl) {
    put(img, at, frame_header);
    put(img, at + fl - 10, "ID3\x03\x00\x00\x00\x00\x00\x00"s);
    tags_in_last += at + fl - 10 >= 2 * buffer;
  }
  const uint64_t chain_end = chain / fl * fl;
  const double cpu_start = thread_cpu_seconds();
  const auto hits = carve_in_order(img, {buffer, 2 * buffer}, {0, 1, 2});
  // The carve runs on this thread; its CPU time does not grow while a loaded machine runs other work. The
  // shared walks take a fraction of a second even in a sanitizer build, a walk per tag minutes (the speed
  // is bench/carve_bench's figure).
  EXPECT_LT(thread_cpu_seconds() - cpu_start, 5.0);
  size_t tags = 0, in_last = 0;
  for (const auto& h : hits) {
    if (h.ext != "mp3") continue;
    ++tags;
    // Every walk ends at the chain's end; of the files still waiting at a buffer's end only the newest few
    // thousand are kept, the others are handed back capped at what was read.
    if (h.size_source == SizeSource::Header) EXPECT_EQ(h.size, chain_end - h.start) << h.start;
    in_last += h.start >= 2 * buffer && h.size_source == SizeSource::Header;
  }
  EXPECT_EQ(tags, chain / fl);
  EXPECT_EQ(in_last, tags_in_last);
}

// A walk into a buffer that came before the one in front of it follows the frame chains kept of that buffer's
// lead. Where it lands on a frame no kept chain holds (the first frame after a long ID3 tag, far into the
// buffer; or one of more chains than are kept) it cannot be followed: the file is capped at what was walked,
// never ended there as if that were its whole length (a finding of the differential fuzz target).
TEST(Mp3Walk, WalkIntoABufferThatCameEarly) {
  const std::string frame = "\xFF\xFB\x90\x00"s;  // 417 bytes
  Bytes long_tag = zeros(12000);
  put(long_tag, 0, "ID3\x04\x00\x00\x00\x00\x2E\x70"s);  // 6,000 body bytes: the first frame is at 6,010
  for (size_t at = 6010; at + 417 <= 8000; at += 417) put(long_tag, at, frame);
  // Frames from 10 reach the second buffer at 1,261, after 32 other frame headers began in its lead.
  Bytes many_chains = zeros(12000);
  put(many_chains, 0, "ID3\x04\x00\x00\x00\x00\x00\x00"s);
  for (size_t at = 10; at + 417 <= 5000; at += 417) put(many_chains, at, frame);
  for (size_t k = 0; k < SignatureMatcher::kMaxMp3Chains; ++k) put(many_chains, 1000 + 4 * k, frame);
  for (const auto& [what, img] : {std::pair{"long tag", long_tag}, std::pair{"many chains", many_chains}}) {
    const auto one = carve_buffer(all_rows(), 0, span_of(img));
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(one[0].ext, "mp3") << what;
    ASSERT_EQ(one[0].size_source, SizeSource::Header) << what;
    std::vector<size_t> order = {0, 1, 2};
    do {
      const auto hits = carve_in_order(img, {1000, 2000}, order);
      const CarvedHit* h = find_start(hits, 0);
      ASSERT_NE(h, nullptr);
      const std::string o = {char('0' + order[0]), char('0' + order[1]), char('0' + order[2])};
      if (h->size_source == SizeSource::Header)
        EXPECT_EQ(h->size, one[0].size) << what << " " << o;
      else
        EXPECT_LE(h->size, one[0].size) << what << " " << o;
      // Buffers that come in read order keep the walk whole.
      if (order == std::vector<size_t>{0, 1, 2}) EXPECT_EQ(*h, one[0]) << what;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A real MP3 made by ffmpeg (ID3v2 tag, an Info frame, then audio frames).
const Bytes& sine_mp3() {
  static const Bytes file = [] {
    const fs::path out = test::fixture_dir() / "mp3walk" / "sine.mp3";
    if (!fs::exists(out)) {
      fs::create_directories(out.parent_path());
      const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=d=3 -c:a libmp3lame \"" +
                              out.string() + ".tmp.mp3\" && mv \"" + out.string() + ".tmp.mp3\" \"" +
                              out.string() + "\"";
      if (std::system(cmd.c_str()) != 0) return Bytes{};
    }
    std::ifstream in(out, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes b(raw.size());
    std::memcpy(b.data(), raw.data(), raw.size());
    return b;
  }();
  return file;
}

// The MP3 alone in one buffer and cut into read buffers of several sizes (frames and frame headers cut,
// frames spanning several buffers) fed forwards, backwards and shuffled: the walk gives the file's length
// each time, stops at a damaged frame, and takes an ID3v1 block after the last frame.
TEST(Mp3Walk, RealFileSizedInAnyOrder) {
  const Bytes& mp3 = sine_mp3();
  ASSERT_GT(mp3.size(), 20000u) << "ffmpeg with libmp3lame is needed";
  // Frame offsets, to damage one of them.
  std::vector<size_t> frames;
  for (size_t at = size_t(id3v2_size(span_of(mp3))); at + 4 <= mp3.size();) {
    const uint32_t fl = mp3_frame_length(mp3.data() + at);
    if (fl == 0) break;
    frames.push_back(at);
    at += fl;
  }
  ASSERT_GT(frames.size(), 50u);
  ASSERT_EQ(frames.back() + mp3_frame_length(mp3.data() + frames.back()), mp3.size());

  struct Case {
    const char* name;
    Bytes file;
    uint64_t size;
  };
  std::vector<Case> cases;
  cases.push_back({"whole", mp3, mp3.size()});
  Bytes damaged = mp3;
  damaged[frames[40] + 1] = std::byte(0x00);
  cases.push_back({"damaged frame", damaged, frames[40]});
  Bytes tagged = mp3;
  Bytes v1 = zeros(128);
  put(v1, 0, "TAGtitle"s);
  tagged.insert(tagged.end(), v1.begin(), v1.end());
  cases.push_back({"ID3v1 block", tagged, tagged.size()});

  const size_t at = 4096;
  for (const auto& c : cases) {
    Bytes img = zeros(at);
    img.insert(img.end(), c.file.begin(), c.file.end());
    img.resize(img.size() + 8192);
    const auto one = carve_buffer(all_rows(), 0, span_of(img));
    const CarvedHit* h = find_start(one, at);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(h->ext, "mp3");
    EXPECT_EQ(h->size, c.size) << c.name;
    EXPECT_EQ(h->size_source, SizeSource::Header) << c.name;

    for (size_t step : {size_t(100), size_t(1000), size_t(4096), size_t(7777)}) {
      std::vector<size_t> cuts;
      for (size_t x = step; x < img.size(); x += step) cuts.push_back(x);
      const size_t chunks = cuts.size() + 1;
      auto backward = iota(chunks);
      std::reverse(backward.begin(), backward.end());
      auto shuffled = iota(chunks);
      std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(unsigned(step)));
      // Buffers that came before the one in front of them are kept for at most a run of 64.
      std::vector<std::pair<const char*, std::vector<size_t>>> orders = {{"forward", iota(chunks)},
                                                                         {"shuffled", shuffled}};
      if (chunks <= SignatureMatcher::kMaxBufferFootersRun) orders.push_back({"backward", backward});
      for (const auto& [order_name, order] : orders) {
        const auto hits = carve_in_order(img, cuts, order);
        const CarvedHit* p = find_start(hits, at);
        ASSERT_NE(p, nullptr) << c.name << " " << step << " " << order_name;
        EXPECT_EQ(p->size, c.size) << c.name << " step " << step << " " << order_name;
        EXPECT_EQ(p->size_source, SizeSource::Header) << c.name << " step " << step << " " << order_name;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
