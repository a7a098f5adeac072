#include "scan/size_rules.h"
#include "scan/formats/pe.h"
#include "scan/formats/rtf.h"
#include "scan/formats/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "carve_feed.h"
#include "scan/carver.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Bytes = std::vector<std::byte>;

std::span<const std::byte> span_of(const Bytes& b, size_t from = 0, size_t n = std::string::npos) {
  n = std::min(n, b.size() - from);
  return {b.data() + from, n};
}

Bytes bytes_of(const std::string& s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

void put(Bytes& b, size_t at, const std::string& s) {
  ASSERT_LE(at + s.size(), b.size());
  std::memcpy(b.data() + at, s.data(), s.size());
}

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint32_t v) { return std::string{char(v), char(v >> 8)}; }

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes_of(s);
}

size_t row_of(std::string_view ext) {
  for (size_t i = 0; i < kSignatureCount; ++i)
    if (SIGNATURE_TABLE[i].ext == ext) return i;
  return kSignatureCount;
}

struct Sample {
  std::string name;
  std::string ext;
  Bytes bytes;
};

// Real files made by the fixture script (7z, mingw-w64, osslsigncode, genisoimage, ffmpeg, ImageMagick).
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = [] {
    const fs::path dir = test::fixture_dir() / "header_samples";
    if (!fs::exists(dir / "list.tsv")) {
      const std::string cmd = "python3 \"" +
                              (test::source_dir() / "tests/fixtures/make_header_samples.py").string() +
                              "\" \"" + dir.string() + "\"";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::vector<Sample> out;
    std::ifstream list(dir / "list.tsv");
    std::string name, ext;
    while (list >> name >> ext) out.push_back({name, ext, read_file(dir / (name + "." + ext))});
    return out;
  }();
  return all;
}

const Sample& sample(std::string_view name, std::string_view ext) {
  for (const auto& s : samples())
    if (s.name == name && s.ext == ext) return s;
  static const Sample none;
  ADD_FAILURE() << "no sample " << name << "." << ext;
  return none;
}

using test::carve_in_order;

const CarvedHit* find_start(const std::vector<CarvedHit>& hits, uint64_t start) {
  for (const auto& h : hits)
    if (h.start == start) return &h;
  return nullptr;
}

// Every real file is planted at an unaligned offset between random bytes; read buffers cut each of them
// past the header bytes its rule reads, and are carved forwards, backwards and shuffled. Each file is carved
// at exactly its own length, from its header, and alone in a buffer too.
TEST(HeaderSizeRules, RealFilesCarvedAtTheirLengthInAnyOrder) {
  ASSERT_GE(samples().size(), 19u);
  std::mt19937 rng(23);
  Bytes img;
  struct Planted {
    const Sample* s;
    size_t at;
  };
  std::vector<Planted> planted;
  std::vector<size_t> cuts;
  auto noise = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) img.push_back(std::byte(rng() & 0xFF));
  };
  noise(1000);
  for (const auto& s : samples()) {
    const auto& e = SIGNATURE_TABLE[row_of(s.ext)];
    if (e.size_rule == SizeRule::FooterOrCap || e.size_rule == SizeRule::BmpSize) continue;
    noise(777 + rng() % 3000);
    const size_t at = img.size();
    planted.push_back({&s, at});
    img.insert(img.end(), s.bytes.begin(), s.bytes.end());
    // One cut well past the headers, one more in larger files.
    const size_t first = e.size_rule == SizeRule::IsoVolume ? 36000 : 2048;
    ASSERT_LT(first, s.bytes.size()) << s.name;
    cuts.push_back(at + first + rng() % (s.bytes.size() - first));
    if (s.bytes.size() > 100000) cuts.push_back(at + s.bytes.size() - 1 - rng() % 5000);
  }
  noise(5000);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  ASSERT_GE(planted.size(), 12u);

  std::vector<size_t> forward(cuts.size() + 1);
  for (size_t i = 0; i < forward.size(); ++i) forward[i] = i;
  auto backward = forward;
  std::reverse(backward.begin(), backward.end());
  std::vector<std::pair<std::string, std::vector<size_t>>> orders = {{"forward", forward},
                                                                     {"backward", backward}};
  for (unsigned seed = 1; seed <= 3; ++seed) {
    auto o = forward;
    std::shuffle(o.begin(), o.end(), std::mt19937(seed));
    orders.push_back({"shuffled " + std::to_string(seed), o});
  }
  const auto one = carve_buffer(build_signature_matcher(512, {}), 0, span_of(img));
  orders.push_back({"one buffer", {}});
  for (const auto& [what, order] : orders) {
    const auto hits = order.empty() ? one : carve_in_order(img, cuts, order);
    for (const auto& p : planted) {
      const CarvedHit* h = find_start(hits, p.at);
      ASSERT_NE(h, nullptr) << p.s->name << "." << p.s->ext << " " << what;
      EXPECT_EQ(h->ext, p.s->ext) << p.s->name << " " << what;
      EXPECT_EQ(h->size, p.s->bytes.size()) << p.s->name << "." << p.s->ext << " " << what;
      EXPECT_EQ(h->size_source, SizeSource::Header) << p.s->name << "." << p.s->ext << " " << what;
      EXPECT_EQ(size_source_text(h->size_source), "header");
    }
  }
}

