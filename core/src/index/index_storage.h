// Append-only storage behind the result index. Everything a record refers to lives in fixed blocks that
// never move once written, so a reader that copied the block table under the read lock can go on reading
// the records it saw after releasing the lock while the scan thread keeps appending.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "scan/records.h"

namespace velmora {

// A list that grows by whole blocks of `BlockSize` elements; elements never move.
template <class T, size_t BlockSize>
class AppendList {
  static_assert((BlockSize & (BlockSize - 1)) == 0, "block size must be a power of two");

 public:
  // The elements that existed when the view was taken; valid as long as the list lives.
  class View {
   public:
    size_t size() const { return size_; }
    const T& operator[](size_t i) const { return blocks_[i / BlockSize][i % BlockSize]; }

   private:
    friend class AppendList;
    std::vector<const T*> blocks_;
    size_t size_ = 0;
  };

  void push_back(const T& value) {
    if (size_ == blocks_.size() * BlockSize)
      blocks_.push_back(std::make_unique_for_overwrite<T[]>(BlockSize));
    blocks_[size_ / BlockSize][size_ % BlockSize] = value;
    ++size_;
  }
  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return blocks_[i / BlockSize][i % BlockSize]; }
  size_t reserved_bytes() const {
    return blocks_.size() * BlockSize * sizeof(T) + blocks_.capacity() * sizeof(void*);
  }

  View view() const {
    View v;
    v.blocks_.reserve(blocks_.size());
    for (const auto& b : blocks_) v.blocks_.push_back(b.get());
    v.size_ = size_;
    return v;
  }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t size_ = 0;
};

// Where a text lies in a `TextArena`.
struct TextRef {
  uint32_t block = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Texts packed into large blocks; a text is never split across blocks and never moves.
class TextArena {
 public:
  static constexpr size_t kBlockSize = size_t{1} << 20;

  class View {
   public:
    std::string_view get(TextRef r) const {
      return r.size == 0 ? std::string_view() : std::string_view(blocks_[r.block] + r.offset, r.size);
    }

   private:
    friend class TextArena;
    std::vector<const char*> blocks_;
  };

  TextRef add(std::string_view text);
  std::string_view get(TextRef r) const {
    return r.size == 0 ? std::string_view() : std::string_view(blocks_[r.block].get() + r.offset, r.size);
  }
  size_t reserved_bytes() const { return reserved_ + blocks_.capacity() * sizeof(void*); }
  View view() const;

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t current_ = SIZE_MAX;  // the block that takes small texts
  size_t used_ = 0;            // bytes used in that block
  size_t reserved_ = 0;
};

// One record as the index keeps it: its texts in the arena, its folder as a number.
struct StoredEntry {
  enum Flag : uint8_t {
    kDeleted = 1,
    kCompressed = 2,
    kEncrypted = 4,
    kFragmented = 8,
    kHasDataOffset = 16,
    kHasLba = 32,
    kHasMftRecord = 64,
    // `path` is the folder and the name joined by a backslash (or the name alone in the root) and is not
    // stored on its own.
    kPathJoined = 128,
  };

  uint64_t size;
  int64_t modified;
  int64_t created;
  uint64_t data_offset;
  uint64_t lba;
  uint64_t mft_record;
  TextRef name;
  TextRef lower_name;  // the name lower-cased, or the same text as `name` when lower-casing changes nothing
  TextRef path;
  TextRef ext;
  uint32_t folder;
  FileCategory category;
  FileOrigin origin;
  uint8_t confidence;
  uint8_t flags;

  bool has(Flag f) const { return (flags & f) != 0; }
};

inline constexpr size_t kEntryBlock = 8192;
inline constexpr size_t kPositionBlock = 16384;
inline constexpr size_t kFolderBlock = 4096;

using EntryList = AppendList<StoredEntry, kEntryBlock>;
using PositionList = AppendList<uint32_t, kPositionBlock>;
using FolderNameList = AppendList<TextRef, kFolderBlock>;

}  // namespace velmora
