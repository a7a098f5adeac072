#include "index/result_index.h"
#include "util/saturating.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <utility>

#include "util/unicode_lower.h"

namespace velmora {

namespace {

uint64_t random_seed() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

bool path_is_joined(const FileEntry& e) {
  if (e.directory.empty()) return e.path == e.name;
  return e.path.size() == e.directory.size() + 1 + e.name.size() &&
         std::string_view(e.path).starts_with(e.directory) && e.path[e.directory.size()] == '\\' &&
         std::string_view(e.path).ends_with(e.name);
}

// A file's path from its folder and name: the name alone in the root.
std::string joined_path(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string path;
  path.reserve(directory.size() + 1 + name.size());
  path.append(directory).push_back('\\');
  path.append(name);
  return path;
}

}  // namespace

char* TextArena::new_block(size_t bytes) {
  blocks_.reserve(blocks_.size() + 1);
  auto* block = static_cast<char*>(pool_->take(bytes));
  blocks_.push_back(block);
  return block;
}

TextRef TextArena::add(std::string_view text) {
  if (text.empty()) return {};
  // A text longer than 4 GiB cannot come from a file system; it is cut rather than mis-stored.
  const size_t n = std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max());
  if (n > block_size_ / 4) {
    // A long text gets a block of its own so that it does not waste the rest of a shared one.
    std::memcpy(new_block(n), text.data(), n);
    return {static_cast<uint32_t>(blocks_.size() - 1), 0, static_cast<uint32_t>(n)};
  }
  if (current_ == SIZE_MAX || used_ + n > block_size_) {
    new_block(block_size_);
    current_ = blocks_.size() - 1;
    used_ = 0;
  }
  std::memcpy(blocks_[current_] + used_, text.data(), n);
  TextRef r{static_cast<uint32_t>(current_), static_cast<uint32_t>(used_), static_cast<uint32_t>(n)};
  used_ += n;
  return r;
}

TextArena::View TextArena::view() const {
  View v;
  v.blocks_.assign(blocks_.begin(), blocks_.end());
  return v;
}

std::string IndexSnapshot::path(const StoredEntry& e) const {
  if (!e.has(StoredEntry::kPathJoined)) return std::string(texts_.get(e.path));
  const std::string_view nm = name(e);
  std::string out;
  if (folders_[e.folder].length == 0) {
    out.assign(nm);
  } else {
    out.reserve(folders_[e.folder].length + 1 + nm.size());
    append_directory(e, out);
    out.push_back('\\');
    out.append(nm);
  }
  return out;
}

std::string IndexSnapshot::folder(uint32_t id) const {
  std::string out;
  append_folder(id, out);
  return out;
}

// Eight bytes at a time from a per-index random start, then the last bytes, the length and a final mix: the
// folder map's order differs between runs and folder names crafted on a disk cannot be aimed at one bucket
// ahead of time. The running state after each eight bytes gives the hash of any beginning of a text.
uint64_t ResultIndex::SeededHash::step(uint64_t h, const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  h = (h ^ w) * kMul;
  return h ^ (h >> 29);
}

uint64_t ResultIndex::SeededHash::finish(uint64_t h, std::string_view s) {
  const size_t i = s.size() / 8 * 8;
  uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);  // an empty text may have no bytes at all
  h = (h ^ w) * kMul;
  h ^= s.size() * 0xC2B2AE3D27D4EB4FULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

uint64_t ResultIndex::SeededHash::operator()(std::string_view s) const {
  uint64_t h = seed;
  for (size_t i = 0; i + 8 <= s.size(); i += 8) h = step(h, s.data() + i);
  return finish(h, s);
}

uint32_t ResultIndex::find_folder(std::string_view text, uint64_t hash) const {
  const size_t mask = folder_slots_.size() - 1;
  for (size_t i = hash & mask; folder_slots_[i].id != kNoFolder; i = (i + 1) & mask) {
    const FolderSlot& slot = folder_slots_[i];
    if (slot.hash != hash) continue;
    // Most folders are short and keep their whole text: one comparison, without the walk.
    if (slot.whole.block != kLongFolder ? folder_texts_.get(slot.whole) == text
                                        : folder_text_is(folders_, folder_texts_, slot.id, text))
      return slot.id;
  }
  return kNoFolder;
}

