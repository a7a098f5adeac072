// Files whose bytes are not (or not all) on the disk, on an ntfs-3g volume whose records hold what Windows
// writes (tests/fixtures/make_elsewhere_ntfs.py): cloud placeholders, a deduplicated file, one moved by
// hierarchical storage, one with an unknown reparse point. Bytes that are not here are never given as the
// file's own: the listing rates only what is here, the restore fails or is partial with the count, the hex
// view says so. A sparse file of its own and a cloud file downloaded whole come back equal and ok.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "mft/ntfs_test_util.h"
#include "ntfs_fixture.h"
#include "platform/machine.h"
#include "preview/preview.h"
#include "recover/job_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using recover_test::Scanned;

struct Made {
  std::string path;
  uint64_t size = 0;
  uint64_t here = 0;
  bool deleted = false;
  bool has_tag = false;
  std::string sha256;
};

std::map<std::string, Made> manifest(const fs::path& volume) {
  std::map<std::string, Made> out;
  const json made = json::parse(test::file_contents(volume / "manifest.json"));
  for (const json& f : made["files"]) {
    const auto path = f["path"].get<std::string>();
    out[path] = {path,
                 f["size"].get<uint64_t>(),
                 f["here"].get<uint64_t>(),
                 f["deleted"].get<bool>(),
                 !f["tag"].is_null(),
                 f["sha256"].get<std::string>()};
  }
  return out;
}

class DataElsewhere : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = test::elsewhere_volume();
    if (!volume_) GTEST_SKIP() << "the volume needs root, FUSE, mkntfs and ntfs-3g";
    made_ = manifest(*volume_);
    scope_.emplace(recover_test::whole_disk_machine(dir_.path(), *volume_ / "elsewhere.img", "Cloud Disk"));
    ScanOptions o;
    o.target = VolumeTarget{"C:"};
    scanned_ = recover_test::scan_to_end(o);
    for (const FileEntry& e : scanned_.entries) by_path_[e.path] = e;
  }

  const FileEntry& entry(const std::string& path) {
    static const FileEntry none;
    auto it = by_path_.find(path);
    EXPECT_NE(it, by_path_.end()) << path << " is not listed";
    return it == by_path_.end() ? none : it->second;
  }

  std::vector<RestoreFileResult> restore(std::vector<FileEntry> entries) {
    RecoverOptions o;
    o.destination = "E:\\Out";
    auto job = start_restore_job(std::move(entries), scanned_.source, 0, 0, o);
    EXPECT_TRUE(job) << (job ? "" : fmt_core_error(job.error()));
    if (!job) return {};
    recover_test::finish_restore(*job, std::chrono::seconds(120));
    return restore_results_snapshot(*job);
  }

  std::optional<fs::path> volume_;
  std::map<std::string, Made> made_;
  test::TempDir dir_;
  std::optional<test::MachineScope> scope_;
  Scanned scanned_;
  std::map<std::string, FileEntry> by_path_;
};

std::string written(const RestoreFileResult& r) {
  auto host = platform::host_path_for(r.written_path);
  return host ? test::file_contents(*host) : std::string();
}

