// Throughput of the signature carver over a 1 GiB in-memory disk image of mixed content and over chains of
// tagged MPEG audio frames, and the memory that carved records take.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "scan/carved_names.h"
#include "scan/carver.h"

namespace fs = std::filesystem;

// Counts the bytes the program allocates, for the memory-per-record figure.
static std::atomic<uint64_t> g_allocated{0};
static std::atomic<bool> g_counting{false};

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora {
namespace {

using namespace std::string_literals;

constexpr uint64_t kImageSize = 1ull << 30;
constexpr uint64_t kChunk = 1ull << 20;

struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

void fill_random(std::vector<std::byte>& out, size_t at, size_t n, Rng& rng) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t v = rng.next();
    std::memcpy(out.data() + at + i, &v, 8);
  }
  for (; i < n; ++i) out[at + i] = std::byte(rng.next());
}

void put(std::vector<std::byte>& out, size_t at, std::string_view bytes) {
  if (at + bytes.size() <= out.size()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

void fill_text(std::vector<std::byte>& out, size_t at, size_t n, Rng& rng) {
  static const char* words[] = {"the ",
                                "file ",
                                "recovery ",
                                "of ",
                                "data ",
                                "disk ",
                                "sector ",
                                "and ",
                                "Velmora ",
                                "report ",
                                "<div class=\"row\">",
                                "</div>\n",
                                "int main() {\n",
                                "return 0;\n",
                                "{\"id\": 12, ",
                                "\"name\": \"x\"}, ",
                                "Lorem ",
                                "ipsum ",
                                "dolor ",
                                "sit ",
                                "amet, ",
                                "2024-05-01 ",
                                "ERROR ",
                                "INFO ",
                                "\r\n"};
  size_t i = 0;
  while (i < n) {
    const char* w = words[rng.next() % (sizeof(words) / sizeof(words[0]))];
    const size_t l = std::min(std::strlen(w), n - i);
    std::memcpy(out.data() + at + i, w, l);
    i += l;
  }
}

// Real files made by the fixture script, when the build has made them; they are tiled through the image.
std::vector<std::vector<std::byte>> load_fixture_files() {
  std::vector<std::vector<std::byte>> files;
  const char* env = std::getenv("VELMORA_CARVE_FIXTURES");
  const fs::path dir = env ? fs::path(env) : fs::path(VELMORA_BENCH_FIXTURE_DIR) / "carve" / "files";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> b(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    if (!b.empty()) files.push_back(std::move(b));
  }
  return files;
}

// Synthetic stand-ins with the real headers and footers, used when no fixture files exist.
std::vector<std::vector<std::byte>> synthetic_files(Rng& rng) {
  using namespace std::string_view_literals;
  const std::string_view heads[] = {"\xFF\xD8\xFF\xE0\x00\x10JFIF"sv,
                                    "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"sv,
                                    "%PDF-1.7\n"sv,
                                    "PK\x03\x04\x14\x00\x06\x00"sv,
                                    "\x00\x00\x00\x18"
                                    "ftypisom"sv,
                                    "ID3\x04\x00"sv,
                                    "RIFF\x00\x00\x10\x00WAVEfmt "sv,
                                    "SQLite format 3\x00\x10\x00"sv,
                                    "MZ\x90\x00"sv};
  const std::string_view tails[] = {"\xFF\xD9"sv, "IEND\xAE\x42\x60\x82"sv,
                                    "%%EOF\n"sv,  "PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv,
                                    ""sv,         ""sv,
                                    ""sv,         ""sv,
                                    ""sv};
  std::vector<std::vector<std::byte>> files;
  for (size_t i = 0; i < std::size(heads); ++i) {
    std::vector<std::byte> f(64 * 1024 + rng.next() % (512 * 1024));
    fill_random(f, 0, f.size(), rng);
    put(f, 0, heads[i]);
    if (!tails[i].empty()) put(f, f.size() - tails[i].size(), tails[i]);
    files.push_back(std::move(f));
  }
  return files;
}

// A disk image of files, text, zero runs and random runs, each stretch starting on a 512-byte boundary.
// The share of each is reported by the benchmark.
const std::vector<std::byte>& mixed_image() {
  static const std::vector<std::byte> image = [] {
    Rng rng;
    std::vector<std::byte> img(kImageSize);
    auto files = load_fixture_files();
    if (files.empty()) files = synthetic_files(rng);
    size_t at = 0;
    size_t turn = 0;
    while (at < img.size()) {
      size_t n = 0;
      // About 60% files, 15% zeros, 15% random bytes (free space of a used disk) and 10% text.
      const size_t pick = turn++ % 20;
      if (pick < 17) {
        const auto& f = files[rng.next() % files.size()];
        n = std::min(f.size(), img.size() - at);
        std::memcpy(img.data() + at, f.data(), n);
      } else if (pick == 17) {
        n = std::min<size_t>(64 * 1024 + rng.next() % (768 * 1024), img.size() - at);  // zeros
      } else if (pick == 18) {
        n = std::min<size_t>(64 * 1024 + rng.next() % (768 * 1024), img.size() - at);
        fill_random(img, at, n, rng);
      } else {
        n = std::min<size_t>(16 * 1024 + rng.next() % (512 * 1024), img.size() - at);
        fill_text(img, at, n, rng);
      }
      at += (n + 511) / 512 * 512;
    }
    return img;
  }();
  return image;
}

const std::vector<std::byte>& uniform_image(bool zeros) {
  static const std::vector<std::byte> z(kImageSize);
  static const std::vector<std::byte> r = [] {
    Rng rng;
    std::vector<std::byte> v(kImageSize);
    fill_random(v, 0, v.size(), rng);
    return v;
  }();
  return zeros ? z : r;
}

void carve_image(benchmark::State& state, const std::vector<std::byte>& img) {
  uint64_t hits = 0;
  for (auto _ : state) {
    auto m = build_signature_matcher(512, {});
    hits = 0;
    for (uint64_t off = 0; off < img.size(); off += kChunk) {
      auto h = carve_pass(m, off, std::span<const std::byte>(img.data() + off, kChunk));
      hits += h.size();
      benchmark::DoNotOptimize(h.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * img.size()));
  state.counters["hits"] = double(hits);
}

// MPEG audio frames whose payloads each end in an empty ID3 tag: every tag is a file start whose frame walk
// runs through the rest of the chain. Argument 0: 64 MiB of 128 kbit/s frames (417 bytes); 1: 4 MiB of the
// shortest frames (24 bytes), one file start every 24 bytes.
const std::vector<std::byte>& tagged_frames_image(bool shortest) {
  static std::vector<std::byte> images[2];
  auto& img = images[shortest];
  if (img.empty()) {
    using namespace std::string_view_literals;
    const std::string_view header = shortest ? "\xFF\xF3\x14\x00"sv : "\xFF\xFB\x90\x00"sv;
    const size_t frame = shortest ? 24 : 417;
    img.resize(shortest ? 4 * kChunk : 64 * kChunk);
    for (size_t at = 0; at + frame <= img.size(); at += frame) {
      put(img, at, header);
      put(img, at + frame - 10, "ID3\x03\x00\x00\x00\x00\x00\x00"sv);
    }
  }
  return img;
}

// ZIP archives of 250 one-byte entries, back to back, 64 MiB of them: every local header is a file start and
// each 1 MiB buffer holds some fifty end records, of which a start's own is looked up.
const std::vector<std::byte>& zip_entries_image() {
  static std::vector<std::byte> img;
  if (img.empty()) {
    auto le = [](uint32_t v, size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += char(v >> (8 * i));
      return s;
    };
    constexpr uint32_t kEntries = 250;
    std::string archive;
    for (uint32_t i = 0; i < kEntries; ++i)
      archive += "PK\x03\x04\x0A\x00\x00\x00\x00\x00"s + std::string(8, '\x01') + le(1, 4) + le(1, 4) +
                 le(1, 2) + le(0, 2) + "e" + "x";
    const auto cd_off = uint32_t(archive.size());
    for (uint32_t i = 0; i < kEntries; ++i)
      archive += "PK\x01\x02\x0A\x00\x0A\x00"s + std::string(12, '\0') + le(1, 4) + le(1, 4) + le(1, 2) +
                 std::string(12, '\0') + le(32 * i, 4) + "e";
    const auto cd_size = uint32_t(archive.size() - cd_off);
    archive += "PK\x05\x06"s + le(0, 4) + le(kEntries, 2) + le(kEntries, 2) + le(cd_size, 4) + le(cd_off, 4) +
               le(0, 2);
    img.resize(64 * kChunk);
    for (size_t at = 0; at + archive.size() <= img.size(); at += archive.size() + 7) put(img, at, archive);
  }
  return img;
}

void BM_CarveMixed(benchmark::State& state) { carve_image(state, mixed_image()); }
void BM_CarveZipEntries(benchmark::State& state) { carve_image(state, zip_entries_image()); }
void BM_CarveMp3TaggedFrames(benchmark::State& state) {
  carve_image(state, tagged_frames_image(state.range(0) != 0));
}
void BM_CarveZeros(benchmark::State& state) { carve_image(state, uniform_image(true)); }
void BM_CarveRandom(benchmark::State& state) { carve_image(state, uniform_image(false)); }

// Memory of 1,000,000 carved records (the records and the texts they own), as the deep pass holds them.
void BM_CarvedRecordMemory(benchmark::State& state) {
  constexpr size_t kHits = 1000000;
  double per_record = 0;
  for (auto _ : state) {
    CarvedHit hit{"jpg", "JPEG 影像", SizeSource::Footer, 0, 4096, 100, FileCategory::Image, true, 0};
    g_allocated = 0;
    g_counting = true;
    std::vector<FileEntry> records;
    records.reserve(kHits);
    for (size_t i = 0; i < kHits; ++i) {
      hit.start = uint64_t(i) * 4096 * 17;
      records.push_back(carved_file_name(hit, 512));
    }
    g_counting = false;
    per_record = double(g_allocated.load()) / double(kHits);
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["bytes_per_record"] = per_record;
  state.counters["sizeof_FileEntry"] = double(sizeof(FileEntry));
  state.counters["sizeof_CarvedHit"] = double(sizeof(CarvedHit));
}

BENCHMARK(BM_CarveMixed)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CarveZeros)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CarveRandom)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CarveZipEntries)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CarveMp3TaggedFrames)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_CarvedRecordMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
