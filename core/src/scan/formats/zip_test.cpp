#include "scan/formats/zip.h"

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
#include "scan/carver.h"
#include "scan/carver_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace carver_test;

// ---- ZIP archives and their end records -----------------------------------------------------------------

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
    std::string stub = "PK\x03\x04\x14\x00\x00\x00\x00\x00"s + std::string(118, 'x');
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

}  // namespace
}  // namespace velmora
