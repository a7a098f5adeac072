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
  fs::create_directories(dir / "e");
  const json machine = {
      {"disks", {{{"image", image.string()}, {"model", "Test Disk"}}}},
      {"volumes",
       {{{"letter", "C"}, {"disk", 0}, {"offset", fx.partition_offset}, {"length", fx.partition_bytes}},
        {{"letter", "E"}, {"folder", (dir / "e").string()}, {"label", "BACKUP"}, {"drive_type", "fixed"}}}}};
  std::ofstream(dir / "machine.json") << machine.dump();
  return dir / "machine.json";
}

using recover_test::Scanned;

Scanned quick_scan() {
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  return recover_test::scan_to_end(o);
}

std::vector<RestoreFileResult> restore(const Scanned& s, std::vector<FileEntry> entries, uint64_t offset) {
  RecoverOptions o;
  o.destination = "E:\\Out";
  auto job = start_restore_job(std::move(entries), s.source, 0, offset, o);
  EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
  if (!job) return {};
  recover_test::finish_restore(*job, std::chrono::seconds(60));
  return restore_results_snapshot(*job);
}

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
  uint64_t kept = 0;
  {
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
    ASSERT_GE((*rec)->runs.size(), 4u);
    for (size_t k = 0; k < 3; ++k) kept += (*rec)->runs[k].count * v->bytes_per_cluster;
    ntfs_test::RawRecord raw = ntfs_test::raw_record(*v, fx->disk, *e->mft_record);
    ASSERT_FALSE(raw.bytes.empty());
    ntfs_test::end_run_list_after(raw, 3);
    damaged = ntfs_test::with_record(dir.path(), fx->disk, raw);
  }

  test::MachineScope scope(write_machine(dir.path(), damaged, *fx));
  const std::string before = test::file_contents(damaged);
  const Scanned s = quick_scan();
  const FileEntry* e = find(s, path);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, manifest->size);
  const auto results = restore(s, {*e}, fx->partition_offset);
  ASSERT_EQ(results.size(), 1u);
  const RestoreFileResult& r = results[0];
  EXPECT_EQ(r.status, RestoreOutcome::Partial) << r.message;
  EXPECT_EQ(r.bytes, manifest->size);
  EXPECT_EQ(r.zero_filled, manifest->size - kept);

  auto host = platform::host_path_for(r.written_path);
  ASSERT_TRUE(host) << r.written_path;
  const std::string written = test::file_contents(*host);
  ASSERT_EQ(written.size(), manifest->size);
  EXPECT_EQ(written.find_first_not_of('\0', kept), std::string::npos) << "the lost part is zeros";
  EXPECT_NE(written.find_first_not_of('\0'), std::string::npos);
  EXPECT_TRUE(test::file_contents(damaged) == before) << "the scanned disk changed";
}

}  // namespace
}  // namespace velmora
