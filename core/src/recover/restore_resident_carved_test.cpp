// Small files that NTFS keeps inside their master-file-table records, found by a deep scan: the restore and
// the hex view give them back as they were written, without the update sequence numbers that stand in the
// last two bytes of every 512-byte block of the record on the disk; where a record's fix-ups cannot be
// undone, both say so.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "index/query.h"
#include "mft/ntfs_test_util.h"
#include "platform/machine.h"
#include "preview/preview.h"
#include "recover/job_test_util.h"
#include "recover/restore_job.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string sha(std::string_view bytes) { return ntfs_test::sha256_hex(bytes); }

std::string to_hex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// A whole-disk NTFS volume of `sector`-byte sectors with a small PNG, GIF, XML and RTF file written through
// the ntfs-3g mount, each small enough to stay in its record and large enough to cross a 512-byte tail of it.
struct ResidentVolume {
  fs::path image;
  std::map<std::string, std::string> files;  // extension to bytes
};

std::optional<ResidentVolume> make_volume(const fs::path& dir, uint32_t sector, std::string& why) {
  for (const char* tool : {"mkntfs", "ntfs-3g"})
    if (!test::have_tool(tool)) {
      why = std::string(tool) + " is missing";
      return std::nullopt;
    }
  const char* convert = test::imagemagick_convert();
  if (!convert) {
    why = "ImageMagick is missing";
    return std::nullopt;
  }
  ResidentVolume v;
  v.image = dir / "disk.img";
  const fs::path stage = dir / "stage";
  fs::create_directories(stage);
  const std::string q = "'" + stage.string() + "/";
  const std::string make = std::string(convert) + " -size 16x16 plasma:red-blue -seed 3 -colors 8 -strip " +
                           q + "a.png' && " + convert + " -size 24x24 gradient:red-blue " + q +
                           "b.gif' && truncate -s 16M '" + v.image.string() + "' && mkntfs -F -Q -q -s " +
                           std::to_string(sector) + " -c 4096 -L RESIDENT '" + v.image.string() +
                           "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    why = "the volume or its pictures could not be made";
    return std::nullopt;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<notes>\n";
  for (int i = 0; i < 9; ++i) xml += "  <note id=\"" + std::to_string(i) + "\">keep this line whole</note>\n";
  xml += "</notes>\n";
  std::string rtf = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Courier;}}\n";
  for (int i = 0; i < 8; ++i)
    rtf += "\\f0\\fs20 A line of the letter, number " + std::to_string(i) + ".\\par\n";
  rtf += "}\n";
  v.files["png"] = test::file_contents(stage / "a.png");
  v.files["gif"] = test::file_contents(stage / "b.gif");
  v.files["xml"] = xml;
  v.files["rtf"] = rtf;
  {
    test::NtfsMount mount(v.image.string(), dir / "mnt");
    if (!mount.ok()) {
      why = "ntfs-3g could not mount the volume";
      return std::nullopt;
    }
    for (const auto& [ext, bytes] : v.files)
      std::ofstream(mount.point() / ("f." + ext), std::ios::binary) << bytes;
  }
  return v;
}

fs::path write_machine(const fs::path& dir, const fs::path& image, uint32_t sector) {
  fs::create_directories(dir / "e");
  const json machine = {
      {"disks", {{{"image", image.string()}, {"model", "Test Disk"}, {"logical_sector", sector}}}},
      {"volumes",
       {{{"letter", "C"}, {"disk", 0}, {"offset", 0}, {"length", fs::file_size(image)}},
        {{"letter", "E"}, {"folder", (dir / "e").string()}, {"label", "BACKUP"}, {"drive_type", "fixed"}}}}};
  std::ofstream(dir / "machine.json") << machine.dump();
  return dir / "machine.json";
}

using Deep = recover_test::Scanned;

Deep deep_scan() {
  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  return recover_test::scan_to_end(o);
}

std::vector<RestoreFileResult> restore(const Deep& d, std::vector<FileEntry> entries, const std::string& to) {
  RecoverOptions o;
  o.destination = to;
  auto job = start_restore_job(std::move(entries), d.source, 0, 0, o);
  EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
  if (!job) return {};
  recover_test::finish_restore(*job);
  return restore_results_snapshot(*job);
}

