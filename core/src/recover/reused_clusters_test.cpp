// Deleted files whose clusters a later file took, and a file whose valid data length ends before its size, on
// ntfs-3g volumes (tests/fixtures/make_reused_ntfs.py): the scan, the restore and the hex view against what
// The Sleuth Kit reads from the same image (istat for a file's clusters, blkls for the clusters in use, icat
// for the bytes NTFS gives back).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "mft/ntfs_test_util.h"
#include "ntfs_fixture.h"
#include "platform/machine.h"
#include "preview/preview.h"
#include "recover/job_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using recover_test::Scanned;

bool sleuthkit_present() {
  return test::run_quiet("(command -v istat && command -v blkls && command -v icat)");
}

// Disk 0 is `image` (a whole-disk volume, C:), E: a folder volume to restore into.
fs::path write_machine(const fs::path& dir, const fs::path& image) {
  return recover_test::whole_disk_machine(dir, image, "Reused Disk");
}

Scanned quick_scan() {
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  return recover_test::scan_to_end(o);
}

std::vector<RestoreFileResult> restore(const Scanned& s, std::vector<FileEntry> entries) {
  RecoverOptions o;
  o.destination = "E:\\Out";
  auto job = start_restore_job(std::move(entries), s.source, 0, 0, o);
  EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
  if (!job) return {};
  recover_test::finish_restore(*job, std::chrono::seconds(120));
  return restore_results_snapshot(*job);
}

std::string written(const RestoreFileResult& r) {
  auto host = platform::host_path_for(r.written_path);
  return host ? test::file_contents(*host) : std::string();
}

// The clusters of a file's unnamed data in file order, as istat lists them.
std::vector<uint64_t> istat_clusters(const fs::path& image, uint64_t record) {
  const std::string out =
      test::run_output("istat " + test::shell_quote(image.string()) + " " + std::to_string(record)).out;
  std::vector<uint64_t> clusters;
  const size_t at = out.find("$DATA (128-");
  if (at == std::string::npos) return clusters;
  std::istringstream list(out.substr(out.find('\n', at) + 1));
  for (uint64_t c; list >> c;) clusters.push_back(c);
  return clusters;
}

std::set<uint64_t> blkls_in_use(const fs::path& image) {
  std::istringstream lines(test::run_output("blkls -a -l " + test::shell_quote(image.string())).out);
  std::set<uint64_t> in_use;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 2 && line.ends_with("|a") && std::isdigit(static_cast<unsigned char>(line[0])))
      in_use.insert(std::stoull(line));
  return in_use;
}

// The SHA-256 of each file the volume's maker wrote whole, by its path.
std::map<std::string, std::string> manifest_digests(const fs::path& volume) {
  const json manifest = json::parse(test::file_contents(volume / "manifest.json"));
  std::map<std::string, std::string> digest;
  for (const json& f : manifest["files"])
    if (f["sha256"].is_string()) digest[f["path"]] = f["sha256"];
  return digest;
}

std::string icat(const fs::path& image, uint64_t record) {
  return test::run_output("icat " + test::shell_quote(image.string()) + " " + std::to_string(record)).out;
}

