// The asynchronous runtime the task commands run on: a fixed pool of worker threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace velmora::app {

class TaskPool {
 public:
  // 0 workers: as many as the machine has cores, at least 4, so that a few slow tasks (a readiness check
  // that waits for a system tool) do not hold up the others.
  explicit TaskPool(size_t workers = 0);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs the tasks already handed over to their end, then ends the workers.
  ~TaskPool();

  // Hands a task to the pool and returns at once; nothing waits for it.
  void post(std::function<void()> task);
  size_t workers() const { return workers_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t workers_ = 0;
};

}  // namespace velmora::app
