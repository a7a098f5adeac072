// Files whose records the volume's owner went on changing after the scan, on an ntfs-3g volume: a deleted
// file's record that a new file of the same name took, a file deleted and made again in its own record, a
// record used and let go again, a file deleted since. The restore and the hex view read each record again and
// go on only with the file the scan saw; The Sleuth Kit (ifind, istat, icat) tells what the records hold.
// Beside them a file that begins with a hole, shown from its first byte.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <span>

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

bool tools_present() {
  return test::run_quiet(
      "(test -e /dev/fuse && PATH=\"$PATH:/usr/sbin:/sbin\" command -v mkntfs && command -v ntfs-3g && "
      "command -v istat && command -v ifind && command -v icat)");
}

std::string icat(const fs::path& image, uint64_t record) {
  return test::run_output("icat " + test::shell_quote(image.string()) + " " + std::to_string(record)).out;
}

// The record that holds the name in the root now, as ifind finds it; 0 when none does.
uint64_t ifind(const fs::path& image, const std::string& name) {
  const std::string out =
      test::run_output("ifind -n " + test::shell_quote(name) + " " + test::shell_quote(image.string())).out;
  return out.empty() || !std::isdigit(static_cast<unsigned char>(out[0])) ? 0 : std::stoull(out);
}

// The record's sequence number and whether it is in use, as istat reads its header.
struct RecordState {
  int sequence = -1;
  bool in_use = false;
};
RecordState istat_state(const fs::path& image, uint64_t record) {
  const std::string out =
      test::run_output("istat " + test::shell_quote(image.string()) + " " + std::to_string(record)).out;
  RecordState s;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Sequence: (\\d+)"))) s.sequence = std::stoi(m[1]);
  s.in_use = out.find("\nAllocated File") != std::string::npos;
  return s;
}

const std::string kOldReport = [] {
  std::string s;
  for (int i = 0; i < 500; ++i) s += "OLD CONTENT " + std::to_string(i) + "\n";
  return s;
}();
const std::string kNewReport = "NEW FILE BYTES written after the scan\n";

// The volume as the scan finds it, made once: keep.txt, live.txt, gone.txt and sparse.bin (1 MiB of hole,
// then 8 KiB of 'A') in use; report.txt, notes.txt and old.txt deleted. Records follow in that order of
// creation from 64: keep, report, live, notes, gone, old, sparse.
class ChangedRecords : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!tools_present()) return;
    made_ = std::make_unique<test::TempDir>();
    const fs::path image = made_->path() / "at-scan.img";
    ok_ = test::make_ntfs_image(image, "CHANGED", 16,
                                {{"keep.txt", test::pseudo_random_bytes(9000, 1)},
                                 {"report.txt", kOldReport},
                                 {"live.txt", test::pseudo_random_bytes(6000, 2)},
                                 {"notes.txt", test::pseudo_random_bytes(7000, 3)},
                                 {"gone.txt", test::pseudo_random_bytes(5000, 4)},
                                 {"old.txt", test::pseudo_random_bytes(8000, 5)}},
                                made_->path() / "fill");
    if (!ok_) return;
    {
      test::NtfsMount m(image.string(), made_->path() / "fill");
      ok_ = m.ok();
      if (!ok_) return;
      std::ofstream sparse(m.point() / "sparse.bin", std::ios::binary);
      sparse.seekp(1 << 20);
      sparse << std::string(8192, 'A');
      ok_ = static_cast<bool>(sparse.flush());
      for (const char* name : {"report.txt", "notes.txt", "old.txt"})
        ok_ = ok_ && fs::remove(m.point() / name);
    }
    test::wait_until_released(image);
    image_ = image;
  }
  static void TearDownTestSuite() { made_.reset(); }

  void SetUp() override {
    if (!tools_present()) GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
    ASSERT_TRUE(ok_) << "the volume could not be made";
  }

 protected:
  // A copy of the volume as it was made, for a test to scan and change.
  fs::path volume_copy() {
    const fs::path copy = dir_.path() / "volume.img";
    fs::copy_file(image_, copy);
    return copy;
  }

  static Scanned quick_scan() {
    ScanOptions o;
    o.target = VolumeTarget{"C:"};
    return recover_test::scan_to_end(o);
  }

  static const FileEntry& entry(const Scanned& s, const std::string& path) {
    static const FileEntry none;
    for (const FileEntry& e : s.entries)
      if (e.path == path && e.origin == FileOrigin::Mft) return e;
    ADD_FAILURE() << path << " was not found";
    return none;
  }

  static inline std::unique_ptr<test::TempDir> made_;
  static inline fs::path image_;
  static inline bool ok_ = false;
  test::TempDir dir_;
};

