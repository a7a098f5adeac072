#include "scan/carver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "carve_differential.h"
#include "carve_feed.h"
#include "scan/carver_test_util.h"
#include "scan/formats/bmp.h"
#include "scan/formats/isobmff.h"
#include "scan/formats/mp3.h"
#include "scan/formats/riff.h"
#include "scan/formats/sqlite.h"
#include "scan/size_rules.h"
#include "test_support.h"
#include "util/crc32.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace carver_test;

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
  put_pe_headers(b, 2560);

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
  put(b, 0, test::jpeg_head());
  put(b, 5000, "\xFF\xD9"s);
  // A later file's end marker is the last one in the rest of the buffer, so it closes the first file.
  put(b, 8192, test::jpeg_head('\xE1'));
  put(b, 9000, "\xFF\xD9"s);
  // A JPEG 100 bytes before the end, with no end marker after its header.
  put(b, mib - 100, test::jpeg_head('\xEE'));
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
  put(b, 6144, be32(16) + "moov" + be32(8) + "free" + be32(32) + "mdat");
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
  // The second box's header is cut off by the buffer's end (1 to 7 of its bytes there): the file ends
  // with the box before it. A first box cut so leaves no file.
  const std::string ftyp = be32(16) + "ftyp" + std::string(8, 'x');
  for (const std::string cut : {"\x00"s, "\x00\x00\x00"s, be32(20), be32(20) + "fr", be32(20) + "fre"})
    EXPECT_EQ(box_walk_size(one(ftyp + cut), 1000), 16u) << cut.size();
  EXPECT_EQ(box_walk_size(one(be32(16) + "fty"), 1000), 0u);
}

TEST(CarveBuffer, BoxWalkStopsAfter64Boxes) {
  std::string s;
  for (int i = 0; i < 70; ++i) s += i == 0 ? be32(16) + "ftypisom" + be32(0) : be32(8) + "free";
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  ASSERT_NE(find_start(hits, 0), nullptr);
  EXPECT_EQ(find_start(hits, 0)->size, 16u + 63u * 8u);
}

