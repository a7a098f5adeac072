#include "scan/formats/flac.h"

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

}  // namespace
}  // namespace velmora
