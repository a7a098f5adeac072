// The signature pass through the scan job: files whose footer lies chunks after their header reach the index
// whole, and a file whose next chunk cannot be read is handed over with the bytes that were read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "index/result_index.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

using namespace std::string_literals;

// A disk of `bytes` with `text` planted at each offset.
std::string planted(size_t bytes, const std::map<size_t, std::string>& text) {
  std::string img(bytes, '\0');
  for (const auto& [at, s] : text) std::memcpy(img.data() + at, s.data(), s.size());
  return img;
}

// A machine of one disk in a temporary folder, its image written once; `describe` writes (or writes again)
// its description with the disk's faults and the machine's system facts, and makes it the machine the scans
// see until the object goes away.
class OneDiskMachine {
 public:
  explicit OneDiskMachine(const std::string& img) {
    std::ofstream(dir_ / "disk.img", std::ios::binary).write(img.data(), std::streamsize(img.size()));
  }
  void describe(const nlohmann::json& faults, const nlohmann::json& system = nullptr) {
    scope_.reset();
    nlohmann::json disk = {{"image", (dir_ / "disk.img").string()}, {"faults", faults}};
    nlohmann::json machine = {{"disks", nlohmann::json::array({disk})}};
    if (!system.is_null()) machine["system"] = system;
    std::ofstream(dir_ / "machine.json") << machine.dump();
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> scope_;
};

// `sectors` sectors from byte `offset` on that fail to read (a CRC error).
nlohmann::json unreadable(size_t offset, uint64_t sectors) {
  return nlohmann::json::array({{{"lba", offset / 512}, {"count", sectors}, {"code", 23}}});
}

// A deep scan of the machine's first disk, read in chunks of `chunk_size` (the job's own when 0).
Result<ScanJob> deep_scan(size_t chunk_size = 0) {
  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  if (chunk_size != 0) o.chunk_size = chunk_size;
  return start_scan_job(o);
}

// Every record of the job's index, by the offset of its data.
std::map<uint64_t, FileEntry> records_by_offset(const ScanJob& job) {
  std::vector<uint64_t> ids(index_record_count(*job.index()));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::map<uint64_t, FileEntry> by_offset;
  for (const FileEntry& e : entries_for_ids(*job.index(), ids)) by_offset.emplace(*e.data_offset, e);
  return by_offset;
}

TEST(DeepPass, FilesRunningOverChunksReachTheIndexWhole) {
  // 1 MiB of zeros read in 64 KiB chunks, with three files planted across chunk ends.
  OneDiskMachine disk(planted(
      1 << 20,
      {
          {60000, test::jpeg_head()},  // JPEG, its end marker two chunks on
          {200000, "\xFF\xD9"s},
          {300000, "%PDF-1.7\n"s},  // PDF, its last "%%EOF" and line end in the next chunk
          {400000, "%%EOF\r\n"s},
          {500000, "PK\x03\x04\x14\x00\x00\x00"s},  // ZIP whose next chunk [524288, 589824) cannot be read
          {600000, "PK\x05\x06"s},
      }));
  disk.describe(unreadable(524288, 128));

  auto job = deep_scan(65536);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  job->wait();
  const ScanStatus s = scan_status_snapshot(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  EXPECT_EQ(s.bad_sectors, 128u);  // the sectors of the one 64 KiB read that failed

  const std::map<uint64_t, FileEntry> by_offset = records_by_offset(*job);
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
  OneDiskMachine disk(
      planted(256 * 1024,
              {
                  {131072 - 4, "II*\x00"s},  // a Canon RAW header may follow; [131072, 196608) is unreadable
                  {262144 - 8,
                   "\x00\x00\x00\x18"
                   "ftyp"s},  // "ftypheic" may follow, but the disk ends
              }));
  disk.describe(unreadable(131072, 128));

  auto job = deep_scan(65536);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  job->wait();
  const ScanStatus s = scan_status_snapshot(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  EXPECT_EQ(s.bad_sectors, 65536u / 512);  // a chunk no part of which can be read is passed over whole

  // Neither header's structure lies in bytes that could be read: the seams are decided without the chunks
  // after them, and no file is listed.
  EXPECT_TRUE(records_by_offset(*job).empty());
  EXPECT_EQ(s.files_found, 0u);
}

// A QuickTime file whose last box ends 1 to 7 bytes before the disk does, those bytes the start of a next box
// header: the file is listed once, ending with its last whole box, and its own movie box is no second file.
TEST(DeepPass, AnMp4EndingInACutBoxHeaderAtTheDiskEndIsListedOnce) {
  const auto box = [](const std::string& type, const std::string& body) {
    const uint32_t n = uint32_t(8 + body.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + type + body;
  };
  const std::string movie = box("ftyp", "isom\x00\x00\x02\x00isommp41"s) +
                            box("mdat", std::string(3000, '\x5A')) +
                            box("moov", box("mvhd", std::string(100, '\x01')));
  const std::string next =
      "\x00\x00\x00\x20"
      "free"s;
  // The file in the last of two reads, or in the only one.
  for (size_t cut = 1; cut <= 7; ++cut)
    for (const size_t chunk : {size_t(65536), size_t(0)}) {
      SCOPED_TRACE(std::to_string(cut) + " bytes cut, chunk " + std::to_string(chunk));
      const size_t disk_bytes = 128 * 1024, at = disk_bytes - cut - movie.size();
      std::string img = planted(disk_bytes, {{at, movie}});
      std::memcpy(img.data() + at + movie.size(), next.data(), cut);
      OneDiskMachine disk(img);
      disk.describe(nlohmann::json::array());

      auto job = deep_scan(chunk);
      ASSERT_TRUE(job) << fmt_core_error(job.error());
      job->wait();
      ASSERT_EQ(scan_status_snapshot(*job).phase, ScanPhase::Completed);
      const std::map<uint64_t, FileEntry> by_offset = records_by_offset(*job);
      ASSERT_EQ(by_offset.size(), 1u);
      EXPECT_EQ(by_offset.begin()->first, at);
      EXPECT_EQ(by_offset.begin()->second.ext, "mp4");
      EXPECT_EQ(by_offset.begin()->second.size, movie.size());
    }
}

// A disk dense with chance headers (a JPEG header every 512 bytes) on a machine that reports little memory:
// the carved records stop at their budget, and the step text, the pass's end text and the scan's end text say
// that the list is incomplete and how many files were left out. With the host's memory every one is kept.
TEST(DeepPass, ADenseDiskStopsKeepingCarvedRecordsAtTheMemoryBudget) {
  constexpr size_t kDisk = 32u << 20, kHits = kDisk / 512;
  std::string img(kDisk, '\0');
  const std::string jpeg = test::jpeg_head();
  for (size_t at = 0; at < kDisk; at += 512) std::memcpy(img.data() + at, jpeg.data(), jpeg.size());
  OneDiskMachine disk(img);

  struct Case {
    bool small_memory;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.small_memory ? "16 MiB available" : "the host's memory");
    // A slow last sector holds the pass back while the other reads are carved, so that its step text can
    // be seen once the budget is reached.
    disk.describe(nlohmann::json::array({{{"lba", kHits - 1}, {"count", 1}, {"delay_ms", 1500}}}),
                  c.small_memory
                      ? nlohmann::json{{"memory_total", 64u << 20}, {"memory_available", 16u << 20}}
                      : nlohmann::json());

    auto job = deep_scan();
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    bool step_told = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    ScanStatus s = scan_status_snapshot(*job);
    while (is_running_phase(s.phase) && std::chrono::steady_clock::now() < deadline) {
      step_told |= s.current.find("，記憶體已達上限，") != std::string::npos &&
                   s.current.find(" 個檔案未列入") != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      s = scan_status_snapshot(*job);
    }
    job->cancel();
    job->wait();
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.current << s.error.value_or("");
    const uint64_t kept = index_record_count(*job->index());
    EXPECT_EQ(s.files_found, kept);
    if (!c.small_memory) {
      EXPECT_EQ(kept, kHits);
      EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(kHits) + " 個檔案");
      continue;
    }
    // The budget is a quarter of the available 16 MiB; the records overshoot it by one batch at most.
    EXPECT_LT(kept, kHits / 2);
    EXPECT_GT(kept, 4096u);
    EXPECT_LE(index_memory_bytes(*job->index()), (4u << 20) + (2u << 20));
    EXPECT_TRUE(step_told);
    EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(kept) +
                             " 個檔案，但雕出的檔案記錄已達記憶體上限 (4 MB)，之後找到的 " +
                             std::to_string(kHits - kept) + " 個檔案未列入，清單不完整");
  }
}

// Real JPEGs on a disk read in 64 KiB chunks, one chunk of which is lost to a read error of each kind: a
// bad sector, a device time-out (121) and an I/O error (1117), the last two refused at once. Whatever the
// error the carver is told of the gap: the JPEG whose start check needed the lost bytes lists nothing, the
// one the gap cuts in the middle is listed up to it, and the one beside them is listed whole, each once.
TEST(DeepPass, AChunkLostToAnyReadErrorIsAGapToTheCarver) {
  const char* convert = test::imagemagick_convert();
  if (!convert) GTEST_SKIP() << "ImageMagick is missing";
  test::TempDir dir;
  std::string photos[3];
  for (int i = 0; i < 3; ++i) {
    const auto path = dir / ("photo" + std::to_string(i) + ".jpg");
    const std::string make = std::string(convert) + " -size " + (i == 2 ? "480x360" : "96x64") +
                             " plasma:orange-blue -seed " + std::to_string(7 + i) + " -quality 92 '" +
                             path.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    photos[i] = test::file_contents(path);
  }
  ASSERT_GT(photos[1].size(), 20u);
  ASSERT_GT(photos[2].size(), 16384u);
  constexpr size_t kChunk = 65536;
  const size_t whole = 10000, unconfirmed = 2 * kChunk - 20, cut = 4 * kChunk - 8192;
  OneDiskMachine disk(planted(1 << 20, {{whole, photos[0]}, {unconfirmed, photos[1]}, {cut, photos[2]}}));

  struct Case {
    const char* what;
    uint32_t code;
    bool refuse;
  };
  for (const Case& c :
       {Case{"bad sector", 23, false}, Case{"time-out", 121, true}, Case{"I/O error", 1117, true}}) {
    SCOPED_TRACE(c.what);
    nlohmann::json faults = nlohmann::json::array();
    for (const size_t lost : {2 * kChunk, 4 * kChunk}) {
      nlohmann::json f = {{"lba", lost / 512}, {"count", kChunk / 512}, {"code", c.code}};
      if (c.refuse) f["refuse"] = true;
      faults.push_back(f);
    }
    disk.describe(faults);
    auto job = deep_scan(kChunk);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    job->wait();
    const ScanStatus s = scan_status_snapshot(*job);
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
    const std::map<uint64_t, FileEntry> by_offset = records_by_offset(*job);
    EXPECT_EQ(s.files_found, by_offset.size());
    std::vector<uint64_t> offsets;
    for (const auto& [at, e] : by_offset) offsets.push_back(at);
    EXPECT_EQ(offsets, (std::vector<uint64_t>{whole, cut}));
    if (by_offset.count(whole)) EXPECT_EQ(by_offset.at(whole).size, photos[0].size());
    if (by_offset.count(cut)) EXPECT_EQ(by_offset.at(cut).size, 8192u);
  }
}

}  // namespace
}  // namespace velmora
