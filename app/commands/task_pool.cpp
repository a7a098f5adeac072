/*
 * Runs posted tasks on an asio thread pool kept out of the header, with the worker count settled
 * once at construction.
 */
#include "commands/task_pool.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

namespace velmora::app {

struct TaskPool::Impl {
  explicit Impl(size_t n) : pool(n) {}
  asio::thread_pool pool;
};

namespace {
size_t default_workers() {
  // May be 0 when the core count is unknown; the clamp turns that into 4, and 64 cores into 16.
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 4, 16);
}
}  // namespace

TaskPool::TaskPool(size_t workers) : workers_(workers != 0 ? workers : default_workers()) {
  impl_ = std::make_unique<Impl>(workers_);
}

// The join lets queued tasks finish; asio's own pool destructor would stop the pool and drop those
// not yet started.
TaskPool::~TaskPool() { impl_->pool.join(); }

void TaskPool::post(std::function<void()> task) { asio::post(impl_->pool, std::move(task)); }

}  // namespace velmora::app
