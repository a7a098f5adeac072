#include "recover/restore_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "index/query.h"
#include "mft/ntfs_test_util.h"
#include "mft/ntfs_volume.h"
#include "platform/machine.h"
#include "recover/job_test_util.h"
#include "scan/scan_job.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string sha(std::string_view bytes) { return ntfs_test::sha256_hex(bytes); }

std::string host_file(const std::string& windows_path) {
  auto host = platform::host_path_for(windows_path);
  EXPECT_TRUE(host) << windows_path;
  return host ? test::file_contents(*host) : std::string();
}

// A machine of the given disk image with folder volume E: at `out`, and optionally faults and a folder
// volume F: mounted inside E: that stands for the scanned volume (same serial).
fs::path write_machine(const fs::path& dir, const fs::path& image, const fs::path& out,
                       json faults = json::array(), std::optional<uint32_t> nested_serial = std::nullopt,
                       json source_volume = nullptr) {
  fs::create_directories(out);
  json volumes = json::array();
  if (source_volume.is_null()) {
    const json demo = json::parse(test::file_contents(test::demo_machine() / "machine.json"));
    source_volume = demo["volumes"][0];  // C: on the disk
  }
  volumes.push_back(source_volume);
  volumes.push_back(
      {{"letter", "E"}, {"folder", out.string()}, {"label", "BACKUP"}, {"drive_type", "fixed"}});
  if (nested_serial) {
    fs::create_directories(out / "mnt" / "c");
    volumes.push_back(
        {{"letter", "F"}, {"folder", (out / "mnt" / "c").string()}, {"serial", *nested_serial}});
  }
  json machine = {{"disks", {{{"image", image.string()}, {"model", "Test Disk"}, {"faults", faults}}}},
                  {"volumes", volumes}};
  std::ofstream(dir / "machine.json") << machine.dump();
  return dir / "machine.json";
}

struct Scanned {
  std::vector<FileEntry> entries;
  SourceInfo source;
  uint32_t disk = 0;
  uint64_t offset = 0;
};

Scanned scan(ScanMode mode) {
  ScanOptions o;
  o.target = VolumeTarget{"C:"};
  o.mode = mode;
  recover_test::Scanned found = recover_test::scan_to_end(o);
  Scanned s;
  s.entries = std::move(found.entries);
  s.source = std::move(found.source);
  const auto volumes = enumerate_volumes();
  for (const auto& v : *volumes)
    if (v.letter == "C:") {
      s.disk = v.physical_disks.at(0);
      s.offset = v.starting_offset;
    }
  return s;
}

RecoverOptions to(std::string destination, CollisionPolicy policy = CollisionPolicy::Rename) {
  RecoverOptions o;
  o.destination = std::move(destination);
  o.collision = policy;
  return o;
}

using recover_test::finish_restore;

struct Restored {
  RestoreStatus status;
  std::vector<RestoreFileResult> results;
};

Restored restore(const Scanned& s, std::vector<FileEntry> entries, const RecoverOptions& o) {
  auto job = start_restore_job(std::move(entries), s.source, s.disk, s.offset, o);
  EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
  if (!job) return {};
  Restored r;
  r.status = finish_restore(*job);
  r.results = restore_results_snapshot(*job);
  return r;
}

std::string end_text(const RestoreStatus& s) {
  return "還原完成：成功 " + std::to_string(s.ok_count) + "，部分 " + std::to_string(s.partial_count) +
         "，失敗 " + std::to_string(s.failed_count) + "，跳過 " + std::to_string(s.skipped_count) +
         (s.failed_count > 0 ? "（失敗的檔案可能已在所列路徑留下不完整的副本，請勿當作完整檔案使用）" : "");
}

class DemoRestore : public ::testing::Test {
 protected:
  void use(json faults = json::array(), std::optional<uint32_t> nested = std::nullopt) {
    scope_.reset();
    scope_ = std::make_unique<test::MachineScope>(write_machine(
        dir_.path(), test::demo_machine() / "disk0.img", dir_ / "e", std::move(faults), nested));
  }
  void SetUp() override {
    use();
    sha_before_ = sha(test::file_contents(test::demo_machine() / "disk0.img"));
  }
  // No restore, refused or not, wrote to the scanned disk.
  void TearDown() override {
    EXPECT_EQ(sha(test::file_contents(test::demo_machine() / "disk0.img")), sha_before_);
  }
  std::string sha_before_;
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> scope_;
};

