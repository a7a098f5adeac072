#include "disk/physical_disks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/win_layouts.h"
#include "test_support.h"

namespace velmora {

void PrintTo(const PartitionInfo& p, std::ostream* os) {
  *os << "{" << p.style << ", " << p.partition_count << "}";
}

namespace {

using test::MachineScope;
using test::TempDir;
namespace fs = std::filesystem;

void run(const std::string& cmd) { ASSERT_TRUE(test::run_quiet(cmd)) << cmd; }

std::string q(const fs::path& p) { return test::shell_quote(p.string()); }

// Overwrites bytes of an image in place.
void patch(const fs::path& image, uint64_t offset, const void* bytes, size_t n) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  ASSERT_TRUE(f.good());
}
void patch_u32(const fs::path& image, uint64_t offset, uint32_t v) { patch(image, offset, &v, 4); }
void patch_u64(const fs::path& image, uint64_t offset, uint64_t v) { patch(image, offset, &v, 8); }

// An image with an MBR holding entries of types 0x07, 0x00, 0x83, 0x00.
fs::path make_mbr_image(const TempDir& dir) {
  const auto img = dir / "mbr.img";
  run("truncate -s 8M " + q(img));
  run("printf 'label: dos\\nstart=2048,size=2048,type=7\\nstart=4096,size=2048,type=83\\n"
      "start=6144,size=2048,type=83\\n' | sfdisk " +
      q(img));
  run("sfdisk --delete " + q(img) + " 2");
  return img;
}

// An image with a protective MBR and a GPT of 128 entries of 128 bytes, three of them used.
fs::path make_gpt_image(const TempDir& dir, const std::string& name = "gpt.img") {
  const auto img = dir / name;
  run("truncate -s 8M " + q(img));
  run("sgdisk -n 1:2048:+1M -t 1:0700 -n 2:0:+1M -t 2:8300 -n 3:0:+1M -t 3:ef00 " + q(img));
  return img;
}

// Reads sectors of an image file as a disk would return them (short at the end).
SectorReader file_reader(const fs::path& image, uint32_t sector_size) {
  return [image, sector_size](uint64_t lba, uint32_t count) -> Result<std::vector<std::byte>> {
    std::ifstream f(image, std::ios::binary);
    std::vector<std::byte> out(uint64_t{count} * sector_size);
    f.seekg(static_cast<std::streamoff>(lba * sector_size));
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(f.gcount() > 0 ? static_cast<size_t>(f.gcount()) : 0);
    return out;
  };
}

Result<PartitionInfo> style_of(const fs::path& image, uint32_t sector_size = 512) {
  return partition_info_from(file_reader(image, sector_size), sector_size,
                             fs::file_size(image) / sector_size);
}

// ---------------------------------------------------------------------------------------------------------
// Partition styles over images made by sfdisk and sgdisk

TEST(PartitionStyle, MbrCountsNonZeroTypes) {
  TempDir dir;
  const auto img = make_mbr_image(dir);
  auto info = style_of(img);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (PartitionInfo{"MBR", 2}));
}

TEST(PartitionStyle, GptCountsUsedEntries) {
  TempDir dir;
  const auto img = make_gpt_image(dir);
  auto info = style_of(img);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (PartitionInfo{"GPT", 3}));
}

TEST(PartitionStyle, GptOnFourKilobyteSectors) {
  TempDir dir;
  const auto img = dir / "gpt4k.img";
  run("truncate -s 32M " + q(img));
  // sfdisk cannot choose the sector size of an image file; fdisk can.
  run("printf 'g\\nn\\n\\n\\n+1M\\nn\\n\\n\\n+1M\\nw\\n' | fdisk -b 4096 " + q(img));
  auto info = style_of(img, 4096);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (PartitionInfo{"GPT", 2}));
  // Read with 512-byte sectors the header is not in LBA 1.
  auto wrong = style_of(img, 512);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->style, "GPT (標頭損毀)");
}

