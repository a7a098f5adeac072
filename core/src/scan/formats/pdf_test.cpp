#include "scan/formats/pdf.h"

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

// ---- PDF files and their "%%EOF" footers ------------------------------------------------------------------

// A revision appended to a PDF by hand, as an editor saves an incremental update: a new Info dictionary and
// a cross-reference section for it (a table, or a cross-reference stream), whose trailer points back to the
// revision before, with its own "startxref" counted from the file's first byte.
Bytes with_update(const Bytes& pdf, bool stream) {
  std::string s = text_of(pdf);
  const size_t mark = s.rfind("startxref");
  const std::string prev = std::to_string(std::stoull(s.substr(mark + 9)));
  const size_t tr = s.rfind("/Size ");
  const unsigned n = unsigned(std::stoul(s.substr(tr + 6)));
  const size_t root = s.find("/Root ", tr);
  const std::string root_ref = s.substr(root + 6, s.find(" R", root) + 2 - (root + 6));
  const size_t obj = s.size();
  s += std::to_string(n) + " 0 obj\n<< /Title (Saved again) >>\nendobj\n";
  const size_t xref = s.size();
  auto pad = [](size_t v, size_t w) {
    std::string t = std::to_string(v);
    return std::string(w - t.size(), '0') + t;
  };
  if (!stream) {
    s += "xref\n0 1\n0000000000 65535 f \n" + std::to_string(n) + " 1\n" + pad(obj, 10) + " 00000 n \n";
    s += "trailer\n<< /Size " + std::to_string(n + 1) + " /Root " + root_ref + " /Info " + std::to_string(n) +
         " 0 R /Prev " + prev + " >>\n";
  } else {
    std::string rows;
    for (size_t at : {obj, xref})
      rows += std::string{'\x01', char(at >> 24), char(at >> 16), char(at >> 8), char(at), '\0', '\0'};
    s += std::to_string(n + 1) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(n + 2) +
         " /W [1 4 2] /Index [" + std::to_string(n) + " 2] /Root " + root_ref + " /Info " +
         std::to_string(n) + " 0 R /Prev " + prev + " /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
  }
  s += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return bytes_of(s);
}

// Real PDF files made by ghostscript from PostScript written here, once per test program.
struct PdfFiles {
  std::vector<Bytes> plain;  // three files of one to three pages
  Bytes linearized;          // its first-page trailer's "startxref" gives 0
  Bytes updated;             // a second revision with a cross-reference table
  Bytes updated_stream;      // a second revision with a cross-reference stream
};

const PdfFiles& pdf_files() {
  static const PdfFiles f = [] {
    PdfFiles out;
    const test::TempDir dir;
    auto gs = [&](const std::string& ps, const std::string& pdf, const std::string& extra) {
      const std::string cmd = "gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite " + extra +
                              " -sOutputFile='" + (dir / pdf).string() + "' '" + (dir / ps).string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return read_file(dir / pdf);
    };
    for (int k = 0; k < 3; ++k) {
      std::string ps = "%!PS\n/Times-Roman findfont 11 scalefont setfont\n";
      for (int page = 0; page <= k; ++page) {
        const std::string w = words(1800, unsigned(40 + 3 * k + page));
        for (size_t line = 0; line * 90 < w.size(); ++line)
          ps += "72 " + std::to_string(740 - 14 * int(line)) + " moveto (" + w.substr(line * 90, 90) +
                ") show\n";
        ps += "showpage\n";
      }
      const std::string name = "doc_" + std::to_string(k);
      std::ofstream(dir / (name + ".ps"), std::ios::binary) << ps;
      out.plain.push_back(gs(name + ".ps", name + ".pdf", ""));
    }
    out.linearized = gs("doc_2.ps", "fast.pdf", "-dFastWebView=true");
    out.updated = with_update(out.plain[1], false);
    out.updated_stream = with_update(out.plain[0], true);
    return out;
  }();
  return f;
}