void ResultIndex::add_folder_slot(uint64_t hash, uint32_t id, TextRef whole) {
  size_t mask = folder_slots_.size() - 1;
  size_t i = hash & mask;
  while (folder_slots_[i].id != kNoFolder) i = (i + 1) & mask;
  folder_slots_[i] = {hash, whole, id};
  if (folders_.size() * 2 > folder_slots_.size()) {
    // Keep the table at most half full; rehash from the stored hashes.
    std::vector<FolderSlot> grown(folder_slots_.size() * 2);
    mask = grown.size() - 1;
    for (const FolderSlot& slot : folder_slots_) {
      if (slot.id == kNoFolder) continue;
      size_t j = slot.hash & mask;
      while (grown[j].id != kNoFolder) j = (j + 1) & mask;
      grown[j] = slot;
    }
    folder_slots_.swap(grown);
  }
}

uint32_t ResultIndex::find_or_add_folder(std::string_view directory) {
  uint64_t h = folder_hash_(directory);
  uint32_t parent = find_folder(directory, h);
  if (parent != kNoFolder) return parent;
  // Walk up the text to the first parent the index holds (or past the top), noting each missing one; a
  // loop, not recursion, since a crafted table nests folders thousands deep.
  missing_folders_.clear();
  // Each new folder text earns the index its length in bytes (what a whole text would have cost) and a few
  // parents' nodes: a text whose beginnings are no folders (a path cut at its front rather than nested)
  // would otherwise take a node for every component of every such text.
  folder_credit_ += directory.size() + kFreeParents * kFolderNodeBytes;
  const uint64_t walk_limit = folder_credit_ / kFolderNodeBytes;
  bool whole = false;
  std::string_view text = directory;
  for (;;) {
    missing_folders_.emplace_back(static_cast<uint32_t>(text.size()), h);
    const size_t slash = text.rfind('\\');
    if (slash == std::string_view::npos) break;
    text = text.substr(0, slash);
    if (last_folder_ != kNoFolder && text == last_directory_) {
      // Folders tend to come after their parents: the last folder is checked before the map.
      parent = last_folder_;
      break;
    }
    if (missing_folders_.size() > walk_limit) {
      whole = true;
      break;
    }
    if (prefix_states_.empty()) {
      // The running hash state after every eight bytes of the directory, so that each beginning's hash
      // costs no more than its last bytes.
      uint64_t state = folder_hash_.seed;
      prefix_states_.push_back(state);
      for (size_t i = 0; i + 8 <= directory.size(); i += 8)
        prefix_states_.push_back(state = SeededHash::step(state, directory.data() + i));
    }
    h = SeededHash::finish(prefix_states_[text.size() / 8], text);
    parent = find_folder(text, h);
    if (parent != kNoFolder) break;
  }
  prefix_states_.clear();
  if (whole) {
    // Kept whole as a top-level folder, as if it had no backslash; the folder tree then reads the folders'
    // texts.
    const size_t walked = missing_folders_.size();
    missing_folders_.resize(1);
    parent = kNoFolder;
    ++whole_text_folders_;
    folder_credit_ -= std::min<uint64_t>(folder_credit_, directory.size() + walked * kFolderNodeBytes);
  } else {
    folder_credit_ -= std::min<uint64_t>(folder_credit_, missing_folders_.size() * kFolderNodeBytes);
  }
  // Add them from the top down, so that a parent's number is below its children's.
  for (auto it = missing_folders_.rbegin(); it != missing_folders_.rend(); ++it) {
    const size_t tail_start = parent == kNoFolder ? 0 : size_t{folders_[parent].length} + 1;
    const auto id = static_cast<uint32_t>(folders_.size());
    const uint32_t length = it->first;
    TextRef tail;
    if (length <= kWholeFolderText) {
      const TextRef whole = folder_texts_.add(directory.substr(0, length));
      tail = {whole.block, whole.offset + static_cast<uint32_t>(tail_start),
              length - static_cast<uint32_t>(tail_start)};
    } else {
      tail = folder_texts_.add(directory.substr(tail_start, length - tail_start));
    }
    folders_.push_back({tail, parent, length});
    folder_totals_.push_back({});
    folder_links_.push_back({});
    if (parent != kNoFolder) {
      folder_links_[id].next_sibling = folder_links_[parent].first_child;
      folder_links_[parent].first_child = id;
    }
    add_folder_slot(
        it->second, id,
        length <= kWholeFolderText ? whole_folder_text(folders_[id]) : TextRef{kLongFolder, 0, 0});
    parent = id;
  }
  return parent;
}

