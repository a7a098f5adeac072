/*
 * Checks the cluster bitmap's counts and what is built on them, using small bitmaps made in memory
 * with one bit per cluster, lowest bit first. Counting comes first, because the later tests rest
 * on it: runs are split where use changes, the clusters of a file are totalled, and the totals
 * become a confidence and a percentage. Tables of cases hold the expected values, except for the
 * long runs, which are compared with a slow walk that asks about one cluster at a time.
 */
#include "mft/cluster_bitmap.h"

#include <gtest/gtest.h>

#include <utility>

namespace velmora {
namespace {

constexpr uint32_t A = DataRun::kAllocated;
constexpr uint32_t R = DataRun::kReused;
constexpr uint32_t S = DataRun::kSparse;

// A bitmap of `clusters` clusters with the listed ones in use.
ClusterBitmap bitmap_with(uint64_t clusters, std::initializer_list<uint64_t> used) {
  // Rounds up to whole bytes: 300 clusters take 38 bytes, and cluster 299 is bit 3 of byte 37.
  std::vector<std::byte> bits((clusters + 7) / 8);
  for (uint64_t c : used) bits[c / 8] |= std::byte{static_cast<uint8_t>(1u << (c % 8))};
  return ClusterBitmap(std::move(bits), clusters);
}

TEST(ClusterBitmap, CountsClustersInUseAcrossBytesAndWordsAndNeverPastTheVolume) {
  const ClusterBitmap b = bitmap_with(300, {0, 7, 8, 63, 64, 65, 130, 299});
  // Counts are cut at the volume's end: 299+50 sees only cluster 299, and 300+5 sees nothing.
  // 3+200 covers 3 to 202 and so misses 0 and 299.
  struct Case {
    uint64_t first, count, in_use;
  } cases[] = {{0, 1, 1},   {1, 6, 0},     {0, 300, 8},  {3, 200, 6},
               {64, 64, 2}, {131, 168, 0}, {299, 50, 1}, {300, 5, 0}};
  for (const Case& c : cases) EXPECT_EQ(b.in_use(c.first, c.count), c.in_use) << c.first << "+" << c.count;
}

TEST(ClusterBitmap, TakenStretchesOfAllocatedRunsBecomeReusedRuns) {
  const ClusterBitmap b = bitmap_with(100, {12, 13, 20, 50, 51, 52, 53});
  // `clusters` leaves out sparse runs and whatever lies past the volume: the run at 98 of length 4
  // counts 2 clusters, yet stays whole in `marked`.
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

TEST(ClusterBitmap, LongRunsSplitWhereTheUseChangesAcrossWordsAndDamagedLengthsKeepTheirTail) {
  // Stretches that begin and end inside words, on word and byte boundaries, and span several words.
  std::vector<std::byte> bits(125);
  for (const auto& [first, end] :
       {std::pair<uint64_t, uint64_t>{3, 4}, {63, 72}, {200, 272}, {511, 513}, {999, 1000}})
    for (uint64_t c = first; c < end; ++c) bits[c / 8] |= std::byte{static_cast<uint8_t>(1u << (c % 8))};
  const ClusterBitmap b(std::move(bits), 1000);
  // The runs a cluster-by-cluster walk gives.
  const auto reference = [&b](const DataRun& r) {
    std::vector<DataRun> out;
    for (uint64_t c = r.cluster; c < r.cluster + r.count; ++c) {
      const uint32_t kind = b.in_use(c, 1) != 0 ? R : A;
      if (!out.empty() && out.back().kind == kind) {
        ++out.back().count;
      } else {
        out.push_back({kind, c, 1});
      }
    }
    return out;
  };
  // 64+8 lies wholly inside a taken stretch, 130+141 ends inside one, and 511+2 is a taken pair on
  // either side of a word boundary.
  for (const DataRun r : {DataRun{A, 0, 1000}, DataRun{A, 1, 998}, DataRun{A, 64, 8}, DataRun{A, 72, 500},
                          DataRun{A, 130, 141}, DataRun{A, 511, 2}}) {
    const std::vector<DataRun> runs = {r};
    EXPECT_EQ(mark_reused_runs(b, runs), reference(r)) << r.cluster << "+" << r.count;
  }

  // A damaged run whose end lies past the largest cluster number: the stretch past the volume keeps the
  // rest of its length, so that the runs after it stay where they were in the stream.
  const std::vector<DataRun> damaged = {{A, 990, UINT64_MAX - 100}, {A, 5, 2}};
  // The three pieces add up to the stated length: 9 + 1 + (UINT64_MAX - 110) = UINT64_MAX - 100.
  EXPECT_EQ(mark_reused_runs(b, damaged),
            (std::vector<DataRun>{{A, 990, 9}, {R, 999, 1}, {A, 1000, UINT64_MAX - 110}, {A, 5, 2}}));
}

TEST(ClusterBitmap, ConfidenceFallsWithTheShareTakenAndTheShareNeverRoundsToNoneOrAll) {
  // The scaled confidence rounds down: 85 with 1 of 4 taken is 63.75, so 63. The percentage is
  // held within 1 to 99 while only part is taken, and a file without clusters keeps its
  // confidence.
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
