// Where writes land and writing beneath a folder: links, hard links, pipes, folders and disk images planted
// in a destination, and the disks found beneath real mounts and loop devices.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/files_test_util.h"
#include "platform/linux/test_machine.h"
#include "test_support.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using velmora::test::MachineScope;
using velmora::test::TempDir;

std::string read(const fs::path& p) { return velmora::test::file_contents(p); }

class WriteRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "e");
    test::write_file(tmp_ / "disk0.img", std::string(1 << 20, 'D'));
    test::write_json(
        tmp_ / "machine.json",
        {{"disks", {{{"image", (tmp_ / "disk0.img").string()}}}},
         {"volumes",
          {{{"letter", "C"}, {"disk", 0}}, {{"letter", "E"}, {"folder", (tmp_ / "e").string()}}}}});
    scope_ = std::make_unique<MachineScope>(tmp_ / "machine.json");
  }
  WriteRoot root() {
    auto r = WriteRoot::open("E:\\");
    EXPECT_TRUE(r);
    return r ? std::move(*r) : WriteRoot();
  }
  fs::path host(const std::string& rel) const { return tmp_ / "e" / rel; }

  TempDir tmp_;
  std::unique_ptr<MachineScope> scope_;
};

TEST_F(WriteRootTest, FoldersAndFilesAreMadeBeneathTheRoot) {
  WriteRoot r = root();
  ASSERT_TRUE(r.create_folders("a\\b\\c"));
  ASSERT_TRUE(r.create_folders("a\\b\\c"));
  EXPECT_EQ(r.entry_kind("a\\b"), EntryKind::Folder);
  EXPECT_EQ(r.entry_kind("a\\missing\\x"), EntryKind::Missing);
  auto f = r.create_file("a\\b\\c\\x.txt", true);
  ASSERT_TRUE(f);
  ASSERT_TRUE(write_file(*f, std::string_view("first")));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(r.entry_kind("a\\b\\c\\x.txt"), EntryKind::File);
  auto again = r.create_file("a\\b\\c\\x.txt", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), win::kFileExists);
  auto replaced = r.create_file("a\\b\\c\\x.txt", false);
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(write_file(*replaced, std::string_view("second")));
  ASSERT_TRUE(replaced->close());
  EXPECT_EQ(read(host("a/b/c/x.txt")), "second");
  // A file in the way of a folder, and names that could climb out.
  EXPECT_EQ(r.create_folders("a\\b\\c\\x.txt\\d").error(), win::kAlreadyExists);
  EXPECT_EQ(r.create_file("a\\..\\..\\escape", true).error(), win::kInvalidName);
  EXPECT_EQ(r.create_file("", true).error(), win::kInvalidName);
}

TEST_F(WriteRootTest, LinksOnTheWayOrAtTheNameAreNeverFollowed) {
  fs::create_directories(tmp_ / "elsewhere");
  test::write_file(tmp_ / "elsewhere" / "victim.txt", "keep me");
  fs::create_directory_symlink(tmp_ / "elsewhere", host("dirlink"));
  fs::create_symlink(tmp_ / "elsewhere" / "victim.txt", host("filelink"));
  fs::create_symlink(tmp_ / "elsewhere" / "nothing-yet", host("dangling"));
  WriteRoot r = root();

  EXPECT_EQ(r.entry_kind("dirlink"), EntryKind::Link);
  EXPECT_EQ(r.entry_kind("dirlink\\victim.txt"), EntryKind::Missing);
  EXPECT_EQ(r.create_folders("dirlink\\sub").error(), win::kStoppedOnSymlink);
  EXPECT_EQ(r.create_file("dirlink\\victim.txt", false).error(), win::kStoppedOnSymlink);
  EXPECT_EQ(r.create_file("dirlink\\new.txt", true).error(), win::kStoppedOnSymlink);
  EXPECT_EQ(r.entry_kind("filelink"), EntryKind::Link);
  EXPECT_EQ(r.create_file("filelink", true).error(), win::kFileExists);
  EXPECT_EQ(r.create_file("filelink", false).error(), win::kStoppedOnSymlink);
  EXPECT_EQ(r.entry_kind("dangling"), EntryKind::Link);
  EXPECT_EQ(r.create_file("dangling", true).error(), win::kFileExists);
  EXPECT_EQ(r.create_file("dangling", false).error(), win::kStoppedOnSymlink);

  EXPECT_EQ(read(tmp_ / "elsewhere" / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "sub"));
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "new.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere" / "nothing-yet"));
}