TEST(PartitionStyle, BlankDiskAndShortSectorZero) {
  TempDir dir;
  const auto blank = dir / "blank.img";
  run("truncate -s 1M " + q(blank));
  auto info = style_of(blank);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (PartitionInfo{"RAW / 無分割表", 0}));

  const auto tiny = dir / "tiny.img";
  run("truncate -s 100 " + q(tiny));
  auto short_read = style_of(tiny);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().display(), "結構解析失敗: 磁區 0 讀取不足 512 bytes");
}

// A damaged primary header is stood in for by the backup one; with the backup gone as well, the style says
// what is wrong with the primary.
TEST(PartitionStyle, DamagedGptHeaders) {
  TempDir dir;
  const auto base = make_gpt_image(dir);
  const uint64_t last = fs::file_size(base) - 512;
  struct Case {
    const char* name;
    uint64_t offset;  // within the header sector
    uint64_t value;
    int width;
    const char* alone;  // the style without a backup
  };
  const Case cases[] = {
      {"no signature", 0, 0x5452415020494645ull ^ 1, 8, "GPT (標頭損毀)"},
      {"entry count 0", 80, 0, 4, "GPT (項目表參數異常)"},
      {"entry count 5000", 80, 5000, 4, "GPT (項目表參數異常)"},
      {"entry count 4097", 80, 4097, 4, "GPT (項目表參數異常)"},
      {"entry count 4096", 80, 4096, 4, "GPT (標頭損毀)"},  // sane, but the header's checksum no longer holds
      {"entry size 8", 84, 8, 4, "GPT (項目表參數異常)"},
      {"entry size 15", 84, 15, 4, "GPT (項目表參數異常)"},
      {"entry size 16", 84, 16, 4, "GPT (標頭損毀)"},
      {"entry size 4096", 84, 4096, 4, "GPT (標頭損毀)"},
      {"entry size 4097", 84, 4097, 4, "GPT (項目表參數異常)"},
      {"entry size 8192", 84, 8192, 4, "GPT (項目表參數異常)"},
      {"entry size 4 GiB - 1", 84, 0xFFFFFFFFu, 4, "GPT (項目表參數異常)"},
      {"entry LBA overflows", 72, 0xFFFFFFFFFFFFFF00ull, 8, "GPT (標頭損毀)"},
      {"entry LBA past the end", 72, 1'000'000, 8, "GPT (標頭損毀)"},
      {"header checksum", 16, 0x12345678, 4, "GPT (標頭損毀)"},
  };
  const uint8_t zeros[512] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = dir / "damaged.img";
    fs::copy_file(base, img, fs::copy_options::overwrite_existing);
    if (c.width == 8)
      patch_u64(img, 512 + c.offset, c.value);
    else
      patch_u32(img, 512 + c.offset, static_cast<uint32_t>(c.value));
    auto info = style_of(img);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(*info, (PartitionInfo{std::string(kStyleGptBackup), 3}));
    patch(img, last, zeros, sizeof zeros);
    auto alone = style_of(img);
    ASSERT_TRUE(alone) << alone.error().display();
    EXPECT_EQ(*alone, (PartitionInfo{c.alone, 0}));
  }
}

// The entry array guarded by the header's checksum: one changed byte in it, and the backup's array is used;
// with the backup's array changed too, the table is damaged.
TEST(PartitionStyle, DamagedGptEntryArray) {
  TempDir dir;
  const auto img = make_gpt_image(dir);
  const uint64_t second_entry_start = 2 * 512 + 128 + 32;
  patch_u32(img, second_entry_start, 3000);
  auto info = style_of(img);
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(*info, (PartitionInfo{std::string(kStyleGptBackup), 3}));
  EXPECT_TRUE(partition_table_damaged(info->style));
  const uint64_t backup_array = fs::file_size(img) - 33 * 512;
  patch_u32(img, backup_array + 128 + 32, 3000);
  auto both = style_of(img);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (PartitionInfo{std::string(kStyleGptBadEntryArray), 0}));
  EXPECT_FALSE(partition_table_damaged("GPT"));
  EXPECT_FALSE(partition_table_damaged("MBR"));
}

