// libFuzzer harness for the NTFS parsers: boot sector, record (fix-ups and attribute walk), the stream length
// taken from a record, attribute list and run list.
// Build (the whole build then carries the sanitizers) and run:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_APPS=OFF
//   ninja -C build-fuzz velmora_fuzz_ntfs_record
//   mkdir -p corpus && cp tests/fuzz/seeds/ntfs_record/*.bin corpus/
//   build-fuzz/tests/fuzz/velmora_fuzz_ntfs_record -max_total_time=300 -max_len=4097 corpus
// A crash it finds becomes a case in core/src/ntfs/ntfs_record_test.cpp.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/ntfs_boot.h"
#include "ntfs/ntfs_record.h"
#include "ntfs/ntfs_runs.h"
#include "util/le_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the geometry a damaged boot sector could give: the cluster size (512 bytes to
  // 2 MiB, the largest NTFS formats) and the volume's clusters. The fix-up stride is 512 bytes whatever the
  // geometry.
  const uint32_t cluster = uint32_t{512} << (data[0] % 13);
  const uint64_t clusters = uint64_t{data[0]} << 20;
  std::vector<std::byte> bytes(size - 1);
  for (size_t i = 1; i < size; ++i) bytes[i - 1] = static_cast<std::byte>(data[i]);

  std::vector<std::byte> record = bytes;
  // Taken as the record of the place its header names, so that the parse goes past the number check.
  auto r = velmora::parse_mft_record(record, velmora::le32(record, 44));
  if (r) {
    volatile size_t keep = r->name.size() + r->runs.size();
    (void)keep;
    // The length given back never exceeds the stated size, and falls short of it only for a damaged stream.
    const velmora::StreamExtent extent = velmora::stream_extent(*r, r->runs, cluster, clusters);
    if (extent.length > r->size || (!extent.damaged && extent.length != r->size)) __builtin_trap();
  }
  auto pieces = velmora::parse_attribute_list(bytes);
  volatile size_t n = pieces.size();
  (void)n;
  auto runs = velmora::decode_data_runs(bytes);
  auto kept = velmora::runs_within_volume(runs, clusters);
  volatile uint64_t total = velmora::run_clusters(kept);
  (void)total;
  auto boot = velmora::parse_boot_sector(bytes, uint64_t{data[0]} << 40);
  if (boot) {
    volatile uint64_t at = boot->mft_offset();
    (void)at;
  }
  return 0;
}
