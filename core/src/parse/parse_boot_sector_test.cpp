/*
 * Checks the boot-sector parsers in two ways: against images made by mkfs.fat and mkntfs, and
 * against sectors and records built by hand in memory. The image tests go through formatted and
 * read_bytes and follow the parsed result to a second structure, the FSInfo sector or the $Volume
 * record; they are skipped where the tool isn't installed. The hand-built ones start from a valid
 * buffer and change a field or two at a time, so a refusal can be tied to that change.
 */
#include "parse/parse_boot_sector.h"

#include "ntfs/ntfs_boot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "util/le_bytes.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::byte>;

// The buffer is cut to what was really read. A missing file or an offset past the end gives a
// short or empty result, which the parsers refuse, rather than zeros that look like data.
Bytes read_bytes(const std::filesystem::path& p, uint64_t offset, size_t n) {
  Bytes b(n);
  std::ifstream f(p, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<size_t>(f.gcount()));
  return b;
}

std::filesystem::path formatted(const test::TempDir& dir, const std::string& name, uint64_t bytes,
                                const std::string& command) {
  const auto p = dir / name;
  std::ofstream(p).close();
  // The file must exist before it can be resized, hence the empty stream above. The size set here
  // is the volume size the format tool sees.
  std::filesystem::resize_file(p, bytes);
  // A failed command is recorded but doesn't stop the test; the tool's own output is discarded, so
  // the message names the command.
  EXPECT_EQ(std::system((command + " " + p.string() + " >/dev/null 2>&1").c_str()), 0) << command;
  return p;
}

TEST(BootSector, FatVolumesFromMkfsFat) {
  if (!test::have_tool("mkfs.fat")) GTEST_SKIP() << "mkfs.fat is not installed";
  test::TempDir dir;
  const struct {
    const char* options;
    uint64_t size;
    const char* filesystem;
    FileSystemKind kind;
    const char* label;
  } cases[] = {
      {"-F 32 -n RESCUE -i 0BADF00D", 40 << 20, "FAT32", FileSystemKind::Fat32, "RESCUE"},
      {"-F 16 -n CARD -i 0BADF00D", 16 << 20, "FAT", FileSystemKind::Fat16, "CARD"},
      {"-F 12 -i 0BADF00D", 1 << 20, "FAT", FileSystemKind::Fat12, ""},  // "NO NAME" is no label
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The cases share one directory, so the counter gives each image its own name.
    auto img =
        formatted(dir, "fat" + std::to_string(n++) + ".img", c.size, std::string("mkfs.fat ") + c.options);
    auto info = parse_boot_sector(read_bytes(img, 0, 512));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->filesystem, c.filesystem);
    EXPECT_EQ(info->kind, c.kind);
    EXPECT_EQ(info->label, c.label);
    EXPECT_EQ(info->serial, 0x0BADF00Du);
    EXPECT_EQ(info->bytes_per_sector, 512u);
    if (c.kind == FileSystemKind::Fat32) {
      // Must stop here on 0: the read below would otherwise fetch the boot sector itself.
      ASSERT_NE(info->fsinfo_sector, 0u);
      auto free = parse_fat32_fsinfo_free_clusters(read_bytes(img, info->fsinfo_sector * 512, 512));
      ASSERT_TRUE(free.has_value());
      EXPECT_GT(*free, 0u);
      // The two sides come from different sectors: the free count from FSInfo, the cluster count
      // from the boot sector's geometry.
      EXPECT_LE(*free, info->cluster_count);
    }
  }
}

// Volumes of every cluster size Windows formats, up to the 2 MiB that `format /A:2M` makes: mkntfs writes
// clusters above 128 sectors as Windows does, as a negative power of two (0xF8 for 128 KiB, 0xF4 for 2 MiB).
// The $Volume record, found through the cluster size, names the volume.
TEST(BootSector, NtfsVolumeFromMkntfs) {
  if (!test::have_tool("mkntfs")) GTEST_SKIP() << "mkntfs is not installed";
  const struct {
    uint32_t cluster;
    uint64_t image;
    uint8_t byte;
  } cases[] = {{4096, 16 << 20, 8}, {131072, 64 << 20, 0xF8}, {2097152, 512 << 20, 0xF4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cluster);
    test::TempDir dir;
    auto img = formatted(dir, "ntfs.img", c.image, "mkntfs -Q -F -L Photos -c " + std::to_string(c.cluster));
    const Bytes boot = read_bytes(img, 0, 512);
    // Checks mkntfs before the parser: if the tool wrote another encoding, the failure shows here
    // and not as a wrong cluster size. For 2 MiB, 0xF4 is -12, so 2^12 sectors of 512 bytes.
    ASSERT_EQ(std::to_integer<uint8_t>(boot[0x0D]), c.byte);
    auto info = parse_boot_sector(boot);
    ASSERT_TRUE(info.has_value()) << info.error().display();
    EXPECT_EQ(info->filesystem, "NTFS");
    EXPECT_TRUE(info->label.empty());  // NTFS keeps its label in the $Volume record
    uint64_t serial = 0;
    // Read without le64, so the expected serial doesn't depend on the helper the parser uses.
    std::memcpy(&serial, boot.data() + 0x48, 8);
    EXPECT_EQ(info->serial64, serial);
    EXPECT_EQ(info->serial, static_cast<uint32_t>(serial));
    EXPECT_EQ(info->bytes_per_cluster, c.cluster);
    EXPECT_EQ(info->mft_record_size, 1024u);
    auto name = parse_ntfs_volume_name(read_bytes(img, ntfs_record_offset(*info, kNtfsVolumeRecord), 1024));
    ASSERT_TRUE(name.has_value()) << name.error().display();
    EXPECT_EQ(*name, u"Photos");
  }
}

