// Decoding system-compressed files from memory: 16 MiB of text, of a program (/bin/ls over and over) and of
// random bytes (every chunk stored as it is), compressed by wimlib under each of the four algorithms as
// Windows keeps them, then decoded chunk by chunk through WofDecoder into one buffer, as a restore does. The
// figure is plain bytes given per second; the stream is read from memory, so it is the decoder's own pace.
//
//   velmora_bench_wof [benchmark flags]

#include <benchmark/benchmark.h>
#include <wimlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ntfs/wof.h"
#include "util/le_bytes.h"

namespace {

using velmora::WofInfo;
constexpr size_t kBytes = size_t{16} << 20;
const WofInfo kInfos[] = {{velmora::kWofXpress4K, 4096},
                          {velmora::kWofLzx32K, 32768},
                          {velmora::kWofXpress8K, 8192},
                          {velmora::kWofXpress16K, 16384}};
const char* const kAlgorithmNames[] = {"xpress4k", "lzx", "xpress8k", "xpress16k"};
const char* const kContentNames[] = {"text", "program", "random"};

std::vector<std::byte> content(int kind) {
  std::string s;
  uint32_t seed = 57;
  if (kind == 0) {
    static const char* const words[] = {"cluster", "record", "volume", "sector", "table", "chunk", "restore"};
    while (s.size() < kBytes) {
      seed = seed * 1664525u + 1013904223u;
      s += words[(seed >> 16) % 7];
      s += (seed >> 8) % 5 == 0 ? "\n" : " ";
      s += std::to_string(seed % 1000);
    }
  } else if (kind == 1) {
    std::ifstream in("/bin/ls", std::ios::binary);
    const std::string ls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!ls.empty() && s.size() < kBytes) s += ls;
  } else {
    s.resize(kBytes);
    for (char& c : s) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
  }
  s.resize(kBytes);
  std::vector<std::byte> b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

// The WofCompressedData stream of `data`: the table of 4-byte chunk ends, then each chunk compressed or,
// where it did not shrink, stored.
std::vector<std::byte> pack(const WofInfo& info, const std::vector<std::byte>& data) {
  wimlib_compressor* c = nullptr;
  wimlib_create_compressor(
      info.algorithm == velmora::kWofLzx32K ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS,
      info.chunk_size, 0, &c);
  const size_t count = (data.size() + info.chunk_size - 1) / info.chunk_size;
  std::vector<std::byte> stream((count - 1) * 4);
  std::vector<std::byte> out(info.chunk_size);
  size_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * info.chunk_size, n = std::min<size_t>(info.chunk_size, data.size() - at);
    size_t got = wimlib_compress(data.data() + at, n, out.data(), n - 1, c);
    if (got == 0) {
      std::memcpy(out.data(), data.data() + at, n);
      got = n;
    }
    stream.insert(stream.end(), out.begin(), out.begin() + got);
    end += got;
    if (i + 1 < count) velmora::put_le32(stream, 4 * i, static_cast<uint32_t>(end));
  }
  wimlib_free_compressor(c);
  return stream;
}

void BM_WofDecode(benchmark::State& state) {
  const WofInfo info = kInfos[state.range(0)];
  const std::vector<std::byte> data = content(static_cast<int>(state.range(1)));
  const std::vector<std::byte> stream = pack(info, data);
  const velmora::WofStreamRead read = [&](uint64_t offset,
                                          std::span<std::byte> out) -> velmora::Result<void> {
    std::memcpy(out.data(), stream.data() + offset, out.size());
    return {};
  };
  std::vector<std::byte> plain(data.size());
  for (auto _ : state) {
    velmora::Result<velmora::WofDecoder> d =
        velmora::WofDecoder::open(info, data.size(), stream.size(), read);
    if (!d) {
      state.SkipWithError(d.error().display().c_str());
      return;
    }
    for (uint64_t i = 0; i < d->chunk_count(); ++i) {
      const std::span<std::byte> out(plain.data() + i * info.chunk_size, d->chunk_length(i));
      if (!d->decode_chunk(i, out)) {
        state.SkipWithError("a chunk did not decode");
        return;
      }
    }
    benchmark::DoNotOptimize(plain.data());
  }
  if (plain != data) state.SkipWithError("decoded bytes differ");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetLabel(std::string(kAlgorithmNames[state.range(0)]) + " " + kContentNames[state.range(1)] + ", " +
                 std::to_string(stream.size() * 100 / data.size()) + " % of the plain size stored");
}
BENCHMARK(BM_WofDecode)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
