#include "scan/formats/ole.h"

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

}  // namespace
}  // namespace velmora
