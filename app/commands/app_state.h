// The main program's one application state: the current result view and one slot per kind of job, each
// behind a lock of its own. A lock is held only to copy a handle or a snapshot out of its part or to put a
// new value in; no code holds two of these locks at once, and none waits for a job's thread while it holds
// one. Above them stands `writers`: a start of a scan, a restore, an image or a rescue stick holds it from
// its checks until its job is stored; slot locks are taken while it is held, never the reverse. Who may
// read and write where, across every job and program of the machine, is the job registry's to decide
// (recover/job_registry.h): every start claims its places there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/result_index.h"
#include "recover/imaging.h"
#include "recover/job_registry.h"
#include "recover/media_build.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"

namespace velmora::app {

// What a started scan reads: the device text, the disks, the volume's serial and where the volume starts on
// the disk that previews and restores read through.
// What a scan reads, as the scan job resolved it.
using ScanSource = velmora::ScanSource;

// A scan as the application state holds it: the job with the source it reads, stored and replaced together,
// and the number of the scan (every stored scan gets a larger one).
struct HeldScan {
  ScanJob job;
  std::optional<ScanSource> source;
  uint64_t generation = 0;
  JobClaim claim;  // the source kept read while the scan is held: its results are restored from it
};

// One slot: the last started job of its kind, and a mark that a start of that kind is under way, so that
// two starts arriving together cannot both pass the busy test.
template <class Job>
class JobSlot {
 public:
  // Runs `f(Job*)` under the slot's lock; the pointer is null while the slot is empty.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> g(lock_);
    return f(job_ ? &*job_ : nullptr);
  }

  // Takes the start mark unless a start is under way or `running(const Job&)` says the held job still runs.
  template <class Running>
  bool reserve(Running&& running) {
    std::lock_guard<std::mutex> g(lock_);
    if (starting_ || (job_ && running(*job_))) return false;
    starting_ = true;
    return true;
  }
  // Gives the mark back after a start that failed; the slot keeps what it held.
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    starting_ = false;
  }
  // Stores the new job (giving the start mark back when the caller held it); the job it replaces is handed
  // out, to be dropped (cancelled and joined) after the lock is released.
  std::optional<Job> store(Job job, bool give_back_mark) {
    std::optional<Job> old;
    std::lock_guard<std::mutex> g(lock_);
    old.swap(job_);
    job_.emplace(std::move(job));
    if (give_back_mark) starting_ = false;
    return old;
  }

 private:
  std::mutex lock_;
  std::optional<Job> job_;
  bool starting_ = false;
};

// A start mark that is given back on every way out unless the new job was stored.
template <class Job>
class Reservation {
 public:
  Reservation(JobSlot<Job>& slot, bool held) : slot_(slot), held_(held) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (held_) slot_.release();
  }
  explicit operator bool() const { return held_; }
  // Stores the job; the replaced one is dropped here, outside the slot's lock.
  void store(Job job) {
    std::optional<Job> old = slot_.store(std::move(job), true);
    held_ = false;
    old.reset();
  }
  // The job was stored by other means, which gave the mark back.
  void stored() { held_ = false; }
  JobSlot<Job>& slot() { return slot_; }

 private:
  JobSlot<Job>& slot_;
  bool held_;
};

// The current result view: record ids in view order, selected from the scan of `generation`.
struct View {
  std::shared_ptr<const std::vector<uint64_t>> ids;
  uint64_t generation = 0;
};

// The shared result index of the scan in the slot, with the source of that same scan.
struct CurrentScan {
  ResultIndexPtr index;
  std::optional<ScanSource> source;
  uint64_t generation = 0;
};

class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Puts a started scan into the scan slot with its source, and empties the view, whose ids belonged to the
  // scan replaced; gives the start mark back when `reservation` holds it. The replaced job is dropped after
  // every lock is released.
  void store_scan(ScanJob job, std::optional<ScanSource> source, Reservation<HeldScan>* reservation = nullptr,
                  JobClaim claim = {});
  // The index and source of the scan in the slot (running or ended), or nothing before the first scan.
  std::optional<CurrentScan> current_scan();

  // The view as it stands; its ids are shared, never copied.
  View view();
  // Stores a view selected from the scan of `generation`, unless a newer scan has been stored since.
  void set_view(std::shared_ptr<const std::vector<uint64_t>> ids, uint64_t generation);

  std::mutex writers;
  JobSlot<HeldScan> scan;
  JobSlot<RestoreJob> restore;
  JobSlot<ImagingJob> imaging;
  JobSlot<MediaJob> media;

 private:
  std::mutex view_lock_;
  View view_;
  std::atomic<uint64_t> generations_{0};
};

}  // namespace velmora::app
