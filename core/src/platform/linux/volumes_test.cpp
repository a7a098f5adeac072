/*
 * Checks volume listing, volume queries, path mapping, system answers and threads against real
 * files. Most tests build disk images or folders in a temporary directory, write a JSON
 * description beside them, and put it in force with a MachineScope before calling the platform
 * functions. The images come from sfdisk, sgdisk, mkfs.fat and mkntfs, so those tools must be
 * installed. The PartitionedDisks tests share one set of images and damage only images of their
 * own.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/linux/test_machine.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "platform/win_layouts.h"
#include "test_support.h"
#include "util/crc32.h"
#include "util/le_bytes.h"

namespace velmora::platform {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Splits the list at its NULs, one root each. Anything left in cur at the end would be a root
// without its terminator.
std::vector<std::u16string> roots() {
  auto all = logical_drive_strings(512);
  EXPECT_TRUE(all.has_value());
  std::vector<std::u16string> out;
  std::u16string cur;
  for (char16_t c : *all) {
    if (c == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  EXPECT_TRUE(cur.empty()) << "every root ends with its NUL";
  return out;
}

struct ExtentSeen {
  uint32_t disk = 0;
  uint64_t offset = 0, length = 0;
  bool operator==(const ExtentSeen&) const = default;
};

// Reads the first extent of a volume through the device-control path. nullopt covers both a volume
// that does not open and one that refuses the request, as a folder volume does.
std::optional<ExtentSeen> extent_of(const char* letter) {
  auto v = open_volume_for_query(letter);
  if (!v) return std::nullopt;
  std::vector<std::byte> out(288);
  if (!device_control(*v, Ioctl::VolumeGetVolumeDiskExtents, {}, out)) return std::nullopt;
  namespace E = layout::disk_extents;
  return ExtentSeen{layout::get_u32(out, E::kFirstExtent + E::kDiskNumber),
                    layout::get_u64(out, E::kFirstExtent + E::kStartingOffset),
                    layout::get_u64(out, E::kFirstExtent + E::kExtentLength)};
}

// Cuts a fixed-size buffer at its first NUL, so tests can compare the text without the padding.
std::u16string text(const std::u16string& buffer) { return buffer.substr(0, buffer.find(u'\0')); }

void make_sized(const fs::path& p, uint64_t bytes) {
  // The file must exist before it can be resized; the bytes added by resize_file read as zeros.
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, bytes);
}

// sfdisk and sgdisk images, made once for the suite.
class PartitionedDisks : public ::testing::Test {
 protected:
  // Runs once for the suite because the partitioning tools are slow to call for each test. Later
  // tests must copy these images before patching them, or they would change the results of others.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    make_sized(*dir_ / "mbr.img", 20 << 20);
    // Three primary entries: two data partitions and, at sector 16384, an extended one of type 5,
    // which must not become a volume.
    ASSERT_TRUE(
        test::run_quiet("printf 'label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=4096, "
                        "type=83\\nstart=16384, size=2048, type=5\\n' | sfdisk " +
                        (*dir_ / "mbr.img").string()));
    make_sized(*dir_ / "gpt.img", 20 << 20);
    // The first partition takes 4 MiB, or 8192 sectors, from 2048 to 10239. A start of 0 lets
    // sgdisk pick the next free place, sector 10240.
    ASSERT_TRUE(test::run_quiet("sgdisk -n 1:2048:+4M -t 1:0700 -n 2:0:+2M -t 2:8300 " +
                                (*dir_ / "gpt.img").string()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Static because gtest makes a new fixture object for each test, while the images must outlast
  // them all.
  static test::TempDir* dir_;
};
test::TempDir* PartitionedDisks::dir_ = nullptr;

TEST_F(PartitionedDisks, PartitionsBecomeVolumesInDiskThenPartitionOrder) {
  // The images are named without a folder, so they have to be found beside the description.
  test::write_json(*dir_ / "m.json", {{"disks", {{{"image", "mbr.img"}}, {{"image", "gpt.img"}}}}});
  test::MachineScope scope(*dir_ / "m.json");
  // Letters start at C and run on across disks: two volumes from the MBR image, then two from the
  // GPT image.
  EXPECT_EQ(roots(), (std::vector<std::u16string>{u"C:\\", u"D:\\", u"E:\\", u"F:\\"}));
  EXPECT_EQ(extent_of("C:"), (ExtentSeen{0, 2048 * 512, 8192 * 512}));
  EXPECT_EQ(extent_of("D:"), (ExtentSeen{0, 10240 * 512, 4096 * 512}));  // the extended entry is skipped
  EXPECT_EQ(extent_of("E:"), (ExtentSeen{1, 2048 * 512, 4 << 20}));
  EXPECT_EQ(extent_of("F:"), (ExtentSeen{1, (2048 + 8192) * 512, 2 << 20}));
  // Nothing is formatted: the volumes are there, but raw.
  EXPECT_EQ(volume_information(u"C:\\").error(), win::kUnrecognizedVolume);
  auto space = disk_free_space(u"D:\\");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->total_bytes, 4096u * 512);
  // No file system means no free count, so free space is 0 while the total still follows from the
  // partition length.
  EXPECT_EQ(space->free_bytes, 0u);
}

// Overwrites bytes of an image, as a damaged partition table would read.
void patch(const fs::path& p, uint64_t at, uint64_t value, size_t width) {
  // Opening for both reading and writing keeps the existing contents; opening for output alone
  // would empty the image.
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  // Writes the lowest byte first, as both partition formats store numbers: 1 << 20 in 4 bytes
  // becomes 00 00 10 00.
  for (size_t i = 0; i < width; ++i) f.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The primary GPT's checksums made to match its bytes again, as a table written that way would hold them.
void fix_primary_checksums(const fs::path& p) {
  // 34 sectors cover the protective MBR, the GPT header and the usual 128 entries of 128 bytes,
  // which fill 32 sectors.
  std::vector<std::byte> disk(34 * 512);
  std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(disk.data()), std::streamsize(disk.size()));
  const std::span<std::byte> header = std::span(disk).subspan(512, 512);
  // The header holds the entry count at offset 80 and the size of one entry at 84; the array
  // checksum covers their product.
  const uint32_t array_bytes = le32(header, 80) * le32(header, 84);
  // The array checksum sits at offset 88 inside the header, so it must be written before the
  // header's own checksum is worked out.
  patch(p, 512 + 88, crc32(std::span(disk).subspan(2 * 512, array_bytes)), 4);
  // Read again so that the header in memory holds the array checksum just written; the span still
  // points at the same buffer.
  std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(disk.data()), std::streamsize(disk.size()));
  std::vector<std::byte> copy(header.begin(), header.begin() + le32(header, 12));
  // The header checksum is defined over the header with its own four bytes at offset 16 set to
  // zero.
  std::fill_n(copy.begin() + 16, 4, std::byte{0});
  patch(p, 512 + 16, crc32(copy), 4);
}

TEST_F(PartitionedDisks, EntriesReachingPastTheDiskAreCutOrLeftOut) {
  // A 40 MiB sfdisk disk whose first entry then claims 0xFFFFFFFF sectors (2 TiB) and whose second starts at
  // 512 MiB; the sgdisk disk with its first entry's last LBA set to 2^64 - 1 and its second starting at 2^40.
  make_sized(*dir_ / "mbr40.img", 40 << 20);
  ASSERT_TRUE(
      test::run_quiet("printf 'label: dos\\nstart=2048, size=8192, type=7\\nstart=10240, size=4096, "
                      "type=83\\n' | sfdisk " +
                      (*dir_ / "mbr40.img").string()));
  // The MBR table starts at byte 446 with 16-byte entries; an entry's sector count is at offset
  // 12.
  patch(*dir_ / "mbr40.img", 446 + 12, 0xFFFFFFFF, 4);
  // The second entry's start sector, at offset 8, becomes 1 << 20. Times 512 bytes that is 512
  // MiB, far past the 40 MiB image.
  patch(*dir_ / "mbr40.img", 446 + 16 + 8, 1 << 20, 4);
  fs::copy_file(*dir_ / "gpt.img", *dir_ / "gpt-bad.img", fs::copy_options::overwrite_existing);
  // The entry array starts at sector 2. An entry keeps its first LBA at offset 32 and its last at
  // 40, and the next entry follows 128 bytes later.
  patch(*dir_ / "gpt-bad.img", 2 * 512 + 40, UINT64_MAX, 8);
  patch(*dir_ / "gpt-bad.img", 2 * 512 + 128 + 32, uint64_t{1} << 40, 8);
  // Without matching checksums the primary table would be passed over for the backup, and the bad
  // entries would never be tested.
  fix_primary_checksums(*dir_ / "gpt-bad.img");

  test::write_json(*dir_ / "m3.json", {{"disks", {{{"image", "mbr40.img"}}, {{"image", "gpt-bad.img"}}}}});
  test::MachineScope scope(*dir_ / "m3.json");
  // One volume is left of each disk: the first entries are cut to fit, and the second ones start
  // beyond the end and are left out.
  EXPECT_EQ(roots(), (std::vector<std::u16string>{u"C:\\", u"D:\\"}));
  // The volume runs from 1 MiB to the end of the image: 41943040 - 1048576 = 40894464 bytes.
  EXPECT_EQ(extent_of("C:"), (ExtentSeen{0, 2048 * 512, (40 << 20) - 2048 * 512}));
  EXPECT_EQ(extent_of("D:"), (ExtentSeen{1, 2048 * 512, (20 << 20) - 2048 * 512}));
  auto space = disk_free_space(u"C:\\");
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(space->total_bytes, (40u << 20) - 2048 * 512);
}

// A primary entry array damaged by a few bytes no longer matches its checksum: the volumes lie where the
// backup table puts them, as the system would list them.
TEST_F(PartitionedDisks, ADamagedPrimaryEntryArrayListsTheBackupsPlaces) {
  fs::copy_file(*dir_ / "gpt.img", *dir_ / "gpt-primary.img", fs::copy_options::overwrite_existing);
  // Moves the second entry's start from sector 10240 to 11040 and leaves the checksums as they
  // were. Two bytes are enough, as both values fit in 16 bits.
  patch(*dir_ / "gpt-primary.img", 2 * 512 + 128 + 32, 10240 + 800, 2);
  test::write_json(*dir_ / "m4.json", {{"disks", {{{"image", "gpt-primary.img"}}}}});
  test::MachineScope scope(*dir_ / "m4.json");
  EXPECT_EQ(roots(), (std::vector<std::u16string>{u"C:\\", u"D:\\"}));
  EXPECT_EQ(extent_of("C:"), (ExtentSeen{0, 2048 * 512, 4 << 20}));
  // Sector 10240 is the backup table's value; 11040 here would mean the damaged entry was
  // believed.
  EXPECT_EQ(extent_of("D:"), (ExtentSeen{0, 10240 * 512, 2 << 20}));
}

TEST_F(PartitionedDisks, DerivedVolumesStepAroundDescribedLetters) {
  fs::create_directories(*dir_ / "out");
  // With derive_volumes set, partitions are added to the described volumes. C is taken by the
  // folder, so the two GPT partitions get D and E.
  test::write_json(*dir_ / "m2.json", {{"disks", {{{"image", "gpt.img"}}}},
                                       {"derive_volumes", true},
                                       {"volumes", {{{"letter", "C"}, {"folder", "out"}}}}});
  test::MachineScope scope(*dir_ / "m2.json");
  EXPECT_EQ(roots(), (std::vector<std::u16string>{u"C:\\", u"D:\\", u"E:\\"}));
  EXPECT_EQ(extent_of("D:"), (ExtentSeen{0, 2048 * 512, 4 << 20}));
  // C: is a folder and has no place on a disk to report.
  EXPECT_FALSE(extent_of("C:").has_value());
}

TEST_F(PartitionedDisks, HostDiscoveryWithNamedImages) {
  const char* old = std::getenv("VELMORA_MACHINE");
  // Copied at once, because the pointer from getenv may no longer hold after the environment
  // changes below.
  const std::string saved = old ? old : "";
  ::unsetenv("VELMORA_MACHINE");
  ::setenv("VELMORA_DISKS", (*dir_ / "mbr.img").c_str(), 1);
  // With no description set, the image named in VELMORA_DISKS supplies the first letters, in the
  // same order as a described disk would.
  EXPECT_EQ(extent_of("C:"), (ExtentSeen{0, 2048 * 512, 8192 * 512}));
  EXPECT_EQ(extent_of("D:"), (ExtentSeen{0, 10240 * 512, 4096 * 512}));
  EXPECT_TRUE(open_physical_drive(0, DiskAccess::Read).has_value());
  EXPECT_EQ(token_elevation().value(), 1u);  // the images can be read
  // Mounted file systems follow as folder-backed volumes; the root file system is one of them.
  bool root_seen = false;
  for (const auto& r : roots()) {
    std::string letter(1, static_cast<char>(r[0]));
    // A mounted root file system shows itself by its drive root mapping to exactly "/".
    if (host_path_for(letter + ":\\") == std::optional<std::string>("/")) root_seen = true;
  }
  EXPECT_TRUE(root_seen);
  // The host itself: its block devices and mounts, whatever they are here; the root file system is listed.
  ::unsetenv("VELMORA_DISKS");
  root_seen = false;
  for (const auto& r : roots()) {
    std::string letter(1, static_cast<char>(r[0]));
    if (host_path_for(letter + ":\\") == std::optional<std::string>("/")) root_seen = true;
    // A listed root must never get the answer for a root that does not exist.
    EXPECT_NE(drive_type(r), 1u);
  }
  EXPECT_TRUE(root_seen);
  // A machine read from the host refuses to relaunch, unlike a described one, which succeeds by
  // default.
  EXPECT_FALSE(shell_execute_runas("/x").has_value());
  if (old) ::setenv("VELMORA_MACHINE", saved.c_str(), 1);
}

// mkfs.fat and mkntfs volumes, one on a partition and one filling a whole disk.
TEST(FileSystemVolumes, BootSectorsNameLabelFileSystemAndSerial) {
  test::TempDir dir;
  make_sized(dir / "fat.img", 40 << 20);
  // Formats the whole image with no partition table, so the file system starts at sector 0.
  ASSERT_TRUE(test::run_quiet("mkfs.fat -F 32 -n VELMORA -i 1234ABCD " + (dir / "fat.img").string()));
  make_sized(dir / "ntfs.img", 24 << 20);
  ASSERT_TRUE(
      test::run_quiet("printf 'label: dos\\nstart=2048, type=7\\n' | sfdisk " + (dir / "ntfs.img").string()));
  // mkntfs formats a file of the partition's size, which then goes into the partition.
  make_sized(dir / "part.img", (24 << 20) - (1 << 20));
  // The file cannot tell mkntfs where it will end up, so the start sector 2048 and a disk geometry
  // are passed in.
  ASSERT_TRUE(test::run_quiet("mkntfs -Q -F -L DATA -p 2048 -H 255 -S 63 " + (dir / "part.img").string()));
  // Seeking one 1 MiB block lands on sector 2048, where the partition starts. notrunc keeps the
  // partition table and the rest of the image.
  ASSERT_TRUE(test::run_quiet("dd if=" + (dir / "part.img").string() + " of=" + (dir / "ntfs.img").string() +
                              " bs=1M seek=1 conv=notrunc"));
  // Reads the OEM name three bytes into the partition, to prove the copy landed in the right place
  // before anything is concluded from it.
  const auto ntfs_boot = [&] {
    std::ifstream f(dir / "ntfs.img", std::ios::binary);
    f.seekg(1048576 + 3);
    char oem[8] = {};
    f.read(oem, 8);
    return std::string(oem, 8);
  }();
  ASSERT_EQ(ntfs_boot, "NTFS    ");
  test::write_json(dir / "m.json",
                   {{"disks", {{{"image", "fat.img"}, {"removable", true}}, {{"image", "ntfs.img"}}}}});
  test::MachineScope scope(dir / "m.json");
  EXPECT_EQ(roots(), (std::vector<std::u16string>{u"C:\\", u"D:\\"}));

  auto fat = volume_information(u"C:\\");
  ASSERT_TRUE(fat.has_value());
  EXPECT_EQ(text(fat->name_buffer), u"VELMORA");
  EXPECT_EQ(text(fat->filesystem_buffer), u"FAT32");
  EXPECT_EQ(fat->serial, 0x1234ABCDu);
  // The buffers keep their full size however short the text is; the rest is NULs.
  EXPECT_EQ(fat->name_buffer.size(), 261u);
  EXPECT_EQ(fat->filesystem_buffer.size(), 64u);
  EXPECT_EQ(drive_type(u"C:\\"), 2u);
  auto fat_space = disk_free_space(u"C:\\");
  ASSERT_TRUE(fat_space.has_value());
  EXPECT_EQ(fat_space->total_bytes, uint64_t{40} << 20);
  // Only bounds are checked, because the FAT tables and reserved sectors take a share that depends
  // on how mkfs.fat lays out the volume.
  EXPECT_GT(fat_space->free_bytes, uint64_t{30} << 20);
  EXPECT_LT(fat_space->free_bytes, fat_space->total_bytes);

  auto ntfs = volume_information(u"D:\\");
  ASSERT_TRUE(ntfs.has_value());
  EXPECT_EQ(text(ntfs->name_buffer), u"DATA");
  EXPECT_EQ(text(ntfs->filesystem_buffer), u"NTFS");
  uint32_t serial = 0;
  {
    std::ifstream f(dir / "ntfs.img", std::ios::binary);
    // mkntfs picks its own serial number, so the expected value is read from the image. NTFS
    // stores eight bytes at 0x48, and the lower four are the ones reported.
    f.seekg(1048576 + 0x48);
    f.read(reinterpret_cast<char*>(&serial), 4);
  }
  EXPECT_EQ(ntfs->serial, serial);
  // The second disk is not marked removable, so it counts as fixed; the FAT disk above is marked
  // and gives 2.
  EXPECT_EQ(drive_type(u"D:\\"), 3u);
}

// A label is bytes from the disk: a sequence that is not well-formed UTF-8, an overlong "/" included, must
// not turn into the character it imitates.
TEST(FileSystemVolumes, LabelBytesThatAreNotUtf8BecomeReplacementCharacters) {
  test::TempDir dir;
  make_sized(dir / "fat.img", 1 << 20);
  // The eleven X's fill the whole label field, which is then overwritten in place.
  ASSERT_TRUE(test::run_quiet("mkfs.fat -F 12 -n XXXXXXXXXXX " + (dir / "fat.img").string()));
  {
    std::fstream f(dir / "fat.img", std::ios::binary | std::ios::in | std::ios::out);
    // Offset 0x2B is the label field of a FAT12 boot sector, 11 bytes wide and padded with spaces.
    f.seekp(0x2B);
    f.write("A\xC0\xAF\xC3\xA9\xFF      ", 11);
  }
  test::write_json(dir / "m.json", {{"disks", {{{"image", "fat.img"}}}}});
  test::MachineScope scope(dir / "m.json");
  auto fat = volume_information(u"C:\\");
  ASSERT_TRUE(fat.has_value());
  // C0 and AF give one replacement character each, C3 A9 is a valid é, and FF gives another
  // replacement. The padding spaces are gone.
  EXPECT_EQ(text(fat->name_buffer), u"A\uFFFD\uFFFD\u00E9\uFFFD");
}

// Describes one volume of each kind: a folder with all values given, a plain folder, a drive
// without media, two volumes on a raw disk, and a folder posing as a remote drive. C comes last on
// purpose of order checks and shares its folder with F.
class DescribedVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pattern holds no boot sector, so the volumes on this disk are unrecognised unless the
    // description names a file system.
    test::write_pattern_image(dir_ / "disk.img", 256);
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "plain");
    fs::create_directories(dir_ / "windows/System32");
    test::write_json(dir_ / "m.json",
                     {{"disks", {{{"image", "disk.img"}, {"removable", true}}}},
                      {"volumes",
                       {{{"letter", "E"},
                         {"folder", "out"},
                         {"label", "BACKUP"},
                         {"filesystem", "NTFS"},
                         {"serial", 77},
                         {"free_bytes", 1000},
                         {"total_bytes", 5000}},
                        {{"letter", "F"}, {"folder", "plain"}},
                        {{"letter", "G"}, {"no_media", true}},
                        {{"letter", "H"}, {"disk", 0}, {"offset", 4096}},
                        {{"letter", "I"}, {"disk", 0}, {"filesystem", "NTFS"}, {"label", "RAWISH"}},
                        {{"letter", "C"}, {"folder", "plain"}, {"drive_type", "remote"}}}},
                      {"system", {{"windows_folder", "windows"}}}});
  }
  test::TempDir dir_;
  // Members are built before SetUp runs, so the scope receives the path before the file is there.
  // It must be declared after dir_, whose path it uses.
  test::MachineScope scope_{dir_ / "m.json"};
};

TEST_F(DescribedVolumes, RootsDriveTypesInformationAndSpace) {
  // The list is in letter order, although C is described last.
  EXPECT_EQ(roots(), (std::vector<std::u16string>{u"C:\\", u"E:\\", u"F:\\", u"G:\\", u"H:\\", u"I:\\"}));
  // C takes its described type, H is removable because its disk is, and an unknown letter or a
  // text that is no root gives 1.
  const std::pair<const char16_t*, uint32_t> types[] = {
      {u"C:\\", 4}, {u"E:\\", 3}, {u"F:\\", 3}, {u"G:\\", 2}, {u"H:\\", 2}, {u"Z:\\", 1}, {u"nonsense", 1}};
  for (const auto& [root, type] : types) EXPECT_EQ(drive_type(root), type) << fs::path(std::u16string(root));

  auto e = volume_information(u"E:\\");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(text(e->name_buffer), u"BACKUP");
  EXPECT_EQ(e->serial, 77u);
  // A root without its trailing backslash is accepted as well.
  auto f = volume_information(u"F:");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(text(f->filesystem_buffer), u"NTFS");
  EXPECT_NE(f->serial, 0u);
  EXPECT_EQ(volume_information(u"C:\\")->serial, f->serial);  // the same folder is the same volume
  EXPECT_EQ(volume_information(u"G:\\").error(), win::kNotReady);
  // H starts at byte 4096, the eighth sector of the pattern, where no boot sector is found and no
  // described name stands in.
  EXPECT_EQ(volume_information(u"H:\\").error(), win::kUnrecognizedVolume);
  auto i = volume_information(u"I:\\");  // a described file system stands in for the boot sector
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(text(i->name_buffer), u"RAWISH");
  EXPECT_EQ(volume_information(u"Q:\\").error(), win::kPathNotFound);

  auto es = disk_free_space(u"E:\\");
  ASSERT_TRUE(es.has_value());
  // The described figures are reported, not those of the host file system under the folder.
  EXPECT_EQ(es->total_bytes, 5000u);
  EXPECT_EQ(es->free_bytes, 1000u);
  auto fsp = disk_free_space(u"F:\\");
  ASSERT_TRUE(fsp.has_value());
  const auto host = fs::space(dir_ / "plain");
  EXPECT_EQ(fsp->total_bytes, host.capacity);
  // Free space may change between two calls on a live host, so only the capacity is compared
  // exactly.
  EXPECT_GT(fsp->free_bytes, 0u);
  EXPECT_EQ(disk_free_space(u"G:\\").error(), win::kNotReady);
  auto hs = disk_free_space(u"H:\\");
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ(hs->total_bytes, 256u * 512 - 4096);  // the length defaults to the rest of the disk
  EXPECT_EQ(hs->free_bytes, 0u);
  // Opening a drive without media succeeds; it is the request sent to it that fails.
  auto g = open_volume_for_query("G:");
  ASSERT_TRUE(g.has_value());
  std::vector<std::byte> out(288);
  EXPECT_EQ(device_control(*g, Ioctl::VolumeGetVolumeDiskExtents, {}, out).error(), win::kNotReady);
}

TEST_F(DescribedVolumes, TooSmallADriveStringBufferReceivesNothing) {
  // Six volumes at four units each make 24, and the list's final NUL brings the need to 25. So 25
  // is the smallest buffer that works and 24 receives nothing.
  EXPECT_EQ(logical_drive_strings(512)->size(), 24u);
  EXPECT_EQ(logical_drive_strings(25)->size(), 24u);
  EXPECT_TRUE(logical_drive_strings(24)->empty());
}

// The paths need not exist on the host, since the mapping works on the text. Results are built
// from the folder's name, so the case of the remaining components is kept while the drive letter
// and "Windows" match in either case.
TEST_F(DescribedVolumes, WindowsPathsOnFolderVolumesMapToHostPaths) {
  const std::string out = (dir_ / "out").string();
  const std::string win = (dir_ / "windows").string();
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"E:\\a\\b.txt", out + "/a/b.txt"},
      {"e:/a/./c/../b.txt", out + "/a/b.txt"},
      {"E:\\..\\..\\etc\\passwd", out + "/etc/passwd"},  // never above the volume root
      {"E:", out},
      {"E:\\", out},
      {"\\\\?\\E:\\x", out + "/x"},
      {"C:\\Windows\\System32\\dism.exe", win + "/System32/dism.exe"},
      {"c:\\WINDOWS", win},
      {"C:\\Users\\x", (dir_ / "plain").string() + "/Users/x"},
      {"H:\\x", std::nullopt},  // a volume on a disk has no host folder
      {"G:\\x", std::nullopt},  // no media
      {"Q:\\x", std::nullopt},
      {"relative\\x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(host_path_for(path), expected) << path;
  // A host path inside a volume's folder comes back unchanged, even though the file does not
  // exist.
  EXPECT_EQ(host_path_for(out + "/deep/file"), out + "/deep/file");
  // A host path outside all volume folders is refused, so it cannot pass as a volume's file.
  EXPECT_EQ(host_path_for("/etc/passwd"), std::nullopt);
  EXPECT_EQ(windows_folder(), win);
}

// A description named by a relative path, as a hand-typed start names it, and folders reached through links:
// the folder volumes' paths are absolute once read, and a host path (what a folder dialog hands over) finds
// its volume whichever side of it goes through a link.
TEST(FolderVolumePaths, HostPathsFindTheirVolumeHoweverTheDescriptionAndTheFolderAreNamed) {
  test::TempDir dir;
  const fs::path real_out = dir / "disks" / "out";
  const fs::path real_other = dir / "disks" / "other";
  fs::create_directories(real_out);
  fs::create_directories(real_other);
  fs::create_directory_symlink(real_out, dir / "out-link");  // E: named by its real folder, reached by a link
  fs::create_directory_symlink(real_other,
                               dir / "other-link");         // F: named by a link, reached by its real folder
  fs::create_directory_symlink("/etc", real_out / "away");  // a link in E: to a folder of no volume
  test::write_json(
      dir / "m.json",
      {{"volumes",
        {{{"letter", "E"}, {"folder", "disks/out"}}, {{"letter", "F"}, {"folder", "other-link"}}}}});
  const fs::path cwd = fs::current_path();
  // Moves to the parent of the temporary folder, so the description can be named by a relative
  // path.
  fs::current_path(dir.path().parent_path());
  test::MachineScope scope(dir.path().filename() / "m.json");
  // All answers are collected while the relative path still resolves; they are checked after the
  // old working directory is back.
  const auto e = host_path_for("E:\\x");
  const auto f = host_path_for("F:\\x");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {real_out.string() + "/new/file", real_out.string() + "/new/file"},
      {(dir / "out-link").string() + "/new/file", (dir / "out-link").string() + "/new/file"},
      {(dir / "other-link").string() + "/x", (dir / "other-link").string() + "/x"},
      {real_other.string() + "/x", real_other.string() + "/x"},
      {real_out.string() + "/away/passwd", real_out.string() + "/away/passwd"},  // in E: by its name
      {(dir / "disks").string(), std::nullopt},
      {"/etc/passwd", std::nullopt},
  };
  std::vector<std::optional<std::string>> got;
  for (const auto& c : cases) got.push_back(host_path_for(c.first));
  fs::current_path(cwd);
  EXPECT_EQ(e, real_out.string() + "/x");
  // F keeps the link's name from the description; links are not replaced in the answer.
  EXPECT_EQ(f, (dir / "other-link").string() + "/x");
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

// ---------------------------------------------------------------------------------------------------------
// Process and system

TEST(SystemAnswers, DefaultsAndDescribedValues) {
  test::TempDir dir;
  // An empty description leaves every value at its default, which the checks below pin down.
  test::write_json(dir / "plain.json", json::object());
  {
    test::MachineScope scope(dir / "plain.json");
    EXPECT_EQ(token_elevation().value(), 1u);
    EXPECT_EQ(ansi_code_page(), 950u);
    EXPECT_EQ(os_version()->build, 19045u);
    // The host's memory, from /proc/meminfo.
    EXPECT_GT(memory_status().total_bytes, 0u);
    EXPECT_GT(memory_status().available_bytes, 0u);
    EXPECT_LE(memory_status().available_bytes, memory_status().total_bytes);
    // With no relaunch answer described, the call succeeds, as "ok" does.
    EXPECT_TRUE(shell_execute_runas("/x").has_value());
    EXPECT_TRUE(windows_folder().empty());
  }
  // The answer may be a word or a plain error number: "cancel" becomes 1223, and 1155 is passed on
  // as it is.
  const std::pair<json, uint32_t> relaunches[] = {{"ok", 0}, {"cancel", 1223}, {1155, 1155}};
  for (const auto& [answer, code] : relaunches) {
    test::write_json(dir / "m.json", {{"system",
                                       {{"elevated", false},
                                        {"relaunch", answer},
                                        {"relaunch_log", "relaunch.log"},
                                        {"os_version", {6, 1, 7601}},
                                        {"ansi_code_page", 936},
                                        {"memory_total", 1ull << 32},
                                        {"memory_available", 1ull << 30}}}});
    // Built anew in each pass, so that the rewritten description takes effect and is dropped at
    // the end of the pass.
    test::MachineScope scope(dir / "m.json");
    EXPECT_EQ(token_elevation().value(), 0u);
    EXPECT_EQ(ansi_code_page(), 936u);
    EXPECT_EQ(os_version()->major, 6u);
    EXPECT_EQ(os_version()->build, 7601u);
    EXPECT_EQ(memory_status().total_bytes, 1ull << 32);
    EXPECT_EQ(memory_status().available_bytes, 1ull << 30);
    auto r = shell_execute_runas("/opt/velmora/velmora");
    EXPECT_EQ(r.has_value(), code == 0);
    if (!r) EXPECT_EQ(r.error(), code);
  }
  std::ifstream log(dir / "relaunch.log");
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    EXPECT_EQ(line, "/opt/velmora/velmora");
    ++lines;
  }
  // Each of the three passes appends one line, the two refused ones included. The first block
  // described no log and adds none.
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(process_id(), static_cast<uint32_t>(::getpid()));
  auto exe = module_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(fs::path(*exe).filename(), "velmora_platform_tests");
}

TEST(SystemAnswers, ThreadsCarryTheirNameStackAndScheduling) {
  std::string name;
  size_t stack = 0;
  // 99 is not a priority the code accepts, so it would show that the body never stored its answer.
  int priority_seen = 99;
  bool throttled = false;
  // The name has 25 bytes, over the Linux limit, so the thread must carry only the first 15,
  // "velmora-restore".
  auto t = spawn_thread("velmora-restore-long-name", 2 << 20, [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, so the stack size checked is the real one and
    // not just the one requested.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Lowering a priority needs no privilege, so this works for an ordinary user too.
    set_thread_priority(-2);
    set_thread_absolute_cpu_priority(1);
    set_thread_power_throttling_on();
    priority_seen = current_thread_priority();
    throttled = current_thread_power_throttled();
  });
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->joinable());
  // The body writes to locals of this test by reference; they may be read only after the join.
  t->join();
  EXPECT_FALSE(t->joinable());
  EXPECT_EQ(name, "velmora-restore");
  // At least the requested size is expected, as rounding may add to it.
  EXPECT_GE(stack, size_t{2} << 20);
  EXPECT_EQ(priority_seen, -2);
  EXPECT_TRUE(throttled);
  // Scheduling is per thread: this one was not touched.
  EXPECT_EQ(current_thread_priority(), 0);
  EXPECT_FALSE(current_thread_power_throttled());
  // 7 is not in the priority table, so it is refused before the record or the kernel is touched.
  EXPECT_EQ(set_thread_priority(7).error(), win::kInvalidParameter);
  // A thread still running when its handle goes is joined, not abandoned.
  bool ran = false;
  {
    auto t2 = spawn_thread("", 0, [&] {
      // The pause makes it likely that the handle is dropped while the body is still running.
      usleep(20000);
      ran = true;
    });
    ASSERT_TRUE(t2.has_value());
  }
  // Holds because t2's destructor waited; an abandoned thread would still be asleep here and would
  // later write to a dead local.
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace velmora::platform
