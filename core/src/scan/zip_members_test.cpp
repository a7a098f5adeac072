// A ZIP archive on a real NTFS volume, deep-scanned: its own local headers, which its central directory names
// as its members, are the archive's contents and no files of their own; a picture stored in it is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "index/result_index.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(ZipMembers, ADeepScanGivesOneRecordForAnArchiveAndNoneForItsMembers) {
  for (const char* tool : {"mkntfs", "ntfs-3g", "zip"})
    if (!test::have_tool(tool)) GTEST_SKIP() << tool << " is missing";
  const char* convert = nullptr;
  for (const char* c : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"})
    if (fs::exists(c)) convert = c;
  if (!convert) GTEST_SKIP() << "ImageMagick is missing";
  test::TempDir dir;
  const fs::path stage = dir / "stage";
  fs::create_directories(stage);
  for (int i = 0; i < 4; ++i) {
    std::ofstream f(stage / ("part " + std::to_string(i) + ".txt"));
    for (int line = 0; line < 200 + 50 * i; ++line)
      f << "member " << i << " line " << line << " of the archive\n";
  }
  const fs::path image = dir / "disk.img";
  const std::string make = std::string(convert) + " -size 64x48 plasma:green-yellow -seed 5 -quality 80 '" +
                           (stage / "photo.jpg").string() + "' && cd '" + stage.string() +
                           "' && zip -q -9 ../docs.zip 'part 0.txt' 'part 1.txt' 'part 2.txt' 'part 3.txt' "
                           "&& zip -q -0 ../docs.zip "
                           "photo.jpg && truncate -s 16M '" +
                           image.string() + "' && mkntfs -F -Q -q -s 512 -c 4096 '" + image.string() +
                           "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const std::string archive = test::file_contents(dir / "docs.zip");
  const std::string photo = test::file_contents(stage / "photo.jpg");
  ASSERT_GT(archive.size(), 4096u);
  {
    test::NtfsMount mount(image.string(), dir / "mnt");
    ASSERT_TRUE(mount.ok());
    std::ofstream(mount.point() / "docs.zip", std::ios::binary) << archive;
  }
  const std::string disk = test::file_contents(image);
  const size_t at = disk.find(archive);
  ASSERT_NE(at, std::string::npos) << "the archive is not contiguous on the volume";
  std::ofstream(dir / "machine.json") << nlohmann::json{
      {"disks", {{{"image", image.string()}, {"model", "Test Disk"}}}}, {"volumes", nlohmann::json::array()}};
  test::MachineScope scope(dir / "machine.json");

  for (const uint64_t chunk : {uint64_t{0}, uint64_t{4096}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    ScanOptions o;
    o.target = PhysicalTarget{0};
    o.mode = ScanMode::Deep;
    o.chunk_size = chunk;
    auto job = start_scan_job(o);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    job->wait();
    ASSERT_EQ(scan_status_snapshot(*job).phase, ScanPhase::Completed);
    std::vector<uint64_t> ids(index_record_count(*job->index()));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::vector<FileEntry> inside, archives;
    for (const FileEntry& e : entries_for_ids(*job->index(), ids))
      if (e.data_offset && *e.data_offset >= at && *e.data_offset < at + archive.size()) {
        inside.push_back(e);
        if (e.ext == "zip" || e.ext == "docx") archives.push_back(e);
      }
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(*archives[0].data_offset, at);
    EXPECT_EQ(archives[0].size, archive.size());
    // The picture stored whole in the archive is a file of its own, as a picture in any container is.
    const size_t photo_at = disk.find(photo, at);
    ASSERT_LT(photo_at, at + archive.size());
    bool photo_kept = false;
    for (const FileEntry& e : inside) photo_kept |= e.ext == "jpg" && *e.data_offset == photo_at;
    EXPECT_TRUE(photo_kept);
  }
}

}  // namespace
}  // namespace velmora
