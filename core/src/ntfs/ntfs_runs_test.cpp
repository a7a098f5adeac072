/*
 * Checks run-list decoding on hand-written bytes, on damaged lists and on lists produced by the
 * record builder's encoder, then the volume cut and the cluster total on runs built directly. Runs
 * are compared whole where their values matter, and by count where only the stopping point does.
 */
#include "ntfs/ntfs_runs.h"

#include <gtest/gtest.h>

#include "ntfs/ntfs_record_builder.h"

namespace velmora {
namespace {

std::vector<std::byte> bytes(std::initializer_list<uint8_t> v) {
  std::vector<std::byte> out;
  for (uint8_t b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

TEST(DataRuns, DecodesRunsRelativeToThePreviousCluster) {
  // 24 clusters at 0x5634, 16 clusters 16 back, a sparse run of 8 that leaves the position alone, then
  // 1 cluster 2 further on from 0x5624.
  auto runs =
      decode_data_runs(bytes({0x21, 0x18, 0x34, 0x56, 0x11, 0x10, 0xF0, 0x01, 0x08, 0x11, 0x01, 0x02, 0x00}));
  // Offsets are little-endian, so 0x34 0x56 reads as 0x5634, and the single byte 0xF0 is a step of
  // -16.
  const std::vector<DataRun> expected = {{DataRun::kAllocated, 0x5634, 24},
                                         {DataRun::kAllocated, 0x5634 - 16, 16},
                                         {DataRun::kSparse, 0, 8},
                                         {DataRun::kAllocated, 0x5624 + 2, 1}};
  EXPECT_EQ(runs, expected);
}

TEST(DataRuns, StopsAtDamageKeepingTheRunsSoFar) {
  struct Case {
    const char* what;
    std::vector<std::byte> list;
    size_t kept;
  };
  // Each list but the empty one opens with a valid run of 4 clusters at 16, which must survive. In
  // the below-zero case 0xE0 is -32, which would lead to -16; the valid run after it must not be
  // decoded either.
  const Case cases[] = {
      {"no terminator", bytes({0x11, 0x04, 0x10}), 1},
      {"run passing the end", bytes({0x11, 0x04, 0x10, 0x21, 0x04, 0x10}), 1},
      {"zero length field", bytes({0x11, 0x04, 0x10, 0x10, 0x05, 0x00}), 1},
      {"length field of nine bytes", bytes({0x11, 0x04, 0x10, 0x19, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}), 1},
      {"offset field of nine bytes", bytes({0x11, 0x04, 0x10, 0x91, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}), 1},
      {"cluster below zero", bytes({0x11, 0x04, 0x10, 0x11, 0x04, 0xE0, 0x11, 0x01, 0x01, 0x00}), 1},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_data_runs(c.list).size(), c.kept) << c.what;
}

TEST(DataRuns, EightByteFieldsRoundTrip) {
  // The first length and both the first step and the step back to 3 need eight bytes, the latter
  // being negative. The sparse run checks that the last step still counts from 3.
  const std::vector<DataRun> runs = {
      {DataRun::kAllocated, 0x00FF'FFFF'FFFF'FF00ull, 0x0102'0304'0506'0708ull},
      {DataRun::kAllocated, 3, 1},
      {DataRun::kSparse, 0, 1'000'000},
      {DataRun::kAllocated, 0x7000'0000, 7}};
  EXPECT_EQ(decode_data_runs(ntfs::encode_runs(runs)), runs);
}

TEST(DataRuns, RunsWithinTheVolume) {
  const std::vector<DataRun> runs = {{DataRun::kAllocated, 10, 10},
                                     {DataRun::kSparse, 0, 30},
                                     {DataRun::kAllocated, 90, 10},
                                     {DataRun::kAllocated, 95, 10},
                                     {DataRun::kAllocated, 0, 1}};
  // The fourth run ends at cluster 105 of a 100-cluster volume: it and every later run are dropped.
  EXPECT_EQ(runs_within_volume(runs, 100).size(), 3u);
  // Runs may not cover more clusters in total than the volume has, sparse runs included.
  EXPECT_EQ(runs_within_volume(runs, 40).size(), 2u);
  // The first two runs cover 10 + 30 = 40 clusters, which fits 40 exactly but not 39.
  EXPECT_EQ(runs_within_volume(runs, 39).size(), 1u);
  EXPECT_EQ(runs_within_volume(std::vector<DataRun>{{DataRun::kSparse, 0, ~0ull}}, 100).size(), 0u);
  // The sum is 10 + 30 + 10 + 10 + 1, with no regard to any volume's size.
  EXPECT_EQ(run_clusters(runs), 61u);
  EXPECT_EQ(run_clusters(std::vector<DataRun>{{DataRun::kSparse, 0, ~0ull}, {DataRun::kSparse, 0, 2}}),
            ~0ull);
}

}  // namespace
}  // namespace velmora
