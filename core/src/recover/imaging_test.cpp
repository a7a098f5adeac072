#include "recover/imaging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "recover/job_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A disk of random bytes (disk 0, "Flaky Disk") with the given faults, a partition of it as D:, and a folder
// volume E: for the image.
class ImagingTest : public ::testing::Test {
 protected:
  void make(uint64_t bytes, json faults = json::array(), bool sparse = false) {
    const fs::path img = dir_ / "disk0.raw";
    if (sparse) {
      std::ofstream f(img, std::ios::binary);
      f.seekp(static_cast<std::streamoff>(bytes - 1));
      f.put('\x5a');
      f.close();
      disk_ = test::file_contents(img);
    } else {
      std::mt19937_64 rng(42);
      disk_.resize(bytes);
      for (auto& c : disk_) c = static_cast<char>(rng());
      std::ofstream(img, std::ios::binary) << disk_;
    }
    fs::create_directories(dir_ / "e" / "img");
    json machine = {{"disks", {{{"image", img.string()}, {"model", "Flaky Disk"}, {"faults", faults}}}},
                    {"volumes",
                     {{{"letter", "D"},
                       {"disk", 0},
                       {"offset", 0},
                       {"filesystem", "NTFS"},
                       {"label", "SRC"},
                       {"serial", 7}},
                      {{"letter", "E"}, {"folder", (dir_ / "e").string()}, {"drive_type", "fixed"}}}}};
    std::ofstream(dir_ / "machine.json") << machine.dump();
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }

  ImageOptions options(uint64_t chunk = 0) const {
    ImageOptions o;
    o.disk_index = 0;
    o.output = "E:\\img\\disk0.img";
    o.chunk_size = chunk;
    return o;
  }

  // Runs the job to its end, or cancels it after `deadline`; the final status.
  ImagingStatus run(const ImageOptions& o, std::vector<BadRegion>* regions = nullptr,
                    std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto started = start_imaging_job(o);
    EXPECT_TRUE(started) << (started ? "" : fmt_core_error(started.error()));
    if (!started) return {};
    ImagingJob& job = started->first;
    EXPECT_TRUE(started->second.allowed);
    const ImagingStatus s = recover_test::finish_imaging(job, deadline);
    if (regions) *regions = imaging_bad_regions_snapshot(job);
    return s;
  }

  std::string header() const {
    return "# Velmora 壞軌日誌\n# 來源: PhysicalDrive0 (Flaky Disk)\n# 映像: E:\\img\\disk0.img\n# 磁區大小: "
           "512 bytes\n"
           "# 格式: 起始LBA  磁區數  起始位移(bytes)  長度(bytes)\n";
  }

  fs::path image() const { return dir_ / "e" / "img" / "disk0.img"; }
  fs::path log() const { return dir_ / "e" / "img" / "disk0.badsectors.log"; }

  test::TempDir dir_;
  std::string disk_;
  std::unique_ptr<test::MachineScope> scope_;
};

TEST(BadSectorLog, PathAndLineFormat) {
  EXPECT_EQ(bad_sector_log_path("E:\\img\\disk0.img"), "E:\\img\\disk0.badsectors.log");
  EXPECT_EQ(bad_sector_log_path("E:\\img\\disk0"), "E:\\img\\disk0.badsectors.log");
  EXPECT_EQ(bad_sector_log_path("E:\\a.b\\disk0"), "E:\\a.b\\disk0.badsectors.log");
  EXPECT_EQ(bad_sector_log_path("E:\\img\\.img"), "E:\\img\\.img.badsectors.log");
  EXPECT_EQ(bad_sector_log_path("E:\\x.tar.gz"), "E:\\x.tar.badsectors.log");
  EXPECT_EQ(bad_region_log_line({1234, 8}, 512), "1234         8        631808           4096\n");
  EXPECT_EQ(bad_region_log_line({123456789012345ull, 123456789}, 4096),
            "123456789012345 123456789 505679007794565120 505679007744\n");
}

