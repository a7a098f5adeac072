#include "scan/formats/png.h"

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

// Several PNGs in one read buffer: each ends after its own IEND chunk, not at the last one there, also when
// the buffer ends inside the last of them.
TEST(SizeWalks, PngsSideBySideEndAtTheirOwnEnd) {
  const Sample* small = sample_of("png/picture_0.png");
  const Sample* large = sample_of("png/picture_1.png");
  if (!small || !large) GTEST_SKIP() << "the sample generator could not run (ImageMagick)";
  const size_t buffer = size_t(64) << 10;
  ASSERT_LT(3 * small->bytes.size() + 2000, buffer);
  ASSERT_GT(large->bytes.size(), buffer);
  const std::vector<std::vector<std::pair<const Sample*, size_t>>> cases = {
      {{small, 4097}, {small, 0}, {small, 0}},  // back to back
      {{small, 333}, {small, 1001}},            // a gap between
      {{small, 5}, {small, 3}, {large, 10001}}  // the last one runs past the buffer
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    Bytes image;
    std::vector<Planted> planted;
    for (const auto& [s, gap] : cases[c]) {
      image.resize(image.size() + gap);
      planted.push_back({s, image.size()});
      image.insert(image.end(), s->bytes.begin(), s->bytes.end());
    }
    image.resize((image.size() / buffer + 2) * buffer);
    expect_each_whole(image, buffer, planted, "case " + std::to_string(c));
  }
}

// A PNG whose chunks break where the walk reads them keeps the present rule: the last IEND of its buffer. One
// that breaks past its buffer keeps what that rule found in its own buffer.
TEST(SizeWalks, PngThatBreaksItsOwnStructureFallsBack) {
  const Sample* small = sample_of("png/picture_0.png");
  const Sample* large = sample_of("png/picture_1.png");
  if (!small || !large) GTEST_SKIP() << "the sample generator could not run (ImageMagick)";
  const Bytes& f = small->bytes;
  const auto be32_at = [](const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
  };
  const size_t second = 8 + 12 + 13;  // the chunk after the image header
  ASSERT_LE(be32_at(f, second), 256u) << "a small chunk after IHDR";
  const size_t iend = f.size() - 12;
  ASSERT_EQ(std::memcmp(&f[iend + 4], "IEND", 4), 0);
  const std::vector<BrokenCase> cases = {
      {"an image header of another length", 8, std::string("\0\0\0\x0E", 4)},
      {"a damaged image header", 8 + 8 + 3, "\x01"},
      {"a CRC that does not match a small chunk", second + 8 + 1, "\x7F"},
      {"a chunk type that is no letters", second + 4, "a1b2"},
      {"a chunk length past 2^31 - 1", second, "\x80"},
      {"an IEND chunk with data", iend, std::string("\0\0\0\x01", 4)},
  };
  expect_broken_keeps_last_footer(SizeRule::PngChunks, f, cases, "\x49\x45\x4E\x44\xAE\x42\x60\x82");
  const size_t buffer = size_t(64) << 10;
  // A PNG whose chunk chain breaks in the next buffer: its own buffer holds no IEND, so it keeps the cap of
  // that buffer, in any order.
  Bytes bad = large->bytes;
  const size_t start = buffer - 20000;
  size_t at = 8;  // the first chunk header that begins past the buffer
  while (start + at < buffer) at += 12 + be32_at(bad, at);
  ASSERT_LT(at + 8, bad.size());
  bad[at + 4] = std::byte{'1'};
  Bytes image(start);
  image.insert(image.end(), bad.begin(), bad.end());
  image.resize((image.size() / buffer + 2) * buffer);
  for (const auto& order : {std::vector<size_t>{0, 1, 2, 3}, std::vector<size_t>{3, 1, 2, 0}}) {
    for (const bool read_back : {true, false}) {
      const auto hits = carve(image, buffer, order, read_back);
      auto h = std::find_if(hits.begin(), hits.end(), [&](const CarvedHit& x) { return x.start == start; });
      ASSERT_NE(h, hits.end());
      EXPECT_EQ(h->size_source, SizeSource::Capped) << order[0] << read_back;
      EXPECT_EQ(h->size, buffer - start) << order[0] << read_back;
    }
  }
}

}  // namespace
}  // namespace velmora
