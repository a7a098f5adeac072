#include "commands/app_state.h"

namespace velmora::app {

void AppState::store_scan(ScanJob job, std::optional<ScanSource> source, Reservation<HeldScan>* reservation,
                          JobClaim claim) {
  HeldScan held;
  held.job = std::move(job);
  held.source = std::move(source);
  held.claim = std::move(claim);
  held.generation = ++generations_;
  const uint64_t generation = held.generation;
  std::optional<HeldScan> old = scan.store(std::move(held), reservation != nullptr);
  if (reservation) reservation->stored();
  View emptied;
  {
    std::lock_guard<std::mutex> g(view_lock_);
    // A view already selected from this new scan stays.
    if (view_.generation < generation) {
      emptied = std::move(view_);
      view_ = View{nullptr, generation};
    }
  }
  // The old ids and the old job go here, with no lock held: dropping the job joins its thread.
  emptied.ids.reset();
  old.reset();
}

std::optional<CurrentScan> AppState::current_scan() {
  return scan.with([](HeldScan* held) -> std::optional<CurrentScan> {
    if (held == nullptr) return std::nullopt;
    return CurrentScan{held->job.index(), held->source, held->generation};
  });
}

View AppState::view() {
  std::lock_guard<std::mutex> g(view_lock_);
  return view_;
}

void AppState::set_view(std::shared_ptr<const std::vector<uint64_t>> ids, uint64_t generation) {
  {
    std::lock_guard<std::mutex> g(view_lock_);
    if (generation < view_.generation) return;
    std::swap(view_.ids, ids);
    view_.generation = generation;
  }
  ids.reset();  // the replaced list is freed outside the lock
}

}  // namespace velmora::app