TEST(PartitionStyle, ShortHeaderSectorIsDamaged) {
  TempDir dir;
  const auto img = make_gpt_image(dir);
  fs::resize_file(img, 512 + 91);
  auto info = style_of(img);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (PartitionInfo{"GPT (標頭損毀)", 0}));
}

TEST(PartitionStyle, ReadErrorsAreReturned) {
  int calls = 0;
  const SectorReader failing_header = [&](uint64_t lba, uint32_t) -> Result<std::vector<std::byte>> {
    ++calls;
    if (lba == 0) {
      std::vector<std::byte> mbr(512);
      mbr[450] = std::byte{0xEE};
      mbr[510] = std::byte{0x55};
      mbr[511] = std::byte{0xAA};
      return mbr;
    }
    return fail(CoreError::bad_sector(lba, 23));
  };
  auto info = partition_info_from(failing_header, 512);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), CoreError::bad_sector(1, 23));
  EXPECT_EQ(calls, 2);
}

// Headers are bytes from a disk: whatever they claim, no read may ask for more than the 16 MiB entry array
// and nothing may be read outside what came back.
TEST(PartitionStyle, RandomHeadersStayBounded) {
  std::mt19937_64 rng(7);
  std::vector<std::byte> mbr(512), header(512);
  mbr[450] = std::byte{0xEE};
  mbr[510] = std::byte{0x55};
  mbr[511] = std::byte{0xAA};
  for (int round = 0; round < 3000; ++round) {
    for (auto& b : header) b = std::byte(static_cast<uint8_t>(rng()));
    std::memcpy(header.data(), "EFI PART", 8);
    // Mostly plausible parameters, sometimes anything.
    if (round % 2) platform::layout::put_u32(header, 80, static_cast<uint32_t>(rng() % 4200));
    if (round % 3) platform::layout::put_u32(header, 84, static_cast<uint32_t>(rng() % 4200));
    const uint64_t returned = rng() % (1 << 20);  // the array read may come back short
    uint64_t largest = 0;
    const SectorReader reader = [&](uint64_t lba, uint32_t count) -> Result<std::vector<std::byte>> {
      if (lba == 0) return mbr;
      if (lba == 1 && count == 1) return header;
      largest = std::max<uint64_t>(largest, uint64_t{count} * 512);
      std::vector<std::byte> out(std::min<uint64_t>(returned, uint64_t{count} * 512));
      for (auto& b : out) b = std::byte(static_cast<uint8_t>(rng() & 1));
      return out;
    };
    auto info = partition_info_from(reader, 512);
    ASSERT_TRUE(info);
    EXPECT_LE(largest, 16u << 20);
    EXPECT_LE(info->partition_count, kMaxGptEntries);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Descriptor texts, bus types, sector sizes

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> v(s.size());
  std::memcpy(v.data(), s.data(), s.size());
  return v;
}

TEST(DescriptorString, OffsetsNulAndDecoding) {
  const std::string text(
      "XXXX  Samsung SSD \0\xE7\xA3\x81\xE7\xA2\x9F\0ab\xFF"
      "c\0tail",
      35);
  const auto buf = bytes_of(text);
  EXPECT_EQ(descriptor_string(buf, 0), "");             // offset 0 means absent
  EXPECT_EQ(descriptor_string(buf, 4), "Samsung SSD");  // trimmed
  EXPECT_EQ(descriptor_string(buf, 19), "磁碟");        // UTF-8 kept
  EXPECT_EQ(descriptor_string(buf, 18), "");            // starts on the NUL
  EXPECT_EQ(descriptor_string(buf, 26),
            "ab\xEF\xBF\xBD"
            "c");                             // an invalid byte becomes U+FFFD
  EXPECT_EQ(descriptor_string(buf, 31), "");  // no NUL before the end
  EXPECT_EQ(descriptor_string(buf, 35), "");  // offset at the end
  EXPECT_EQ(descriptor_string(buf, 4000), "");
}

TEST(DescriptorString, LossyDecodingAndUnicodeTrim) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xE7\xA3", "\xEF\xBF\xBD"},                              // truncated sequence: one replacement
      {"\xE7\xA3x", "\xEF\xBF\xBDx"},                            // the valid prefix goes with it
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x92\xBE", "\xF0\x9F\x92\xBE"},                                  // a 4-byte character
      {"\t\xE3\x80\x80 WD \xC2\xA0\r\n", "WD"},  // ideographic and no-break spaces trimmed
  };
  for (const auto& c : cases) {
    auto buf = bytes_of("\x01" + c.in + std::string(1, '\0'));
    EXPECT_EQ(descriptor_string(buf, 1), c.out) << c.in;
  }
}

