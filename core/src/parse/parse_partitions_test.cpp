#include "parse/parse_partitions.h"

#include <gtest/gtest.h>

#include <algorithm>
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

Bytes mbr_with(std::initializer_list<uint8_t> types) {
  Bytes b(512);
  size_t i = 0;
  for (uint8_t t : types) {
    const size_t at = 446 + 16 * i;
    b[at + 4] = std::byte{t};
    put_le32(b, at + 8, 2048 * uint32_t(i + 1));
    put_le32(b, at + 12, 1000 + uint32_t(i));
    ++i;
  }
  b[510] = std::byte{0x55};
  b[511] = std::byte{0xAA};
  return b;
}

TEST(Mbr, EntriesAndSignature) {
  auto mbr = parse_mbr(mbr_with({0x07, 0x00, 0x83, 0x00}));
  ASSERT_TRUE(mbr.has_value());
  EXPECT_TRUE(mbr->entries[0].used());
  EXPECT_FALSE(mbr->entries[1].used());
  EXPECT_EQ(mbr->entries[2].type, 0x83);
  EXPECT_EQ(mbr->entries[2].first_lba, 3u * 2048);
  EXPECT_EQ(mbr->entries[2].sector_count, 1002u);
  EXPECT_FALSE(mbr->has_protective_entry());
  EXPECT_TRUE(parse_mbr(mbr_with({0x00, 0xEE}))->has_protective_entry());

  Bytes unsigned_mbr = mbr_with({0x07});
  unsigned_mbr[511] = std::byte{0};
  EXPECT_FALSE(has_boot_signature(unsigned_mbr));
  EXPECT_FALSE(parse_mbr(unsigned_mbr).has_value());
  EXPECT_FALSE(parse_mbr(Bytes(511)).has_value());
  EXPECT_TRUE(is_extended_partition_type(0x05));
  EXPECT_TRUE(is_extended_partition_type(0x0F));
  EXPECT_FALSE(is_extended_partition_type(0x07));
}

Bytes gpt_header(uint32_t count, uint32_t size) {
  Bytes b(512);
  std::memcpy(b.data(), "EFI PART", 8);
  put_le32(b, 12, 92);
  put_le64(b, 24, 1);
  put_le64(b, 72, 2);
  put_le32(b, 80, count);
  put_le32(b, 84, size);
  return b;
}

TEST(Gpt, HeaderIsCheckedAndItsEntryParametersBounded) {
  auto h = parse_gpt_header(gpt_header(128, 128));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->entries_lba, 2u);
  EXPECT_EQ(h->entry_count, 128u);
  EXPECT_EQ(gpt_entry_table_bytes(*h), 128u * 128);
  const Bytes full = gpt_header(128, 128);
  EXPECT_FALSE(parse_gpt_header(std::span(full).first(91)).has_value());
  Bytes wrong = gpt_header(128, 128);
  wrong[0] = std::byte{'X'};
  EXPECT_FALSE(parse_gpt_header(wrong).has_value());

  const struct {
    uint32_t count, size;
    bool sane;
  } cases[] = {{128, 128, true}, {1, 16, true},      {4096, 4096, true},
               {0, 128, false},  {5000, 128, false}, {4097, 128, false},
               {1, 8, false},    {1, 4097, false},   {1, 0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    auto header = parse_gpt_header(gpt_header(c.count, c.size));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(gpt_entry_table_sane(*header), c.sane) << c.count << " x " << c.size;
    if (!c.sane) {
      EXPECT_EQ(gpt_entry_table_bytes(*header), 0u);
      EXPECT_FALSE(parse_gpt_entries(Bytes(4096), *header).has_value());
    }
  }
}

TEST(Gpt, EntriesStopWhereTheBufferEnds) {
  auto header = *parse_gpt_header(gpt_header(8, 128));
  Bytes table(3 * 128 + 20);  // three whole entries and the type GUID of a fourth
  table[0] = std::byte{0xA2};
  put_le64(table, 32, 2048);
  put_le64(table, 40, 4095);
  const char16_t name[] = u"Basic data";
  std::memcpy(table.data() + 56, name, sizeof name);
  table[2 * 128 + 5] = std::byte{1};
  table[3 * 128] = std::byte{1};
  auto entries = parse_gpt_entries(table, header);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_TRUE((*entries)[0].used());
  EXPECT_EQ((*entries)[0].first_lba, 2048u);
  EXPECT_EQ((*entries)[0].last_lba, 4095u);
  EXPECT_EQ((*entries)[0].name, u"Basic data");
  EXPECT_FALSE((*entries)[1].used());
  EXPECT_TRUE((*entries)[2].used());
  EXPECT_TRUE((*entries)[3].used());
  EXPECT_EQ((*entries)[3].first_lba, 0u);  // the rest of it lies beyond the buffer
  EXPECT_EQ(parse_gpt_entries(std::span(table).first(15), header)->size(), 0u);
}

