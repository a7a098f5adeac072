// Volumes laid out as NTFS writers other than ntfs-3g leave them (tests/fixtures/make_other_writers_ntfs.py):
// records with the short header of NTFS 3.0 and Linux's ntfs3 driver, a file whose data attribute lies
// wholly in an extension record, and volumes of 128 KiB and 2 MiB clusters as Windows formats large disks.
// The quick scan, the restore and the hex view against what The Sleuth Kit reads from the same image (fls
// for the files, their paths and sizes, ils for the records in use, and tsk_recover, which reads each file as
// icat does, for the bytes), or, where The Sleuth Kit cannot open the image, against what ntfs-3g's own tools
// read from it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <sstream>

#include "mft/cluster_bitmap.h"
#include "mft/mft_paths.h"
#include "mft/ntfs_test_util.h"
#include "ntfs/ntfs_boot.h"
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

// A file as another reader lists it: every path that names its record, and its size.
struct Listed {
  std::set<std::string> paths;
  uint64_t size = 0;
  bool name_only = false;  // the reader tells the file's name, not the folders it lies in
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

// What another reader makes of a volume: the regular files it lists, by record, the records it takes for in
// use, and the bytes it reads of a listed file.
struct Reading {
  std::map<uint64_t, Listed> listed;
  std::set<uint64_t> in_use;
  std::function<std::string(uint64_t record)> bytes;
};

bool the_sleuth_kit_opens(const fs::path& image) {
  return test::run_quiet("fsstat " + test::shell_quote(image.string()));
}

Reading tsk_reading(const fs::path& image, const fs::path& dir) {
  Reading r;
  r.listed = fls_files(image);
  r.in_use = ils_in_use(image);
  r.bytes = [extracted = tsk_extract(image, dir), listed = r.listed](uint64_t record) {
    return tsk_bytes(extracted, listed.at(record));
  };
  return r;
}

bool ntfs3g_tools_present() {
  return test::run_quiet(
      "(command -v ntfsls && command -v ntfscat && command -v ntfsundelete && command -v ntfsinfo)");
}

// The volume as ntfs-3g's own tools read it: ntfsls lists the files in use ("/docs/:" heads a folder's
// lines, each "record size month day time year name", a folder's name ending in "/"), ntfscat reads them;
// ntfsundelete lists the deleted ones ("record flags percent date time size name", files flagged "F"; by
// name only, as it tells no folder) and reads them back at their size.
Reading ntfs3g_reading(const fs::path& image, const fs::path& dir) {
  Reading r;
  const std::string quoted = test::shell_quote(image.string());
  std::istringstream live(test::run_output("ntfsls -f -R -i -l -F " + quoted).out);
  std::string folder;
  for (std::string line; std::getline(live, line);) {
    if (line.starts_with('/') && line.ends_with(':')) {
      folder = line.substr(1, line.size() - 2);
      continue;
    }
    std::istringstream cols(line);
    uint64_t record = 0, size = 0;
    std::string month, day, time, year, name;
    if (!(cols >> record >> size >> month >> day >> time >> year) || !std::getline(cols >> std::ws, name) ||
        name.empty() || name.ends_with('/'))
      continue;
    std::string path = folder + name;
    for (char& c : path) c = c == '/' ? '\\' : c;
    r.listed[record] = Listed{{path}, size};
    r.in_use.insert(record);
  }
  std::istringstream gone(test::run_output("ntfsundelete -s -f " + quoted + " 2>/dev/null").out);
  for (std::string line; std::getline(gone, line);) {
    std::istringstream cols(line);
    uint64_t record = 0, size = 0;
    std::string flags, percent, date, time, name;
    if (!(cols >> record >> flags >> percent >> date >> time >> size) ||
        !std::getline(cols >> std::ws, name) || !flags.starts_with('F') || name == "<none>" ||
        r.in_use.count(record))
      continue;
    r.listed[record] = Listed{{name}, size, true};
  }
  fs::create_directories(dir);
  r.bytes = [image = quoted, dir, in_use = r.in_use](uint64_t record) {
    const std::string n = std::to_string(record);
    if (in_use.count(record)) {
      const test::ShellOutput cat = test::run_output("ntfscat -f -i " + n + " " + image);
      EXPECT_EQ(cat.status, 0) << "ntfscat could not read record " << n;
      return cat.out;
    }
    EXPECT_TRUE(test::run_quiet("ntfsundelete -u -T -f -i " + n + " -o " + n + " -d " +
                                test::shell_quote(dir.string()) + " " + image))
        << "ntfsundelete could not read record " << n;
    return test::file_contents(dir / n);
  };
  return r;
}

std::string written(const RestoreFileResult& r) {
  auto host = platform::host_path_for(r.written_path);
  return host ? test::file_contents(*host) : std::string();
}

// Every file the other reader lists is found once, with one of its paths, its size and whether it is
// deleted, and comes back from the restore as that reader reads it; the scan and the hex view say nothing
// untrue of the volume. Checks of the files each volume was made for follow in `also`.
using AlsoChecks = void (*)(const fs::path& image, const json& manifest,
                            const std::vector<FileEntry>& entries);

void expect_read_as_another_reader_reads(const fs::path& image, const json& manifest, AlsoChecks also) {
  test::TempDir dir;
  const Reading reading = the_sleuth_kit_opens(image) ? tsk_reading(image, dir.path() / "tsk")
                                                      : ntfs3g_reading(image, dir.path() / "ntfs-3g");
  const std::map<uint64_t, Listed>& listed = reading.listed;
  const std::set<uint64_t>& in_use = reading.in_use;
  ASSERT_GE(listed.size(), manifest.size());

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
    EXPECT_TRUE(f.paths.count(f.name_only ? e.name : e.path))
        << e.path << " is none of the paths of " << *f.paths.begin();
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
  for (size_t i = 0; i < results.size(); ++i) {
    const FileEntry& e = restore[i];
    EXPECT_EQ(results[i].status, RestoreOutcome::Ok) << e.path << ": " << results[i].message;
    EXPECT_EQ(results[i].bytes, e.size) << e.path;
    EXPECT_TRUE(written(results[i]) == reading.bytes(*e.mft_record))
        << e.path << " differs from what the other reader reads";
  }

  // The hex view of the largest file shows its first bytes as TSK reads them.
  const FileEntry* largest = &restore.front();
  for (const FileEntry& e : restore)
    if (e.size > largest->size) largest = &e;
  auto preview = preview_file(*largest, 0, 0);
  ASSERT_TRUE(preview) << fmt_core_error(preview.error());
  const std::string head = reading.bytes(*largest->mft_record).substr(0, preview->bytes_read);
  ASSERT_EQ(preview->bytes_read, std::min<uint64_t>(largest->size, 4096)) << largest->path;
  const auto want = hex_rows(std::as_bytes(std::span(head.data(), head.size())));
  ASSERT_EQ(preview->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(preview->rows[i].hex, want[i].hex) << "row " << i;

  also(image, manifest, s.entries);
}

// Volumes of the fixture script, each with the checks of the files it was made for.
struct VolumeCase {
  const char* image;
  AlsoChecks also;
};

void expect_volumes_read_as_another_reader_reads(const fs::path& volumes, std::span<const VolumeCase> cases) {
  const json manifest = json::parse(test::file_contents(volumes / "manifest.json"));
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.image);
    expect_read_as_another_reader_reads(volumes / c.image, manifest[c.image], c.also);
  }
}

