// Master-file-table pass from memory: parsing records, collecting them, rebuilding folder paths and making
// the found-file records, over 100,000 and 400,000 records shaped like a user volume's (a fifth of the files
// deleted, judged against the volume's cluster bitmap).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/result_index.h"
#include "mft/cluster_bitmap.h"
#include "mft/mft_paths.h"
#include "ntfs/ntfs_record.h"
#include "ntfs/ntfs_record_builder.h"

namespace {

using velmora::DataRun;
using velmora::ntfs::MftRecordBuilder;

constexpr uint32_t kRecord = 1024;
constexpr uint32_t kChunk = 1024;

const std::vector<std::byte>& table(size_t records) {
  static std::vector<std::byte> bytes;
  static size_t made = 0;
  if (made == records) return bytes;
  bytes.assign(records * kRecord, std::byte{0});
  std::mt19937_64 rng(7);
  std::vector<uint64_t> folders = {5};
  const char16_t* exts[] = {u".jpg", u".docx", u".mp4", u".txt", u".pdf", u".zip", u".exe", u".xlsx"};
  for (size_t n = 24; n < records; ++n) {
    const bool is_dir = rng() % 10 == 0;
    const uint64_t parent = folders[rng() % folders.size()];
    std::u16string name =
        (is_dir ? u"Folder " : u"IMG_") + std::u16string(1, static_cast<char16_t>(u'A' + n % 26));
    for (uint64_t v = n; v; v /= 10) name += static_cast<char16_t>(u'0' + v % 10);
    if (!is_dir) name += exts[rng() % 8];
    MftRecordBuilder b(static_cast<uint32_t>(n));
    b.directory(is_dir).in_use(rng() % 5 != 0);
    b.standard_information(velmora::ntfs::unix_to_ntfs_time(1'500'000'000 + static_cast<int64_t>(n)),
                           velmora::ntfs::unix_to_ntfs_time(1'600'000'000 + static_cast<int64_t>(n)));
    b.file_name(parent, name, 1);
    if (rng() % 3 == 0) b.file_name(parent, u"IMG_" + std::u16string(1, u'~') + u"1.JPG", 2);
    if (is_dir) {
      folders.push_back(n);
    } else if (rng() % 6 == 0) {
      b.resident_data(std::vector<std::byte>(200, std::byte{'x'}));
    } else {
      std::vector<DataRun> runs;
      const int pieces = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < pieces; ++i)
        runs.push_back({DataRun::kAllocated, 1000 + rng() % 1'000'000, 1 + rng() % 500});
      b.nonresident_data(runs, 4096 * velmora::run_clusters(runs) - 100);
    }
    const auto rec = b.build();
    std::memcpy(bytes.data() + n * kRecord, rec.data(), kRecord);
  }
  made = records;
  return bytes;
}

// The volume's cluster bitmap as the pass reads it before the table, every other stretch of a few hundred
// clusters in use: deleted files are judged against it.
const velmora::ClusterBitmap& clusters() {
  static const velmora::ClusterBitmap bitmap = [] {
    constexpr uint64_t kClusters = 1'002'000;
    std::vector<std::byte> bits((kClusters + 7) / 8);
    std::mt19937_64 rng(40);
    for (size_t i = 0; i < bits.size(); i += 1 + rng() % 64)
      for (size_t k = i; k < std::min(bits.size(), i + 1 + rng() % 64); ++k) bits[k] = std::byte{0xFF};
    return velmora::ClusterBitmap(std::move(bits), kClusters);
  }();
  return bitmap;
}

// Parses every record the way the pass does: a chunk's bytes arrive in a buffer, records are parsed in it.
velmora::MftCollection collect(const std::vector<std::byte>& t, std::vector<std::byte>& buffer) {
  velmora::MftCollection c;
  c.geometry = {1048576, 4096, 512};
  c.geometry.clusters = &clusters();
  const size_t records = t.size() / kRecord;
  c.files.reserve(records);
  c.directories.reserve(records / 8);
  for (size_t first = 0; first < records; first += kChunk) {
    const size_t k = std::min<size_t>(kChunk, records - first);
    std::memcpy(buffer.data(), t.data() + first * kRecord, k * kRecord);
    for (size_t i = 0; i < k; ++i) {
      auto r =
          velmora::parse_mft_record(std::span<std::byte>(buffer.data() + i * kRecord, kRecord), first + i);
      if (r) c.add(std::move(*r));
    }
  }
  c.resolve_extension_records();
  return c;
}

void BM_ParseAndCollect(benchmark::State& state) {
  const auto& t = table(static_cast<size_t>(state.range(0)));
  std::vector<std::byte> buffer(kChunk * kRecord);
  for (auto _ : state) {
    auto c = collect(t, buffer);
    benchmark::DoNotOptimize(c.files.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ParseAndCollect)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

// The whole pass from memory: parse, collect, rebuild the folder paths, make every found-file record.
void BM_ParseCollectAndRebuildPaths(benchmark::State& state) {
  const auto& t = table(static_cast<size_t>(state.range(0)));
  std::vector<std::byte> buffer(kChunk * kRecord);
  uint64_t files = 0;
  for (auto _ : state) {
    auto c = std::make_unique<velmora::MftCollection>(collect(t, buffer));
    auto paths = std::make_unique<velmora::FolderPaths>(velmora::rebuild_mft_paths(c->directories));
    auto entries = std::make_unique<std::vector<velmora::FileEntry>>();
    entries->reserve(c->files.size());
    for (auto& f : c->files) entries->push_back(velmora::mft_file_entry(*paths, std::move(f)));
    files = entries->size();
    benchmark::DoNotOptimize(entries->data());
    // The pass hands its records to the index rather than freeing them: freeing is not part of it.
    state.PauseTiming();
    entries.reset();
    paths.reset();
    c.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ParseCollectAndRebuildPaths)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

// Path rebuild alone over the folders of the table.
void BM_RebuildPaths(benchmark::State& state) {
  const auto& t = table(static_cast<size_t>(state.range(0)));
  std::vector<std::byte> buffer(kChunk * kRecord);
  const auto c = collect(t, buffer);
  for (auto _ : state) {
    auto paths = velmora::rebuild_mft_paths(c.directories);
    benchmark::DoNotOptimize(paths.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.directories.size()));
}
BENCHMARK(BM_RebuildPaths)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A damaged table's chain of 60,000 nested folders with one-letter names, a file in every hundredth: the
// chain starts again under "$Orphaned" each time its path would pass the path limit.
void BM_RebuildDeepChain(benchmark::State& state) {
  const auto depth = static_cast<uint64_t>(state.range(0));
  velmora::DirectoryMap d;
  std::vector<velmora::MftFoundFile> files;
  for (uint64_t i = 0; i < depth; ++i) {
    d[100 + i] = {"a", i == 0 ? 5 : 99 + i};
    if (i % 100 != 99) continue;
    velmora::MftFoundFile f;
    f.name = "f.txt";
    f.parent = 100 + i;
    files.push_back(f);
  }
  for (auto _ : state) {
    auto paths = velmora::rebuild_mft_paths(d);
    velmora::MftBatchTexts texts;
    uint64_t bytes = 0;
    for (const auto& f : files) {
      bytes += velmora::mft_file_entry_ref(paths, f, texts).directory.size();
      texts.clear();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * depth));
}
BENCHMARK(BM_RebuildDeepChain)->Arg(60'000)->Unit(benchmark::kMillisecond);

// Bytes of the process's resident set ("VmRSS") or its peak since the last reset ("VmHWM"), from the kernel.
uint64_t resident_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

// Starts counting the peak of the resident set anew; false where the kernel cannot.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The same table with every record from 24 on rewritten as an extension record of one base file, each holding
// a piece of 440 runs (sparse stretches, four allocated clusters) of the base's stream: 0 leaves the table as
// written; 1 puts the base, its attribute list naming the first eight pieces, ahead of them (record 24); 2
// after them (the last record).
const std::vector<std::byte>& extension_table(size_t records, int base_at) {
  static std::map<std::pair<size_t, int>, std::vector<std::byte>> made;
  if (base_at == 0) return table(records);
  auto& bytes = made[{records, base_at}];
  if (!bytes.empty()) return bytes;
  bytes = table(records);
  constexpr uint64_t kRuns = 440;
  const uint64_t base = base_at == 1 ? 24 : records - 1;
  const uint64_t first = base_at == 1 ? 25 : 24;
  const uint64_t last = base_at == 1 ? records : records - 1;
  std::vector<DataRun> runs;
  for (uint64_t i = 0; i < kRuns; ++i)
    runs.push_back(i % 110 == 0 ? DataRun{DataRun::kAllocated, 5000 + i, 1}
                                : DataRun{DataRun::kSparse, 0, 1});
  for (uint64_t n = first; n < last; ++n) {
    const uint64_t vcn = (n - first) * kRuns;
    MftRecordBuilder b(static_cast<uint32_t>(n));
    b.base_record(base | (uint64_t{1} << 48));
    b.nonresident_data(runs, vcn == 0 ? (last - first) * kRuns * 4096 : 0, 0, u"", vcn);
    const auto rec = b.build();
    std::memcpy(bytes.data() + n * kRecord, rec.data(), kRecord);
  }
  std::vector<std::byte> list;
  for (uint64_t k = 0; k < 8; ++k) {
    std::vector<std::byte> entry(32);
    MftRecordBuilder::put32(entry, 0, 0x80);
    MftRecordBuilder::put16(entry, 4, 32);
    entry[7] = std::byte{26};
    MftRecordBuilder::put64(entry, 8, k * kRuns);
    MftRecordBuilder::put64(entry, 16, (first + k) | (uint64_t{1} << 48));
    list.insert(list.end(), entry.begin(), entry.end());
  }
  MftRecordBuilder b(static_cast<uint32_t>(base));
  b.standard_information(velmora::ntfs::unix_to_ntfs_time(1'500'000'000),
                         velmora::ntfs::unix_to_ntfs_time(1'600'000'000));
  b.resident(0x20, list).file_name(5, u"big.bin", 1);
  const auto rec = b.build();
  std::memcpy(bytes.data() + base * kRecord, rec.data(), kRecord);
  return bytes;
}

// The pass from memory over a table whose records are extension records of one base (extension_table),
// against the table as written: its time, and the peak of the memory it takes beyond what it held before.
void BM_ExtensionRecordTable(benchmark::State& state) {
  const auto& t = extension_table(100'000, static_cast<int>(state.range(0)));
  std::vector<std::byte> buffer(kChunk * kRecord);
  uint64_t peak_kib = 0;
  uint64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);  // what an earlier run freed is no longer counted as resident
    const bool peak_known = reset_peak();
    const uint64_t before = resident_kib("VmRSS");
    state.ResumeTiming();
    {
      auto c = collect(t, buffer);
      files = c.files.size();
      benchmark::DoNotOptimize(c.files.data());
    }
    if (peak_known) peak_kib = std::max(peak_kib, resident_kib("VmHWM") - before);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100'000);
  state.counters["peak_MB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ExtensionRecordTable)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// 40,000 folders with a file in each, as the pass hands them to the index: nested one in the next (a crafted
// table's chain; 1) or side by side in the root (0). Path rebuild, the found-file records and the index
// inserts, with the peak of the memory they take; 2 is the chain's rebuild and hand-over alone, each batch
// dropped where the index would take it.
void BM_FolderChainIntoIndex(benchmark::State& state) {
  constexpr uint64_t kFolders = 40'000;
  const bool nested = state.range(0) != 0;
  const bool into_index = state.range(0) != 2;
  velmora::DirectoryMap d;
  std::vector<velmora::MftFoundFile> files;
  std::vector<std::string> names;
  names.reserve(kFolders);
  for (uint64_t i = 0; i < kFolders; ++i) names.push_back("dir" + std::to_string(i) + ".txt");
  for (uint64_t i = 0; i < kFolders; ++i) {
    d[100 + i] = {"dir" + std::to_string(i), nested && i > 0 ? 99 + i : 5};
    velmora::MftFoundFile f;
    f.name = names[i];
    f.parent = 100 + i;
    f.record_number = 100 + kFolders + i;
    f.named = true;
    files.push_back(f);
  }
  uint64_t peak_kib = 0;
  uint64_t index_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    const bool peak_known = reset_peak();
    const uint64_t before = resident_kib("VmRSS");
    state.ResumeTiming();
    {
      auto index = velmora::make_result_index();
      auto paths = velmora::rebuild_mft_paths(d);
      velmora::MftBatchTexts texts;
      std::vector<velmora::FileEntryRef> batch;
      for (const auto& f : files) {
        batch.push_back(velmora::mft_file_entry_ref(paths, f, texts));
        if (batch.size() == 4096) {
          if (into_index) velmora::index_insert_refs(*index, batch);
          benchmark::DoNotOptimize(batch.data());
          batch.clear();
          texts.clear();
        }
      }
      if (into_index) velmora::index_insert_refs(*index, batch);
      index_bytes = velmora::index_memory_bytes(*index);
      benchmark::DoNotOptimize(index.get());
    }
    if (peak_known) peak_kib = std::max(peak_kib, resident_kib("VmHWM") - before);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFolders));
  state.counters["peak_MB"] = static_cast<double>(peak_kib) / 1024;
  state.counters["index_MB"] = static_cast<double>(index_bytes) / (1 << 20);
}
BENCHMARK(BM_FolderChainIntoIndex)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A deleted file of 16 GiB in one run of 4 KiB clusters, a later file holding a few stretches of it: the
// restore splits the run where its clusters were taken.
void BM_MarkReusedRuns(benchmark::State& state) {
  constexpr uint64_t kClusters = 4ull << 20;
  std::vector<std::byte> bits(kClusters / 8);
  for (size_t i = 0; i < bits.size(); i += 64 * 1024) bits[i] = std::byte{0x0F};
  const velmora::ClusterBitmap bitmap(std::move(bits), kClusters);
  const std::vector<velmora::DataRun> runs = {{velmora::DataRun::kAllocated, 0, kClusters}};
  for (auto _ : state) {
    auto marked = velmora::mark_reused_runs(bitmap, runs);
    benchmark::DoNotOptimize(marked.data());
  }
}
BENCHMARK(BM_MarkReusedRuns)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