TEST_F(DemoRestore, EveryFoundFileComesBackBitForBitUnderItsFolders) {
  const Scanned s = scan(ScanMode::Quick);
  ASSERT_FALSE(s.entries.empty());
  const json contents = json::parse(test::file_contents(test::demo_machine() / "contents.json"));
  std::map<std::string, json> by_path;
  for (const auto& f : contents["files"]) by_path[f["path"].get<std::string>().substr(3)] = f;

  Restored r = restore(s, s.entries, to("E:\\Restore"));
  ASSERT_EQ(r.results.size(), s.entries.size()) << r.status.current << " " << r.status.error.value_or("");
  EXPECT_FALSE(r.status.running);
  EXPECT_EQ(r.status.percent, 100.0);
  EXPECT_EQ(r.status.current, end_text(r.status)) << r.status.error.value_or("");
  EXPECT_EQ(r.status.partial_count, 0u);
  EXPECT_EQ(r.status.skipped_count, 0u);

  std::map<uint64_t, const FileEntry*> entry_of;
  for (const auto& e : s.entries) entry_of[e.id] = &e;
  std::set<std::string> live_restored, deleted_restored;
  uint64_t bytes = 0;
  for (const auto& res : r.results) {
    const FileEntry& e = *entry_of.at(res.id);
    bytes += res.bytes;
    auto it = by_path.find(e.path);
    if (it == by_path.end()) continue;
    ASSERT_EQ(res.status, RestoreOutcome::Ok) << e.path << ": " << res.message;
    EXPECT_EQ(res.message, "已救出 " + std::to_string(e.size) + " bytes");
    EXPECT_EQ(sha(host_file(res.written_path)), it->second["sha256"].get<std::string>()) << e.path;
    (e.deleted ? deleted_restored : live_restored).insert(e.path);
    if (!e.deleted) EXPECT_EQ(res.written_path, "E:\\Restore\\" + e.path);
  }
  EXPECT_EQ(r.status.bytes_written, bytes);
  for (const auto& [path, f] : by_path)
    if (!f["deleted"].get<bool>()) EXPECT_TRUE(live_restored.count(path)) << path;
  EXPECT_FALSE(deleted_restored.empty());
}

// What a restore reads before its first file, on a disk whose every read takes a second: each step and each
// read is told, the bar moves, the elapsed time runs while no file is done, and a stop ends the job after the
// read in flight with nothing restored.
TEST_F(DemoRestore, ItsPreparationIsToldAndAStopEndsIt) {
  const Scanned s = scan(ScanMode::Quick);
  ASSERT_TRUE(std::any_of(s.entries.begin(), s.entries.end(), [](const FileEntry& e) { return e.deleted; }));
  constexpr int kSlowReadMs = 1000;
  use(json::array({{{"lba", 0}, {"count", 1 << 20}, {"delay_ms", kSlowReadMs}}}));
  auto job = start_restore_job(s.entries, s.source, s.disk, s.offset, to("E:\\Slow"));
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  // The reads are counted one by one as they come back, across the steps.
  const std::string second =
      "準備還原（第 2 / 3 步）：讀取來源磁碟區的開機磁區與主檔案表 ($MFT)，已讀取磁碟 ";
  auto reads_in = [&](const RestoreStatus& st) -> std::optional<uint64_t> {
    if (!st.current.starts_with(second)) return std::nullopt;
    return std::stoull(st.current.substr(second.size()));
  };
  RestoreStatus seen;
  recover_test::wait_until_finished("the second step", std::chrono::seconds(60), [&] {
    seen = restore_status_snapshot(*job);
    return reads_in(seen) || seen.finished;
  });
  const std::optional<uint64_t> at_first = reads_in(seen);
  ASSERT_TRUE(at_first) << seen.current;
  recover_test::wait_until_finished("a read of the second step", std::chrono::seconds(60), [&] {
    seen = restore_status_snapshot(*job);
    return reads_in(seen) != at_first || seen.finished;
  });
  EXPECT_EQ(seen.current, second + std::to_string(*at_first + 1) + " 次…");
  EXPECT_EQ(seen.done, 0u);
  EXPECT_GE(seen.elapsed_seconds, 1u);
  EXPECT_FALSE(seen.eta_known);
  // The bitmap is the last step, two thirds through the preparation's share of the bar.
  recover_test::wait_until_finished("the last step", std::chrono::seconds(60), [&] {
    seen = restore_status_snapshot(*job);
    return seen.current.find("（第 3 / 3 步）：讀取叢集使用表 ($Bitmap)") != std::string::npos ||
           seen.finished;
  });
  EXPECT_GT(seen.percent, 0.0);
  EXPECT_LT(seen.percent, 5.0);
  EXPECT_EQ(seen.done, 0u);

  const auto asked = std::chrono::steady_clock::now();
  cancel_restore_job(*job);
  EXPECT_TRUE(restore_status_snapshot(*job).stopping);
  recover_test::wait_until_finished("the stopped restore", std::chrono::seconds(60),
                                    [&] { return restore_status_snapshot(*job).finished; });
  EXPECT_LT(std::chrono::steady_clock::now() - asked,
            std::chrono::milliseconds(kSlowReadMs) + std::chrono::seconds(2));
  const RestoreStatus end = finish_restore(*job);
  EXPECT_EQ(end.current, "已取消 — 已完成 0 / " + std::to_string(s.entries.size()));
  EXPECT_TRUE(end.stopped_short);
  EXPECT_FALSE(end.stopping);
  EXPECT_TRUE(restore_results_snapshot(*job).empty());
}

