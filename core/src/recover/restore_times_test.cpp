// Restored files and the folders made for them keep the times NTFS kept of them: an ntfs-3g volume whose
// files and folders were given their own times (tests/fixtures/make_times_ntfs.py), restored, and each
// restored file and folder compared with what istat reads of its record's standard information.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "ntfs_fixture.h"
#include "platform/machine.h"
#include "recover/job_test_util.h"
#include "recover/restore_times.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Whole seconds since the Unix epoch, as stat gives them. struct stat has no creation time, so the
// volume test compares modification and access only.
struct HostTimes {
  int64_t modified = 0;
  int64_t accessed = 0;
};
// Empty both when the path maps to no host path and when stat fails, so callers assert on the
// result before reading it.
std::optional<HostTimes> host_times(const std::string& windows_path) {
  const auto host = platform::host_path_for(windows_path);
  struct stat st;
  if (!host || ::stat(host->c_str(), &st) != 0) return std::nullopt;
  return HostTimes{st.st_mtime, st.st_atime};
}

TEST(RestoreTimes, FilesAndTheFoldersMadeForThemGetTheTimesOfTheirRecords) {
  const auto volume = test::times_volume();
  if (!volume || !test::istat_and_fls_present())
    GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const fs::path image = *volume / "times.img";
  const json manifest = json::parse(test::file_contents(*volume / "manifest.json"));
  // Record numbers by path: the manifest names folders by path only, and istat needs a number.
  const std::map<std::string, uint64_t> records = test::fls_records(image);

  test::TempDir dir;
  test::MachineScope scope(recover_test::whole_disk_machine(dir.path(), image, "Times Disk"));
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  const recover_test::Scanned s = recover_test::scan_to_end(o);
  std::set<std::string> wanted;
  for (const json& f : manifest["files"]) wanted.insert(f["path"].get<std::string>());
  std::vector<FileEntry> entries;
  // Keeps only what the manifest names. A file the scan missed makes the count below too small, a
  // path listed twice too large.
  for (const FileEntry& e : s.entries)
    if (wanted.contains(e.path)) entries.push_back(e);
  ASSERT_EQ(entries.size(), wanted.size()) << "the scan found every file, live and deleted";

  // A folder the user already has at the destination is theirs: it keeps the times the system gives it.
  fs::create_directories(dir.path() / "e" / "Out" / "文件");
  // Read after the folder above is made. Restoring into that folder adds entries to it, which
  // moves its modification time to this second or later.
  const int64_t started = static_cast<int64_t>(::time(nullptr));

  for (const bool structure : {true, false}) {
    SCOPED_TRACE(structure ? "with the folder structure" : "flat");
    RecoverOptions ro;
    // Each pass has its own destination, so the flat restore does not meet files of the structured
    // one.
    ro.destination = structure ? "E:\\Out" : "E:\\Flat";
    ro.preserve_structure = structure;
    auto job = start_restore_job(entries, s.source, 0, 0, ro);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    recover_test::finish_restore(*job);
    const std::vector<RestoreFileResult> results = restore_results_snapshot(*job);
    ASSERT_EQ(results.size(), entries.size());
    for (size_t i = 0; i < results.size(); ++i) {
      const RestoreFileResult& r = results[i];
      SCOPED_TRACE(entries[i].path + (entries[i].deleted ? " (deleted)" : ""));
      EXPECT_EQ(r.status, RestoreOutcome::Ok) << r.message;
      // The word stands in the text of times_not_set_note, so finding it would mean that setting
      // the file's times had failed.
      EXPECT_EQ(r.message.find("時間"), std::string::npos) << r.message;
      // Looked up by record number, not path, so that deleted files can be compared too.
      const auto truth = test::istat_standard_times(image, *entries[i].mft_record);
      const auto got = host_times(r.written_path);
      ASSERT_TRUE(truth && got);
      EXPECT_EQ(got->modified, truth->modified);
      EXPECT_EQ(got->accessed, truth->accessed);
    }
    // Without the structure, file_written learns no folder times, so there are none to compare.
    if (!structure) continue;
    int folders = 0;
    for (const json& f : manifest["folders"]) {
      const std::string path = f["path"];
      SCOPED_TRACE(path + (f["deleted"].get<bool>() ? " (deleted folder)" : ""));
      const auto got = host_times("E:\\Out\\" + path);
      ASSERT_TRUE(got);
      // before_making finds this folder present and leaves it out of made_, so
      // give_folders_their_times passes it by.
      if (path == "文件") {
        EXPECT_GE(got->modified, started);
        continue;
      }
      ASSERT_TRUE(records.contains(path));
      const auto truth = test::istat_standard_times(image, records.at(path));
      ASSERT_TRUE(truth);
      EXPECT_EQ(got->modified, truth->modified);
      EXPECT_EQ(got->accessed, truth->accessed);
      ++folders;
    }
    // Guards against a loop that compared nothing; the folder that was there before is not
    // counted.
    EXPECT_EQ(folders, 4);
  }
}

TEST(RestoreTimes, TakesEachTimeTheRecordHoldsAndNamesWhyOneCouldNotBeSet) {
  struct Case {
    int64_t created, modified, accessed;
    bool has_created, has_modified, has_accessed;
  };
  // Only 0 counts as not held: in the last case -86,400, a day before the epoch, is kept as the
  // creation time, 0 leaves modified empty, and 5 is kept.
  for (const Case& c :
       {Case{1'672'531'200, 1'704'067'200, 1'720'000'000, true, true, true},
        Case{0, 1'704'067'200, 0, false, true, false}, Case{-86'400, 0, 5, true, false, true}}) {
    MftFileRecord r;
    r.created = c.created;
    r.modified = c.modified;
    r.accessed = c.accessed;
    const platform::FileTimes t = record_times(r);
    EXPECT_EQ(t.created.has_value(), c.has_created);
    EXPECT_EQ(t.modified.has_value(), c.has_modified);
    EXPECT_EQ(t.accessed.has_value(), c.has_accessed);
    if (t.modified) EXPECT_EQ(*t.modified, c.modified);
    if (t.created) EXPECT_EQ(*t.created, c.created);
  }
  // A file whose times cannot be set: the message says so, with the system's reason.
  MftFileRecord r;
  // One time other than 0 is enough for file_written to try setting times; with none it would
  // return an empty note.
  r.modified = 1'704'067'200;
  // Never opened, so setting its times fails with the invalid handle code.
  platform::File closed;
  RestoreTimes times;
  // With a null volume the folder lookup is skipped even though structure is true.
  const std::string note = times.file_written(closed, "a.txt", r, nullptr, "", true);
  EXPECT_EQ(note, times_not_set_note(platform::win::kInvalidHandle));
  // The comparison above would also hold if times_not_set_note dropped the reason, so its text is
  // looked for separately.
  EXPECT_NE(note.find(platform::error_text(platform::win::kInvalidHandle)), std::string::npos);
}

}  // namespace
}  // namespace velmora
