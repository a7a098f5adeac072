// Volumes laid out as NTFS writers other than ntfs-3g leave them (tests/fixtures/make_other_writers_ntfs.py):
// records with the short header of NTFS 3.0 and Linux's ntfs3 driver, and a file whose data attribute lies
// wholly in an extension record. The quick scan, the restore and the hex view against what The Sleuth Kit
// reads from the same image (fls for the files, their paths and sizes, ils for the records in use, and
// tsk_recover, which reads each file as icat does, for the bytes).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "mft/mft_paths.h"
#include "mft/ntfs_test_util.h"
#include "ntfs_fixture.h"
#include "platform/machine.h"
#include "preview/preview.h"
#include "recover/job_test_util.h"
#include "test_support.h"
#include "util/le_bytes.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file as fls lists it: every path that names its record, and its size.
struct Listed {
  std::set<std::string> paths;
  uint64_t size = 0;
};

// The regular files fls finds through the folders, by record; the volume's own files and named streams left
// out.
std::map<uint64_t, Listed> fls_files(const fs::path& image) {
  std::istringstream lines(test::run_output("fls -r -p -l " + test::shell_quote(image.string())).out);
  std::map<uint64_t, Listed> files;
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> cols = ntfs_test::fls_columns(line);
    if (cols.size() < 7 || cols[0].find("/r") == std::string::npos) continue;
    std::string path = cols[1];
    if (path.find(':') != std::string::npos || path.starts_with('$')) continue;
    for (char& c : path) c = c == '/' ? '\\' : c;
    const std::string ref = cols[0].substr(cols[0].find_last_of(' ') + 1);
    Listed& f = files[std::stoull(ref)];
    f.paths.insert(path);
    f.size = std::stoull(cols[6]);
  }
  return files;
}

// The records ils marks in use.
std::set<uint64_t> ils_in_use(const fs::path& image) {
  std::istringstream lines(test::run_output("ils -e " + test::shell_quote(image.string())).out);
  std::set<uint64_t> in_use;
  for (std::string line; std::getline(lines, line);)
    if (line.size() > 2 && std::isdigit(static_cast<unsigned char>(line[0])) &&
        line.find("|a|") != std::string::npos)
      in_use.insert(std::stoull(line));
  return in_use;
}

// Every file fls lists, extracted by tsk_recover into `dir` by its paths: what icat gives of its record, in
// one run instead of one per record.
fs::path tsk_extract(const fs::path& image, const fs::path& dir) {
  fs::create_directories(dir);
  EXPECT_TRUE(test::run_quiet("tsk_recover -e " + test::shell_quote(image.string()) + " " +
                              test::shell_quote(dir.string())));
  return dir;
}

// The bytes TSK gives of a file, from the first of its paths that tsk_recover wrote.
std::string tsk_bytes(const fs::path& extracted, const Listed& f) {
  for (std::string path : f.paths) {
    for (char& c : path) c = c == '\\' ? '/' : c;
    if (fs::exists(extracted / path)) return test::file_contents(extracted / path);
  }
  ADD_FAILURE() << "tsk_recover wrote none of the paths of " << *f.paths.begin();
  return {};
}

std::string written(const RestoreFileResult& r) {
  auto host = platform::host_path_for(r.written_path);
  return host ? test::file_contents(*host) : std::string();
}