TEST_F(DemoRestore, CarvedFilesBeginWithTheOriginals) {
  // The originals, restored from the table (checked bit for bit above).
  const Scanned quick = scan(ScanMode::Quick);
  std::vector<FileEntry> wanted;
  for (const auto& e : quick.entries)
    // Files kept inside their table record (the small picture) included: carved from the record, they come
    // back without its update sequence numbers.
    if (e.ext == "jpg" || e.ext == "png" || e.ext == "pdf" || e.ext == "zip") wanted.push_back(e);
  ASSERT_GE(wanted.size(), 6u);
  Restored originals = restore(quick, wanted, to("E:\\Orig"));

  const Scanned s = scan(ScanMode::Deep);
  std::vector<FileEntry> carved;
  for (const auto& e : s.entries)
    if (e.origin == FileOrigin::Carved) carved.push_back(e);
  ASSERT_FALSE(carved.empty());
  Restored r = restore(s, carved, to("E:\\Carved"));
  ASSERT_EQ(r.results.size(), carved.size());
  std::vector<std::string> restored;
  for (const auto& res : r.results) {
    ASSERT_EQ(res.status, RestoreOutcome::Ok) << res.name << ": " << res.message;
    EXPECT_EQ(res.written_path.rfind("E:\\Carved\\$Carved\\", 0), 0u) << res.written_path;
    restored.push_back(host_file(res.written_path));
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    const std::string original = host_file(originals.results.at(i).written_path);
    ASSERT_EQ(original.size(), wanted[i].size);
    bool found = false;
    for (const auto& bytes : restored) {
      // A carved file holds the original from its first byte; the carver's end rule may leave out what
      // follows a format's end marker (the line break after a PDF's %%EOF).
      const size_t common = std::min(bytes.size(), original.size());
      if (common + 2 >= original.size() && bytes.compare(0, common, original, 0, common) == 0) found = true;
    }
    EXPECT_TRUE(found) << wanted[i].path;
  }
}

// The first live, contiguous, non-resident file of at least `min` bytes.
const FileEntry& pick_file(const Scanned& s, uint64_t min) {
  for (const auto& e : s.entries)
    if (!e.deleted && !e.fragmented && e.size >= min && e.data_offset && e.ext == "jpg") return e;
  ADD_FAILURE() << "no file to damage";
  return s.entries.front();
}

