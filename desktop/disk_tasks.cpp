/*
 * Runs submitted tasks in queue order on one thread and posts each result to the receiver's event
 * loop. `lock_` guards the queue, the stop flag and the unanswered count, and is released while a
 * task or an answer runs.
 */
#include "disk_tasks.h"

#include <pthread.h>
#include <QMetaObject>
#include <QPointer>
#include <memory>

namespace velmora::desktop {

DiskTasks::DiskTasks(QObject* receiver, const char* thread_name) : receiver_(receiver), name_(thread_name) {
  thread_ = std::thread([this] {
    // Linux takes at most 15 characters here and refuses a longer name.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    run();
  });
}

DiskTasks::~DiskTasks() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
    pending_.clear();
  }
  wake_.notify_all();
  thread_.join();
}

void DiskTasks::submit(Task task, bool superseding) {
  {
    std::lock_guard g(lock_);
    if (superseding) {
      const auto n = pending_.size();
      std::erase_if(pending_, [](const Pending& p) { return p.superseding; });
      // Dropped tasks never answer, so they leave the count here; one already running keeps its
      // place.
      unanswered_ -= static_cast<int>(n - pending_.size());
    }
    pending_.push_back({std::move(task), superseding});
    ++unanswered_;
  }
  wake_.notify_all();
}

bool DiskTasks::busy() const {
  std::lock_guard g(lock_);
  return unanswered_ > 0;
}

void DiskTasks::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock l(lock_);
      wake_.wait(l, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      task = std::move(pending_.front().task);
      pending_.pop_front();
    }
    auto answer = std::make_shared<std::function<void()>>(task());
    task = nullptr;
    {
      std::lock_guard g(lock_);
      if (stop_) return;
    }
    QMetaObject::invokeMethod(
        receiver_,
        [this, answer] {
          {
            std::lock_guard g(lock_);
            // Counted off before the answer runs, so an answer that asks `busy()` does not find
            // itself pending.
            --unanswered_;
          }
          if (*answer) (*answer)();
        },
        Qt::QueuedConnection);
  }
}

}  // namespace velmora::desktop
