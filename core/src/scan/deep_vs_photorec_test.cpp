// The deep scan against PhotoRec on a quick-formatted NTFS volume: real files written through ntfs-3g, the
// volume formatted again, then both carve the same image. A file counts as found when a carved file's bytes
// begin with the original's whole content. Needs root and photorec; skipped without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "index/result_index.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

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
    test::MachineScope machine(dir / "machine.json");
    ScanOptions o;
    o.target = PhysicalTarget{0};
    o.mode = ScanMode::Deep;
    auto job = start_scan_job(o);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    job->wait();
    const ScanStatus s = scan_status_snapshot(*job);
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
    std::vector<uint64_t> ids(index_record_count(*job->index()));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    for (const FileEntry& e : entries_for_ids(*job->index(), ids)) {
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

}  // namespace
}  // namespace velmora
