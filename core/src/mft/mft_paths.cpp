#include "mft/mft_paths.h"

#include <algorithm>
#include <cstring>

#include "mft/cluster_bitmap.h"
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

// "$Orphaned\" and the names of `number` and its parents, root side first, as many of them as `names` allows
// and as fit the path limit: the path of a folder whose chain loops or runs too long, cut where it does.
FolderPath cut_path(const DirectoryMap& directories, uint64_t number, size_t names, FolderChain chain) {
  std::vector<const std::string*> chain_names;
  uint32_t units = static_cast<uint32_t>(kOrphanedFolder.size());
  for (uint64_t m = number; chain_names.size() < names && m != kRootFolderRecord;) {
    auto it = directories.find(m);
    if (it == directories.end()) break;
    const uint32_t more = 1 + utf16_units(it->second.name);
    if (units + more > kMaxFolderPathUnits) break;
    units += more;
    chain_names.push_back(&it->second.name);
    m = it->second.parent;
  }
  FolderPath out;
  out.chain = chain;
  out.units = units;
  out.path = kOrphanedFolder;
  for (auto it = chain_names.rbegin(); it != chain_names.rend(); ++it) {
    out.path += '\\';
    out.path += **it;
  }
  return out;
}

uint8_t minus(int value, int amount) { return static_cast<uint8_t>(std::max(0, value - amount)); }

}  // namespace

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
  f.confidence = mft_confidence(r);
  if (extent.damaged) f.confidence = damaged_stream_confidence(f.confidence);
  if (r.deleted && g.clusters != nullptr) {
    const ClusterUse use = cluster_use(*g.clusters, r.runs);
    f.confidence = reused_confidence(f.confidence, use);
    f.reused_percent = reused_percent(use);
  }
  f.name = name;
  f.record_number = r.record_number;
  f.parent = r.parent;
  f.size = extent.length;
  f.created = r.created;
  f.modified = r.modified;
  f.deleted = r.deleted;
  f.compressed = r.compressed;
  f.encrypted = r.encrypted;
  f.has_attribute_list = r.has_attribute_list;
  f.named = r.named;
  for (const DataRun& run : r.runs) {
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
  if (r.base_record != 0) {
    if (r.named) extension_names.try_emplace(r.base_record, MftDirectory{std::move(r.name), r.parent, true});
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
}

std::string_view MftTextStore::add(std::string_view text) {
  if (text.empty()) return {};
  auto* at = static_cast<char*>(slabs_.take(text.size(), 1));
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

void MftCollection::resolve_extension_names() {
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

FolderPaths rebuild_mft_paths(const DirectoryMap& directories) {
  FolderPaths paths;
  paths.reserve(directories.size() + 1);
  paths.emplace(kRootFolderRecord, FolderPath{});
  // The folders met on the way up from one folder whose paths are not known yet, nearest first. Each folder
  // is walked once: its path is its parent's path and its name.
  std::vector<std::pair<uint64_t, const MftDirectory*>> up;
  for (const auto& [number, dir] : directories) {
    if (paths.contains(number)) continue;
    up.clear();
    const FolderPath* base = nullptr;
    FolderPath broken{std::string(kOrphanedFolder), FolderChain::Broken,
                      static_cast<uint32_t>(kOrphanedFolder.size())};
    for (uint64_t m = number;;) {
      if (auto known = paths.find(m); known != paths.end()) {
        if (known->second.units != kPending) {
          base = &known->second;
          break;
        }
        // A loop: every folder on it gets the names of the loop once, from itself up, and the folders below
        // it hang from the folder the walk came back to.
        size_t from = up.size();
        while (up[from - 1].first != m) --from;
        const size_t length = up.size() - from + 1;
        for (size_t i = from - 1; i < up.size(); ++i)
          paths[up[i].first] = cut_path(directories, up[i].first, length, FolderChain::Looped);
        up.resize(from - 1);
        base = &paths[m];
        break;
      }
      auto it = directories.find(m);
      if (it == directories.end()) {
        base = &broken;
        break;
      }
      paths.emplace(m, FolderPath{{}, FolderChain::Root, kPending});
      up.emplace_back(m, &it->second);
      m = it->second.parent;
    }
    for (size_t i = up.size(); i-- > 0;) {
      const auto [folder, d] = up[i];
      FolderPath& out = paths[folder];
      const FolderPath& parent = i + 1 < up.size() ? paths[up[i + 1].first] : *base;
      const uint32_t units = parent.units + (parent.path.empty() ? 0 : 1) + utf16_units(d->name);
      if (units > kMaxFolderPathUnits) {
        out = cut_path(directories, folder, SIZE_MAX, FolderChain::TooLong);
        continue;
      }
      out.chain = parent.chain;
      out.units = units;
      out.path.reserve(parent.path.size() + 1 + d->name.size());
      out.path = parent.path;
      if (!parent.path.empty()) out.path += '\\';
      out.path += d->name;
    }
  }
  if (!directories.contains(kRootFolderRecord)) paths.erase(kRootFolderRecord);
  return paths;
}

FolderChain mft_file_chain(const FolderPaths& paths, uint64_t parent) {
  if (parent == kRootFolderRecord) return FolderChain::Root;
  auto it = paths.find(parent);
  return it == paths.end() ? FolderChain::Broken : it->second.chain;
}

std::string mft_file_path(const FolderPaths& paths, uint64_t parent, std::string_view name) {
  if (parent == kRootFolderRecord) return std::string(name);
  auto it = paths.find(parent);
  if (it == paths.end()) {
    std::string p;
    p.reserve(kOrphaned.size() + name.size());
    p += kOrphaned;
    p += name;
    return p;
  }
  std::string_view folder = it->second.path;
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
      auto it = paths.find(f.parent);
      if (it == paths.end()) {
        e.directory = kOrphanedFolder;
        if (chain) *chain = FolderChain::Broken;
      } else {
        if (chain) *chain = it->second.chain;
        std::string_view folder = it->second.path;
        while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
        e.directory = folder;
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
  e.data_offset = f.data_offset;
  e.lba = f.lba;
  e.mft_record = f.record_number;
  e.origin = FileOrigin::Mft;
  return e;
}

FileEntry mft_file_entry(const FolderPaths& paths, const MftFoundFile& f) {
  MftBatchTexts texts;
  return file_entry_from_ref(mft_file_entry_ref(paths, f, texts));
}

}  // namespace velmora
