// What the size walks' tests share: the real files made by the fixture script, planted in images and carved
// across read buffers in any order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "carve_feed.h"
#include "scan/carver.h"
#include "scan/size_rules.h"
#include "scan/walks.h"
#include "test_support.h"

namespace velmora::walks_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

// Every format the sample generator makes, by the extension it files them under.
inline const std::set<std::string> kFormats = {"jpg", "png",  "gif", "bmp", "webp", "tif",    "psd", "heic",
                                               "ico", "mp4",  "mov", "avi", "mkv",  "flv",    "wmv", "mp3",
                                               "wav", "flac", "ogg", "m4a", "pdf",  "docx",   "doc", "rtf",
                                               "xml", "zip",  "7z",  "gz",  "iso",  "sqlite", "exe"};

// The row a sample is carved as with every row selected: an M4A file's ftyp box is every MP4's, and the
// generator's Word packages carry the general-purpose flags of a zip program, not Word's.
inline std::string carved_ext(const std::string& format) {
  return format == "m4a" ? "mp4" : format == "docx" ? "zip" : format;
}

// How the row of a format sizes it: from its structure, except the PDF, whose end is its last "%%EOF".
inline SizeSource size_source_of(const std::string& format) {
  return format == "pdf" ? SizeSource::Footer : SizeSource::Header;
}

// The top-level box types of an ISO base-media file, in order.
inline std::vector<std::string> top_boxes(const Bytes& b) {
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

inline size_t row_of_format(const std::string& format) {
  for (size_t i = 0; i < kSignatureCount; ++i)
    if (SIGNATURE_TABLE[i].ext == carved_ext(format)) return i;
  return kSignatureCount;
}

struct Sample {
  std::string format;
  std::string path;
  Bytes bytes;
};

// The generator's files, made once and kept in the fixture folder.
inline const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    std::vector<Sample> out;
    for (const test::CarveSample& c :
         test::carve_samples(test::fixture_dir() / "carve-samples-walks", "--count 3 --jpeg-kinds", 300)) {
      Bytes b(c.bytes.size());
      std::memcpy(b.data(), c.bytes.data(), b.size());
      out.push_back({c.format, c.path, std::move(b)});
    }
    return out;
  }();
  return all;
}

// The walk of `rule` over `b` alone, the file starting at its first byte.
inline WalkResult walk_all(SizeRule rule, uint64_t limit, const Bytes& b) {
  Walk w = walk_begin(rule, 0, limit);
  return walk_run(w, WalkView{0, nullptr, 0, 0, b.data(), b.size()});
}

inline uint32_t le32_at(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

inline void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::byte(v >> (8 * i));
}

struct Planted {
  const Sample* sample;
  uint64_t start;
};

// Each sample starts a third of its length (plus an odd few bytes) before a buffer boundary, so that it
// crosses it and, when long enough, the ones after; zeros lie between the samples.
inline Bytes plant(const std::vector<Sample>& files, size_t buffer, std::vector<Planted>& planted) {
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

// The image carved in buffers of `buffer` bytes, in `order`.
inline std::vector<CarvedHit> carve(const Bytes& image, size_t buffer, const std::vector<size_t>& order,
                                    bool read_back) {
  std::vector<size_t> cuts;
  for (size_t at = buffer; at < image.size(); at += buffer) cuts.push_back(at);
  return test::carve_in_order(image, cuts, order, 512, read_back);
}

// The hits of `image` carved as one range, then in buffers of 64 KiB and of 8 KiB taken forwards, backwards
// and shuffled with bytes read back, each ordered by start and handed to `check` with how they were carved.
// The image is padded with zeros to whole buffers and two more.
inline void for_each_carve(Bytes& image,
                           const std::function<void(std::vector<CarvedHit>, const std::string&)>& check) {
  const auto by_start = [](std::vector<CarvedHit> hits) {
    std::sort(hits.begin(), hits.end(),
              [](const CarvedHit& a, const CarvedHit& b) { return a.start < b.start; });
    return hits;
  };
  for (const size_t buffer : {size_t(64) << 10, size_t(8) << 10}) {
    image.resize((image.size() / buffer + 2) * buffer);
    check(by_start(carve_buffer(build_signature_matcher(512, {}), 0, image)), "one range");
    std::vector<size_t> order(image.size() / buffer);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<size_t> shuffled = order;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(unsigned(buffer)));
    std::vector<size_t> backward(order.rbegin(), order.rend());
    for (const auto& [name, o] :
         {std::pair{"forward", order}, {"backward", backward}, {"shuffled", shuffled}})
      check(by_start(carve(image, buffer, o, true)),
            std::string(name) + " in buffers of " + std::to_string(buffer));
  }
}

