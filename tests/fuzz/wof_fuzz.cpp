// libFuzzer harness for system-compressed files: the reparse point and the WofCompressedData stream, its
// chunk table and every chunk decoded through wimlib.
// Build (the whole build then carries the sanitizers) and run:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_APPS=OFF
//   ninja -C build-fuzz velmora_fuzz_wof
//   mkdir -p corpus && cp tests/fuzz/seeds/wof/*.bin corpus/
//   build-fuzz/tests/fuzz/velmora_fuzz_wof -max_total_time=300 -max_len=65536 corpus
// A crash it finds becomes a case in core/src/ntfs/wof_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfs/wof.h"
#include "util/le_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // Byte 0: the algorithm in its low two bits, a file over 4 GiB with bit 2, the stream's odd sectors
  // unreadable with bit 3; bytes 1-4 the file's size (its low 32 bits); the rest the stream. The whole input
  // is also taken for a reparse point.
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  (void)velmora::parse_wof_reparse(input);
  const uint32_t algorithm = data[0] & 3;
  const uint32_t chunk = algorithm == 1 ? 32768 : 4096u << (algorithm == 0 ? 0 : algorithm - 1);
  const uint64_t file_size = velmora::le32(input, 1) + ((data[0] & 4) ? uint64_t{1} << 32 : 0);
  const std::span<const std::byte> stream = input.subspan(5);
  const bool odd_unreadable = (data[0] & 8) != 0;
  const velmora::WofStreamRead read = [&](uint64_t offset,
                                          std::span<std::byte> out) -> velmora::Result<void> {
    if (offset > stream.size() || out.size() > stream.size() - offset)
      return velmora::fail(velmora::CoreError::bad_sector(offset / 512, 23));
    if (odd_unreadable && !out.empty() &&
        (offset / 512 != (offset + out.size() - 1) / 512 || (offset / 512) % 2 == 1))
      return velmora::fail(velmora::CoreError::bad_sector(offset / 512 | 1, 23));
    std::memcpy(out.data(), stream.data() + offset, out.size());
    return {};
  };
  velmora::Result<velmora::WofDecoder> d =
      velmora::WofDecoder::open({algorithm, chunk}, file_size, stream.size(), read);
  if (!d) return 0;
  std::vector<std::byte> out(chunk);
  // Every chunk whose stored bytes the stream holds; past those, each fails without reading.
  for (uint64_t i = 0; i < d->chunk_count() && i < stream.size() + 1; ++i) {
    const uint64_t n = d->chunk_length(i);
    if (n == 0 || n > chunk) __builtin_trap();
    (void)d->decode_chunk(i, std::span(out).first(n));
  }
  return 0;
}
