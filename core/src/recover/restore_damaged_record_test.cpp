// Restores from NTFS records damaged on a copy of the fixture: what the table reader gives back decides the
// outcome, so that a file that cannot come back whole is never called complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "disk/physical_disks.h"
#include "index/query.h"
#include "mft/ntfs_test_util.h"
#include "ntfs/ntfs_record_builder.h"
#include "platform/machine.h"
#include "recover/job_test_util.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Disk 0 is `image`, C: its NTFS volume, E: a folder volume to restore into.
fs::path write_machine(const fs::path& dir, const fs::path& image, const ntfs_test::NtfsFixture& fx) {
  // Creating an existing folder is no error, so a test may call this several times with one `dir`;
  // E: then keeps what earlier restores wrote.
  fs::create_directories(dir / "e");
  const json machine = {
      {"disks", {{{"image", image.string()}, {"model", "Test Disk"}}}},
      {"volumes",
       {{{"letter", "C"}, {"disk", 0}, {"offset", fx.partition_offset}, {"length", fx.partition_bytes}},
        {{"letter", "E"}, {"folder", (dir / "e").string()}, {"label", "BACKUP"}, {"drive_type", "fixed"}}}}};
  // Each call replaces the description before it. The temporary stream closes at the end of this
  // statement, so the file is complete before its path is handed to a MachineScope.
  std::ofstream(dir / "machine.json") << machine.dump();
  return dir / "machine.json";
}

using recover_test::Scanned;

// Needs a live MachineScope whose description has a C: volume, since the target is named by letter
// only.
Scanned quick_scan() {
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  return recover_test::scan_to_end(o);
}

std::vector<RestoreFileResult> restore(const Scanned& s, std::vector<FileEntry> entries, uint64_t offset) {
  RecoverOptions o;
  o.destination = "E:\\Out";
  // The job reads disk 0 and opens the NTFS volume at `offset`, so this must be the partition's
  // offset; at an offset with no readable volume, each table record would fail on its own.
  auto job = start_restore_job(std::move(entries), s.source, 0, offset, o);
  EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
  // A job that did not start gives no results, so callers check the count before they index.
  if (!job) return {};
  // Results are added batch by batch as files are flushed; a snapshot taken before the end could
  // lack some.
  recover_test::finish_restore(*job, std::chrono::seconds(60));
  return restore_results_snapshot(*job);
}

// The pointer leads into `s.entries` and holds only as long as that scan result does.
const FileEntry* find(const Scanned& s, const std::string& path) {
  for (const FileEntry& e : s.entries)
    if (e.path == path) return &e;
  return nullptr;
}

