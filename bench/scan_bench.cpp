// Whole scans through the scan job, from disk images in the page cache:
//   - the quick scan of an NTFS volume of 100,000 files (a fifth deleted): read, parse, path rebuild and
//     index inserts, as records per second;
//   - the deep scan of a 1 GiB disk of real files, zeros, random bytes and text, and of 1 GiB of zeros and of
//     random bytes alone, as bytes per second; and of a 4 GiB disk of the same mix (BM_DeepScanMixed4G), the
//     figure that changes to the carver are held to;
//   - PhotoRec over the same mixed disk in the same run, and the ratio of the two throughputs;
//   - the memory of 1,000,000 carved records in the result index;
//   - the deep scan of a disk with a 256 MiB dead band beside the same disk sound (BM_DeepScanDeadBand);
//   - the deep scan of a 64 MiB disk of random bytes with 1,024 7-Zip start headers in its first 512 KiB,
//   each
//     naming a false next header of 16 MiB, beside the same disk without them: time and peak memory
//     (BM_DeepScanSevenZipHeaders);
//   - what a deep scan lists where nothing is to be found beyond the files planted: 1 GiB of random bytes
//     beside PhotoRec over the same bytes, and a disk of real compressed files (BM_DeepScanNoise).
// The images are made on first use by the fixture scripts into the build folder and reused afterwards.
// On a loaded machine the instruction count of the 1 GiB mixed scan is the steadier figure:
//   valgrind --tool=callgrind BUILD/bench/velmora_bench_scan --benchmark_filter='BM_DeepScan/0/1/'
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "disk/physical_disks.h"
#include "index/result_index.h"
#include "mft/ntfs_volume.h"
#include "scan/carved_names.h"
#include "scan/scan_job.h"
#include "util/crc32.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

const fs::path kFixtures = VELMORA_BENCH_FIXTURE_DIR;
const fs::path kSource = VELMORA_BENCH_SOURCE_DIR;

fs::path fixture(const char* env, const fs::path& fallback) {
  const char* v = std::getenv(env);
  return v ? fs::path(v) : fallback;
}

bool make(const std::string& cmd) {
  std::fprintf(stderr, "scan_bench: %s\n", cmd.c_str());
  return std::system(cmd.c_str()) == 0;
}

// Reads a file once so that the timed scans read it from the page cache. The buffer is static: a large heap
// block freed here would raise the allocator's thresholds and let the scans reuse memory that a program's
// first scan has to take fresh from the system.
void warm(const fs::path& file) {
  static char buf[1 << 20];
  std::ifstream in(file, std::ios::binary);
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
  }
}

const fs::path& many_files_dir() {
  static const fs::path dir = [] {
    fs::path d = fixture("VELMORA_MANY_FILES_DIR", kFixtures / "many-files");
    make("bash '" + (kSource / "tests/fixtures/make_many_files_ntfs.sh").string() + "' '" + d.string() + "'");
    return d;
  }();
  return dir;
}

// The mixed disk made by its script into the fixture folder `name` (or the folder `env` names), with the
// script's further arguments.
fs::path made_mixed(const char* env, const char* name, const std::string& more = "") {
  fs::path d = fixture(env, kFixtures / name);
  make("python3 '" + (kSource / "tests/fixtures/make_mixed_image.py").string() + "' mixed '" + d.string() +
       "'" + more);
  return d;
}

const fs::path& mixed_dir() {
  static const fs::path dir = made_mixed("VELMORA_MIXED_DIR", "mixed");
  return dir;
}

// The 4 GiB mixed disk: the same script and mix, four times the length (its zeros and random images are made
// too, but only the mixed one is scanned).
const fs::path& mixed_4g_dir() {
  static const fs::path dir = made_mixed("VELMORA_MIXED_4G_DIR", "mixed-4g", " --mib 4096");
  return dir;
}

void set_machine(const fs::path& description) { setenv("VELMORA_MACHINE", description.c_str(), 1); }

