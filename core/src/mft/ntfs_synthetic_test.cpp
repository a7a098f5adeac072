// A tiny NTFS volume laid out byte by byte, for the table layouts mkntfs never makes: a fragmented table with
// a sparse stretch, a record straddling two runs, a record 0 that claims more than the volume holds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "disk/physical_disks.h"
#include "mft/ntfs_test_util.h"
#include "mft/ntfs_volume.h"
#include "ntfs/ntfs_record_builder.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ntfs::MftRecordBuilder;

constexpr uint32_t kSector = 512;
constexpr uint64_t kSectors = 400;  // one 512-byte cluster per sector
constexpr uint32_t kRecord = 1024;

class SyntheticVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    image_.assign(kSectors * kSector, std::byte{0});
    std::vector<std::byte> boot(512);
    std::memcpy(boot.data() + 3, "NTFS    ", 8);
    MftRecordBuilder::put16(boot, 11, kSector);
    boot[13] = std::byte{1};
    MftRecordBuilder::put64(boot, 40, kSectors);
    MftRecordBuilder::put64(boot, 48, 20);
    boot[64] = std::byte{0xF6};
    put(0, boot);

    // Records 0-3 in clusters 20-27, 4-5 sparse, 6 and the first half of 7 in 60-62, the rest of 7 and 8-9 in
    // 100-104; a last run reaching past the volume's 400 clusters.
    table_runs_ = {{DataRun::kAllocated, 20, 8},  {DataRun::kSparse, 0, 4},
                   {DataRun::kAllocated, 60, 3},  {DataRun::kAllocated, 100, 5},
                   {DataRun::kAllocated, 110, 4}, {DataRun::kAllocated, 390, 50}};
    record(
        0,
        MftRecordBuilder(0).file_name(5, u"$MFT").nonresident_data(table_runs_, uint64_t{1} << 40).build());
    record(1, MftRecordBuilder(1)
                  .file_name(5, u"tiny.txt")
                  .resident_data({std::byte{'h'}, std::byte{'i'}})
                  .build());
    record(2, MftRecordBuilder(2)
                  .file_name(5, u"holes.bin")
                  .nonresident_data({{DataRun::kSparse, 0, 2}, {DataRun::kAllocated, 200, 2}}, 2048)
                  .build());
    record(3, MftRecordBuilder(3).directory(true).file_name(5, u"Folder").build());
    auto torn = MftRecordBuilder(6).file_name(5, u"torn").build();
    torn[1022] = std::byte{0x42};
    record(6, torn);
    record(7, MftRecordBuilder(7).file_name(3, u"straddle.txt").resident_data({std::byte{'s'}}).build());
    record(8, MftRecordBuilder(8)
                  .file_name(5, u"huge.bin")
                  .nonresident_data({{DataRun::kAllocated, 300, 1'000'000}}, 512'000'000)
                  .build());
    // list.bin: clusters 0 of its stream in its own record, 1 in record 10, 4 in record 11; nothing describes
    // clusters 2 and 3. Its list also names record 3, which is no extension of it.
    std::vector<std::byte> list;
    for (auto [vcn, rec] :
         std::initializer_list<std::pair<uint64_t, uint64_t>>{{0, 9}, {1, 10}, {4, 11}, {2, 3}}) {
      std::vector<std::byte> entry(32);
      MftRecordBuilder::put32(entry, 0, 0x80);
      MftRecordBuilder::put16(entry, 4, 32);
      entry[7] = std::byte{26};
      MftRecordBuilder::put64(entry, 8, vcn);
      MftRecordBuilder::put64(entry, 16, rec | (uint64_t{1} << 48));
      list.insert(list.end(), entry.begin(), entry.end());
    }
    record(9, MftRecordBuilder(9)
                  .file_name(5, u"list.bin")
                  .resident(0x20, list)
                  .nonresident_data({{DataRun::kAllocated, 210, 1}}, 5 * 512)
                  .build());
    record(10, MftRecordBuilder(10)
                   .base_record(9 | (uint64_t{1} << 48))  // base 9, sequence 1
                   .nonresident_data({{DataRun::kAllocated, 220, 1}}, 0, 0, u"", 1)
                   .build());
    record(11, MftRecordBuilder(11)
                   .base_record(9 | (uint64_t{1} << 48))  // base 9, sequence 1
                   .nonresident_data({{DataRun::kAllocated, 230, 1}}, 0, 0, u"", 4)
                   .build());
    put(200 * kSector, std::vector<std::byte>(1024, std::byte{0xAB}));
    put(210 * kSector, std::vector<std::byte>(512, std::byte{0x11}));
    put(220 * kSector, std::vector<std::byte>(512, std::byte{0x22}));
    put(230 * kSector, std::vector<std::byte>(512, std::byte{0x33}));

    const fs::path path = dir_ / "synthetic.img";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
    scope_ = std::make_unique<test::MachineScope>(ntfs_test::write_machine(dir_.path(), path));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    source_.emplace(std::move(*src));
    auto v = open_ntfs_volume(*source_, 0);
    ASSERT_TRUE(v) << v.error().display();
    volume_ = std::move(*v);
  }

  void put(uint64_t at, const std::vector<std::byte>& bytes) {
    std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // Places record n's bytes where the table's runs say they lie.
  void record(uint64_t n, const std::vector<std::byte>& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      uint64_t pos = n * kRecord + i;
      for (const DataRun& r : table_runs_) {
        if (pos < r.count * kSector) {
          ASSERT_TRUE(r.allocated());
          image_[r.cluster * kSector + pos] = bytes[i];
          break;
        }
        pos -= r.count * kSector;
      }
    }
  }

  MftFileRecord read(uint64_t n) {
    auto r = read_mft_record(volume_, n);
    EXPECT_TRUE(r && r->has_value()) << n;
    return r && r->has_value() ? std::move(**r) : MftFileRecord{};
  }

  test::TempDir dir_;
  std::vector<std::byte> image_;
  std::vector<DataRun> table_runs_;
  std::unique_ptr<test::MachineScope> scope_;
  std::optional<DiskSource> source_;
  NtfsVolume volume_;
};

