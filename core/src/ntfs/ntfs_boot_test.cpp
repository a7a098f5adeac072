#include "ntfs/ntfs_boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velmora {
namespace {

// A boot sector as mkntfs writes it: 512-byte sectors, 8 sectors per cluster, 1,024-byte records.
std::vector<std::byte> boot_sector() {
  std::vector<std::byte> b(512);
  std::memcpy(b.data() + 3, "NTFS    ", 8);
  b[11] = std::byte{0x00};
  b[12] = std::byte{0x02};
  b[13] = std::byte{8};
  b[40] = std::byte{0x00};
  b[41] = std::byte{0x00};
  b[42] = std::byte{0x01};  // 65,536 sectors
  b[48] = std::byte{0x00};
  b[49] = std::byte{0x10};  // master file table at cluster 4,096
  b[64] = std::byte{0xF6};
  return b;
}

TEST(NtfsBootSector, ReadsTheGeometry) {
  auto bs = parse_boot_sector(boot_sector(), 1048576);
  ASSERT_TRUE(bs) << bs.error().display();
  EXPECT_EQ(bs->bytes_per_sector, 512u);
  EXPECT_EQ(bs->sectors_per_cluster, 8u);
  EXPECT_EQ(bs->bytes_per_cluster, 4096u);
  EXPECT_EQ(bs->total_sectors, 65536u);
  EXPECT_EQ(bs->mft_cluster, 4096u);
  EXPECT_EQ(bs->record_size, 1024u);
  EXPECT_EQ(bs->mft_offset(), 1048576u + 4096u * 4096u);
}

TEST(NtfsBootSector, RecordSizeAndClusterFields) {
  struct Case {
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint8_t clusters_per_record;
    uint32_t cluster;
    uint32_t record;
  };
  const Case cases[] = {
      {512, 8, 0xF6, 4096, 1024},         // -10: 2^10
      {512, 8, 2, 4096, 8192},            // two clusters of 4,096
      {512, 0x80, 0xF6, 65536, 1024},     // 128 sectors per cluster, read as unsigned
      {512, 0xF8, 0xF6, 131072, 1024},    // 2^8 sectors: what Windows writes for 128 KiB
      {512, 0xF4, 0xF6, 2097152, 1024},   // 2^12 sectors: 2 MiB
      {4096, 0xF7, 0xF4, 2097152, 4096},  // 2^9 sectors of 4,096 bytes: 2 MiB
      {4096, 1, 0xF4, 4096, 4096},        // 4K-sector disk, 4,096-byte records
      {256, 1, 0xF8, 256, 256},
  };
  for (const Case& c : cases) {
    auto b = boot_sector();
    b[11] = static_cast<std::byte>(c.bytes_per_sector & 0xFF);
    b[12] = static_cast<std::byte>(c.bytes_per_sector >> 8);
    b[13] = static_cast<std::byte>(c.sectors_per_cluster);
    b[64] = static_cast<std::byte>(c.clusters_per_record);
    auto bs = parse_boot_sector(b, 0);
    ASSERT_TRUE(bs) << bs.error().display();
    EXPECT_EQ(bs->bytes_per_cluster, c.cluster);
    EXPECT_EQ(bs->record_size, c.record);
  }
}

// The sectors-per-cluster byte with sectors of each size: up to 0x80 a count of sectors, above it a negative
// power of two; 0 for a byte that gives no cluster NTFS can have.
TEST(NtfsBootSector, ClusterByteDecodesAsWindowsWritesIt) {
  struct Case {
    uint32_t bytes_per_sector;
    uint8_t byte;
    uint32_t cluster;
  } const cases[] = {
      {512, 1, 512},         {512, 8, 4096},       {512, 0x80, 65536},
      {4096, 0x80, 524288},  {512, 0xF8, 131072},  {512, 0xF7, 262144},
      {512, 0xF6, 524288},   {512, 0xF5, 1048576}, {512, 0xF4, 2097152},
      {4096, 0xF7, 2097152}, {4096, 0xFF, 8192},   {256, 0xF3, 2097152},
      {512, 0, 0},           {512, 3, 0},          {512, 0x7F, 0},
      {512, 0xF3, 0},        {4096, 0xF6, 0},      {512, 0xE1, 0},
      {512, 0xE0, 0},        {512, 0x81, 0},       {0, 8, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ntfs_cluster_bytes(c.bytes_per_sector, c.byte), c.cluster)
        << c.bytes_per_sector << "-byte sectors, byte 0x" << std::hex << int{c.byte};
  }
}

TEST(NtfsBootSector, ClustersAbove64KiBGiveTheTablePlace) {
  auto b = boot_sector();
  b[13] = std::byte{0xF4};  // 2 MiB
  b[48] = std::byte{2};     // table at cluster 2
  b[49] = std::byte{0};
  auto bs = parse_boot_sector(b, 1048576);
  ASSERT_TRUE(bs) << bs.error().display();
  EXPECT_EQ(bs->sectors_per_cluster, 4096u);
  EXPECT_EQ(bs->bytes_per_cluster, 2097152u);
  EXPECT_EQ(bs->mft_offset(), 1048576u + 2u * 2097152u);
  b[64] = std::byte{1};  // a record of one cluster would be 2 MiB
  bs = parse_boot_sector(b, 0);
  ASSERT_FALSE(bs);
  EXPECT_EQ(bs.error().text(), "MFT 記錄大小 2097152 bytes 不合理 — 已損毀");
}

TEST(NtfsBootSector, RefusesDamagedSectors) {
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {"other file system",
       3,
       {'M', 'S', 'D', 'O', 'S', '5', '.', '0'},
       "不是 NTFS 磁碟區 (OEM ID = MSDOS5.0)"},
      {"invalid UTF-8 in the OEM ID",
       3,
       {'N', 'T', 'F', 'S', 0xFF, ' ', ' ', ' '},
       "不是 NTFS 磁碟區 (OEM ID = NTFS\xEF\xBF\xBD   )"},
      {"no bytes per sector", 11, {0, 0}, "Boot Sector 的磁區/叢集參數為 0 — 已損毀"},
      {"no sectors per cluster", 13, {0}, "Boot Sector 的磁區/叢集參數為 0 — 已損毀"},
      {"cluster of 3 sectors", 13, {3}, "Boot Sector 的叢集大小參數 0x03 不合理 — 已損毀"},
      {"cluster of 4 MiB", 13, {0xF3}, "Boot Sector 的叢集大小參數 0xF3 不合理 — 已損毀"},
      {"cluster of 2^127 sectors", 13, {0x81}, "Boot Sector 的叢集大小參數 0x81 不合理 — 已損毀"},
      {"bytes per sector not a power of two",
       11,
       {0x00, 0x03},
       "Boot Sector 的磁區大小 768 bytes 不合理 — 已損毀"},
      {"bytes per sector too small", 11, {0x80, 0x00}, "Boot Sector 的磁區大小 128 bytes 不合理 — 已損毀"},
      {"bytes per sector too large", 11, {0x00, 0x20}, "Boot Sector 的磁區大小 8192 bytes 不合理 — 已損毀"},
      {"record shift past 31 bits", 64, {0x80}, "Boot Sector 的 MFT 記錄大小參數 -128 不合理 — 已損毀"},
      {"record shift of 32", 64, {0xE0}, "Boot Sector 的 MFT 記錄大小參數 -32 不合理 — 已損毀"},
      {"record of 1 byte", 64, {0x00}, "MFT 記錄大小 1 bytes 不合理 — 已損毀"},
      {"record of 128 bytes", 64, {0xF9}, "MFT 記錄大小 128 bytes 不合理 — 已損毀"},
      {"record of 2 GiB", 64, {0xE1}, "MFT 記錄大小 2147483648 bytes 不合理 — 已損毀"},
      {"record of 3 clusters", 64, {3}, "MFT 記錄大小 12288 bytes 不合理 — 已損毀"},
      {"record of 32 clusters", 64, {32}, "MFT 記錄大小 131072 bytes 不合理 — 已損毀"},
      {"table cluster wraps around",
       48,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       "Boot Sector 的 $MFT 位置超出範圍 — 已損毀"},
  };
  for (const Case& c : cases) {
    auto b = boot_sector();
    for (size_t i = 0; i < c.bytes.size(); ++i) b[c.at + i] = static_cast<std::byte>(c.bytes[i]);
    auto bs = parse_boot_sector(b, 0);
    ASSERT_FALSE(bs) << c.what;
    EXPECT_EQ(bs.error().kind(), CoreError::Kind::Parse) << c.what;
    EXPECT_EQ(bs.error().text(), c.text) << c.what;
  }
}

TEST(NtfsBootSector, RecordSmallerThanASectorIsRefused) {
  auto b = boot_sector();
  b[11] = std::byte{0x00};
  b[12] = std::byte{0x10};  // 4,096-byte sectors
  b[13] = std::byte{1};
  b[64] = std::byte{0xF6};  // 1,024-byte records
  auto bs = parse_boot_sector(b, 0);
  ASSERT_FALSE(bs);
  EXPECT_EQ(bs.error().text(), "MFT 記錄大小 1024 bytes 不合理 — 已損毀");
}

TEST(NtfsBootSector, ShortInputIsRefused) {
  auto b = boot_sector();
  b.resize(511);
  auto bs = parse_boot_sector(b, 0);
  ASSERT_FALSE(bs);
  EXPECT_EQ(bs.error().text(), "Boot Sector 不足 512 bytes");
}

}  // namespace
}  // namespace velmora
