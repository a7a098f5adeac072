/*
 * Exercises the completion queue against a 2 MiB image whose machine description makes chosen
 * sectors slow, failing or refused. Each test opens the disk through that description, binds a
 * port to the handle, starts reads and checks what wait() gives back. The delays make the timing
 * predictable: a slow sector keeps a read in flight long enough to be overtaken, to outlast a wait
 * or to be cancelled. Image sectors carry their own number, so a test can tell which sector landed
 * in which buffer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "platform/linux/test_machine.h"
#include "platform/platform.h"
#include "test_support.h"

namespace velmora::platform {
namespace {

using nlohmann::json;
using Kind = CompletionPort::Kind;

// A handle takes one port, so a test can call port() successfully only once on device_.
class PortFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_pattern_image(dir_ / "disk.img", 4096);  // 2 MiB
    test::write_json(dir_ / "machine.json", {{"disks",
                                              {{{"image", "disk.img"},
                                                {"faults",
                                                 {{{"lba", 100}, {"delay_ms", 300}},
                                                  {{"lba", 300}, {"count", 4}, {"code", 23}},
                                                  {{"lba", 400}, {"code", 1117}, {"refuse", true}},
                                                  {{"lba", 1000}, {"count", 64}, {"delay_ms", 5000}}}}}}},
                                             {"volumes", json::array()}});
    auto d = open_physical_drive(0, DiskAccess::ReadOverlapped);
    ASSERT_TRUE(d.has_value());
    device_ = std::move(*d);
  }
  CompletionPort port() {
    auto p = create_completion_port(device_);
    EXPECT_TRUE(p.has_value());
    // An ASSERT cannot be used in a function that returns a value, so a failure gives back an
    // empty port, whose calls report an invalid handle.
    return p ? std::move(*p) : CompletionPort();
  }

  test::TempDir dir_;
  // Gets the path before the file exists; SetUp writes it before opening the drive. Members are
  // destroyed in reverse order, so the device closes first and the folder goes last.
  test::MachineScope scope_{dir_ / "machine.json"};
  Device device_;
};

TEST_F(PortFixture, CompletionsComeInTheOrderTheyFinish) {
  CompletionPort p = port();
  std::vector<std::vector<std::byte>> buffers(9, std::vector<std::byte>(4096));
  ASSERT_EQ(p.start_read(0, 100 * 512, buffers[0].data(), 4096), 0u);  // the slow one, first
  // Tags 1 to 8 read eight sectors each from sectors 8, 16 and so on to 64. The last ends at
  // sector 71, so none touches the slow sector 100.
  for (uint64_t tag = 1; tag < 9; ++tag)
    ASSERT_EQ(p.start_read(tag, (tag * 8) * 512, buffers[tag].data(), 4096), 0u);
  std::vector<uint64_t> order;
  for (int i = 0; i < 9; ++i) {
    auto c = p.wait(5000);
    ASSERT_EQ(c.kind, Kind::Done);
    ASSERT_TRUE(c.has_tag);
    EXPECT_EQ(c.bytes, 4096u);
    const uint64_t lba = c.tag == 0 ? 100 : c.tag * 8;
    EXPECT_EQ(test::lba_of(buffers[c.tag].data()), lba);
    // The eighth and last sector of the buffer, which shows that the whole range arrived in place.
    EXPECT_EQ(test::lba_of(buffers[c.tag].data() + 7 * 512), lba + 7);
    order.push_back(c.tag);
  }
  // Only the slow read's position is certain; the quick ones may finish in any order.
  EXPECT_EQ(order.back(), 0u);
  EXPECT_EQ(std::set<uint64_t>(order.begin(), order.end()).size(), 9u);
}

TEST_F(PortFixture, WaitTimesOutWhileTheReadStaysInFlight) {
  CompletionPort p = port();
  std::vector<std::byte> buf(512);
  EXPECT_EQ(p.wait(10).kind, Kind::TimedOut);  // nothing in flight at all
  ASSERT_EQ(p.start_read(7, 100 * 512, buf.data(), 512), 0u);
  // Far shorter than the 300 ms delay, so the read is still pending. The timeout does not cancel
  // it, and the next wait receives the same read.
  auto early = p.wait(20);
  EXPECT_EQ(early.kind, Kind::TimedOut);
  EXPECT_EQ(early.code, win::kWaitTimeout);
  auto late = p.wait(5000);
  EXPECT_EQ(late.kind, Kind::Done);
  EXPECT_EQ(late.tag, 7u);
  EXPECT_EQ(test::lba_of(buf.data()), 100u);
}

TEST_F(PortFixture, FaultsAndRefusals) {
  CompletionPort p = port();
  std::vector<std::byte> buf(8192);
  // Sixteen sectors from 296 reach sector 311 and so cover the failing sectors 300 to 303. One bad
  // sector fails the whole read.
  ASSERT_EQ(p.start_read(3, 296 * 512, buf.data(), 8192), 0u);  // runs into the failing range
  auto c = p.wait(5000);
  EXPECT_EQ(c.kind, Kind::Failed);
  EXPECT_TRUE(c.has_tag);
  EXPECT_EQ(c.tag, 3u);
  EXPECT_EQ(c.code, 23u);
  EXPECT_EQ(p.start_read(4, 400 * 512, buf.data(), 512), 1117u);
  EXPECT_EQ(p.start_read(5, 0, buf.data(), 0), win::kInvalidParameter);
  EXPECT_EQ(p.start_read(6, 100, buf.data(), 512), win::kInvalidParameter);
  EXPECT_EQ(p.wait(30).kind, Kind::TimedOut);  // a refused read has no completion
  // At the end of the disk the read comes back short.
  ASSERT_EQ(p.start_read(8, 4094 * 512, buf.data(), 8192), 0u);
  auto tail = p.wait(5000);
  EXPECT_EQ(tail.kind, Kind::Done);
  // Sectors 4094 and 4095 are the last of 4096, so 2 * 512 bytes remain of the 8192 asked for.
  EXPECT_EQ(tail.bytes, 1024u);
}

TEST_F(PortFixture, OnlyAnOverlappedHandleAndOnlyOnce) {
  auto plain = open_physical_drive(0, DiskAccess::Read);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(create_completion_port(*plain).error(), win::kInvalidParameter);
  // This port holds the handle's single binding, which makes the next attempt fail.
  CompletionPort p = port();
  EXPECT_EQ(create_completion_port(device_).error(), win::kInvalidParameter);
}

TEST_F(PortFixture, CancelAllAbortsQueuedAndSlowReads) {
  CompletionPort p = port();
  std::vector<std::vector<std::byte>> buffers(16, std::vector<std::byte>(512));
  // All sixteen sectors, 1000 to 1015, lie in the five-second range. With eight workers at least
  // half of the reads are still queued at the cancel, so both the queued and the delayed path are
  // covered.
  for (uint64_t tag = 0; tag < 16; ++tag)
    ASSERT_EQ(p.start_read(tag, (1000 + tag) * 512, buffers[tag].data(), 512), 0u);
  const auto start = std::chrono::steady_clock::now();
  p.cancel_all();
  // The five-second sectors did not hold the cancel up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  std::set<uint64_t> tags;
  for (int i = 0; i < 16; ++i) {
    // No waiting is needed: cancel_all() returns only after all completions are queued.
    auto c = p.wait(0);
    ASSERT_EQ(c.kind, Kind::Failed);
    EXPECT_EQ(c.code, win::kOperationAborted);
    tags.insert(c.tag);
  }
  EXPECT_EQ(tags.size(), 16u);
  EXPECT_EQ(p.wait(0).kind, Kind::TimedOut);
}

// Under AddressSanitizer a worker writing into a buffer freed after the port is gone fails this test.
TEST_F(PortFixture, DroppingThePortWithReadsInFlightLeavesNoWriterBehind) {
  for (int round = 0; round < 40; ++round) {
    auto buffers = std::make_unique<std::vector<std::vector<std::byte>>>(24, std::vector<std::byte>(65536));
    {
      // Each round binds a fresh handle: a handle takes one port.
      auto d = open_physical_drive(0, DiskAccess::ReadOverlapped);
      ASSERT_TRUE(d.has_value());
      auto p = create_completion_port(*d);
      ASSERT_TRUE(p.has_value());
      // Three times as many reads as workers, so some are likely queued and some running when the
      // port goes. They cover sectors 2048 to 3071, clear of the faulty ones.
      for (uint64_t tag = 0; tag < 24; ++tag)
        ASSERT_EQ(p->start_read(tag, 2048 * 512 + (tag % 8) * 65536, (*buffers)[tag].data(), 65536), 0u);
      // Odd rounds also try to take one completion, which varies the moment of destruction.
      if (round % 2) p->wait(0);
    }
    // Freed only after the scope above has destroyed the port, whose destructor joins the workers.
    buffers.reset();
  }
}

}  // namespace
}  // namespace velmora::platform
