// libFuzzer harness for the signature pass: one image carved as one buffer and as read buffers cut at random
// places, fed in a random order with some lost, must give the same hits (tests/support/carve_differential.h).
// Build and run by hand (the dictionary holds the table's headers and footers):
//   clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I core/src -I tests/support \
//     tests/fuzz/carve_pass_fuzz.cpp core/src/scan/carver.cpp core/src/scan/signatures.cpp -o /tmp/carve_fuzz
//     && \ /tmp/carve_fuzz -dict=tests/fuzz/carve_pass.dict -max_total_time=600 -max_len=49161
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