TEST_F(DemoRestore, UnreadableSectorsAreZeroFilledCountedAndTheRestIsIntact) {
  const Scanned clean = scan(ScanMode::Quick);
  const FileEntry file = pick_file(clean, 4096);
  const std::string image = test::file_contents(test::demo_machine() / "disk0.img");
  const std::string original = image.substr(*file.data_offset, file.size);

  // Sectors 1 and 2 of the file fail with a CRC error.
  use(json::array({{{"lba", *file.lba + 1}, {"count", 2}, {"code", 23}}}));
  Scanned s = clean;
  FileEntry carved = file;
  carved.origin = FileOrigin::Carved;
  carved.mft_record.reset();
  carved.name = "f0001.jpg";
  carved.directory = "$Carved\\圖片";
  // A carved record that starts inside a sector reads exactly its size from there.
  FileEntry unaligned = carved;
  unaligned.name = "unaligned.bin";
  *unaligned.data_offset += 1000;
  unaligned.size = 3000;
  Restored r = restore(s, {file, carved, unaligned}, to("E:\\Damaged"));
  ASSERT_EQ(r.results.size(), 3u);

  std::string expected = original;
  std::fill(expected.begin() + 512, expected.begin() + 1536, '\0');
  for (int i = 0; i < 2; ++i) {
    const auto& res = r.results[i];
    EXPECT_EQ(res.status, RestoreOutcome::Partial) << res.message;
    EXPECT_EQ(res.zero_filled, 1024u);
    EXPECT_EQ(res.bytes, file.size);
    EXPECT_EQ(res.message,
              "已救出 " + std::to_string(file.size) + " bytes，其中 1024 bytes 因壞軌填 0（內容不完整）");
    EXPECT_EQ(host_file(res.written_path), expected) << res.written_path;
  }
  // 3,000 bytes from byte 1,000 cover sectors 1 to 7 of the file: two of them unreadable.
  EXPECT_EQ(r.results[2].zero_filled, 1024u);
  EXPECT_EQ(host_file(r.results[2].written_path), expected.substr(1000, 3000));
  EXPECT_EQ(r.status.partial_count, 3u);
}

TEST_F(DemoRestore, RecordsThatCannotBeRestoredFailWithTheirReason) {
  const Scanned s = scan(ScanMode::Quick);
  const FileEntry& real = pick_file(s, 1);
  FileEntry no_offset;
  no_offset.origin = FileOrigin::Carved;
  no_offset.name = "a.jpg";
  no_offset.size = 100;
  FileEntry carved_empty = no_offset;
  carved_empty.data_offset = 1048576;
  carved_empty.size = 0;
  FileEntry no_record;
  no_record.name = "b.txt";
  FileEntry beyond = real;
  beyond.mft_record = 99999999;
  FileEntry renamed = real;
  renamed.name = "舊名字.jpg";
  Restored r = restore(s, {no_offset, carved_empty, no_record, beyond, renamed}, to("E:\\Fail"));
  ASSERT_EQ(r.results.size(), 5u);
  const std::vector<std::string> messages = {"缺少資料位移", "內容為空 —— 這筆記錄的資料叢集已被覆寫",
                                             "缺少 MFT 記錄編號", "MFT 記錄 #99999999 已無法解析",
                                             "MFT 記錄 #" + std::to_string(*real.mft_record) +
                                                 " 已被新檔案「" + real.name + "」佔用，原始內容已遺失"};
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(r.results[i].status, RestoreOutcome::Failed);
    EXPECT_EQ(r.results[i].message, messages[i]);
    EXPECT_EQ(r.results[i].bytes, 0u);
  }
  EXPECT_EQ(r.status.failed_count, 5u);
  EXPECT_FALSE(fs::exists(dir_ / "e" / "Fail" / real.directory));

  // Read at the wrong offset there is no volume: table records fail, carved ones still come back.
  Scanned wrong = s;
  wrong.offset = 0;
  FileEntry carved = real;
  carved.origin = FileOrigin::Carved;
  Restored w = restore(wrong, {real, carved}, to("E:\\NoVolume"));
  ASSERT_EQ(w.results.size(), 2u);
  EXPECT_EQ(w.results[0].message, "此檔案來自 $MFT，但 MFT 已無法讀取");
  EXPECT_EQ(w.results[1].status, RestoreOutcome::Ok);

  // A disk that cannot be opened ends the job with its error and no results.
  Scanned gone = s;
  gone.disk = 7;
  Restored g = restore(gone, {real}, to("E:\\Gone"));
  EXPECT_TRUE(g.results.empty());
  EXPECT_TRUE(g.status.finished);
  EXPECT_FALSE(g.status.running);
  EXPECT_EQ(g.status.current, "還原中止");
  EXPECT_TRUE(g.status.error.has_value());
}