TEST_F(WriteRootTest, ReplacingTakesAPlainFileOnlyAndNeverWritesIntoIt) {
  test::write_file(tmp_ / "other.txt", "the other name's content");
  fs::create_hard_link(tmp_ / "other.txt", host("hard.txt"));
  fs::create_hard_link(tmp_ / "disk0.img", host("disk.img"));
  fs::create_directories(host("folder"));
  ASSERT_EQ(::mkfifo(host("pipe").c_str(), 0644), 0);
  WriteRoot r = root();

  // A second name of a file is replaced by a new file; the first name keeps what it had.
  auto f = r.create_file("hard.txt", false);
  ASSERT_TRUE(f);
  ASSERT_TRUE(write_file(*f, std::string_view("new")));
  ASSERT_TRUE(f->close());
  EXPECT_EQ(read(host("hard.txt")), "new");
  EXPECT_EQ(read(tmp_ / "other.txt"), "the other name's content");

  EXPECT_EQ(r.create_file("disk.img", false).error(), win::kAccessDenied);  // a disk of the machine
  EXPECT_EQ(r.create_file("folder", false).error(), win::kAccessDenied);
  EXPECT_EQ(r.entry_kind("pipe"), EntryKind::Other);
  EXPECT_EQ(r.create_file("pipe", false).error(), win::kAccessDenied);  // and the open does not hang on it
  EXPECT_EQ(fs::file_size(tmp_ / "disk0.img"), 1u << 20);
}

// A folder held as a root of its own keeps its files beneath it when its path is swapped for a link, and a
// file made there is read back and removed through the handles, never at a name looked up again.
TEST_F(WriteRootTest, AHeldFolderAndItsFilesGoThroughTheirHandles) {
  fs::create_directories(tmp_ / "elsewhere");
  WriteRoot r = root();
  ASSERT_TRUE(r.create_folders("a"));
  auto a = r.folder("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(r.folder("missing").error(), win::kPathNotFound);
  fs::rename(host("a"), host("a-moved"));
  fs::create_directory_symlink(tmp_ / "elsewhere", host("a"));
  EXPECT_EQ(root().folder("a").error(), win::kStoppedOnSymlink);  // a walk that reaches it afresh

  auto f = a->create_file("x.txt", true);
  ASSERT_TRUE(f);
  expect_read_back(*f, "made");
  EXPECT_EQ(read(host("a-moved/x.txt")), "made");
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));

  // Another file at the name by now is left alone; the file that was made is removed.
  fs::rename(host("a-moved/x.txt"), host("a-moved/kept.txt"));
  test::write_file(host("a-moved/x.txt"), "someone else's");
  EXPECT_EQ(a->remove_file("x.txt", *f).error(), win::kFileNotFound);
  EXPECT_EQ(read(host("a-moved/x.txt")), "someone else's");
  fs::remove(host("a-moved/x.txt"));
  fs::rename(host("a-moved/kept.txt"), host("a-moved/x.txt"));
  EXPECT_TRUE(a->remove_file("x.txt", *f));
  EXPECT_FALSE(fs::exists(host("a-moved/x.txt")));
}

// Folders a walk has reached stay held: a folder swapped for a link afterwards still takes the next files
// beneath the folder that was checked, and one removed meanwhile is looked for again.
TEST_F(WriteRootTest, FoldersReachedOnceStayHeldWhateverHappensToTheirPaths) {
  fs::create_directories(tmp_ / "elsewhere");
  WriteRoot r = root();
  ASSERT_TRUE(r.create_folders("a\\b"));
  ASSERT_TRUE(r.create_file("a\\b\\first.txt", true));
  fs::rename(host("a"), host("a-moved"));
  fs::create_directory_symlink(tmp_ / "elsewhere", host("a"));
  ASSERT_TRUE(r.create_folders("a\\b"));
  ASSERT_TRUE(r.create_file("a\\b\\second.txt", true));
  EXPECT_TRUE(fs::exists(host("a-moved/b/second.txt")));
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));

  fs::remove_all(host("a-moved"));
  fs::remove(host("a"));
  EXPECT_FALSE(r.create_file("a\\b\\third.txt", true));
  ASSERT_TRUE(r.create_folders("a\\b"));
  ASSERT_TRUE(r.create_file("a\\b\\third.txt", true));
  EXPECT_TRUE(fs::exists(host("a/b/third.txt")));
}

TEST_F(WriteRootTest, WriteProtectedFolderVolumeRefusesEveryWrite) {
  test::write_json(
      tmp_ / "machine.json",
      {{"disks", nlohmann::json::array()},
       {"volumes",
        {{{"letter", "E"}, {"folder", (tmp_ / "e").string()}, {"fail_queries", {{"write", 19}}}}}}});
  WriteRoot r = root();
  EXPECT_EQ(r.create_folders("a").error(), 19u);
  EXPECT_EQ(r.create_file("a.txt", true).error(), 19u);
}

