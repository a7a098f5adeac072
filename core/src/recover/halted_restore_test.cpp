// A restore stopped at a chosen point, for a scan of its destination's disk or by the user's cancel, on an
// NTFS volume made by mkntfs and filled through ntfs-3g: nothing is made at the destination after the stop,
// neither a folder nor a file, and the end state says why the job stopped, whichever record it fell on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "disk/physical_disks.h"
#include "mft/ntfs_test_util.h"
#include "mft/ntfs_volume.h"
#include "ntfs_fixture.h"
#include "recover/job_test_util.h"
#include "recover/writing_jobs.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uint64_t kSmall = 20000;
constexpr uint64_t kBig = 3 * kRestorePiece;

// Every entry under `root` by its path below it, with the size of a file and -1 for a folder.
std::map<std::string, int64_t> listing(const fs::path& root) {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    out[fs::relative(e.path(), root).generic_string()] =
        e.is_directory() ? -1 : static_cast<int64_t>(e.file_size());
  return out;
}

class HaltedRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::have_tool("mkntfs")) << "mkntfs is missing";
    // Twenty small files between the ones restored keep their table records apart, so that each is read
    // alone, just before its file is made.
    std::vector<std::pair<std::string, std::string>> files;
    int pads = 0;
    auto pad = [&] {
      for (int i = 0; i < 20; ++i) files.emplace_back("p" + std::to_string(pads++) + ".txt", "pad");
    };
    files.emplace_back("a.bin", test::pseudo_random_bytes(kSmall, 1));
    pad();
    files.emplace_back("sub/deep/b.bin", test::pseudo_random_bytes(kSmall, 2));
    pad();
    files.emplace_back("c.bin", test::pseudo_random_bytes(kSmall, 3));
    pad();
    files.emplace_back("empty.txt", "");
    pad();
    files.emplace_back("big.bin", test::pseudo_random_bytes(kBig, 4));
    image_ = dir_ / "source.img";
    ASSERT_TRUE(test::make_ntfs_image(image_, "HALT", 64, files, dir_ / "fill"));
    sha_before_ = ntfs_test::sha256_hex(test::file_contents(image_));
    use();
    ScanOptions o;
    o.target = VolumeTarget{"C:"};
    found_ = recover_test::scan_to_end(o);
    for (const FileEntry& e : found_.entries) by_name_[e.name] = e;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "empty.txt", "big.bin"})
      ASSERT_TRUE(by_name_.count(name)) << name;
  }

  void TearDown() override {
    // No restore wrote to the disk it read.
    EXPECT_EQ(ntfs_test::sha256_hex(test::file_contents(image_)), sha_before_);
  }

  // Disk 0 is the volume C: whole, E: a folder volume to restore into; every read touching `slow` waits.
  void use(json slow = json::array()) {
    fs::create_directories(dir_ / "e");
    const json machine = {{"disks", {{{"image", image_.string()}, {"model", "Halt Disk"}, {"faults", slow}}}},
                          {"volumes",
                           {{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
                            {{"letter", "E"},
                             {"folder", (dir_ / "e").string()},
                             {"label", "BACKUP"},
                             {"drive_type", "fixed"}}}},
                          {"system", {{"elevated", true}}}};
    std::ofstream(dir_ / "machine.json") << machine.dump();
    scope_.reset();
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }

  // Where on disk 0 a read that waits makes the stop land on `e`: its table record when the stop falls before
  // the file is made, else the sector holding byte `offset` of its data, which lies in one run.
  json slow_place(const FileEntry& e, std::optional<uint64_t> offset) {
    auto disk = open_disk_source(0);
    EXPECT_TRUE(disk);
    if (!disk) return {};
    auto volume = open_ntfs_volume(*disk, 0);
    EXPECT_TRUE(volume);
    if (!volume) return {};
    if (!offset) {
      const auto place = locate_mft_record(*volume, e.mft_record.value());
      EXPECT_TRUE(place && place->allocated);
      return {{"lba", place ? place->disk_offset / 512 : 0}, {"count", volume->record_size / 512}};
    }
    auto record = read_mft_record(*volume, e.mft_record.value());
    EXPECT_TRUE(record && record->has_value() && (*record)->runs.size() == 1u);
    if (!record || !record->has_value() || (*record)->runs.empty()) return {};
    return {{"lba", ((*record)->runs[0].cluster * volume->bytes_per_cluster + *offset) / 512}, {"count", 1}};
  }

  test::TempDir dir_;
  fs::path image_;
  std::string sha_before_;
  std::unique_ptr<test::MachineScope> scope_;
  recover_test::Scanned found_;
  std::map<std::string, FileEntry> by_name_;
};

