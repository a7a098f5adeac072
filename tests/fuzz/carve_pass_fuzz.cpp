// libFuzzer harness for the signature pass: one image carved as one buffer and as read buffers cut at random
// places, fed in a random order with some lost, must give the same hits (tests/support/carve_differential.h).
// Built optimised in a folder of its own with clang, where the whole build carries the sanitizers; the
// dictionary holds the table's headers and footers, and the inputs of tests/fixtures/carve-order make the
// first corpus:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF \
//     -DVELMORA_APPS=OFF
//   ninja -C build-fuzz velmora_fuzz_carve_pass
//   mkdir -p corpus && cp tests/fixtures/carve-order/*.bin corpus/
//   build-fuzz/tests/fuzz/velmora_fuzz_carve_pass -dict=tests/fuzz/carve_pass.dict -max_len=49161 \
//     -max_total_time=600 -fork=2 -ignore_crashes=1 corpus
// An input it stops on (crash-* in the folder it runs in) goes into tests/fixtures/carve-order, whose inputs
// CarvePass.FuzzerInputsAgreeWithOneBuffer runs.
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
