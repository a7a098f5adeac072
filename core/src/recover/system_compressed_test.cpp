// System-compressed files (Windows' WOF: the bytes compressed in the stream "WofCompressedData", the unnamed
// stream sparse) on an ntfs-3g volume whose records hold what Windows writes
// (tests/fixtures/make_wof_ntfs.py): under each of the four algorithms, over text, a program and bytes that
// do not shrink, one deleted, one damaged and one cut short. Each is listed rated by its compressed stream,
// restored and shown in the hex view equal to its bytes; a chunk that does not decode or is gone is zeros and
// the file partial with why.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mft/ntfs_test_util.h"
#include "ntfs/wof.h"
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

class SystemCompressed : public ::testing::Test {
 protected:
  void SetUp() override {
    volume_ = test::wof_volume();
    if (!volume_) GTEST_SKIP() << "the volume needs root, FUSE, mkntfs, ntfs-3g and wimlib";
    made_ = json::parse(test::file_contents(*volume_ / "manifest.json"));
    scope_.emplace(recover_test::whole_disk_machine(dir_.path(), *volume_ / "wof.img", "Compact Disk"));
    ScanOptions o;
    o.target = VolumeTarget{"C:"};
    scanned_ = recover_test::scan_to_end(o);
    for (const FileEntry& e : scanned_.entries) by_path_[e.path] = e;
  }

  std::string expected(const json& f) const {
    return test::file_contents(*volume_ / f["expected"].get<std::string>());
  }
  bool supported(const json& f) const { return wof_algorithm_supported(f["algorithm"].get<uint32_t>()); }

  std::optional<fs::path> volume_;
  json made_;
  test::TempDir dir_;
  std::optional<test::MachineScope> scope_;
  Scanned scanned_;
  std::map<std::string, FileEntry> by_path_;
};