TEST(CarveBuffer, Confidence) {
  Bytes b = zeros(4096);
  put(b, 512, "\x89PNG\r\n\x1A\n"s);
  put(b, 1500, "IEND\xAE\x42\x60\x82"s);
  put(b, 3001, "MZ"s);
  put_pe_headers(b, 3001);  // its size is read from its headers
  auto hits = carve_buffer(all_rows(), 0, span_of(b));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].confidence, 100);
  EXPECT_TRUE(hits[0].aligned);
  EXPECT_EQ(hits[0].size, 1500u - 512u + 8u);
  EXPECT_EQ(hits[1].confidence, 62);
  EXPECT_EQ(hits[1].size_source, SizeSource::Header);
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
  // A two-byte header fills a buffer of two bytes; the executable's headers come in the buffer after it,
  // without which it is no file.
  Bytes mz = zeros(0x800);
  put(mz, 0, "MZ"s);
  put_pe_headers(mz, 0);
  EXPECT_TRUE(carve_buffer(m, 7, span_of(mz, 0, 2)).empty());
  auto pass = build_signature_matcher(512, {}, 7);
  EXPECT_TRUE(carve_pass(pass, 7, span_of(mz, 0, 2)).empty());
  const auto hits = carve_pass(pass, 9, span_of(mz, 2));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].start, 7u);
  EXPECT_EQ(hits[0].ext, "exe");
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
      "ftypisom"s);  // box type after the seam, file start before it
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
      {"TIFF, a Canon RAW header may follow", "II*\x00"s, ""},
      {"ZIP, an Office header may follow", "PK\x03\x04"s, ""},
      // A tag header cut by the end of what was read cannot be told from chance bytes: no file.
      {"MP3, the tag header is cut", "ID3\x03\x00"s, ""},
      {"ftyp in the last bytes",
       "\x00\x00\x00\x18"
       "ftyp"s,
       ""},
      {"ftyp under the longer ftypheic",
       "\x00\x00\x00\x18"
       "ftyphe"s,
       ""},
      {"a start a box type after the end could claim", "GIF8"s, "gif"},
  };
  for (const auto& c : cases) {
    Bytes img = zeros(300);
    put(img, 100 - c.tail.size(), c.tail);
    const auto one = carve_buffer(all_rows(), 0, span_of(img, 0, 100));
    ASSERT_EQ(one.size(), c.ext.empty() ? 0u : 1u) << c.what;
    if (!c.ext.empty()) EXPECT_EQ(one[0].ext, c.ext) << c.what;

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
      // JPEG and the box type four bytes on share a start; the JPEG header comes first, and is no JPEG's:
      // the start has no file.
      {"JPEG before a cut ftypheic", 12, 20, "\xFF\xD8\xFF\xE0\x66typhe"s, ""},
      {"JPEG before a box type after the seam", 12, 16, "\xFF\xD8\xFF\xE0\x66typhe"s, ""},
      // The WAVE form type has an earlier first byte in the table than "MZ": it wins the start, and with no
      // RIFF tag there it is no file.
      {"WAVE after the seam over MZ before it", 95, 100, "MZ\x00\x00\x00\x00\x00\x00WAVE"s, ""},
  };
  for (const auto& c : cases) {
    Bytes img = zeros(128);
    put(img, c.at, c.bytes);
    const auto one = carve_buffer(all_rows(), 0, span_of(img));
    ASSERT_EQ(find_start(one, c.at) != nullptr, !c.ext.empty()) << c.what;
    if (!c.ext.empty()) EXPECT_EQ(find_start(one, c.at)->ext, c.ext) << c.what;
    for (auto order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
      const auto hits = carve_in_order(img, {c.cut}, order);
      size_t at_start = 0;
      for (const auto& h : hits) at_start += h.start == c.at;
      ASSERT_EQ(at_start, c.ext.empty() ? 0u : 1u) << c.what << " order " << order[0];
      if (!c.ext.empty()) EXPECT_EQ(find_start(hits, c.at)->ext, c.ext) << c.what << " order " << order[0];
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

// A 7-Zip archive whose start header gives its size holds what lies inside it, past the end of a smaller one
// inside it too: a ZIP local header after the inner archive's end is the outer one's content, in one buffer
// and in any order of buffers.
TEST(CarvePass, HitsPastAnInnerArchiveStayInsideTheOuter) {
  // The start header and, in the archive's last 16 bytes, the next header it names with that one's CRC.
  auto put_7z = [](Bytes& b, size_t at, uint64_t total) {
    const std::string next = "\x01\x04\x06\x00\x01\x09\x10\x00\x07\x0B\x01\x00\x01\x00\x00\x00"s;
    const auto crc_of = [](const std::string& t, size_t from, size_t n) {
      return crc32(std::span<const std::byte>(reinterpret_cast<const std::byte*>(t.data()) + from, n));
    };
    std::string h = "7z\xBC\xAF\x27\x1C\x00\x04"s + std::string(4, '\0') + le32(uint32_t(total - 32 - 16)) +
                    std::string(4, '\0') + le32(16) + std::string(4, '\0') + le32(crc_of(next, 0, 16));
    h.replace(8, 4, le32(crc_of(h, 12, 20)));
    put(b, at, h);
    put(b, at + total - 16, next);
  };
  Bytes img = zeros(12288);
  put_7z(img, 0, 8192);
  put_7z(img, 512, 1024);
  put(img, 2048, "PK\x03\x04\x14\x00\x00\x00\x08\x00"s);
  const auto one = carve_buffer(all_rows(), 0, span_of(img));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start, 0u);
  EXPECT_EQ(one[0].size, 8192u);
  for (const auto& order :
       {std::vector<size_t>{0, 1, 2}, std::vector<size_t>{2, 1, 0}, std::vector<size_t>{1, 2, 0}}) {
    const auto hits = carve_in_order(img, {1024, 4096}, order);
    EXPECT_EQ(find_start(hits, 512), nullptr) << order[0];
    EXPECT_EQ(find_start(hits, 2048), nullptr) << order[0];
    ASSERT_NE(find_start(hits, 0), nullptr) << order[0];
  }
}

// A real 7-Zip archive holds what its own structure accounts for, and nothing more: whole, with a picture
// stored in it, it is listed alone; deleted, with its later clusters taken by new photos, its start header
// still claims them, but its next header is gone, and every photo is listed beside it. So in one buffer and
// in read buffers of several sizes taken forwards and backwards.
TEST(CarvePass, ASevenZipHeaderHidesOnlyWhatItsNextHeaderConfirms) {
  const char* convert = test::imagemagick_convert();
  if (!convert || !test::have_tool("7z")) GTEST_SKIP() << "ImageMagick or 7z is missing";
  test::TempDir dir;
  std::string photos[4];
  for (int i = 0; i < 4; ++i) {
    const auto path = dir / ("photo" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(test::run_quiet(std::string(convert) + " -size 120x90 plasma:navy-gold -seed " +
                                std::to_string(20 + i) + " -quality 90 " + test::shell_quote(path.string())));
    photos[i] = test::file_contents(path);
  }
  {
    std::ofstream notes(dir / "notes.txt");
    notes << words(30000, 5);
  }
  ASSERT_TRUE(test::run_quiet("cd " + test::shell_quote(dir.path().string()) +
                              " && 7z a -mx0 -bd whole.7z photo0.jpg notes.txt >/dev/null"));
  const std::string archive = test::file_contents(dir / "whole.7z");
  ASSERT_GT(archive.size(), photos[0].size() + 30000);

  struct Case {
    const char* what;
    bool overwritten;  // the archive's clusters from 4096 on hold the photos
  };
  for (const Case& c : {Case{"whole", false}, Case{"deleted, its clusters taken by photos", true}}) {
    SCOPED_TRACE(c.what);
    Bytes img = zeros(4096 + archive.size() + 4 * 32768);
    put(img, 4096, archive);
    std::vector<std::pair<uint64_t, std::string>> expected = {{4096, "7z"}};
    size_t at = 4096 + archive.size() + 4096;  // a photo after the archive in either case
    put(img, at, photos[3]);
    expected.emplace_back(at, "jpg");
    if (c.overwritten) {
      std::fill(img.begin() + 8192, img.begin() + 4096 + std::ptrdiff_t(archive.size()), std::byte{0});
      for (int i = 1, p = 8192; i < 3; ++i, p += 16384) {
        put(img, size_t(p), photos[i]);
        expected.emplace_back(p, "jpg");
      }
    }
    std::sort(expected.begin(), expected.end());
    auto listed = [](const std::vector<CarvedHit>& hits) {
      std::vector<std::pair<uint64_t, std::string>> v;
      for (const auto& h : hits) v.emplace_back(h.start, std::string(h.ext));
      std::sort(v.begin(), v.end());
      return v;
    };
    const auto one = carve_buffer(all_rows(), 0, span_of(img));
    EXPECT_EQ(listed(one), expected);
    ASSERT_NE(find_start(one, 4096), nullptr);
    EXPECT_EQ(find_start(one, 4096)->size, archive.size());  // the span its start header claims
    for (const size_t buffer : {size_t(4096), size_t(65536)}) {
      std::vector<size_t> cuts;
      for (size_t p = buffer; p < img.size(); p += buffer) cuts.push_back(p);
      std::vector<size_t> order = iota(cuts.size() + 1);
      for (const bool backwards : {false, true}) {
        SCOPED_TRACE(std::to_string(buffer) + (backwards ? " backwards" : " forwards"));
        if (backwards) std::reverse(order.begin(), order.end());
        EXPECT_EQ(listed(carve_in_order(img, cuts, order)), expected);
      }
    }
  }
}

// 1,024 start headers whose CRC holds in the first 512 KiB of a 64 MiB disk, each naming a next header of
// 16 MiB further on whose CRC does not hold, and a photo inside the spans they claim: each is listed, none
// hides the photo, and what the pass reads back to check them stays within what it reads of the disk, in
// whichever order the buffers come.
TEST(CarvePass, StartHeadersNamingFalseNextHeadersCostWhatTheDiskCosts) {
  const char* convert = test::imagemagick_convert();
  if (!convert) GTEST_SKIP() << "ImageMagick is missing";
  test::TempDir dir;
  const auto photo_path = dir / "photo.jpg";
  ASSERT_TRUE(test::run_quiet(std::string(convert) + " -size 160x120 plasma:teal-ivory -seed 5 -quality 85 " +
                              test::shell_quote(photo_path.string())));
  const std::string photo = test::file_contents(photo_path);
  const size_t disk = size_t(64) << 20, next_size = SignatureMatcher::kMaxNextHeader;
  Bytes img = zeros(disk);
  const uint32_t false_crc = crc32(std::span<const std::byte>(img.data(), next_size)) ^ 1u;
  std::vector<std::pair<uint64_t, std::string>> expected;
  for (size_t i = 0; i < 1024; ++i) {
    const uint64_t next_offset = (uint64_t(8) << 20) + i * 16384;  // after the start header's 32 bytes
    std::string tail;
    for (int k = 0; k < 8; ++k) tail += char(next_offset >> (8 * k));
    for (int k = 0; k < 8; ++k) tail += char(uint64_t(next_size) >> (8 * k));
    tail += le32(false_crc);
    const Bytes t = bytes_of(tail);
    put(img, i * 512, "7z\xBC\xAF\x27\x1C\x00\x04"s + le32(crc32(t)) + tail);
    expected.emplace_back(i * 512, "7z");
  }
  put(img, size_t(4) << 20, photo);
  expected.emplace_back(size_t(4) << 20, "jpg");
  const size_t buffer = size_t(1) << 20;
  std::vector<size_t> order = iota(disk / buffer);
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "forwards");
    if (backwards) std::reverse(order.begin(), order.end());
    auto m = all_rows();
    uint64_t read_back = 0;
    m.read_back = [&](uint64_t offset, std::span<std::byte> out) -> size_t {
      const size_t n = offset < disk ? std::min<size_t>(out.size(), disk - size_t(offset)) : 0;
      std::memcpy(out.data(), img.data() + offset, n);
      read_back += n;
      return n;
    };
    std::vector<std::pair<uint64_t, std::string>> listed;
    const auto take = [&](const std::vector<CarvedHit>& hits) {
      for (const auto& h : hits) listed.emplace_back(h.start, std::string(h.ext));
    };
    for (size_t i : order) take(carve_pass(m, i * buffer, span_of(img, i * buffer, buffer)));
    take(carve_finish(m));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    EXPECT_LE(read_back, 2 * disk);
  }
}

