// The registry's rules between jobs of one program, on a described machine whose E: is a host folder and
// whose disk 1 holds the stick; the cross-program cases run in the command layer's two-program tests.
#include "recover/job_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "platform/job_table.h"
#include "recover/job_table_store.h"
#include "recover/registry_test_machine.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using Registry = test::RegistryMachine;

// Each row: a job running, then one that starts beside it, and whether the second is refused.
TEST_F(Registry, WhoMayStartBesideWhom) {
  const struct {
    const char* what;
    JobPlaces running, starting;
    bool refused;
  } rows[] = {
      {"a restore onto the stick a build formats",
       places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}),
       places(JobKind::restore, {0}, {1}, {"E:\\Saved"}), true},
      {"a build onto the stick a restore writes onto", places(JobKind::restore, {0}, {1}, {"E:\\Saved"}),
       places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}), true},
      {"a build of a stick a scan reads", places(JobKind::scan, {1}, {}),
       places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}), true},
      {"a restore onto a disk an image reads", places(JobKind::image, {2}, {3}, {}, {"E:\\a.img"}),
       places(JobKind::restore, {0}, {2}, {"E:\\Saved"}), true},
      {"two restores into one folder", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"e:/OUT/"}), true},
      {"a restore beneath another's folder", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"E:\\out\\more"}), true},
      {"an image into a restore's folder", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::image, {2}, {}, {}, {"E:\\out\\disk.img"}), true},
      {"an image of a disk a build writes onto",
       places(JobKind::build, {}, {1, 2}, {"C:\\VelmoraMedia"}, {}, {1}),
       places(JobKind::image, {2}, {}, {}, {"E:\\disk.img"}), true},
      {"a restore into the folder holding an image",
       places(JobKind::image, {2}, {}, {}, {"E:\\out\\disk.img"}),
       places(JobKind::restore, {0}, {}, {"E:\\out"}), false},
      {"two restores into folders side by side", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"E:\\outside"}), false},
      {"two restores reading one disk", places(JobKind::restore, {0}, {3}, {"E:\\a"}),
       places(JobKind::restore, {0}, {3}, {"E:\\b"}), false},
      // What a new job reads, another writes onto.
      {"an image of a disk a restore writes onto", places(JobKind::restore, {0}, {2}, {"E:\\Saved"}),
       places(JobKind::image, {2}, {}, {}, {"E:\\disk2.img"}), true},
      {"a restore from a disk another restore writes onto", places(JobKind::restore, {0}, {3}, {"E:\\a"}),
       places(JobKind::restore, {3}, {}, {"E:\\b"}), true},
      {"an image of a disk an image writes onto", places(JobKind::image, {0}, {1}, {}, {"E:\\a.img"}),
       places(JobKind::image, {1}, {}, {}, {"E:\\b.img"}), true},
      // One disk by other numbers: a hard link to its image, a symbolic link to it.
      {"a restore onto a hard link of the image an image reads",
       places(JobKind::image, {2}, {}, {}, {"E:\\a.img"}), places(JobKind::restore, {0}, {4}, {"E:\\b"}),
       true},
      {"an image of a symbolic link of the disk a restore writes onto",
       places(JobKind::restore, {0}, {2}, {"E:\\a"}), places(JobKind::image, {5}, {}, {}, {"E:\\b.img"}),
       true},
      {"a restore onto a disk beside the one an image reads",
       places(JobKind::image, {2}, {}, {}, {"E:\\a.img"}), places(JobKind::restore, {0}, {3}, {"E:\\b"}),
       false},
      // One folder by another volume that is a link to it.
      {"a restore into a folder volume that links to another's folder",
       places(JobKind::restore, {0}, {}, {"E:\\out"}), places(JobKind::restore, {0}, {}, {"G:\\"}), true},
      {"a restore beneath it", places(JobKind::restore, {0}, {}, {"E:\\out"}),
       places(JobKind::restore, {0}, {}, {"g:\\Deeper\\New"}), true},
      {"an image onto the file another image writes, by the linked volume",
       places(JobKind::image, {0}, {}, {}, {"E:\\out\\disk.img"}),
       places(JobKind::image, {1}, {}, {}, {"G:\\DISK.img"}), true},
      {"a restore into E:\\ beside the folder G: links to", places(JobKind::restore, {0}, {}, {"G:\\"}),
       places(JobKind::restore, {0}, {}, {"E:\\outside"}), false},
  };
  for (const auto& row : rows) {
    auto first = claim_writer(row.running);
    ASSERT_TRUE(first) << row.what << ": " << first.error().text();
    auto second = claim_writer(row.starting);
    EXPECT_EQ(!second, row.refused) << row.what;
    if (!second) EXPECT_FALSE(second.error().text().empty()) << row.what;
  }
  // Every claim went with its holder (the table is the whole machine's: other programs' jobs may be in it).
  const auto jobs = registered_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  for (const RegisteredJob& j : *jobs) EXPECT_FALSE(j.own) << j.named();
}

