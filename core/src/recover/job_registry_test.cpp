// The registry's rules between jobs of one program, on a described machine whose E: is a host folder and
// whose disk 1 holds the stick; the cross-program cases run in the command layer's two-program tests.
#include "recover/job_registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "e");
    std::ofstream(tmp_.path() / "m.json") << R"({"disks": [], "volumes": [{"letter": "E", "folder": ")"
                                          << (tmp_.path() / "e").string() << R"("}]})";
    scope_ = std::make_unique<test::MachineScope>(tmp_.path() / "m.json");
  }
  static JobPlaces places(JobKind kind, std::vector<uint32_t> reads, std::vector<uint32_t> writes,
                          std::vector<std::string> folders = {}, std::vector<std::string> files = {},
                          std::vector<uint32_t> formats = {}) {
    JobPlaces p;
    p.kind = kind;
    if (!reads.empty()) p.reads = {SourceInfo{reads, "PhysicalDrive" + std::to_string(reads[0]), {}, {}}};
    p.writes = std::move(writes);
    p.formats = std::move(formats);
    p.folders = std::move(folders);
    p.files = std::move(files);
    p.place = !p.files.empty() ? p.files[0] : !p.folders.empty() ? p.folders[0] : "PhysicalDrive1";
    return p;
  }
  test::TempDir tmp_;
  std::unique_ptr<test::MachineScope> scope_;
};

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
  };
  for (const auto& row : rows) {
    auto first = claim_writer(row.running);
    ASSERT_TRUE(first) << row.what << ": " << first.error().text();
    auto second = claim_writer(row.starting);
    EXPECT_EQ(!second, row.refused) << row.what;
    if (!second) EXPECT_FALSE(second.error().text().empty()) << row.what;
  }
  // Every claim went with its holder (the table is the whole machine's: other programs' jobs may be in it).
  for (const RegisteredJob& j : registered_jobs()) EXPECT_FALSE(j.own) << j.named();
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
