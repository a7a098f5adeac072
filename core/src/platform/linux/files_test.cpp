// File operations of the Linux stand-in on folder-backed volumes and on a FAT volume inside a disk image.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora::platform;
using velmora::test::MachineScope;
using velmora::test::run_shell;
using velmora::test::TempDir;

namespace {

// Exercises the file calls with Windows paths and checks many of the outcomes from the host side,
// so a wrong mapping cannot hide behind calls that agree with each other. Each test works in a
// temporary folder that holds its volumes and a machine.json describing them, and makes a
// MachineScope from that file before the first platform call. The folder tests share a fixture
// with three volumes; the last test builds a partitioned disk image and reads it back with mtools.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// C: the system volume, D: a destination, E: a second destination, as host folders.
class FolderVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"c", "d", "e"}) fs::create_directories(tmp_.path() / f);
    fs::create_directories(tmp_.path() / "c" / "Windows" / "System32");
    write_description("");
  }
  // extra_volumes is pasted straight after the object for E:, so a non-empty value must begin with
  // a comma and hold complete volume objects. Calling this again within a test replaces the
  // description that SetUp wrote.
  void write_description(const std::string& extra_volumes) {
    std::string json = R"({"disks": [], "volumes": [
      {"letter": "C", "folder": ")" +
                       (tmp_.path() / "c").string() + R"(", "drive_type": "fixed"},
      {"letter": "D", "folder": ")" +
                       (tmp_.path() / "d").string() + R"(", "drive_type": "fixed"},
      {"letter": "E", "folder": ")" +
                       (tmp_.path() / "e").string() + R"(", "drive_type": "fixed"})" + extra_volumes + R"(],
      "system": {"windows_folder": ")" +
                       (tmp_.path() / "c" / "Windows").string() + R"("}})";
    put(tmp_.path() / "machine.json", json);
    // The old scope must end before the new one begins: assigning the new pointer alone would
    // construct the second MachineScope first and destroy the first one after it.
    scope_.reset();
    scope_ = std::make_unique<MachineScope>(tmp_.path() / "machine.json");
  }
  fs::path host(const std::string& rel) const { return tmp_.path() / rel; }

  // Declared before scope_ and so destroyed after it: the description and the volume folders still
  // exist while the scope is torn down.
  TempDir tmp_;
  std::unique_ptr<MachineScope> scope_;
};

TEST_F(FolderVolumes, CreateNewNeverOverwritesAndCreateAlwaysTruncates) {
  put(host("d/a.txt"), "old content");
  auto again = open_file("D:\\a.txt", FileAccess::Write, FileCreate::CreateNew);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), win::kFileExists);
  // The error code is not enough: an open that truncated first and failed afterwards would leave
  // this file empty.
  EXPECT_EQ(velmora::test::file_contents(host("d/a.txt")), "old content");

  auto fresh = open_file("D:\\b.txt", FileAccess::Write, FileCreate::CreateNew);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(write_file(*fresh, std::string_view("new")));
  ASSERT_TRUE(fresh->close());
  EXPECT_EQ(velmora::test::file_contents(host("d/b.txt")), "new");

  // One byte replaces eleven, so a write that did not truncate would leave "xld content".
  ASSERT_TRUE(write_whole_file("D:\\a.txt", "x"));
  EXPECT_EQ(velmora::test::file_contents(host("d/a.txt")), "x");
  // The same file by another spelling: a lower-case drive letter and a forward slash must reach it
  // too.
  auto back = read_whole_file("d:/a.txt");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "x");
}

TEST_F(FolderVolumes, MissingFileAndMissingFolderHaveTheirOwnCodes) {
  auto file = open_file("D:\\none.txt", FileAccess::Read, FileCreate::OpenExisting);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), win::kFileNotFound);
  // CreateAlways makes the file but not the folders above it. Linux reports ENOENT here and for
  // the missing file above, so errno alone cannot give the two codes.
  auto folder = open_file("D:\\no\\such\\none.txt", FileAccess::Write, FileCreate::CreateAlways);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), win::kPathNotFound);
  // A drive letter the machine does not have.
  auto nowhere = open_file("Q:\\x.txt", FileAccess::Write, FileCreate::CreateAlways);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), win::kPathNotFound);
}