// Records that lie side by side in the table are read together; one whose sectors of the table cannot be
// read fails with its own reason, and its neighbours, read alone then, come back as they do on a clean disk.
TEST_F(DemoRestore, AnUnreadableRecordAmongItsNeighboursFailsAloneWithItsReason) {
  const Scanned s = scan(ScanMode::Quick);
  std::vector<FileEntry> table;
  for (const FileEntry& e : s.entries)
    if (e.origin != FileOrigin::Carved && e.mft_record && *e.mft_record >= 24)
      table.push_back(e);  // not $MFT
  std::sort(table.begin(), table.end(),
            [](const FileEntry& a, const FileEntry& b) { return *a.mft_record < *b.mft_record; });
  ASSERT_GE(table.size(), 5u);
  const Restored clean = restore(s, table, to("E:\\Clean"));
  ASSERT_EQ(clean.results.size(), table.size());

  const size_t bad = table.size() / 2;
  uint64_t lba = 0, sectors = 0;
  {
    auto disk = open_disk_source(s.disk);
    ASSERT_TRUE(disk);
    auto volume = open_ntfs_volume(*disk, s.offset);
    ASSERT_TRUE(volume);
    const auto place = locate_mft_record(*volume, *table[bad].mft_record);
    ASSERT_TRUE(place && place->allocated);
    lba = place->disk_offset / 512;
    sectors = volume->record_size / 512;
  }
  use(json::array({{{"lba", lba}, {"count", sectors}, {"code", 23}}}));
  const Restored r = restore(s, table, to("E:\\Damaged"));
  ASSERT_EQ(r.results.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    if (i == bad) {
      EXPECT_EQ(r.results[i].status, RestoreOutcome::Failed);
      EXPECT_EQ(r.results[i].message.rfind("讀取 MFT 記錄失敗: ", 0), 0u) << r.results[i].message;
      continue;
    }
    EXPECT_EQ(r.results[i].status, clean.results[i].status);
    EXPECT_EQ(r.results[i].message, clean.results[i].message);
    if (clean.results[i].status == RestoreOutcome::Ok)
      EXPECT_EQ(sha(host_file(r.results[i].written_path)), sha(host_file(clean.results[i].written_path)));
  }
}

TEST_F(DemoRestore, AFileOfWhichNothingCanBeReadFailsWithTheReadsReason) {
  const Scanned clean = scan(ScanMode::Quick);
  const FileEntry file = pick_file(clean, 4096);
  // The disk has gone away beneath the file's data: every read there says the device is not connected.
  // Its master-file-table record still reads, so both ways of finding the file reach the data.
  use(json::array({{{"lba", *file.lba}, {"count", (file.size + 511) / 512}, {"code", 1167}}}));
  FileEntry carved = file;
  carved.origin = FileOrigin::Carved;
  carved.mft_record.reset();
  carved.name = "gone.jpg";
  // One readable sector is enough for a partial file.
  FileEntry half = carved;
  half.name = "half.jpg";
  *half.data_offset -= 512;
  Restored r = restore(clean, {file, carved, half}, to("E:\\Vanished"));
  ASSERT_EQ(r.results.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const RestoreFileResult& res = r.results[i];
    EXPECT_EQ(res.status, RestoreOutcome::Failed) << res.message;
    EXPECT_EQ(res.message.rfind("讀取失敗，沒有救回任何資料: ", 0), 0u) << res.message;
    EXPECT_NE(res.message.find("1167"), std::string::npos) << res.message;  // the read's own error
    EXPECT_EQ(res.bytes, 0u);
    EXPECT_EQ(res.zero_filled, 0u);
    EXPECT_FALSE(res.written_path.empty());  // the zeros it left are named, so nobody takes them for the file
  }
  EXPECT_EQ(r.results[2].status, RestoreOutcome::Partial) << r.results[2].message;
  EXPECT_EQ(r.results[2].zero_filled, ((file.size + 511) / 512 - 1) * 512);
  EXPECT_EQ(r.status.failed_count, 2u);
  EXPECT_EQ(r.status.current, end_text(r.status));
}