const FileEntry* entry_at(const std::vector<FileEntry>& entries, std::string_view path) {
  for (const FileEntry& e : entries)
    if (e.path == path) return &e;
  return nullptr;
}

// A volume of clusters above 64 KiB (`cluster` bytes, the boot sector's byte `byte`): every file its maker
// wrote is listed at its path, live or deleted as it left it (the fragmented one in three runs apart); a
// deleted file's clusters, which no file took since, as free in the cluster bitmap; and where a file's data
// begins on the disk, a cluster boundary holding its first bytes.
void expect_large_clusters(const fs::path& image, const json& files, const std::vector<FileEntry>& entries,
                           uint8_t byte, uint32_t cluster) {
  const uint64_t last = fs::file_size(image) - 512;
  ASSERT_EQ(std::to_integer<uint8_t>(ntfs_test::image_bytes(image, 13, 1).at(0)), byte);
  ASSERT_EQ(std::to_integer<uint8_t>(ntfs_test::image_bytes(image, last + 13, 1).at(0)), byte)
      << "the backup boot sector";
  ASSERT_EQ(ntfs_test::image_bytes(image, last + 3, 8), ntfs_test::image_bytes(image, 3, 8));
  auto source = open_disk_source(0);
  ASSERT_TRUE(source) << source.error().display();
  auto volume = open_ntfs_volume(*source, 0);
  ASSERT_TRUE(volume) << volume.error().display();
  EXPECT_EQ(volume->bytes_per_cluster, cluster);
  const std::optional<ClusterBitmap> bitmap = read_cluster_bitmap(*volume);
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(bitmap->cluster_count(), last / cluster);  // the backup in the last sector lies past them
  for (const json& f : files) {
    const std::string path = f["path"];
    const FileEntry* e = entry_at(entries, path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->size, f["size"]) << path;
    EXPECT_EQ(e->deleted, f["deleted"].get<bool>()) << path;
    EXPECT_EQ(e->reused_percent, 0) << path;
    if (path == "docs\\frag.bin") {
      const std::string info = test::run_output("ntfsinfo -f -v -i " + std::to_string(*e->mft_record) + " " +
                                                test::shell_quote(image.string()))
                                   .out;
      EXPECT_NE(info.find("(fragments: 3)"), std::string::npos) << "the file's three clusters lie apart";
    }
    if (e->size <= 1024) continue;  // kept inside its record
    ASSERT_TRUE(e->data_offset.has_value()) << path;
    EXPECT_EQ(*e->data_offset % cluster, 0u) << path;
    // The bitmap marks a live file's clusters in use and a deleted one's free.
    auto record = read_mft_record(*volume, *e->mft_record);
    ASSERT_TRUE(record && record->has_value()) << path;
    const ClusterUse use = cluster_use(*bitmap, (*record)->runs);
    EXPECT_EQ(use.clusters, (e->size + cluster - 1) / cluster) << path;
    EXPECT_EQ(use.taken, e->deleted ? 0 : use.clusters) << path;
    if (e->deleted) continue;
    const std::string head = test::run_output("ntfscat -f -i " + std::to_string(*e->mft_record) + " " +
                                              test::shell_quote(image.string()))
                                 .out.substr(0, 4096);
    const std::vector<std::byte> disk = ntfs_test::image_bytes(image, *e->data_offset, head.size());
    EXPECT_TRUE(std::equal(disk.begin(), disk.end(), reinterpret_cast<const std::byte*>(head.data())))
        << path << ": its first bytes do not lie where the scan places them";
  }
}

