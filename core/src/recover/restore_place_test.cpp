// The destination check a front end shows before a restore, while other jobs of the machine run.
#include "recover/restore_place.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "recover/job_registry.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class RestorePlace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "e");
    // Three disks of their own, read by the check's source and the two running jobs: jobs name the disks
    // they read by what they are, so each needs an image.
    for (const char* d : {"d0.img", "d1.img", "d2.img"}) {
      std::ofstream(tmp_.path() / d) << std::string(4096, '\0');
    }
    std::ofstream(tmp_.path() / "m.json")
        << R"({"disks": [{"image": "d0.img"}, {"image": "d1.img"}, {"image": "d2.img"}],)"
        << R"( "volumes": [{"letter": "E", "folder": ")" << (tmp_.path() / "e").string() << R"("}]})";
    scope_ = std::make_unique<test::MachineScope>(tmp_.path() / "m.json");
  }
  DestinationCheck verdict(const std::string& destination) {
    auto v = check_restore_place(destination, SourceInfo{{0}, "C:", {}, {}}, {}, 1000);
    EXPECT_TRUE(v) << destination << ": " << (v ? "" : v.error().text());
    return v ? *v : DestinationCheck{};
  }
  test::TempDir tmp_;
  std::unique_ptr<test::MachineScope> scope_;
};

// While a restore writes into E:\slow2 and an image into E:\img, each row is a folder the user chooses.
TEST_F(RestorePlace, AFolderARunningJobWritesIntoIsNotSafe) {
  JobPlaces restore;
  restore.kind = JobKind::restore;
  restore.reads = {SourceInfo{{1}, "F:", {}, {}}};
  restore.folders = {"E:\\slow2"};
  restore.place = "E:\\slow2";
  JobPlaces image;
  image.kind = JobKind::image;
  image.reads = {SourceInfo{{2}, "PhysicalDrive2", {}, {}}};
  image.files = {"E:\\img\\disk2.img", "E:\\img\\disk2.badsectors.log"};
  image.place = "E:\\img\\disk2.img";
  auto writing = claim_writer(restore);
  auto imaging = claim_writer(image);
  ASSERT_TRUE(writing && imaging);

  const std::string in_the_way =
      "是還原工作（寫入 E:\\slow2）正在寫入的位置，兩項工作同時寫入會互相覆蓋，"
      "操作已阻擋。請改選另一個位置，或等那項工作結束。";
  const struct {
    const char* chosen;
    const char* refused_as;  // the start of the refusal; nothing when allowed
  } rows[] = {
      {"E:\\slow2", "E:\\slow2 "},            // the folder itself
      {"e:/SLOW2/more", "E:\\SLOW2\\more "},  // beneath it, in another spelling
      {"E:\\", "E:\\ "},                      // above it: the restore's folder lies in the new one
      {"E:\\slow", nullptr},                  // beside it
      {"E:\\img", nullptr},                   // the folder of an image: only its two files are taken
  };
  for (const auto& row : rows) {
    const DestinationCheck v = verdict(row.chosen);
    EXPECT_EQ(v.allowed, row.refused_as == nullptr) << row.chosen << ": " << v.reason;
    if (row.refused_as) {
      EXPECT_EQ(v.reason, row.refused_as + in_the_way) << row.chosen;
      EXPECT_TRUE(v.warnings.empty()) << row.chosen;
    } else {
      EXPECT_EQ(v.reason.rfind("安全：目的地 E: ", 0), 0u) << row.chosen << ": " << v.reason;
    }
  }

  // Once the restore has ended its folder is free again.
  writing->release();
  EXPECT_TRUE(verdict("E:\\slow2").allowed);
  // Nothing was claimed by the checks (the table holds the jobs of every program of the machine).
  const auto jobs = registered_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_EQ(std::count_if(jobs->begin(), jobs->end(), [](const RegisteredJob& j) { return j.own; }), 1);
}

}  // namespace
}  // namespace velmora
