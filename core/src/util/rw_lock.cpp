/*
 * Keeps the lock's state in counters guarded by one mutex, which is held only while they change,
 * not while a caller owns the lock. A writer's release hands the turn to the readers queued by
 * then. The last reader to leave wakes one writer.
 */
#include "util/rw_lock.h"

#include <chrono>

namespace velmora {

void FairRwLock::lock() {
  std::unique_lock l(m_);
  auto free = [&] { return !writer_active_ && active_readers_ == 0 && admitted_readers_ == 0; };
  if (!free()) {
    auto since = std::chrono::steady_clock::now();
    ++waiting_writers_;
    writer_cv_.wait(l, free);
    --waiting_writers_;
    auto waited =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since);
    if (static_cast<uint64_t>(waited.count()) > longest_write_wait_ns_)
      longest_write_wait_ns_ = static_cast<uint64_t>(waited.count());
  }
  writer_active_ = true;
}

void FairRwLock::unlock() {
  std::lock_guard l(m_);
  writer_active_ = false;
  ++releases_;
  // Reserves places before the queued readers wake: with 3 waiting, the free() test in lock()
  // stays false until all three have entered and left.
  admitted_readers_ = waiting_readers_;
  if (admitted_readers_ > 0)
    readers_cv_.notify_all();
  else if (waiting_writers_ > 0)
    writer_cv_.notify_one();
}

void FairRwLock::lock_shared() {
  std::unique_lock l(m_);
  if (!writer_active_ && waiting_writers_ == 0) {
    ++active_readers_;
    return;
  }
  ++waiting_readers_;
  // Taken under the mutex, so a release cannot slip in before the wait, and a spurious wake-up
  // finds the count unchanged.
  const uint64_t seen = releases_;
  // Only a writer's release lets a queued reader in, so a waiting writer is never overtaken by readers
  // that came after it.
  readers_cv_.wait(l, [&] { return releases_ != seen; });
  --waiting_readers_;
  --admitted_readers_;
  ++active_readers_;
}

void FairRwLock::unlock_shared() {
  std::lock_guard l(m_);
  --active_readers_;
  if (active_readers_ == 0 && admitted_readers_ == 0 && waiting_writers_ > 0) writer_cv_.notify_one();
}

uint64_t FairRwLock::longest_write_wait_ns() {
  std::lock_guard l(m_);
  return longest_write_wait_ns_;
}

}  // namespace velmora