TEST(OtherWriters, VolumesReadAsTheSleuthKitReadsThem) {
  const auto volumes = test::other_writers_volumes();
  if (!volumes || !test::run_quiet("(command -v fls && command -v ils && command -v tsk_recover)"))
    GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const VolumeCase cases[] = {
      // Every record's header is short: none carries its number, and 0x2C holds a saved pair of the fix-ups.
      {"short.img",
       [](const fs::path& image, const json& files, const std::vector<FileEntry>& entries) {
         const std::vector<std::byte> boot = ntfs_test::image_bytes(image, 0, 512);
         const uint64_t cluster = ntfs_cluster_bytes(le16(boot, 11), std::to_integer<uint8_t>(boot[13]));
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
  expect_volumes_read_as_another_reader_reads(*volumes, cases);
}

// Windows writes a cluster of more than 128 sectors as a negative power of two. The Sleuth Kit 4.11 takes
// that byte for a count (244 sectors) and cannot open these volumes, so ntfs-3g's tools read them instead
// (The Sleuth Kit is used where it can open them).
TEST(OtherWriters, VolumesOfLargeClustersReadAsTheirWriterReadsThem) {
  const auto volumes = test::other_writers_volumes();
  if (!volumes || !ntfs3g_tools_present())
    GTEST_SKIP() << "needs root, FUSE, mkntfs and ntfs-3g with its tools";
  const VolumeCase cases[] = {
      {"clusters-128k.img",
       [](const fs::path& image, const json& files, const std::vector<FileEntry>& entries) {
         expect_large_clusters(image, files, entries, 0xF8, 131072);
       }},
      {"clusters-2m.img",
       [](const fs::path& image, const json& files, const std::vector<FileEntry>& entries) {
         expect_large_clusters(image, files, entries, 0xF4, 2097152);
       }},
  };
  expect_volumes_read_as_another_reader_reads(*volumes, cases);
}

// A table in many pieces, as Windows leaves one of an old, full volume: record 0's attribute list names the
// extension records holding the rest of its runs (and, in bitmap.img, its bitmap). Every record is reached:
// nothing is told missing, the extension records are no files of their own, and the table's bitmap is known.
TEST(OtherWriters, TableInPiecesReadAsTheSleuthKitReadsIt) {
  const auto volumes = test::fragmented_table_volumes();
  if (!volumes || !test::run_quiet("(command -v fls && command -v ils && command -v tsk_recover)"))
    GTEST_SKIP() << "needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const auto pieces = [](const fs::path&, const json& files, const std::vector<FileEntry>& entries) {
    auto source = open_disk_source(0);
    ASSERT_TRUE(source) << source.error().display();
    auto volume = open_ntfs_volume(*source, 0);
    ASSERT_TRUE(volume) << volume.error().display();
    EXPECT_TRUE(volume->table_check.confirmed())
        << ::testing::PrintToString(table_check_notes(volume->table_check));
    auto zero = read_mft_record(*volume, 0);
    ASSERT_TRUE(zero && zero->has_value());
    EXPECT_TRUE((*zero)->has_attribute_list);
    EXPECT_TRUE(volume->bitmap_in_use(16) && volume->bitmap_in_use(17)) << "the table's bitmap is read";
    uint64_t highest = 0;
    for (const FileEntry& e : entries) {
      highest = std::max(highest, *e.mft_record);
      EXPECT_NE(*e.mft_record, 16u) << "an extension record of the table is listed as a file";
      EXPECT_NE(*e.mft_record, 17u) << "an extension record of the table is listed as a file";
    }
    EXPECT_GT(highest, 32u) << "files lie past the records record 0 itself locates";
    for (const json& f : files) {
      const FileEntry* e = entry_at(entries, f["path"].get<std::string>());
      ASSERT_NE(e, nullptr) << f["path"];
      EXPECT_EQ(e->size, f["size"]) << f["path"];
      EXPECT_EQ(e->deleted, f["deleted"].get<bool>()) << f["path"];
    }
  };
  const VolumeCase cases[] = {{"pieces.img", pieces}, {"bitmap.img", pieces}};
  expect_volumes_read_as_another_reader_reads(*volumes, cases);
}

}  // namespace
}  // namespace velmora
