#include "jobs/job.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora {
namespace {

struct Status {
  bool finished = false;
  int done = 0;
  std::optional<std::string> error;
};

// A poll between the job's last write and a later amendment would see the end without the reason: the
// reason comes in the write that ends the job, once, and at once when the job has already ended.
TEST(SharedStatus, WhyAJobStoppedComesWithTheWriteThatEndsIt) {
  Shared<Status> running;
  running.on_finish([](Status& s) { s.error = "stopped at " + std::to_string(s.done); });
  running.write([](Status& s) { s.done = 3; });
  EXPECT_FALSE(running.snapshot().error);
  running.write([](Status& s) { s.finished = true; });
  EXPECT_EQ(running.snapshot().error, "stopped at 3");
  running.write([](Status& s) { s.done = 4; });
  EXPECT_EQ(running.snapshot().error, "stopped at 3");

  Shared<Status> ended;
  ended.write([](Status& s) {
    s.done = 7;
    s.finished = true;
  });
  ended.on_finish([](Status& s) { s.error = "stopped at " + std::to_string(s.done); });
  EXPECT_EQ(ended.snapshot().error, "stopped at 7");
}

}  // namespace
}  // namespace velmora