// Carves `image` in buffers of `buffer` bytes, in order and backwards, with bytes read back: each planted
// file is carved at exactly its own length, from its structure.
inline void expect_each_whole(const Bytes& image, size_t buffer, const std::vector<Planted>& planted,
                              const std::string& name) {
  std::vector<size_t> order(image.size() / buffer);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (const bool backward : {false, true}) {
    if (backward) std::reverse(order.begin(), order.end());
    const auto hits = carve(image, buffer, order, true);
    for (const Planted& p : planted) {
      const std::string what =
          name + ", " + p.sample->path + " at " + std::to_string(p.start) + (backward ? ", backward" : "");
      auto h = std::find_if(hits.begin(), hits.end(), [&](const CarvedHit& x) { return x.start == p.start; });
      ASSERT_NE(h, hits.end()) << what;
      EXPECT_EQ(h->size, p.sample->bytes.size()) << what;
      EXPECT_EQ(h->size_source, SizeSource::Header) << what;
    }
  }
}

// Where the carver, not the format, leaves a file's end open, the file is held to an honest size (its own,
// or a cap that says so):
// - a footer search or MPEG frame walk that waits for a buffer which came early uses the record kept of it,
//   and at most kMaxBufferFooters records, the nearest, are kept, so that a shuffle of more buffers loses
//   some;
// - without read-back, a rule read from a file's first bytes (a PE's headers reach a kilobyte or more) has of
//   the buffer before only the bytes a walk carries, so that a start further back than those is capped.
inline bool carver_cannot_yet_size(const Sample& s, uint64_t start, size_t buffer, const std::string& order,
                                   size_t buffers, bool read_back) {
  const SizeRule rule = SIGNATURE_TABLE[row_of_format(s.format)].size_rule;
  if (!read_back && !is_walk_rule(rule) && rule != SizeRule::FooterOrCap && rule != SizeRule::Mp3Frames &&
      buffer - start % buffer > Walk::kCarry)
    return true;
  return order == "shuffled" && buffers > SignatureMatcher::kMaxBufferFooters &&
         (rule == SizeRule::FooterOrCap || rule == SizeRule::Mp3Frames);
}

// A file of a row whose walk or start check confirms it, whose bytes up to that lie past its own buffer: when
// they came before it and cannot be read back, it cannot be confirmed, and is no file.
inline bool unconfirmable_without_read_back(const Sample& s, uint64_t start, size_t buffer,
                                            const std::string& order, bool read_back) {
  const SizeRule rule = SIGNATURE_TABLE[row_of_format(s.format)].size_rule;
  const bool confirms = rule == SizeRule::JpegMarkers || rule == SizeRule::GzipStream ||
                        rule == SizeRule::TiffIfds || row_has_start_check(row_of_format(s.format));
  return confirms && !read_back && order != "forward" &&
         (start + s.bytes.size() - 1) / buffer != start / buffer;
}

