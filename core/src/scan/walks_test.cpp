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
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Bytes = std::vector<std::byte>;

// Every format the sample generator makes, by the extension it files them under.
const std::set<std::string> kFormats = {"jpg", "png",  "gif", "bmp", "webp", "tif",    "psd", "heic",
                                        "ico", "mp4",  "mov", "avi", "mkv",  "flv",    "wmv", "mp3",
                                        "wav", "flac", "ogg", "m4a", "pdf",  "docx",   "doc", "rtf",
                                        "xml", "zip",  "7z",  "gz",  "iso",  "sqlite", "exe"};

// The row a sample is carved as with every row selected: an M4A file's ftyp box is every MP4's, and the
// generator's Word packages carry the general-purpose flags of a zip program, not Word's.
std::string carved_ext(const std::string& format) {
  return format == "m4a" ? "mp4" : format == "docx" ? "zip" : format;
}

// How the row of a format sizes it: from its structure, except the PDF, whose end is its last "%%EOF".
SizeSource size_source_of(const std::string& format) {
  return format == "pdf" ? SizeSource::Footer : SizeSource::Header;
}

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

size_t row_of_format(const std::string& format) {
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
const std::vector<Sample>& samples() {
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
WalkResult walk_all(SizeRule rule, uint64_t limit, const Bytes& b) {
  Walk w = walk_begin(rule, 0, limit);
  return walk_run(w, WalkView{0, nullptr, 0, 0, b.data(), b.size()});
}

uint32_t le32_at(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::byte(v >> (8 * i));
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

// The image carved in buffers of `buffer` bytes, in `order`.
std::vector<CarvedHit> carve(const Bytes& image, size_t buffer, const std::vector<size_t>& order,
                             bool read_back) {
  std::vector<size_t> cuts;
  for (size_t at = buffer; at < image.size(); at += buffer) cuts.push_back(at);
  return test::carve_in_order(image, cuts, order, 512, read_back);
}

// Carves `image` in buffers of `buffer` bytes, in order and backwards, with bytes read back: each planted
// file is carved at exactly its own length, from its structure.
void expect_each_whole(const Bytes& image, size_t buffer, const std::vector<Planted>& planted,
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
bool carver_cannot_yet_size(const Sample& s, uint64_t start, size_t buffer, const std::string& order,
                            size_t buffers, bool read_back) {
  const SizeRule rule = SIGNATURE_TABLE[row_of_format(s.format)].size_rule;
  if (!read_back && !is_walk_rule(rule) && rule != SizeRule::FooterOrCap && rule != SizeRule::Mp3Frames &&
      buffer - start % buffer > Walk::kCarry)
    return true;
  return order == "shuffled" && buffers > SignatureMatcher::kMaxBufferFooters &&
         (rule == SizeRule::FooterOrCap || rule == SizeRule::Mp3Frames);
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

// A FLAC stream the walk cannot follow to its last sample keeps the size the present rules give.
TEST(SizeWalks, FlacThatBreaksItsOwnStructureFallsBack) {
  const Sample* flac = nullptr;
  for (const Sample& s : samples())
    if (s.format == "flac") flac = &s;
  if (!flac) GTEST_SKIP() << "the sample generator could not run (ffmpeg)";
  const Bytes& f = flac->bytes;
  auto run = [](const Bytes& b) { return walk_all(SizeRule::FlacFrames, 1u << 30, b); };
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

// A compound file of 4 KiB sectors is sized alike; one whose header, DIFAT or FAT does not hold together gets
// no size from the walk (the present rules decide), and one whose fixed header fields are wrong is no
// compound file.
TEST(SizeWalks, CompoundFileThatBreaksItsOwnStructureFallsBack) {
  const Sample* doc = nullptr;
  for (const Sample& s : samples())
    if (s.format == "doc" && le32_at(s.bytes, 44) > 109) doc = &s;
  if (!doc) GTEST_SKIP() << "the sample generator could not run (gsf)";
  const Bytes& f = doc->bytes;
  auto run = [](const Bytes& b) { return walk_all(SizeRule::OleFat, 256u << 20, b); };
  const WalkResult whole = run(f);
  ASSERT_EQ(whole.kind, WalkResult::Done);
  EXPECT_EQ(whole.at, f.size());

  // No tool here writes version 4 (sectors of 4 KiB): one is made here, a FAT sector, a directory sector and
  // five sectors of a stream, the FAT's other entries free.
  Bytes v4(4096 * 8);
  const std::byte magic[] = {std::byte(0xD0), std::byte(0xCF), std::byte(0x11), std::byte(0xE0),
                             std::byte(0xA1), std::byte(0xB1), std::byte(0x1A), std::byte(0xE1)};
  std::copy(std::begin(magic), std::end(magic), v4.begin());
  put_le32(v4, 24, 0x0004003E);
  put_le32(v4, 28, 0x000CFFFE);  // byte order, sector shift 12
  put_le32(v4, 32, 6);           // mini sector shift
  put_le32(v4, 44, 1);           // FAT sectors
  put_le32(v4, 48, 1);           // the directory's first sector
  put_le32(v4, 60, 0xFFFFFFFE);  // no mini FAT
  put_le32(v4, 68, 0xFFFFFFFE);  // no DIFAT sectors
  for (size_t i = 0; i < 109; ++i) put_le32(v4, 76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  const uint32_t fat4[] = {0xFFFFFFFD, 0xFFFFFFFE, 3, 4, 5, 6, 0xFFFFFFFE};
  for (size_t i = 0; i < 1024; ++i) put_le32(v4, 4096 + 4 * i, i < std::size(fat4) ? fat4[i] : 0xFFFFFFFF);
  const WalkResult r4 = run(v4);
  ASSERT_EQ(r4.kind, WalkResult::Done);
  EXPECT_EQ(r4.at, v4.size());

  const uint32_t fat = le32_at(f, 44), difat = le32_at(f, 68);
  ASSERT_LT(fat - 109, 128u);  // the last FAT sector is named in the first DIFAT sector
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    WalkResult::Kind kind;
  };
  const Case cases[] = {
      {"no FAT sectors", 44, 0, WalkResult::Fail},
      {"more FAT sectors than the DIFAT names", 72, 0, WalkResult::Fail},
      {"a FAT of more sectors than the file can hold", 44, 1u << 30, WalkResult::Fail},
      {"the DIFAT chain's start a marker", 68, 0xFFFFFFFE, WalkResult::Fail},
      {"the last FAT sector named as a marker", 512 * (difat + 1) + 4 * (fat - 110), 0xFFFFFFFF,
       WalkResult::Fail},
      {"the last FAT sector past the largest file", 512 * (difat + 1) + 4 * (fat - 110), 0x7FFFFFFF,
       WalkResult::Fail},
      {"big-endian byte order", 28, 0x0009FEFF, WalkResult::Drop},
      {"sectors of 1 KiB", 28, 0x000AFFFE, WalkResult::Drop},
  };
  for (const Case& c : cases) {
    Bytes b = f;
    put_le32(b, c.at, c.value);
    const WalkResult r = run(b);
    EXPECT_EQ(r.kind, c.kind) << c.name << " " << int(r.kind) << " " << r.at;
  }
}

Bytes bytes_of(std::string_view s) {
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
void expect_cut_anywhere(SizeRule rule, const CutCase& c) {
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

// A buffer's end inside a control word, a "\\binN" count or its data, or between the closing brace and its
// line end changes nothing; data that ends past a whole view is passed over by its count.
TEST(SizeWalks, RtfCutAnywhereEndsWhereItsGroupCloses) {
  const std::string head = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}";
  const CutCase cases[] = {
      {head + "{\\b bold} \\{ \\} \\\\ \\'7d}\r\nnext", 65, WalkResult::Done},
      {head + "{\\pict\\bin5 {}\\\0\0}}\nrest"s, 59, WalkResult::Done},
      {head + "{\\pict\\bin3}}}}\\b\\bi\\bin}\n"s, 65, WalkResult::Done},
      {head + "\\binary {\\bin\\b0}}\rx", 58, WalkResult::Done},
      {head + "}", 40, WalkResult::Need},  // the line end may come later: taken when nothing comes
      {head + "{\\b never closed}", 0, WalkResult::Need},
      {head + "\\\0 escaped NUL} text \0}"s, 54, WalkResult::Done},
      {head + "a\0b}"s, 0, WalkResult::Fail},
      {head + "{\\pict\\bin99999999999 x}}", 0, WalkResult::Fail},  // data past the row's maximum
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(rtf_walk_size(bytes_of(c.text), 1 << 20), c.size) << c.text;
    expect_cut_anywhere(SizeRule::RtfGroups, c);
  }
}

// A buffer's end inside a declaration, a comment, character data, a document type, a quoted value or a tag
// changes nothing: markup there is passed over, and the depth of elements says where the root closes.
TEST(SizeWalks, XmlCutAnywhereEndsWithItsRootElement) {
  const std::string head = "<?xml version=\"1.0\" ?>\n";
  const CutCase cases[] = {
      {head + "<!-- </a> --><a x=\"1>/\" y='\"'><b/><![CDATA[</a>]]><c>t</c></a>\r\nnext", 87,
       WalkResult::Done},
      {head + "<!DOCTYPE a [<!ENTITY e \">\">]><?pi ?? ?><a/>\nmore", 68, WalkResult::Done},
      {head + "<!DOCTYPE a><!-x ><![CDAX ] ><a><b></b></a>", 66, WalkResult::Need},
      {head + "<a><b></b>", 0, WalkResult::Need},
      {head + "<a>\0</a>"s, 0, WalkResult::Fail},
      {head + "</a>", 0, WalkResult::Fail},
  };
  for (const CutCase& c : cases) {
    EXPECT_EQ(xml_walk_size(bytes_of(c.text), 1 << 20), c.size) << c.text;
    expect_cut_anywhere(SizeRule::XmlRoot, c);
  }
}

// An RTF document whose closing brace is the last byte of a read buffer: the line end in the next buffer
// belongs to it, and at the device's end nothing more does; either way the group gives its size.
TEST(SizeWalks, RtfLineEndAcrossBuffersAndAtTheDeviceEnd) {
  const size_t buffer = 8192;
  std::string doc = "{\\rtf1\\ansi ";
  while (doc.size() < buffer + 3000) doc += "{\\pard some text\\par}\n";
  doc += "}";
  for (const bool at_device_end : {false, true}) {
    Bytes image(3 * buffer - doc.size());
    const Bytes d = bytes_of(doc);
    image.insert(image.end(), d.begin(), d.end());
    if (!at_device_end) {
      image.push_back(std::byte('\r'));
      image.push_back(std::byte('\n'));
      image.resize(4 * buffer);
    }
    std::vector<size_t> order(image.size() / buffer);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto hits = carve(image, buffer, order, true);
    auto h = std::find_if(hits.begin(), hits.end(),
                          [&](const CarvedHit& c) { return c.start == 3 * buffer - doc.size(); });
    ASSERT_NE(h, hits.end());
    EXPECT_EQ(h->size, doc.size() + (at_device_end ? 0 : 2)) << at_device_end;
    EXPECT_EQ(h->size_source, SizeSource::Header) << at_device_end;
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

const Sample* sample_of(const std::string& path) {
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
void expect_broken_keeps_last_footer(SizeRule rule, const Bytes& f, const std::vector<BrokenCase>& cases,
                                     const std::string& stray) {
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
  const std::vector<BrokenCase> cases = {
      {"a segment length below 2", second + 2, std::string("\x00\x01", 2)},
      {"a reserved marker code among the segments", second + 1, "\x02"},
      {"no marker where the segment ends", second, "\x12"},
      {"a start of image in the scan data", data + 40, "\xFF\xD8"},
  };
  expect_broken_keeps_last_footer(SizeRule::JpegMarkers, f, cases, "\xFF\xD9");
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
