#include "scan/formats/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scan/walks_test_util.h"

namespace velmora {
namespace {

using namespace std::string_literals;
using namespace walks_test;

// Several JPEGs in one read buffer: each ends at its own end-of-image marker, not at the last one there, also
// when the buffer ends inside the last of them.
TEST(SizeWalks, JpegsSideBySideEndAtTheirOwnEndOfImage) {
  const Sample* photo = sample_of("jpg/photo_1.jpg");
  const Sample* camera = sample_of("jpg/camera_0.jpg");
  const Sample* progressive = sample_of("jpg/progressive_1.jpg");
  if (!photo || !camera || !progressive) GTEST_SKIP() << "the sample generator could not run (ImageMagick)";
  const size_t buffer = size_t(64) << 10;
  struct Case {
    const char* name;
    std::vector<std::pair<const Sample*, size_t>> files;  // each with the zeros before it
  };
  const std::vector<Case> cases = {
      {"back to back", {{photo, 4097}, {camera, 0}, {photo, 0}}},
      {"a gap between", {{photo, 333}, {progressive, 1001}, {camera, 17}}},
      {"the last one runs past the buffer",
       {{camera, 5},
        {photo, 3},
        {progressive, buffer - 5 - 3 - 10000 - camera->bytes.size() - photo->bytes.size()}}},
  };
  for (const Case& c : cases) {
    Bytes image;
    std::vector<Planted> planted;
    for (const auto& [s, gap] : c.files) {
      image.resize(image.size() + gap);
      planted.push_back({s, image.size()});
      image.insert(image.end(), s->bytes.begin(), s->bytes.end());
    }
    image.resize((image.size() / buffer + 2) * buffer);
    expect_each_whole(image, buffer, planted, c.name);
  }
}

// A buffer end at every marker byte and stuffed byte of the JPEGs: the walk stops there and goes on from the
// bytes it kept and the buffer after them, to the same end.
TEST(SizeWalks, JpegCutAtEveryMarkerByte) {
  size_t tried = 0;
  for (const Sample& s : samples()) {
    if (s.format != "jpg") continue;
    const Bytes& f = s.bytes;
    for (size_t cut = 1; cut + 1 < f.size(); ++cut) {
      if (f[cut - 1] != std::byte{0xFF} && f[cut] != std::byte{0xFF}) continue;
      Walk w = walk_begin(SizeRule::JpegMarkers, 1000, 1000 + (1u << 30));
      const WalkResult first = walk_run(w, WalkView{0, nullptr, 0, 1000, f.data(), cut});
      ASSERT_EQ(first.kind, WalkResult::Need) << s.path << " cut at " << cut;
      // The carver keeps the bytes from where the walk stands, as it does when they are few; a segment
      // passed whole may send the walk further on.
      const size_t at = size_t(first.at - 1000);
      ASSERT_LT(at, f.size()) << s.path << " cut at " << cut;
      const WalkView rest =
          at < cut && cut - at <= Walk::kCarry
              ? WalkView{first.at, f.data() + at, cut - at, 1000 + cut, f.data() + cut, f.size() - cut}
              : WalkView{0, nullptr, 0, first.at, f.data() + at, f.size() - at};
      const WalkResult r = walk_run(w, rest);
      ASSERT_EQ(r.kind, WalkResult::Done) << s.path << " cut at " << cut;
      ASSERT_EQ(r.at, 1000 + f.size()) << s.path << " cut at " << cut;
      ++tried;
    }
  }
  if (tried == 0) GTEST_SKIP() << "the sample generator could not run (ImageMagick)";
}

// A JPEG whose structure breaks where the walk reads it keeps the present rule: the last end-of-image marker
// of its buffer.
// A JPEG confirmed by its header up to its first scan keeps its footer where its scan data breaks; one whose
// header breaks before the scan is no JPEG, and no file starts there.
TEST(SizeWalks, JpegThatBreaksItsOwnStructureKeepsItsFooter) {
  const Sample* photo = sample_of("jpg/photo_2.jpg");
  if (!photo) GTEST_SKIP() << "the sample generator could not run (ImageMagick)";
  const Bytes& f = photo->bytes;
  ASSERT_EQ(f[2], std::byte{0xFF});
  const size_t app0_len = size_t(uint8_t(f[4])) << 8 | uint8_t(f[5]);
  const size_t second = 4 + app0_len;  // the marker after the first segment
  ASSERT_EQ(f[second], std::byte{0xFF});
  size_t sos = 0;  // the start-of-scan marker
  for (size_t i = 2; i + 1 < f.size() && sos == 0; ++i)
    if (f[i] == std::byte{0xFF} && f[i + 1] == std::byte{0xDA}) sos = i;
  ASSERT_NE(sos, 0u);
  const size_t data = sos + 2 + (size_t(uint8_t(f[sos + 2])) << 8 | uint8_t(f[sos + 3]));
  expect_broken_keeps_last_footer(SizeRule::JpegMarkers, f,
                                  {{"a start of image in the scan data", data + 40, "\xFF\xD8"}}, "\xFF\xD9");
  const std::vector<BrokenCase> before_scan = {
      {"a segment length below 2", second + 2, std::string("\x00\x01", 2)},
      {"a reserved marker code among the segments", second + 1, "\x02"},
      {"no marker where the segment ends", second, "\x12"},
      {"the scan header of no components", sos + 4, std::string("\x00", 1)},
      {"an end of image before the scan", second, "\xFF\xD9"},
  };
  expect_broken_is_no_file(SizeRule::JpegMarkers, f, before_scan, "\xFF\xD9");
}

// A camera's multi-picture file (a stereo pair, a phone's depth map) holds its second picture after the
// first one's end of image; the index in its APP2 segment names where that ends, in either byte order.
// An index that cannot be read leaves the file to the present rules.
TEST(SizeWalks, JpegWithAMultiPictureIndexEndsWithItsLastPicture) {
  const Sample* one = sample_of("jpg/photo_1.jpg");
  const Sample* two = sample_of("jpg/photo_2.jpg");
  if (!one || !two) GTEST_SKIP() << "the sample generator could not run (ImageMagick)";
  const auto pair = [&](bool big, bool broken) {
    std::string seg;
    const auto put = [&](uint64_t v, int n) {
      for (int i = 0; i < n; ++i) seg += char(v >> (8 * (big ? n - 1 - i : i)));
    };
    const size_t length = 2 + 4 + 8 + 2 + 2 * 12 + 4 + 32;
    const uint64_t first = 2 + 2 + length + (one->bytes.size() - 2);
    const uint64_t base = 2 + 4 + 4;  // the TIFF header, after the marker, the length and "MPF\0"
    seg += "\xFF\xE2"s + char(length >> 8) + char(length & 0xFF) + "MPF"s + '\0';
    seg += broken ? "II\0*"s : big ? "MM\0*"s : "II*\0"s;
    put(8, 4);
    put(2, 2);
    put(0xB000, 2), put(7, 2), put(4, 4), seg += "0100";
    put(0xB002, 2), put(7, 2), put(32, 4), put(8 + 2 + 24 + 4, 4);
    put(0, 4);
    put(0x030000, 4), put(first, 4), put(0, 4), put(0, 4);
    put(0x020002, 4), put(two->bytes.size(), 4), put(first - base, 4), put(0, 4);
    Bytes f = bytes_of("\xFF\xD8"s + seg);
    f.insert(f.end(), one->bytes.begin() + 2, one->bytes.end());
    EXPECT_EQ(f.size(), first);
    f.insert(f.end(), two->bytes.begin(), two->bytes.end());
    return f;
  };
  for (const bool big : {false, true}) {
    const Bytes f = pair(big, false);
    const WalkResult r = walk_all(SizeRule::JpegMarkers, 1u << 30, f);
    EXPECT_EQ(r.kind, WalkResult::Done) << big;
    EXPECT_EQ(r.at, f.size()) << big;
    const size_t buffer = 8192;
    const Sample file{"jpg", big ? "pair, big-endian index" : "pair", f};
    Bytes image(3 * buffer - 1001);
    image.insert(image.end(), f.begin(), f.end());
    image.resize((image.size() / buffer + 2) * buffer);
    expect_each_whole(image, buffer, {{&file, 3 * buffer - 1001}}, "multi-picture");
  }
  EXPECT_EQ(walk_all(SizeRule::JpegMarkers, 1u << 30, pair(false, true)).kind, WalkResult::Fail);
}

// A walk that went on into the next buffer and breaks there falls back to what the footer rule found in the
// file's own buffer (here the Exif thumbnail's end-of-image marker), as before the walk.
TEST(SizeWalks, JpegBrokenPastItsBufferFallsBackToItsFooter) {
  const Sample* camera = sample_of("jpg/camera_2.jpg");
  if (!camera) GTEST_SKIP() << "the sample generator could not run (ImageMagick)";
  Bytes f = camera->bytes;
  size_t thumb_end = 0, sos = 0;
  for (size_t i = 2; i + 1 < f.size(); ++i) {
    if (thumb_end == 0 && f[i] == std::byte{0xFF} && f[i + 1] == std::byte{0xD9}) thumb_end = i + 2;
    if (f[i] == std::byte{0xFF} && f[i + 1] == std::byte{0xDA}) sos = i;
  }
  ASSERT_NE(thumb_end, 0u);
  ASSERT_LT(thumb_end + 200, sos);
  const size_t buffer = size_t(64) << 10;
  ASSERT_GT(f.size(), sos + 3000);
  f[sos + 2000] = std::byte{0xFF};  // a start of image in the scan data, past the buffer
  f[sos + 2001] = std::byte{0xD8};
  const size_t start = buffer - (sos + 1000);
  Bytes image(start);
  image.insert(image.end(), f.begin(), f.end());
  image.resize((image.size() / buffer + 2) * buffer);
  for (const auto& order : {std::vector<size_t>{0, 1, 2}, std::vector<size_t>{1, 0, 2}}) {
    const auto hits = carve(image, buffer, order, true);
    auto h = std::find_if(hits.begin(), hits.end(), [&](const CarvedHit& x) { return x.start == start; });
    ASSERT_NE(h, hits.end());
    EXPECT_EQ(h->size_source, SizeSource::Footer) << order[0];
    EXPECT_EQ(h->size, thumb_end) << order[0];
  }
}

}  // namespace
}  // namespace velmora