std::vector<std::byte> descriptor(uint32_t bus, bool removable, std::string_view vendor,
                                  std::string_view product, std::string_view revision,
                                  std::string_view serial) {
  namespace dd = platform::layout::device_descriptor;
  std::vector<std::byte> d(dd::kHeaderSize);
  platform::layout::put_u32(d, dd::kBusType, bus);
  platform::layout::put_u8(d, dd::kRemovableMedia, removable ? 1 : 0);
  auto add = [&](size_t field, std::string_view text) {
    if (text.empty()) return;
    platform::layout::put_u32(d, field, static_cast<uint32_t>(d.size()));
    for (char ch : text) d.push_back(std::byte(static_cast<uint8_t>(ch)));
    d.push_back(std::byte{0});
  };
  add(dd::kVendorIdOffset, vendor);
  add(dd::kProductIdOffset, product);
  add(dd::kProductRevisionOffset, revision);
  add(dd::kSerialNumberOffset, serial);
  return d;
}

TEST(StorageDescriptor, FieldsAndBusTypes) {
  auto f = parse_storage_descriptor(descriptor(7, true, "Kingston", "DataTraveler 3.0 ", " PMAP", "  0123 "));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->model, "Kingston DataTraveler 3.0");
  EXPECT_EQ(f->firmware, "PMAP");
  EXPECT_EQ(f->serial, "0123");
  EXPECT_EQ(f->bus_type, "usb");
  EXPECT_TRUE(f->removable);

  auto no_vendor = parse_storage_descriptor(descriptor(17, false, "", "Samsung SSD 980", "", ""));
  ASSERT_TRUE(no_vendor);
  EXPECT_EQ(no_vendor->model, "Samsung SSD 980");
  EXPECT_EQ(no_vendor->serial, "");
  EXPECT_EQ(no_vendor->bus_type, "nvme");
  EXPECT_FALSE(no_vendor->removable);

  const auto blank = descriptor(11, false, "", "", "", "");
  EXPECT_FALSE(parse_storage_descriptor(std::span(blank).first(39)));

  const std::pair<uint32_t, const char*> buses[] = {
      {0, "unknown"},         {1, "unknown"},  {2, "unknown"}, {3, "ata"},
      {4, "unknown"},         {6, "unknown"},  {7, "usb"},     {8, "raid"},
      {9, "unknown"},         {10, "sas"},     {11, "sata"},   {12, "sd"},
      {13, "unknown"},        {16, "unknown"}, {17, "nvme"},   {18, "unknown"},
      {0xFFFFFFFF, "unknown"}};
  for (auto [number, name] : buses) EXPECT_EQ(bus_type_name(number), name) << number;
}

