// Memory for large lists that only grow: slabs taken straight from page memory (alloc_pages), cut into blocks
// that never move and are all released together. Large slabs start on a huge-page boundary, so filling them
// costs a fraction of the page faults that the same bytes cost from the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace velmora::platform {

class PageSlabs {
 public:
  static constexpr size_t kAlign = 64;
  static constexpr size_t kHugePage = size_t{2} << 20;
  static constexpr size_t kLargestSlab = size_t{32} << 20;

  PageSlabs() = default;
  PageSlabs(const PageSlabs&) = delete;
  PageSlabs& operator=(const PageSlabs&) = delete;
  PageSlabs(PageSlabs&& o) noexcept
      : slabs_(std::move(o.slabs_)),
        next_(std::exchange(o.next_, nullptr)),
        left_(std::exchange(o.left_, 0)),
        reserved_(std::exchange(o.reserved_, 0)) {}
  PageSlabs& operator=(PageSlabs&& o) noexcept {
    if (this != &o) {
      release();
      slabs_ = std::move(o.slabs_);
      next_ = std::exchange(o.next_, nullptr);
      left_ = std::exchange(o.left_, 0);
      reserved_ = std::exchange(o.reserved_, 0);
    }
    return *this;
  }
  ~PageSlabs() { release(); }

  // `bytes` of memory aligned to `align` (a power of two up to 4,096), valid until the slabs are released.
  // Memory the system refuses is std::bad_alloc, as from operator new.
  void* take(size_t bytes, size_t align = kAlign) {
    // Most takes fit the slab at hand: that path stays small enough to be inlined where texts are stored.
    const size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(next_) & (align - 1));
    if (bytes <= left_) {
      const size_t n = (bytes + align - 1) / align * align;
      if (pad <= left_ && n <= left_ - pad) {
        void* out = next_ + pad;
        next_ += pad + n;
        left_ -= pad + n;
        return out;
      }
    }
    return take_slowly(bytes, align);
  }

  size_t reserved_bytes() const { return reserved_ + slabs_.capacity() * sizeof(Slab); }

  void release() {
    for (const Slab& s : slabs_) free_pages(s.memory, s.size);
    slabs_.clear();
    next_ = nullptr;
    left_ = 0;
    reserved_ = 0;
  }

 private:
  // The general path: past the slab at hand, a new slab.
  [[gnu::noinline]] void* take_slowly(size_t bytes, size_t align) {
    if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(next_) & (align - 1));
    if (pad <= left_) {
      next_ += pad;
      left_ -= pad;
    }
    const size_t n = (bytes + align - 1) / align * align;
    if (n > left_) {
      // Each slab is about as large as everything before it, so the number of slabs stays small and the
      // unused tail of the last one stays a small part of the whole.
      size_t size = reserved_ < kHugePage ? kHugePage : (reserved_ < kLargestSlab ? reserved_ : kLargestSlab);
      if (size < n) size = (n + kHugePage - 1) / kHugePage * kHugePage;
      slabs_.reserve(slabs_.size() + 1);
      auto memory = alloc_pages(size);
      if (!memory) throw std::bad_alloc();
      slabs_.push_back({*memory, size});
      reserved_ += size;
      next_ = static_cast<std::byte*>(*memory);
      left_ = size;
    }
    void* out = next_;
    next_ += n;
    left_ -= n;
    return out;
  }

  struct Slab {
    void* memory;
    size_t size;
  };
  std::vector<Slab> slabs_;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  size_t reserved_ = 0;
};

// The size to ask of alloc_pages for a block of `bytes`: from 1 MiB on, whole huge pages, so that the block
// is filled a huge page per fault rather than 4 KiB per fault.
constexpr size_t page_block_size(size_t bytes) {
  constexpr size_t kHuge = PageSlabs::kHugePage;
  return bytes >= kHuge / 2 && bytes <= SIZE_MAX - kHuge ? (bytes + kHuge - 1) / kHuge * kHuge : bytes;
}

// An allocator for standard containers that grow large: blocks of 1 MiB and more come from page memory in
// whole huge pages, smaller ones from the ordinary heap.
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr size_t kPageBlock = PageSlabs::kHugePage / 2;

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < kPageBlock) return std::allocator<T>().allocate(n);
    auto memory = alloc_pages(page_block_size(n * sizeof(T)));
    if (!memory) throw std::bad_alloc();
    return static_cast<T*>(*memory);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kPageBlock) {
      std::allocator<T>().deallocate(p, n);
    } else {
      free_pages(p, page_block_size(n * sizeof(T)));
    }
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace velmora::platform
