#include "mft/mft_paths.h"

#include <algorithm>
#include <cstring>

#include "mft/cluster_bitmap.h"
#include "records/categories.h"
#include "util/unicode_lower.h"

namespace velmora {
namespace {

constexpr size_t kMaxChain = 64;
constexpr std::string_view kOrphaned = "$Orphaned\\";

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
  paths.reserve(directories.size());
  std::vector<const std::string*> chain;
  chain.reserve(kMaxChain);
  for (const auto& [number, dir] : directories) {
    chain.clear();
    bool broken = false;
    uint64_t m = number;
    while (m != kRootFolderRecord && chain.size() < kMaxChain) {
      auto it = directories.find(m);
      if (it == directories.end()) {
        broken = true;
        break;
      }
      chain.push_back(&it->second.name);
      m = it->second.parent;
    }
    std::string path;
    size_t length = broken ? kOrphaned.size() : 0;
    for (const std::string* name : chain) length += name->size() + 1;
    path.reserve(length);
    if (broken) path += kOrphaned;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (it != chain.rbegin()) path += '\\';
      path += **it;
    }
    paths.emplace(number, std::move(path));
  }
  return paths;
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
  std::string_view folder = it->second;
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

FileEntryRef mft_file_entry_ref(const FolderPaths& paths, const MftFoundFile& f, MftBatchTexts& texts) {
  FileEntryRef e;
  e.name = f.name;
  if (f.name.find('\\') == std::string_view::npos) {
    // The path's last backslash is the one before the name: the directory is the folder's own path.
    e.path_joined = true;
    if (f.parent != kRootFolderRecord) {
      auto it = paths.find(f.parent);
      if (it == paths.end()) {
        e.directory = kOrphaned.substr(0, kOrphaned.size() - 1);
      } else {
        std::string_view folder = it->second;
        while (!folder.empty() && folder.back() == '\\') folder.remove_suffix(1);
        e.directory = folder;
      }
    }
  } else {
    // A backslash inside a name (a damaged record): the directory is cut from the whole path.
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
