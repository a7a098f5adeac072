// Working memory of queries, kept between queries: a view sorted over millions of records needs hundreds of
// megabytes for its keys, and handing fresh pages to every query would cost more than the sort itself.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class ScratchPool {
 public:
  // A buffer taken from the pool; goes back to it when dropped.
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept : pool_(o.pool_), data_(std::move(o.data_)), size_(o.size_) {
      o.pool_ = nullptr;
    }
    Buffer& operator=(Buffer&&) = delete;
    ~Buffer() {
      if (pool_ && data_) pool_->give_back(std::move(data_), size_);
    }
    // The buffer as an array of `T`: a trivially copyable type whose objects the byte array implicitly
    // creates.
    template <class T>
    T* as() const {
      return reinterpret_cast<T*>(data_.get());
    }

   private:
    friend class ScratchPool;
    ScratchPool* pool_ = nullptr;
    std::unique_ptr<std::byte[]> data_;
    size_t size_ = 0;
  };

  Buffer take(size_t bytes);
  // Bytes held for later queries.
  size_t retained_bytes();

 private:
  static constexpr size_t kKeep = 3;  // one sorted view's keys, spare keys and bucket numbers
  void give_back(std::unique_ptr<std::byte[]> data, size_t size);

  std::mutex m_;
  std::vector<std::unique_ptr<std::byte[]>> free_;
  std::vector<size_t> sizes_;
};

}  // namespace velmora
