// A table whose runs go on in the extension records that record 0's attribute list names
// (tests/fixtures/make_fragmented_table_ntfs.py: record 16 holds clusters 8 to 15 of the table, record 17 the
// rest), damaged the ways such a table can be: every piece that cannot be used is told, and so are the
// records it leaves without a place, never as records of sparse or outside stretches.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "mft/mft_confirm.h"
#include "mft/ntfs_test_util.h"
#include "mft/ntfs_volume.h"
#include "ntfs_fixture.h"
#include "test_support.h"
#include "util/le_bytes.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Where the attribute of `type` (the first unnamed one holding clusters from `vcn`, for $DATA) begins in a
// fixed-up record; 0 when there is none.
size_t attribute_at(const std::vector<std::byte>& rec, uint32_t type, uint64_t vcn = 0) {
  for (size_t p = le16(rec, 20); p + 16 <= rec.size();) {
    const uint32_t t = le32(rec, p);
    if (t == 0xFFFFFFFF || le32(rec, p + 4) < 16) break;
    if (t == type && (rec[p + 8] == std::byte{0} || le64(rec, p + 16) == vcn)) return p;
    p += le32(rec, p + 4);
  }
  return 0;
}

// The list entry of record 0 that names the $DATA piece from cluster `vcn`.
size_t list_entry_at(const std::vector<std::byte>& zero, uint64_t vcn) {
  const size_t list = attribute_at(zero, 0x20);
  const size_t value = list + le16(zero, list + 20);
  const size_t end = value + le32(zero, list + 16);
  for (size_t e = value; e + 32 <= end; e += le16(zero, e + 4))
    if (le32(zero, e) == 0x80 && le64(zero, e + 8) == vcn) return e;
  return 0;
}

void put64(std::vector<std::byte>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = std::byte(static_cast<uint8_t>(v >> (8 * i)));
}

struct Damage {
  const char* what;
  // Changes the fixed-up bytes of the records it names: record 16, 17, or record 0 (and its mirror copy).
  uint64_t record;
  std::function<void(std::vector<std::byte>&)> change;
  std::function<void(const TableCheck&)> expect;
  const char* note;  // a part of the note that tells it
};

TEST(TablePieces, EveryPieceThatCannotBeUsedIsToldWithTheRecordsItLeavesWithoutAPlace) {
  const auto volumes = test::fragmented_table_volumes();
  if (!volumes) GTEST_SKIP() << "needs root, FUSE, mkntfs and ntfs-3g";
  const fs::path image = *volumes / "pieces.img";
  test::TempDir dir;
  const Damage cases[] = {
      {"record 16 wiped", 16, [](std::vector<std::byte>& r) { r[0] = std::byte{0}; },
       // Records 32 to 63, which its piece locates, are all free: nothing is lost but the piece.
       [](const TableCheck& c) {
         EXPECT_EQ(c.unreadable_extensions, std::vector<uint64_t>{16});
         EXPECT_EQ(c.unlocated_records, 0u);
       },
       "延伸記錄 #16 無法讀取"},
      {"record 16 names another base", 16, [](std::vector<std::byte>& r) { put64(r, 32, 5 | 5ull << 48); },
       [](const TableCheck& c) {
         EXPECT_EQ(c.foreign_extensions, std::vector<uint64_t>{16});
         EXPECT_EQ(c.unlocated_records, 0u);
       },
       "#16 不是 $MFT 的延伸記錄"},
      {"record 17's piece begins inside record 16's", 17,
       [](std::vector<std::byte>& r) { put64(r, attribute_at(r, 0x80, 16) + 16, 12); },
       [](const TableCheck& c) {
         EXPECT_TRUE(c.pieces_overlap);
         EXPECT_GT(c.unlocated_records, 0u);
       },
       "彼此重疊"},
      // The piece from cluster 16 on said to lie in record 80, which only that piece locates.
      {"a piece in a record only it locates", 0,
       [](std::vector<std::byte>& r) { put64(r, list_entry_at(r, 16) + 16, 80 | 1ull << 48); },
       [](const TableCheck& c) {
         EXPECT_EQ(c.unreadable_extensions, std::vector<uint64_t>{80});
         EXPECT_GT(c.unlocated_records, 0u);
       },
       "延伸記錄 #80 無法讀取"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path copy;
    {
      test::MachineScope scope(ntfs_test::write_machine(dir.path(), image));
      auto source = open_disk_source(0);
      ASSERT_TRUE(source) << source.error().display();
      auto volume = open_ntfs_volume(*source, 0);
      ASSERT_TRUE(volume) << volume.error().display();
      ASSERT_TRUE(volume->table_check.confirmed());
      ntfs_test::RawRecord r = ntfs_test::raw_record(*volume, image, c.record);
      ASSERT_FALSE(r.bytes.empty());
      c.change(r.bytes);
      copy = ntfs_test::with_record(dir.path(), image, r);
      if (c.record == 0) {
        // The mirror's copy changed alike, or the mirror's would stand in for it.
        const std::vector<std::byte> boot = ntfs_test::image_bytes(image, 0, 512);
        r.disk_offset = le64(boot, 56) * volume->bytes_per_cluster;
        fs::rename(copy, dir.path() / "first.img");
        copy = ntfs_test::with_record(dir.path(), dir.path() / "first.img", r);
      }
    }
    test::MachineScope scope(ntfs_test::write_machine(dir.path(), copy));
    auto source = open_disk_source(0);
    ASSERT_TRUE(source) << source.error().display();
    auto volume = open_ntfs_volume(*source, 0);
    ASSERT_TRUE(volume) << volume.error().display();
    const TableCheck& check = volume->table_check;
    c.expect(check);
    EXPECT_EQ(check.unreachable_records, 0u) << "no record lies in a sparse or outside stretch";
    std::string notes;
    for (const std::string& n : table_check_notes(check)) notes += n + "\n";
    EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    EXPECT_EQ(notes.find("筆記錄所在的區段沒有可用的記錄描述其位置") != std::string::npos,
              check.unlocated_records > 0)
        << notes;
    EXPECT_EQ(notes.find("稀疏"), std::string::npos) << notes;
    // The records record 0 itself locates are still read.
    auto five = read_mft_record(*volume, 5);
    ASSERT_TRUE(five && five->has_value());
    EXPECT_TRUE((*five)->is_directory);
  }
}

}  // namespace
}  // namespace velmora
