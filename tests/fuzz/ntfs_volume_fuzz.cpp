// libFuzzer harness for a whole NTFS volume: a real ntfs-3g volume damaged by a few patched bytes (the boot
// sector, the table and its mirror lie in the first megabytes) is opened and its table read as the quick
// pass reads it: record 0 confirmed against the mirror, every record parsed, folder paths rebuilt, found
// files made. Nothing may read outside what came back, and what the pass reports must hold together.
//
// Input: patches of (offset: 3 bytes, little-endian, into the volume's first 16 MiB; length: 1 byte, 1 to 8;
// that many bytes), applied to a copy of the image and undone after the run.
//
// Build (the whole build then carries the sanitizers) and run on the NTFS fixture of a test build:
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//     -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF -DVELMORA_APPS=OFF
//   ninja -C build-fuzz velmora_fuzz_ntfs_volume
//   mkdir -p corpus && cp tests/fuzz/seeds/ntfs_volume/*.bin corpus/
//   VELMORA_FUZZ_IMAGE=build/fixtures/ntfs-basic/disk.img build-fuzz/tests/fuzz/velmora_fuzz_ntfs_volume \
//     -max_total_time=600 -max_len=256 corpus
// VELMORA_FUZZ_OFFSET gives the volume's byte offset on the image (1,048,576 by default, the fixture's
// partition). A finding becomes a case in core/src/scan/table_damage_test.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/physical_disks.h"
#include "mft/mft_paths.h"
#include "mft/ntfs_volume.h"

namespace {

std::filesystem::path g_dir;  // the copy of the image and its machine description, removed at the end
std::string g_image;
uint64_t g_offset = 1048576;

struct Patch {
  uint64_t at;
  std::vector<char> saved;
};

void write_at(int fd, uint64_t at, const char* bytes, size_t n) {
  if (::pwrite(fd, bytes, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* image = std::getenv("VELMORA_FUZZ_IMAGE");
  if (image == nullptr) {
    std::fprintf(stderr, "VELMORA_FUZZ_IMAGE must name an NTFS disk image\n");
    std::exit(1);
  }
  if (const char* offset = std::getenv("VELMORA_FUZZ_OFFSET")) g_offset = std::strtoull(offset, nullptr, 10);
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("velmora-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  g_dir = dir;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  g_image = (dir / "disk.img").string();
  fs::copy_file(image, g_image, fs::copy_options::overwrite_existing);
  const fs::path machine = dir / "machine.json";
  std::ofstream(machine) << R"({"disks": [{"image": ")" << g_image << R"("}], "volumes": []})";
  ::setenv("VELMORA_MACHINE", machine.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = ::open(g_image.c_str(), O_RDWR);
  if (fd < 0) std::abort();
  std::vector<Patch> patches;
  for (size_t i = 0; i + 4 <= size;) {
    const uint64_t at =
        g_offset + (data[i] | uint64_t{data[i + 1]} << 8 | uint64_t{data[i + 2]} << 16) % (16u << 20);
    const size_t n = std::min<size_t>(1 + data[i + 3] % 8, size - i - 4);
    i += 4;
    if (n == 0) break;
    Patch p{at, std::vector<char>(n)};
    if (::pread(fd, p.saved.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) break;
    write_at(fd, at, reinterpret_cast<const char*>(data + i), n);
    patches.push_back(std::move(p));
    i += n;
  }

  if (auto source = velmora::open_disk_source(0)) {
    if (auto volume = velmora::open_ntfs_volume(*source, g_offset)) {
      velmora::MftCollection c;
      c.geometry = {volume->starting_offset, volume->bytes_per_cluster, source->sector_size,
                    volume->cluster_count};
      velmora::MftFileRecord scratch;
      uint64_t handed = 0;
      for (uint64_t v = 0; v < volume->record_count; v += 1024) {
        const auto stats =
            velmora::for_each_mft_record(*volume, v, 1024, scratch, [&](velmora::MftFileRecord& r) {
              c.add(std::move(r));
              return true;
            });
        handed += stats.parsed;
      }
      // No record is found twice, and no more records than the table holds.
      if (handed > volume->record_count || c.processed != handed) __builtin_trap();
      c.resolve_extension_records();
      const velmora::FolderPaths paths = velmora::rebuild_mft_paths(c.directories);
      for (const auto& [number, folder] : c.directories)
        if (paths.at(number).units > velmora::kMaxFolderPathUnits) __builtin_trap();
      velmora::MftBatchTexts texts;
      for (const velmora::MftFoundFile& f : c.files) {
        const velmora::FileEntryRef e = velmora::mft_file_entry_ref(paths, f, texts);
        volatile size_t keep = e.directory.size() + e.name.size();
        (void)keep;
      }
      // A table that was not confirmed says why.
      if (!volume->table_check.confirmed() && velmora::table_check_notes(volume->table_check).empty())
        __builtin_trap();
    }
  }

  for (auto it = patches.rbegin(); it != patches.rend(); ++it)
    write_at(fd, it->at, it->saved.data(), it->saved.size());
  ::close(fd);
  return 0;
}
