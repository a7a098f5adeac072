#include "mft/mft_paths.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "mft/cluster_bitmap.h"
#include "mft/file_content.h"
#include "records/categories.h"
#include "util/unicode_lower.h"

namespace velmora {
namespace {

constexpr std::string_view kOrphaned = "$Orphaned\\";
constexpr std::string_view kOrphanedFolder = kOrphaned.substr(0, kOrphaned.size() - 1);
// Marks a folder whose path is being built: meeting it again on the way up closes a loop.
constexpr uint32_t kPending = UINT32_MAX;

uint32_t utf16_units(std::string_view text) {
  uint32_t n = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;  // a character beyond the BMP takes two units
  }
  return n;
}

// The longest path kept as text: longer ones are rare enough on a real volume to be joined for each file.
constexpr uint32_t kLongestKept = 4096;

uint8_t minus(int value, int amount) { return static_cast<uint8_t>(std::max(0, value - amount)); }

// Runs packed as numbers in 7-bit groups: the count and kind together (the count apart when it is too
// large to share), and for an allocated run its distance from the allocated run before it (zig-zag). A
// short sparse run takes one byte, a short allocated one two or three: no more than in the record, instead
// of a DataRun's 24.
constexpr size_t kMostPackedRunBytes = 3 * 10;

uint8_t* put_number(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

uint64_t take_number(const uint8_t*& p) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

constexpr uint64_t kCountApart = 4;  // the count follows as a number of its own

// Packs `runs` into `out`, which holds kMostPackedRunBytes a run; the end of what was written.
uint8_t* pack_runs(std::span<const DataRun> runs, uint8_t* out) {
  uint64_t previous = 0;
  for (const DataRun& r : runs) {
    if (r.count < (uint64_t{1} << 61)) {
      out = put_number(out, (r.count << 3) | r.kind);
    } else {
      out = put_number(out, kCountApart | r.kind);
      out = put_number(out, r.count);
    }
    if (!r.allocated()) continue;
    const uint64_t delta = r.cluster - previous;  // two's complement: the distance either way
    out = put_number(out, (delta << 1) ^ (0 - (delta >> 63)));
    previous = r.cluster;
  }
  return out;
}

void unpack_runs(const uint8_t* p, uint32_t count, std::vector<DataRun>& out) {
  out.reserve(out.size() + count);
  uint64_t previous = 0;
  for (uint32_t i = 0; i < count; ++i) {
    DataRun r;
    const uint64_t head = take_number(p);
    r.kind = static_cast<uint32_t>(head & 3);
    r.count = (head & kCountApart) != 0 ? take_number(p) : head >> 3;
    if (r.allocated()) {
      const uint64_t z = take_number(p);
      r.cluster = previous + ((z >> 1) ^ (0 - (z & 1)));
      previous = r.cluster;
    }
    out.push_back(r);
  }
}

enum HeldFlag : uint16_t {
  kDeleted = 1 << 0,
  kDataAttribute = 1 << 1,
  kCompressed = 1 << 2,
  kEncrypted = 1 << 3,
  kRunsCut = 1 << 4,
  kStreamHead = 1 << 5,
  kResident = 1 << 6,
  kStreamConflict = 1 << 7,
  kStreamCompressed = 1 << 8,
  kInitialized = 1 << 9,
};

}  // namespace

void HeldStreamPieces::add(const MftFileRecord& r) {
  Held h;
  h.record_number = r.record_number;
  h.base_record = r.base_record;
  h.base_sequence = r.base_sequence;
  h.size = r.size;
  h.allocated_size = r.allocated_size;
  h.initialized_size = r.initialized_size.value_or(0);
  h.data_first_vcn = r.data_first_vcn;
  h.compression_unit = r.compression_unit;
  const std::pair<bool, uint16_t> flags[] = {
      {r.deleted, kDeleted},
      {r.data_attribute, kDataAttribute},
      {r.compressed, kCompressed},
      {r.encrypted, kEncrypted},
      {r.runs_cut, kRunsCut},
      {r.stream_head, kStreamHead},
      {r.resident, kResident},
      {r.stream_conflict, kStreamConflict},
      {r.stream_compressed, kStreamCompressed},
      {r.initialized_size.has_value(), kInitialized},
  };
  for (const auto& [set, bit] : flags)
    if (set) h.flags |= bit;
  if (scratch_.size() < r.runs.size() * kMostPackedRunBytes)
    scratch_.resize(r.runs.size() * kMostPackedRunBytes);
  const size_t packed = static_cast<size_t>(pack_runs(r.runs, scratch_.data()) - scratch_.data());
  h.run_count = static_cast<uint32_t>(r.runs.size());
  h.packed_bytes = static_cast<uint32_t>(packed);
  if (packed != 0) {
    auto* at = static_cast<uint8_t*>(packed_.take(packed, 1));
    std::memcpy(at, scratch_.data(), packed);
    h.runs = at;
  }
  h.first_piece = static_cast<uint32_t>(run_pieces_.size());
  h.piece_count = static_cast<uint32_t>(r.run_pieces.size());
  run_pieces_.insert(run_pieces_.end(), r.run_pieces.begin(), r.run_pieces.end());
  held_.push_back(h);
}

MftFileRecord HeldStreamPieces::unpack(size_t i) const {
  const Held& h = held_[i];
  MftFileRecord r;
  r.record_number = h.record_number;
  r.base_record = h.base_record;
  r.base_sequence = h.base_sequence;
  r.size = h.size;
  r.allocated_size = h.allocated_size;
  if (h.flags & kInitialized) r.initialized_size = h.initialized_size;
  r.data_first_vcn = h.data_first_vcn;
  r.compression_unit = h.compression_unit;
  r.deleted = h.flags & kDeleted;
  r.data_attribute = h.flags & kDataAttribute;
  r.compressed = h.flags & kCompressed;
  r.encrypted = h.flags & kEncrypted;
  r.runs_cut = h.flags & kRunsCut;
  r.stream_head = h.flags & kStreamHead;
  r.resident = h.flags & kResident;
  r.stream_conflict = h.flags & kStreamConflict;
  r.stream_compressed = h.flags & kStreamCompressed;
  if (h.runs != nullptr) unpack_runs(h.runs, h.run_count, r.runs);
  r.run_pieces.assign(run_pieces_.begin() + h.first_piece,
                      run_pieces_.begin() + h.first_piece + h.piece_count);
  return r;
}

uint8_t mft_confidence(const MftFileRecord& r) {
  if (r.resident || r.resident_data) return 100;
  if (r.runs.empty()) return 0;
  int c = 100;
  if (r.deleted) c -= 15;
  if (r.compressed) c -= 25;
  if (r.encrypted) c -= 60;
  c = std::max(c, 0);
  if (r.has_attribute_list) c = minus(c, 35);
  if (r.runs.size() >= 65) {
    c = minus(c, 25);
  } else if (r.runs.size() >= 9) {
    c = minus(c, 10);
  }
  return static_cast<uint8_t>(c);
}

uint8_t damaged_stream_confidence(uint8_t confidence) { return static_cast<uint8_t>((confidence + 1) / 2); }

MftFoundFile make_found_file(const MftFileRecord& r, std::string_view name, const MftGeometry& g) {
  MftFoundFile f;
  // The size the scan lists is the one the restore will give back: a damaged size field can make neither a
  // selection's required space absurd nor a total wrap.
  const StreamExtent extent = stream_extent(r, r.runs, g.bytes_per_cluster, g.cluster_count);
  f.data_place = data_place(r);
  // A system-compressed file's bytes lie in its compressed stream: that stream's clusters are what the file
  // is judged by, not the holes of the unnamed one.
  static const MftFileRecord kNoStream = [] {
    MftFileRecord none;
    none.stream_head = true;
    return none;
  }();
  const bool compressed_elsewhere = f.data_place == DataPlace::SystemCompressed;
  const MftFileRecord& held = !compressed_elsewhere  ? r
                              : r.wof_stream.empty() ? kNoStream
                                                     : r.wof_stream.front();
  const StreamExtent held_extent =
      compressed_elsewhere ? stream_extent(held, held.runs, g.bytes_per_cluster, g.cluster_count) : extent;
  f.confidence = mft_confidence(held);
  if (compressed_elsewhere && r.wof_stream.empty()) f.confidence = 0;
  if (held_extent.damaged) f.confidence = damaged_stream_confidence(f.confidence);
  if (r.deleted && g.clusters != nullptr) {
    const ClusterUse use = cluster_use(*g.clusters, held.runs);
    f.confidence = reused_confidence(f.confidence, use);
    f.reused_percent = reused_percent(use);
  }
  f.name = name;
  f.record_number = r.record_number;
  f.sequence = r.sequence;
  f.parent = r.parent;
  f.size = compressed_elsewhere ? r.size : extent.length;
  // Bytes that are not on this disk earn nothing: the rating is that of the share that is here.
  const uint64_t missing = bytes_not_here(r, f.data_place, g.bytes_per_cluster, f.size);
  if (missing > 0) {
    f.elsewhere_percent = missing_percent(missing, f.size);
    const auto here = static_cast<unsigned __int128>(f.size - std::min(missing, f.size));
    f.confidence = static_cast<uint8_t>(here * f.confidence / f.size);
  }
  f.created = r.created;
  f.modified = r.modified;
  f.deleted = r.deleted;
  f.compressed = r.compressed;
  f.encrypted = r.encrypted;
  f.has_attribute_list = r.has_attribute_list;
  f.named = r.named;
  for (const DataRun& run : held.runs) {
    if (!run.allocated()) continue;
    if (run.cluster >= g.cluster_count || run.count > g.cluster_count - run.cluster) break;
    f.data_offset = g.starting_offset + run.cluster * g.bytes_per_cluster;
    f.lba = *f.data_offset / (g.sector_size == 0 ? 512 : g.sector_size);
    break;
  }
  return f;
}

void MftCollection::add(MftFileRecord&& r) {
  ++processed;
  if (r.attribute_count == 0) return;
  // An extension of the table's own record 0 names base record 0, with the sequence number it has.
  if (r.base_record != 0 || r.base_sequence != 0) {
    if (r.named) extension_names.try_emplace(r.base_record, MftDirectory{std::move(r.name), r.parent, true});
    if (!r.runs.empty() || r.stream_head) {
      // A base already met whose list is at hand asks only for the records it names.
      const auto named = listed_pieces.find(r.base_record);
      if (named == listed_pieces.end() ||
          std::binary_search(named->second.begin(), named->second.end(), r.record_number))
        extension_pieces.add(r);
    }
    if (r.has_reparse_point || !r.wof_stream.empty()) {
      MftFileRecord& held = extension_places[r.base_record].emplace_back();
      held.record_number = r.record_number;
      held.sequence = r.sequence;
      held.base_record = r.base_record;
      held.base_sequence = r.base_sequence;
      held.deleted = r.deleted;
      held.has_reparse_point = r.has_reparse_point;
      held.reparse_value_known = r.reparse_value_known;
      held.reparse_tag = r.reparse_tag;
      held.reparse_value = std::move(r.reparse_value);
      held.reparse_runs = std::move(r.reparse_runs);
      held.reparse_size = r.reparse_size;
      held.wof_stream = std::move(r.wof_stream);
    }
    return;
  }
  if (r.is_directory) {
    directories.insert_or_assign(r.record_number, MftDirectory{std::move(r.name), r.parent, r.named});
    return;
  }
  // Neither a name nor data, and no attribute list that could hold them elsewhere: a slot the table keeps
  // in reserve (a fresh volume has eight), not a file anyone could restore.
  if (!r.named && !r.data_attribute && !r.has_attribute_list) return;
  if (r.deleted) ++deleted;
  files.push_back(make_found_file(r, names.add(r.name), geometry));
  if (r.has_attribute_list) {
    if (!r.data_pieces.empty()) {
      std::vector<uint64_t> named;
      named.reserve(r.data_pieces.size());
      for (const DataPieceRef& p : r.data_pieces) named.push_back(p.record);
      std::sort(named.begin(), named.end());
      named.erase(std::unique(named.begin(), named.end()), named.end());
      listed_pieces.insert_or_assign(r.record_number, std::move(named));
    }
    listed_files.emplace_back(files.size() - 1, std::move(r));
  }
}

std::string_view MftTextStore::add(std::string_view text) {
  if (text.empty()) return {};
  auto* at = static_cast<char*>(slabs_.take(text.size(), 1));
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

void MftCollection::resolve_extension_records() {
  if (!listed_files.empty()) {
    std::unordered_map<uint64_t, std::vector<size_t>> by_base;
    for (size_t i = 0; i < extension_pieces.size(); ++i)
      by_base[extension_pieces.base_record(i)].push_back(i);
    std::vector<MftFileRecord> pieces;
    std::unordered_map<uint64_t, size_t> by_record;
    for (auto& [at, base] : listed_files) {
      pieces.clear();
      // The pieces the restore gathers: the records that continue the base, at most kMaxDataPieces of
      // them, the first its list names (in table order where the list is not at hand).
      auto take = [&](size_t i) {
        MftFileRecord ext = extension_pieces.unpack(i);
        if (extends_record(base, ext)) pieces.push_back(std::move(ext));
        return pieces.size() < kMaxDataPieces;
      };
      const auto it = by_base.find(base.record_number);
      if (it != by_base.end() && base.data_pieces.empty()) {
        for (size_t i : it->second)
          if (!take(i)) break;
      } else if (it != by_base.end()) {
        by_record.clear();
        for (size_t i : it->second) by_record.emplace(extension_pieces.record_number(i), i);
        for (const DataPieceRef& p : base.data_pieces) {
          auto held = by_record.find(p.record);
          if (held == by_record.end()) continue;
          const size_t i = held->second;
          by_record.erase(held);  // each record once
          if (!take(i)) break;
        }
      }
      if (auto held = extension_places.find(base.record_number); held != extension_places.end())
        for (const MftFileRecord& place : held->second)
          if (extends_record(base, place)) pieces.push_back(place);
      // Joined even without pieces elsewhere: the table has been read, so runs that stop short of the
      // stream's size are all there is of it, as the restore will find.
      join_stream_pieces(base, pieces);
      MftFoundFile& f = files[at];
      f = make_found_file(base, f.name, geometry);
    }
  }
  extension_pieces = {};
  listed_files = {};
  listed_pieces = {};
  extension_places = {};
  if (extension_names.empty()) return;
  auto take = [&](uint64_t number, uint64_t& parent, bool& named) -> const std::string* {
    if (named) return nullptr;
    auto it = extension_names.find(number);
    if (it == extension_names.end()) return nullptr;
    parent = it->second.parent;
    named = true;
    return &it->second.name;
  };
  for (MftFoundFile& f : files)
    if (const std::string* name = take(f.record_number, f.parent, f.named)) f.name = names.add(*name);
  for (auto& [number, d] : directories)
    if (const std::string* name = take(number, d.parent, d.named)) d.name = *name;
  extension_names.clear();
}

size_t kept_path_bytes(size_t folders) { return (size_t{16} << 20) + 128 * folders; }

FolderPaths rebuild_mft_paths(const DirectoryMap& directories, size_t kept_bytes) {
  using Folder = FolderPaths::Folder;
  FolderPaths out;
  out.directories_ = &directories;
  auto& folders = out.folders_;
  folders.reserve(directories.size() + 1);
  folders.emplace(kRootFolderRecord, Folder{{}, 0, 0, FolderChain::Root, true, false});
  // Stands for the parent the table does not hold, and for the head of every chain that starts again: the
  // folder below it starts its path with "$Orphaned".
  const Folder orphaned{kOrphanedFolder,
                        static_cast<uint32_t>(kOrphanedFolder.size()),
                        static_cast<uint32_t>(kOrphanedFolder.size()),
                        FolderChain::Broken,
                        true,
                        false};
  // Gives `f` its path: its parent's, a backslash and its name. It starts again as "$Orphaned\" and its name
  // below a parent the table does not hold, at the top of a loop (no parent), and where it would pass the
  // path limit, cut there like its parent's chain if that was cut already (a loop's stays a loop's). The path
  // is kept as text while the parent's is and the budget holds it.
  auto place = [&](Folder& f, const MftDirectory& d, const Folder* parent) {
    const uint32_t name_units = utf16_units(d.name);
    FolderChain chain = parent != nullptr ? parent->chain : FolderChain::Looped;
    bool start = parent == nullptr || parent == &orphaned;
    if (!start && uint64_t{parent->units} + (parent->bytes == 0 ? 0 : 1) + name_units > kMaxFolderPathUnits) {
      start = true;
      if (chain != FolderChain::Looped) chain = FolderChain::TooLong;
    }
    const Folder& head = start ? orphaned : *parent;
    const uint32_t separator = head.bytes == 0 ? 0 : 1;
    f = Folder{{},
               static_cast<uint32_t>(head.bytes + separator + d.name.size()),
               head.units + separator + name_units,
               chain,
               false,
               start};
    if (!head.kept || f.bytes > kLongestKept || f.bytes > kept_bytes) return;
    auto* at = static_cast<char*>(out.texts_.take(f.bytes, 1));
    char* end = std::copy(head.text.begin(), head.text.end(), at);
    if (separator != 0) *end++ = '\\';
    std::copy(d.name.begin(), d.name.end(), end);
    f.text = {at, f.bytes};
    f.kept = true;
    kept_bytes -= f.bytes;
  };
  // The folders met on the way up from one folder whose paths are not known yet, nearest first: each one's
  // parent is the next. Each folder is walked once.
  struct Up {
    uint64_t number;
    const MftDirectory* dir;
    Folder* folder;
  };
  std::vector<Up> up;
  for (const auto& [number, dir] : directories) {
    if (folders.contains(number)) continue;
    up.clear();
    const Folder* base = nullptr;
    for (uint64_t m = number;;) {
      if (auto known = folders.find(m); known != folders.end()) {
        base = &known->second;
        if (known->second.units != kPending) break;
        // A loop, from `m` up to the folder whose parent is `m`. It is cut above the member with the lowest
        // record number, which starts again under "$Orphaned"; the others follow it down the loop. The cut
        // depends on the loop alone, not on where the walk came into it.
        size_t first = up.size();
        while (up[first - 1].number != m) --first;
        const auto loop = std::span(up).subspan(first - 1);
        size_t cut = 0;
        for (size_t k = 1; k < loop.size(); ++k)
          if (loop[k].number < loop[cut].number) cut = k;
        place(*loop[cut].folder, *loop[cut].dir, nullptr);
        // Down the loop: the child of loop[k] is loop[k - 1], and that of loop[0] the last member.
        for (size_t step = 1, k = cut; step < loop.size(); ++step) {
          const size_t parent = k;
          k = k == 0 ? loop.size() - 1 : k - 1;
          place(*loop[k].folder, *loop[k].dir, loop[parent].folder);
        }
        up.resize(first - 1);  // the folders below the loop hang from `m`, placed now
        break;
      }
      auto it = directories.find(m);
      if (it == directories.end()) {
        base = &orphaned;
        break;
      }
      Folder& pending = folders.emplace(m, Folder{{}, 0, kPending}).first->second;
      up.push_back({m, &it->second, &pending});
      m = it->second.parent;
    }
    for (size_t i = up.size(); i-- > 0;) {
      place(*up[i].folder, *up[i].dir, base);
      base = up[i].folder;
    }
  }
  if (!directories.contains(kRootFolderRecord)) folders.erase(kRootFolderRecord);
  return out;
}

uint32_t FolderPaths::join(uint64_t folder, const Folder& f, std::string& out) const {
  // Up through the parents to the first that is kept or starts a chain again: every path between is its
  // parent's and a name.
  names_.clear();
  std::string_view head;
  for (const Folder* g = &f; !g->kept;) {
    const auto it = directories_->find(folder);
    names_.push_back(&it->second.name);
    if (g->start) {
      head = kOrphanedFolder;
      break;
    }
    folder = it->second.parent;
    if (folder == kRootFolderRecord) break;  // the root's path is empty, and it may not be in the table
    g = &folders_.find(folder)->second;
    head = g->text;
  }
  out.clear();
  out.reserve(f.bytes);
  out = head;
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    if (!out.empty()) out += '\\';
    out += **it;
  }
  return f.units;
}

FolderPath FolderPaths::at(uint64_t folder) const {
  auto it = folders_.find(folder);
  if (it == folders_.end()) return set_.at(folder);
  const Folder& f = it->second;
  FolderPath p;
  p.chain = f.chain;
  if (f.kept) {
    p.path = f.text;
    p.units = f.units;
  } else {
    p.units = join(folder, f, p.path);
  }
  return p;
}

std::optional<FolderChain> FolderPaths::chain(uint64_t folder) const {
  if (auto it = folders_.find(folder); it != folders_.end()) return it->second.chain;
  if (auto it = set_.find(folder); it != set_.end()) return it->second.chain;
  return std::nullopt;
}

std::optional<std::string_view> FolderPaths::find(uint64_t folder, std::string& scratch,
                                                  FolderChain* chain) const {
  if (auto it = folders_.find(folder); it != folders_.end()) {
    const Folder& f = it->second;
    if (chain) *chain = f.chain;
    if (f.kept) return f.text;
    join(folder, f, scratch);
    return std::string_view(scratch);
  }
  if (set_.empty()) return std::nullopt;
  auto it = set_.find(folder);
  if (it == set_.end()) return std::nullopt;
  if (chain) *chain = it->second.chain;
  return std::string_view(it->second.path);
}

FolderChain mft_file_chain(const FolderPaths& paths, uint64_t parent) {
  if (parent == kRootFolderRecord) return FolderChain::Root;
  return paths.chain(parent).value_or(FolderChain::Broken);
}

std::string mft_file_path(const FolderPaths& paths, uint64_t parent, std::string_view name) {
  if (parent == kRootFolderRecord) return std::string(name);
  std::string joined;
  const std::optional<std::string_view> found = paths.find(parent, joined);
  if (!found) {
    std::string p;
    p.reserve(kOrphaned.size() + name.size());
    p += kOrphaned;
    p += name;
    return p;
  }
  std::string_view folder = *found;
  while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
  if (folder.empty()) return std::string(name);
  std::string p;
  p.reserve(folder.size() + 1 + name.size());
  p += folder;
  p += '\\';
  p += name;
  return p;
}

std::string_view MftBatchTexts::add(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kBlock) {
    large_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(large_.back().get(), text.data(), text.size());
    return {large_.back().get(), text.size()};
  }
  if (blocks_.empty() || used_ + text.size() > kBlock) {
    if (!blocks_.empty()) ++block_;
    if (block_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    used_ = 0;
  }
  char* at = blocks_[block_].get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

void MftBatchTexts::clear() {
  block_ = 0;
  used_ = 0;
  large_.clear();
}

namespace {

bool is_ascii_lower(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

FileEntryRef mft_file_entry_ref(const FolderPaths& paths, const MftFoundFile& f, MftBatchTexts& texts,
                                FolderChain* chain) {
  FileEntryRef e;
  e.name = f.name;
  if (chain) *chain = FolderChain::Root;
  if (f.name.find('\\') == std::string_view::npos) {
    // The path's last backslash is the one before the name: the directory is the folder's own path.
    e.path_joined = true;
    if (f.parent != kRootFolderRecord) {
      // A path that is not kept is joined into the scratch text and then kept with the batch.
      std::string& joined = texts.lower_scratch();
      joined.clear();
      FolderChain found_chain = FolderChain::Broken;
      const std::optional<std::string_view> found = paths.find(f.parent, joined, &found_chain);
      if (chain) *chain = found_chain;
      if (!found) {
        e.directory = kOrphanedFolder;
      } else {
        std::string_view folder = *found;
        while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
        e.directory = joined.empty() ? folder : texts.add(folder);
      }
    }
  } else {
    // A backslash inside a name (a damaged record): the directory is cut from the whole path.
    if (chain) *chain = mft_file_chain(paths, f.parent);
    std::string& path = texts.lower_scratch();
    path = mft_file_path(paths, f.parent, f.name);
    e.path = texts.add(path);
    const size_t slash = e.path.rfind('\\');
    if (slash != std::string_view::npos && slash != 0) e.directory = e.path.substr(0, slash);
  }
  const size_t dot = f.name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = f.name.substr(dot + 1);
    if (is_ascii_lower(ext)) {
      e.ext = ext;
    } else {
      std::string& lower = texts.lower_scratch();
      lower.clear();
      append_lower(lower, ext);
      e.ext = texts.add(lower);
    }
  }
  e.category = category_from_extension(e.ext);
  e.size = f.size;
  e.modified = f.modified;
  e.created = f.created;
  e.deleted = f.deleted;
  e.compressed = f.compressed;
  e.encrypted = f.encrypted;
  e.fragmented = f.has_attribute_list;
  e.confidence = f.confidence;
  e.reused_percent = f.reused_percent;
  e.data_place = f.data_place;
  e.elsewhere_percent = f.elsewhere_percent;
  e.data_offset = f.data_offset;
  e.lba = f.lba;
  e.mft_record = f.record_number;
  e.mft_sequence = f.sequence;
  e.origin = FileOrigin::Mft;
  return e;
}

FileEntry mft_file_entry(const FolderPaths& paths, const MftFoundFile& f) {
  MftBatchTexts texts;
  return file_entry_from_ref(mft_file_entry_ref(paths, f, texts));
}

std::optional<std::string> record_changed_since_scan(const FileEntry& found, const MftFileRecord& now) {
  const std::string record = "MFT 記錄 #" + std::to_string(found.mft_record.value_or(now.record_number));
  // A heavily fragmented file keeps its name in an extension record: its base record then carries no name to
  // compare, and its data pieces were already checked to belong to it when they were gathered.
  const bool name_elsewhere = !now.named && now.has_attribute_list;
  if (!name_elsewhere && now.name != found.name)
    return record + " 已被新檔案「" + now.name + "」佔用，原始內容已遺失";
  const bool same_sequence = !found.mft_sequence || *found.mft_sequence == now.sequence;
  if (now.deleted == found.deleted && same_sequence) return std::nullopt;
  if (!now.deleted) {
    if (name_elsewhere) return record + " 在掃描後已被其他檔案佔用，原始內容已遺失";
    return record + " 在掃描後已被新檔案「" + now.name + "」佔用，原始內容已遺失";
  }
  if (!found.deleted) return record + " 的檔案在掃描後已被刪除，請重新掃描後再還原";
  return record + " 在掃描後曾被其他檔案使用又刪除，原始內容已遺失";
}

}  // namespace velmora