TEST(ReusedClusters, OnlyFilesWhoseClustersAreStillFreeAreRestoredWholeAndTheRestSayWhatWasOverwritten) {
  const auto volume = test::reused_clusters_volume();
  if (!volume || !sleuthkit_present()) GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const fs::path image = *volume / "reused.img";
  std::map<std::string, std::string> digest = manifest_digests(*volume);

  test::TempDir dir;
  test::MachineScope scope(write_machine(dir.path(), image));
  const Scanned s = quick_scan();
  EXPECT_EQ(s.status.current.find("$Bitmap"), std::string::npos) << s.status.current;
  const std::set<uint64_t> in_use = blkls_in_use(image);
  ASSERT_FALSE(in_use.empty());

  struct Truth {
    std::vector<uint64_t> clusters;
    std::vector<bool> taken;
    uint64_t taken_count = 0;
  };
  std::vector<FileEntry> deleted;
  std::map<uint64_t, Truth> truth;  // by id
  int untouched = 0, some = 0, all = 0;
  for (const FileEntry& e : s.entries) {
    if (!e.deleted || !digest.count(e.path)) continue;
    Truth t;
    t.clusters = istat_clusters(image, *e.mft_record);
    ASSERT_FALSE(t.clusters.empty()) << e.path;
    for (uint64_t c : t.clusters) {
      t.taken.push_back(in_use.count(c) != 0);
      t.taken_count += t.taken.back();
    }
    // The confidence falls with the share taken; a file nothing took keeps that of an intact deleted file.
    if (t.taken_count == 0) {
      ++untouched;
      EXPECT_EQ(e.reused_percent, 0) << e.path;
      EXPECT_EQ(e.confidence, 85) << e.path;
    } else if (t.taken_count == t.clusters.size()) {
      ++all;
      EXPECT_EQ(e.reused_percent, 100) << e.path;
      EXPECT_EQ(e.confidence, 0) << e.path;
    } else {
      ++some;
      EXPECT_EQ(e.reused_percent, std::max<uint64_t>(1, t.taken_count * 100 / t.clusters.size())) << e.path;
      EXPECT_GT(e.confidence, 0) << e.path;
      EXPECT_LT(e.confidence, 85) << e.path;
    }
    truth[e.id] = std::move(t);
    deleted.push_back(e);
  }
  // The volume shows every case, or this test proves nothing.
  ASSERT_GT(untouched, 0);
  ASSERT_GT(some, 0);
  ASSERT_GT(all, 0);

  const std::vector<RestoreFileResult> results = restore(s, deleted);
  ASSERT_EQ(results.size(), deleted.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const RestoreFileResult& r = results[i];
    const FileEntry& e = deleted[i];
    const Truth& t = truth[e.id];
    if (r.status == RestoreOutcome::Ok)
      EXPECT_EQ(ntfs_test::sha256_hex(written(r)), digest[e.path]) << e.path << " is ok but not its own";
    if (t.taken_count == 0) {
      EXPECT_EQ(r.status, RestoreOutcome::Ok) << e.path << ": " << r.message;
    } else if (t.taken_count == t.clusters.size()) {
      EXPECT_EQ(r.status, RestoreOutcome::Failed) << e.path;
      EXPECT_EQ(r.overwritten, e.size) << e.path;
      EXPECT_NE(r.message.find("已被覆寫"), std::string::npos) << r.message;
      EXPECT_TRUE(r.written_path.empty() || !platform::host_path_for(r.written_path) ||
                  !fs::exists(*platform::host_path_for(r.written_path)))
          << "nothing of another file is written for " << e.path;
    } else {
      ASSERT_EQ(r.status, RestoreOutcome::Partial) << e.path << ": " << r.message;
      EXPECT_NE(r.message.find("已被其他檔案重新使用"), std::string::npos) << r.message;
      // Free clusters hold the file's own bytes (what NTFS gives back for them), taken ones zeros.
      const std::string got = written(r);
      const std::string disk = icat(image, *e.mft_record);
      ASSERT_EQ(got.size(), e.size);
      ASSERT_EQ(disk.size(), e.size);
      uint64_t zeros = 0;
      for (size_t k = 0; k < t.clusters.size(); ++k) {
        const size_t from = k * 4096;
        if (from >= got.size()) break;
        const size_t n = std::min<size_t>(4096, got.size() - from);
        if (t.taken[k]) {
          EXPECT_EQ(got.substr(from, n), std::string(n, '\0')) << e.path << " cluster " << k;
          zeros += n;
        } else {
          EXPECT_EQ(got.substr(from, n), disk.substr(from, n)) << e.path << " cluster " << k;
        }
      }
      EXPECT_EQ(r.overwritten, zeros);
      EXPECT_EQ(r.zero_filled, zeros);
    }
  }
}

// Files the scan listed while they were still there, deleted since and their clusters taken (the user went
// on using the disk): the restore judges them by their records as they are now, not by the list.
TEST(ReusedClusters, FilesDeletedSinceTheScanAreJudgedByTheBitmapToo) {
  const auto volume = test::reused_clusters_volume();
  if (!volume || !sleuthkit_present()) GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const fs::path image = *volume / "reused.img";
  std::map<std::string, std::string> digest = manifest_digests(*volume);
  test::TempDir dir;
  test::MachineScope scope(write_machine(dir.path(), image));
  const Scanned s = quick_scan();
  std::vector<FileEntry> listed_live;
  for (FileEntry e : s.entries) {
    if (!e.deleted || e.reused_percent == 0 || !digest.count(e.path)) continue;
    // As a scan before the deletion listed it.
    e.deleted = false;
    e.reused_percent = 0;
    e.confidence = 100;
    listed_live.push_back(std::move(e));
  }
  ASSERT_FALSE(listed_live.empty());
  const std::vector<RestoreFileResult> results = restore(s, listed_live);
  ASSERT_EQ(results.size(), listed_live.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const RestoreFileResult& r = results[i];
    EXPECT_NE(r.status, RestoreOutcome::Ok)
        << listed_live[i].path
        << (ntfs_test::sha256_hex(written(r)) == digest[listed_live[i].path]
                ? " is ok"
                : " is ok but holds another file's bytes");
    EXPECT_GT(r.overwritten, 0u) << listed_live[i].path << ": " << r.message;
  }
}