TEST_F(DemoRestore, CollisionPoliciesBetweenTwoRestores) {
  const Scanned s = scan(ScanMode::Quick);
  const FileEntry& e = pick_file(s, 1);
  const std::string base = "E:\\Twice\\" + e.path;
  ASSERT_EQ(restore(s, {e}, to("E:\\Twice")).results.at(0).written_path, base);
  const std::string dot = base.substr(0, base.rfind('.'));
  EXPECT_EQ(restore(s, {e}, to("E:\\Twice")).results.at(0).written_path, dot + " (2).jpg");
  Restored skip = restore(s, {e}, to("E:\\Twice", CollisionPolicy::Skip));
  EXPECT_EQ(skip.results.at(0).status, RestoreOutcome::Skipped);
  EXPECT_EQ(skip.results.at(0).message, "目的地已有同名檔案，依設定跳過");
  EXPECT_EQ(skip.results.at(0).written_path, "");
  EXPECT_EQ(skip.status.skipped_count, 1u);
  std::ofstream(*platform::host_path_for(base), std::ios::trunc) << "stale";
  Restored over = restore(s, {e}, to("E:\\Twice", CollisionPolicy::Overwrite));
  EXPECT_EQ(over.results.at(0).written_path, base);
  EXPECT_EQ(host_file(base).size(), e.size);
}

