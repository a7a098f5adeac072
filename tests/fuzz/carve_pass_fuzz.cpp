// libFuzzer harness for the signature pass: one image carved as one buffer and as read buffers cut at random
// places, fed in a random order with some lost, must give the same hits (tests/support/carve_differential.h).
// Build (the whole build then carries the sanitizers) and run; the dictionary holds the table's headers and
// footers:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_APPS=OFF
//   ninja -C build-fuzz velmora_fuzz_carve_pass
//   build-fuzz/tests/fuzz/velmora_fuzz_carve_pass -dict=tests/fuzz/carve_pass.dict -max_total_time=600 \
//     -max_len=49161
// A disagreement it finds becomes a case in core/src/scan/carver_test.cpp.
#include <cstdio>
#include <cstdlib>

#include "carve_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto c = velmora::test::decode_carve_case(data, size);
  const std::string diff = velmora::test::check_carve_case(c);
  if (!diff.empty()) {
    std::fprintf(stderr, "carve pass disagrees: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