TEST_F(SyntheticVolume, RecordCountIsCappedToWhatTheRunsCover) {
  // Record 0 claims a table of 1 TiB, and its last run reaches past the volume: only the first five runs
  // (24 clusters, 12 records) are kept.
  EXPECT_EQ(volume_.runs.size(), 5u);
  EXPECT_EQ(volume_.record_count, 12u);
  EXPECT_EQ(volume_.cluster_count, kSectors);
}

TEST_F(SyntheticVolume, ChunksSkipSparseAndTornRecordsAndJoinStraddlingOnes) {
  std::vector<MftFileRecord> out;
  const MftChunkStats stats = read_mft_chunk(volume_, 0, 1024, out);
  std::vector<uint64_t> numbers;
  for (const auto& r : out) numbers.push_back(r.record_number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{0, 1, 2, 3, 7, 8, 9, 10, 11}));
  EXPECT_EQ(stats.parsed, 9u);
  EXPECT_EQ(stats.skipped, 3u);

  out.clear();
  read_mft_chunk(volume_, 5, 3, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "straddle.txt");
  out.clear();
  EXPECT_EQ(read_mft_chunk(volume_, 12, 1024, out).parsed, 0u);

  EXPECT_EQ(read(7).name, "straddle.txt");
  for (uint64_t n : std::initializer_list<uint64_t>{4, 5, 6, 12, 1'000'000'000'000'000'000}) {
    auto r = read_mft_record(volume_, n);
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(r->has_value()) << n;
  }
  EXPECT_FALSE(locate_mft_record(volume_, 4)->allocated);
  EXPECT_FALSE(locate_mft_record(volume_, 12));
}

TEST_F(SyntheticVolume, UnreadableSectorsCostOnlyTheirRecordsAndAreCounted) {
  // Sector 23 holds the second half of record 1, inside a run read in one piece; sector 100 the second half
  // of record 7, which straddles two runs and is read piece by piece.
  fs::create_directories(dir_ / "faulty");
  test::MachineScope scope(
      ntfs_test::write_machine(dir_ / "faulty", dir_ / "synthetic.img",
                               {R"({"lba": 23, "code": 23})", R"({"lba": 100, "code": 27})"}));
  auto src = open_disk_source(0);
  ASSERT_TRUE(src);
  auto v = open_ntfs_volume(*src, 0);
  ASSERT_TRUE(v) << v.error().display();
  std::vector<MftFileRecord> out;
  const MftChunkStats stats = read_mft_chunk(*v, 0, 1024, out);
  std::vector<uint64_t> numbers;
  for (const auto& r : out) numbers.push_back(r.record_number);
  EXPECT_EQ(numbers, (std::vector<uint64_t>{0, 2, 3, 8, 9, 10, 11}));
  EXPECT_EQ(stats.bad_sectors, 2u);
  ASSERT_TRUE(stats.first_error.has_value());
  EXPECT_EQ(stats.first_error->kind(), CoreError::Kind::BadSector);
  // Without faults nothing is counted.
  EXPECT_EQ(read_mft_chunk(volume_, 0, 1024, out).bad_sectors, 0u);
}