TEST(SectorSizes, Fallbacks) {
  struct Case {
    SectorQueries q;
    uint32_t logical, physical;
  };
  const Case cases[] = {
      {{512, 4096, 512}, 512, 4096},
      {{4096, 4096, 4096}, 4096, 4096},
      {{0, 4096, 512}, 512, 4096},                             // zero logical: the geometry's value
      {{512, 0, 512}, 512, 512},                               // zero physical: the logical value
      {{std::nullopt, std::nullopt, 4096}, 4096, 4096},        // no alignment answer
      {{std::nullopt, std::nullopt, std::nullopt}, 512, 512},  // nothing answered
      {{0, 0, std::nullopt}, 512, 512},
      {{std::nullopt, std::nullopt, 0}, 0, 0},  // a geometry claiming 0 is kept
  };
  for (const auto& c : cases) {
    const auto s = resolve_sector_sizes(c.q);
    EXPECT_EQ(s.logical, c.logical);
    EXPECT_EQ(s.physical, c.physical);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Described machines

class DescribedMachine : public ::testing::Test {
 protected:
  void describe(const std::string& disks) {
    std::ofstream(dir_ / "machine.json") << R"({"disks": [)" << disks << "]}";
    scope_.emplace(dir_ / "machine.json");
  }
  fs::path blank(const std::string& name, const std::string& size) {
    const auto img = dir_ / name;
    run("truncate -s " + size + " " + q(img));
    return img;
  }
  // A health-data block of an SSD reporting a non-rotating medium (identify word 217 = 1), 97 % life.
  std::string ssd_smart() {
    const auto id = dir_ / "ssd.identify.bin";
    std::vector<char> block(512);
    block[434] = 1;
    std::ofstream(id, std::ios::binary).write(block.data(), 512);
    std::vector<char> data(512);
    data[2] = static_cast<char>(231);  // SSD Life Left
    data[5] = 97;
    std::ofstream(dir_ / "ssd.data.bin", std::ios::binary).write(data.data(), 512);
    return R"("smart": {"identify": "ssd.identify.bin", "data": "ssd.data.bin", "thresholds": "ssd.data.bin"})";
  }

  TempDir dir_;
  std::optional<MachineScope> scope_;
};

TEST_F(DescribedMachine, ListsEveryDiskThatOpensWithItsDescriptor) {
  blank("hdd.img", "8M");
  blank("usb.img", "4M");
  blank("nvme.img", "32M");
  blank("ssd.img", "2M");
  describe(R"({"image": "hdd.img", "vendor": "WDC", "model": " WD10EZEX-08WN4A0 ", "serial": "  WD-WCC6Y1 ",
               "firmware": "01.01A01", "bus": "sata", "logical_sector": 512, "physical_sector": 4096},
              {"image": "gone.img"},
              {"image": "usb.img", "vendor": "Kingston", "model": "DataTraveler 3.0", "bus": "usb",
               "removable": true},
              {"image": "nvme.img", "model": "Samsung SSD 980 PRO", "bus": "nvme", "logical_sector": 4096},
              {"image": "ssd.img", "model": "CT500MX500SSD1", "bus": "sata", )" +
           ssd_smart() + "}");

  const auto disks = list_physical_disks(false);
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0].index, 0u);
  EXPECT_EQ(disks[1].index, 2u);  // disk 1 does not open and is left out
  EXPECT_EQ(disks[2].index, 3u);
  EXPECT_EQ(disks[3].index, 4u);

  const PhysicalDisk& hdd = disks[0];
  EXPECT_EQ(hdd.device_path, "\\\\.\\PhysicalDrive0");
  EXPECT_EQ(hdd.model, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(hdd.serial, "WD-WCC6Y1");
  EXPECT_EQ(hdd.firmware, "01.01A01");
  EXPECT_EQ(hdd.bus_type, "sata");
  EXPECT_EQ(hdd.size_bytes, 8u << 20);
  EXPECT_EQ(hdd.bytes_per_sector, 512u);
  EXPECT_EQ(hdd.bytes_per_physical_sector, 4096u);
  EXPECT_EQ(hdd.total_sectors, (8u << 20) / 512);
  EXPECT_FALSE(hdd.removable);
  EXPECT_FALSE(hdd.is_ssd);
  EXPECT_FALSE(hdd.smart);

  const PhysicalDisk& usb = disks[1];
  EXPECT_EQ(usb.device_path, "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(usb.model, "Kingston DataTraveler 3.0");
  EXPECT_EQ(usb.bus_type, "usb");
  EXPECT_TRUE(usb.removable);
  EXPECT_FALSE(usb.is_ssd);

  const PhysicalDisk& nvme = disks[2];
  EXPECT_EQ(nvme.model, "Samsung SSD 980 PRO");  // no vendor: the product alone
  EXPECT_EQ(nvme.bus_type, "nvme");
  EXPECT_TRUE(nvme.is_ssd);  // by the bus type
  EXPECT_EQ(nvme.bytes_per_sector, 4096u);
  EXPECT_EQ(nvme.bytes_per_physical_sector, 4096u);
  EXPECT_EQ(nvme.total_sectors, (32u << 20) / 4096);

  EXPECT_FALSE(disks[3].is_ssd);  // a SATA SSD says nothing of its medium without health data
}

TEST_F(DescribedMachine, HealthDataGivesTheSolidStateAnswer) {
  blank("ssd.img", "2M");
  blank("usb.img", "2M");
  blank("nvme.img", "2M");
  describe(R"({"image": "ssd.img", "bus": "sata", )" + ssd_smart() + R"(},
              {"image": "usb.img", "bus": "usb", "removable": true},
              {"image": "nvme.img", "bus": "nvme"},
              {"image": "ssd.img", "bus": "sata", "deny_open": true, )" +
           ssd_smart() + "}");
  const auto disks = list_physical_disks(true);
  ASSERT_EQ(disks.size(), 4u);
  ASSERT_TRUE(disks[0].smart);
  EXPECT_EQ(disks[0].smart->source, "ata");
  EXPECT_EQ(disks[0].smart->life_remaining, 97);
  EXPECT_TRUE(disks[0].is_ssd);

  ASSERT_TRUE(disks[1].smart);  // the bridge refuses pass-through: a report, not an error
  EXPECT_EQ(disks[1].smart->health, SmartHealth::Unsupported);
  EXPECT_FALSE(disks[1].is_ssd);

  ASSERT_TRUE(disks[2].smart);  // no log and no ATA: unsupported, and the bus type still says SSD
  EXPECT_EQ(disks[2].smart->source, "none");
  EXPECT_TRUE(disks[2].is_ssd);

  EXPECT_FALSE(disks[3].smart);  // no rights for health data: listed without a report
  EXPECT_FALSE(disks[3].is_ssd);
}

// A disk that says it incurs no seek penalty is solid-state, with or without health data; one that cannot be
// asked falls back on the health data and the bus.
TEST_F(DescribedMachine, NoSeekPenaltyMeansSolidState) {
  blank("a.img", "2M");
  describe(R"({"image": "a.img", "bus": "sata", "ssd": true},
              {"image": "a.img", "bus": "usb", "removable": true, "ssd": true},
              {"image": "a.img", "bus": "sata", "ssd": true, "fail_queries": ["seek_penalty"]},
              {"image": "a.img", "bus": "sata", "ssd": false})");
  for (bool with_smart : {false, true}) {
    SCOPED_TRACE(with_smart);
    const auto disks = list_physical_disks(with_smart);
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_TRUE(disks[0].is_ssd);
    EXPECT_TRUE(disks[1].is_ssd);
    EXPECT_FALSE(disks[2].is_ssd);
    EXPECT_FALSE(disks[3].is_ssd);
  }
}

TEST_F(DescribedMachine, FailedQueriesFallBack) {
  blank("a.img", "4M");
  describe(R"({"image": "a.img", "model": "M", "bus": "usb", "removable": true, "logical_sector": 4096,
               "fail_queries": ["descriptor", "alignment", "geometry"]},
              {"image": "a.img", "logical_sector": 4096, "physical_sector": 4096, "fail_queries": ["alignment"]},
              {"image": "a.img", "logical_sector": 4096, "fail_queries": ["geometry"]})");
  const auto disks = list_physical_disks(false);
  ASSERT_EQ(disks.size(), 3u);
  const PhysicalDisk& none = disks[0];
  EXPECT_EQ(none.model, "");
  EXPECT_EQ(none.bus_type, "");  // not "unknown"
  EXPECT_FALSE(none.removable);
  EXPECT_EQ(none.size_bytes, 0u);
  EXPECT_EQ(none.bytes_per_sector, 512u);
  EXPECT_EQ(none.bytes_per_physical_sector, 512u);
  EXPECT_EQ(none.total_sectors, 0u);

  EXPECT_EQ(disks[1].bytes_per_sector, 4096u);  // from the geometry
  EXPECT_EQ(disks[1].bytes_per_physical_sector, 4096u);
  EXPECT_EQ(disks[1].total_sectors, 1024u);

  EXPECT_EQ(disks[2].size_bytes, 0u);
  EXPECT_EQ(disks[2].bytes_per_sector, 4096u);  // the alignment answer still counts
  EXPECT_EQ(disks[2].total_sectors, 0u);
}