// Where a rule cannot decide, the carver keeps what it did before: the cap of the bytes in hand.
TEST(HeaderSizeRules, UndecidedRulesFallBackToTheCap) {
  struct Case {
    std::string what;
    Bytes file;
  };
  std::vector<Case> cases;
  Bytes z = sample("packed", "7z").bytes;
  z[13] ^= std::byte(1);  // the start header's CRC no longer holds
  cases.push_back({"7-Zip start header damaged", z});
  Bytes mkv = sample("clip", "mkv").bytes;
  // The segment's size as "unknown" (a live recording): eight bytes of ones after its ID.
  const std::string segment_id = "\x18\x53\x80\x67"s;
  const auto seg = std::search(mkv.begin(), mkv.end(), segment_id.begin(), segment_id.end(),
                               [](std::byte a, char b) { return a == std::byte(b); });
  ASSERT_NE(seg, mkv.end());
  const size_t seg_at = size_t(seg - mkv.begin());
  const size_t len = size_t(std::countl_zero(uint8_t(mkv[seg_at + 4]))) + 1;
  mkv[seg_at + 4] = std::byte(0xFF >> (len - 1));
  for (size_t i = 1; i < len; ++i) mkv[seg_at + 4 + i] = std::byte(0xFF);
  cases.push_back({"Matroska segment of unknown size", mkv});
  Bytes doc = sample("word", "doc").bytes;
  put(doc, 44, le32(110));  // more FAT sectors than the header lists: the rest is in DIFAT sectors
  cases.push_back({"OLE FAT continued in DIFAT sectors", doc});
  for (const auto& c : cases) {
    Bytes buf = c.file;
    buf.resize(buf.size() + 3000);
    const auto hits = carve_buffer(build_signature_matcher(512, {}), 0, span_of(buf));
    const CarvedHit* h = find_start(hits, 0);
    ASSERT_NE(h, nullptr) << c.what;
    EXPECT_EQ(h->size_source, SizeSource::Capped) << c.what;
    EXPECT_EQ(h->size, buf.size()) << c.what;
  }
  // A PE whose section table lies past the end of the bytes in hand, and a signed one whose certificate table
  // lies past its maximum size.
  const Bytes& exe = sample("stripped", "exe").bytes;
  EXPECT_NE(pe_size(span_of(exe), 1u << 30), 0u);
  EXPECT_EQ(pe_size(span_of(exe, 0, 300), 1u << 30), 0u);
  const Bytes& signed_exe = sample("signed", "exe").bytes;
  EXPECT_EQ(pe_size(span_of(signed_exe), signed_exe.size()), signed_exe.size());
  EXPECT_EQ(pe_size(span_of(signed_exe), signed_exe.size() - 1), 0u);
  // The certificate table is what makes the signed file longer than its sections.
  EXPECT_GT(signed_exe.size(), exe.size());
}

