// Restore and imaging from the page cache: 10,000 files and one 512 MiB file restored from a disk image,
// 64 MiB of NTFS files restored through their MFT records (stored plain, and kept NTFS-compressed), 24 MiB
// restored stored plainly and system-compressed (XPRESS 4K and LZX, tests/fixtures/make_wof_bench_ntfs.py),
// every file of a 100,000-file NTFS volume (80,000 live, 20,000 deleted, most kept inside their records)
// restored as the quick scan finds them next to The Sleuth Kit's `tsk_recover -e` over the same volume in the
// same passes, and a 1 GiB disk imaged into a file next to what `dd bs=1M conv=fsync` reaches copying the
// same file in the same run. Restores and images count only once their data is on the output's disk, so every
// figure includes writing it there, as dd's does (and tsk_recover's is followed by `sync`). Imaging a
// healthy disk should reach at least 70 % of dd: anything slower means the imaging loop, not the disk, sets
// the pace; the 100,000 files should take no longer than tsk_recover.
//
//   velmora_bench_restore [--dir=/tmp/velmora-bench-restore] [benchmark flags]
//
// The NTFS images are made on first use into the build folder's fixtures: the plain and compressed files by
// tests/fixtures/make_ntfs_image.py, the 100,000 files by tests/fixtures/make_many_files_ntfs.sh (minutes,
// and root for its FUSE mount; VELMORA_MANY_FILES_DIR names one made elsewhere).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "disk/physical_disks.h"
#include "index/result_index.h"
#include "mft/ntfs_volume.h"
#include "platform/job_table.h"
#include "recover/imaging.h"
#include "recover/job_entries.h"
#include "recover/job_table_store.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kImageBytes = uint64_t{1} << 30;
constexpr uint64_t kBlock = uint64_t{1} << 20;
constexpr uint64_t kFiles = 10000;
constexpr uint64_t kFileBytes = 8192;

fs::path g_dir = "/tmp/velmora-bench-restore";
double g_dd_mbps = 0;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Bytes that are not all zero, so no layer can take a shortcut for holes.
bool ensure_file(const fs::path& path, uint64_t bytes) {
  std::error_code ec;
  if (fs::exists(path, ec) && fs::file_size(path, ec) == bytes) return true;
  std::fprintf(stderr, "creating %s (%llu bytes)...\n", path.c_str(), static_cast<unsigned long long>(bytes));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kBlock / 8);
  for (uint64_t off = 0; off < bytes; off += kBlock) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = (off + i * 8 + 1) * 0x9E3779B97F4A7C15ull;
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(kBlock, bytes - off)));
  }
  return static_cast<bool>(out);
}

fs::path disk_image() { return g_dir / "disk-1g.img"; }
fs::path files_image() { return g_dir / "files.img"; }
fs::path out_dir() { return g_dir / "out"; }
const fs::path kNtfsDir = fs::path(VELMORA_BENCH_FIXTURE_DIR) / "restore-ntfs";
fs::path ntfs_image() { return kNtfsDir / "disk.img"; }
fs::path many_dir() {
  const char* given = std::getenv("VELMORA_MANY_FILES_DIR");
  return given && *given ? fs::path(given) : fs::path(VELMORA_BENCH_FIXTURE_DIR) / "many-files";
}
fs::path many_image() { return many_dir() / "many.img"; }
const fs::path kWofDir = fs::path(VELMORA_BENCH_FIXTURE_DIR) / "wof-bench";
fs::path wof_image() { return kWofDir / "wof-bench.img"; }

// The volume of the same bytes stored plainly and system-compressed, made once; false when it cannot be.
bool ensure_wof_image() {
  const std::string cmd =
      "python3 " +
      shell_quote(std::string(VELMORA_BENCH_SOURCE_DIR) + "/tests/fixtures/make_wof_bench_ntfs.py") + " " +
      shell_quote(kWofDir.string()) + " >&2";
  return std::system(cmd.c_str()) == 0;
}

