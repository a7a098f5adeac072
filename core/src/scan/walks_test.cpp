// The size walks over real files made by real tools, each planted at an odd offset so that it spans read
// buffers, carved with the buffers in order, backwards and shuffled, with and without bytes read back.
#include "scan/walks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scan/carver.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

// The rows whose length a walk reads, by the extension the sample generator files them under.
const std::set<std::string> kWalkFormats = {"gif", "tif", "ogg", "gz",   "psd", "flac",
                                            "mp4", "mov", "m4a", "heic", "flv"};

// The row a sample is carved as with every row selected: an M4A file's ftyp box is every MP4's.
std::string carved_ext(const std::string& format) { return format == "m4a" ? "mp4" : format; }

// The top-level box types of an ISO base-media file, in order.
std::vector<std::string> top_boxes(const Bytes& b) {
  std::vector<std::string> out;
  for (size_t at = 0; at + 8 <= b.size();) {
    const uint64_t size =
        uint64_t(b[at]) << 24 | uint64_t(b[at + 1]) << 16 | uint64_t(b[at + 2]) << 8 | uint64_t(b[at + 3]);
    out.emplace_back(reinterpret_cast<const char*>(&b[at + 4]), 4);
    if (size < 8) break;
    at += size;
  }
  return out;
}

struct Sample {
  std::string format;
  std::string path;
  Bytes bytes;
};

// The generator's files of the walk rows, made once and kept in the fixture folder.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> out;
    const fs::path dir = test::fixture_dir() / "carve-samples-walks";
    const std::string make = "timeout 300 python3 '" +
                             (test::source_dir() / "tests/fixtures/make_carve_samples.py").string() + "' '" +
                             dir.string() + "' --count 3 >/dev/null";
    if (std::system(make.c_str()) != 0) return out;
    std::ifstream manifest(dir / "manifest.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      std::string format, path;
      std::getline(fields, format, '\t');
      std::getline(fields, path, '\t');
      if (!kWalkFormats.count(format)) continue;
      const std::string data = test::file_contents(dir / path);
      Bytes b(data.size());
      std::memcpy(b.data(), data.data(), data.size());
      out.push_back({format, path, std::move(b)});
    }
    return out;
  }();
  return all;
}

struct Planted {
  const Sample* sample;
  uint64_t start;
};

// Each sample starts a third of its length (plus an odd few bytes) before a buffer boundary, so that it
// crosses it and, when long enough, the ones after; zeros lie between the samples.
Bytes plant(const std::vector<Sample>& files, size_t buffer, std::vector<Planted>& planted) {
  Bytes image;
  size_t cursor = 4096;
  for (const Sample& s : files) {
    const size_t lead = (std::max<size_t>(1, s.bytes.size() / 3) + 3) | 1;
    const size_t start = ((cursor + lead) / buffer + 1) * buffer - lead;
    image.resize(start);
    image.insert(image.end(), s.bytes.begin(), s.bytes.end());
    planted.push_back({&s, start});
    cursor = image.size() + 1000;
  }
  image.resize((cursor / buffer + 1) * buffer);
  return image;
}

