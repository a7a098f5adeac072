#include "mft/cluster_bitmap.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr uint32_t A = DataRun::kAllocated;
constexpr uint32_t R = DataRun::kReused;
constexpr uint32_t S = DataRun::kSparse;

// A bitmap of `clusters` clusters with the listed ones in use.
ClusterBitmap bitmap_with(uint64_t clusters, std::initializer_list<uint64_t> used) {
  std::vector<std::byte> bits((clusters + 7) / 8);
  for (uint64_t c : used) bits[c / 8] |= std::byte{static_cast<uint8_t>(1u << (c % 8))};
  return ClusterBitmap(std::move(bits), clusters);
}

TEST(ClusterBitmap, CountsClustersInUseAcrossBytesAndWordsAndNeverPastTheVolume) {
  const ClusterBitmap b = bitmap_with(300, {0, 7, 8, 63, 64, 65, 130, 299});
  struct Case {
    uint64_t first, count, in_use;
  } cases[] = {{0, 1, 1},   {1, 6, 0},     {0, 300, 8},  {3, 200, 6},
               {64, 64, 2}, {131, 168, 0}, {299, 50, 1}, {300, 5, 0}};
  for (const Case& c : cases) EXPECT_EQ(b.in_use(c.first, c.count), c.in_use) << c.first << "+" << c.count;
}

TEST(ClusterBitmap, TakenStretchesOfAllocatedRunsBecomeReusedRuns) {
  const ClusterBitmap b = bitmap_with(100, {12, 13, 20, 50, 51, 52, 53});
  struct Case {
    const char* what;
    std::vector<DataRun> runs, marked;
    uint64_t clusters, taken;
  } cases[] = {
      {"all free", {{A, 0, 10}}, {{A, 0, 10}}, 10, 0},
      {"taken in the middle",
       {{A, 10, 12}},
       {{A, 10, 2}, {R, 12, 2}, {A, 14, 6}, {R, 20, 1}, {A, 21, 1}},
       12,
       3},
      {"all taken, a sparse run between",
       {{A, 50, 2}, {S, 0, 5}, {A, 52, 2}},
       {{R, 50, 2}, {S, 0, 5}, {R, 52, 2}},
       4,
       4},
      {"past the volume", {{A, 98, 4}}, {{A, 98, 4}}, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mark_reused_runs(b, c.runs), c.marked) << c.what;
    const ClusterUse use = cluster_use(b, c.runs);
    EXPECT_EQ(use.clusters, c.clusters) << c.what;
    EXPECT_EQ(use.taken, c.taken) << c.what;
  }
}

TEST(ClusterBitmap, ConfidenceFallsWithTheShareTakenAndTheShareNeverRoundsToNoneOrAll) {
  struct Case {
    uint64_t clusters, taken;
    uint8_t confidence, scaled, percent;
  } cases[] = {{10, 0, 85, 85, 0},   {10, 10, 85, 0, 100},   {4, 1, 85, 63, 25},
               {1000, 1, 85, 84, 1}, {1000, 999, 85, 0, 99}, {0, 0, 60, 60, 0}};
  for (const Case& c : cases) {
    const ClusterUse use{c.clusters, c.taken};
    EXPECT_EQ(reused_confidence(c.confidence, use), c.scaled) << c.taken << "/" << c.clusters;
    EXPECT_EQ(reused_percent(use), c.percent) << c.taken << "/" << c.clusters;
  }
}

}  // namespace
}  // namespace velmora
