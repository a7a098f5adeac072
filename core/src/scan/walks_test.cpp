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
const std::set<std::string> kWalkFormats = {"gif", "tif", "ogg", "gz", "psd"};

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
          EXPECT_EQ(h->ext, s.format == "tif" ? "tif" : s.format) << what;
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

}  // namespace
}  // namespace velmora