// Every real file of a row with a structure check passes it, whole and cut short at any length: a check
// that lacks bytes keeps the hit.
TEST(StartChecks, RealFilesAreNeverDropped) {
  std::vector<std::pair<std::string, const Bytes*>> files;
  for (const auto& s : samples()) files.push_back({s.ext, &s.bytes});
  // And the files of every row made for the carver's other tests (ImageMagick, ffmpeg, sqlite3, ...).
  std::vector<Bytes> more;
  const fs::path carve = test::fixture_dir() / "carve" / "files";
  if (fs::exists(carve))
    for (const auto& f : fs::directory_iterator(carve)) {
      more.push_back(read_file(f.path()));
      files.push_back({f.path().extension().string().substr(1), nullptr});
    }
  for (size_t i = 0, k = 0; i < files.size(); ++i)
    if (!files[i].second) files[i].second = &more[k++];
  size_t checked = 0;
  for (const auto& [ext, bytes] : files) {
    // The TIFF, Canon RAW and M4A files of the other fixtures are other rows' business (an M4A file is
    // carved as MP4 while video is selected).
    const size_t row = row_of(ext == "tif" || ext == "cr2" || ext == "m4a" ? "" : ext);
    if (row >= kSignatureCount || !row_has_start_check(row)) continue;
    ++checked;
    for (size_t n = 0; n <= bytes->size(); n += n < 2048 ? 1 : 4093)
      ASSERT_TRUE(start_may_be_file(row, span_of(*bytes, 0, n))) << ext << " cut at " << n;
    EXPECT_TRUE(start_may_be_file(row, span_of(*bytes))) << ext;
    const auto hits = carve_buffer(build_signature_matcher(512, {}), 4097, span_of(*bytes));
    ASSERT_FALSE(hits.empty()) << ext;
    EXPECT_EQ(hits[0].start, 4097u) << ext;
    EXPECT_EQ(hits[0].ext, ext);
  }
  EXPECT_GE(checked, 20u);
}

// Starts whose fixed structure the format forbids are no file: each is dropped, whatever else the bytes
// hold. Each case changes one field of a real file.
TEST(StartChecks, ForbiddenStructuresAreDropped) {
  struct Case {
    std::string what;
    std::string ext;
    Bytes file;
  };
  std::vector<Case> cases;
  auto with = [&](std::string what, const Bytes& base, std::string ext, size_t at, const std::string& v) {
    Bytes b = base;
    std::memcpy(b.data() + at, v.data(), v.size());
    cases.push_back({std::move(what), std::move(ext), std::move(b)});
  };
  const Bytes& bmp = sample("bmp3", "bmp").bytes;
  with("bitmap reserved field set", bmp, "bmp", 6, "\x01"s);
  with("bitmap header of 41 bytes", bmp, "bmp", 14, le32(41));
  with("bitmap pixels before the headers", bmp, "bmp", 10, le32(20));
  with("bitmap pixels past the file size", bmp, "bmp", 10, le32(uint32_t(bmp.size()) + 1));
  with("bitmap of two planes", bmp, "bmp", 26, le16(2));
  with("bitmap of 7 bits a pixel", bmp, "bmp", 28, le16(7));
  const Bytes& ico = sample("sizes", "ico").bytes;
  with("icon without images", ico, "ico", 4, le16(0));
  with("icon image inside the directory", ico, "ico", 6 + 12, le32(20));
  with("icon image past the maximum", ico, "ico", 6 + 8, le32(3u << 20));
  with("icon image of no bytes", ico, "ico", 6 + 8, le32(0));
  with("icon of three planes", ico, "ico", 6 + 4, le16(3));
  with("icon of 5 bits a pixel", ico, "ico", 6 + 6, le16(5));
  const Bytes& exe = sample("stripped", "exe").bytes;
  with("executable header inside the DOS header", exe, "exe", 0x3C, le32(0x20));
  with("executable header past the maximum", exe, "exe", 0x3C, le32(0x7FFFFFF0));
  with("executable without the PE signature", exe, "exe", 0x80, "PX"s);
  Bytes mp3 = bytes_of("ID3\x03\x00\x00\x00\x00\x02\x01"s + std::string(600, '\0'));
  with("ID3 tag of version 5", mp3, "mp3", 3, "\x05"s);
  with("ID3v2.3 tag with an undefined flag", mp3, "mp3", 5, "\x01"s);
  with("ID3 tag size not syncsafe", mp3, "mp3", 8, "\x80"s);
  const Bytes jpeg = bytes_of(test::jpeg_head() + std::string(600, '\x11'));
  with("JPEG start followed by a stuffed byte", jpeg, "jpg", 3, "\x00"s);
  with("JPEG start followed by an end of image", jpeg, "jpg", 3, "\xD9"s);
  with("JPEG start followed by a restart marker", jpeg, "jpg", 3, "\xD3"s);
  with("7-Zip of major version 1", sample("packed", "7z").bytes, "7z", 6, "\x01"s);
  const Bytes& doc = sample("word", "doc").bytes;
  with("compound file in big-endian order", doc, "doc", 28, "\xFF\xFE"s);
  with("compound file of 1 KiB sectors", doc, "doc", 30, le16(10));
  with("compound file of 128-byte mini sectors", doc, "doc", 32, le16(7));
  with("folder file of another client", sample("unicode", "pst").bytes, "pst", 8, "XY"s);
  const Bytes mdb = bytes_of("\x00\x01\x00\x00Standard Jet DB\x00"s + std::string(4000, '\0'));
  with("Access page of another engine", mdb, "mdb", 13, "XYZ"s);
  const Bytes xml = bytes_of("<?xml version=\"1.0\"?><a/>"s + std::string(100, ' '));
  with("XML declaration run into a name", xml, "xml", 5, "x"s);
  const Bytes& flv = sample("clip", "flv").bytes;
  with("FLV with a reserved flag", flv, "flv", 4, "\x85"s);
  with("FLV header of 8 bytes", flv, "flv", 5, "\x00\x00\x00\x08"s);
  with("ASF header object of another GUID", sample("clip", "wmv").bytes, "wmv", 12, "\x01"s);
  with("EBML header size of no length", sample("clip", "mkv").bytes, "mkv", 4, "\x00"s);

  for (const auto& c : cases) {
    const size_t row = row_of(c.ext);
    ASSERT_LT(row, kSignatureCount) << c.what;
    EXPECT_FALSE(start_may_be_file(row, span_of(c.file))) << c.what;
    const auto hits = carve_buffer(build_signature_matcher(512, {}), 0, span_of(c.file));
    const CarvedHit* h = find_start(hits, 0);
    EXPECT_TRUE(h == nullptr || h->row != row) << c.what;
  }
  // The unchanged files are kept (the cases above differ from them in one field only).
  for (const char* ext : {"bmp", "ico", "exe", "7z", "doc", "pst", "flv", "wmv", "mkv"}) {
    const auto it =
        std::find_if(samples().begin(), samples().end(), [&](const Sample& s) { return s.ext == ext; });
    ASSERT_NE(it, samples().end());
    EXPECT_TRUE(start_may_be_file(row_of(ext), span_of(it->bytes))) << ext;
  }
  const std::pair<const char*, const Bytes*> crafted[] = {
      {"mp3", &mp3}, {"jpg", &jpeg}, {"mdb", &mdb}, {"xml", &xml}};
  for (const auto& [ext, b] : crafted) EXPECT_TRUE(start_may_be_file(row_of(ext), span_of(*b))) << ext;
}