inline Bytes bytes_of(std::string_view s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

struct CutCase {
  std::string text;
  uint64_t size;  // of the rule over all the bytes: 0 when it cannot decide
  WalkResult::Kind kind;
};

// The walk of `rule` over the case's bytes cut into three views at every pair of points ends where the
// in-buffer rule over all of them ends, or fails or waits where it does.
inline void expect_cut_anywhere(SizeRule rule, const CutCase& c) {
  const Bytes b = bytes_of(c.text);
  for (size_t i = kWalkCheckBytes; i <= b.size(); ++i) {
    for (size_t j = i; j <= b.size(); ++j) {
      Walk w = walk_begin(rule, 1000, 1000 + (1 << 20));
      WalkResult r{};
      for (const auto [from, to] : {std::pair{size_t(0), i}, {i, j}, {j, b.size()}}) {
        if (from == to) continue;
        r = walk_run(w, WalkView{0, nullptr, 0, 1000 + from, b.data() + from, to - from});
        if (r.kind != WalkResult::Need || r.at < 1000 + to) break;
      }
      const std::string what = c.text + " cut at " + std::to_string(i) + ", " + std::to_string(j);
      ASSERT_EQ(r.kind, c.kind) << what;
      if (r.kind == WalkResult::Done) EXPECT_EQ(r.at, 1000 + c.size) << what;
      if (r.kind == WalkResult::Need && c.size != 0) EXPECT_EQ(w.tentative, 1000 + c.size) << what;
    }
  }
}

inline const Sample* sample_of(const std::string& path) {
  for (const Sample& s : samples())
    if (s.path == path) return &s;
  return nullptr;
}

struct BrokenCase {
  std::string name;
  size_t at;  // where the bytes that break the file are written
  std::string bytes;
};

// `f` broken by each case: the walk of `rule` fails on it, and carved in a buffer with a stray footer after
// it the file keeps the footer rule's size, to that last footer.
inline void expect_broken_keeps_last_footer(SizeRule rule, const Bytes& f,
                                            const std::vector<BrokenCase>& cases, const std::string& stray) {
  const size_t buffer = size_t(64) << 10;
  for (const BrokenCase& c : cases) {
    Bytes bad = f;
    std::memcpy(bad.data() + c.at, c.bytes.data(), c.bytes.size());
    Walk w = walk_begin(rule, 0, 1u << 30);
    EXPECT_EQ(walk_run(w, WalkView{0, nullptr, 0, 0, bad.data(), bad.size()}).kind, WalkResult::Fail)
        << c.name;
    Bytes image(1000);
    image.insert(image.end(), bad.begin(), bad.end());
    image.resize(image.size() + 300);
    const Bytes footer = bytes_of(stray);
    image.insert(image.end(), footer.begin(), footer.end());
    const size_t last_end = image.size();
    image.resize(2 * buffer);
    const auto hits = carve(image, buffer, {0, 1}, true);
    auto h = std::find_if(hits.begin(), hits.end(), [](const CarvedHit& x) { return x.start == 1000; });
    ASSERT_NE(h, hits.end()) << c.name;
    EXPECT_EQ(h->size_source, SizeSource::Footer) << c.name;
    EXPECT_EQ(h->size, last_end - 1000) << c.name;
  }
}

// `f` broken by each case before the structure its walk confirms a file by: the walk drops it or gives up
// unconfirmed,
// and carved in a buffer with a stray footer after it no file starts there.
inline void expect_broken_is_no_file(SizeRule rule, const Bytes& f, const std::vector<BrokenCase>& cases,
                                     const std::string& stray) {
  const size_t buffer = size_t(64) << 10;
  for (const BrokenCase& c : cases) {
    Bytes bad = f;
    std::memcpy(bad.data() + c.at, c.bytes.data(), c.bytes.size());
    Walk w = walk_begin(rule, 0, 1u << 30);
    const WalkResult r = walk_run(w, WalkView{0, nullptr, 0, 0, bad.data(), bad.size()});
    EXPECT_TRUE(r.kind == WalkResult::Drop || (r.kind == WalkResult::Fail && !w.confirmed)) << c.name;
    Bytes image(1000);
    image.insert(image.end(), bad.begin(), bad.end());
    image.resize(image.size() + 300);
    const Bytes footer = bytes_of(stray);
    image.insert(image.end(), footer.begin(), footer.end());
    image.resize(2 * buffer);
    for (const auto& order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
      const auto hits = carve(image, buffer, order, true);
      EXPECT_TRUE(std::none_of(hits.begin(), hits.end(), [](const CarvedHit& x) { return x.start == 1000; }))
          << c.name;
    }
  }
}

}  // namespace velmora::walks_test