namespace {
template <size_t... I>
std::array<PositionList, kCategoryCount> position_lists(BlockPool& pool, std::index_sequence<I...>) {
  return {((void)I, PositionList(pool))...};
}
}  // namespace

ResultIndex::ResultIndex()
    : entries_(pool_),
      texts_(pool_),
      folder_texts_(pool_, kFolderTextBlock),
      folders_(pool_),
      folder_slots_(64),
      folder_hash_{random_seed()},
      positions_(position_lists(pool_, std::make_index_sequence<kCategoryCount>())) {}

ResultIndexPtr make_result_index() { return std::make_shared<ResultIndex>(); }

FileEntry file_entry_from_ref(const FileEntryRef& r) {
  FileEntry e;
  e.name = std::string(r.name);
  e.path = r.path_joined ? joined_path(r.directory, r.name) : std::string(r.path);
  e.directory = std::string(r.directory);
  e.ext = std::string(r.ext);
  e.category = r.category;
  e.size = r.size;
  e.modified = r.modified;
  e.created = r.created;
  e.deleted = r.deleted;
  e.origin = r.origin;
  e.confidence = r.confidence;
  e.reused_percent = r.reused_percent;
  e.data_place = r.data_place;
  e.elsewhere_percent = r.elsewhere_percent;
  e.data_offset = r.data_offset;
  e.lba = r.lba;
  e.mft_record = r.mft_record;
  e.mft_sequence = r.mft_sequence;
  e.compressed = r.compressed;
  e.encrypted = r.encrypted;
  e.fragmented = r.fragmented;
  e.cut_short = r.cut_short;
  return e;
}

bool ResultIndex::insert_locked(const FileEntryRef& e) {
  // Positions are 32-bit; records beyond the last one are dropped rather than given a wrapped position.
  if (entries_.size() >= std::numeric_limits<uint32_t>::max()) return false;
  const auto pos = static_cast<uint32_t>(entries_.size());
  StoredEntry s{};
  s.size = e.size;
  s.modified = e.modified;
  s.created = e.created;
  s.data_offset = e.data_offset.value_or(0);
  s.lba = e.lba.value_or(0);
  s.mft_record = e.mft_record.value_or(0);
  s.mft_sequence = e.mft_sequence.value_or(0);
  s.name = texts_.add(e.name);
  scratch_.clear();
  append_lower(scratch_, e.name);
  s.lower_name = scratch_ == e.name ? s.name : texts_.add(scratch_);
  s.ext = texts_.add(e.ext);

  if (last_folder_ != kNoFolder && last_directory_ == e.directory) {
    s.folder = last_folder_;
  } else {
    s.folder = find_or_add_folder(e.directory);
    last_folder_ = s.folder;
    last_directory_ = e.directory;
  }
  FolderTotal& ft = folder_totals_[s.folder];
  ft.count += 1;
  ft.size = saturating_add(ft.size, e.size);

  uint16_t flags = 0;
  if (e.deleted) flags |= StoredEntry::kDeleted;
  if (e.compressed) flags |= StoredEntry::kCompressed;
  if (e.encrypted) flags |= StoredEntry::kEncrypted;
  if (e.fragmented) flags |= StoredEntry::kFragmented;
  if (e.data_offset) flags |= StoredEntry::kHasDataOffset;
  if (e.lba) flags |= StoredEntry::kHasLba;
  if (e.mft_record) flags |= StoredEntry::kHasMftRecord;
  if (e.mft_sequence) flags |= StoredEntry::kHasMftSequence;
  if (e.cut_short) flags |= StoredEntry::kCutShort;
  if (e.path_joined)
    flags |= StoredEntry::kPathJoined;
  else
    s.path = texts_.add(e.path);
  s.flags = flags;
  // A category value outside the eight (a damaged record) is kept as "other".
  s.category = static_cast<size_t>(e.category) < kCategoryCount ? e.category : FileCategory::Other;
  s.origin = e.origin;
  s.confidence = e.confidence;
  s.reused_percent = e.reused_percent;
  s.data_place = e.data_place;
  s.elsewhere_percent = e.elsewhere_percent;

  auto c = static_cast<size_t>(s.category);
  positions_[c].push_back(pos);
  auto& ct = category_totals_[c];
  ct.count += 1;
  ct.size = saturating_add(ct.size, e.size);
  if (e.deleted) ct.deleted += 1;
  entries_.push_back(s);
  return true;
}

