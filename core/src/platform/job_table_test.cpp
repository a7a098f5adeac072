// The machine's job table as the registry of jobs uses it: every opening in every process reaches the same
// memory, and a process is told apart from any later one that got its id.
#include <gtest/gtest.h>

#include "platform/job_table.h"

namespace velmora::platform {
namespace {

TEST(JobTable, TwoOpeningsReachTheSameMemoryUnderOneLock) {
  auto a = JobTable::open();
  auto b = JobTable::open();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->bytes().size(), JobTable::kBytes);
  // The table's last byte lies beyond any text the registry writes; it is put back as it was.
  std::byte before{}, seen{};
  ASSERT_TRUE(a->locked([&](std::span<std::byte> t) {
    before = t.back();
    t.back() = std::byte{0x5a};
  }));
  ASSERT_TRUE(b->locked([&](std::span<std::byte> t) {
    seen = t.back();
    t.back() = before;
  }));
  EXPECT_EQ(seen, std::byte{0x5a});
}

TEST(JobTable, AProcessIsToldApartFromALaterOneWithItsId) {
  const ProcessMark self = this_process_mark();
  EXPECT_NE(self.pid, 0u);
  EXPECT_TRUE(process_runs(self));
  EXPECT_FALSE(process_runs({self.pid, self.started + 1}));
  EXPECT_FALSE(process_runs({0x7ffffff0u, self.started}));
  EXPECT_FALSE(program_name().empty());
}

}  // namespace
}  // namespace velmora::platform