struct Timed {
  ScanStatus status;
  double seconds = 0;
  double cpu_seconds = 0;  // of the whole process: the scan thread and, in a deep scan, the reader's workers
  uint64_t page_faults = 0;  // first touches of fresh memory, costly on this kind of virtual machine
  uint64_t records = 0;
};

uint64_t process_minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_minflt);
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts the scan and waits for its thread: the time runs from the start request to the thread's end.
bool timed_scan(const ScanOptions& options, Timed& out, benchmark::State& state) {
  const double c0 = process_cpu_seconds();
  const uint64_t f0 = process_minor_faults();
  const auto t0 = std::chrono::steady_clock::now();
  auto job = start_scan_job(options);
  if (!job) {
    state.SkipWithError(fmt_core_error(job.error()).c_str());
    return false;
  }
  job->wait();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.cpu_seconds = process_cpu_seconds() - c0;
  out.page_faults = process_minor_faults() - f0;
  out.status = scan_status_snapshot(*job);
  out.records = index_record_count(*job->index());
  if (out.status.phase != ScanPhase::Completed) {
    state.SkipWithError(("scan ended " + out.status.current + " " + out.status.error.value_or("")).c_str());
    return false;
  }
  return true;
}

// The scans of one iteration each: the last one's figures, the fastest run and the CPU seconds of all.
struct Runs {
  Timed last;
  double best = 1e9;
  double cpu = 0;
};

// Runs and times a scan of `options` per iteration; false when one could not run (the state says why).
bool timed_runs(const ScanOptions& options, benchmark::State& state, Runs& r) {
  for (auto _ : state) {
    if (!timed_scan(options, r.last, state)) return false;
    state.SetIterationTime(r.last.seconds);
    r.best = std::min(r.best, r.last.seconds);
    r.cpu += r.last.cpu_seconds;
  }
  return true;
}

// A deep scan's figures over a disk of `bytes`: bytes per second (mean and best) and per CPU second, which a
// shared machine disturbs less, and the records it carved.
void deep_scan_counters(benchmark::State& state, uint64_t bytes, const Runs& r) {
  const double all = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["GB_per_cpu_s"] = all / r.cpu / 1e9;
  state.counters["best_GB_per_s"] = static_cast<double>(bytes) / r.best / 1e9;
  state.counters["carved"] = static_cast<double>(r.last.records);
}

// ---------------------------------------------------------------------------------------------------------

