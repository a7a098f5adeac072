// A reader-writer lock that neither side can starve: a waiting writer holds back new readers, and the
// readers that were waiting when a writer finished go in before the next writer does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmora {

// Meets the standard SharedMutex requirements (usable with std::unique_lock and std::shared_lock).
// glibc's default rwlock prefers readers, which would let a stream of queries keep the scan thread from
// inserting forever; this one bounds the writer's wait by the readers already inside.
class FairRwLock {
 public:
  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

  // The longest time a writer has waited for the lock so far, in nanoseconds (for diagnostics).
  uint64_t longest_write_wait_ns();

 private:
  std::mutex m_;
  std::condition_variable readers_cv_;
  std::condition_variable writer_cv_;
  uint32_t active_readers_ = 0;
  uint32_t waiting_readers_ = 0;
  uint32_t waiting_writers_ = 0;
  // Readers that were waiting when the last writer released the lock and have not entered yet; the next
  // writer waits for them.
  uint32_t admitted_readers_ = 0;
  uint64_t releases_ = 0;
  uint64_t longest_write_wait_ns_ = 0;
  bool writer_active_ = false;
};

}  // namespace velmora
