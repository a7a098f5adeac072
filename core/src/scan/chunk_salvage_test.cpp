#include "scan/chunk_salvage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace velmora {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint64_t kChunk = 1 << 20;  // 2,048 sectors

// A disk whose sector n holds the byte n % 251 + 1 everywhere, with a set of sectors that fail any read
// touching them.
struct FakeDisk {
  std::set<uint64_t> bad;
  uint64_t reads = 0;
  ChunkSalvage::ReadFn reader() {
    return [this](uint64_t offset, std::span<std::byte> out) -> std::optional<size_t> {
      ++reads;
      const uint64_t first = offset / kSector, n = out.size() / kSector;
      auto it = bad.lower_bound(first);
      if (it != bad.end() && *it < first + n) return std::nullopt;
      for (uint64_t s = 0; s < n; ++s)
        std::memset(out.data() + s * kSector, static_cast<int>((first + s) % 251 + 1), kSector);
      return out.size();
    };
  }
};

// Sectors of the result that hold their own bytes, and the ones that are zero.
void expect_exact(const ChunkSalvage::Result& r, uint64_t offset, const std::set<uint64_t>& bad) {
  uint64_t zero = 0;
  for (uint64_t s = 0; s < r.bytes.size() / kSector; ++s) {
    const uint64_t lba = offset / kSector + s;
    const auto want = bad.count(lba) ? std::byte{0} : std::byte(lba % 251 + 1);
    if (bad.count(lba)) ++zero;
    ASSERT_EQ(r.bytes[s * kSector], want) << lba;
    ASSERT_EQ(r.bytes[s * kSector + kSector - 1], want) << lba;
  }
  EXPECT_EQ(r.unread_sectors, zero);
}

TEST(ChunkSalvage, ScatteredBadSectorsCostOnlyThemselves) {
  struct Case {
    const char* what;
    std::set<uint64_t> bad;  // LBAs inside the chunk at LBA 2048
  };
  const Case cases[] = {
      {"one sector", {2048 + 700}},
      {"two neighbours across the middle", {2048 + 1023, 2048 + 1024}},
      {"first and last", {2048, 2048 + 2047}},
      {"two pairs far apart", {2048 + 5, 2048 + 6, 2048 + 1900, 2048 + 1901}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDisk disk;
    disk.bad = c.bad;
    ChunkSalvage salvage(disk.reader(), kSector);
    const auto r = salvage.salvage(2048 * kSector, kChunk);
    EXPECT_TRUE(r.any_read);
    expect_exact(r, 2048 * kSector, c.bad);
    // Far fewer reads than sectors: the readable pieces are read in large parts.
    EXPECT_LT(disk.reads, 16 * 4 * (c.bad.size() + 1));
  }
}

TEST(ChunkSalvage, DeadBandIsPassedOverInAFewReadsPerChunk) {
  // 64 chunks of which nothing can be read, then a chunk readable in its second half.
  FakeDisk disk;
  const uint64_t first = 10, chunks = 64;
  for (uint64_t lba = first * 2048; lba < (first + chunks) * 2048 + 1024; ++lba) disk.bad.insert(lba);
  ChunkSalvage salvage(disk.reader(), kSector);
  uint64_t unread = 0;
  for (uint64_t c = first; c <= first + chunks; ++c) {
    const auto r = salvage.salvage(c * kChunk, kChunk);
    EXPECT_EQ(r.any_read, c == first + chunks) << c;
    if (c == first + chunks) expect_exact(r, c * kChunk, disk.bad);
    unread += r.unread_sectors;
  }
  EXPECT_EQ(unread, chunks * 2048 + 1024);
  // The band's first chunk is tried in sixteen parts, each following one in two halves: a few reads per
  // chunk, never one per sector.
  EXPECT_LE(disk.reads, 16 + 2 * chunks + 64);
}

TEST(ChunkSalvage, ShortAnswersAreReadAgainAndOnlyTheMissingSectorsCount) {
  // Reads touching sector 100 come back short, with the bytes before it.
  uint64_t reads = 0;
  auto read = [&](uint64_t offset, std::span<std::byte> out) -> std::optional<size_t> {
    ++reads;
    const uint64_t first = offset / kSector, n = out.size() / kSector;
    uint64_t give = n;
    if (first <= 100 && 100 < first + n) give = 100 - first;
    for (uint64_t s = 0; s < give; ++s)
      std::memset(out.data() + s * kSector, static_cast<int>((first + s) % 251 + 1), kSector);
    return give * kSector;
  };
  ChunkSalvage salvage(read, kSector);
  const auto r = salvage.salvage(0, 256 * kSector);
  EXPECT_TRUE(r.any_read);
  expect_exact(r, 0, {100});
}

}  // namespace
}  // namespace velmora
