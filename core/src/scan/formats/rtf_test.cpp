#include "scan/formats/rtf.h"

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

// An RTF document ends at the brace that closes its first group: braces escaped or inside "\binN" data do
// not count, and a document that does not close in the bytes seen, or holds a NUL first, gets no size.
TEST(HeaderSizeRules, RtfEndsWhereItsGroupCloses) {
  struct Case {
    std::string text;
    uint64_t size;
  } cases[] = {
      {"{\\rtf1 plain}", 13},
      {"{\\rtf1 a}\r\nafter", 11},
      {"{\\rtf1 a}\nafter", 10},
      {"{\\rtf1 {\\b bold} \\{ \\} \\\\}tail", 26},
      {"{\\rtf1 {\\pict\\bin4 }}}{} x}y", 27},
      {"{\\rtf1 {\\b never closed}", 0},
      {"{\\rtf1 a\0b}"s, 0},
      {"{\\rtf1 {\\pict\\bin99 }}", 0},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::byte*>(c.text.data());
    EXPECT_EQ(rtf_walk_size(std::span<const std::byte>(p, c.text.size()), 1 << 20), c.size) << c.text;
  }
}

}  // namespace
}  // namespace velmora