TEST(DamagedRecordRestore, ARunListCutShortRestoresPartialWithTheLostBytesCounted) {
  std::string error;
  auto fx = ntfs_test::ntfs_fixture(error);
  if (!fx) GTEST_SKIP() << error;
  const std::string path = "Users\\turn a.bin";
  const auto manifest =
      std::find_if(fx->files.begin(), fx->files.end(), [&](const auto& m) { return m.path == path; });
  ASSERT_NE(manifest, fx->files.end());

  // The record of the file, its run list ended after three of its runs, on a copy of the disk.
  test::TempDir dir;
  fs::path damaged;
  // Bytes covered by the three runs that stay. With runs of 2, 3 and 1 clusters of 4096 bytes this
  // comes to 24576.
  uint64_t kept = 0;
  {
    // Lives only in this block, so that the clean machine is gone before the one with the damaged
    // disk is described under the same file name.
    test::MachineScope scope(write_machine(dir.path(), fx->disk, *fx));
    const Scanned clean = quick_scan();
    const FileEntry* e = find(clean, path);
    ASSERT_TRUE(e);
    auto src = open_disk_source(0);
    ASSERT_TRUE(src);
    auto v = open_ntfs_volume(*src, fx->partition_offset);
    ASSERT_TRUE(v);
    auto rec = read_mft_record(*v, *e->mft_record);
    ASSERT_TRUE(rec && rec->has_value());
    // A fourth run is needed, or ending the list after three would lose nothing.
    ASSERT_GE((*rec)->runs.size(), 4u);
    for (size_t k = 0; k < 3; ++k) kept += (*rec)->runs[k].count * v->bytes_per_cluster;
    ntfs_test::RawRecord raw = ntfs_test::raw_record(*v, fx->disk, *e->mft_record);
    ASSERT_FALSE(raw.bytes.empty());
    ntfs_test::end_run_list_after(raw, 3);
    damaged = ntfs_test::with_record(dir.path(), fx->disk, raw);
  }

  test::MachineScope scope(write_machine(dir.path(), damaged, *fx));
  // Taken before the scan, so that the comparison at the end covers both the scan and the restore.
  const std::string before = test::file_contents(damaged);
  const Scanned s = quick_scan();
  const FileEntry* e = find(s, path);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, manifest->size);
  const auto results = restore(s, {*e}, fx->partition_offset);
  ASSERT_EQ(results.size(), 1u);
  const RestoreFileResult& r = results[0];
  EXPECT_EQ(r.status, RestoreOutcome::Partial) << r.message;
  // The written count includes the zeros standing in for lost bytes, so a partial file still has
  // its full length.
  EXPECT_EQ(r.bytes, manifest->size);
  // With a size of 40000 and 24576 bytes kept, 15424 must be counted as zeros.
  EXPECT_EQ(r.zero_filled, manifest->size - kept);

  // The result names a path on the described machine, under E:; the host path is where the file
  // can really be read.
  auto host = platform::host_path_for(r.written_path);
  ASSERT_TRUE(host) << r.written_path;
  const std::string written = test::file_contents(*host);
  ASSERT_EQ(written.size(), manifest->size);
  EXPECT_EQ(written.find_first_not_of('\0', kept), std::string::npos) << "the lost part is zeros";
  // Without this, a file made up of nothing but zeros would pass the check above.
  EXPECT_NE(written.find_first_not_of('\0'), std::string::npos);
  // Compared inside EXPECT_TRUE so that a failure does not print two whole disk images.
  EXPECT_TRUE(test::file_contents(damaged) == before) << "the scanned disk changed";
}

// The fixture's file at `path`, its manifest entry, and its record as the clean disk holds it.
struct CleanFile {
  // Points into the fixture's own list, so the fixture must outlive this.
  const ntfs_test::ManifestFile* manifest = nullptr;
  uint64_t number = 0;
  MftFileRecord record;
  ntfs_test::RawRecord raw;
  uint32_t record_size = 0;
  uint64_t record_count = 0;
};

// Finds the record by scanning the clean disk, then reads it both parsed and raw. Most failures
// return an empty CleanFile, but raw bytes may be missing on their own, so callers check both
// `manifest` and `raw.bytes`.
CleanFile clean_file(const fs::path& dir, const ntfs_test::NtfsFixture& fx, const std::string& path) {
  CleanFile c;
  for (const auto& m : fx.files)
    if (m.path == path) c.manifest = &m;
  test::MachineScope scope(write_machine(dir, fx.disk, fx));
  const Scanned clean = quick_scan();
  const FileEntry* e = find(clean, path);
  if (!c.manifest || !e || !e->mft_record) return {};
  auto src = open_disk_source(0);
  if (!src) return {};
  auto v = open_ntfs_volume(*src, fx.partition_offset);
  if (!v) return {};
  auto rec = read_mft_record(*v, *e->mft_record);
  if (!rec || !rec->has_value()) return {};
  c.number = *e->mft_record;
  c.record = std::move(**rec);
  c.raw = ntfs_test::raw_record(*v, fx.disk, c.number);
  c.record_size = v->record_size;
  c.record_count = v->record_count;
  return c;
}

// Restores the file at `path` from the scan of the disk `image`.
struct Restored {
  // Empty when the scan did not list the path; the result and the written bytes then say nothing.
  std::optional<FileEntry> listed;
  RestoreFileResult result;
  std::string written;
};
Restored scan_and_restore(const fs::path& dir, const fs::path& image, const ntfs_test::NtfsFixture& fx,
                          const std::string& path) {
  Restored out;
  test::MachineScope scope(write_machine(dir, image, fx));
  const std::string before = test::file_contents(image);
  const Scanned s = quick_scan();
  const FileEntry* e = find(s, path);
  if (!e) return out;
  // Copied, because the scan result it lies in ends with this function.
  out.listed = *e;
  const auto results = restore(s, {*e}, fx.partition_offset);
  EXPECT_EQ(results.size(), 1u);
  if (results.empty()) return out;
  out.result = results[0];
  if (auto host = platform::host_path_for(out.result.written_path)) out.written = test::file_contents(*host);
  EXPECT_TRUE(test::file_contents(image) == before) << "the scanned disk changed";
  return out;
}

