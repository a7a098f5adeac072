// The machine-wide table in which every running program of the product keeps what its jobs read and write,
// so that two programs (or two copies of one) never write where the other reads or writes. It lives in
// memory only, never in a file on a disk, since any disk of the machine may be the one being recovered.
// There is one table for the whole machine, whatever the user or the machine described, and only the
// administrators may make or change it: on Windows a section backed by the paging file and a mutex, both in
// the Global namespace and open to Administrators and SYSTEM only; on Linux a POSIX shared-memory object
// (/dev/shm is RAM) that root makes with mode 0600, locked with flock, a lock the kernel drops when its
// process dies. A table that someone else made or opened up is refused, never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"

namespace velmora::platform {

// A process as the system tells it apart from every later process that is given the same id.
struct ProcessMark {
  uint32_t pid = 0;
  uint64_t started = 0;  // its start time as the system counts it
  // What tells apart the set of process ids `pid` is one of (on Linux the inode of the process's
  // /proc/self/ns/pid; 0 where every process of the machine shares one, and for "the caller's").
  uint64_t space = 0;
  bool operator==(const ProcessMark&) const = default;
};

// The calling process.
ProcessMark this_process_mark();
// Whether the process of `mark` still runs: an ended (or killed, or never reaped) one does not, nor does
// a later process that took its id. A process of another set of process ids than the caller's cannot be
// looked up from here: it counts as running.
bool process_runs(const ProcessMark& mark);

// Who holds the table's lock, as the holder wrote it while it took the lock.
struct LockHolder {
  ProcessMark mark;
  std::string program;
};
// The running program's file name without folder or extension ("velmora-cli").
std::string program_name();

class JobTable {
 public:
  // The table's size; a new table is all zeros.
  static constexpr size_t kBytes = 1u << 20;
  // How long `locked` waits for a lock that another program holds before it gives up.
  static constexpr uint32_t kLockWaitMs = 5000;
  // Where `locked` writes who holds the lock while it does (and puts back what was there when it lets
  // go): the table's layout leaves these bytes alone.
  static constexpr size_t kHolderAt = kBytes - 4096, kHolderBytes = 128;
  struct Impl;

  // The table's bytes while the lock is held. A read or write that the table does not hold whole (an
  // object cut short from outside) is false, never a crash.
  class Bytes {
   public:
    virtual bool read(size_t at, std::span<std::byte> out) = 0;
    virtual bool write(size_t at, std::span<const std::byte> in) = 0;

   protected:
    ~Bytes() = default;
  };

  // Why the table cannot be had: the system's error code and what a refusal says of it (the object, who
  // made it and how it clears).
  struct OpenFailure {
    uint32_t code = 0;
    std::string why;
  };

  JobTable();
  JobTable(JobTable&&) noexcept;
  JobTable& operator=(JobTable&&) noexcept;
  ~JobTable();

  // This machine's table, made when no process holds it yet.
  static Expected<JobTable, OpenFailure> open();
  // A table of another name, for tests that make, damage or hold a table of their own.
  static Expected<JobTable, OpenFailure> open_named(const std::string& name);
  // The name of the table `open` opens.
  static std::string name();
  // How a damaged table is cleared, as a refusal tells the user.
  static std::string how_to_clear();

  // Runs `f` on the table while holding the machine-wide lock (taken over when a process died holding it).
  // Fails with win::kWaitTimeout when another program has held the lock for longer than kLockWaitMs.
  SysStatus locked(const std::function<void(Bytes&)>& f);
  // The program that holds the lock now, as it wrote itself into the table; nothing when the lock is held
  // by none that wrote itself there (or by one that has ended since).
  std::optional<LockHolder> holder() const;
  // Whether the object held is no longer the table at the name (deleted, or another made in its place):
  // what is written to it then is seen by no program that opens the table afresh.
  bool replaced() const;
  // How long ago the object held was made; nothing when the system does not tell.
  std::optional<uint64_t> age_ms() const;
  // The aligned 8-byte word at `at`, read without the lock in one piece; nothing when the table does not
  // hold it.
  std::optional<uint64_t> word(size_t at) const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
