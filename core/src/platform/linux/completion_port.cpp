// The completion queue: reads handed to a small pool of workers doing preads, completions taken back in the
// order they finish. Cancelling drops the queued reads and waits for the running ones, so no worker can
// write into a buffer its owner has freed.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/device_impl.h"

namespace velmora::platform {

namespace {
// Upper bound on reads in progress at once. A read waiting out an injected delay occupies its
// worker too.
constexpr size_t kWorkers = 8;
// Timeout value for which wait() blocks without a limit, the same number as INFINITE on Windows.
// Smaller values are milliseconds.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
}  // namespace

// A request goes from start_read() into queue, a worker takes it out and pushes its result to
// done, and wait() pops it from there. The mutex guards everything that changes after start(). The
// descriptor and disk are set before the workers exist, so they are read without it.
struct CompletionPort::Impl {
  // The buffer belongs to the caller and must stay alive until the read's completion is queued or
  // cancel_all() has returned.
  struct Request {
    uint64_t tag = 0;
    uint64_t offset = 0;
    void* buffer = nullptr;
    uint32_t length = 0;
  };

  int fd = -1;
  machine::Disk disk;

  std::mutex mutex;
  std::condition_variable work_ready;  // workers wait for requests
  std::condition_variable cancelled;   // slow reads wait out their delay on this
  std::condition_variable finished;    // wait() and cancel_all() wait for completions
  std::deque<Request> queue;
  std::deque<Completion> done;
  // Requests taken from queue whose completion is not yet in done, delayed ones included.
  size_t running = 0;
  // Goes up by one with each cancel. A worker compares it with the value it saw when it took its
  // request, so a cancel touches only reads taken before it and no flag needs resetting.
  uint64_t cancel_epoch = 0;
  bool stopping = false;
  std::vector<std::thread> workers;

  void start() {
    for (size_t i = 0; i < kWorkers; ++i) workers.emplace_back([this] { work(); });
  }

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
      // A stop alone does not end a worker: it leaves only once the queue is empty.
      if (queue.empty()) return;  // stopping with nothing left to do
      const Request r = queue.front();
      queue.pop_front();
      ++running;
      const uint64_t epoch = cancel_epoch;
      Completion c;
      c.has_tag = true;
      c.tag = r.tag;
      bool aborted = false;
      if (const uint32_t delay = fault::delay_ms(disk, r.offset, r.length)) {
        // The wait releases the mutex, so other reads overtake a slow one. It gives true only for
        // a cancel or stop; when the delay simply runs out, the read goes on.
        aborted = cancelled.wait_for(lock, std::chrono::milliseconds(delay),
                                     [&] { return stopping || cancel_epoch != epoch; });
      }
      if (aborted) {
        c.kind = Kind::Failed;
        c.code = win::kOperationAborted;
      } else if (const machine::Fault* f = fault::failing(disk, r.offset, r.length)) {
        c.kind = Kind::Failed;
        c.code = f->code;
      } else {
        // The read runs without the lock so that other workers and callers can proceed; running
        // already counts it.
        lock.unlock();
        size_t got = 0;
        int error = 0;
        auto* out = static_cast<std::byte*>(r.buffer);
        const size_t want = fault::short_length(disk, r.offset, r.length);
        while (got < want) {
          // pread takes its own offset, so workers share one descriptor without disturbing each
          // other. If 4096 bytes are wanted and 1024 arrive, the next call asks for 3072 at offset
          // + 1024. Zero means the end of the image and leaves a short read.
          const ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(r.offset + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) error = errno;
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        lock.lock();
        if (error != 0) {
          c.kind = Kind::Failed;
          c.code = win_code_from_errno(error);
        } else {
          c.kind = Kind::Done;
          c.bytes = static_cast<uint32_t>(got);
        }
      }
      // Queued before running drops, under one lock, so when cancel_all() sees zero every
      // completion is already in done.
      done.push_back(c);
      --running;
      finished.notify_all();
    }
  }