void index_insert_batch(ResultIndex& index, std::vector<FileEntry> batch) {
  if (batch.empty()) return;
  std::unique_lock lock(index.lock_);
  for (const FileEntry& e : batch) {
    FileEntryRef r;
    r.name = e.name;
    r.path = e.path;
    r.directory = e.directory;
    r.ext = e.ext;
    r.path_joined = path_is_joined(e);
    r.category = e.category;
    r.size = e.size;
    r.modified = e.modified;
    r.created = e.created;
    r.deleted = e.deleted;
    r.origin = e.origin;
    r.confidence = e.confidence;
    r.reused_percent = e.reused_percent;
    r.data_place = e.data_place;
    r.elsewhere_percent = e.elsewhere_percent;
    r.data_offset = e.data_offset;
    r.lba = e.lba;
    r.mft_record = e.mft_record;
    r.mft_sequence = e.mft_sequence;
    r.compressed = e.compressed;
    r.encrypted = e.encrypted;
    r.fragmented = e.fragmented;
    r.cut_short = e.cut_short;
    if (!index.insert_locked(r)) break;
  }
  lock.unlock();
  // The batch's storage is released when the argument goes out of scope, after the lock.
}

void index_insert_refs(ResultIndex& index, std::span<const FileEntryRef> batch) {
  if (batch.empty()) return;
  std::unique_lock lock(index.lock_);
  for (const FileEntryRef& e : batch)
    if (!index.insert_locked(e)) break;
}

IndexSnapshot index_snapshot(const ResultIndex& index) {
  IndexSnapshot snap;
  std::shared_lock lock(index.lock_);
  snap.entries_ = index.entries_.view();
  snap.texts_ = index.texts_.view();
  snap.folder_texts_ = index.folder_texts_.view();
  snap.folders_ = index.folders_.view();
  for (size_t c = 0; c < kCategoryCount; ++c) snap.positions_[c] = index.positions_[c].view();
  snap.scratch_ = &index.query_scratch_;
  return snap;
}

uint64_t index_record_count(const ResultIndex& index) {
  std::shared_lock lock(index.lock_);
  return index.entries_.size();
}

FileEntry clone_file_entry(const FileEntry& entry) { return entry; }