TEST_F(SyntheticVolume, FileData) {
  // A sparse stretch reads as zeros and is not damage.
  const NtfsFileData holes = read_file_data(volume_, read(2), UINT64_MAX);
  std::vector<std::byte> expected(1024, std::byte{0});
  expected.resize(2048, std::byte{0xAB});
  EXPECT_EQ(holes.bytes, expected);
  EXPECT_EQ(holes.unreadable_bytes, 0u);
  EXPECT_EQ(read_file_data(volume_, read(2), 100).bytes, std::vector<std::byte>(100, std::byte{0}));

  // A run longer than the volume, for a size that the volume could not hold: nothing of it can be given back.
  MftFileRecord huge = read(8);
  EXPECT_EQ(file_data_length(volume_, huge), 0u);
  EXPECT_TRUE(read_file_data(volume_, huge, UINT64_MAX).bytes.empty());
  // The same run for a size the volume could hold: all of it counted as unreadable.
  huge.size = huge.allocated_size = 10 * kSector;
  const NtfsFileData outside = read_file_data(volume_, huge, UINT64_MAX);
  EXPECT_EQ(outside.bytes, std::vector<std::byte>(10 * kSector, std::byte{0}));
  EXPECT_EQ(outside.unreadable_bytes, 10 * kSector);

  // A record with an attribute list: the pieces in its extension records are read in stream order, the
  // stretch no record describes is zeros counted as unreadable, a record that is not its extension is
  // ignored.
  const MftFileRecord list = read(9);
  EXPECT_TRUE(list.has_attribute_list);
  const NtfsFileData pieces = read_file_data(volume_, list, UINT64_MAX);
  std::vector<std::byte> joined(512, std::byte{0x11});
  joined.resize(1024, std::byte{0x22});
  joined.resize(2048, std::byte{0});
  joined.resize(2560, std::byte{0x33});
  EXPECT_EQ(pieces.bytes, joined);
  EXPECT_EQ(pieces.unreadable_bytes, 1024u);
  ASSERT_EQ(list.runs.size(), 4u) << "read_mft_record gathers the whole stream's runs";
  EXPECT_EQ(list.runs[2].kind, DataRun::kMissing);
  EXPECT_EQ(file_data_length(volume_, list), 2560u);
  const NtfsFileData range = read_file_data_range(volume_, list, 1000, 1200);
  EXPECT_EQ(range.bytes, std::vector<std::byte>(joined.begin() + 1000, joined.begin() + 2200));
  EXPECT_EQ(range.unreadable_bytes, 1024u);
  // Records from the chunked reads keep their own runs; the data read gathers the rest all the same.
  std::vector<MftFileRecord> chunk;
  read_mft_chunk(volume_, 9, 1, chunk);
  ASSERT_EQ(chunk.size(), 1u);
  EXPECT_EQ(chunk[0].runs.size(), 1u);
  EXPECT_EQ(read_file_data(volume_, chunk[0], UINT64_MAX).bytes, joined);

  EXPECT_EQ(read_file_data(volume_, read(1), UINT64_MAX).bytes,
            (std::vector<std::byte>{std::byte{'h'}, std::byte{'i'}}));
}

TEST_F(SyntheticVolume, RecordZeroWithoutUsableRuns) {
  struct Case {
    const char* what;
    std::vector<DataRun> runs;
  };
  const Case cases[] = {
      {"no runs", {}},
      {"only a run past the volume", {{DataRun::kAllocated, 20, 5000}}},
  };
  for (const Case& c : cases) {
    table_runs_ = {{DataRun::kAllocated, 20, 2}};
    MftRecordBuilder b(0);
    b.file_name(5, u"$MFT");
    if (!c.runs.empty()) b.nonresident_data(c.runs, 4096);
    record(0, b.build());
    const fs::path path = dir_ / (std::string("r0-") + std::to_string(&c - cases) + ".img");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
    test::MachineScope scope(ntfs_test::write_machine(dir_.path(), path));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src);
    auto v = open_ntfs_volume(*src, 0);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().text(), "$MFT 自描述記錄沒有 Data Run — 此磁碟區的 MFT 已嚴重損毀，請改用深層掃描")
        << c.what;
  }
}

}  // namespace
}  // namespace velmora
