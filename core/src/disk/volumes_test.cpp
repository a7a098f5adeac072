/*
 * Checks the text, drive-type and extent helpers on hand-made input, then runs the whole
 * enumeration against a described machine. That machine is a temporary directory with disk images
 * and a JSON description, and a scope object built from the description stays alive while the
 * volumes are listed. Shell tools make the images, so the enumeration tests first assert that this
 * worked.
 */
#include "disk/volumes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_layouts.h"
#include "test_support.h"

namespace velmora {
namespace {

TEST(WideBufferText, StopsAtNulDecodesAndTrims) {
  struct Case {
    std::u16string buffer;
    std::string text;
  };
  // The explicit lengths keep the NULs inside the strings, since a bare literal would end at the
  // first one: two spaces, DATA, space, tab, NUL and junk make 13 units. The literal after \xD800
  // is split because the hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {std::u16string(u"NTFS\0\0\0\0", 8), "NTFS"},
      {std::u16string(u"  DATA \t\0junk", 13), "DATA"},
      {u"NO-NUL-AT-ALL", "NO-NUL-AT-ALL"},
      {std::u16string(u"\u3000備份\u00A0\0", 5), "備份"},
      {std::u16string(u"a\xD800"
                      "b\0",
                      4),
       "a\xEF\xBF\xBD"
       "b"},                                                       // unpaired high surrogate
      {std::u16string(u"\xDC00\0", 2), "\xEF\xBF\xBD"},            // unpaired low surrogate
      {std::u16string(u"\xD83D\xDCBE\0", 3), "\xF0\x9F\x92\xBE"},  // a pair
      {std::u16string(u"\0LABEL", 6), ""},
      {u"", ""},
      {u"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wide_buffer_text(c.buffer), c.text);
}

TEST(DriveTypeName, MapsGetDriveTypeNumbers) {
  // The index is the drive-type number, so 0, 1 and 7 expect the default name.
  const char* names[] = {"unknown", "unknown", "removable", "fixed", "remote", "cdrom", "ramdisk", "unknown"};
  for (uint32_t t = 0; t < 8; ++t) EXPECT_EQ(drive_type_name(t), names[t]) << t;
  EXPECT_EQ(drive_type_name(0xFFFFFFFF), "unknown");
}

// Takes the announced count apart from the extents written, so that a test can announce more than
// it stores. The vector starts zeroed, and `size` sets how many bytes the parser sees.
std::vector<std::byte> extents_block(uint32_t count, const std::vector<DiskExtent>& extents, size_t size) {
  namespace L = platform::layout::disk_extents;
  std::vector<std::byte> b(size);
  platform::layout::put_u32(b, L::kNumberOfDiskExtents, count);
  for (size_t i = 0; i < extents.size(); ++i) {
    const size_t at = L::kFirstExtent + i * L::kExtentSize;
    platform::layout::put_u32(b, at + L::kDiskNumber, extents[i].disk_number);
    platform::layout::put_u64(b, at + L::kStartingOffset, extents[i].starting_offset);
    platform::layout::put_u64(b, at + L::kExtentLength, extents[i].length);
  }
  return b;
}

TEST(DiskExtents, ParsesOnlyWhatTheBlockHolds) {
  // Disk 1 comes before disk 0, so a parser that sorted by disk number would fail.
  const std::vector<DiskExtent> two = {{1, 1048576, 500}, {0, 4096, 700}};
  auto parsed = parse_disk_extents(extents_block(2, two, 288));
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].disk_number, 1u);
  EXPECT_EQ((*parsed)[0].starting_offset, 1048576u);
  EXPECT_EQ((*parsed)[1].disk_number, 0u);
  EXPECT_EQ((*parsed)[1].length, 700u);

  // Eleven extents end at 8 + 11 * 24 = 272; the 16 bytes left are too few for a twelfth.
  std::vector<DiskExtent> eleven(11, DiskExtent{3, 512, 1});
  auto full = parse_disk_extents(extents_block(11, eleven, 288));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 11u);

  EXPECT_FALSE(parse_disk_extents(extents_block(12, eleven, 288)));      // more than 288 bytes hold
  EXPECT_FALSE(parse_disk_extents(extents_block(0xFFFFFFFF, {}, 288)));  // a wild count
  EXPECT_FALSE(parse_disk_extents(extents_block(2, two, 8 + 24)));       // written short
  EXPECT_FALSE(parse_disk_extents(std::vector<std::byte>(4)));           // no header
  // A bare header with count 0 is valid and gives an empty list, not the missing result of a
  // malformed block.
  auto none = parse_disk_extents(extents_block(0, {}, 8));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---------------------------------------------------------------------------------------------------------
// Enumeration on a described machine

// Two small disks: disk 0 with a FAT32 volume 1 MiB in, disk 1 blank (it holds the second extent of a
// volume that spans both disks).
class VolumeMachine {
 public:
  // The description is written before the scope that is built from it. The mkfs.fat offset counts
  // 512-byte sectors, so 2048 * 512 = 1048576 puts the file system where volume C starts. C's
  // length, 40 MiB less that 1 MiB, runs to the end of the disk.
  VolumeMachine() {
    const std::string d0 = (dir_ / "disk0.img").string();
    const std::string d1 = (dir_ / "disk1.img").string();
    ok_ = test::run_quiet("truncate -s 40M '" + d0 + "'") && test::run_quiet("truncate -s 8M '" + d1 + "'") &&
          test::run_quiet("mkfs.fat -F 32 -n 'PHOTOS' -i 1A2B3C4D --offset 2048 '" + d0 + "' 79872");
    std::filesystem::create_directory(dir_ / "out");
    std::ofstream json(dir_ / "machine.json");
    json << R"({
  "disks": [ { "image": "disk0.img" }, { "image": "disk1.img" } ],
  "volumes": [
    { "letter": "C", "disk": 0, "offset": 1048576, "length": 40894464 },
    { "letter": "D", "extents": [ { "disk": 1, "offset": 65536, "length": 1048576 },
                                  { "disk": 0, "offset": 2097152, "length": 1048576 } ],
      "label": "SPAN", "filesystem": "NTFS" },
    { "letter": "E", "folder": "out", "label": " BACKUP ", "filesystem": "NTFS", "drive_type": "fixed",
      "total_bytes": 1000000, "free_bytes": 250000 },
    { "letter": "F", "folder": "out", "drive_type": "cdrom", "no_media": true },
    { "letter": "G", "folder": "out", "label": "Share", "filesystem": "SMBFS", "drive_type": "remote" },
    { "letter": "H", "disk": 1, "offset": 2097152, "length": 1048576, "label": "KEEP", "filesystem": "RAW",
      "serial": 77 }
  ]
})";
    // Flushes the description; text still in the stream's buffer would be absent from the file
    // when the scope is built.
    json.close();
    scope_.emplace(dir_ / "machine.json");
  }
  bool ok() const { return ok_; }

 private:
  test::TempDir dir_;
  bool ok_ = false;
  // Optional because the description must exist first. Declared after dir_, it is destroyed before
  // it, so the directory outlives the scope.
  std::optional<test::MachineScope> scope_;
};

