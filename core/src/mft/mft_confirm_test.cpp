/*
 * Checks how the records of a master file table that a scan would miss are counted, and the notes
 * shown to the user about them. The first test runs a table of cases, each with its own run list,
 * size and bitmap, through the counting and compares three counts and the verdict. The second
 * fills a result by hand, so the wording is tested apart from the counting.
 */
#include "mft/mft_confirm.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr uint32_t kRecord = 1024;  // four records a cluster

DataRun on_disk(uint64_t cluster, uint64_t count) { return {DataRun::kAllocated, cluster, count}; }
DataRun sparse(uint64_t count) { return {DataRun::kSparse, 0, count}; }

// Bitmap bytes with records [0, used) in use.
std::vector<uint8_t> in_use(uint64_t used, uint64_t records) {
  // Rounded up to whole bytes; `used` must not exceed `records`, or the loop could write past the
  // end.
  std::vector<uint8_t> b((records + 7) / 8, 0);
  // The lowest bit comes first: record 10 is bit 2 of byte 1.
  for (uint64_t n = 0; n < used; ++n) b[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  return b;
}

TEST(MftConfirm, CountsTheRecordsTheScanCannotReach) {
  struct Case {
    const char* what;
    // `kept` is the part of `runs` the scan can use: 50 kept clusters give 200 records, though
    // `runs` describes 400.
    std::vector<DataRun> runs, kept;
    uint64_t size_records;
    std::vector<uint8_t> bitmap;
    // With 390 records in use, a sparse run over records 40 to 79 loses 40, and a size of 300
    // leaves 90 past it. Without a bitmap, every record in a lost run counts, but none past the
    // size.
    uint64_t count, unreachable, past_size;
  };
  const Case cases[] = {
      {"whole table", {on_disk(4, 100)}, {on_disk(4, 100)}, 400, in_use(390, 400), 400, 0, 0},
      {"a sparse run, bitmap known",
       {on_disk(4, 10), sparse(10), on_disk(50, 80)},
       {on_disk(4, 10), sparse(10), on_disk(50, 80)},
       400,
       in_use(390, 400),
       400,
       40,
       0},
      {"a sparse run, bitmap unknown",
       {on_disk(4, 10), sparse(10), on_disk(50, 80)},
       {on_disk(4, 10), sparse(10), on_disk(50, 80)},
       400,
       {},
       400,
       40,
       0},
      {"free records in a sparse run are no loss",
       {on_disk(4, 10), sparse(10), on_disk(50, 80)},
       {on_disk(4, 10), sparse(10), on_disk(50, 80)},
       400,
       in_use(30, 400),
       400,
       0,
       0},
      {"a run past the volume",
       {on_disk(4, 50), on_disk(1u << 30, 50)},
       {on_disk(4, 50)},
       400,
       in_use(390, 400),
       200,
       190,
       0},
      {"a run past the volume, bitmap unknown",
       {on_disk(4, 50), on_disk(1u << 30, 50)},
       {on_disk(4, 50)},
       400,
       {},
       200,
       200,
       0},
      {"a size cut short", {on_disk(4, 100)}, {on_disk(4, 100)}, 300, in_use(390, 400), 300, 0, 90},
      {"a size cut short, bitmap unknown", {on_disk(4, 100)}, {on_disk(4, 100)}, 300, {}, 300, 0, 0},
      {"an absurd size, bitmap unknown",
       {on_disk(4, 100)},
       {on_disk(4, 100)},
       uint64_t{1} << 50,
       {},
       400,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableCheck check;
    // The largest size, 2^50 records of 1024 bytes, is 2^60 and still fits 64 bits.
    count_unreachable_records(check, c.runs, c.kept, c.size_records * kRecord, kCluster, kRecord, c.bitmap);
    EXPECT_EQ(check.record_count, c.count);
    EXPECT_EQ(check.unreachable_records, c.unreachable);
    EXPECT_EQ(check.records_past_size, c.past_size);
    // A low count alone does not spoil the verdict: the absurd size is cut to 400 records and
    // still confirmed.
    EXPECT_EQ(check.confirmed(), c.unreachable == 0 && c.past_size == 0);
  }
}

TEST(MftConfirm, NotesSayWhatWasWrongAndNothingForAConfirmedTable) {
  EXPECT_TRUE(table_check_notes(TableCheck{}).empty());
  TableCheck c;
  c.boot_cluster = 151;
  c.used_cluster = 4;
  c.foreign_record_zero = true;
  c.unreachable_records = 12;
  c.records_past_size = 3;
  // No fault in itself; it only supplies the 300 in the last note.
  c.record_count = 300;
  // Comparing whole vectors fixes the order of the notes as well as their text.
  EXPECT_EQ(table_check_notes(c),
            (std::vector<std::string>{
                "開機磁區所指位置（叢集 151）上沒有可用的 $MFT 第 0 筆記錄，已改用 $MFTMirr 的副本",
                "開機磁區記錄的 $MFT 位置（叢集 151）與 $MFTMirr 記錄的（叢集 4）不符，已從叢集 4 讀取",
                "$MFT 有 12 筆記錄位於稀疏或超出磁碟區的區段，無法讀取，其中的檔案未列出",
                "$MFT 的大小只到 300 筆記錄，其點陣圖標示之後還有 3 筆記錄在使用中，這些記錄中的檔案未列出",
            }));
}

}  // namespace
}  // namespace velmora