// The 100,000-file volume, made once; false when it cannot be made.
bool ensure_many_files() {
  const std::string cmd =
      "bash " +
      shell_quote(std::string(VELMORA_BENCH_SOURCE_DIR) + "/tests/fixtures/make_many_files_ntfs.sh") + " " +
      shell_quote(many_dir().string()) + " >&2";
  return std::system(cmd.c_str()) == 0;
}

// The NTFS volume of plain and compressed files, made once; false when it cannot be made.
bool ensure_ntfs_image() {
  std::error_code ec;
  if (fs::exists(kNtfsDir / "info.tsv", ec)) return true;
  const std::string cmd =
      "python3 " + shell_quote(std::string(VELMORA_BENCH_SOURCE_DIR) + "/tests/fixtures/make_ntfs_image.py") +
      " --restore-bench " + shell_quote(kNtfsDir.string()) + " >&2";
  std::fprintf(stderr, "creating %s...\n", ntfs_image().c_str());
  return std::system(cmd.c_str()) == 0;
}

void write_machine() {
  fs::create_directories(out_dir());
  const fs::path path = g_dir / "machine.json";
  std::ofstream(path, std::ios::trunc)
      << R"({"disks": [{"image": ")" << disk_image().string() << R"(", "model": "Bench Disk"}, {"image": ")"
      << files_image().string() << R"(", "model": "Bench Files"}, {"image": ")" << ntfs_image().string()
      << R"(", "model": "Bench NTFS"}, {"image": ")" << many_image().string()
      << R"(", "model": "Many Files"}, {"image": ")" << wof_image().string()
      << R"(", "model": "Compact Files"}], "volumes": [{"letter": "E", "folder": ")" << out_dir().string()
      << R"(", "drive_type": "fixed"}, {"letter": "M", "disk": 3, "offset": 0}, {"letter": "W", "disk": 4, "offset": 0}]})";
  setenv("VELMORA_MACHINE", path.c_str(), 1);
}

void clear_output() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(out_dir(), ec)) fs::remove_all(e.path(), ec);
}

// Wall-clock seconds of one dd copy of the disk image into the output folder.
double time_dd() {
  clear_output();
  const std::string cmd = "dd if=" + shell_quote(disk_image().string()) +
                          " of=" + shell_quote((out_dir() / "dd.img").string()) +
                          " bs=1M conv=fsync status=none";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  return rc == 0 ? std::chrono::duration<double>(t1 - t0).count() : 0;
}

// Each pass copies the image with dd and then images it, so both meet the same page cache and the same
// write-back pressure; the figure of interest is the ratio of the two.
void BM_ImageDiskVsDd(benchmark::State& state) {
  double image_seconds = 0, dd_seconds = 0;
  for (auto _ : state) {
    const double dd = time_dd();
    if (dd <= 0) {
      state.SkipWithError("dd failed");
      return;
    }
    clear_output();
    const auto t0 = std::chrono::steady_clock::now();
    velmora::ImageOptions o;
    o.disk_index = 0;
    o.output = "E:\\disk.img";
    auto job = velmora::start_imaging_job(o);
    if (!job) {
      state.SkipWithError(job.error().display().c_str());
      return;
    }
    while (!velmora::imaging_status_snapshot(job->first).finished)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    velmora::drop_imaging_job(job->first);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto s = velmora::imaging_status_snapshot(job->first);
    if (s.error || s.bytes_done != kImageBytes) {
      state.SkipWithError(s.error.value_or("the image is short").c_str());
      return;
    }
    state.SetIterationTime(took);
    image_seconds += took;
    dd_seconds += dd;
  }
  const double n = static_cast<double>(state.iterations());
  const double image_mbps = n * static_cast<double>(kImageBytes) / image_seconds / 1e6;
  const double dd_mbps = n * static_cast<double>(kImageBytes) / dd_seconds / 1e6;
  state.counters["MB/s"] = image_mbps;
  state.counters["dd_MB/s"] = dd_mbps;
  state.counters["of_dd"] = image_mbps / dd_mbps;
  std::printf(
      "imaging %.0f MB/s, dd bs=1M conv=fsync %.0f MB/s in the same passes: %.0f %% of dd (needs 70 %%)\n",
      image_mbps, dd_mbps, image_mbps / dd_mbps * 100.0);
}