TEST_F(DemoRestore, SelectionFilterCancelAndRefusedDestination) {
  Scanned s = scan(ScanMode::Quick);
  // Nothing left after the confidence filter: the job still runs and ends at once.
  RecoverOptions picky = to("E:\\Empty");
  picky.min_confidence = 255;
  std::vector<FileEntry> some(s.entries.begin(), s.entries.begin() + 3);
  Restored empty = restore(s, some, picky);
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(empty.status.total, 0u);
  EXPECT_EQ(empty.status.percent, 100.0);
  EXPECT_EQ(empty.status.current, "還原完成：成功 0，部分 0，失敗 0，跳過 0");
  some[1].confidence = 255;
  EXPECT_EQ(restore(s, some, picky).status.total, 1u);

  // A cancel lets the file in hand finish and reports how far the job came.
  std::vector<FileEntry> many;
  for (int i = 0; i < 100; ++i) many.insert(many.end(), s.entries.begin(), s.entries.end());
  auto job = start_restore_job(many, s.source, s.disk, s.offset, to("E:\\Cancel"));
  ASSERT_TRUE(job);
  while (restore_status_snapshot(*job).done < 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
  cancel_restore_job(*job);
  RestoreStatus c = finish_restore(*job);
  const auto results = restore_results_snapshot(*job);
  EXPECT_LT(c.done, many.size());
  EXPECT_EQ(results.size(), c.done);
  EXPECT_EQ(c.current, "已取消 — 已完成 " + std::to_string(c.done) + " / " + std::to_string(many.size()));

  // The scanned volume mounted as a folder of E: is refused before anything is made.
  use(json::array(), s.source.serial);
  auto refused = start_restore_job(s.entries, s.source, s.disk, s.offset, to("E:\\mnt\\c\\Restore"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::UnsafeDestination);
  EXPECT_EQ(
      fmt_core_error(refused.error()).rfind("目的地不安全，操作已阻擋: 目的地 F: 與掃描來源 C: (NTFS ", 0),
      0u)
      << fmt_core_error(refused.error());
  EXPECT_FALSE(fs::exists(dir_ / "e" / "mnt" / "c" / "Restore"));
}

// The NTFS fixture: sparse, empty, fragmented and attribute-list files, and one larger than a restore piece.
TEST(NtfsFixtureRestore, SparseEmptyFragmentedAndLargeFilesAreExact) {
  std::string error;
  auto fx = ntfs_test::ntfs_fixture(error);
  if (!fx) GTEST_SKIP() << error;
  test::TempDir dir;
  test::MachineScope scope(write_machine(
      dir.path(), fx->disk, dir / "e", json::array(), std::nullopt,
      {{"letter", "C"}, {"disk", 0}, {"offset", fx->partition_offset}, {"length", fx->partition_bytes}}));
  const std::string before = sha(test::file_contents(fx->disk));
  const Scanned s = scan(ScanMode::Quick);
  Restored r = restore(s, s.entries, to("E:\\All"));
  EXPECT_EQ(sha(test::file_contents(fx->disk)), before);
  std::map<std::string, const RestoreFileResult*> by_path;
  for (size_t i = 0; i < r.results.size(); ++i)
    if (!s.entries[i].deleted || !by_path.count(s.entries[i].path))
      by_path[s.entries[i].path] = &r.results[i];
  bool large = false;
  for (const auto& m : fx->files) {
    if (m.optional || !m.sha256) continue;
    auto it = by_path.find(m.path);
    if (it == by_path.end() && m.deleted) continue;
    ASSERT_NE(it, by_path.end()) << m.path;
    const RestoreFileResult& res = *it->second;
    ASSERT_EQ(res.status, RestoreOutcome::Ok) << m.path << ": " << res.message;
    EXPECT_EQ(res.zero_filled, 0u) << m.path;
    EXPECT_EQ(res.bytes, m.size) << m.path;
    EXPECT_EQ(sha(host_file(res.written_path)), *m.sha256) << m.path;
    large |= m.size > kRestorePiece;
  }
  EXPECT_TRUE(large) << "no file spans more than one restore piece";
  ASSERT_TRUE(by_path.count("Projects\\empty.dat"));
  EXPECT_EQ(by_path["Projects\\empty.dat"]->message, "已救出 0 bytes");
}

// Files that NTFS keeps compressed come back decompressed, each exactly its original and called whole; one
// whose compressed unit cannot be read comes back partial, that unit's bytes zero-filled and counted, the
// rest exact.
TEST(NtfsCompressedRestore, CompressedFilesComeBackDecompressedAndADamagedUnitIsPartial) {
  std::string error;
  auto fx = ntfs_test::ntfs_compressed_fixture(error);
  if (!fx) GTEST_SKIP() << error;
  test::TempDir dir;
  const json volume = {
      {"letter", "C"}, {"disk", 0}, {"offset", fx->partition_offset}, {"length", fx->partition_bytes}};
  auto machine = std::make_unique<test::MachineScope>(
      write_machine(dir.path(), fx->disk, dir / "e", json::array(), std::nullopt, volume));
  const std::string before = sha(test::file_contents(fx->disk));
  const Scanned s = scan(ScanMode::Quick);
  Restored r = restore(s, s.entries, to("E:\\All"));
  std::map<std::string, const RestoreFileResult*> by_path;
  std::map<std::string, const FileEntry*> entries;
  for (size_t i = 0; i < r.results.size(); ++i) {
    by_path[s.entries[i].path] = &r.results[i];
    entries[s.entries[i].path] = &s.entries[i];
  }
  int compressed = 0;
  for (const auto& m : fx->files) {
    ASSERT_TRUE(by_path.count(m.path)) << m.path;
    const RestoreFileResult& res = *by_path[m.path];
    EXPECT_EQ(entries[m.path]->compressed, m.compressed) << m.path;
    EXPECT_EQ(res.status, RestoreOutcome::Ok) << m.path << ": " << res.message;
    EXPECT_EQ(res.message, "已救出 " + std::to_string(m.size) + " bytes") << m.path;
    EXPECT_EQ(sha(host_file(res.written_path)), *m.sha256) << m.path;
    compressed += m.compressed ? 1 : 0;
  }
  EXPECT_EQ(compressed, 7);

  // One sector of the first compressed unit of the log fails: the unit's 65,536 bytes are lost.
  const FileEntry& log = *entries.at("Packed\\log.txt");
  const std::string clean = host_file(by_path["Packed\\log.txt"]->written_path);
  machine.reset();
  machine = std::make_unique<test::MachineScope>(write_machine(
      dir.path(), fx->disk, dir / "e", json::array({{{"lba", *log.lba + 2}, {"count", 1}, {"code", 23}}}),
      std::nullopt, volume));
  Restored damaged = restore(s, {log}, to("E:\\Damaged"));
  ASSERT_EQ(damaged.results.size(), 1u);
  const RestoreFileResult& res = damaged.results[0];
  EXPECT_EQ(res.status, RestoreOutcome::Partial) << res.message;
  EXPECT_EQ(res.zero_filled, 65536u);
  EXPECT_EQ(res.bytes, log.size);
  EXPECT_EQ(res.message,
            "已救出 " + std::to_string(log.size) + " bytes，其中 65536 bytes 因壞軌填 0（內容不完整）");
  std::string expected = clean;
  std::fill_n(expected.begin(), 65536, '\0');
  EXPECT_TRUE(host_file(res.written_path) == expected);
  EXPECT_EQ(damaged.status.partial_count, 1u);
  EXPECT_EQ(sha(test::file_contents(fx->disk)), before);
}

}  // namespace
}  // namespace velmora