TEST_F(Registry, AFileAnotherJobMakesIsTakenAndNamesTheJob) {
  auto image =
      claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\spare.img", "E:\\spare.badsectors.log"}));
  auto restore = claim_writer(places(JobKind::restore, {0}, {}, {"E:\\"}));
  ASSERT_TRUE(image && restore);
  EXPECT_EQ(restore->taken_by_other("E:\\spare.img"),
            "E:\\spare.img 是映像工作（寫入 E:\\spare.img）正在寫入的檔案，不予覆寫");
  EXPECT_TRUE(restore->taken_by_other("e:\\SPARE.badsectors.log"));
  EXPECT_FALSE(restore->taken_by_other("E:\\spare.img.txt"));
  image->release();
  EXPECT_FALSE(restore->taken_by_other("E:\\spare.img"));
}

// A restore into G:, the folder volume that is a link to E:\out, meets the image written into E:\out by what
// the place is, not by its text; and the other way round.
TEST_F(Registry, AFileIsTakenWhateverVolumeNamesIt) {
  auto image = claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\out\\disk.img"}));
  auto restore = claim_writer(places(JobKind::restore, {0}, {}, {"G:\\"}));
  ASSERT_TRUE(image && restore);
  EXPECT_EQ(restore->taken_by_other("G:\\Disk.img"),
            "G:\\Disk.img 是映像工作（寫入 E:\\out\\disk.img）正在寫入的檔案，不予覆寫");
  EXPECT_FALSE(restore->taken_by_other("G:\\disk.img.txt"));
  auto other = claim_writer(places(JobKind::image, {3}, {}, {}, {"E:\\elsewhere.img"}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->taken_by_other("E:\\out\\sub\\x.bin"),
            "E:\\out\\sub\\x.bin 位於還原工作（寫入 G:\\）正在寫入的資料夾，不予寫入");
}

// The description rewritten with its disks in the other order, as the system renumbers disks when one is
// plugged in or out: the disk an image reads is disk 0 now, and a restore onto disk 0 is refused, naming
// the image; the disk that was 0 is free.
TEST_F(Registry, DisksAreMetByWhatTheyAreWhateverTheirNumbers) {
  auto imaging = claim_writer(places(JobKind::image, {2}, {}, {}, {"E:\\a.img"}));
  ASSERT_TRUE(imaging);
  describe({image(2), image(1), image(0), image(3)});
  auto onto = claim_writer(places(JobKind::restore, {1}, {0}, {"E:\\b"}));
  ASSERT_FALSE(onto);
  EXPECT_NE(onto.error().text().find("PhysicalDrive0 正由映像工作（寫入 E:\\a.img）讀取"), std::string::npos)
      << onto.error().text();
  EXPECT_TRUE(claim_writer(places(JobKind::restore, {1}, {2}, {"E:\\c"})));
  // A scan of it now stops nothing and waits for nothing but sees the image's disk as read, not written.
  EXPECT_TRUE(claim_scan(SourceInfo{{0}, "PhysicalDrive0", {}, {}}, 50));
}

// A disk that cannot be told (its image is gone) cannot be compared with any other: the job is refused.
TEST_F(Registry, AJobWhoseDiskCannotBeToldIsRefused) {
  fs::remove(image(3));
  auto refused = claim_writer(places(JobKind::restore, {0}, {3}, {"E:\\b"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().rfind("無法確認 PhysicalDrive3 是哪一顆磁碟", 0), 0u)
      << refused.error().text();
  EXPECT_FALSE(claim_scan(SourceInfo{{3}, "PhysicalDrive3", {}, {}}, 50));
}

TEST_F(Registry, AScanStopsTheWritersOnItsDisksAndWaitsForThem) {
  bool stopped = false;
  auto writer = std::make_unique<Result<JobClaim>>(
      claim_writer(places(JobKind::restore, {0}, {1}, {"E:\\out"}), [&] { stopped = true; }));
  ASSERT_TRUE(*writer);
  // A writer that does not end in time: the scan is refused and names it.
  auto refused = claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50);
  EXPECT_TRUE(stopped);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("無法確認還原工作（寫入 E:\\out）已停止寫入 PhysicalDrive1"),
            std::string::npos)
      << refused.error().text();
  writer.reset();
  EXPECT_TRUE(claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50));
  auto build = claim_writer(places(JobKind::build, {}, {1}, {"C:\\VelmoraMedia"}, {}, {1}));
  ASSERT_TRUE(build);
  auto scan = claim_scan(SourceInfo{{1}, "D:", {}, {}}, 50);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().text().rfind("救援媒體製作正在寫入 PhysicalDrive1，不能同時掃描這顆硬碟", 0), 0u);
}

}  // namespace
}  // namespace velmora
