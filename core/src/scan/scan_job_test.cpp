#include "scan/scan_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "index/query.h"
#include "ntfs/ntfs_boot.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json demo_contents() {
  std::ifstream in(test::demo_machine() / "contents.json");
  return json::parse(in);
}

ScanStatus wait_for_end(ScanJob& job) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (is_scan_running(job) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  drop_scan_job(job);
  return scan_status_snapshot(job);
}

template <class Pred>
bool wait_until(Pred pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ScanOptions volume_scan(std::string letter, ScanMode mode) {
  ScanOptions o;
  o.target = VolumeTarget{std::move(letter)};
  o.mode = mode;
  return o;
}

std::vector<FileEntry> all_entries(const ResultIndex& index) { return query_entries(index, Query{}).items; }

class ScanJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_ = std::make_unique<test::MachineScope>(test::demo_machine() / "machine.json");
  }
  void TearDown() override { scope_.reset(); }
  std::unique_ptr<test::MachineScope> scope_;
};

TEST_F(ScanJobTest, QuickScanFindsEveryFileWithItsFolderAndDeletedFlag) {
  auto job = start_scan_job(volume_scan("c:\\", ScanMode::Quick));
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  EXPECT_EQ(job->source().label.rfind("C: (NTFS ", 0), 0u) << job->source().label;
  ScanStatus s = wait_for_end(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  EXPECT_EQ(s.percent, 100.0);
  EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(s.files_found) + " 個檔案");

  const auto entries = all_entries(*job->index());
  std::map<std::string, FileEntry> by_path;  // a live file wins over a deleted record of the same path
  uint64_t deleted = 0;
  for (const auto& e : entries) {
    deleted += e.deleted;
    auto [it, fresh] = by_path.emplace(e.path, e);
    if (!fresh && it->second.deleted && !e.deleted) it->second = e;
  }
  EXPECT_EQ(s.files_found, entries.size());
  EXPECT_EQ(s.deleted_found, deleted);

  const json contents = demo_contents();  // kept: a range over a part of a temporary would outlive it
  for (const auto& f : contents["files"]) {
    std::string path = f["path"].get<std::string>().substr(3);  // without "C:\"
    auto it = by_path.find(path);
    if (it == by_path.end() && f["deleted"].get<bool>()) continue;  // a deleted record may have been reused
    ASSERT_NE(it, by_path.end()) << path;
    EXPECT_EQ(it->second.size, f["size"].get<uint64_t>()) << path;
    EXPECT_EQ(it->second.deleted, f["deleted"].get<bool>()) << path;
    EXPECT_EQ(it->second.origin, FileOrigin::Mft);
    EXPECT_TRUE(it->second.mft_record.has_value());
  }
}

TEST_F(ScanJobTest, CategoryFilterKeepsOnlyThoseFilesAndSaysSo) {
  auto o = volume_scan("C:", ScanMode::Quick);
  o.categories = {"image", "IMAGE", "foo"};
  auto job = start_scan_job(o);
  ASSERT_TRUE(job);
  ScanStatus s = wait_for_end(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed);
  auto entries = all_entries(*job->index());
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_EQ(e.category, FileCategory::Image) << e.path;
  EXPECT_EQ(s.files_found, entries.size());
}

TEST_F(ScanJobTest, CombinedScanGivesTableRecordsFirstThenCarvedOnes) {
  auto job = start_scan_job(volume_scan("C:", ScanMode::Both));
  ASSERT_TRUE(job);
  std::vector<ScanPhase> phases;
  while (is_scan_running(*job)) {
    auto p = scan_status_snapshot(*job).phase;
    if (phases.empty() || phases.back() != p) phases.push_back(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ScanStatus s = wait_for_end(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  auto entries = all_entries(*job->index());
  size_t first_carved = entries.size();
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].origin == FileOrigin::Carved) {
      first_carved = i;
      break;
    }
  ASSERT_GT(first_carved, 0u);
  ASSERT_LT(first_carved, entries.size()) << "the deep pass carved nothing";
  for (size_t i = first_carved; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].origin, FileOrigin::Carved);
    EXPECT_TRUE(entries[i].path.rfind("$Carved\\", 0) == 0) << entries[i].path;
  }
  // The JPEG photos of the volume are carved at their data offsets.
  size_t jpeg_matches = 0;
  for (size_t i = 0; i < first_carved; ++i) {
    if (entries[i].ext != "jpg" || !entries[i].data_offset || entries[i].deleted) continue;
    for (size_t j = first_carved; j < entries.size(); ++j)
      if (entries[j].data_offset == entries[i].data_offset && entries[j].ext == "jpg") ++jpeg_matches;
  }
  EXPECT_GT(jpeg_matches, 0u);
  EXPECT_EQ(s.files_found, entries.size());
  EXPECT_EQ(s.percent, 100.0);
  EXPECT_EQ(s.bytes_total, s.bytes_done);
  // Preparing is over before the first poll can see it; the passes follow in order.
  auto quick = std::find(phases.begin(), phases.end(), ScanPhase::QuickScan);
  auto deep = std::find(phases.begin(), phases.end(), ScanPhase::DeepScan);
  if (quick != phases.end() && deep != phases.end()) EXPECT_LT(quick, deep);
}