TEST_F(FolderVolumes, PreSizedFileKeepsZerosWhereNothingWasWritten) {
  auto f = open_file("D:\\disk.img", FileAccess::ReadWrite, FileCreate::CreateAlways);
  ASSERT_TRUE(f);
  // The size is set to 12288 bytes, then four bytes are written at 4096 to 4099. The write ends
  // inside the file, so the size must stay 12288, and the first 4096 bytes must read as zeros.
  ASSERT_TRUE(set_file_size(*f, 3 * 4096));
  ASSERT_TRUE(seek_file(*f, 4096));
  ASSERT_TRUE(write_file(*f, std::string_view("data")));
  ASSERT_TRUE(flush_file(*f));
  auto size = file_size(*f);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 3u * 4096);
  ASSERT_TRUE(f->close());
  std::string bytes = velmora::test::file_contents(host("d/disk.img"));
  ASSERT_EQ(bytes.size(), 3u * 4096);
  EXPECT_EQ(bytes.substr(4096, 4), "data");
  EXPECT_EQ(bytes.substr(0, 4096), std::string(4096, '\0'));
}

TEST_F(FolderVolumes, FoldersAreMadeWithParentsAndTreesRemovedWithoutFollowingLinks) {
  ASSERT_TRUE(create_directories("D:\\a\\b\\c\\"));
  EXPECT_TRUE(fs::is_directory(host("d/a/b/c")));
  EXPECT_TRUE(create_directories("D:\\a\\b"));  // existing: fine
  // Unlike create_directories, the single-folder call treats an existing folder as an error.
  auto single = create_directory("D:\\a");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), win::kAlreadyExists);
  put(host("d/file"), "x");
  // A plain file stands where a parent folder is needed, so this cannot succeed.
  EXPECT_FALSE(create_directories("D:\\file\\sub"));

  // A link inside the tree points at E:; removing the tree must leave E:'s files alone.
  put(host("e/keep.txt"), "keep");
  put(host("d/a/b/c/inner.txt"), "inner");
  fs::create_directory_symlink(host("e"), host("d/a/link"));
  ASSERT_TRUE(remove_tree("D:\\a"));
  EXPECT_FALSE(fs::exists(host("d/a")));
  EXPECT_EQ(velmora::test::file_contents(host("e/keep.txt")), "keep");

  // Removing a tree that is already gone is an error, so a caller that does not mind must accept
  // kFileNotFound itself.
  auto gone = remove_tree("D:\\a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), win::kFileNotFound);
  // The folder call must refuse a plain file and leave it in place, or the remove_file that
  // follows would find nothing.
  EXPECT_FALSE(remove_directory("D:\\file"));
  ASSERT_TRUE(remove_file("D:\\file"));
  EXPECT_FALSE(path_exists("D:\\file"));
}

TEST_F(FolderVolumes, CopyAndReadOnlyAttribute) {
  put(host("c/Windows/src.bin"), "payload");
  ASSERT_TRUE(copy_file("C:\\Windows\\src.bin", "D:\\copy.bin"));
  EXPECT_EQ(velmora::test::file_contents(host("d/copy.bin")), "payload");
  // With true as the third argument an existing destination is a failure, not something to
  // replace.
  auto refused = copy_file("C:\\Windows\\src.bin", "D:\\copy.bin", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), win::kFileExists);
  auto no_folder = copy_file("C:\\Windows\\src.bin", "D:\\none\\copy.bin");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), win::kPathNotFound);

  ASSERT_TRUE(set_file_attributes("D:\\copy.bin", attr::kArchive | attr::kReadOnly));
  auto a = file_attributes("D:\\copy.bin");
  ASSERT_TRUE(a);
  EXPECT_TRUE(*a & attr::kReadOnly);
  EXPECT_FALSE(*a & attr::kDirectory);
  // Clears one bit in the value just read, so the other attributes go back as they were reported.
  ASSERT_TRUE(set_file_attributes("D:\\copy.bin", *a & ~attr::kReadOnly));
  a = file_attributes("D:\\copy.bin");
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a & attr::kReadOnly);
  auto dir = file_attributes("D:\\");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(*dir & attr::kDirectory);
}

TEST_F(FolderVolumes, LocatedRootFollowsLinksAndNestedMounts) {
  // A folder of E: that is a link into D: lies on D:; a volume mounted inside D:'s folder is its own.
  fs::create_directories(host("d/mnt/inner"));
  fs::create_directory_symlink(host("d"), host("e/to-d"));
  write_description(R"(, {"letter": "F", "folder": ")" + host("d/mnt/inner").string() +
                    R"(", "drive_type": "fixed"})");
  // E:\Restore\not-yet does not exist, so its root has to come from the part that does.
  // D:\mnt\inner\deeper\x lies under the folders of both D: and F:, and the deeper one, F:, must
  // win; D:\mnt\other is outside F:'s folder and stays on D:.
  struct Case {
    const char* path;
    const char* root;
  } cases[] = {
      {"E:\\Restore\\not-yet", "E:\\"},      {"E:\\to-d\\Restore", "D:\\"},
      {"D:\\mnt\\inner\\deeper\\x", "F:\\"}, {"D:\\mnt\\other", "D:\\"},
      {"C:\\Windows\\System32", "C:\\"},
  };
  for (const auto& c : cases) {
    auto r = locate_path(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->root, c.root) << c.path;
  }
}

