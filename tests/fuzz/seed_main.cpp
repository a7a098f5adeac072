// A plain main for a fuzz harness, for builds without libFuzzer (gcc, the sanitized test build): it runs the
// harness once over every file of the folders it is given, in name order, so that the inputs a campaign
// started from or stopped on are run again by every build. A harness that aborts, or a sanitizer that stops
// the program, fails the run; so does a folder that holds no input, which would otherwise pass unseen.
//   velmora_seeds_<harness> FOLDER...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (int a = 1; a < argc; ++a) {
    std::error_code ec;
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& e : fs::directory_iterator(argv[a], ec))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.' && e.path().extension() != ".md")
        inputs.push_back(e.path());
    if (ec || inputs.empty()) {
      std::fprintf(stderr, "%s: no inputs in %s%s%s\n", argv[0], argv[a], ec ? ": " : "",
                   ec ? ec.message().c_str() : "");
      return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& p : inputs) {
      const size_t size = size_t(fs::file_size(p, ec));
      // A block of the input's own size, as libFuzzer gives, so that a read past its end is seen.
      std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
      std::ifstream in(p, std::ios::binary);
      if (ec || !in.read(reinterpret_cast<char*>(input.get()), std::streamsize(size))) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], p.c_str());
        return 1;
      }
      std::fprintf(stderr, "-- %s (%zu bytes)\n", p.c_str(), size);
      LLVMFuzzerTestOneInput(input.get(), size);
    }
    std::fprintf(stderr, "%zu inputs of %s run\n", inputs.size(), argv[a]);
  }
  return 0;
}