std::vector<CarvedHit> carve(const Bytes& image, size_t buffer, const std::vector<size_t>& order,
                             bool read_back) {
  auto m = build_signature_matcher(512, {});
  if (read_back)
    m.read_back = [&image](uint64_t offset, std::span<std::byte> out) -> size_t {
      if (offset >= image.size()) return 0;
      const size_t n = std::min<size_t>(out.size(), image.size() - size_t(offset));
      std::memcpy(out.data(), image.data() + offset, n);
      return n;
    };
  std::vector<CarvedHit> all;
  for (size_t i : order) {
    const size_t at = i * buffer;
    auto h = carve_pass(m, at, std::span<const std::byte>(image.data() + at, buffer));
    all.insert(all.end(), h.begin(), h.end());
  }
  auto rest = carve_finish(m);
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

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
  ASSERT_EQ(seen, kWalkFormats);
  ASSERT_TRUE(tiff_le && tiff_be);
  // An M4A and an MP4 whose movie box comes after a media box longer than the largest buffer, as ffmpeg
  // writes them by default: the box the file's length ends with lies in a later buffer.
  for (const char* format : {"m4a", "mp4"}) {
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const Sample& s) {
      const auto boxes = top_boxes(s.bytes);
      return s.format == format && s.bytes.size() > (size_t(64) << 10) && boxes.size() >= 2 &&
             boxes[boxes.size() - 2] == "mdat" && boxes.back() == "moov";
    })) << format;
  }

  for (const size_t buffer : {size_t(64) << 10, size_t(8) << 10}) {
    std::vector<Planted> planted;
    const Bytes image = plant(files, buffer, planted);
    const size_t chunks = image.size() / buffer;
    std::vector<size_t> forward(chunks);
    for (size_t i = 0; i < chunks; ++i) forward[i] = i;
    std::vector<size_t> backward(forward.rbegin(), forward.rend());
    std::vector<size_t> shuffled = forward;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(unsigned(buffer)));
    const std::vector<std::pair<const char*, std::vector<size_t>>> orders = {
        {"forward", forward}, {"backward", backward}, {"shuffled", shuffled}};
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
          ASSERT_NE(h, hits.end()) << what;
          ASSERT_EQ(
              std::count_if(hits.begin(), hits.end(), [&](const CarvedHit& c) { return c.start == p.start; }),
              1)
              << what;
          EXPECT_EQ(h->ext, carved_ext(s.format)) << what;
          // With the bytes read back every order sizes the file; without them, in order, nothing the walk
          // needs lies behind it. A size from the walk is always the file's own.
          if (read_back || order_name == std::string("forward")) {
            EXPECT_EQ(h->size, s.bytes.size()) << what;
            EXPECT_EQ(h->size_source, SizeSource::Header) << what;
          } else if (h->size_source == SizeSource::Header) {
            EXPECT_EQ(h->size, s.bytes.size()) << what;
          }
        }
      }
    }
  }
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

// A FLAC stream the walk cannot follow to its last sample keeps the size the present rules give.
TEST(SizeWalks, FlacThatBreaksItsOwnStructureFallsBack) {
  const Sample* flac = nullptr;
  for (const Sample& s : samples())
    if (s.format == "flac") flac = &s;
  if (!flac) GTEST_SKIP() << "the sample generator could not run (ffmpeg)";
  const Bytes& f = flac->bytes;
  auto run = [](const Bytes& b) {
    Walk w = walk_begin(SizeRule::FlacFrames, 0, 1u << 30);
    return walk_run(w, WalkView{0, nullptr, 0, 0, b.data(), b.size()});
  };
  const WalkResult whole = run(f);
  ASSERT_EQ(whole.kind, WalkResult::Done);
  EXPECT_EQ(whole.at, f.size());

  struct Case {
    const char* name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  Bytes no_total = f;  // STREAMINFO's sample count unknown: the last frame cannot be told
  for (size_t i = 8 + 13; i < 8 + 18; ++i)
    no_total[i] = std::byte(i == 8 + 13 ? uint8_t(no_total[i]) & 0xF0 : 0);
  cases.push_back({"no sample count", no_total});
  Bytes last = f;  // a byte of the last frame changed: its CRC-16 no longer closes it
  last[f.size() - 5] ^= std::byte(0x5A);
  cases.push_back({"damaged last frame", last});
  Bytes cut(f.begin(), f.begin() + f.size() / 2);  // a stream cut short, zeros after it
  cut.resize(f.size() + 65536);
  cases.push_back({"cut short", cut});
  // Failing, or waiting for bytes that never come: either way the walk gives no size.
  for (const Case& c : cases) {
    const WalkResult r = run(c.bytes);
    EXPECT_TRUE(r.kind == WalkResult::Fail || r.kind == WalkResult::Need) << c.name << " " << int(r.kind);
  }
}

}  // namespace
}  // namespace velmora