TEST(PartitionExtent, EntriesAreCutToTheDiskAndNeverWrap) {
  constexpr uint64_t kDisk = 40 << 20;  // 81,920 sectors of 512 bytes
  constexpr uint64_t kMax = UINT64_MAX;
  using Extent = std::optional<PartitionExtent>;
  struct Case {
    const char* what;
    uint64_t first, last;  // GPT form, last inclusive
    uint32_t sector;
    Extent want;
  };
  const Case cases[] = {
      {"inside", 2048, 4095, 512, PartitionExtent{2048 * 512, 2048 * 512}},
      {"up to the last sector", 2048, 81919, 512, PartitionExtent{2048 * 512, kDisk - 2048 * 512}},
      {"one sector past the end", 2048, 81920, 512, PartitionExtent{2048 * 512, kDisk - 2048 * 512}},
      {"last LBA 2^64 - 1", 2048, kMax, 512, PartitionExtent{2048 * 512, kDisk - 2048 * 512}},
      {"LBA 0 to 2^64 - 1", 0, kMax, 512, PartitionExtent{0, kDisk}},
      {"starting at the end", 81920, 90000, 512, std::nullopt},
      {"starting far past the end", kMax / 512 + 7, kMax, 512, std::nullopt},
      {"last before first", 4096, 2048, 512, std::nullopt},
      {"4 KiB sectors", 256, kMax, 4096, PartitionExtent{256 * 4096, kDisk - 256 * 4096}},
  };
  for (const Case& c : cases) {
    GptEntry e;
    e.first_lba = c.first;
    e.last_lba = c.last;
    EXPECT_EQ(partition_extent_on_disk(e, c.sector, kDisk), c.want) << c.what;
  }

  // An MBR entry of 2 TiB on the same disk, one starting past its end, an empty one.
  MbrEntry m;
  m.type = 0x07;
  m.first_lba = 2048;
  m.sector_count = 0xFFFFFFFF;
  EXPECT_EQ(partition_extent_on_disk(m, 512, kDisk), (PartitionExtent{2048 * 512, kDisk - 2048 * 512}));
  m.first_lba = 0xFFFFFF00;
  EXPECT_EQ(partition_extent_on_disk(m, 512, kDisk), std::nullopt);
  m.first_lba = 2048;
  m.sector_count = 0;
  EXPECT_EQ(partition_extent_on_disk(m, 512, kDisk), std::nullopt);
  // Of a disk whose size is not a whole number of sectors, the partial last sector is no part of a partition.
  m.sector_count = 0xFFFFFFFF;
  EXPECT_EQ(partition_extent_on_disk(m, 512, kDisk + 100), (PartitionExtent{2048 * 512, kDisk - 2048 * 512}));
}

TEST(Gpt, SgdiskImage) {
  if (!test::have_tool("sgdisk")) GTEST_SKIP() << "sgdisk is not installed";
  test::TempDir dir;
  const auto img = dir / "gpt.img";
  std::ofstream(img).close();
  std::filesystem::resize_file(img, 8 << 20);
  ASSERT_EQ(
      std::system(("sgdisk -n 1:2048:+2M -n 2:0:+1M -c 2:Data " + img.string() + " >/dev/null 2>&1").c_str()),
      0);
  Bytes disk(64 * 512);
  std::ifstream(img, std::ios::binary).read(reinterpret_cast<char*>(disk.data()), disk.size());
  auto mbr = parse_mbr(std::span(disk).first(512));
  ASSERT_TRUE(mbr.has_value());
  EXPECT_TRUE(mbr->has_protective_entry());
  auto header = parse_gpt_header(std::span(disk).subspan(512, 512));
  ASSERT_TRUE(header.has_value());
  ASSERT_TRUE(gpt_entry_table_sane(*header));
  auto entries = parse_gpt_entries(std::span(disk).subspan(header->entries_lba * 512), *header);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), header->entry_count);
  EXPECT_EQ(std::count_if(entries->begin(), entries->end(), [](const GptEntry& e) { return e.used(); }), 2);
  EXPECT_EQ((*entries)[0].first_lba, 2048u);
  EXPECT_EQ((*entries)[0].last_lba, 2048u + 4096 - 1);
  EXPECT_EQ((*entries)[1].first_lba, 2048u + 4096);
  EXPECT_EQ((*entries)[1].name, u"Data");
}

}  // namespace
}  // namespace velmora
