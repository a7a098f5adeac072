// The signature pass through the scan job: files whose footer lies chunks after their header reach the index
// whole, and a file whose next chunk cannot be read is handed over with the bytes that were read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "index/result_index.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

using namespace std::string_literals;

TEST(DeepPass, FilesRunningOverChunksReachTheIndexWhole) {
  // 1 MiB of zeros read in 64 KiB chunks, with three files planted across chunk ends.
  std::string img(1 << 20, '\0');
  auto put = [&](size_t at, const std::string& s) { std::memcpy(img.data() + at, s.data(), s.size()); };
  put(60000, "\xFF\xD8\xFF\xE0\x00\x10JFIF"s);  // JPEG, its end marker two chunks on
  put(200000, "\xFF\xD9"s);
  put(300000, "%PDF-1.7\n"s);  // PDF, its last "%%EOF" and line end in the next chunk
  put(400000, "%%EOF\r\n"s);
  put(500000, "PK\x03\x04\x14\x00\x00\x00"s);  // ZIP whose next chunk [524288, 589824) cannot be read
  put(600000, "PK\x05\x06"s);

  test::TempDir dir;
  std::ofstream(dir / "disk.img", std::ios::binary).write(img.data(), std::streamsize(img.size()));
  nlohmann::json machine;
  machine["disks"] = nlohmann::json::array(
      {{{"image", (dir / "disk.img").string()},
        {"faults", nlohmann::json::array({{{"lba", 524288 / 512}, {"count", 1}, {"code", 23}}})}}});
  std::ofstream(dir / "machine.json") << machine.dump();
  test::MachineScope scope(dir / "machine.json");

  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  o.chunk_size = 65536;
  auto job = start_scan_job(o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  job->wait();
  const ScanStatus s = scan_status_snapshot(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  EXPECT_EQ(s.bad_sectors, 128u);  // the sectors of the one 64 KiB read that failed

  std::vector<uint64_t> ids(index_record_count(*job->index()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::map<uint64_t, FileEntry> by_offset;
  for (const FileEntry& e : entries_for_ids(*job->index(), ids)) by_offset.emplace(*e.data_offset, e);
  EXPECT_EQ(s.files_found, by_offset.size());
  EXPECT_EQ(s.current,
            "掃描完成，找到 3 個檔案，但深層掃描有 128 個磁區無法讀取，其中的檔案可能遺漏或不完整");

  ASSERT_EQ(by_offset.size(), 3u);
  EXPECT_EQ(by_offset.at(60000).ext, "jpg");
  EXPECT_EQ(by_offset.at(60000).size, 200002u - 60000u);
  EXPECT_EQ(by_offset.at(300000).ext, "pdf");
  EXPECT_EQ(by_offset.at(300000).size, 400007u - 300000u);
  EXPECT_EQ(by_offset.at(300000).confidence, 80u);  // a footer found, an unaligned start
  EXPECT_EQ(by_offset.at(500000).ext, "zip");
  EXPECT_EQ(by_offset.at(500000).size, 524288u - 500000u);  // capped at the unreadable chunk
  EXPECT_EQ(by_offset.at(500000).confidence, 64u);          // capped, unaligned
}

// A header in the last bytes of a chunk that a longer row could still claim waits for the next chunk; when
// that chunk cannot be read, or the disk ends there, it is still carved from the bytes that were read.
TEST(DeepPass, HeadersAtAChunkEndThatNoChunkFollows) {
  std::string img(256 * 1024, '\0');
  auto put = [&](size_t at, const std::string& s) { std::memcpy(img.data() + at, s.data(), s.size()); };
  put(131072 - 4, "II*\x00"s);  // a Canon RAW header may follow; [131072, 196608) is unreadable
  put(262144 - 8,
      "\x00\x00\x00\x18"
      "ftyp"s);  // "ftypheic" may follow, but the disk ends

  test::TempDir dir;
  std::ofstream(dir / "disk.img", std::ios::binary).write(img.data(), std::streamsize(img.size()));
  nlohmann::json machine;
  machine["disks"] = nlohmann::json::array(
      {{{"image", (dir / "disk.img").string()},
        {"faults", nlohmann::json::array({{{"lba", 131072 / 512 + 3}, {"count", 1}, {"code", 23}}})}}});
  std::ofstream(dir / "machine.json") << machine.dump();
  test::MachineScope scope(dir / "machine.json");

  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  o.chunk_size = 65536;
  auto job = start_scan_job(o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  job->wait();
  const ScanStatus s = scan_status_snapshot(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  EXPECT_EQ(s.bad_sectors, 65536u / 512);  // the pass does not read a failed chunk again sector by sector

  std::vector<uint64_t> ids(index_record_count(*job->index()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::map<uint64_t, FileEntry> by_offset;
  for (const FileEntry& e : entries_for_ids(*job->index(), ids)) by_offset.emplace(*e.data_offset, e);
  ASSERT_EQ(by_offset.size(), 2u);
  EXPECT_EQ(by_offset.at(131068).ext, "tif");
  EXPECT_EQ(by_offset.at(131068).size, 4u);
  EXPECT_EQ(by_offset.at(262136).ext, "mp4");
}

}  // namespace
}  // namespace velmora