// The volume list and the scan read the sectors-per-cluster byte by one rule: for every value, at every
// sector size, both give the same cluster or both refuse the sector.
TEST(BootSector, NtfsClusterSizeAgreesWithTheScansReading) {
  Bytes ntfs(512);
  std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
  for (uint32_t sector : {256u, 512u, 1024u, 4096u}) {
    put_le16(ntfs, 0x0B, static_cast<uint16_t>(sector));
    // A negative value fixes the record size (2^12 or 2^10 bytes) apart from the cluster size.
    // With a positive one, changing byte 0x0D would change the record size too and could cause
    // refusals of its own.
    ntfs[0x40] =
        std::byte{sector == 4096 ? uint8_t{0xF4} : uint8_t{0xF6}};  // records no smaller than a sector
    // An int counter, since an 8-bit one would never reach 256 and the loop wouldn't end.
    for (int v = 0; v < 256; ++v) {
      ntfs[0x0D] = static_cast<std::byte>(v);
      auto listed = parse_boot_sector(ntfs);
      auto scanned = parse_boot_sector(ntfs, 0);
      // Once both agree, checking listed alone is enough to read both values below.
      ASSERT_EQ(listed.has_value(), scanned.has_value()) << sector << "-byte sectors, byte " << v;
      if (listed) EXPECT_EQ(listed->bytes_per_cluster, scanned->bytes_per_cluster) << sector << ", " << v;
    }
  }
}

TEST(BootSector, ExFat) {
  Bytes b(512);
  std::memcpy(b.data() + 3, "EXFAT   ", 8);
  b[0x6C] = std::byte{9};  // 512-byte sectors
  b[0x6D] = std::byte{3};  // 8 sectors a cluster
  put_le32(b, 0x64, 0xCAFEBABE);
  b[510] = std::byte{0x55};
  b[511] = std::byte{0xAA};
  auto info = parse_boot_sector(b);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->filesystem, "exFAT");
  EXPECT_EQ(info->serial, 0xCAFEBABEu);
  EXPECT_EQ(info->bytes_per_cluster, 4096u);
  // 9 + 200 is far above the largest combined shift of 25, so the sector must be refused before
  // any shifting.
  b[0x6D] = std::byte{200};
  EXPECT_FALSE(parse_boot_sector(b).has_value());
}

TEST(BootSector, DamagedOrUnknownSectorsAreRefused) {
  Bytes ntfs(512);
  std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
  put_le16(ntfs, 0x0B, 512);
  ntfs[0x0D] = std::byte{8};
  ntfs[0x40] = std::byte{0xF6};  // 2^10 = 1,024-byte records
  // The undamaged sector has to pass first; otherwise the refusals below would prove nothing about
  // the byte each one changes.
  ASSERT_TRUE(parse_boot_sector(ntfs).has_value());
  // Each entry replaces one byte. Clearing 0x0C turns 512 (0x0200) into 0, and 3 at 0x0B makes it
  // 515. 0xF3 is -13, so 2^13 sectors or 4 MiB; 0xE0 is -32, one past the lowest record exponent
  // accepted.
  const struct {
    const char* what;
    size_t at;
    uint8_t value;
  } damage[] = {{"no sector size", 0x0C, 0},           {"odd sector size", 0x0B, 3},
                {"cluster over 2 MiB", 0x0D, 0xF3},    {"cluster of 3 sectors", 0x0D, 3},
                {"cluster shift too big", 0x0D, 0xE0}, {"no clusters per record", 0x40, 0},
                {"record too big", 0x40, 0xE0}};
  for (const auto& d : damage) {
    Bytes b = ntfs;
    b[d.at] = std::byte{d.value};
    EXPECT_FALSE(parse_boot_sector(b).has_value()) << d.what;
  }
  EXPECT_FALSE(parse_boot_sector(Bytes(512)).has_value());
  EXPECT_FALSE(parse_boot_sector(Bytes(100)).has_value());
  Bytes signed_zero(512);
  signed_zero[510] = std::byte{0x55};
  signed_zero[511] = std::byte{0xAA};
  // The end mark gets this sector as far as the FAT parser, which refuses it because byte 0 is not
  // a jump instruction.
  EXPECT_FALSE(parse_boot_sector(signed_zero).has_value());  // an MBR is not a file system
}