TEST_F(DescribedMachine, OpenDiskSource) {
  blank("a.img", "4M");
  blank("k.img", "8M");
  std::string disks = R"({"image": "k.img", "logical_sector": 4096}, {"image": "a.img", "deny_open": true})";
  // Disk 32 opens but lies beyond the 32 numbers the list probes.
  for (int i = 2; i <= 32; ++i) disks += R"(, {"image": "a.img"})";
  describe(disks);

  auto k = open_disk_source(0);
  ASSERT_TRUE(k) << k.error().display();
  EXPECT_EQ(k->disk_index, 0u);
  EXPECT_EQ(k->size_bytes, 8u << 20);
  EXPECT_EQ(k->sector_size, 4096u);
  EXPECT_TRUE(k->handle.is_open());

  auto unlisted = open_disk_source(32);
  ASSERT_TRUE(unlisted) << unlisted.error().display();
  EXPECT_EQ(unlisted->disk_index, 32u);
  EXPECT_EQ(unlisted->size_bytes, 0u);
  EXPECT_EQ(unlisted->sector_size, 512u);

  auto denied = open_disk_source(1);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), CoreError::admin_required());

  auto absent = open_disk_source(40);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(), CoreError::win32("CreateFileW(PhysicalDrive)", 2).display());
}