// Restores `records` from disk `disk` (its volume at `volume_offset`, 0 for carved records) into E:\Restore
// once a pass, each pass into an emptied output folder (not timed); the counters get the bytes restored per
// second, and `files_rate` also the files. A pass that leaves a file short stops the benchmark with an error.
void restore_passes(benchmark::State& state, const std::vector<velmora::FileEntry>& records,
                    const velmora::SourceInfo& source, uint32_t disk, uint64_t volume_offset,
                    bool files_rate) {
  uint64_t bytes = 0, files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_output();
    state.ResumeTiming();
    velmora::RecoverOptions o;
    o.destination = "E:\\Restore";
    auto job = velmora::start_restore_job(records, source, disk, volume_offset, o);
    if (!job) {
      state.SkipWithError(job.error().display().c_str());
      return;
    }
    while (!velmora::restore_status_snapshot(*job).finished)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    velmora::drop_restore_job(*job);
    const auto s = velmora::restore_status_snapshot(*job);
    if (s.ok_count != records.size()) {
      state.SkipWithError(("only " + std::to_string(s.ok_count) + " of " + std::to_string(records.size()) +
                           " files restored whole")
                              .c_str());
      return;
    }
    bytes += s.bytes_written;
    files += s.ok_count;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  if (files_rate)
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
}

void BM_Restore10000Files(benchmark::State& state) {
  // Carved records, one per 8 KiB of the disk; every fourth starts inside a sector.
  std::vector<velmora::FileEntry> records(kFiles);
  for (uint64_t i = 0; i < kFiles; ++i) {
    auto& e = records[i];
    e.id = i;
    e.origin = velmora::FileOrigin::Carved;
    e.name = "f" + std::to_string(i) + ".bin";
    e.directory = "$Carved\\d" + std::to_string(i % 50);
    e.data_offset = i * kFileBytes + (i % 4 == 3 ? 100 : 0);
    e.size = kFileBytes - (i % 4 == 3 ? 100 : 0);
  }
  restore_passes(state, records, {{1}, "PhysicalDrive1 (Bench Files)", std::nullopt}, 1, 0, true);
}

// One large carved file: the first 512 MiB of the 1 GiB disk.
void BM_RestoreOneLargeFile(benchmark::State& state) {
  velmora::FileEntry e;
  e.id = 0;
  e.origin = velmora::FileOrigin::Carved;
  e.name = "large.bin";
  e.data_offset = 0;
  e.size = kImageBytes / 2;
  restore_passes(state, {e}, {{0}, "PhysicalDrive0 (Bench Disk)", std::nullopt}, 0, 0, false);
}

