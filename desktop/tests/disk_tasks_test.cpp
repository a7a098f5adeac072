// The worker that keeps disk reads off the UI thread: answers come back on the receiver's thread in order,
// and a newer check takes the place of one still waiting behind a slow read.
#include "disk_tasks.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::desktop {
namespace {

TEST(DiskTasks, AnswersOnTheReceiversThreadAndANewerCheckReplacesOneStillWaiting) {
  QObject receiver;
  std::vector<std::string> ran, answered;
  std::mutex ran_lock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  {
    DiskTasks tasks(&receiver, "velmora-test");
    const auto task = [&](std::string name, bool block) -> DiskTasks::Task {
      return [&, name, block]() -> std::function<void()> {
        if (block) {
          started = true;
          released.wait();  // a read of a failing disk
        }
        {
          std::lock_guard g(ran_lock);
          ran.push_back(name);
        }
        return [&, name] {
          EXPECT_EQ(QThread::currentThread(), receiver.thread());
          answered.push_back(name);
        };
      };
    };
    tasks.submit(task("slow read", true));
    QElapsedTimer clock;
    clock.start();
    while (!started && clock.elapsed() < 60000) QThread::msleep(1);
    ASSERT_TRUE(started);
    tasks.submit(task("check 1", false), true);
    tasks.submit(task("preview", false));
    tasks.submit(task("check 2", false), true);
    tasks.submit(task("check 3", false), true);
    EXPECT_TRUE(tasks.busy());
    release.set_value();
    clock.restart();
    while (tasks.busy() && clock.elapsed() < 60000) {
      QCoreApplication::sendPostedEvents(&receiver, QEvent::MetaCall);
      QThread::msleep(1);
    }
    EXPECT_FALSE(tasks.busy());
  }
  const std::vector<std::string> expected{"slow read", "preview", "check 3"};
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace velmora::desktop