TEST_F(FolderVolumes, FreeSpaceAndErrorTexts) {
  auto space = free_space("D:\\");
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);
  // The figures depend on the machine running the test, so only their relation is checked.
  EXPECT_LE(space->free_bytes, space->total_bytes);
  EXPECT_EQ(error_text(2), "系統找不到指定的檔案。");
  EXPECT_EQ(error_text(5), "存取被拒。");
  EXPECT_FALSE(error_text(99999).empty());
}

// The rescue stick: a FAT32 partition inside a disk image, reached through mtools.
TEST(FatVolume, FoldersAndCopiesLandInTheImage) {
  TempDir tmp;
  const fs::path img = tmp / "stick.img";
  // The partition starts at sector 2048, which is 2048 * 512 = 1048576 bytes, the offset used in
  // the description and in the mtools calls below. mkfs.fat takes its size in KiB: 65536 - 1024 =
  // 64512 fills the rest of the 64 MiB image. These numbers must change together. Through the &&
  // chain a failed or missing tool shows up here as a non-zero status.
  ASSERT_EQ(run_shell("truncate -s 64M '" + img.string() +
                      "' && printf 'label: dos\\nstart=2048, type=c\\n' | "
                      "sfdisk -q '" +
                      img.string() + "' && mkfs.fat -F 32 --offset 2048 -n STICK '" + img.string() +
                      "' 64512 >/dev/null 2>&1"),
            0);
  fs::create_directories(tmp / "c");
  // 100000 bytes are more than one FAT cluster can hold, so the copy has to span several.
  put(tmp / "c" / "boot.wim", std::string(100000, 'w'));
  put(tmp / "machine.json", R"({"disks": [{"image": ")" + img.string() +
                                R"(", "removable": true, "bus": "usb"}],
    "volumes": [{"letter": "C", "folder": ")" +
                                (tmp / "c").string() + R"(", "drive_type": "fixed"},
                {"letter": "E", "disk": 0, "offset": 1048576, "drive_type": "removable"}]})");
  MachineScope scope(tmp / "machine.json");

  ASSERT_TRUE(create_directories("E:\\EFI\\Microsoft\\Boot"));
  // The second call finds the folders already there and must still succeed, as on a folder volume.
  ASSERT_TRUE(create_directories("E:\\EFI\\Microsoft\\Boot"));
  ASSERT_TRUE(create_directories("E:\\sources"));
  ASSERT_TRUE(copy_file("C:\\boot.wim", "E:\\sources\\boot.wim"));
  auto a = file_attributes("E:\\sources\\boot.wim");
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a & attr::kDirectory);
  auto d = file_attributes("E:\\EFI\\Microsoft");
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d & attr::kDirectory);
  EXPECT_FALSE(path_exists("E:\\nothing"));
  auto r = locate_path("E:\\sources\\boot.wim");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root, "E:\\");
  // The 0 is the image's position in the description's disks array.
  EXPECT_EQ(r->disks, std::vector<uint32_t>{0});

  const std::string listing = (tmp / "listing.txt").string();
  // Lists the volume with mdir directly, so the check does not rest on the calls being tested. The
  // @@ suffix gives the file system's byte offset, -/ descends into folders and -b prints full
  // paths, a folder's ending in a slash.
  ASSERT_EQ(
      run_shell("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i '" + img.string() + "@@1048576' ::/ > '" + listing + "'"),
      0);
  std::string text = velmora::test::file_contents(listing);
  EXPECT_NE(text.find("::/sources/boot.wim"), std::string::npos) << text;
  EXPECT_NE(text.find("::/EFI/Microsoft/Boot/"), std::string::npos) << text;
  // The listing proves only the name; extracting the file and comparing it shows that the content
  // arrived whole.
  ASSERT_EQ(run_shell("MTOOLS_SKIP_CHECK=1 mtype -i '" + img.string() + "@@1048576' ::/sources/boot.wim > '" +
                      (tmp / "back.wim").string() + "'"),
            0);
  EXPECT_EQ(velmora::test::file_contents(tmp / "back.wim"), std::string(100000, 'w'));
}

}  // namespace