FileEntry clone_file_entry(const IndexSnapshot& snap, uint32_t pos) {
  const StoredEntry& s = snap.entry(pos);
  FileEntry e;
  e.id = pos;
  e.name = std::string(snap.name(s));
  snap.append_directory(s, e.directory);
  e.path =
      s.has(StoredEntry::kPathJoined) ? joined_path(e.directory, e.name) : std::string(snap.text(s.path));
  e.ext = std::string(snap.text(s.ext));
  e.category = s.category;
  e.size = s.size;
  e.modified = s.modified;
  e.created = s.created;
  e.deleted = s.has(StoredEntry::kDeleted);
  e.origin = s.origin;
  e.confidence = s.confidence;
  e.reused_percent = s.reused_percent;
  e.data_place = s.data_place;
  e.elsewhere_percent = s.elsewhere_percent;
  if (s.has(StoredEntry::kHasDataOffset)) e.data_offset = s.data_offset;
  if (s.has(StoredEntry::kHasLba)) e.lba = s.lba;
  if (s.has(StoredEntry::kHasMftRecord)) e.mft_record = s.mft_record;
  if (s.has(StoredEntry::kHasMftSequence)) e.mft_sequence = s.mft_sequence;
  e.compressed = s.has(StoredEntry::kCompressed);
  e.encrypted = s.has(StoredEntry::kEncrypted);
  e.fragmented = s.has(StoredEntry::kFragmented);
  e.cut_short = s.has(StoredEntry::kCutShort);
  return e;
}

std::optional<FileEntry> index_entry(const ResultIndex& index, uint64_t id) {
  IndexSnapshot snap = index_snapshot(index);
  if (id >= snap.count()) return std::nullopt;
  return clone_file_entry(snap, static_cast<uint32_t>(id));
}

std::vector<FileEntry> entries_for_ids(const ResultIndex& index, std::span<const uint64_t> ids) {
  std::vector<uint64_t> wanted(ids.begin(), ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<FileEntry> out;
  if (wanted.empty()) return out;
  IndexSnapshot snap = index_snapshot(index);
  for (uint64_t id : wanted) {
    if (id >= snap.count()) break;
    out.push_back(clone_file_entry(snap, static_cast<uint32_t>(id)));
  }
  return out;
}

std::vector<std::pair<std::string, FolderTotal>> index_folder_totals(const ResultIndex& index) {
  std::shared_lock lock(index.lock_);
  std::vector<std::pair<std::string, FolderTotal>> out;
  for (uint32_t id = 0; id < index.folders_.size(); ++id) {
    if (index.folder_totals_[id].count == 0) continue;  // met only as another folder's parent
    std::string text;
    append_folder_text(index.folders_, index.folder_texts_, id, text);
    out.emplace_back(std::move(text), index.folder_totals_[id]);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<uint32_t>>> index_category_positions(
    const ResultIndex& index) {
  IndexSnapshot snap = index_snapshot(index);
  std::vector<std::pair<std::string, std::vector<uint32_t>>> out;
  for (size_t c = 0; c < kCategoryCount; ++c) {
    const auto& list = snap.positions(static_cast<FileCategory>(c));
    if (list.size() == 0) continue;
    std::vector<uint32_t> positions(list.size());
    for (size_t i = 0; i < list.size(); ++i) positions[i] = list[i];
    out.emplace_back(std::string(category_name(static_cast<FileCategory>(c))), std::move(positions));
  }
  return out;
}

uint64_t index_longest_writer_wait_ns(const ResultIndex& index) {
  return index.lock_.longest_write_wait_ns();
}

uint64_t index_query_scratch_bytes(const ResultIndex& index) { return index.query_scratch_.retained_bytes(); }

uint64_t index_memory_bytes(const ResultIndex& index) {
  std::shared_lock lock(index.lock_);
  // The lists' and texts' blocks all lie in the pool's slabs: the slabs are what the index holds of them.
  uint64_t bytes = sizeof(ResultIndex) + index.pool_.reserved_bytes() + index.entries_.table_bytes() +
                   index.texts_.table_bytes() + index.folder_texts_.table_bytes() +
                   index.folders_.table_bytes() + index.folder_totals_.capacity() * sizeof(FolderTotal) +
                   index.folder_links_.capacity() * sizeof(ResultIndex::FolderLinks);
  for (const auto& p : index.positions_) bytes += p.table_bytes();
  bytes += index.folder_slots_.capacity() * sizeof(ResultIndex::FolderSlot) +
           index.last_directory_.capacity() +
           index.missing_folders_.capacity() * sizeof(index.missing_folders_[0]) +
           index.prefix_states_.capacity() * sizeof(uint64_t);
  return bytes;
}

}  // namespace velmora