// Position of the last "%%EOF" in b[from, to), or npos.
size_t last_pdf_end(const Bytes& b, size_t from, size_t to) {
  const std::string t = text_of(b).substr(from, to - from);
  const size_t at = t.rfind("%%EOF");
  return at == std::string::npos ? at : from + at;
}

struct PlantedFile {
  const char* what;
  size_t start;
  size_t length;
};

// Lays the files out with zeros of odd lengths between them.
Bytes lay_out_files(const std::vector<std::pair<const char*, const Bytes*>>& files, size_t lead,
                    std::vector<PlantedFile>& planted) {
  Bytes img = zeros(lead);
  for (const auto& [what, bytes] : files) {
    planted.push_back({what, img.size(), bytes->size()});
    img.insert(img.end(), bytes->begin(), bytes->end());
    img.resize(img.size() + 301 + 2 * planted.size());
  }
  return img;
}

// Carves the image as one buffer (alone and in a pass) and as buffers cut at `cuts` in every order.
std::vector<std::vector<CarvedHit>> carvings(const Bytes& img, const std::vector<size_t>& cuts) {
  std::vector<std::vector<CarvedHit>> out;
  out.push_back(carve_buffer(all_rows(), 0, span_of(img)));
  out.push_back(carve_in_order(img, {}, {0}));
  std::vector<size_t> order = iota(cuts.size() + 1);
  if (!cuts.empty()) do
      out.push_back(carve_in_order(img, cuts, order));
    while (std::next_permutation(order.begin(), order.end()));
  return out;
}

// Several PDFs in one buffer: each ends at the last "%%EOF" whose "startxref" points at its own
// cross-reference section, although the last footer of the buffer belongs to the last file. A file saved
// again ends after its last revision; a linearized file's first trailer, whose "startxref" gives 0, decides
// nothing.
TEST(CarvePdf, EachFileOfABufferEndsAtItsOwnEnd) {
  const auto& p = pdf_files();
  ASSERT_EQ(p.plain.size(), 3u);
  ASSERT_GT(p.plain[2].size(), p.plain[0].size());
  const std::vector<std::vector<std::pair<const char*, const Bytes*>>> layouts = {
      {{"first", &p.plain[0]}, {"second", &p.plain[1]}},
      {{"first", &p.plain[0]}, {"second", &p.plain[1]}, {"third", &p.plain[2]}},
      {{"saved again", &p.updated}, {"first", &p.plain[0]}},
      {{"third", &p.plain[2]}, {"saved again, xref stream", &p.updated_stream}, {"second", &p.plain[1]}},
      {{"linearized", &p.linearized}, {"first", &p.plain[0]}, {"saved again", &p.updated}},
  };
  for (const auto& files : layouts) {
    std::vector<PlantedFile> planted;
    const Bytes img = lay_out_files(files, 1027, planted);
    for (const auto& hits : carvings(img, {})) {
      ASSERT_EQ(hits.size(), planted.size());
      for (const auto& f : planted) {
        const CarvedHit* h = find_start(hits, f.start);
        ASSERT_NE(h, nullptr) << f.what;
        EXPECT_EQ(h->ext, "pdf");
        EXPECT_EQ(h->size, f.length) << f.what << " of " << planted.size();
        EXPECT_EQ(h->size_source, SizeSource::Footer) << f.what;
      }
    }
  }
}