TEST_F(SystemCompressed, ListedRatedByTheCompressedStreamRestoredAndShownEqualToTheirBytes) {
  std::vector<FileEntry> entries;
  std::map<uint64_t, json> made_of;
  for (const json& f : made_["files"]) {
    const std::string path = f["path"];
    SCOPED_TRACE(path);
    auto it = by_path_.find(path);
    ASSERT_NE(it, by_path_.end()) << "not listed";
    const FileEntry& e = it->second;
    EXPECT_EQ(e.data_place, DataPlace::SystemCompressed);
    EXPECT_EQ(e.size, f["size"].get<uint64_t>());
    EXPECT_EQ(e.deleted, f["deleted"].get<bool>());
    EXPECT_EQ(e.elsewhere_percent, 0);
    // Its compressed stream's clusters are all its own: rated as any file whose clusters are.
    EXPECT_GE(e.confidence, e.deleted ? 85 - 15 : 85);
    if (f["stream_size"].get<uint64_t>() > 700) EXPECT_TRUE(e.data_offset);
    entries.push_back(e);
    made_of[e.id] = f;

    // The hex view shows the file's own leading bytes, decoded.
    if (!supported(f) || !f["bad_chunks"].empty()) continue;
    auto shown = preview_file(e, 0, 0);
    if (!e.data_offset) continue;  // a stream kept in the record has no place to show
    ASSERT_TRUE(shown) << fmt_core_error(shown.error());
    const std::string want = expected(f).substr(0, kPreviewBytes);
    ASSERT_EQ(shown->bytes_read, want.size());
    std::string got;
    for (const HexRow& row : shown->rows)
      for (size_t i = 0; i < row.hex.size(); i += 3)
        got += static_cast<char>(std::stoi(row.hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(got, want);
    EXPECT_NE(shown->verdict.find(kSystemCompressedReason), std::string::npos) << shown->verdict;
  }

  RecoverOptions o;
  o.destination = "E:\\Out";
  auto job = start_restore_job(entries, scanned_.source, 0, 0, o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  recover_test::finish_restore(*job, std::chrono::seconds(120));
  const auto results = restore_results_snapshot(*job);
  ASSERT_EQ(results.size(), entries.size());
  for (const RestoreFileResult& r : results) {
    const json& f = made_of[r.id];
    SCOPED_TRACE(f["path"].get<std::string>());
    if (!supported(f)) {
      EXPECT_EQ(r.status, RestoreOutcome::Failed);
      EXPECT_NE(r.message.find("此版本無法解壓"), std::string::npos) << r.message;
      continue;
    }
    auto host = platform::host_path_for(r.written_path);
    ASSERT_TRUE(host);
    const std::string got = test::file_contents(*host);
    const std::string want = expected(f);
    ASSERT_EQ(got.size(), want.size()) << r.message;
    if (f["bad_chunks"].empty()) {
      EXPECT_EQ(r.status, RestoreOutcome::Ok) << r.message;
      EXPECT_EQ(got, want);
      continue;
    }
    // Each chunk that decodes is the file's; each that does not is zeros, counted, and the file partial.
    EXPECT_EQ(r.status, RestoreOutcome::Partial) << r.message;
    const uint64_t chunk = f["chunk_size"];
    uint64_t lost = 0;
    for (uint64_t i = 0; i * chunk < want.size(); ++i) {
      const bool bad = std::find(f["bad_chunks"].begin(), f["bad_chunks"].end(), i) != f["bad_chunks"].end();
      const std::string part = want.substr(i * chunk, chunk);
      if (bad) lost += part.size();
      EXPECT_EQ(got.substr(i * chunk, chunk), bad ? std::string(part.size(), '\0') : part) << "chunk " << i;
    }
    EXPECT_EQ(r.zero_filled, lost);
    EXPECT_NE(r.message.find("bytes 所在的系統壓縮區塊無法解壓，填 0（內容不完整）"), std::string::npos)
        << r.message;
  }
}

// The clusters of a record's stream "WofCompressedData", as istat lists them.
std::vector<uint64_t> istat_wof_clusters(const fs::path& image, uint64_t record) {
  const std::string out =
      test::run_output("istat " + test::shell_quote(image.string()) + " " + std::to_string(record)).out;
  std::vector<uint64_t> clusters;
  const size_t at = out.find("Name: WofCompressedData");
  if (at == std::string::npos) return clusters;
  std::istringstream list(out.substr(out.find('\n', at) + 1));
  for (uint64_t c; list >> c;) clusters.push_back(c);
  return clusters;
}

TEST_F(SystemCompressed, AFileNoChunkOfWhichDecodesFailsWithTheReason) {
  if (!test::run_quiet("command -v istat")) GTEST_SKIP() << "needs The Sleuth Kit";
  const json* text = nullptr;
  for (const json& f : made_["files"])
    if (f["path"] == "xpress4k\\text.txt") text = &f;
  ASSERT_TRUE(text);
  if (!supported(*text)) GTEST_SKIP() << "this build decodes no XPRESS";
  const FileEntry& e = by_path_.at("xpress4k\\text.txt");
  // A copy of the volume whose every chunk of the file, past the chunk table, holds a code that cannot be.
  const fs::path image = dir_.path() / "damaged.img";
  fs::copy_file(*volume_ / "wof.img", image);
  const std::vector<uint64_t> clusters = istat_wof_clusters(image, *e.mft_record);
  ASSERT_FALSE(clusters.empty());
  const uint64_t table = 4 * (text->at("chunks").get<uint64_t>() - 1);
  const uint64_t stream = text->at("stream_size");
  {
    std::fstream disk(image, std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t at = table; at < stream; ++at) {
      disk.seekp(static_cast<std::streamoff>(clusters[at / 4096] * 4096 + at % 4096));
      disk.put('\x11');
    }
  }
  test::TempDir other;
  test::MachineScope damaged(recover_test::whole_disk_machine(other.path(), image, "Compact Disk"));
  ScanOptions scan;
  scan.target = VolumeTarget{"C:"};
  const Scanned s = recover_test::scan_to_end(scan);
  const auto it = std::find_if(s.entries.begin(), s.entries.end(),
                               [](const FileEntry& f) { return f.path == "xpress4k\\text.txt"; });
  ASSERT_NE(it, s.entries.end());
  RecoverOptions o;
  o.destination = "E:\\Damaged";
  auto job = start_restore_job({*it}, s.source, 0, 0, o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  recover_test::finish_restore(*job, std::chrono::seconds(60));
  const auto results = restore_results_snapshot(*job);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, RestoreOutcome::Failed);
  EXPECT_EQ(results[0].bytes, 0u);
  EXPECT_EQ(results[0].message.rfind("系統壓縮檔沒有任何區塊能解壓，沒有救回任何資料: 結構解析失敗: ", 0), 0u)
      << results[0].message;
}

}  // namespace
}  // namespace velmora