TEST(EnumerateVolumes, ListsEveryLetterWithItsDisksAndFallbacks) {
  VolumeMachine m;
  ASSERT_TRUE(m.ok()) << "could not make the disk images (truncate, mkfs.fat)";
  auto vols = enumerate_volumes();
  ASSERT_TRUE(vols) << vols.error().display();
  ASSERT_EQ(vols->size(), 6u);
  const auto& v = *vols;

  EXPECT_EQ(v[0].root, "C:\\");
  EXPECT_EQ(v[0].letter, "C:");
  EXPECT_EQ(v[0].label, "PHOTOS");
  EXPECT_EQ(v[0].filesystem, "FAT32");
  EXPECT_EQ(v[0].serial, 0x1A2B3C4Du);
  EXPECT_EQ(v[0].drive_type, "fixed");
  EXPECT_EQ(v[0].physical_disks, std::vector<uint32_t>{0});
  EXPECT_EQ(v[0].starting_offset, 1048576u);
  EXPECT_FALSE(v[0].is_raw);
  EXPECT_GT(v[0].total_bytes, 0u);

  // A volume over two disks lists both in extent order and starts where its first extent does.
  EXPECT_EQ(v[1].letter, "D:");
  // The extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(v[1].physical_disks, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(v[1].starting_offset, 65536u);

  // A folder standing for a destination volume: its own texts, trimmed; no physical disk.
  EXPECT_EQ(v[2].letter, "E:");
  EXPECT_EQ(v[2].label, "BACKUP");
  EXPECT_EQ(v[2].filesystem, "NTFS");
  EXPECT_EQ(v[2].drive_type, "fixed");
  EXPECT_EQ(v[2].total_bytes, 1000000u);
  EXPECT_EQ(v[2].free_bytes, 250000u);
  EXPECT_TRUE(v[2].physical_disks.empty());
  EXPECT_EQ(v[2].starting_offset, 0u);
  EXPECT_FALSE(v[2].is_raw);

  // A drive without media is still listed, with every fallback value.
  VolumeInfo empty_drive;
  // The whole record is compared, so the fields not set here must keep their defaults, such as
  // serial 0, free_known false and no disks.
  empty_drive.root = "F:\\";
  empty_drive.letter = "F:";
  empty_drive.filesystem = "RAW";
  empty_drive.drive_type = "cdrom";
  empty_drive.is_raw = true;
  EXPECT_EQ(v[3], empty_drive);

  EXPECT_EQ(v[4].drive_type, "remote");
  EXPECT_EQ(v[4].filesystem, "SMBFS");
  EXPECT_FALSE(v[4].is_raw);
  EXPECT_TRUE(v[4].physical_disks.empty());

  // A volume the system calls RAW keeps its label and serial.
  EXPECT_EQ(v[5].filesystem, "RAW");
  // Here the information query succeeds and the flag comes from the name "RAW"; for F the failed
  // query sets both.
  EXPECT_TRUE(v[5].is_raw);
  EXPECT_EQ(v[5].label, "KEEP");
  EXPECT_EQ(v[5].serial, 77u);
  EXPECT_EQ(v[5].physical_disks, std::vector<uint32_t>{1});
}

TEST(EnumerateVolumes, AMachineWithOnlyC) {
  test::TempDir dir;
  ASSERT_TRUE(test::run_quiet("truncate -s 8M '" + (dir / "disk0.img").string() + "'"));
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the scope is built from it.
  std::ofstream(dir / "machine.json")
      << R"({ "disks": [ { "image": "disk0.img" } ], "volumes": [ { "letter": "C", "disk": 0, "offset": 0 } ] })";
  test::MachineScope scope(dir / "machine.json");
  auto vols = enumerate_volumes();
  ASSERT_TRUE(vols) << vols.error().display();
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ((*vols)[0].root, "C:\\");
  EXPECT_EQ((*vols)[0].letter, "C:");
  // A blank disk holds no file system the system recognises.
  EXPECT_EQ((*vols)[0].physical_disks, std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace velmora