// Every file fls lists is found once, with one of its paths, its size and whether it is deleted, and comes
// back from the restore as TSK reads it; the scan and the hex view say nothing untrue of the volume. Checks
// of the one file each volume was made for follow in `also`.
void expect_read_as_the_sleuth_kit_reads(const fs::path& image, const json& manifest,
                                         void (*also)(const fs::path&, const json&,
                                                      const std::vector<FileEntry>&)) {
  const std::map<uint64_t, Listed> listed = fls_files(image);
  const std::set<uint64_t> in_use = ils_in_use(image);
  ASSERT_GE(listed.size(), manifest.size());

  test::TempDir dir;
  test::MachineScope scope(recover_test::whole_disk_machine(dir.path(), image, "Other Writer"));
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  const recover_test::Scanned s = recover_test::scan_to_end(o);
  // A whole table read without damage ends clean.
  EXPECT_TRUE(s.status.damage_notes.empty()) << ::testing::PrintToString(s.status.damage_notes);
  EXPECT_EQ(s.status.damaged_records, 0u);
  EXPECT_EQ(s.status.bad_sectors, 0u);

  std::map<uint64_t, const FileEntry*> by_record;
  for (const FileEntry& e : s.entries) {
    // Records below 24 are the volume's own (12 to 15 are kept nameless in reserve).
    if (*e.mft_record >= 24) EXPECT_FALSE(e.path.starts_with("$Orphaned")) << e.path;
    EXPECT_TRUE(by_record.emplace(*e.mft_record, &e).second) << "record listed twice: " << *e.mft_record;
  }
  std::vector<FileEntry> restore;
  for (const auto& [record, f] : listed) {
    auto it = by_record.find(record);
    ASSERT_NE(it, by_record.end()) << "not found: " << *f.paths.begin();
    const FileEntry& e = *it->second;
    EXPECT_TRUE(f.paths.count(e.path)) << e.path << " is none of the paths of " << *f.paths.begin();
    EXPECT_EQ(e.size, f.size) << e.path;
    EXPECT_EQ(e.deleted, !in_use.count(record)) << e.path;
    EXPECT_GT(e.confidence, 0) << e.path;
    restore.push_back(e);
  }

  RecoverOptions ro;
  ro.destination = "E:\\Out";
  auto job = start_restore_job(restore, s.source, 0, 0, ro);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  recover_test::finish_restore(*job, std::chrono::seconds(120));
  const std::vector<RestoreFileResult> results = restore_results_snapshot(*job);
  ASSERT_EQ(results.size(), restore.size());
  const fs::path extracted = tsk_extract(image, dir.path() / "tsk");
  for (size_t i = 0; i < results.size(); ++i) {
    const FileEntry& e = restore[i];
    EXPECT_EQ(results[i].status, RestoreOutcome::Ok) << e.path << ": " << results[i].message;
    EXPECT_EQ(results[i].bytes, e.size) << e.path;
    EXPECT_TRUE(written(results[i]) == tsk_bytes(extracted, listed.at(*e.mft_record)))
        << e.path << " differs from what TSK reads";
  }

  // The hex view of the largest file shows its first bytes as TSK reads them.
  const FileEntry* largest = &restore.front();
  for (const FileEntry& e : restore)
    if (e.size > largest->size) largest = &e;
  auto preview = preview_file(*largest, 0, 0);
  ASSERT_TRUE(preview) << fmt_core_error(preview.error());
  const std::string head =
      tsk_bytes(extracted, listed.at(*largest->mft_record)).substr(0, preview->bytes_read);
  ASSERT_EQ(preview->bytes_read, std::min<uint64_t>(largest->size, 4096)) << largest->path;
  const auto want = hex_rows(std::as_bytes(std::span(head.data(), head.size())));
  ASSERT_EQ(preview->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(preview->rows[i].hex, want[i].hex) << "row " << i;

  also(image, manifest, s.entries);
}

const FileEntry* entry_at(const std::vector<FileEntry>& entries, std::string_view path) {
  for (const FileEntry& e : entries)
    if (e.path == path) return &e;
  return nullptr;
}

TEST(OtherWriters, VolumesReadAsTheSleuthKitReadsThem) {
  const auto volumes = test::other_writers_volumes();
  if (!volumes || !test::run_quiet("(command -v fls && command -v ils && command -v tsk_recover)"))
    GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const json manifest = json::parse(test::file_contents(*volumes / "manifest.json"));
  struct Case {
    const char* image;
    void (*also)(const fs::path&, const json&, const std::vector<FileEntry>&);
  } cases[] = {
      // Every record's header is short: none carries its number, and 0x2C holds a saved pair of the fix-ups.
      {"short.img",
       [](const fs::path& image, const json& files, const std::vector<FileEntry>& entries) {
         const std::vector<std::byte> boot = ntfs_test::image_bytes(image, 0, 512);
         const uint64_t cluster = uint64_t{le16(boot, 11)} * std::to_integer<uint8_t>(boot[13]);
         const std::vector<std::byte> zero = ntfs_test::image_bytes(image, le64(boot, 48) * cluster, 1024);
         ASSERT_EQ(le16(zero, 4), 0x2A) << "record 0 has the short header";
         for (const json& f : files) {
           const FileEntry* e = entry_at(entries, f["path"].get<std::string>());
           if (f["names"] == 1) {
             ASSERT_NE(e, nullptr) << f["path"];
             EXPECT_EQ(e->size, f["size"]) << f["path"];
             continue;
           }
           // The file of 100 names is listed once, under one of them, and its record carries the list
           // that reaches the names in its extension records.
           const std::string folder = f["path"].get<std::string>().substr(0, 6);
           int found = 0;
           for (const FileEntry& x : entries)
             if (x.path.starts_with(folder) && x.size == f["size"] && x.fragmented) ++found;
           EXPECT_EQ(found, 1);
         }
       }},
      // target.bin's base record holds its names and its attribute list; its whole data attribute lies in
      // an extension record.
      {"extdata.img",
       [](const fs::path&, const json& files, const std::vector<FileEntry>& entries) {
         const json& f = files.at(0);
         int found = 0;
         for (const FileEntry& e : entries) {
           if (e.size != f["size"] || e.deleted) continue;
           ++found;
           EXPECT_TRUE(e.fragmented);
           EXPECT_TRUE(e.data_offset.has_value());
         }
         EXPECT_EQ(found, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    expect_read_as_the_sleuth_kit_reads(*volumes / c.image, manifest[c.image], c.also);
  }
}

}  // namespace
}  // namespace velmora