// Where no "startxref" tells, the last footer decides as it always did: none readable, or each pointing at
// bytes that begin no cross-reference section (offsets shifted by an edit). A file whose own "startxref" is
// damaged still stops before the next file's footer. A footer without a "startxref" after
// the file's own (a PostScript file's "%%EOF") is not the file's.
TEST(CarvePdf, WithoutAStartxrefThatTellsTheLastFooterDecides) {
  const auto& p = pdf_files();
  auto damaged = [](const Bytes& b, const std::string& from, const std::string& to) {
    std::string s = text_of(b);
    const size_t at = s.rfind(from);
    s.replace(at, from.size(), to);
    return bytes_of(s);
  };
  const Bytes no_mark_0 = damaged(p.plain[0], "startxref", "startxreF");
  const Bytes no_mark_1 = damaged(p.plain[1], "startxref", "startxreF");
  const Bytes shifted_0 = damaged(p.plain[0], "\nxref\n", "\n% \nxref\n");
  const Bytes shifted_1 = damaged(p.plain[1], "\nxref\n", "\n% \nxref\n");
  const Bytes ps = bytes_of("%!PS-Adobe-3.0\n%%Pages: 1\n(kept apart) show showpage\n%%EOF\n");
  struct Case {
    const char* what;
    const Bytes* first;
    const Bytes* next;
    bool own_end;  // the first file ends at its own end, else at the last footer
  };
  const Case cases[] = {
      {"no startxref in either", &no_mark_0, &no_mark_1, false},
      {"both pointers off", &shifted_0, &shifted_1, false},
      {"own startxref damaged", &no_mark_0, &p.plain[1], true},
  };
  for (const auto& c : cases) {
    std::vector<PlantedFile> planted;
    const Bytes img = lay_out_files({{c.what, c.first}, {"next", c.next}}, 515, planted);
    const size_t last = last_pdf_end(img, 0, img.size());
    for (const auto& hits : carvings(img, {planted[0].start + 700})) {
      const CarvedHit* h = find_start(hits, planted[0].start);
      ASSERT_NE(h, nullptr) << c.what;
      EXPECT_EQ(h->size, c.own_end ? planted[0].length : last + 6 - planted[0].start) << c.what;
      EXPECT_EQ(h->size_source, SizeSource::Footer) << c.what;
    }
  }
  // The PostScript footer is told from the file's own when the file's cross-reference section is in view:
  // in its own buffer, or in the buffer in hand after it. Only the record of a buffer that came early is
  // left, it cannot be told, and the last footer decides.
  std::vector<PlantedFile> planted;
  const Bytes img = lay_out_files({{"pdf", &p.plain[0]}, {"ps", &ps}}, 515, planted);
  const auto hits = carvings(img, {planted[0].start + 700});
  ASSERT_EQ(hits.size(), 4u);
  for (size_t i = 0; i < hits.size(); ++i) {
    const CarvedHit* h = find_start(hits[i], planted[0].start);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size, i < 3 ? planted[0].length : last_pdf_end(img, 0, img.size()) + 6 - planted[0].start)
        << i;
  }
}

// A file whose "%%EOF" lies in a later buffer, with another file after it there: in every order of the
// buffers, with that buffer in hand or only its record kept, and whether the file's cross-reference section
// lies in that buffer, in the one before (the pointer not in view), or its "%%EOF" is cut by the buffer's
// start, each file ends at its own end.
TEST(CarvePdf, FooterInALaterBufferInAnyOrder) {
  const auto& p = pdf_files();
  std::vector<PlantedFile> planted;
  const Bytes img = lay_out_files(
      {{"large", &p.plain[2]}, {"saved again", &p.updated}, {"next", &p.plain[0]}}, 100, planted);
  const std::string s = text_of(p.plain[2]);
  const size_t a = planted[0].start;
  const size_t xref = a + s.rfind("\nxref\n") + 1, eof = a + s.rfind("%%EOF");
  for (const size_t cut : {xref - 50, xref + 20, eof - 3, eof + 2}) {
    for (const auto& hits : carvings(img, {a + 900, cut})) {
      for (const auto& f : planted) {
        const CarvedHit* h = find_start(hits, f.start);
        ASSERT_NE(h, nullptr) << f.what;
        EXPECT_EQ(h->size, f.length) << f.what << " cut " << cut - a;
        EXPECT_EQ(
            std::count_if(hits.begin(), hits.end(), [&](const CarvedHit& c) { return c.start == f.start; }),
            1);
      }
    }
  }
}

}  // namespace
}  // namespace velmora