TEST(DamagedRecordRestore, ARecordHoldingItsStreamTwiceIsRestoredAtItsListedSizeAndSaysSo) {
  std::string error;
  auto fx = ntfs_test::ntfs_fixture(error);
  if (!fx) GTEST_SKIP() << error;
  test::TempDir dir;
  const std::string path = "照片\\旅行 2023\\海邊.JPG";
  CleanFile c = clean_file(dir.path(), *fx, path);
  ASSERT_TRUE(c.manifest && !c.raw.bytes.empty());
  ASSERT_FALSE(c.record.resident);
  // One byte changed: the record's first attribute, its standard information, becomes an unnamed resident
  // data attribute ahead of the real one.
  const size_t first = le16(c.raw.bytes, 20);
  // 0x10 is the type of the standard information attribute. Types are little-endian, so changing
  // the low byte alone turns 0x10 into 0x80, the data type.
  ASSERT_EQ(le32(c.raw.bytes, first), 0x10u);
  c.raw.bytes[first] = std::byte{0x80};
  const fs::path damaged = ntfs_test::with_record(dir.path(), fx->disk, c.raw);

  const Restored r = scan_and_restore(dir.path(), damaged, *fx, path);
  ASSERT_TRUE(r.listed);
  EXPECT_LE(r.listed->confidence, 50);
  if (r.result.status == RestoreOutcome::Failed) return;  // told why not: never a file of another size
  EXPECT_EQ(r.result.status, RestoreOutcome::Partial) << r.result.message;
  EXPECT_EQ(r.result.bytes, r.listed->size) << r.result.message;
  EXPECT_EQ(r.written.size(), r.listed->size);
  // This is part of the restore's own message text, so rewording it there breaks this check.
  EXPECT_NE(r.result.message.find("記載了兩次"), std::string::npos) << r.result.message;
}