TEST_F(HaltedRestore, NothingIsMadeAfterTheStopAndTheEndSaysWhy) {
  using Listing = std::map<std::string, int64_t>;
  struct Case {
    const char* what;
    std::vector<std::string> files;         // restored in this order
    std::string at;                         // the file the stop falls on
    bool mid_copy;                          // in the middle of its copy rather than before it is made
    Listing left_for_scan, left_cancelled;  // the destination at the end
    uint64_t done;                          // records with a result
  };
  const int64_t small = kSmall, big = kBig, piece = kRestorePiece;
  const Listing only_a = {{"a.bin", small}};
  // A cancel lets the file in hand finish, and nothing after it begins; the stop for a scan cuts it short.
  const Listing a_and_cut = {{"a.bin", small}, {"big.bin", piece}},
                a_and_whole = {{"a.bin", small}, {"big.bin", big}};
  const std::vector<Case> cases = {
      {"before a file in new folders", {"a.bin", "b.bin", "c.bin"}, "b.bin", false, only_a, only_a, 1},
      {"before an empty last file", {"a.bin", "empty.txt"}, "empty.txt", false, only_a, only_a, 1},
      {"in the middle of a file", {"a.bin", "big.bin", "c.bin"}, "big.bin", true, a_and_cut, a_and_whole, 2},
      {"in the middle of the last file", {"a.bin", "big.bin"}, "big.bin", true, a_and_cut, a_and_whole, 2},
  };
  int n = 0;
  for (const Case& c : cases)
    for (const bool for_scan : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (for_scan ? ", stopped for a scan" : ", cancelled"));
      const std::string folder = "Out" + std::to_string(n++);
      const fs::path out = dir_ / "e" / folder;
      std::vector<FileEntry> records;
      for (const std::string& name : c.files) records.push_back(by_name_.at(name));
      // The read just before the stop's place waits, so that the stop lands there: the table record of a
      // file not yet made, or the second piece of a file whose first piece is written.
      json slow = slow_place(by_name_.at(c.at), c.mid_copy ? std::optional(kRestorePiece) : std::nullopt);
      slow["delay_ms"] = 1500;
      use(json::array({slow}));

      RecoverOptions o;
      o.destination = "E:\\" + folder;
      auto job = start_restore_job(records, found_.source, 0, 0, o);
      ASSERT_TRUE(job) << fmt_core_error(job.error());
      const std::string position =
          " (" + std::to_string(c.done + 1) + "/" + std::to_string(c.files.size()) + ")";
      recover_test::wait_until_finished("the stop's place", std::chrono::seconds(60), [&] {
        const RestoreStatus s = restore_status_snapshot(*job);
        if (s.finished) return true;
        if (!c.mid_copy) return s.current == "還原 " + c.at + position;
        std::error_code ec;
        const uintmax_t size = fs::file_size(out / c.at, ec);
        return !ec && size >= kRestorePiece;
      });
      const Listing before = listing(out);
      if (for_scan)
        cancel_for_scan(*job);
      else
        cancel_restore_job(*job);
      const RestoreStatus s = recover_test::finish_restore(*job);
      const std::vector<RestoreFileResult> results = restore_results_snapshot(*job);

      const Listing after = listing(out);
      EXPECT_EQ(after, for_scan ? c.left_for_scan : c.left_cancelled);
      // Nothing new after the stop; a cancel lets only the file in hand grow.
      if (for_scan) EXPECT_EQ(after, before);
      std::vector<std::string> names_before, names_after;
      for (const auto& [name, size] : before) names_before.push_back(name);
      for (const auto& [name, size] : after) names_after.push_back(name);
      EXPECT_EQ(names_after, names_before);

      EXPECT_EQ(results.size(), c.done);
      if (results.size() != c.done) continue;
      EXPECT_EQ(results[0].status, RestoreOutcome::Ok);
      const std::string done = std::to_string(c.done) + " / " + std::to_string(c.files.size());
      if (for_scan) {
        EXPECT_EQ(s.current, "已停止 — 已完成 " + done);
        EXPECT_TRUE(s.error.has_value());
        if (!s.error) continue;
        EXPECT_EQ(s.error->rfind("還原已停止：目的地 E:\\ 所在的 PhysicalDrive", 0), 0u) << *s.error;
        EXPECT_NE(s.error->find("開始掃描救援，繼續寫入會覆蓋掉要救回的資料。已完成 " + done + "。"),
                  std::string::npos)
            << *s.error;
      } else {
        EXPECT_EQ(s.current, "已取消 — 已完成 " + done);
        EXPECT_FALSE(s.error.has_value());
      }
      if (c.mid_copy) {
        const RestoreFileResult& cut = results.back();
        if (for_scan) {
          EXPECT_EQ(cut.status, RestoreOutcome::Failed);
          EXPECT_EQ(cut.message, "還原在寫入途中停止：目的地所在的磁碟開始掃描救援，只寫入了 " +
                                     std::to_string(kRestorePiece) + " / " + std::to_string(kBig) +
                                     " bytes，檔案不完整");
        } else {
          EXPECT_EQ(cut.status, RestoreOutcome::Ok) << cut.message;
        }
      }
    }
}

}  // namespace
}  // namespace velmora