TEST_F(ScanJobTest, PauseShowsPausedAndCancelEndsTheScanCancelled) {
  auto o = volume_scan("C:", ScanMode::Both);
  o.chunk_size = 65536;
  auto job = start_scan_job(o);
  ASSERT_TRUE(job);
  set_scan_paused(*job, true);
  // Still preparing, or already in its first pass and paused at once; either way paused once a pass runs.
  const ScanPhase at_once = scan_status_snapshot(*job).phase;
  EXPECT_TRUE(at_once == ScanPhase::Preparing || at_once == ScanPhase::Paused) << static_cast<int>(at_once);
  EXPECT_TRUE(is_scan_running(*job));
  ASSERT_TRUE(wait_until([&] { return scan_status_snapshot(*job).phase == ScanPhase::Paused; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The thread itself keeps the phase paused while the flag is set.
  EXPECT_EQ(scan_status_snapshot(*job).phase, ScanPhase::Paused);
  set_scan_paused(*job, false);
  ASSERT_TRUE(wait_until([&] { return scan_status_snapshot(*job).phase != ScanPhase::Paused; }));
  set_scan_paused(*job, true);
  set_scan_cancelled(*job);
  ScanStatus s = wait_for_end(*job);
  if (s.phase != ScanPhase::Completed) {  // a fast machine may finish before the cancel lands
    EXPECT_EQ(s.phase, ScanPhase::Cancelled);
    EXPECT_EQ(s.current, "已取消");
  }
}

// A scan is paused in its passes: pausing while it still prepares stores the flag and leaves the phase
// preparing for the pass to take up.
TEST(ScanJobPause, APauseWhilePreparingKeepsThePhasePreparing) {
  JobShared<ScanStatus> shared;
  auto pause = std::make_shared<std::atomic<bool>>(false);
  ScanJob job(shared, pause, make_result_index(), ScanSource{}, platform::Thread());
  set_scan_paused(job, true);
  EXPECT_TRUE(pause->load());
  EXPECT_EQ(scan_status_snapshot(job).phase, ScanPhase::Preparing);
  EXPECT_TRUE(is_scan_running(job));
  shared.status->write([](ScanStatus& s) { s.phase = ScanPhase::DeepScan; });
  set_scan_paused(job, true);
  EXPECT_EQ(scan_status_snapshot(job).phase, ScanPhase::Paused);
}

TEST_F(ScanJobTest, RefusalsAndResolutionErrors) {
  struct Case {
    ScanOptions options;
    const char* start_error;  // nullptr: the job starts and fails on its thread
    const char* scan_error;
  };
  ScanOptions quick_physical;
  quick_physical.target = PhysicalTarget{0};
  quick_physical.mode = ScanMode::Quick;
  ScanOptions missing_disk;
  missing_disk.target = PhysicalTarget{7};
  const Case cases[] = {
      {volume_scan("Q:", ScanMode::Quick), "找不到磁碟區 Q:", nullptr},
      {volume_scan("q:\\", ScanMode::Deep), "找不到磁碟區 q:\\", nullptr},
      {volume_scan("E:", ScanMode::Deep), "E: 不是本機磁碟（可能是網路磁碟機或虛擬磁碟），無法做底層掃描",
       nullptr},
      {missing_disk, "找不到 PhysicalDrive7", nullptr},
      {quick_physical, nullptr, "此目標無法做快速掃描（非 NTFS 或整碟掃描），請改用深層掃描"},
  };
  for (const auto& c : cases) {
    auto job = start_scan_job(c.options);
    if (c.start_error) {
      ASSERT_FALSE(job);
      EXPECT_EQ(fmt_core_error(job.error()), c.start_error);
      continue;
    }
    ASSERT_TRUE(job);
    ScanStatus s = wait_for_end(*job);
    EXPECT_EQ(s.phase, ScanPhase::Failed);
    EXPECT_EQ(s.current, "掃描失敗");
    EXPECT_EQ(s.error.value_or(""), c.scan_error);
    EXPECT_EQ(index_record_count(*job->index()), 0u);
  }
}

// A machine of its own: the demo disk with unreadable sectors, and a disk of no size.
class ScanFaultTest : public ::testing::Test {
 protected:
  // Each machine gets a file of its own, so that no two descriptions of one test share a name and a time
  // stamp.
  void write_machine(const json& disks, const json& volumes = nullptr) {
    json m;
    m["disks"] = disks;
    if (!volumes.is_null()) m["volumes"] = volumes;
    const fs::path path = dir_ / ("machine" + std::to_string(++machines_) + ".json");
    std::ofstream(path) << m.dump();
    scope_.reset();
    scope_ = std::make_unique<test::MachineScope>(path);
  }
  static std::string demo_image() { return (test::demo_machine() / "disk0.img").string(); }
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> scope_;
  int machines_ = 0;
};

// The LBA of the demo volume's master file table and its sectors per record, from the volume's boot sector
// (the volume starts at 1 MiB).
std::pair<uint64_t, uint64_t> demo_table_place() {
  const std::string disk = test::file_contents(test::demo_machine() / "disk0.img");
  const auto byte = [&](size_t at) {
    return static_cast<uint64_t>(static_cast<uint8_t>(disk.at(1048576 + at)));
  };
  uint64_t cluster = 0;
  for (size_t i = 0; i < 8; ++i) cluster |= byte(48 + i) << (8 * i);
  const uint64_t bytes_per_sector = byte(11) | byte(12) << 8;
  const uint64_t cluster_bytes =
      ntfs_cluster_bytes(static_cast<uint32_t>(bytes_per_sector), static_cast<uint8_t>(byte(13)));
  const auto per_record = static_cast<int8_t>(byte(64));
  const uint64_t record_bytes = per_record > 0 ? cluster_bytes * per_record : uint64_t{1} << -per_record;
  return {(1048576 + cluster * cluster_bytes) / 512, record_bytes / 512};
}

std::set<uint64_t> table_records(const ResultIndex& index) {
  std::set<uint64_t> out;
  for (const FileEntry& e : all_entries(index)) out.insert(e.mft_record.value_or(UINT64_MAX));
  return out;
}

TEST_F(ScanFaultTest, QuickScanCountsUnreadableTableSectorsAndSaysFilesMayBeMissing) {
  write_machine(json::array({{{"image", demo_image()}}}));
  auto clean = start_scan_job(volume_scan("C:", ScanMode::Quick));
  ASSERT_TRUE(clean) << fmt_core_error(clean.error());
  const ScanStatus done = wait_for_end(*clean);
  ASSERT_EQ(done.phase, ScanPhase::Completed);
  const std::set<uint64_t> every = table_records(*clean->index());
  const auto [table, per_record] = demo_table_place();
  const uint64_t table_sectors = done.bytes_total / 512;  // the quick pass covers the whole table

  struct Case {
    uint64_t first, count;  // sectors, counted from the table's first
  };
  // Two files in neighbouring records of the table.
  uint64_t pair = 0;
  for (uint64_t r : every)
    if (r != 0 && every.count(r + 1)) pair = r;
  ASSERT_NE(pair, 0u);
  // The user's files lie from record 64 to the table's end: its last 64 sectors; the last sector of one
  // file's record; a stretch cutting two files' records in half; 64 sectors from record 64, of which only
  // those in the table count.
  for (const Case c : {Case{table_sectors - 64, 64}, Case{pair * per_record + per_record - 1, 1},
                       Case{pair * per_record + per_record - 1, 2}, Case{64 * per_record, 64}}) {
    SCOPED_TRACE(c.first);
    write_machine(json::array(
        {{{"image", demo_image()},
          {"faults", json::array({{{"lba", table + c.first}, {"count", c.count}, {"code", 23}}})}}}));
    auto job = start_scan_job(volume_scan("C:", ScanMode::Quick));
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    ScanStatus s = wait_for_end(*job);
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
    const uint64_t in_table = std::min(c.first + c.count, table_sectors) - c.first;
    EXPECT_EQ(s.bad_sectors, in_table);
    EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(s.files_found) +
                             " 個檔案，但主檔案表 ($MFT) 有 " + std::to_string(in_table) +
                             " 個磁區無法讀取，記錄在這些磁區中的檔案可能遺漏");
    // Only the records lying in the unreadable sectors are missing.
    std::set<uint64_t> expected;
    for (uint64_t r : every)
      if (r == UINT64_MAX || (r + 1) * per_record <= c.first || r * per_record >= c.first + c.count)
        expected.insert(r);
    EXPECT_EQ(table_records(*job->index()), expected);
    EXPECT_LT(expected.size(), every.size());
  }
}

// Damaged records of the table, and reads of it that come back short: each ends the quick scan completed
// with a note of what was lost (and figures that agree), while old bytes in free slots are no damage.
TEST_F(ScanFaultTest, QuickScanNamesDamagedRecordsAndShortReadsAndTakesFreeGarbageForNothing) {
  write_machine(json::array({{{"image", demo_image()}}}));
  auto clean = start_scan_job(volume_scan("C:", ScanMode::Quick));
  ASSERT_TRUE(clean) << fmt_core_error(clean.error());
  const ScanStatus done = wait_for_end(*clean);
  ASSERT_EQ(done.phase, ScanPhase::Completed);
  ASSERT_EQ(done.damaged_records, 0u);
  const std::set<uint64_t> every = table_records(*clean->index());
  std::set<uint64_t> live;
  for (const FileEntry& e : all_entries(*clean->index()))
    if (!e.deleted && e.mft_record && *e.mft_record >= 24) live.insert(*e.mft_record);
  const auto [table, per_record] = demo_table_place();
  const uint64_t record_bytes = per_record * 512, records = done.bytes_total / record_bytes;
  const std::string disk = test::file_contents(demo_image());
  auto slot = [&](uint64_t r) { return table * 512 + r * record_bytes; };
  // Free slots: no file of the scan, and either no record at all or one whose in-use flag is clear.
  std::vector<uint64_t> free_slots;
  for (uint64_t r = 24; r < records; ++r) {
    const std::string_view bytes(disk.data() + slot(r), record_bytes);
    const bool in_use = bytes.substr(0, 4) == "FILE" && (static_cast<uint8_t>(bytes[22]) & 1) != 0;
    if (!in_use && !every.count(r)) free_slots.push_back(r);
  }
  ASSERT_GE(live.size(), 7u);
  ASSERT_GE(free_slots.size(), 3u);
  const std::vector<uint64_t> files(live.begin(), live.end());

  std::mt19937 random(30);
  auto garbage = [&](bool signature) {
    std::string g(record_bytes, '\0');
    for (char& c : g) c = static_cast<char>(random());
    if (signature) g.replace(0, 4, "FILE");
    return g;
  };
  struct Case {
    const char* what;
    std::map<uint64_t, std::string> records;  // slot -> new bytes
    json faults;
    uint64_t damaged, bad, lost;  // damaged records, unreadable sectors, files not found
  };
  std::string broken_walk = disk.substr(slot(files[6]), record_bytes);
  {
    // The first attribute claims 8 bytes: the walk breaks off at once, header and fix-ups intact.
    const size_t first = static_cast<uint8_t>(broken_walk[20]) | static_cast<uint8_t>(broken_walk[21]) << 8;
    broken_walk.replace(first + 4, 4, std::string("\x08\x00\x00\x00", 4));
  }
  // Two records' sectors (from the table's first) that hold a file in use and no folder: a folder lost would
  // orphan its files and add a note of its own. The demo maker does not put records in the same slots every
  // build, so they are looked for.
  const auto folder = [&](uint64_t r) {
    const std::string_view bytes(disk.data() + slot(r), record_bytes);
    return bytes.substr(0, 4) == "FILE" && (static_cast<uint8_t>(bytes[22]) & 2) != 0;
  };
  uint64_t cut = 0;
  for (uint64_t r = 24; r + 1 < records && cut == 0; ++r)
    if (live.count(r) && !folder(r) && !folder(r + 1)) cut = r * per_record;
  ASSERT_GT(cut, 0u);
  const uint64_t span = 2 * per_record;
  std::vector<Case> cases = {
      {"garbage, signature kept",
       {{files[0], garbage(true)}, {files[1], garbage(true)}, {files[2], garbage(true)}},
       json::array(),
       3,
       0,
       3},
      {"garbage, no signature",
       {{files[3], garbage(false)}, {files[4], garbage(false)}},
       json::array(),
       2,
       0,
       2},
      {"attribute walk broken", {{files[6], broken_walk}}, json::array(), 1, 0, 1},
      {"old bytes in free slots",
       {{free_slots[0], garbage(false)}, {free_slots[1], garbage(false)}, {free_slots[2], garbage(false)}},
       json::array(),
       0,
       0,
       0},
      {"short once, read again",
       {},
       json::array({{{"lba", table + cut}, {"count", span}, {"short", true}, {"short_reads", 1}}}),
       0,
       0,
       0},
      {"short every time",
       {},
       json::array({{{"lba", table + cut}, {"count", span}, {"short", true}}}),
       0,
       span,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path img = dir_ / (std::string("damaged") + std::to_string(machines_) + ".img");
    {
      std::string bytes = disk;
      for (const auto& [r, b] : c.records) bytes.replace(slot(r), record_bytes, b);
      std::ofstream(img, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    write_machine(json::array({{{"image", img.string()}, {"faults", c.faults}}}));
    auto job = start_scan_job(volume_scan("C:", ScanMode::Quick));
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    const ScanStatus s = wait_for_end(*job);
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
    EXPECT_EQ(s.damaged_records, c.damaged);
    EXPECT_EQ(s.bad_sectors, c.bad);
    EXPECT_EQ(s.bytes_done, s.bytes_total);
    EXPECT_EQ(s.percent, 100.0);
    std::string end = "掃描完成，找到 " + std::to_string(s.files_found) + " 個檔案";
    if (c.bad > 0)
      end += "，但主檔案表 ($MFT) 有 " + std::to_string(c.bad) +
             " 個磁區無法讀取，記錄在這些磁區中的檔案可能遺漏";
    if (c.damaged > 0)
      end += "，但主檔案表 ($MFT) 有 " + std::to_string(c.damaged) +
             " 筆記錄已損毀、無法解析，其中的檔案未列出，改用深層掃描可能找回這些檔案";
    EXPECT_EQ(s.current, end);
    const std::set<uint64_t> found = table_records(*job->index());
    if (c.bad == 0) {
      EXPECT_EQ(found.size(), every.size() - c.lost);
      for (const auto& [r, b] : c.records)
        if (every.count(r)) EXPECT_FALSE(found.count(r)) << r;
    } else {
      // Only the records in the sectors the disk would not give are missing.
      for (uint64_t r : every)
        EXPECT_EQ(found.count(r) == 0,
                  r != UINT64_MAX && r * per_record < cut + span && (r + 1) * per_record > cut)
            << r;
    }
  }
}

TEST_F(ScanFaultTest, DeepScanCountsUnreadableSectorsAndFailsWhenItCouldReadNothing) {
  constexpr uint64_t kDiskSectors = 64 * 2048;
  struct Case {
    const char* what;
    json faults;
    uint64_t chunk;
    const char* error;  // nullptr: the scan completes
  };
  const Case cases[] = {
      {"two failed reads",
       json::array(
           {{{"lba", 4096}, {"count", 8}, {"code", 23}}, {{"lba", 70000}, {"count", 1}, {"code", 27}}}),
       65536, nullptr},
      {"every sector bad", json::array({{{"lba", 0}, {"count", kDiskSectors}, {"code", 23}}}), 65536,
       "讀取失敗（壞軌，錯誤 23）"},
      {"every read refused",
       json::array({{{"lba", 0}, {"count", kDiskSectors}, {"code", 1117}, {"refuse", true}}}), 131072,
       "ReadFile 失敗 (Win32 錯誤 1117: I/O 裝置錯誤 — 硬碟可能已物理損壞)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_machine(json::array({{{"image", demo_image()}, {"faults", c.faults}}}));
    ScanOptions o;
    o.target = PhysicalTarget{0};
    o.mode = ScanMode::Deep;
    o.chunk_size = c.chunk;
    auto job = start_scan_job(o);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    ScanStatus s = wait_for_end(*job);
    if (c.error) {
      EXPECT_EQ(s.phase, ScanPhase::Failed);
      EXPECT_EQ(s.current, "掃描失敗");
      EXPECT_NE(s.error.value_or("").find(c.error), std::string::npos) << s.error.value_or("");
      continue;
    }
    ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
    // Two 64 KiB reads failed; read again in pieces, only their 9 bad sectors stay unread.
    EXPECT_EQ(s.bad_sectors, 9u);
    EXPECT_EQ(s.bytes_done, s.bytes_total);
    EXPECT_GT(s.files_found, 0u);
    EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(s.files_found) +
                             " 個檔案，但深層掃描有 9 個磁區無法讀取，其中的檔案可能遺漏或不完整");
  }
}

// Two unreadable sectors one cluster before each of several files: the chunks holding them are read again
// in pieces, so the files come back as from a sound disk and exactly the bad sectors are counted.
TEST_F(ScanFaultTest, DeepScanReadsFailedChunksAgainAndGivesTheFilesBesideBadSectorsWhole) {
  write_machine(json::array({{{"image", demo_image()}}}));
  auto deep = [&] {
    ScanOptions o;
    o.target = PhysicalTarget{0};
    o.mode = ScanMode::Deep;
    auto job = start_scan_job(o);
    EXPECT_TRUE(job) << fmt_core_error(job.error());
    const ScanStatus s = wait_for_end(*job);
    std::map<uint64_t, FileEntry> by_offset;
    for (FileEntry& e : all_entries(*job->index())) by_offset.emplace(*e.data_offset, std::move(e));
    return std::pair{s, by_offset};
  };
  auto quick = start_scan_job(volume_scan("C:", ScanMode::Quick));
  ASSERT_TRUE(quick) << fmt_core_error(quick.error());
  wait_for_end(*quick);
  const auto [clean, clean_files] = deep();
  ASSERT_EQ(clean.phase, ScanPhase::Completed);
  ASSERT_EQ(clean.bad_sectors, 0u);

  // Files (live or deleted) the sound disk's deep scan carves at their first byte, two sectors at least a
  // cluster apart.
  std::vector<FileEntry> chosen;
  std::vector<std::pair<uint64_t, uint64_t>> taken;  // sector ranges of the chosen files and bad sectors
  json faults = json::array();
  auto meets = [&](uint64_t lo, uint64_t hi) {
    for (const auto& [a, b] : taken)
      if (lo < b && a < hi) return true;
    return false;
  };
  for (const FileEntry& e : all_entries(*quick->index())) {
    if (!e.data_offset || !clean_files.count(*e.data_offset) || chosen.size() == 8) continue;
    const uint64_t lo = *e.data_offset / 512,
                   hi = (*e.data_offset + clean_files.at(*e.data_offset).size + 511) / 512;
    if (lo < 8 || meets(lo, hi)) continue;
    // One 4 KiB cluster before the file, or, where another file ends there, the two sectors right before it:
    // how the demo's files lie depends on how ntfs-3g placed them.
    uint64_t bad = lo - 8;
    if (meets(bad, bad + 2)) bad = lo - 2;
    if (meets(bad, bad + 2)) continue;
    taken.emplace_back(lo, hi);
    taken.emplace_back(bad, bad + 2);
    chosen.push_back(e);
    faults.push_back({{"lba", bad}, {"count", 2}, {"code", 23}});
  }
  ASSERT_GE(chosen.size(), 3u);

  write_machine(json::array({{{"image", demo_image()}, {"faults", faults}}}));
  const auto [s, files] = deep();
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  EXPECT_EQ(s.bad_sectors, 2 * chosen.size());
  EXPECT_EQ(s.bytes_done, s.bytes_total);
  EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(s.files_found) + " 個檔案，但深層掃描有 " +
                           std::to_string(2 * chosen.size()) + " 個磁區無法讀取，其中的檔案可能遺漏或不完整");
  for (const FileEntry& e : chosen) {
    SCOPED_TRACE(e.path);
    ASSERT_TRUE(files.count(*e.data_offset));
    const FileEntry& was = clean_files.at(*e.data_offset);
    EXPECT_EQ(files.at(*e.data_offset).size, was.size);
    EXPECT_EQ(files.at(*e.data_offset).ext, was.ext);
    EXPECT_EQ(files.at(*e.data_offset).confidence, was.confidence);
  }
}

TEST_F(ScanFaultTest, VolumeRangesOffTheDiskAreRefusedAndOnesRunningPastItAreCut) {
  constexpr uint64_t kDisk = 64 << 20;
  constexpr uint64_t kTiB = uint64_t{1} << 40;
  write_machine(json::array({{{"image", demo_image()}}}),
                json::array({{{"letter", "C"}, {"disk", 0}, {"offset", 1 << 20}, {"length", 2 * kTiB}},
                             {{"letter", "D"}, {"disk", 0}, {"offset", 128 << 20}, {"length", 1 << 20}},
                             {{"letter", "F"}, {"disk", 0}, {"offset", 1 << 20}, {"length", UINT64_MAX}}}));
  const std::pair<const char*, std::string> refused[] = {
      {"D:",
       "D: 的起點（134217728 bytes）不在 PhysicalDrive0 之內（磁碟只有 67108864 "
       "bytes），磁碟區資訊可能已損毀，無法掃描"},
      {"F:",
       "F: 的範圍（起點 1048576 bytes，長度 18446744073709551615 "
       "bytes）超出可定址的範圍，磁碟區資訊可能已損毀，無法掃描"},
  };
  for (const auto& [letter, text] : refused) {
    auto job = start_scan_job(volume_scan(letter, ScanMode::Deep));
    ASSERT_FALSE(job) << letter;
    EXPECT_EQ(fmt_core_error(job.error()), text);
  }

  // C: claims 2 TiB from 1 MiB on a 64 MiB disk: both passes read the 63 MiB that exist, and the end says so.
  auto o = volume_scan("C:", ScanMode::Both);
  o.chunk_size = 16 << 20;
  auto job = start_scan_job(o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  ScanStatus s = wait_for_end(*job);
  ASSERT_EQ(s.phase, ScanPhase::Completed) << s.error.value_or("");
  EXPECT_EQ(s.bytes_total, kDisk - (1 << 20));
  EXPECT_EQ(s.bytes_done, s.bytes_total);
  EXPECT_EQ(s.bad_sectors, 0u);
  EXPECT_EQ(s.current, "掃描完成，找到 " + std::to_string(s.files_found) +
                           " 個檔案，但磁碟區記錄的大小超出磁碟結尾 " +
                           std::to_string(2 * kTiB - (kDisk - (1 << 20))) + " bytes，只掃描到磁碟結尾為止");

  // A disk whose size cannot be learnt cannot show that a volume lies on it.
  write_machine(json::array({{{"image", demo_image()}, {"fail_queries", {"geometry"}}}}),
                json::array({{{"letter", "C"}, {"disk", 0}, {"offset", 1 << 20}, {"length", 1 << 20}}}));
  auto unknown = start_scan_job(volume_scan("C:", ScanMode::Deep));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(fmt_core_error(unknown.error()),
            "無法取得 PhysicalDrive0 的大小，無法確認 C: 位於磁碟之內，無法掃描");
}

TEST_F(ScanFaultTest, DiskOfNoSizeIsRefusedRatherThanReportedComplete) {
  std::ofstream(dir_ / "empty.img").close();
  write_machine(json::array({{{"image", (dir_ / "empty.img").string()}}}));
  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  auto job = start_scan_job(o);
  ASSERT_FALSE(job);
  EXPECT_NE(fmt_core_error(job.error()).find("無法掃描"), std::string::npos);
}

TEST_F(ScanFaultTest, DamagedBootSectorFailsTheQuickScanWithTheParseText) {
  // An NTFS-labelled volume whose boot sector has been damaged after the volume list was read: the scan
  // fails with the text that names the damage, never reads on with a cluster size it cannot have. Its copy
  // in the partition's last sector is damaged alike, or it would stand in.
  const struct {
    const char* what;
    uint64_t at;
    std::vector<char> bytes;
    const char* error;
  } cases[] = {
      {"bytes per sector 0", 11, {0, 0}, "結構解析失敗: Boot Sector 的磁區/叢集參數為 0 — 已損毀"},
      {"sectors per cluster 0", 13, {0}, "結構解析失敗: Boot Sector 的磁區/叢集參數為 0 — 已損毀"},
      {"a cluster of 4 MiB", 13, {'\xF3'}, "結構解析失敗: Boot Sector 的叢集大小參數 0xF3 不合理 — 已損毀"},
      {"a cluster of 2^127 sectors",
       13,
       {'\x81'},
       "結構解析失敗: Boot Sector 的叢集大小參數 0x81 不合理 — 已損毀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path img = dir_ / "broken.img";
    fs::copy_file(test::demo_machine() / "disk0.img", img, fs::copy_options::overwrite_existing);
    {
      std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
      for (const uint64_t boot : {uint64_t{1048576}, uint64_t{1048576} + 126976 * 512 - 512}) {
        f.seekp(static_cast<std::streamoff>(boot + c.at));
        f.write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
      }
    }
    write_machine(json::array({{{"image", img.string()}}}), json::array({{{"letter", "C"},
                                                                          {"disk", 0},
                                                                          {"offset", 1048576},
                                                                          {"length", 60 * 1048576},
                                                                          {"filesystem", "NTFS"}}}));
    auto job = start_scan_job(volume_scan("C:", ScanMode::Quick));
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    ScanStatus s = wait_for_end(*job);
    EXPECT_EQ(s.phase, ScanPhase::Failed);
    EXPECT_EQ(s.error.value_or(""), c.error);
    EXPECT_EQ(s.files_found, 0u);
  }
}

// Reads of the demo disk from 24 MiB on answer only after two minutes, as a failing disk's might: while the
// scan waits for them, with not half of the disk read, every file of the first 24 MiB is in the index and the
// status tells the bytes read, in megabytes; a progress poll answers meanwhile, and a cancel ends the wait.
TEST_F(ScanFaultTest, DeepScanHandsOverTheFilesReadWhileTheRestOfTheDiskIsSlow) {
  constexpr uint64_t kFast = 24u << 20, kDisk = 64u << 20;
  write_machine(json::array({{{"image", demo_image()}}}));
  ScanOptions o;
  o.target = PhysicalTarget{0};
  o.mode = ScanMode::Deep;
  auto sound = start_scan_job(o);
  ASSERT_TRUE(sound) << fmt_core_error(sound.error());
  ASSERT_EQ(wait_for_end(*sound).phase, ScanPhase::Completed);
  std::set<uint64_t> fast_part;
  for (const FileEntry& e : all_entries(*sound->index()))
    if (*e.data_offset + e.size <= kFast) fast_part.insert(*e.data_offset);
  ASSERT_GE(fast_part.size(), 2u);

  write_machine(json::array(
      {{{"image", demo_image()},
        {"faults",
         json::array({{{"lba", kFast / 512}, {"count", (kDisk - kFast) / 512}, {"delay_ms", 120000}}})}}}));
  auto job = start_scan_job(o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  // The deadline is far below the slow reads' delay: only records held back until those reads end miss it.
  ASSERT_TRUE(wait_until([&] {
    return scan_status_snapshot(*job).bytes_done == kFast &&
           index_record_count(*job->index()) >= fast_part.size();
  })) << scan_status_snapshot(*job).current
      << ", " << index_record_count(*job->index()) << " records";
  const ScanStatus s = scan_status_snapshot(*job);
  const std::vector<FileEntry> held = all_entries(*job->index());
  std::set<uint64_t> listed;
  for (const FileEntry& e : held) listed.insert(*e.data_offset);
  EXPECT_TRUE(std::includes(listed.begin(), listed.end(), fast_part.begin(), fast_part.end()));
  EXPECT_EQ(s.phase, ScanPhase::DeepScan);
  EXPECT_EQ(s.percent, 37.5);
  EXPECT_EQ(s.files_found, held.size());
  EXPECT_EQ(s.current, "深層掃描 25.2 / 67.1 MB — 已雕出 " + std::to_string(held.size()) + " 個檔案");

  job->cancel();
  const ScanStatus end = wait_for_end(*job);
  EXPECT_EQ(end.phase, ScanPhase::Cancelled);
  EXPECT_GE(index_record_count(*job->index()), held.size());
}

// The step text of the deep pass counts in the unit of the scanned size: kilobytes, megabytes or gigabytes
// (a disk of 10 MB no longer shows "0.0 / 0.0 GB"). Each disk's last read is slow, so that the text can be
// read while the pass waits for it; the three disks are scanned at once, so that their cancels are waited
// for together.
TEST_F(ScanFaultTest, DeepScanStepTextCountsInTheUnitOfTheDisksSize) {
  struct Case {
    uint64_t bytes, chunk;
    const char* text;  // what the step text shows while the last read is waited for
  };
  const Case cases[] = {
      {512000, 65536, "深層掃描 458.8 / 512.0 KB — 已雕出 0 個檔案"},
      {10000384, 1u << 20, "深層掃描 9.4 / 10.0 MB — 已雕出 0 個檔案"},
      {1u << 30, 16u << 20, "深層掃描 1.1 / 1.1 GB — 已雕出 0 個檔案"},
  };
  const auto last_read = [](const Case& c) { return (c.bytes - 1) / c.chunk * c.chunk; };
  json disks = json::array();
  for (const Case& c : cases) {
    const fs::path image = dir_ / ("zeros" + std::to_string(c.bytes) + ".img");
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, c.bytes);
    disks.push_back(
        {{"image", image.string()},
         {"faults", json::array({{{"lba", last_read(c) / 512}, {"count", 1}, {"delay_ms", 120000}}})}});
  }
  write_machine(disks);
  std::vector<ScanJob> jobs;
  for (uint32_t disk = 0; disk < std::size(cases); ++disk) {
    ScanOptions o;
    o.target = PhysicalTarget{disk};
    o.mode = ScanMode::Deep;
    o.chunk_size = cases[disk].chunk;
    auto job = start_scan_job(o);
    ASSERT_TRUE(job) << fmt_core_error(job.error());
    jobs.push_back(std::move(*job));
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(cases[i].bytes);
    EXPECT_TRUE(wait_until([&] { return scan_status_snapshot(jobs[i]).bytes_done == last_read(cases[i]); }))
        << scan_status_snapshot(jobs[i]).current;
    EXPECT_EQ(scan_status_snapshot(jobs[i]).current, cases[i].text);
  }
  for (ScanJob& job : jobs) job.cancel();
  for (ScanJob& job : jobs) EXPECT_EQ(wait_for_end(job).phase, ScanPhase::Cancelled);
}

}  // namespace
}  // namespace velmora