TEST_F(ChangedRecords,
       ARecordChangedSinceTheScanFailsWithWhatHappenedAndAnUnchangedOneRestoresAsIcatReadsIt) {
  const fs::path image = volume_copy();
  test::MachineScope scope(recover_test::whole_disk_machine(dir_.path(), image, "Changed Disk"));
  const Scanned s = quick_scan();
  const std::vector<std::string> names = {"keep.txt", "report.txt", "live.txt",  "notes.txt",
                                          "gone.txt", "old.txt",    "sparse.bin"};
  std::vector<FileEntry> picked;
  for (const std::string& name : names) {
    const FileEntry& e = entry(s, name);
    ASSERT_TRUE(e.mft_record) << name;
    // The scan keeps the record's state as the table holds it.
    const RecordState at_scan = istat_state(image, *e.mft_record);
    EXPECT_EQ(e.mft_sequence, std::optional<uint16_t>(at_scan.sequence)) << name;
    EXPECT_EQ(e.deleted, !at_scan.in_use) << name;
    picked.push_back(e);
  }
  std::map<std::string, std::string> unchanged;  // what icat reads of the files nothing touches
  for (const char* name : {"keep.txt", "old.txt", "sparse.bin"})
    unchanged[name] = icat(image, *entry(s, name).mft_record);
  ASSERT_EQ(unchanged["old.txt"], test::pseudo_random_bytes(8000, 5));

  // The owner goes on working: a new report.txt takes the deleted one's record (the lowest free one, on a
  // fresh mount), live.txt is deleted and made again in its own record, a notes.txt is made in the deleted
  // one's record and deleted again, gone.txt is deleted. The new files are small enough to lie inside their
  // records, so that no deleted file's clusters are taken.
  {
    test::NtfsMount m(image.string(), dir_.path() / "mnt");
    ASSERT_TRUE(m.ok());
    std::ofstream(m.point() / "report.txt", std::ios::binary) << kNewReport;
    ASSERT_TRUE(fs::remove(m.point() / "live.txt"));
    std::ofstream(m.point() / "live.txt", std::ios::binary) << "a new live.txt\n";
    std::ofstream(m.point() / "notes.txt", std::ios::binary) << "short-lived\n";
    ASSERT_TRUE(fs::remove(m.point() / "notes.txt"));
    ASSERT_TRUE(fs::remove(m.point() / "gone.txt"));
  }
  test::wait_until_released(image);
  const auto record_of = [&](const char* name) { return *entry(s, name).mft_record; };
  ASSERT_EQ(ifind(image, "report.txt"), record_of("report.txt")) << "the new report.txt took the old record";
  ASSERT_EQ(icat(image, record_of("report.txt")), kNewReport);
  ASSERT_EQ(ifind(image, "live.txt"), record_of("live.txt"));
  ASSERT_NE(istat_state(image, record_of("live.txt")).sequence, *entry(s, "live.txt").mft_sequence);
  ASSERT_NE(istat_state(image, record_of("notes.txt")).sequence, *entry(s, "notes.txt").mft_sequence);
  ASSERT_FALSE(istat_state(image, record_of("gone.txt")).in_use);

  RecoverOptions o;
  o.destination = "E:\\Out";
  auto job = start_restore_job(picked, s.source, 0, 0, o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  const RestoreStatus status = recover_test::finish_restore(*job);
  const std::vector<RestoreFileResult> results = restore_results_snapshot(*job);
  ASSERT_EQ(results.size(), names.size());

  const auto number = [&](const char* name) { return "MFT 記錄 #" + std::to_string(record_of(name)); };
  const std::map<std::string, std::string> failures = {
      {"report.txt", number("report.txt") + " 在掃描後已被新檔案「report.txt」佔用，原始內容已遺失"},
      {"live.txt", number("live.txt") + " 在掃描後已被新檔案「live.txt」佔用，原始內容已遺失"},
      {"notes.txt", number("notes.txt") + " 在掃描後曾被其他檔案使用又刪除，原始內容已遺失"},
      {"gone.txt", number("gone.txt") + " 的檔案在掃描後已被刪除，請重新掃描後再還原"},
  };
  for (const RestoreFileResult& r : results) {
    const auto host = platform::host_path_for(r.written_path);
    if (auto f = failures.find(r.name); f != failures.end()) {
      EXPECT_EQ(r.status, RestoreOutcome::Failed) << r.name;
      EXPECT_EQ(r.message, f->second) << r.name;
      EXPECT_EQ(r.bytes, 0u) << r.name;
      EXPECT_FALSE(host && fs::exists(*host)) << r.name << " was written";
    } else {
      EXPECT_EQ(r.status, RestoreOutcome::Ok) << r.name << ": " << r.message;
      EXPECT_TRUE(host && test::file_contents(*host) == unchanged.at(r.name))
          << r.name << " differs from icat";
    }
  }
  EXPECT_EQ(status.ok_count, 3u);
  EXPECT_EQ(status.failed_count, 4u);
  EXPECT_TRUE(status.current.starts_with("還原完成：成功 3，部分 0，失敗 4，跳過 0")) << status.current;

  // The hex view does not show the new report.txt's bytes as the old one's either.
  auto preview = preview_file(entry(s, "report.txt"), 0, 0);
  ASSERT_FALSE(preview);
  EXPECT_EQ(fmt_core_error(preview.error()), failures.at("report.txt"));
}

TEST_F(ChangedRecords, AFileThatBeginsWithAHoleIsShownAndRatedFromItsFirstByte) {
  const fs::path image = volume_copy();
  test::MachineScope scope(recover_test::whole_disk_machine(dir_.path(), image, "Changed Disk"));
  const Scanned s = quick_scan();
  const FileEntry& e = entry(s, "sparse.bin");
  ASSERT_EQ(e.size, (1u << 20) + 8192);
  const std::string expected = icat(image, *e.mft_record).substr(0, kPreviewBytes);
  ASSERT_EQ(expected, std::string(kPreviewBytes, '\0')) << "icat reads the hole as zeros";
  // The data offset is where the first cluster on the disk lies: 'A's, a megabyte into the file.
  ASSERT_TRUE(e.data_offset);
  ASSERT_EQ(ntfs_test::image_bytes(image, *e.data_offset, 1), std::vector<std::byte>{std::byte{'A'}});

  auto preview = preview_file(e, 0, 0);
  ASSERT_TRUE(preview) << fmt_core_error(preview.error());
  EXPECT_EQ(preview->bytes_read, kPreviewBytes);
  const std::vector<HexRow> want = hex_rows(std::as_bytes(std::span(expected.data(), expected.size())));
  ASSERT_EQ(preview->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(preview->rows[i].offset, want[i].offset);
    EXPECT_EQ(preview->rows[i].hex, want[i].hex) << "row " << i;
  }
  // The zeros are the hole's own: the verdict says so and does not take them for clusters lost.
  EXPECT_NE(preview->verdict.find("稀疏檔案的空洞"), std::string::npos) << preview->verdict;
  EXPECT_EQ(preview->verdict.find("叢集內容已遺失"), std::string::npos) << preview->verdict;
}

}  // namespace
}  // namespace velmora