TEST_F(ImagingTest, BadSectorsAreZeroedLoggedAndListed) {
  make(4 << 20, json::array({{{"lba", 100}, {"count", 4}, {"code", 23}},
                             {{"lba", 2047}, {"count", 2}, {"code", 23}}}));
  std::vector<BadRegion> regions;
  ImagingStatus s = run(options(), &regions);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.error.has_value()) << *s.error;
  EXPECT_EQ(s.percent, 100.0);
  EXPECT_EQ(s.bytes_done, disk_.size());
  EXPECT_EQ(s.bad_sectors, 6u);
  EXPECT_EQ(s.bad_regions, 3u);
  EXPECT_EQ(s.zero_filled_bytes, 6u * 512);
  EXPECT_EQ(s.current, "映像建立完成 — 6 個壞軌（3 段）已填 0，清單見 E:\\img\\disk0.badsectors.log");
  // The area crossing the 2,048-sector chunk boundary is two regions.
  EXPECT_EQ(regions, (std::vector<BadRegion>{{100, 4}, {2047, 1}, {2048, 1}}));

  std::string expected = disk_;
  std::fill(expected.begin() + 100 * 512, expected.begin() + 104 * 512, '\0');
  std::fill(expected.begin() + 2047 * 512, expected.begin() + 2049 * 512, '\0');
  EXPECT_TRUE(test::file_contents(image()) == expected);
  EXPECT_EQ(test::file_contents(log()), header() +
                                            "100          4        51200            2048\n"
                                            "2047         1        1048064          512\n"
                                            "2048         1        1048576          512\n"
                                            "# 合計 6 個壞軌，共 3072 bytes 已填 0x00\n");
}

TEST_F(ImagingTest, OneSectorChunksRangesAndAnEmptyRange) {
  make(1 << 20, json::array({{{"lba", 100}, {"count", 4}, {"code", 23}}}));
  // A chunk smaller than a sector reads one sector at a time: no region reaches over two chunks.
  ImageOptions one = options(100);
  one.start_offset = 100 * 512;
  one.length = 8 * 512;
  std::vector<BadRegion> regions;
  ImagingStatus s = run(one, &regions);
  EXPECT_EQ(regions, (std::vector<BadRegion>{{100, 1}, {101, 1}, {102, 1}, {103, 1}}));
  EXPECT_EQ(test::file_contents(image()), std::string(4 * 512, '\0') + disk_.substr(104 * 512, 4 * 512));
  EXPECT_EQ(s.bytes_total, 8u * 512);

  // An unaligned start copies from the sector that holds it, and all of the requested range.
  fs::remove(image());
  fs::remove(log());
  ImageOptions odd = options();
  odd.start_offset = 1000;
  odd.length = 2000;
  s = run(odd);
  EXPECT_EQ(s.bytes_done, 2000u);
  EXPECT_EQ(test::file_contents(image()), disk_.substr(512, 5 * 512));

  // Nothing to copy: an empty image, the header and a total of zeros.
  fs::remove(image());
  fs::remove(log());
  ImageOptions past = options();
  past.start_offset = disk_.size() + 512;
  s = run(past);
  EXPECT_EQ(s.percent, 100.0);
  EXPECT_EQ(s.current, "映像建立完成，無壞軌");
  EXPECT_EQ(fs::file_size(image()), 0u);
  EXPECT_EQ(test::file_contents(log()), header() + "# 合計 0 個壞軌，共 0 bytes 已填 0x00\n");
}

TEST_F(ImagingTest, CancelEndsAfterTheChunkInHandAndTheLogSaysWhereItStopped) {
  // Every read answers slowly, so the cancel lands in the middle.
  make(1 << 20, json::array({{{"lba", 0}, {"count", 2048}, {"delay_ms", 2}}}));
  auto started = start_imaging_job(options(4096));
  ASSERT_TRUE(started);
  ImagingJob& job = started->first;
  while (imaging_status_snapshot(job).bytes_done < 8192)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel_imaging_job(job);
  drop_imaging_job(job);
  ImagingStatus s = imaging_status_snapshot(job);
  EXPECT_TRUE(s.finished);
  EXPECT_LT(s.bytes_done, disk_.size());
  EXPECT_LT(s.percent, 100.0);
  EXPECT_EQ(s.current, "已取消 — 已寫入 0.0 GB");
  const std::string at = std::to_string(s.bytes_done);
  EXPECT_EQ(test::file_contents(log()),
            header() + "# 合計 0 個壞軌，共 0 bytes 已填 0x00\n# 映像未完成 — 已取消：複製停在 LBA " +
                std::to_string(s.bytes_done / 512) + "（磁碟位移 " + at + " bytes），映像從位移 " + at +
                " bytes 起不是來源資料\n");
  EXPECT_EQ(test::file_contents(image()).substr(0, s.bytes_done), disk_.substr(0, s.bytes_done));
}