TEST_F(DescribedMachine, ReadPartitionTable) {
  make_mbr_image(dir_);
  make_gpt_image(dir_);
  blank("blank.img", "1M");
  const auto k4 = dir_ / "gpt4k.img";
  run("truncate -s 32M " + q(k4));
  run("printf 'g\\nn\\n\\n\\n+1M\\nw\\n' | fdisk -b 4096 " + q(k4));
  fs::copy_file(dir_ / "gpt.img", dir_ / "wide.img");
  patch_u32(dir_ / "wide.img", 512 + 84, 8192);
  describe(R"({"image": "mbr.img"}, {"image": "gpt.img"}, {"image": "blank.img"},
              {"image": "gpt4k.img", "logical_sector": 4096}, {"image": "wide.img"},
              {"image": "gpt.img", "deny_open": true},
              {"image": "gpt.img", "faults": [{"lba": 1, "count": 1, "code": 23}]},
              {"image": "gpt.img", "faults": [{"lba": 3, "count": 1, "code": 27}]})");
  const std::pair<uint32_t, PartitionInfo> styles[] = {{0, {"MBR", 2}},
                                                       {1, {"GPT", 3}},
                                                       {2, {"RAW / 無分割表", 0}},
                                                       {3, {"GPT", 1}},
                                                       {4, {std::string(kStyleGptBackup), 3}}};
  for (const auto& [disk, expected] : styles) {
    auto info = read_partition_table(disk);
    ASSERT_TRUE(info) << disk << ": " << info.error().display();
    EXPECT_EQ(*info, expected) << disk;
  }
  auto denied = read_partition_table(5);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), CoreError::admin_required());
  auto bad_header = read_partition_table(6);
  ASSERT_FALSE(bad_header);
  EXPECT_EQ(bad_header.error(), CoreError::bad_sector(1, 23));
  // The primary entry array (from LBA 2) cannot be read: the backup's stands in.
  auto bad_entries = read_partition_table(7);
  ASSERT_TRUE(bad_entries) << bad_entries.error().display();
  EXPECT_EQ(*bad_entries, (PartitionInfo{std::string(kStyleGptBackup), 3}));
}

