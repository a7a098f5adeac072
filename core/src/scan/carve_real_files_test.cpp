#include "scan/carver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "carve_differential.h"
#include "carve_feed.h"
#include "scan/carver_test_util.h"
#include "scan/size_rules.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace carver_test;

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
      auto m =
          x.row == 21 ? build_signature_matcher(512, audio, base) : build_signature_matcher(512, {}, base);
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

}  // namespace
}  // namespace velmora
