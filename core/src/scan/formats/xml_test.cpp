#include "scan/formats/xml.h"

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

// An XML document ends with the end tag of its root element: markup in comments, processing instructions,
// character data and quoted attributes does not count, and a root that does not close gets no size.
TEST(HeaderSizeRules, XmlEndsWithItsRootElement) {
  struct Case {
    std::string text;
    uint64_t size;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a><b/><c>t</c></a>\nnext", 42},
      {"<?xml version=\"1.0\"?><!-- </a> --><a x=\"1>2\"><![CDATA[</a>]]></a>", 65},
      {"<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"v\">]><a/>\r\nmore", 57},
      {"<?xml version=\"1.0\"?><a><b></b>", 0},
      {"<?xml version=\"1.0\"?><a>\0</a>"s, 0},
      {"<?xml version=\"1.0\"?></a>", 0},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const std::byte*>(c.text.data());
    EXPECT_EQ(xml_walk_size(std::span<const std::byte>(p, c.text.size()), 1 << 20), c.size) << c.text;
  }
}

}  // namespace
}  // namespace velmora