void BM_QuickScan100kFiles(benchmark::State& state) {
  const fs::path dir = many_files_dir();
  if (!fs::exists(dir / "machine.json"))
    return state.SkipWithError("no many-files volume (needs root and ntfs-3g)");
  set_machine(dir / "machine.json");
  warm(dir / "many.img");
  uint64_t record_count = 0;
  {
    auto source = open_disk_source(0);
    if (!source) return state.SkipWithError(fmt_core_error(source.error()).c_str());
    auto volume = open_ntfs_volume(*source, 0);
    if (!volume) return state.SkipWithError(fmt_core_error(volume.error()).c_str());
    record_count = volume->record_count;
  }
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  o.mode = ScanMode::Quick;
  Runs r;
  if (!timed_runs(o, state, r)) return;
  const Timed& t = r.last;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * record_count));
  state.counters["records_per_cpu_s"] =
      static_cast<double>(record_count) * static_cast<double>(state.iterations()) / r.cpu;
  state.counters["mft_records"] = static_cast<double>(record_count);
  state.counters["page_faults"] = static_cast<double>(t.page_faults);
  state.counters["files_found"] = static_cast<double>(t.status.files_found);
  state.counters["deleted_found"] = static_cast<double>(t.status.deleted_found);
  state.counters["best_records_per_s"] = static_cast<double>(record_count) / r.best;

  // One more scan, untimed, watched closely through its step texts: where its time goes.
  auto job = start_scan_job(o);
  if (!job) return;
  const auto t0 = std::chrono::steady_clock::now();
  double rebuild_at = 0, index_at = 0, done_at = 0;
  auto since = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  while (done_at == 0) {
    const ScanStatus s = scan_status_snapshot(*job);
    if (rebuild_at == 0 && s.current.rfind("重建 ", 0) == 0) rebuild_at = since();
    if (index_at == 0 && s.current.rfind("建立 ", 0) == 0) index_at = since();
    if (index_at != 0 && rebuild_at == 0) rebuild_at = index_at;  // the rebuild was too short to be seen
    if (!is_running_phase(s.phase) || s.current.rfind("$MFT 解析完成", 0) == 0) {
      done_at = since();
      if (rebuild_at == 0) rebuild_at = index_at = done_at;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  job->wait();
  state.counters["ms_table_read_parse"] = rebuild_at;
  state.counters["ms_path_rebuild"] = index_at - rebuild_at;
  state.counters["ms_records_and_index"] = done_at - index_at;
}

// The planted kinds that a row of the signature table describes (no text, CSV, HTML or Linux program).
bool carvable_kind(const std::string& name) {
  const std::string ext = fs::path(name).extension().string();
  return ext != ".txt" && ext != ".csv" && ext != ".html" && ext != ".elf";
}

// Disk 0: the mixed disk; 1: zeros; 2: random bytes.
double g_deep_mixed_bytes_per_s = 0;

void BM_DeepScan(benchmark::State& state) {
  const fs::path dir = mixed_dir();
  if (!fs::exists(dir / "machine.json")) return state.SkipWithError("no mixed disk images");
  set_machine(dir / "machine.json");
  const uint32_t disk = static_cast<uint32_t>(state.range(0));
  const char* images[] = {"mixed.img", "zeros.img", "random.img"};
  warm(dir / images[disk]);
  const uint64_t bytes = fs::file_size(dir / images[disk]);
  ScanOptions o;
  o.target = PhysicalTarget{disk};
  o.mode = ScanMode::Deep;
  o.chunk_size = static_cast<uint64_t>(state.range(1)) << 20;
  Runs r;
  if (!timed_runs(o, state, r)) return;
  const Timed& t = r.last;
  state.SetLabel(images[disk]);
  deep_scan_counters(state, bytes, r);
  state.counters["page_faults"] = static_cast<double>(t.page_faults);
  if (disk == 0) {
    if (state.range(1) == 1) g_deep_mixed_bytes_per_s = static_cast<double>(bytes) / r.best;
    // How many of the planted files were found at their exact start with at least their whole length.
    std::ifstream manifest(dir / "manifest.tsv");
    std::string name;
    uint64_t off = 0, len = 0, planted = 0;
    std::vector<std::pair<uint64_t, uint64_t>> wanted;
    while (manifest >> name >> off >> len) {
      ++planted;
      if (carvable_kind(name)) wanted.emplace_back(off, len);
    }
    auto job = start_scan_job(o);
    if (job) {
      job->wait();
      std::vector<std::pair<uint64_t, uint64_t>> found;
      for (const auto& e : entries_for_ids(*job->index(), [&] {
             std::vector<uint64_t> ids(index_record_count(*job->index()));
             for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
             return ids;
           }()))
        found.emplace_back(*e.data_offset, e.size);
      std::sort(found.begin(), found.end());
      uint64_t whole = 0;
      for (const auto& [o2, l] : wanted) {
        auto it = std::lower_bound(found.begin(), found.end(), std::make_pair(o2, uint64_t{0}));
        for (; it != found.end() && it->first == o2; ++it)
          if (it->second >= l) {
            ++whole;
            break;
          }
      }
      state.counters["planted_files"] = static_cast<double>(planted);
      state.counters["planted_carvable"] = static_cast<double>(wanted.size());
      state.counters["carvable_found_whole"] = static_cast<double>(whole);
    }
  }
}

// The deep scan of the 4 GiB mixed disk in the default chunk size: bytes per second (mean and best of the
// runs) and per CPU second, which a shared machine disturbs less.
void BM_DeepScanMixed4G(benchmark::State& state) {
  const fs::path dir = mixed_4g_dir();
  if (!fs::exists(dir / "machine.json")) return state.SkipWithError("no 4 GiB mixed disk image");
  set_machine(dir / "machine.json");
  warm(dir / "mixed.img");
  const uint64_t bytes = fs::file_size(dir / "mixed.img");
  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  Runs r;
  if (!timed_runs(o, state, r)) return;
  state.SetLabel("mixed-4g");
  deep_scan_counters(state, bytes, r);
}

// The folder PhotoRec writes its recovered files into: memory (/dev/shm), so that a figure is its search
// rather than the writing of its output.
fs::path photorec_work() {
  return fs::path(fs::exists("/dev/shm") ? "/dev/shm" : "/tmp") /
         ("velmora-photorec-" + std::to_string(getpid()));
}

// PhotoRec over the image into a fresh `work` folder, with the options of the comparison (no partition table,
// no corrupted files kept): how long it took and how many files it recovered; false when it failed.
bool run_photorec(const fs::path& img, const fs::path& work, double& seconds, uint64_t& recovered) {
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string cmd =
      "cd '" + work.string() + "' && photorec /log /d '" + (work / "out").string() + "' /cmd '" +
      img.string() +
      "' partition_none,options,paranoid_no,keep_corrupted_file_no,search >/dev/null 2>&1 </dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  recovered = 0;
  for (const auto& d : fs::directory_iterator(work))
    if (d.is_directory())
      for (const auto& f : fs::directory_iterator(d.path())) recovered += f.is_regular_file();
  return rc == 0;
}

// PhotoRec over the mixed disk.
void BM_PhotoRecMixed(benchmark::State& state) {
  const fs::path dir = mixed_dir();
  if (std::system("command -v photorec >/dev/null 2>&1") != 0)
    return state.SkipWithError("photorec is missing");
  const fs::path img = dir / "mixed.img";
  warm(img);
  const uint64_t bytes = fs::file_size(img);
  const fs::path work = photorec_work();
  double best = 1e9;
  uint64_t recovered = 0;
  for (auto _ : state) {
    double s = 0;
    if (!run_photorec(img, work, s, recovered)) return state.SkipWithError("photorec failed");
    state.SetIterationTime(s);
    best = std::min(best, s);
  }
  // The planted files PhotoRec gave back whole: it names each recovered file after its first sector.
  std::map<uint64_t, uint64_t> planted;  // offset -> length, kinds the signature table carves
  {
    std::ifstream manifest(dir / "manifest.tsv");
    std::string name;
    uint64_t off = 0, len = 0;
    while (manifest >> name >> off >> len)
      if (carvable_kind(name)) planted[off] = len;
  }
  uint64_t whole = 0;
  std::ifstream image(img, std::ios::binary);
  for (const auto& d : fs::directory_iterator(work)) {
    if (!d.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(d.path())) {
      const std::string n = f.path().filename().string();
      if (n.size() < 2 || n[0] != 'f' || !std::isdigit(static_cast<unsigned char>(n[1]))) continue;
      const uint64_t off = std::stoull(n.substr(1)) * 512;
      auto it = planted.find(off);
      if (it == planted.end() || f.file_size() < it->second) continue;
      std::string want(it->second, '\0'), got(it->second, '\0');
      image.seekg(static_cast<std::streamoff>(off));
      image.read(want.data(), static_cast<std::streamsize>(want.size()));
      std::ifstream in(f.path(), std::ios::binary);
      in.read(got.data(), static_cast<std::streamsize>(got.size()));
      if (want == got) {
        ++whole;
        planted.erase(it);
      }
    }
  }
  state.counters["carvable_found_whole"] = static_cast<double>(whole);
  fs::remove_all(work);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["recovered"] = static_cast<double>(recovered);
  state.counters["best_GB_per_s"] = static_cast<double>(bytes) / best / 1e9;
  if (g_deep_mixed_bytes_per_s > 0)
    state.counters["deep_scan_to_photorec_ratio"] =
        g_deep_mixed_bytes_per_s / (static_cast<double>(bytes) / best);
}

// Resident memory of the process: the index takes its blocks straight from page memory, which the heap's
// figures do not see.
uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// 1,000,000 carved records in the result index, as a deep scan leaves them: bytes per record by the index's
// own account, by the heap's and by the process's resident memory.
void BM_CarvedRecordMemory1M(benchmark::State& state) {
  constexpr uint64_t kHits = 1000000;
  const char* exts[] = {"jpg", "png", "pdf", "zip", "mp4", "mp3", "wav", "sqlite", "exe", "docx"};
  const FileCategory cats[] = {FileCategory::Image,   FileCategory::Image,    FileCategory::Document,
                               FileCategory::Archive, FileCategory::Video,    FileCategory::Audio,
                               FileCategory::Audio,   FileCategory::Database, FileCategory::Executable,
                               FileCategory::Document};
  for (auto _ : state) {
    malloc_trim(0);
    const size_t heap_before = mallinfo2().uordblks;
    const uint64_t resident_before = resident_bytes();
    auto index = make_result_index();
    std::vector<FileEntry> batch;
    batch.reserve(4096);
    for (uint64_t i = 0; i < kHits; ++i) {
      CarvedHit hit{exts[i % 10],
                    "",
                    SizeSource::Footer,
                    i * 69632 + (i % 3) * 512,
                    4096 + i % 100000,
                    92,
                    cats[i % 10],
                    true,
                    0};
      batch.push_back(carved_file_name(hit, 512));
      if (batch.size() >= 4096) {
        index_insert_batch(*index, std::move(batch));
        batch = {};
        batch.reserve(4096);
      }
    }
    index_insert_batch(*index, std::move(batch));
    const size_t heap_after = mallinfo2().uordblks;
    batch = {};
    state.counters["resident_bytes_per_record"] =
        (static_cast<double>(resident_bytes()) - static_cast<double>(resident_before)) / kHits;
    state.counters["index_bytes_per_record"] = static_cast<double>(index_memory_bytes(*index)) / kHits;
    state.counters["heap_bytes_per_record"] =
        (static_cast<double>(heap_after) - static_cast<double>(heap_before)) / kHits;
    state.counters["records"] = static_cast<double>(index_record_count(*index));
  }
}

// The deep scan of a 320 MiB disk of zeros whose sectors from 32 MiB on are unreadable for the band's length
// (0: a sound disk), in 1 MiB chunks: a long dead band must cost about what reading past it costs, not one
// read per sector. Figures: the time, and the sectors counted as not read.
void BM_DeepScanDeadBand(benchmark::State& state) {
  static const fs::path dir = [] {
    fs::path d = fixture("VELMORA_DEADBAND_DIR", kFixtures / "dead-band");
    fs::create_directories(d);
    // Sparse zeros, made once and kept with the other fixtures.
    if (!fs::exists(d / "disk.img") || fs::file_size(d / "disk.img") != (320ull << 20)) {
      std::ofstream(d / "disk.img", std::ios::binary).close();
      fs::resize_file(d / "disk.img", 320ull << 20);
    }
    return d;
  }();
  const uint64_t band = static_cast<uint64_t>(state.range(0)) << 20;
  const fs::path description = dir / ("machine-" + std::to_string(state.range(0)) + ".json");
  {
    std::ofstream m(description);
    m << "{\"disks\": [{\"image\": \"disk.img\"";
    if (band > 0)
      m << ", \"faults\": [{\"lba\": " << (32 << 11) << ", \"count\": " << band / 512 << ", \"code\": 23}]";
    m << "}]}";
  }
  set_machine(description);
  warm(dir / "disk.img");
  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  Runs r;
  if (!timed_runs(o, state, r)) return;
  state.counters["best_s"] = r.best;
  state.counters["unread_sectors"] = static_cast<double>(r.last.status.bad_sectors);
}

// The highest resident memory of the process while it lives, sampled every millisecond from its start.
class PeakResident {
 public:
  PeakResident()
      : peak_(resident_bytes()), sampler_([this] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), resident_bytes()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~PeakResident() { stop(); }
  uint64_t stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    peak_.store(std::max(peak_.load(), resident_bytes()));
    return peak_.load();
  }

 private:
  std::atomic<uint64_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// Disk 0: 64 MiB of random bytes; disk 1: the same with a 7-Zip start header whose CRC holds every 512 bytes
// of its first 512 KiB, each naming a next header of 16 MiB from 8 MiB on whose CRC does not hold. Made once
// into the fixture folder.
const fs::path& sevenzip_headers_dir() {
  static const fs::path dir = [] {
    fs::path d = fixture("VELMORA_SEVENZIP_HEADERS_DIR", kFixtures / "sevenzip-headers");
    fs::create_directories(d);
    constexpr size_t kDisk = size_t(64) << 20;
    std::vector<char> img(kDisk);
    uint64_t s = 0x7A37BCAF271C0004ull;
    for (size_t i = 0; i < kDisk; i += 8) {
      s ^= s << 13, s ^= s >> 7, s ^= s << 17;
      std::memcpy(img.data() + i, &s, 8);
    }
    const auto write = [&](const char* name) {
      if (fs::exists(d / name) && fs::file_size(d / name) == kDisk) return;
      std::ofstream(d / name, std::ios::binary).write(img.data(), std::streamsize(img.size()));
    };
    write("plain.img");
    for (size_t i = 0; i < 1024; ++i) {
      unsigned char h[32] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
      const uint64_t next_offset = (uint64_t(8) << 20) + i * 16384, next_size = uint64_t(16) << 20;
      std::memcpy(h + 12, &next_offset, 8);
      std::memcpy(h + 20, &next_size, 8);
      const uint32_t false_crc = 0x5EEDF00Du;  // random bytes hold it by a chance of one in 2^32
      std::memcpy(h + 28, &false_crc, 4);
      const uint32_t start_crc = crc32(std::as_bytes(std::span(h + 12, 20)));
      std::memcpy(h + 8, &start_crc, 4);
      std::memcpy(img.data() + i * 512, h, 32);
    }
    write("headers.img");
    std::ofstream(d / "machine.json")
        << "{\"disks\": [{\"image\": \"plain.img\"}, {\"image\": \"headers.img\"}]}";
    return d;
  }();
  return dir;
}

// The deep scan of the 7-Zip header disk (1) beside the same disk without the headers (0): the best time, the
// resident memory the scan added at its peak, and for disk 1 both as a multiple of disk 0's.
double g_sevenzip_plain_seconds = 0;
double g_sevenzip_plain_peak = 0;

void BM_DeepScanSevenZipHeaders(benchmark::State& state) {
  const fs::path& dir = sevenzip_headers_dir();
  set_machine(dir / "machine.json");
  const uint32_t disk = static_cast<uint32_t>(state.range(0));
  const char* images[] = {"plain.img", "headers.img"};
  warm(dir / images[disk]);
  ScanOptions o;
  o.target = PhysicalTarget{disk};
  o.mode = ScanMode::Deep;
  double best = 1e9, peak = 0;
  Timed t;
  for (auto _ : state) {
    malloc_trim(0);
    const uint64_t before = resident_bytes();
    PeakResident sampler;
    if (!timed_scan(o, t, state)) return;
    const uint64_t top = sampler.stop();
    peak = std::max(peak, static_cast<double>(top > before ? top - before : 0));
    state.SetIterationTime(t.seconds);
    best = std::min(best, t.seconds);
  }
  state.SetLabel(images[disk]);
  state.counters["best_s"] = best;
  state.counters["peak_added_MiB"] = peak / double(1 << 20);
  state.counters["carved"] = static_cast<double>(t.records);
  if (disk == 0) {
    g_sevenzip_plain_seconds = best;
    g_sevenzip_plain_peak = peak;
  } else if (g_sevenzip_plain_seconds > 0) {
    state.counters["time_multiple"] = best / g_sevenzip_plain_seconds;
    state.counters["peak_multiple"] = peak / std::max(g_sevenzip_plain_peak, 1.0);
  }
}

// The disk of real compressed files, made on first use.
const fs::path& compressed_dir() {
  static const fs::path dir = [] {
    fs::path d = fixture("VELMORA_COMPRESSED_DIR", kFixtures / "compressed");
    make("python3 '" + (kSource / "tests/fixtures/make_compressed_image.py").string() + "' '" + d.string() +
         "'");
    return d;
  }();
  return dir;
}

// What a deep scan lists where nothing is to be found beyond the files planted. Disk 0: the 1 GiB of random
// bytes beside the mixed disk, where PhotoRec over the same bytes sets the bar: no more than it lists, plus 3
// (`within_bar`). Disk 1: real compressed files back to back, where every record beyond the planted files
// found at their start is noise carved out of their data. Counters: the records listed, those of each
// extension (`ext_…`), the planted files and those found whole, the records at no planted start, and
// PhotoRec's files over the same disk.
void BM_DeepScanNoise(benchmark::State& state) {
  const bool random = state.range(0) == 0;
  const fs::path dir = random ? mixed_dir() : compressed_dir();
  const fs::path img = dir / (random ? "random.img" : "compressed.img");
  if (!fs::exists(img)) return state.SkipWithError("no image");
  set_machine(dir / "machine.json");
  warm(img);
  ScanOptions o;
  o.target = PhysicalTarget{random ? 2u : 0u};
  o.mode = ScanMode::Deep;
  Runs r;
  if (!timed_runs(o, state, r)) return;
  state.SetLabel(img.filename().string());
  deep_scan_counters(state, fs::file_size(img), r);
  std::map<uint64_t, uint64_t> planted;  // offset -> length
  {
    std::ifstream manifest(dir / "manifest.tsv");
    std::string name;
    uint64_t off = 0, len = 0;
    while (!random && manifest >> name >> off >> len)
      if (carvable_kind(name)) planted[off] = len;
  }
  auto job = start_scan_job(o);
  if (!job) return state.SkipWithError("scan failed");
  job->wait();
  std::vector<uint64_t> ids(index_record_count(*job->index()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::map<std::string, uint64_t> by_ext;
  uint64_t whole = 0, stray = 0;
  for (const auto& e : entries_for_ids(*job->index(), ids)) {
    ++by_ext[e.ext];
    const auto it = planted.find(*e.data_offset);
    if (it == planted.end())
      ++stray;
    else if (e.size >= it->second)
      ++whole;
  }
  state.counters["listed"] = static_cast<double>(ids.size());
  for (const auto& [ext, n] : by_ext) state.counters["ext_" + ext] = static_cast<double>(n);
  state.counters["planted"] = static_cast<double>(planted.size());
  state.counters["found_whole"] = static_cast<double>(whole);
  state.counters["not_planted"] = static_cast<double>(stray);
  if (std::system("command -v photorec >/dev/null 2>&1") == 0) {
    const fs::path work = photorec_work();
    double seconds = 0;
    uint64_t theirs = 0;
    if (run_photorec(img, work, seconds, theirs)) {
      state.counters["photorec_files"] = static_cast<double>(theirs);
      if (random) state.counters["within_bar"] = ids.size() <= theirs + 3 ? 1 : 0;
    }
    fs::remove_all(work);
  }
}

BENCHMARK(BM_QuickScan100kFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
// Arguments: the disk, the read chunk in MiB (1 is the default; 16 shows what longer buffers give back
// whole).
BENCHMARK(BM_DeepScan)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_DeepScanDeadBand)
    ->Arg(0)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_DeepScanSevenZipHeaders)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);
BENCHMARK(BM_DeepScanMixed4G)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PhotoRecMixed)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BM_DeepScanNoise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_CarvedRecordMemory1M)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