// Disks of one model and size without serials are told apart by the partition table's disk signature or
// GPT disk GUID, or failing those by the boot sector's serial; a byte-for-byte copy cannot be told apart.
TEST_F(DescribedMachine, TwinsAreToldApartByWhatTheyCarry) {
  const auto table = [&](const std::string& name, const std::string& script) {
    run("truncate -s 4M " + q(dir_ / name) + " && printf '" + script + "' | sfdisk -q " + q(dir_ / name));
  };
  table("mbr1.img", "label: dos\\nlabel-id: 0x11111111\\nstart=2048, type=83\\n");
  table("mbr2.img", "label: dos\\nlabel-id: 0x22222222\\nstart=2048, type=83\\n");
  table("gpt1.img", "label: gpt\\nlabel-id: 11111111-2222-3333-4444-555555555555\\nstart=2048, size=2048\\n");
  table("gpt2.img", "label: gpt\\nlabel-id: 11111111-2222-3333-4444-666666666666\\nstart=2048, size=2048\\n");
  fs::copy_file(dir_ / "mbr1.img", dir_ / "mbr1-copy.img");
  // mkntfs takes its serial from the clock: two volumes made in one second share it, so each is given one.
  for (const auto& [name, serial] : {std::pair{"ntfs1.img", 0x1111ull}, std::pair{"ntfs2.img", 0x2222ull}}) {
    run("truncate -s 4M " + q(dir_ / name) + " && mkntfs -F -q -f " + q(dir_ / name));
    patch_u64(dir_ / name, 0x48, serial);
  }
  struct Case {
    const char* a;
    const char* b;
    bool told_apart;
  };
  const Case cases[] = {{"mbr1.img", "mbr2.img", true},
                        {"gpt1.img", "gpt2.img", true},
                        {"ntfs1.img", "ntfs2.img", true},
                        {"mbr1.img", "mbr1-copy.img", false}};
  const auto twins = [&](const char* first, const char* second) {
    describe(std::string(R"({"image": ")") + first + R"(", "model": "USB Bridge"}, {"image": ")" + second +
             R"(", "model": "USB Bridge"})");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    twins(c.a, c.b);
    const std::vector<DiskIdentity> scanned = disk_identities({0});
    const auto now = changed_disk(scanned);
    if (c.told_apart) {
      EXPECT_FALSE(now);
    } else {
      ASSERT_TRUE(now);
      EXPECT_EQ(now->index, 0u);
      EXPECT_EQ(now->twin, std::optional<uint32_t>(1));
    }
    // After a replug the other one has the scanned disk's number.
    twins(c.b, c.a);
    const auto swapped = changed_disk(scanned);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(swapped->index, 0u);
    EXPECT_EQ(swapped->twin.has_value(), !c.told_apart);
  }
}

}  // namespace
}  // namespace velmora