TEST_F(DataElsewhere, ListedWithWhereTheirBytesAreAndRatedOnlyByTheBytesThatAreHere) {
  struct Case {
    const char* path;
    DataPlace place;
    uint8_t elsewhere_percent;
    int max_confidence;  // what the bytes here earn at most
  };
  const Case cases[] = {
      {"Cloud\\online.docx", DataPlace::Cloud, 100, 0},
      {"Cloud\\gone.pdf", DataPlace::Cloud, 100, 0},
      // 180,000 of 200,000 bytes are in the cloud.
      {"Cloud\\partial.bin", DataPlace::Cloud, 90, 10},
      {"Cloud\\full.txt", DataPlace::Cloud, 0, 100},
      {"Dedup\\shared.vhd", DataPlace::Deduplicated, 100, 0},
      {"Hsm\\archived.dat", DataPlace::Hsm, 100, 0},
      {"Odd\\unknown.bin", DataPlace::Elsewhere, 100, 0},
      {"Vm\\disk.vhdx", DataPlace::Here, 0, 100},
      {"Links\\link.dat", DataPlace::Here, 0, 100},
      {"plain.txt", DataPlace::Here, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileEntry& e = entry(c.path);
    EXPECT_EQ(e.data_place, c.place);
    EXPECT_EQ(e.elsewhere_percent, c.elsewhere_percent);
    EXPECT_LE(e.confidence, c.max_confidence);
    EXPECT_EQ(e.size, made_[c.path].size);
    EXPECT_EQ(e.deleted, made_[c.path].deleted);
  }
  // Every byte here: rated as any file.
  EXPECT_EQ(entry("Cloud\\full.txt").confidence, 100);
  EXPECT_EQ(entry("Vm\\disk.vhdx").confidence, 100);
  // (The entries come from the index: it keeps where the bytes are.)
}

TEST_F(DataElsewhere, RestoredFailedOrPartialWithWhereTheMissingBytesAreNeverOkOverZeros) {
  std::vector<FileEntry> all;
  for (const auto& [path, m] : made_) all.push_back(entry(path));
  const std::vector<RestoreFileResult> results = restore(all);
  ASSERT_EQ(results.size(), all.size());
  std::map<std::string, RestoreFileResult> by_name;
  for (const RestoreFileResult& r : results) by_name[r.name] = r;

  struct Case {
    const char* name;
    RestoreOutcome outcome;
    const char* message_part;
  };
  const Case cases[] = {
      {"online.docx", RestoreOutcome::Failed, "此檔案的內容儲存在雲端，不在此磁碟上"},
      {"gone.pdf", RestoreOutcome::Failed, "此檔案的內容儲存在雲端，不在此磁碟上"},
      {"partial.bin", RestoreOutcome::Partial,
       "其中 180000 bytes 儲存在雲端、不在此磁碟上，填 0（內容不完整）"},
      {"full.txt", RestoreOutcome::Ok, "已救出 30000 bytes"},
      {"shared.vhd", RestoreOutcome::Failed, "重複資料刪除"},
      {"archived.dat", RestoreOutcome::Failed, "階層式儲存"},
      {"unknown.bin", RestoreOutcome::Failed, "（標記 0x80000099）表示內容存放在其他位置"},
      {"disk.vhdx", RestoreOutcome::Ok, "已救出 1048576 bytes"},
      {"link.dat", RestoreOutcome::Ok, "已救出 40960 bytes"},
      {"plain.txt", RestoreOutcome::Ok, "已救出 12345 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(by_name.count(c.name));
    const RestoreFileResult& r = by_name[c.name];
    EXPECT_EQ(r.status, c.outcome) << r.message;
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << r.message;
    if (c.outcome == RestoreOutcome::Failed) EXPECT_EQ(r.bytes, 0u);
  }
  // What is here comes back as it was, the rest as counted zeros.
  const RestoreFileResult& partial = by_name["partial.bin"];
  EXPECT_EQ(partial.bytes, 200'000u);
  EXPECT_EQ(partial.zero_filled, 180'000u);
  const std::string bytes = written(partial);
  ASSERT_EQ(bytes.size(), 200'000u);
  EXPECT_EQ(ntfs_test::sha256_hex(bytes.substr(0, 20'000)), made_["Cloud\\partial.bin"].sha256);
  for (const char* path : {"Cloud\\full.txt", "Vm\\disk.vhdx", "Links\\link.dat", "plain.txt"}) {
    const std::string name = fs::path(std::string(path).substr(std::string(path).rfind('\\') + 1)).string();
    EXPECT_EQ(ntfs_test::sha256_hex(written(by_name[name])), made_[path].sha256) << path;
  }
}

TEST_F(DataElsewhere, TheHexViewSaysTheContentsAreNotOnThisDisk) {
  // Nothing here: nothing to show, and why.
  for (const char* path : {"Cloud\\online.docx", "Dedup\\shared.vhd"}) {
    auto p = preview_file(entry(path), 0, 0);
    ASSERT_FALSE(p) << path;
    EXPECT_NE(fmt_core_error(p.error()).find("不在此"), std::string::npos) << fmt_core_error(p.error());
  }
  auto p = preview_file(entry("Cloud\\online.docx"), 0, 0);
  ASSERT_FALSE(p);
  EXPECT_EQ(fmt_core_error(p.error()),
            "內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置），無法檢視");
  // The downloaded beginning is shown, and the verdict tells of the rest.
  const FileEntry& partial = entry("Cloud\\partial.bin");
  auto shown = preview_file(partial, 0, 0);
  ASSERT_TRUE(shown) << fmt_core_error(shown.error());
  EXPECT_EQ(shown->bytes_read, kPreviewBytes);
  EXPECT_NE(shown->verdict.find("內容有 90% 儲存在雲端、不在此磁碟上"), std::string::npos) << shown->verdict;
  EXPECT_LE(shown->repairability, partial.confidence);
  // A sparse file of its own shows its bytes as any file.
  auto vm = preview_file(entry("Vm\\disk.vhdx"), 0, 0);
  ASSERT_TRUE(vm) << fmt_core_error(vm.error());
  EXPECT_EQ(vm->verdict.find("不在此磁碟"), std::string::npos) << vm->verdict;
}

}  // namespace
}  // namespace velmora
