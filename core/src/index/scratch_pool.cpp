#include "index/scratch_pool.h"

#include <algorithm>

namespace velmora {

ScratchPool::Buffer ScratchPool::take(size_t bytes) {
  Buffer b;
  b.pool_ = this;
  {
    std::lock_guard l(m_);
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < free_.size(); ++i)
      if (sizes_[i] >= bytes && (best == SIZE_MAX || sizes_[i] < sizes_[best])) best = i;
    if (best != SIZE_MAX) {
      b.data_ = std::move(free_[best]);
      b.size_ = sizes_[best];
      free_.erase(free_.begin() + static_cast<ptrdiff_t>(best));
      sizes_.erase(sizes_.begin() + static_cast<ptrdiff_t>(best));
      return b;
    }
  }
  // Room to grow: while a scan still inserts, the next query is a little larger than this one.
  constexpr size_t kMiB = size_t{1} << 20;
  b.size_ = std::max<size_t>(1, bytes + bytes / 4 + kMiB - 1) / kMiB * kMiB;
  b.data_ = std::make_unique_for_overwrite<std::byte[]>(b.size_);
  return b;
}

void ScratchPool::give_back(std::unique_ptr<std::byte[]> data, size_t size) {
  std::lock_guard l(m_);
  free_.push_back(std::move(data));
  sizes_.push_back(size);
  if (free_.size() > kKeep) {
    // Drop the smallest: it is the one least likely to fit the next query.
    auto smallest = std::min_element(sizes_.begin(), sizes_.end()) - sizes_.begin();
    free_.erase(free_.begin() + smallest);
    sizes_.erase(sizes_.begin() + smallest);
  }
}

size_t ScratchPool::retained_bytes() {
  std::lock_guard l(m_);
  size_t total = 0;
  for (size_t s : sizes_) total += s;
  return total;
}

}  // namespace velmora