// The fuzzer's inputs on which the pass once disagreed with one buffer (tests/fixtures/carve-order): each
// still agrees.
TEST(CarvePass, FuzzerInputsAgreeWithOneBuffer) {
  const fs::path dir = test::source_dir() / "tests/fixtures/carve-order";
  size_t inputs = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (f.path().extension() != ".bin") continue;
    std::ifstream in(f.path(), std::ios::binary);
    const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++inputs;
    const auto c = test::decode_carve_case(input.data(), input.size());
    EXPECT_EQ(test::check_carve_case(c), "") << f.path().filename();
  }
  EXPECT_GE(inputs, 4u);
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
    // Where one buffer's winner at a start is no file, the start has none; a far header in another buffer
    // still reports its own start there.
    std::erase_if(chunked, [&](const CarvedHit& h) {
      return is_far_header(SIGNATURE_TABLE[h.row]) && find_start(whole, h.start) == nullptr;
    });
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
  const std::string jpeg = test::jpeg_head(), pdf = "%PDF-1.4\n"s, zip = "PK\x03\x04\x14\x00\x00\x00"s;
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
  put(img, 100, test::jpeg_head());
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
    put(first, 0, e.ext == "gif" ? "GIF89a"s : e.ext == "jpg" ? test::jpeg_head() : std::string(e.header));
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

// Buffers that never meet, each opening with a JPEG header and no footer: the waiting files, the records of
// buffers that came early and the files held until the buffers before them come stay within their bounds,
// and every file is handed back once (at the end: the buffers between never come).
TEST(CarvePass, WaitingFilesStayBounded) {
  auto m = all_rows();
  Bytes buf = zeros(512);
  put(buf, 0, test::jpeg_head());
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
    ASSERT_LE(m.held.size(), SignatureMatcher::kMaxHeldHits);
  }
  EXPECT_EQ(seen.size() + m.held.size(), kBuffers - SignatureMatcher::kMaxPendingHits);
  take(carve_finish(m));
  EXPECT_EQ(seen.size(), kBuffers);
}

}  // namespace
}  // namespace velmora