// The machine's job table holding `count` scans of another running program (a sleeping child, ended with
// the scope): each look at the table reads them all, and none is in the restore's way.
class TableOfOthers {
 public:
  explicit TableOfOthers(size_t count) {
    if (count == 0) return;
    char sleep[] = "/bin/sleep", long_time[] = "3600";
    char* argv[] = {sleep, long_time, nullptr};
    if (posix_spawn(&pid_, sleep, nullptr, nullptr, argv, nullptr) != 0) {
      pid_ = 0;
      return;
    }
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    const velmora::platform::ProcessMark owner{static_cast<uint32_t>(pid_), std::stoull(field),
                                               velmora::platform::this_process_mark().space};
    std::vector<velmora::jobs::Entry> entries(count);
    for (size_t i = 0; i < count; ++i) {
      entries[i].id = i + 1;
      entries[i].owner = owner;
      entries[i].program = "p";
      entries[i].places.place = "x";
    }
    auto table = velmora::platform::JobTable::open();
    if (table)
      (void)table->locked(
          [&](velmora::platform::JobTable::Bytes& b) { stored_ = velmora::jobs::store_entries(b, entries); });
  }
  ~TableOfOthers() {
    if (pid_ == 0) return;
    if (auto table = velmora::platform::JobTable::open())
      (void)table->locked(
          [&](velmora::platform::JobTable::Bytes& b) { velmora::jobs::store_entries(b, {}); });
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok(size_t count) const { return count == 0 || stored_; }

 private:
  pid_t pid_ = 0;
  bool stored_ = false;
};

// 20 carved files of 8 KiB restored beside 0 or 10,000 entries of another program in the job table: the
// table's size should cost a small multiple at most, not a look at every entry's process at every read.
void BM_Restore20FilesBesideEntries(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  TableOfOthers others(count);
  if (!others.ok(count)) {
    state.SkipWithError("the entries do not fit into the job table");
    return;
  }
  std::vector<velmora::FileEntry> records(20);
  for (uint64_t i = 0; i < records.size(); ++i) {
    auto& e = records[i];
    e.id = i;
    e.origin = velmora::FileOrigin::Carved;
    e.name = "f" + std::to_string(i) + ".bin";
    e.directory = "$Carved";
    e.data_offset = i * kFileBytes;
    e.size = kFileBytes;
  }
  restore_passes(state, records, {{1}, "PhysicalDrive1 (Bench Files)", std::nullopt}, 1, 0, true);
}

// The files of the NTFS volume, plain (0) or NTFS-compressed (1), as the quick scan finds them.
struct NtfsFiles {
  uint64_t volume_offset = 0;
  std::vector<velmora::FileEntry> plain, compressed;
  std::string error;
};

const NtfsFiles& ntfs_files() {
  static const NtfsFiles files = [] {
    NtfsFiles f;
    std::ifstream(kNtfsDir / "info.tsv") >> f.volume_offset;
    auto disk = velmora::open_disk_source(2);
    if (!disk) {
      f.error = disk.error().display();
      return f;
    }
    auto volume = velmora::open_ntfs_volume(*disk, f.volume_offset);
    if (!volume) {
      f.error = volume.error().display();
      return f;
    }
    std::vector<velmora::MftFileRecord> records;
    velmora::read_mft_chunk(*volume, 0, static_cast<uint32_t>(volume->record_count), records);
    for (const auto& r : records) {
      if (r.is_directory || r.resident || r.runs.empty() || r.record_number < 24) continue;
      velmora::FileEntry e;
      e.id = r.record_number;
      e.origin = velmora::FileOrigin::Mft;
      e.name = r.name;
      e.directory = r.stream_compressed ? "Packed" : "Plain";
      e.size = r.size;
      e.mft_record = r.record_number;
      (r.stream_compressed ? f.compressed : f.plain).push_back(std::move(e));
    }
    return f;
  }();
  return files;
}

void BM_RestoreNtfsFiles(benchmark::State& state) {
  const NtfsFiles& f = ntfs_files();
  const std::vector<velmora::FileEntry>& records = state.range(0) == 0 ? f.plain : f.compressed;
  if (!f.error.empty() || records.size() != 32) {
    state.SkipWithError(f.error.empty() ? "the NTFS image does not hold 32 files of each kind"
                                        : f.error.c_str());
    return;
  }
  state.SetLabel(state.range(0) == 0 ? "plain" : "NTFS-compressed");
  restore_passes(state, records, {{2}, "PhysicalDrive2 (Bench NTFS)", std::nullopt}, 2, f.volume_offset,
                 false);
}

// The same 24 MiB stored plainly (0), system-compressed with XPRESS 4K (1) and with LZX (2), as the quick
// scan lists them.
const std::vector<velmora::FileEntry>& wof_files() {
  static const std::vector<velmora::FileEntry> files = [] {
    std::vector<velmora::FileEntry> out;
    velmora::ScanOptions o;
    o.target = velmora::VolumeTarget{"W:"};
    auto job = velmora::start_scan_job(o);
    if (!job) return out;
    job->wait();
    const velmora::IndexSnapshot snapshot = velmora::index_snapshot(*job->index());
    for (const char* path : {"Plain\\data.bin", "Xpress4k\\data.bin", "Lzx\\data.bin"})
      for (uint32_t i = 0; i < snapshot.count(); ++i)
        if (snapshot.path(snapshot.entry(i)) == path) out.push_back(velmora::clone_file_entry(snapshot, i));
    return out;
  }();
  return files;
}

// One file's restore in MB/s of the file's own bytes: the system-compressed ones read their compressed
// stream and decode it chunk by chunk, against the same bytes read plainly.
void BM_RestoreSystemCompressed(benchmark::State& state) {
  const std::vector<velmora::FileEntry>& files = wof_files();
  if (files.size() != 3) {
    state.SkipWithError("the volume of system-compressed files could not be made or scanned");
    return;
  }
  static const char* kLabels[] = {"stored plainly", "system-compressed, XPRESS 4K", "system-compressed, LZX"};
  state.SetLabel(kLabels[state.range(0)]);
  restore_passes(state, {files[static_cast<size_t>(state.range(0))]},
                 {{4}, "PhysicalDrive4 (Compact Files)", std::nullopt}, 4, 0, false);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Every file the quick scan finds on the 100,000-file volume, and the scan's source.
struct ManyFiles {
  std::vector<velmora::FileEntry> records;
  velmora::SourceInfo source;
  double scan_seconds = 0;
  std::string error;
};

const ManyFiles& many_files() {
  static const ManyFiles files = [] {
    ManyFiles f;
    velmora::ScanOptions o;
    o.target = velmora::VolumeTarget{"M:"};
    o.mode = velmora::ScanMode::Quick;
    const auto t0 = std::chrono::steady_clock::now();
    auto job = velmora::start_scan_job(o);
    if (!job) {
      f.error = job.error().display();
      return f;
    }
    job->wait();
    f.scan_seconds = seconds_since(t0);
    if (velmora::scan_status_snapshot(*job).phase != velmora::ScanPhase::Completed) {
      f.error = "the scan did not complete";
      return f;
    }
    const velmora::IndexSnapshot snapshot = velmora::index_snapshot(*job->index());
    f.records.reserve(snapshot.count());
    for (uint32_t i = 0; i < snapshot.count(); ++i)
      f.records.push_back(velmora::clone_file_entry(snapshot, i));
    f.source = velmora::source_info_of(job->source());
    return f;
  }();
  return files;
}

// Seconds of one `tsk_recover -e` of the volume into the output folder, with `sync` after it; 0 when it
// failed.
double time_tsk_recover() {
  const std::string cmd = "tsk_recover -e " + shell_quote(many_image().string()) + " " +
                          shell_quote((out_dir() / "tsk").string()) + " > /dev/null && sync";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  return rc == 0 ? seconds_since(t0) : 0;
}

// Each pass restores every file the scan found, then runs tsk_recover over the same volume, both into an
// emptied output folder whose earlier writes were synced first (untimed); the restore's time ends with a
// `sync` as tsk_recover's does, although the restore has flushed its files before it ends.
void BM_Restore100000FilesVsTskRecover(benchmark::State& state) {
  if (!fs::exists(many_image()))
    return state.SkipWithError("no 100,000-file volume (needs root and ntfs-3g)");
  const ManyFiles& f = many_files();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // VELMORA_BENCH_NO_TSK=1 leaves tsk_recover out, for counting the restore's own system calls.
  const char* no_tsk = std::getenv("VELMORA_BENCH_NO_TSK");
  const bool have_tsk =
      !(no_tsk && *no_tsk == '1') && std::system("command -v tsk_recover > /dev/null 2>&1") == 0;
  double restore_seconds = 0, tsk_seconds = 0;
  uint64_t restored = 0;
  for (auto _ : state) {
    clear_output();
    std::system("sync");
    const auto t0 = std::chrono::steady_clock::now();
    velmora::RecoverOptions o;
    o.destination = "E:\\Restore";
    auto job = velmora::start_restore_job(f.records, f.source, 3, 0, o);
    if (!job) return state.SkipWithError(job.error().display().c_str());
    // Waited for without polling, as tsk_recover is: a poll every half millisecond would take processor
    // time from the restore on a busy machine.
    job->wait();
    std::system("sync");
    const double took = seconds_since(t0);
    const auto s = velmora::restore_status_snapshot(*job);
    if (s.failed_count != 0 || s.ok_count + s.partial_count + s.skipped_count != f.records.size())
      return state.SkipWithError(("restored " + std::to_string(s.ok_count) + " whole, " +
                                  std::to_string(s.failed_count) + " failed of " +
                                  std::to_string(f.records.size()))
                                     .c_str());
    state.SetIterationTime(took);
    restore_seconds += took;
    restored = s.ok_count;
    if (have_tsk) {
      clear_output();
      std::system("sync");
      const double tsk = time_tsk_recover();
      if (tsk <= 0) return state.SkipWithError("tsk_recover failed");
      tsk_seconds += tsk;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(f.records.size());
  state.counters["ok"] = static_cast<double>(restored);
  state.counters["restore_s"] = restore_seconds / n;
  std::printf("quick scan of the volume %.2f s; restore of %zu files (%llu whole) %.2f s a pass",
              f.scan_seconds, f.records.size(), static_cast<unsigned long long>(restored),
              restore_seconds / n);
  if (have_tsk) {
    state.counters["tsk_s"] = tsk_seconds / n;
    state.counters["of_tsk"] = restore_seconds / tsk_seconds;
    std::printf(", tsk_recover -e + sync %.2f s: %.2f of its time (needs 1.00 or less)", tsk_seconds / n,
                restore_seconds / tsk_seconds);
  }
  std::printf("\n");
}

BENCHMARK(BM_ImageDiskVsDd)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Restore10000Files)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Restore20FilesBesideEntries)
    ->Arg(0)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_RestoreOneLargeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RestoreNtfsFiles)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RestoreSystemCompressed)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK(BM_Restore100000FilesVsTskRecover)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0)
      g_dir = a.substr(6);
    else
      args.push_back(argv[i]);
  }
  std::error_code ec;
  fs::create_directories(g_dir, ec);
  if (!ensure_file(disk_image(), kImageBytes) || !ensure_file(files_image(), kFiles * kFileBytes)) {
    std::fprintf(stderr, "cannot create the images in %s\n", g_dir.c_str());
    return 1;
  }
  if (!ensure_ntfs_image())
    std::fprintf(stderr, "cannot create %s: the NTFS restores are skipped\n", ntfs_image().c_str());
  if (!ensure_wof_image())
    std::fprintf(stderr, "cannot create %s: the system-compressed restores are skipped\n",
                 wof_image().c_str());
  if (!ensure_many_files())
    std::fprintf(stderr, "cannot create %s: the 100,000-file restore is skipped\n", many_image().c_str());
  write_machine();

  // One read brings the image into the page cache; the best of three copies is dd's figure.
  std::system(("cat " + shell_quote(disk_image().string()) + " " + shell_quote(files_image().string()) + " " +
               shell_quote(ntfs_image().string()) + " " + shell_quote(many_image().string()) + " " +
               shell_quote(wof_image().string()) + " > /dev/null 2>&1")
                  .c_str());
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = time_dd();
    if (s > 0 && (best == 0 || s < best)) best = s;
  }
  if (best > 0) g_dd_mbps = static_cast<double>(kImageBytes) / best / 1e6;
  std::printf(
      "dd if=%s of=<out> bs=1M conv=fsync: %.0f MB/s (best of 3, page cache); imaging must reach %.0f MB/s "
      "(70 %%)\n",
      disk_image().c_str(), g_dd_mbps, g_dd_mbps * 0.7);

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  clear_output();
  return 0;
}