// Builds a 1,024-byte record whose one attribute is a resident $VOLUME_NAME (type 0x60), in the
// on-disk state before fix-up. Names must be short: text reaching byte 510 would be overwritten by
// the sequence number.
Bytes volume_record(const std::u16string& name) {
  Bytes r(1024);
  std::memcpy(r.data(), "FILE", 4);
  put_le16(r, 4, 0x30);  // update sequence at 0x30: number, then two originals
  put_le16(r, 6, 3);
  put_le16(r, 0x30, 0x0007);
  put_le16(r, 0x14, 0x38);
  size_t at = 0x38;
  const uint32_t value_length = static_cast<uint32_t>(name.size() * 2);
  // Header plus value, rounded up to a multiple of 8: for one character, 0x18 + 2 = 26 bytes
  // become 32.
  const uint32_t length = (0x18 + value_length + 7) / 8 * 8;
  put_le32(r, at, 0x60);
  put_le32(r, at + 4, length);
  put_le32(r, at + 0x10, value_length);
  put_le16(r, at + 0x14, 0x18);
  std::memcpy(r.data() + at + 0x18, name.data(), value_length);
  // The end marker stops the walk over attributes right after the name.
  put_le32(r, at + length, 0xFFFFFFFF);
  put_le32(r, 0x18, static_cast<uint32_t>(at + length + 8));
  // The last two bytes of each 512-byte stride carry the sequence number; the originals are kept aside.
  put_le16(r, 0x32, 0);
  // Zero is the right original for both strides, because this record has nothing else in its last
  // two bytes there.
  put_le16(r, 0x34, 0);
  put_le16(r, 510, 0x0007);
  put_le16(r, 1022, 0x0007);
  return r;
}

TEST(NtfsVolumeName, RecordIsFixedUpAndBounded) {
  EXPECT_EQ(*parse_ntfs_volume_name(volume_record(u"備份")), u"備份");
  Bytes torn = volume_record(u"X");
  put_le16(torn, 1022, 0x0008);  // a torn write: the strides disagree
  EXPECT_FALSE(parse_ntfs_volume_name(torn).has_value());
  Bytes long_attr = volume_record(u"X");
  // The attribute now claims 5,000 bytes in a 1,024-byte record.
  put_le32(long_attr, 0x38 + 4, 5000);
  EXPECT_FALSE(parse_ntfs_volume_name(long_attr).has_value());
  Bytes past = volume_record(u"X");
  // Here the attribute's length is intact but its value claims 4,000 bytes, so the value needs a
  // bounds check of its own.
  put_le32(past, 0x38 + 0x10, 4000);
  EXPECT_FALSE(parse_ntfs_volume_name(past).has_value());
  Bytes nameless = volume_record(u"X");
  // Another type code leaves the record valid but without a name: success with an empty string,
  // not an error.
  put_le32(nameless, 0x38, 0x70);
  EXPECT_EQ(*parse_ntfs_volume_name(nameless), u"");
  EXPECT_FALSE(parse_ntfs_volume_name(Bytes(1024)).has_value());
}

TEST(FatFsInfo, SignaturesAndUnknownCount) {
  Bytes s(512);
  put_le32(s, 0, 0x41615252);
  put_le32(s, 484, 0x61417272);
  put_le32(s, 488, 1234);
  EXPECT_EQ(parse_fat32_fsinfo_free_clusters(s), 1234u);
  put_le32(s, 488, 0xFFFFFFFF);
  EXPECT_EQ(parse_fat32_fsinfo_free_clusters(s), std::nullopt);
  put_le32(s, 0, 0);
  // A known count replaces 0xFFFFFFFF, so only the cleared signature can explain the empty result.
  put_le32(s, 488, 1);
  EXPECT_EQ(parse_fat32_fsinfo_free_clusters(s), std::nullopt);
}

}  // namespace
}  // namespace velmora
