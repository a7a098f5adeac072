// A ZIP archive on a real NTFS volume, deep-scanned: its own local headers, which its central directory names
// as its members, are the archive's contents and no files of their own; a picture stored in it is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "carve_feed.h"
#include "index/result_index.h"
#include "scan/carver.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(ZipMembers, ADeepScanGivesOneRecordForAnArchiveAndNoneForItsMembers) {
  for (const char* tool : {"mkntfs", "ntfs-3g", "zip"})
    if (!test::have_tool(tool)) GTEST_SKIP() << tool << " is missing";
  const char* convert = test::imagemagick_convert();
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

// Real archives (a `zip -9` archive of text and a stored picture, and a Word package with a stored picture)
// carved as two read buffers cut at every byte of the archive's end record, in both orders: the archive once
// at its start with its own size, the stored picture beside it, and none of the archive's own members, as
// one buffer over the same bytes lists them.
TEST(ZipMembers, AnEndRecordCutByASeamStillNamesItsMembers) {
  if (!test::have_tool("zip")) GTEST_SKIP() << "zip is missing";
  const char* convert = test::imagemagick_convert();
  if (!convert) GTEST_SKIP() << "ImageMagick is missing";
  test::TempDir dir;
  const fs::path stage = dir / "stage";
  fs::create_directories(stage / "word/media");
  fs::create_directories(stage / "_rels");
  for (int i = 0; i < 3; ++i) {
    std::ofstream f(stage / ("part " + std::to_string(i) + ".txt"));
    for (int line = 0; line < 150 + 40 * i; ++line)
      f << "member " << i << " line " << line << " of the archive\n";
  }
  std::ofstream(stage / "[Content_Types].xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/"
         "2006/content-types\"><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>";
  std::ofstream(stage / "_rels/.rels") << "<?xml version=\"1.0\"?><Relationships/>";
  std::ofstream(stage / "word/document.xml") << "<?xml version=\"1.0\"?><w:document><w:body>letter</w:body>"
                                                "</w:document>";
  const std::string make =
      std::string(convert) + " -size 48x32 plasma:red-blue -seed 3 '" + (stage / "photo.gif").string() +
      "' && " + convert + " -size 40x30 plasma:green-white -seed 4 -quality 85 '" +
      (stage / "word/media/image1.jpeg").string() + "' && cd '" + stage.string() +
      "' && zip -q -9 -X ../docs.zip 'part 0.txt' 'part 1.txt' 'part 2.txt' && zip -q -0 -X ../docs.zip "
      "photo.gif"
      " && zip -q -X -r ../letter.docx '[Content_Types].xml' _rels word/document.xml && zip -q -0 -X "
      "../letter.docx word/media/image1.jpeg";
  ASSERT_EQ(std::system(make.c_str()), 0);

  for (const char* name : {"docs.zip", "letter.docx"}) {
    SCOPED_TRACE(name);
    const std::string archive = test::file_contents(dir / name);
    const size_t at = 3000;
    std::vector<std::byte> image(at + archive.size() + 5000);
    std::memcpy(image.data() + at, archive.data(), archive.size());
    const size_t end_record = at + archive.rfind("PK\x05\x06");
    ASSERT_EQ(end_record + 22, at + archive.size());
    const auto one = carve_buffer(build_signature_matcher(512, {}), 0, image);
    auto starts = [](std::vector<CarvedHit> hits) {
      std::vector<std::pair<uint64_t, std::string>> v;
      for (const auto& h : hits) v.emplace_back(h.start, std::string(h.ext));
      std::sort(v.begin(), v.end());
      return v;
    };
    // The archive and what is stored whole in it (the picture; the package's small XML parts too), none of
    // them another archive.
    ASSERT_GE(one.size(), 2u);
    EXPECT_EQ(one[0].start, at);
    EXPECT_EQ(one[0].size, archive.size());
    EXPECT_TRUE(std::any_of(one.begin(), one.end(),
                            [](const CarvedHit& h) { return h.ext == "gif" || h.ext == "jpg"; }));
    EXPECT_EQ(std::count_if(
                  one.begin(), one.end(),
                  [](const CarvedHit& h) { return h.category == FileCategory::Archive || h.ext == "docx"; }),
              1);
    for (size_t cut = end_record + 1; cut < end_record + 22; ++cut)
      for (const auto& order : {std::vector<size_t>{0, 1}, std::vector<size_t>{1, 0}}) {
        SCOPED_TRACE("cut " + std::to_string(cut - end_record) + " into the end record, order " +
                     std::to_string(order[0]));
        const auto hits = test::carve_in_order(image, {cut}, order);
        EXPECT_EQ(starts(hits), starts(one));
        for (const auto& h : hits)
          if (h.start == at) EXPECT_EQ(h.size, archive.size());
      }
  }
}

}  // namespace
}  // namespace velmora