TEST(FitName, CutsTheStemAtACharacterAndKeepsTheTail) {
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "檔";
  const std::string fitted = fit_name(cjk + ".txt");
  EXPECT_EQ(fitted, cjk.substr(0, 3 * 83) + ".txt");  // 249 + 4 bytes: a 3-byte character more would not fit
  EXPECT_EQ(fit_name("short.txt"), "short.txt");
  EXPECT_EQ(fit_name(std::string(300, 'a')), std::string(255, 'a'));
  EXPECT_EQ(fit_name(std::string(300, 'a'), " (2).jpg"), std::string(247, 'a') + " (2).jpg");
  // An "extension" as long as the name is no extension.
  EXPECT_EQ(fit_name("x." + std::string(300, 'b')), ("x." + std::string(300, 'b')).substr(0, 255));
}

TEST(LocatePath, FollowsLinksToWhereTheDataLandsAndFindsTheDisksBeneath) {
  TempDir tmp;
  fs::create_directories(tmp / "e");
  fs::create_directories(tmp / "d");
  fs::create_directory_symlink(tmp / "d", tmp / "e" / "to-d");
  test::write_file(tmp / "disk0.img", std::string(1 << 20, 'D'));
  test::write_json(tmp / "machine.json", {{"disks", {{{"image", (tmp / "disk0.img").string()}}}},
                                          {"volumes",
                                           {{{"letter", "C"}, {"disk", 0}},
                                            {{"letter", "D"}, {"folder", (tmp / "d").string()}},
                                            {{"letter", "E"}, {"folder", (tmp / "e").string()}}}}});
  MachineScope scope(tmp / "machine.json");
  auto e = locate_path("E:\\not\\yet");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->root, "E:\\");
  EXPECT_TRUE(e->disks_known);
  EXPECT_TRUE(e->disks.empty());  // a host folder, not on the image
  auto d = locate_path("E:\\to-d\\x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root, "D:\\");
  // Outside every volume there is no letter to give.
  fs::create_directory_symlink("/", tmp / "e" / "to-root");
  auto outside = locate_path("E:\\to-root\\proc");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->root, "");
}

// A fresh 32 MiB NTFS image in `tmp`, the machine's disk 0; false when it could not be made.
bool make_ntfs_disk(const TempDir& tmp) {
  const std::string img = test::shell_quote((tmp / "disk0.img").string());
  return test::run_quiet("truncate -s 32M " + img + " && mkntfs -F -q -f " + img);
}

// Describes the machine in `tmp`: `disk` (an image or a device) as disk 0 and C:, and E: the folder tmp/e.
void describe_disk_and_e(const TempDir& tmp, const std::string& disk) {
  test::write_json(
      tmp / "machine.json",
      {{"disks", {{{"image", disk}}}},
       {"volumes", {{{"letter", "C"}, {"disk", 0}}, {{"letter", "E"}, {"folder", (tmp / "e").string()}}}}});
}

// A link E:\link into the mount at tmp/mnt.
void link_e_to_mount(const TempDir& tmp) {
  fs::create_directories(tmp / "e");
  fs::create_directory_symlink(tmp / "mnt", tmp / "e" / "link");
}

// The machine's own disk image mounted through FUSE: a link in a destination that leads into the mount
// leads onto disk 0.
TEST(LocatePath, AFuseMountOfTheDiskImageLiesOnThatDisk) {
  TempDir tmp;
  const fs::path img = tmp / "disk0.img";
  ASSERT_TRUE(make_ntfs_disk(tmp));
  velmora::test::NtfsMount mounted(img.string(), tmp / "mnt");
  ASSERT_TRUE(mounted.ok());
  link_e_to_mount(tmp);
  describe_disk_and_e(tmp, img.string());
  MachineScope scope(tmp / "machine.json");
  auto through_link = locate_path("E:\\link\\out");
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->disks_known);
  EXPECT_EQ(through_link->disks, std::vector<uint32_t>{0});
  EXPECT_EQ(through_link->root, "");  // the mount is no volume of the machine
}

// A loop device over the machine's own disk image, mounted: a folder inside that mount lies on disk 0, and
// so does the image file through the loop device.
TEST(LocatePath, AMountOfTheDiskImageThroughALoopDeviceLiesOnThatDisk) {
  TempDir tmp;
  const fs::path img = tmp / "disk0.img";
  ASSERT_TRUE(make_ntfs_disk(tmp));
  velmora::test::LoopDevice device(img);
  const std::string& loop = device.path();
  if (loop.empty()) GTEST_SKIP() << "no loop device on this machine";
  velmora::test::NtfsMount mounted(loop, tmp / "mnt");
  ASSERT_TRUE(mounted.ok());
  link_e_to_mount(tmp);
  describe_disk_and_e(tmp, img.string());
  MachineScope scope(tmp / "machine.json");
  auto through_link = locate_path("E:\\link\\out");
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->disks_known);
  EXPECT_EQ(through_link->disks, std::vector<uint32_t>{0});
  // The same disk described as the loop device itself.
  describe_disk_and_e(tmp, loop);
  auto as_device = locate_path("E:\\link\\out");
  ASSERT_TRUE(as_device);
  EXPECT_EQ(as_device->disks, std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace velmora::platform