TEST(ReusedClusters, WithoutTheBitmapTheScanSaysSoAndJudgesNoFileByIt) {
  const auto volume = test::reused_clusters_volume();
  if (!volume || !sleuthkit_present()) GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const fs::path image = *volume / "reused.img";
  // $Bitmap's record loses its signature: the record cannot be read, and so the bitmap cannot. Or its valid
  // data length is cut to nothing: the bytes past it would read as zeros, every cluster free.
  const std::pair<const char*, void (*)(std::vector<std::byte>&)> damages[] = {
      {"signature lost", [](std::vector<std::byte>& rec) { rec[0] = std::byte{'X'}; }},
      {"valid data length cut",
       [](std::vector<std::byte>& rec) {
         const size_t attr = ntfs_test::data_attribute_at(rec);
         ASSERT_NE(attr, 0u);
         std::fill_n(rec.begin() + static_cast<std::ptrdiff_t>(attr + 56), 8, std::byte{0});
       }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    test::TempDir dir;
    fs::path damaged;
    {
      test::MachineScope scope(write_machine(dir.path(), image));
      auto src = open_disk_source(0);
      ASSERT_TRUE(src);
      auto v = open_ntfs_volume(*src, 0);
      ASSERT_TRUE(v);
      ntfs_test::RawRecord raw = ntfs_test::raw_record(*v, image, 6);
      ASSERT_FALSE(raw.bytes.empty());
      damage(raw.bytes);
      damaged = ntfs_test::with_record(dir.path(), image, raw);
    }
    test::MachineScope scope(write_machine(dir.path(), damaged));
    const Scanned s = quick_scan();
    EXPECT_NE(s.status.current.find("叢集使用表 ($Bitmap) 無法讀取"), std::string::npos) << s.status.current;
    int deleted = 0;
    for (const FileEntry& e : s.entries) {
      if (!e.deleted || e.path.rfind("Old\\", 0) != 0) continue;
      ++deleted;
      EXPECT_EQ(e.reused_percent, 0) << e.path;
      EXPECT_EQ(e.confidence, 85) << e.path;
    }
    EXPECT_GT(deleted, 0);
  }
}

TEST(ValidDataLength, BytesPastItAreZerosInTheRestoreAndTheHexViewAsIcatGivesThem) {
  const auto volume = test::reused_clusters_volume();
  if (!volume || !sleuthkit_present()) GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const fs::path image = *volume / "reused.img";
  constexpr uint64_t kValid = 100;
  test::TempDir dir;
  fs::path cut;
  uint64_t record = 0;
  {
    test::MachineScope scope(write_machine(dir.path(), image));
    const Scanned s = quick_scan();
    const auto e =
        std::find_if(s.entries.begin(), s.entries.end(), [](auto& x) { return x.path == "vdl.bin"; });
    ASSERT_NE(e, s.entries.end());
    record = *e->mft_record;
    auto src = open_disk_source(0);
    ASSERT_TRUE(src);
    auto v = open_ntfs_volume(*src, 0);
    ASSERT_TRUE(v);
    // The initialized size of the data attribute (a u64 at 56 in its header) cut to 100 of 12,288 bytes.
    ntfs_test::RawRecord raw = ntfs_test::raw_record(*v, image, record);
    const size_t attr = ntfs_test::data_attribute_at(raw.bytes);
    ASSERT_NE(attr, 0u);
    for (size_t i = 0; i < 8; ++i)
      raw.bytes[attr + 56 + i] = std::byte{static_cast<uint8_t>(kValid >> (8 * i))};
    cut = ntfs_test::with_record(dir.path(), image, raw);
  }
  const std::string expected = icat(cut, record);
  ASSERT_EQ(expected.size(), 3u * 4096);
  ASSERT_EQ(expected.find_first_not_of('\0', kValid), std::string::npos) << "icat gives zeros past it";

  test::MachineScope scope(write_machine(dir.path(), cut));
  const Scanned s = quick_scan();
  const auto e =
      std::find_if(s.entries.begin(), s.entries.end(), [](auto& x) { return x.path == "vdl.bin"; });
  ASSERT_NE(e, s.entries.end());
  const auto results = restore(s, {*e});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, RestoreOutcome::Ok) << results[0].message;
  EXPECT_TRUE(written(results[0]) == expected) << "the restore differs from icat";

  auto preview = preview_file(*e, 0, 0);
  ASSERT_TRUE(preview) << fmt_core_error(preview.error());
  ASSERT_EQ(preview->bytes_read, 4096u);
  const auto want = hex_rows(std::as_bytes(std::span(expected.data(), 4096)));
  ASSERT_EQ(preview->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(preview->rows[i].hex, want[i].hex) << "row " << i;
}

}  // namespace
}  // namespace velmora
