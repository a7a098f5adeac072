// The shape every long job shares (scan, restore, imaging, rescue stick): one named thread that is the only
// writer of a status record, front ends that copy the status under a read lock, a cancel flag tested between
// units of work, and a handle whose drop cancels the job and waits for its thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "records/records.h"
#include "util/rw_lock.h"

namespace velmora {

// What a status's clock tells at the moment a front end copies the status.
struct ClockReading {
  uint64_t elapsed_seconds = 0;  // whole seconds since the job started; 0 before it has
  double pass_seconds = 0.0;     // seconds since the current pass started, at least 0.001; 0 before one has
  bool fresh = false;            // a read brought progress within kEtaStaleAfter
  double since_progress = 0.0;   // seconds since that read
};

inline ClockReading read_clock(const ProgressClock& c, std::chrono::steady_clock::time_point now) {
  using Seconds = std::chrono::duration<double>;
  const std::chrono::steady_clock::time_point never{};
  ClockReading r;
  if (c.job_start != never && now > c.job_start)
    r.elapsed_seconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - c.job_start).count());
  if (c.pass_start != never) r.pass_seconds = std::max(Seconds(now - c.pass_start).count(), 0.001);
  if (c.last_progress != never) {
    r.since_progress = std::max(Seconds(now - c.last_progress).count(), 0.0);
    r.fresh = now - c.last_progress <= kEtaStaleAfter;
  }
  return r;
}

// The time left as of `r`: `eta` was figured when the last read brought progress, and that much time has gone
// since; nothing once that read is too long ago to tell.
inline uint64_t eta_as_of(uint64_t eta, const ClockReading& r) {
  const auto gone = static_cast<uint64_t>(r.since_progress);
  return eta > gone ? eta - gone : 0;
}

// A record one job thread writes and front ends read by copy.
template <class T>
class Shared {
 public:
  T snapshot() const {
    std::shared_lock lock(lock_);
    return value_;
  }
  template <class F>
  void write(F&& f) {
    std::unique_lock lock(lock_);
    f(value_);
    if constexpr (requires { value_.finished; }) {
      if (on_finish_ && value_.finished) std::exchange(on_finish_, nullptr)(value_);
    }
  }
  // Has `f` change the record in the very write that makes it finished (at once when it already is), so
  // that no reader sees the end without what `f` tells of it.
  void on_finish(std::function<void(T&)> f) {
    std::unique_lock lock(lock_);
    if (value_.finished)
      f(value_);
    else
      on_finish_ = std::move(f);
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(lock_);
    return f(value_);
  }

 private:
  mutable FairRwLock lock_;
  T value_{};
  std::function<void(T&)> on_finish_;
};

// A list one job thread appends to and front ends copy.
template <class T>
class SharedList {
 public:
  std::vector<T> snapshot() const {
    std::shared_lock lock(lock_);
    return items_;
  }
  void reserve(size_t n) {
    std::unique_lock lock(lock_);
    items_.reserve(n);
  }
  void push_back(T item) {
    std::unique_lock lock(lock_);
    items_.push_back(std::move(item));
  }
  size_t size() const {
    std::shared_lock lock(lock_);
    return items_.size();
  }

 private:
  mutable FairRwLock lock_;
  std::vector<T> items_;
};

// What a job's thread holds: the status it writes and the cancel flag it tests.
template <class Status>
struct JobShared {
  std::shared_ptr<Shared<Status>> status = std::make_shared<Shared<Status>>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The handle a front end keeps of one job. Move-only; dropping it (destroying it, assigning over it, or
// `drop`) cancels the job and waits for its thread, so drop it outside any lock that a progress poll takes.
// An empty handle answers `idle_status()` of its derived kind through `status()`.
template <class Status>
class JobHandle {
 public:
  JobHandle() = default;
  JobHandle(JobShared<Status> shared, platform::Thread thread)
      : status_(std::move(shared.status)), cancel_(std::move(shared.cancel)), thread_(std::move(thread)) {}
  JobHandle(JobHandle&&) noexcept = default;
  JobHandle& operator=(JobHandle&& other) noexcept {
    if (this != &other) {
      drop();
      status_ = std::move(other.status_);
      cancel_ = std::move(other.cancel_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~JobHandle() { drop(); }

  bool valid() const { return status_ != nullptr; }
  // A copy of the status as the thread last wrote it; an empty handle gives `empty`.
  Status status_or(const Status& empty) const { return status_ ? status_->snapshot() : empty; }
  // Asks the job to stop after the unit of work in hand; does not wait.
  void cancel() const {
    if (cancel_) cancel_->store(true);
  }
  // Asks the job to stop, as `cancel`, and has `tell` change its status in the write that ends it: why it
  // was stopped is there as soon as the end is.
  void cancel_telling(std::function<void(Status&)> tell) const {
    if (status_) status_->on_finish(std::move(tell));
    cancel();
  }
  // Waits for the thread to end by itself, without asking it to stop.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // Cancels, then waits for the thread. Safe to call more than once.
  void drop() {
    cancel();
    if (thread_.joinable()) thread_.join();
  }

 protected:
  const std::shared_ptr<Shared<Status>>& shared_status() const { return status_; }
  const std::shared_ptr<std::atomic<bool>>& cancel_flag() const { return cancel_; }

 private:
  std::shared_ptr<Shared<Status>> status_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  platform::Thread thread_;
};

}  // namespace velmora
