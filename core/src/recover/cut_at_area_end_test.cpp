// A carved file whose own boxes say it goes on past the end of the scanned area (a whole disk, or a volume
// with more of the disk after it) is listed at the bytes the area holds, and its restore gives back exactly
// those bytes and says the file is incomplete, and why.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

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

// A real MP4 as ffmpeg writes it: boxes ftyp, free, mdat and moov, the movie box last.
std::string real_mp4(const fs::path& dir) {
  const fs::path out = dir / "clip.mp4";
  const std::string cmd =
      "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v mpeg4 -q:v 3 -y " +
      test::shell_quote(out.string());
  EXPECT_TRUE(test::run_quiet(cmd)) << cmd;
  return test::file_contents(out);
}

// The offset of the top-level box `type` in an ISO base-media file.
size_t box_at(const std::string& file, const char* type) {
  for (size_t at = 0; at + 8 <= file.size();) {
    if (file.compare(at + 4, 4, type) == 0) return at;
    const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
    const uint32_t size = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    if (size < 8) break;
    at += size;
  }
  ADD_FAILURE() << "no " << type << " box";
  return 0;
}

std::string host_file(const std::string& windows_path) {
  auto host = platform::host_path_for(windows_path);
  EXPECT_TRUE(host) << windows_path;
  return host ? test::file_contents(*host) : std::string();
}

struct AreaCase {
  const char* what;
  bool volume;        // the scanned area is volume C: with more of the disk after it, else the whole disk
  bool claims_2_gib;  // the media box's size says 2 GiB
  friend void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.what; }
};

class CutAtAreaEnd : public ::testing::TestWithParam<AreaCase> {};

TEST_P(CutAtAreaEnd, TheFileIsListedToTheEndAndRestoredPartialWithTheReason) {
  const AreaCase c = GetParam();
  test::TempDir dir;
  std::string mp4 = real_mp4(dir.path());
  ASSERT_GT(mp4.size(), 48u << 10);
  if (c.claims_2_gib) {
    const size_t mdat = box_at(mp4, "mdat");
    std::memcpy(mp4.data() + mdat, "\x80\x00\x00\x00", 4);
  }

  // The file starts 24 KiB before the area's end; on the disk it lies whole, the bytes after the area
  // included.
  constexpr uint64_t kArea = 1 << 20, kLeft = 24 << 10;
  const uint64_t area_start = c.volume ? 256 << 10 : 0;
  const uint64_t area_end = area_start + kArea, start = area_end - kLeft;
  std::string image(c.volume ? 2 << 20 : kArea, '\0');
  std::memcpy(image.data() + start, mp4.data(), std::min<size_t>(mp4.size(), image.size() - start));
  std::ofstream(dir / "disk.img", std::ios::binary).write(image.data(), std::streamsize(image.size()));
  fs::create_directories(dir / "e");
  json volumes = {{{"letter", "E"}, {"folder", (dir / "e").string()}, {"label", "BACKUP"}}};
  if (c.volume) volumes.push_back({{"letter", "C"}, {"disk", 0}, {"offset", area_start}, {"length", kArea}});
  std::ofstream(dir / "machine.json") << json{
      {"disks", {{{"image", (dir / "disk.img").string()}, {"model", "Test Disk"}}}},
      {"volumes", volumes}}.dump();
  test::MachineScope scope(dir / "machine.json");

  ScanOptions o;
  o.mode = ScanMode::Deep;
  o.chunk_size = 64 << 10;
  if (c.volume)
    o.target = VolumeTarget{"C:"};
  else
    o.target = PhysicalTarget{0};
  const recover_test::Scanned s = recover_test::scan_to_end(o);
  const FileEntry* video = nullptr;
  for (const FileEntry& e : s.entries) {
    ASSERT_TRUE(e.data_offset);
    EXPECT_LE(*e.data_offset + e.size, area_end) << e.name;
    if (*e.data_offset == start)
      video = &e;
    else
      EXPECT_FALSE(e.cut_short) << e.name;
  }
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->ext, "mp4");
  EXPECT_EQ(video->size, kLeft);
  EXPECT_TRUE(video->cut_short);

  // A record whose size runs past the disk itself, as the scan no longer lists one, is no more whole.
  std::vector<FileEntry> wanted = {*video};
  if (!c.volume) {
    FileEntry past = *video;
    past.cut_short = false;
    past.name = "past.mp4";
    past.size = mp4.size();
    wanted.push_back(past);
  }
  RecoverOptions to;
  to.destination = "E:\\Cut";
  auto job = start_restore_job(wanted, s.source, 0, area_start, to);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  const RestoreStatus status = recover_test::finish_restore(*job);
  const std::vector<RestoreFileResult> results = restore_results_snapshot(*job);
  ASSERT_EQ(results.size(), wanted.size());
  EXPECT_EQ(status.partial_count, wanted.size());
  for (const RestoreFileResult& r : results) {
    EXPECT_EQ(r.status, RestoreOutcome::Partial);
    EXPECT_EQ(r.message, "已救出 24576 bytes；" + std::string(kCutShortReason) + "（內容不完整）");
    EXPECT_EQ(r.bytes, kLeft);
    EXPECT_EQ(r.zero_filled, 0u);
    const std::string written = host_file(r.written_path);
    EXPECT_EQ(written.size(), kLeft);
    EXPECT_EQ(ntfs_test::sha256_hex(written), ntfs_test::sha256_hex(mp4.substr(0, kLeft)));
  }
}

INSTANTIATE_TEST_SUITE_P(Areas, CutAtAreaEnd,
                         ::testing::Values(AreaCase{"Disk", false, false}, AreaCase{"Volume", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// Over a real volume scanned both ways, only a carved file that reaches the volume's end can say it was cut;
// the records of the master file table never do.
TEST(CutAtAreaEndDemo, NoRecordButOneCutAtTheEndSaysItWasCut) {
  test::TempDir dir;
  fs::create_directories(dir / "e");
  const json c = json::parse(test::file_contents(test::demo_machine() / "machine.json"))["volumes"][0];  // C:
  const json machine = {{"disks", {{{"image", (test::demo_machine() / "disk0.img").string()}}}},
                        {"volumes", {c, {{"letter", "E"}, {"folder", (dir / "e").string()}}}}};
  std::ofstream(dir / "machine.json") << machine.dump();
  test::MachineScope scope(dir / "machine.json");
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  o.mode = ScanMode::Both;
  const recover_test::Scanned s = recover_test::scan_to_end(o);
  const uint64_t end = c["offset"].get<uint64_t>() + c["length"].get<uint64_t>();
  size_t table = 0, carved = 0;
  for (const FileEntry& e : s.entries) {
    if (e.origin == FileOrigin::Mft) {
      ++table;
      EXPECT_FALSE(e.cut_short) << e.path;
      continue;
    }
    ++carved;
    EXPECT_LE(*e.data_offset + e.size, end) << e.path;
    if (e.cut_short) EXPECT_EQ(*e.data_offset + e.size, end) << e.path;
  }
  EXPECT_GT(table, 0u);
  EXPECT_GT(carved, 0u);
}

}  // namespace
}  // namespace velmora