std::string host_file(const std::string& windows_path) {
  auto host = platform::host_path_for(windows_path);
  EXPECT_TRUE(host) << windows_path;
  return host ? test::file_contents(*host) : std::string();
}

std::string preview_hex(const FileEntry& e, PreviewResult* out = nullptr) {
  auto p = preview_file(e, 0);
  EXPECT_TRUE(p) << (p ? "" : fmt_core_error(p.error()));
  if (!p) return {};
  std::string hex;
  for (const HexRow& row : p->rows)
    for (char c : row.hex)
      if (c != ' ') hex += c;
  if (out) *out = *p;
  return hex;
}

// The carved record that starts where the original lies on the disk, among those of its extension.
const FileEntry* carved_copy(const std::vector<FileEntry>& entries, const fs::path& image,
                             const std::string& ext, const std::string& original) {
  const std::string disk = test::file_contents(image);
  for (const FileEntry& e : entries)
    if (e.origin == FileOrigin::Carved && e.ext == ext && e.data_offset && *e.data_offset < disk.size() &&
        disk.compare(*e.data_offset, 8, original, 0, 8) == 0)
      return &e;
  return nullptr;
}

class ResidentCarved : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ResidentCarved, FilesInsideTheirRecordsComeBackAsTheyWereWritten) {
  const uint32_t sector = GetParam();
  test::TempDir dir;
  std::string why;
  auto v = make_volume(dir.path(), sector, why);
  if (!v) GTEST_SKIP() << why;
  test::MachineScope scope(write_machine(dir.path(), v->image, sector));
  const std::string before = sha(test::file_contents(v->image));
  const Deep d = deep_scan();
  const std::string disk = test::file_contents(v->image);
  for (const auto& [ext, original] : v->files) {
    SCOPED_TRACE(ext + " of " + std::to_string(original.size()) + " bytes");
    ASSERT_LT(original.size(), 700u);
    const FileEntry* e = carved_copy(d.entries, v->image, ext, original);
    ASSERT_NE(e, nullptr) << "not carved";
    // On the disk the file's bytes are not the original: its record's update sequence stands in them.
    EXPECT_NE(disk.substr(*e->data_offset, original.size()), original);
    EXPECT_EQ(e->size, original.size());
    const auto results = restore(d, {*e}, "E:\\" + std::to_string(sector) + ext);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, RestoreOutcome::Ok) << results[0].message;
    EXPECT_EQ(sha(host_file(results[0].written_path)), sha(original));
    PreviewResult p;
    EXPECT_EQ(preview_hex(*e, &p), to_hex(original));
    EXPECT_NE(p.verdict.find("位於 $MFT 記錄中"), std::string::npos) << p.verdict;
  }
  EXPECT_EQ(sha(test::file_contents(v->image)), before);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, ResidentCarved, ::testing::Values(512u, 4096u));

// A record whose update sequence no longer holds (a block's tail overwritten): the file is given back as it
// lies, and the restore and the verdict say why it is not whole.
TEST(ResidentCarvedTorn, ARecordWhoseFixUpsCannotBeUndoneIsPartial) {
  test::TempDir dir;
  std::string why;
  auto v = make_volume(dir.path(), 512, why);
  if (!v) GTEST_SKIP() << why;
  std::string disk = test::file_contents(v->image);
  const std::string& original = v->files["xml"];
  const size_t at = disk.find(original.substr(0, 40));
  ASSERT_NE(at, std::string::npos);
  const size_t record = disk.rfind("FILE", at) / 512 * 512;
  ASSERT_EQ(disk.compare(record, 4, "FILE"), 0);
  disk[record + 510] ^= 0x5A;  // the first block's tail no longer holds the sequence number
  std::ofstream(v->image, std::ios::binary | std::ios::trunc) << disk;
  test::MachineScope scope(write_machine(dir.path(), v->image, 512));
  const Deep d = deep_scan();
  const FileEntry* e = carved_copy(d.entries, v->image, "xml", original);
  ASSERT_NE(e, nullptr);
  const auto results = restore(d, {*e}, "E:\\Torn");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, RestoreOutcome::Partial);
  EXPECT_NE(results[0].message.find(kRecordTorn), std::string::npos) << results[0].message;
  PreviewResult p;
  preview_hex(*e, &p);
  EXPECT_NE(p.verdict.find(kRecordTorn), std::string::npos) << p.verdict;
}

}  // namespace
}  // namespace velmora