// Chance bytes: an icon's, a bitmap's and an executable's signature sprinkled over random data and over a
// disk of zeros, read in 1 MiB buffers. Before the checks each of them was a record; now almost none is.
TEST(StartChecks, ChanceSignaturesGiveFarFewerHits) {
  const size_t size = 16 << 20, buffer = 1 << 20;
  const std::string sigs[] = {"\x00\x00\x01\x00"s, "BM"s, "MZ"s};
  for (bool random : {true, false}) {
    std::mt19937_64 rng(random ? 3 : 4);
    Bytes img(size);
    if (random)
      for (size_t i = 0; i + 8 <= size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(img.data() + i, &v, 8);
      }
    size_t planted = 0;
    for (size_t at = 100; at + 8 < size; at += 400 + rng() % 200, ++planted) put(img, at, sigs[planted % 3]);
    auto m = build_signature_matcher(512, {});
    size_t icons_and_bitmaps = 0, executables = 0;
    auto take = [&](const std::vector<CarvedHit>& hits) {
      for (const auto& h : hits) {
        icons_and_bitmaps += h.ext == "ico" || h.ext == "bmp";
        executables += h.ext == "exe";
      }
    };
    for (size_t off = 0; off < size; off += buffer) take(carve_pass(m, off, span_of(img, off, buffer)));
    take(carve_finish(m));
    ASSERT_GT(planted, 30000u);
    // An icon's or a bitmap's fields almost never fit by chance. An executable's e_lfanew that points past
    // the bytes in hand cannot be followed: random data keeps those below 256 MiB (one in sixteen) and zeros
    // keep an "MZ" whose e_lfanew lies past its buffer's end.
    EXPECT_LE(icons_and_bitmaps, planted / 1000) << (random ? "random" : "zeros");
    if (random)
      EXPECT_LT(executables, planted / 3 / 10) << executables << " of " << planted / 3;
    else
      EXPECT_LE(executables, size / buffer);
  }
}

}  // namespace
}  // namespace velmora
