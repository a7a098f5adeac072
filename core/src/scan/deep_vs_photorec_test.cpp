// The deep scan against PhotoRec on a quick-formatted NTFS volume: real files written through ntfs-3g, the
// volume formatted again, then both carve the same image. A file counts as found when a carved file's bytes
// begin with the original's whole content. Needs root and photorec; skipped without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/result_index.h"
#include "scan/deep_scan_test_util.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using scan_test::deep_scan_whole_disk;

bool begins_with(std::string_view bytes, std::string_view original) {
  return bytes.size() >= original.size() && std::memcmp(bytes.data(), original.data(), original.size()) == 0;
}

struct Original {
  std::string name;
  std::string bytes;
};

TEST(DeepScanVsPhotoRec, FindsAtLeastAsManyWholeFilesOnAQuickFormattedNtfsVolume) {
  if (std::system("command -v photorec >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "photorec is missing (testdisk)";
  const fs::path dir = test::fixture_dir() / "reformatted-ntfs";
  const std::string make = "python3 '" +
                           (test::source_dir() / "tests/fixtures/make_mixed_image.py").string() +
                           "' reformatted-ntfs '" + dir.string() + "' >/dev/null";
  if (std::system(make.c_str()) != 0)
    GTEST_SKIP()
        << "the volume could not be made (needs root, /dev/fuse, mkntfs, ntfs-3g and the file tools)";

  std::vector<Original> originals;
  for (const auto& e : fs::directory_iterator(dir / "originals"))
    originals.push_back({e.path().filename().string(), test::file_contents(e.path())});
  std::sort(originals.begin(), originals.end(),
            [](const Original& a, const Original& b) { return a.name < b.name; });
  ASSERT_GE(originals.size(), 20u);
  const std::string image = test::file_contents(dir / "disk.img");
  ASSERT_FALSE(image.empty());

  // The deep scan of the whole disk, with the default chunk size.
  std::set<std::string> ours;
  {
    std::vector<FileEntry> found;
    ASSERT_NO_FATAL_FAILURE(deep_scan_whole_disk(dir / "machine.json", found));
    for (const FileEntry& e : found) {
      ASSERT_TRUE(e.data_offset.has_value());
      if (*e.data_offset >= image.size()) continue;
      const std::string_view carved(image.data() + *e.data_offset,
                                    std::min<uint64_t>(e.size, image.size() - *e.data_offset));
      for (const Original& f : originals)
        if (begins_with(carved, f.bytes)) ours.insert(f.name);
    }
  }

  // PhotoRec over the same image, as its users run it from a script.
  std::set<std::string> theirs;
  {
    test::TempDir work;
    const std::string cmd =
        "cd '" + work.path().string() + "' && photorec /log /d '" + (work / "out").string() + "' /cmd '" +
        (dir / "disk.img").string() +
        "' partition_none,options,paranoid_no,keep_corrupted_file_no,search >/dev/null 2>&1 "
        "</dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const auto& d : fs::directory_iterator(work.path())) {
      if (!d.is_directory()) continue;
      for (const auto& r : fs::directory_iterator(d.path())) {
        const std::string bytes = test::file_contents(r.path());
        for (const Original& f : originals)
          if (begins_with(bytes, f.bytes)) theirs.insert(f.name);
      }
    }
  }

  std::string table;
  for (const Original& f : originals)
    table += f.name + "  deep scan " + (ours.count(f.name) ? "yes" : "no ") + "  photorec " +
             (theirs.count(f.name) ? "yes" : "no") + "\n";
  std::printf("whole files found of %zu: deep scan %zu, PhotoRec %zu\n", originals.size(), ours.size(),
              theirs.size());
  EXPECT_GE(ours.size(), theirs.size()) << table;
  // The volume's files lie whole in its clusters: a working carver finds most of them.
  EXPECT_GE(ours.size() * 4, originals.size() * 3) << table;
}

// Per format, on a quick-formatted volume of a few hundred real files of the signature table's formats: the
// files each tool gives back whole (the very bytes of an original, so the very SHA-256), and the bytes our
// records add up to against the volume's used size. The counts are printed for every format; ours must be at
// least PhotoRec's for each, and the records may add up to no more than twice the used size.

// Which samples `bytes` is exactly: the samples are looked up by length, then compared.
void mark_whole(const std::multimap<uint64_t, size_t>& by_size, const std::vector<test::CarveSample>& samples,
                std::string_view bytes, std::vector<bool>& whole) {
  auto [lo, hi] = by_size.equal_range(bytes.size());
  for (auto it = lo; it != hi; ++it)
    if (!whole[it->second] && std::memcmp(samples[it->second].bytes.data(), bytes.data(), bytes.size()) == 0)
      whole[it->second] = true;
}

TEST(DeepScanVsPhotoRec, RestoresAtLeastAsManyFilesWholeAsPhotoRecPerFormat) {
  if (std::system("command -v photorec >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "photorec is missing (testdisk)";
  const fs::path dir = test::fixture_dir() / "carve-volume";
  const std::vector<test::CarveSample> samples = test::carve_samples(dir, "--count 8 --ntfs-volume 192", 600);
  if (samples.empty())
    GTEST_SKIP()
        << "the volume could not be made (needs root, /dev/fuse, mkntfs, ntfs-3g and the file tools)";
  std::multimap<uint64_t, size_t> by_size;
  for (size_t i = 0; i < samples.size(); ++i) by_size.emplace(samples[i].bytes.size(), i);
  ASSERT_GE(samples.size(), 200u);
  const std::string image = test::file_contents(dir / "disk.img");
  ASSERT_FALSE(image.empty());
  uint64_t used = 0;
  std::ifstream(dir / "used_bytes") >> used;
  ASSERT_GT(used, 0u);

  std::vector<bool> ours(samples.size()), theirs(samples.size());
  uint64_t record_bytes = 0, records = 0;
  {
    std::vector<FileEntry> found;
    ASSERT_NO_FATAL_FAILURE(deep_scan_whole_disk(dir / "machine.json", found));
    records = found.size();
    for (const FileEntry& e : found) {
      ASSERT_TRUE(e.data_offset.has_value());
      record_bytes += e.size;
      if (*e.data_offset >= image.size() || e.size > image.size() - *e.data_offset) continue;
      mark_whole(by_size, samples, std::string_view(image.data() + *e.data_offset, e.size), ours);
    }
  }

  // PhotoRec over the same image with its default options, as a new user runs it (its paranoid check cuts
  // each file to its own end); its run is bounded, so that a stuck run fails here instead of holding the
  // suite.
  {
    test::TempDir work;
    const std::string cmd = "cd '" + work.path().string() + "' && timeout 300 photorec /log /d '" +
                            (work / "out").string() + "' /cmd '" + (dir / "disk.img").string() +
                            "' partition_none,search >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const auto& d : fs::directory_iterator(work.path())) {
      if (!d.is_directory()) continue;
      for (const auto& r : fs::directory_iterator(d.path()))
        if (r.is_regular_file()) mark_whole(by_size, samples, test::file_contents(r.path()), theirs);
    }
  }

  std::map<std::string, std::array<int, 3>> counts;  // format -> samples, ours, PhotoRec's
  for (size_t i = 0; i < samples.size(); ++i) {
    auto& c = counts[samples[i].format];
    ++c[0];
    c[1] += ours[i];
    c[2] += theirs[i];
  }
  std::string table = "format  files  deep scan  photorec\n";
  for (const auto& [format, c] : counts) {
    char line[96];
    std::snprintf(line, sizeof line, "%-7s %5d  %9d  %8d\n", format.c_str(), c[0], c[1], c[2]);
    table += line;
  }
  std::printf(
      "%swhole files: deep scan %zu, PhotoRec %zu of %zu; %llu records of %llu bytes, the volume "
      "used %llu bytes\n",
      table.c_str(), static_cast<size_t>(std::count(ours.begin(), ours.end(), true)),
      static_cast<size_t>(std::count(theirs.begin(), theirs.end(), true)), samples.size(),
      static_cast<unsigned long long>(records), static_cast<unsigned long long>(record_bytes),
      static_cast<unsigned long long>(used));
  for (const auto& [format, c] : counts) EXPECT_GE(c[1], c[2]) << format << "\n" << table;
  EXPECT_LE(record_bytes, 2 * used) << table;
}

}  // namespace
}  // namespace velmora