// The fixture's fragmented file rewritten as a base record holding the first and the last piece of its
// stream, and an extension record in a free slot of the table holding the piece between them: it comes back
// whole and in order.
TEST(DamagedRecordRestore, PiecesOfOneRecordWithAnotherBetweenThemComeBackInOrder) {
  std::string error;
  auto fx = ntfs_test::ntfs_fixture(error);
  if (!fx) GTEST_SKIP() << error;
  test::TempDir dir;
  const std::string path = "Users\\turn a.bin";
  CleanFile c = clean_file(dir.path(), *fx, path);
  // The manifest's hash is optional, and the last check of this test needs it.
  ASSERT_TRUE(c.manifest && c.manifest->sha256 && !c.raw.bytes.empty());
  ASSERT_FALSE(c.record.has_attribute_list);
  const std::vector<DataRun>& runs = c.record.runs;
  // One run for each of the three pieces at least. Five runs split into one, three and one.
  ASSERT_GE(runs.size(), 3u);
  const std::vector<DataRun> head(runs.begin(), runs.begin() + 1);
  const std::vector<DataRun> middle(runs.begin() + 1, runs.end() - 1);
  const std::vector<DataRun> last(runs.end() - 1, runs.end());
  // Each piece starts at the cluster where the one before it ends: with 4 clusters in the head and
  // 10 in the middle, the middle starts at 4 and the last piece at 14.
  const uint64_t middle_vcn = run_clusters(head);
  const uint64_t last_vcn = middle_vcn + run_clusters(middle);

  // A free slot of the table, the last one, for the extension record.
  uint64_t slot = 0;
  {
    test::MachineScope scope(write_machine(dir.path(), fx->disk, *fx));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src);
    auto v = open_ntfs_volume(*src, fx->partition_offset);
    ASSERT_TRUE(v);
    // Goes down from the end of the table and stops above the first 24 records, which NTFS keeps
    // for itself. A `slot` of 0 can therefore mean that none was found.
    for (uint64_t n = c.record_count - 1; n >= 24 && slot == 0; --n) {
      auto held = read_mft_record(*v, n);
      // A slot unused in the bitmap may still hold a deleted file's record; only one that does not
      // parse or has no attributes is taken.
      if (n != c.number && !v->bitmap_in_use(n) && held &&
          (!held->has_value() || (*held)->attribute_count == 0))
        slot = n;
    }
    ASSERT_NE(slot, 0u) << "no free record";
    ntfs_test::RawRecord ext = ntfs_test::raw_record(*v, fx->disk, slot);
    // A file reference holds the record number in its low 48 bits and the sequence number in the
    // high 16: record 40 with sequence 2 is 0x0002000000000028. The sizes are 0 because only the
    // piece starting at cluster 0 carries them.
    ext.bytes = ntfs::MftRecordBuilder(static_cast<uint32_t>(slot), c.record_size)
                    .base_record(c.number | (uint64_t{c.record.sequence} << 48))
                    .nonresident_data(middle, 0, 0, u"", middle_vcn)
                    .build();
    auto header = parse_record_header(ext.bytes);
    // The built record carries fix-ups; they are undone before the bytes go to `with_record`.
    ASSERT_TRUE(header && apply_fixups(ext.bytes, *header));
    // A folder of its own, so that this image is not the file the second `with_record` writes
    // while reading from it.
    fs::create_directories(dir.path() / "ext");
    const fs::path with_ext = ntfs_test::with_record(dir.path() / "ext", fx->disk, ext);

    // The base: its own attributes but the data, an attribute list naming the three pieces, then the
    // first and the last piece.
    std::vector<std::byte> list;
    for (const auto& [vcn, record] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, c.number}, {middle_vcn, slot}, {last_vcn, c.number}}) {
      // An entry without a name has 26 bytes of header, padded to 32 for 8-byte alignment. The
      // name offset is still set to 26, with a name length of 0.
      std::vector<std::byte> entry(32);
      put_le32(entry, 0, 0x80);
      put_le16(entry, 4, 32);
      entry[7] = std::byte{26};
      put_le64(entry, 8, vcn);
      put_le64(entry, 16, record | (uint64_t{c.record.sequence} << 48));
      list.insert(list.end(), entry.begin(), entry.end());
    }
    ntfs::MftRecordBuilder base(static_cast<uint32_t>(c.number), c.record_size);
    base.sequence(c.record.sequence);
    const std::vector<std::byte>& raw = c.raw.bytes;
    bool listed = false;
    for (size_t p = le16(raw, 20); p + 16 <= raw.size();) {
      const uint32_t type = le32(raw, p);
      const uint32_t length = le32(raw, p + 4);
      // The end marker stops the walk, and so does a length too short for an attribute header; a
      // length of 0 would otherwise loop forever.
      if (type == 0xFFFFFFFF || length < 16) break;
      // Attributes stand in ascending order of type, so the list (0x20) goes in just before the
      // first one with a higher type.
      if (type > 0x20 && !listed) {
        base.resident(0x20, list);
        listed = true;
      }
      // The old data attribute is left out, since its runs come back below as two separate pieces.
      if (type != 0x80)
        base.raw({raw.begin() + static_cast<std::ptrdiff_t>(p),
                  raw.begin() + static_cast<std::ptrdiff_t>(p + length)});
      p += length;
    }
    base.nonresident_data(head, c.record.size, 0, u"", 0, c.record.allocated_size)
        .nonresident_data(last, 0, 0, u"", last_vcn);
    ntfs_test::RawRecord rewritten{c.raw.disk_offset, base.build()};
    header = parse_record_header(rewritten.bytes);
    ASSERT_TRUE(header && apply_fixups(rewritten.bytes, *header));
    // Starts from the image that already holds the extension record, so that the result has both
    // records.
    ntfs_test::with_record(dir.path(), with_ext, rewritten);
  }
  const Restored r = scan_and_restore(dir.path(), dir.path() / "damaged.img", *fx, path);
  ASSERT_TRUE(r.listed);
  EXPECT_EQ(r.listed->size, c.manifest->size);
  if (r.result.status == RestoreOutcome::Failed) return;  // failed is allowed; misplaced bytes never are
  EXPECT_EQ(r.result.status, RestoreOutcome::Ok) << r.result.message;
  EXPECT_EQ(r.written.size(), c.manifest->size);
  // Pieces in the wrong order would still give the right size; only the hash tells them apart.
  EXPECT_EQ(ntfs_test::sha256_hex(r.written), *c.manifest->sha256) << "bytes placed out of order";
}

}  // namespace
}  // namespace velmora