TEST_F(ImagingTest, AVanishingDiskEndsTheJobFailed) {
  // "Device not connected" from sector 4,096 on: no zero-filling of the rest.
  make(8 << 20, json::array({{{"lba", 4096}, {"count", 1 << 20}, {"code", 1167}}}));
  ImagingStatus s = run(options());
  EXPECT_EQ(s.current, "映像建立失敗");
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(*s.error, "來源磁碟 PhysicalDrive0 已無法存取（LBA 4096，錯誤 1167：裝置未連接），映像已中止");
  EXPECT_EQ(s.bytes_done, 4096u * 512);
  EXPECT_EQ(s.bad_sectors, 0u);
  // No total line after a failure: the last line says why and where the copy stopped.
  EXPECT_EQ(test::file_contents(log()), header() + "# 映像未完成 — 失敗：" + *s.error +
                                            "；複製停在 LBA 4096（磁碟位移 2097152 bytes），映像從位移 "
                                            "2097152 bytes 起不是來源資料\n");
  EXPECT_EQ(test::file_contents(image()).substr(0, 4096 * 512), disk_.substr(0, 4096 * 512));
}

TEST_F(ImagingTest, ADiskThatGoesAwayWithPlainReadErrorsEndsTheJobFailed) {
  // A slow first MiB, then plain I/O errors; the disk is pulled while the first MiB is copied, so the
  // errors after it come from a disk that can no longer be opened, not from a dead band.
  make(8 << 20, json::array({{{"lba", 0}, {"count", 2048}, {"delay_ms", 5}},
                             {{"lba", 2048}, {"count", 1 << 20}, {"code", 1117}}}));
  auto started = start_imaging_job(options(4096));
  ASSERT_TRUE(started);
  ImagingJob& job = started->first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (imaging_status_snapshot(job).bytes_done < 8192 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fs::remove(dir_ / "disk0.raw");
  while (!imaging_status_snapshot(job).finished && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  drop_imaging_job(job);
  ImagingStatus s = imaging_status_snapshot(job);
  EXPECT_EQ(s.current, "映像建立失敗");
  ASSERT_TRUE(s.error.has_value()) << s.current;
  EXPECT_EQ(*s.error,
            "來源磁碟 PhysicalDrive0 已無法存取（LBA 2048，錯誤 2：系統找不到指定的檔案），映像已中止");
  EXPECT_EQ(s.bytes_done, 2048u * 512);
  const std::string log_text = test::file_contents(log());
  EXPECT_EQ(log_text.rfind(header(), 0), 0u);
  EXPECT_EQ(log_text.find("# 合計"), std::string::npos);  // no total line after a failure
  EXPECT_NE(log_text.find("\n# 映像未完成 — 失敗：" + *s.error + "；複製停在 LBA 2048（"), std::string::npos)
      << log_text;
  EXPECT_EQ(test::file_contents(image()).substr(0, 2048 * 512), disk_.substr(0, 2048 * 512));
}

TEST_F(ImagingTest, ALongDeadBandIsZeroFilledLoggedAndPassed) {
  // Plain I/O errors over 36 MiB from 4 MiB on, then readable again up to the end of a 48 MiB disk. With
  // two retries for every one of the band's 73,728 sectors this would take about 25 minutes.
  make(48 << 20, json::array({{{"lba", 8192}, {"count", 73728}, {"code", 1117}}}), true);
  ImageOptions o = options();
  o.retries = 2;
  std::vector<BadRegion> regions;
  const auto began = std::chrono::steady_clock::now();
  ImagingStatus s = run(o, &regions);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_FALSE(s.error.has_value()) << *s.error;
  EXPECT_EQ(s.percent, 100.0);
  EXPECT_EQ(s.bytes_done, disk_.size());
  EXPECT_EQ(s.bad_sectors, 73728u);
  EXPECT_EQ(s.zero_filled_bytes, 73728u * 512);
  EXPECT_EQ(s.bad_regions, 36u);
  ASSERT_EQ(regions.size(), 36u);  // one per chunk
  EXPECT_EQ(regions.front(), (BadRegion{8192, 2048}));
  EXPECT_EQ(regions.back(), (BadRegion{79872, 2048}));
  // The readable data after the band is copied: the disk's last byte is its one non-zero byte.
  EXPECT_TRUE(test::file_contents(image()) == disk_);
  const std::string log_text = test::file_contents(log());
  EXPECT_NE(log_text.find("79872        2048     40894464         1048576\n# 合計 73728 個壞軌，共 37748736 "
                          "bytes 已填 0x00\n"),
            std::string::npos);
}

TEST_F(ImagingTest, AShortReadInsideTheDiskIsReadAgain) {
  // The first read reaching sector 100 stops before it, once; sectors 3000 to 3003 never come back, each
  // read stopping short before them.
  make(4 << 20, json::array({{{"lba", 100}, {"short", true}, {"short_reads", 1}},
                             {{"lba", 3000}, {"count", 4}, {"short", true}}}));
  ImageOptions o = options();
  o.retries = 1;
  std::vector<BadRegion> regions;
  ImagingStatus s = run(o, &regions);
  EXPECT_FALSE(s.error.has_value()) << *s.error;
  EXPECT_EQ(s.bad_sectors, 4u);
  EXPECT_EQ(s.zero_filled_bytes, 4u * 512);
  EXPECT_EQ(regions, (std::vector<BadRegion>{{3000, 4}}));
  EXPECT_EQ(s.current, "映像建立完成 — 4 個壞軌（1 段）已填 0，清單見 E:\\img\\disk0.badsectors.log");
  std::string expected = disk_;
  std::fill(expected.begin() + 3000 * 512, expected.begin() + 3004 * 512, '\0');
  EXPECT_TRUE(test::file_contents(image()) == expected);
  EXPECT_EQ(
      test::file_contents(log()),
      header() + "3000         4        1536000          2048\n# 合計 4 個壞軌，共 2048 bytes 已填 0x00\n");

  // The end of the disk is no hole: a range that ends there is read to it, with nothing counted.
  fs::remove(image());
  fs::remove(log());
  o = options();
  o.start_offset = 8100 * 512;
  o.length = 92 * 512;
  s = run(o, &regions);
  EXPECT_FALSE(s.error.has_value()) << *s.error;
  EXPECT_EQ(s.bad_sectors, 0u);
  EXPECT_EQ(s.current, "映像建立完成，無壞軌");
  EXPECT_EQ(s.bytes_done, 92u * 512);
  EXPECT_TRUE(test::file_contents(image()) == disk_.substr(8100 * 512));
}

// A range that runs past the disk's end would hold zeros that no sector gave: it is refused before anything
// is made, saying how much of the disk is left from the start asked for.
TEST_F(ImagingTest, ARangePastTheDisksEndIsRefusedBeforeAnythingIsMade) {
  constexpr uint64_t kDisk = 16 << 20;
  make(kDisk);
  struct Case {
    uint64_t start, length;
    std::string refusal;
  };
  const std::string head = "映像範圍超出磁碟結尾：PhysicalDrive0 共 16777216 bytes，";
  const Case cases[] = {
      {0, 32 << 20,
       head +
           "從位移 0 起只剩 16777216 bytes，要求的長度 33554432 bytes 超出 16777216 bytes，磁碟結尾之後沒有"
           "資料可複製。請把長度改為 16777216 bytes 以內，或設為 0 複製到磁碟結尾。"},
      {kDisk - 4096, 4097,
       head +
           "從位移 16773120 起只剩 4096 bytes，要求的長度 4097 bytes 超出 1 bytes，磁碟結尾之後沒有資料可複"
           "製。請把長度改為 4096 bytes 以內，或設為 0 複製到磁碟結尾。"},
      {kDisk, 512,
       head + "起始位移 16777216 bytes 不在磁碟範圍內，沒有資料可複製。請改用小於 16777216 的起始位移。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    ImageOptions o = options();
    o.start_offset = c.start;
    o.length = c.length;
    auto refused = start_imaging_job(o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CoreError::other(c.refusal));
    EXPECT_TRUE(fs::is_empty(dir_ / "e" / "img"));
  }
  // Up to the last byte is no refusal: the whole disk, given as its length, is copied whole.
  ImageOptions whole = options();
  whole.length = kDisk;
  const ImagingStatus s = run(whole);
  EXPECT_EQ(s.current, "映像建立完成，無壞軌");
  EXPECT_TRUE(test::file_contents(image()) == disk_);
}

TEST_F(ImagingTest, RefusalsBeforeAnythingIsCreated) {
  make(1 << 20);
  ImageOptions o = options();
  o.disk_index = 9;
  auto missing = start_imaging_job(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::other("找不到 PhysicalDrive9"));

  o = options();
  o.output = "D:\\disk0.img";
  auto same = start_imaging_job(o);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind(), CoreError::Kind::UnsafeDestination);
  EXPECT_EQ(same.error().text().rfind("目的地 D: 與掃描來源位於同一顆實體硬碟 (PhysicalDrive0)。", 0), 0u)
      << same.error().text();
  EXPECT_TRUE(fs::is_empty(dir_ / "e" / "img"));
}

TEST_F(ImagingTest, AnImageNameThatIsALinkOrASecondNameOfTheDiskIsNeverWrittenThrough) {
  make(1 << 20);
  fs::create_symlink(dir_ / "disk0.raw", dir_ / "e" / "img" / "link.img");
  fs::create_hard_link(dir_ / "disk0.raw", dir_ / "e" / "img" / "hard.img");
  for (const char* name : {"link.img", "hard.img"}) {
    ImageOptions o = options();
    o.output = std::string("E:\\img\\") + name;
    auto started = start_imaging_job(o);
    // A link leads the check to where it points: outside every volume, so it is refused at once; a second
    // name of the disk is an existing file, refused too.
    if (!started) {
      EXPECT_TRUE(started.error().kind() == CoreError::Kind::UnsafeDestination ||
                  started.error().text().rfind("映像檔已存在：", 0) == 0)
          << name << ": " << fmt_core_error(started.error());
      continue;
    }
    const ImagingStatus s = recover_test::finish_imaging(started->first);
    EXPECT_TRUE(s.error.has_value()) << name << ": " << s.current;
    EXPECT_EQ(test::file_contents(dir_ / "disk0.raw"), disk_) << name;
  }
}

TEST_F(ImagingTest, AnExistingImageOrLogIsNeverReplaced) {
  make(1 << 20);
  const std::string old_image = "an earlier image, perhaps the only copy of a disk that has since died";
  const std::string old_log = "# Velmora 壞軌日誌 of that image\n";
  struct Case {
    const char* what;
    bool image, log, log_is_folder;
    const char* refusal;
  };
  for (const Case& c : {Case{"an image", true, false, false, "映像檔已存在：E:\\img\\disk0.img。"},
                        Case{"an image and its log", true, true, false, "映像檔已存在：E:\\img\\disk0.img。"},
                        Case{"a log", false, true, false, "壞軌日誌已存在：E:\\img\\disk0.badsectors.log。"},
                        Case{"an image and a folder where the log goes", true, false, true,
                             "映像檔已存在：E:\\img\\disk0.img。"},
                        Case{"a folder where the log goes", false, false, true,
                             "壞軌日誌已存在：E:\\img\\disk0.badsectors.log。"}}) {
    fs::remove_all(dir_ / "e" / "img");
    fs::create_directories(dir_ / "e" / "img");
    if (c.image) std::ofstream(image(), std::ios::binary) << old_image;
    if (c.log) std::ofstream(log(), std::ios::binary) << old_log;
    if (c.log_is_folder) fs::create_directories(log());
    auto started = start_imaging_job(options());
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().text().rfind(c.refusal, 0), 0u) << c.what << ": " << started.error().text();
    if (c.image) EXPECT_EQ(test::file_contents(image()), old_image) << c.what;
    if (!c.image) EXPECT_FALSE(fs::exists(image())) << c.what;
    if (c.log) EXPECT_EQ(test::file_contents(log()), old_log) << c.what;
    if (c.log_is_folder) EXPECT_TRUE(fs::is_directory(log())) << c.what;
  }
}

// The last line of a log tells a complete image from one that was cancelled or failed.
TEST_F(ImagingTest, TheLastLineOfTheLogTellsHowTheImageEnded) {
  auto last_line = [](const std::string& text) {
    const size_t cut = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    return text.substr(cut == std::string::npos ? 0 : cut + 1);
  };
  // Slow answers in the first MiB, so that a cancel lands inside it; sector 3000 unreadable; from sector
  // 6000 the disk is gone.
  make(4 << 20, json::array({{{"lba", 0}, {"count", 2048}, {"delay_ms", 2}},
                             {{"lba", 3000}, {"code", 23}},
                             {{"lba", 6000}, {"count", 4096}, {"code", 1167}}}));
  ImageOptions o = options();
  o.length = 2 << 20;
  ImagingStatus complete = run(o);
  EXPECT_FALSE(complete.error.has_value());
  EXPECT_EQ(last_line(test::file_contents(log())), "# 合計 1 個壞軌，共 512 bytes 已填 0x00\n");

  fs::remove(image());
  fs::remove(log());
  ImagingStatus failed = run(options());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(last_line(test::file_contents(log())),
            "# 映像未完成 — 失敗：" + *failed.error +
                "；複製停在 LBA 4096（磁碟位移 2097152 bytes），映像從位移 2097152 bytes 起不是來源資料\n");

  fs::remove(image());
  fs::remove(log());
  auto started = start_imaging_job(options(4096));
  ASSERT_TRUE(started);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (imaging_status_snapshot(started->first).bytes_done < 8192 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel_imaging_job(started->first);
  drop_imaging_job(started->first);
  const ImagingStatus cancelled = imaging_status_snapshot(started->first);
  const std::string at = std::to_string(cancelled.bytes_done);
  EXPECT_EQ(last_line(test::file_contents(log())),
            "# 映像未完成 — 已取消：複製停在 LBA " + std::to_string(cancelled.bytes_done / 512) +
                "（磁碟位移 " + at + " bytes），映像從位移 " + at + " bytes 起不是來源資料\n");
}

// A disk slower than 0.1 MB/s, whose first chunk takes 4 s and the next two 1 s each (sector 0, which
// opening the disk reads, answers at once): the status tells the time since the start whenever it is
// asked, not only when a chunk completes, and the time left once a chunk is done.
TEST_F(ImagingTest, OnASlowDiskTheElapsedAndTheTimeLeftFollowTheClock) {
  make(3 * 65536, json::array({{{"lba", 1}, {"delay_ms", 4000}},
                               {{"lba", 129}, {"delay_ms", 1000}},
                               {{"lba", 257}, {"delay_ms", 1000}}}));
  auto started = start_imaging_job(options(65536));
  ASSERT_TRUE(started) << fmt_core_error(started.error());
  ImagingJob& job = started->first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto poll_until = [&](const std::function<bool(const ImagingStatus&)>& done) {
    for (;;) {
      ImagingStatus s = imaging_status_snapshot(job);
      if (done(s) || s.finished || std::chrono::steady_clock::now() > until) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };

  // Within the first chunk's read nothing is copied yet, and a second has already passed.
  ImagingStatus first =
      poll_until([](const ImagingStatus& s) { return s.elapsed_seconds >= 1 || s.bytes_done > 0; });
  EXPECT_EQ(first.bytes_done, 0u);
  EXPECT_GE(first.elapsed_seconds, 1u);
  EXPECT_TRUE(first.running);
  EXPECT_EQ(first.eta_seconds, 0u);  // nothing to estimate from yet

  // One chunk done in at least 4 s: the other two take at least as long as that one at that speed.
  ImagingStatus one = poll_until([](const ImagingStatus& s) { return s.bytes_done > 0; });
  ASSERT_TRUE(one.running);
  ASSERT_EQ(one.bytes_done, 65536u);
  EXPECT_GE(one.elapsed_seconds, 4u);
  EXPECT_GT(one.speed_mbps, 0.0);
  EXPECT_LT(one.speed_mbps, 0.1);
  EXPECT_GE(one.eta_seconds, one.elapsed_seconds);

  // At the end: the whole time taken, nothing left.
  const ImagingStatus end = recover_test::finish_imaging(job);
  EXPECT_FALSE(end.error.has_value()) << *end.error;
  EXPECT_EQ(end.current, "映像建立完成，無壞軌");
  EXPECT_GE(end.elapsed_seconds, 6u);
  EXPECT_EQ(end.eta_seconds, 0u);
  EXPECT_EQ(test::file_contents(image()), disk_);
}

}  // namespace
}  // namespace velmora
