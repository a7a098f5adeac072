// The machine-wide table in which every running program of the product keeps what its jobs read and write,
// so that two programs (or two copies of one) never write where the other reads or writes. It lives in
// memory only, never in a file on a disk, since any disk of the machine may be the one being recovered: on
// Windows a named section backed by the paging file and a named mutex, both in the session's "Local"
// namespace; on Linux a POSIX shared-memory object (/dev/shm is RAM) keyed to the machine the layer
// describes, locked with flock, a lock the kernel drops when its process dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/platform.h"

namespace velmora::platform {

// A process as the system tells it apart from every later process that is given the same id.
struct ProcessMark {
  uint32_t pid = 0;
  uint64_t started = 0;  // its start time as the system counts it
  bool operator==(const ProcessMark&) const = default;
};

// The calling process.
ProcessMark this_process_mark();
// Whether the process of `mark` still runs: an ended (or killed, or never reaped) one does not, nor does
// a later process that took its id.
bool process_runs(const ProcessMark& mark);
// The running program's file name without folder or extension ("velmora-cli").
std::string program_name();

class JobTable {
 public:
  // The table's size; a new table is all zeros.
  static constexpr size_t kBytes = 1u << 20;
  struct Impl;

  JobTable();
  JobTable(JobTable&&) noexcept;
  JobTable& operator=(JobTable&&) noexcept;
  ~JobTable();

  // This machine's table, made when no process holds it yet.
  static SysResult<JobTable> open();
  // The name of the table `open` opens now: on Linux it follows the machine the layer describes.
  static std::string name();

  // Runs `f` on the table while holding the machine-wide lock (taken over when a process died holding it).
  SysStatus locked(const std::function<void(std::span<std::byte>)>& f);
  // The table without the lock, for words read and written atomically.
  std::span<std::byte> bytes() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