  uint32_t start_read(uint64_t tag, uint64_t offset, void* buffer, uint32_t length) {
    const uint32_t sector = disk.logical_sector;
    // Unbuffered reads take whole sectors at sector boundaries; nothing is queued for a refused read.
    if (!buffer || length == 0 || offset % sector != 0 || length % sector != 0) return win::kInvalidParameter;
    // Only a fault marked refuse is reported here; other faults surface later as failed
    // completions.
    if (const machine::Fault* f = fault::failing(disk, offset, length); f && f->refuse) return f->code;
    std::lock_guard lock(mutex);
    if (stopping) return win::kInvalidHandle;
    queue.push_back({tag, offset, buffer, length});
    work_ready.notify_one();
    return win::kSuccess;
  }

  Completion wait(uint32_t timeout_ms) {
    std::unique_lock lock(mutex);
    auto ready = [&] { return !done.empty(); };
    if (timeout_ms == kInfinite)
      finished.wait(lock, ready);
    else if (!finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready))
      return Completion{Kind::TimedOut, false, 0, 0, win::kWaitTimeout};
    Completion c = done.front();
    done.pop_front();
    return c;
  }

  void cancel_all() {
    std::unique_lock lock(mutex);
    // Queued reads complete as aborted, as cancelled overlapped reads do on Windows.
    for (const Request& r : queue)
      done.push_back(Completion{Kind::Failed, true, r.tag, 0, win::kOperationAborted});
    queue.clear();
    ++cancel_epoch;
    cancelled.notify_all();
    finished.notify_all();
    // A read already inside pread is not interrupted. It runs to its end and may still complete as
    // Done.
    finished.wait(lock, [&] { return running == 0; });
  }

  ~Impl() {
    cancel_all();
    {
      std::lock_guard lock(mutex);
      // Set under the mutex, so a worker about to sleep cannot miss the wake-up below.
      stopping = true;
    }
    work_ready.notify_all();
    cancelled.notify_all();
    for (std::thread& t : workers) t.join();
    // Closed after the joins, since a worker could otherwise read from a closed or reused
    // descriptor.
    if (fd >= 0) ::close(fd);
  }
};

CompletionPort::CompletionPort() = default;
CompletionPort::CompletionPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompletionPort::CompletionPort(CompletionPort&&) noexcept = default;
CompletionPort& CompletionPort::operator=(CompletionPort&&) noexcept = default;
CompletionPort::~CompletionPort() = default;

uint32_t CompletionPort::start_read(uint64_t tag, uint64_t offset, void* buffer, uint32_t length) {
  if (!impl_) return win::kInvalidHandle;
  return impl_->start_read(tag, offset, buffer, length);
}

CompletionPort::Completion CompletionPort::wait(uint32_t timeout_ms) {
  if (!impl_) return Completion{Kind::WaitFailed, false, 0, 0, win::kInvalidHandle};
  return impl_->wait(timeout_ms);
}

void CompletionPort::cancel_all() {
  if (impl_) impl_->cancel_all();
}

SysResult<CompletionPort> create_completion_port(Device& device) {
  Device::Impl* d = device.impl();
  if (!d || d->fd < 0) return sys_fail(win::kInvalidHandle);
  if (d->access != DiskAccess::ReadOverlapped) return sys_fail(win::kInvalidParameter);
  // A handle belongs to one completion port, as on Windows.
  if (d->port_bound.exchange(true)) return sys_fail(win::kInvalidParameter);
  auto impl = std::make_unique<CompletionPort::Impl>();
  // The port gets a descriptor of its own, so it keeps working after the device is closed.
  impl->fd = ::fcntl(d->fd, F_DUPFD_CLOEXEC, 0);
  if (impl->fd < 0) return sys_fail(win_code_from_errno(errno));
  impl->disk = d->disk;
  // Comes last because the workers use fd and disk without locking.
  impl->start();
  return CompletionPort(std::move(impl));
}

}  // namespace velmora::platform
