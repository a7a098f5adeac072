// Append-only storage behind the result index. Everything a record refers to lives in fixed blocks that
// never move once written, so a reader that copied the block table under the read lock can go on reading
// the records it saw after releasing the lock while the scan thread keeps appending.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/page_memory.h"
#include "records/records.h"

namespace velmora {

// Where the index's blocks come from: page-memory slabs that live exactly as long as the index.
using BlockPool = platform::PageSlabs;

// A list that grows by whole blocks of `BlockSize` elements, taken from the index's block pool; elements
// never move.
template <class T, size_t BlockSize>
class AppendList {
  static_assert((BlockSize & (BlockSize - 1)) == 0, "block size must be a power of two");
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "blocks are released without running destructors");

 public:
  explicit AppendList(BlockPool& pool) : pool_(&pool) {}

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
    if (size_ == blocks_.size() * BlockSize) {
      blocks_.reserve(blocks_.size() + 1);
      blocks_.push_back(static_cast<T*>(pool_->take(BlockSize * sizeof(T))));
    }
    blocks_[size_ / BlockSize][size_ % BlockSize] = value;
    ++size_;
  }
  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return blocks_[i / BlockSize][i % BlockSize]; }
  // The block table's own bytes; the blocks are the pool's.
  size_t table_bytes() const { return blocks_.capacity() * sizeof(void*); }

  View view() const {
    View v;
    v.blocks_.reserve(blocks_.size());
    v.blocks_.assign(blocks_.begin(), blocks_.end());
    v.size_ = size_;
    return v;
  }

 private:
  BlockPool* pool_;
  std::vector<T*> blocks_;
  size_t size_ = 0;
};

// Where a text lies in a `TextArena`.
struct TextRef {
  uint32_t block = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
};

// Texts packed into large blocks from the index's block pool; a text is never split across blocks and never
// moves.
class TextArena {
 public:
  static constexpr size_t kBlockSize = size_t{1} << 20;

  // `block_size`: the bytes of each shared block; a text longer than a quarter of it gets a block of its own.
  explicit TextArena(BlockPool& pool, size_t block_size = kBlockSize)
      : pool_(&pool), block_size_(block_size) {}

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
    return r.size == 0 ? std::string_view() : std::string_view(blocks_[r.block] + r.offset, r.size);
  }
  // The block table's own bytes; the blocks are the pool's.
  size_t table_bytes() const { return blocks_.capacity() * sizeof(void*); }
  View view() const;

 private:
  char* new_block(size_t bytes);

  BlockPool* pool_;
  size_t block_size_;
  std::vector<char*> blocks_;
  size_t current_ = SIZE_MAX;  // the block that takes small texts
  size_t used_ = 0;            // bytes used in that block
};

// One record as the index keeps it: its texts in the arena, its folder as a number.
struct StoredEntry {
  enum Flag : uint16_t {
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
    kCutShort = 256,
    kHasMftSequence = 512,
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
  uint8_t reused_percent;
  uint16_t flags;
  uint16_t mft_sequence;  // in what would otherwise be padding: the record stays 112 bytes
  DataPlace data_place;   // in padding too
  uint8_t elsewhere_percent;

  bool has(Flag f) const { return (flags & f) != 0; }
};
// A scan of millions of files keeps millions of these: a new field goes into padding, not onto the size.
static_assert(sizeof(StoredEntry) == 112);

// One folder as the index keeps it: its parent folder and the text after the parent's, so that a folder
// costs a few bytes however deep it lies. A parent's number is always below its children's.
inline constexpr uint32_t kNoFolder = UINT32_MAX;
struct FolderNode {
  // The text after the last backslash; a top-level folder's whole text (which holds backslashes when the
  // index keeps a text whole rather than add all its parents).
  TextRef tail;
  uint32_t parent;  // the folder of the text up to the last backslash; kNoFolder for a top-level folder
  uint32_t length;  // bytes of the whole text: the parent's, a backslash and the tail
};

// A folder whose whole text is no longer than this keeps the whole text, its tail being the end of it: most
// folders are that short, and finding or joining one then reads one text rather than walking its parents.
inline constexpr uint32_t kWholeFolderText = 256;

// Where a short folder's whole text lies: it ends where the tail ends.
inline TextRef whole_folder_text(const FolderNode& n) {
  return {n.tail.block, n.tail.offset + n.tail.size - n.length, n.length};
}

// Appends folder `id`'s whole text to `out`, written from its end: the folder's tail, a backslash, the
// parent's tail and so on up to a short folder's whole text (or a top-level folder's). `Nodes` and `Texts`
// are the lists or their views.
template <class Nodes, class Texts>
void append_folder_text(const Nodes& nodes, const Texts& texts, uint32_t id, std::string& out) {
  const size_t start = out.size();
  out.resize(start + nodes[id].length);
  char* at = out.data() + out.size();
  for (uint32_t f = id; f != kNoFolder;) {
    const FolderNode& n = nodes[f];
    const std::string_view part = texts.get(n.length <= kWholeFolderText ? whole_folder_text(n) : n.tail);
    at -= part.size();
    std::copy(part.begin(), part.end(), at);
    if (n.length <= kWholeFolderText || n.parent == kNoFolder) break;
    *--at = '\\';
    f = n.parent;
  }
}

// Whether folder `id`'s whole text is `text`, compared from the end against the tails of the folder and its
// parents up to a short folder's whole text, without joining them.
template <class Nodes, class Texts>
bool folder_text_is(const Nodes& nodes, const Texts& texts, uint32_t id, std::string_view text) {
  if (nodes[id].length != text.size()) return false;
  // The lengths add up along the chain, so the parts and backslashes cover the text exactly.
  for (uint32_t f = id;;) {
    const FolderNode& n = nodes[f];
    if (n.length <= kWholeFolderText) return text == texts.get(whole_folder_text(n));
    const std::string_view tail = texts.get(n.tail);
    if (!text.ends_with(tail)) return false;
    if (n.parent == kNoFolder) return true;
    text.remove_suffix(tail.size());
    if (text.back() != '\\') return false;
    text.remove_suffix(1);
    f = n.parent;
  }
}

inline constexpr size_t kEntryBlock = 8192;
inline constexpr size_t kPositionBlock = 16384;
// Folder nodes and texts take small blocks: a volume's folders are few beside its files, and the first of
// the index's slabs then holds the first blocks of every list.
inline constexpr size_t kFolderBlock = 2048;

using EntryList = AppendList<StoredEntry, kEntryBlock>;
using PositionList = AppendList<uint32_t, kPositionBlock>;
using FolderNodeList = AppendList<FolderNode, kFolderBlock>;

}  // namespace velmora
