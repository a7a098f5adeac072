// The deep scan's completion-queue reader over a 1 GiB image file that sits in the page cache, next to
// what `cat FILE > /dev/null` reaches on the same file in the same run. The reader should reach at least
// half of cat's speed: anything slower means the reader, not the disk, bounds the deep scan.
//
//   velmora_bench_reader [--image=/tmp/velmora-bench-1g.img] [benchmark flags]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/device_read.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kImageBytes = uint64_t{1} << 30;
constexpr uint64_t kChunk = uint64_t{1} << 20;  // the scan's default read chunk

std::string g_image = "/tmp/velmora-bench-1g.img";
double g_cat_gbps = 0;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Fills the image with bytes that are not all zero, so no layer can take a shortcut for holes.
bool ensure_image() {
  std::error_code ec;
  if (fs::exists(g_image, ec) && fs::file_size(g_image, ec) == kImageBytes) return true;
  std::fprintf(stderr, "creating %s (1 GiB)...\n", g_image.c_str());
  std::ofstream out(g_image, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kChunk / 8);
  for (uint64_t off = 0; off < kImageBytes; off += kChunk) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = (off + i * 8) * 0x9E3779B97F4A7C15ull;
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kChunk));
  }
  return static_cast<bool>(out);
}

std::string write_machine() {
  const std::string path = g_image + ".machine.json";
  std::ofstream out(path, std::ios::trunc);
  out << R"({ "disks": [ { "image": ")" << g_image
      << R"(", "model": "Bench Disk", "logical_sector": 512, "physical_sector": 4096 } ], "volumes": [] })";
  return path;
}

// Wall-clock seconds of one `cat FILE > /dev/null`.
double time_cat() {
  const std::string cmd = "cat " + shell_quote(g_image) + " > /dev/null";
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  if (rc != 0) return 0;
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_Cat(benchmark::State& state) {
  for (auto _ : state) {
    const double s = time_cat();
    if (s <= 0) {
      state.SkipWithError("cat failed");
      return;
    }
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kImageBytes) / 1e9,
                                              benchmark::Counter::kIsRate);
}

void BM_IocpReader(benchmark::State& state) {
  uint64_t total = 0;
  for (auto _ : state) {
    // A device handle belongs to one completion port for its whole life, so each pass opens its own.
    auto device = velmora::open_raw_overlapped(0);
    if (!device) {
      state.SkipWithError(device.error().display().c_str());
      return;
    }
    auto reader = velmora::create_iocp_reader(*device, 0, kImageBytes, kChunk, 512);
    if (!reader) {
      state.SkipWithError(reader.error().display().c_str());
      return;
    }
    uint64_t got = 0;
    for (;;) {
      auto chunk = reader->next_chunk();
      if (!chunk) {
        state.SkipWithError(chunk.error().display().c_str());
        return;
      }
      if (!*chunk) break;
      got += (*chunk)->chunk_data.size();
      benchmark::DoNotOptimize((*chunk)->chunk_data.data());
    }
    if (got != kImageBytes) {
      state.SkipWithError("the reader delivered a different byte count than the image holds");
      return;
    }
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  // Decimal GB/s, the unit of the cat figure printed before the table.
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(total) / 1e9, benchmark::Counter::kIsRate);
  if (g_cat_gbps > 0) state.counters["cat_GB/s"] = g_cat_gbps;
}

BENCHMARK(BM_Cat)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IocpReader)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--image=", 0) == 0)
      g_image = a.substr(8);
    else
      args.push_back(argv[i]);
  }
  if (!ensure_image()) {
    std::fprintf(stderr, "cannot create %s\n", g_image.c_str());
    return 1;
  }
  setenv("VELMORA_MACHINE", write_machine().c_str(), 1);

  // One read brings the file into the page cache; the best of three runs is cat's figure.
  time_cat();
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = time_cat();
    if (s > 0 && (best == 0 || s < best)) best = s;
  }
  if (best > 0) g_cat_gbps = static_cast<double>(kImageBytes) / best / 1e9;
  std::printf("cat %s > /dev/null: %.2f GB/s (best of 3, page cache)\n", g_image.c_str(), g_cat_gbps);

  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
