// System-compressed files (Windows' WOF: the bytes compressed in the stream "WofCompressedData", the unnamed
// stream sparse) on an ntfs-3g volume whose records hold what Windows writes
// (tests/fixtures/make_wof_ntfs.py): under each of the four algorithms, over text, a program and bytes that
// do not shrink, one deleted, one damaged and one cut short. Each is listed rated by its compressed stream,
// restored and shown in the hex view equal to its bytes; a chunk that does not decode or is gone is zeros and
// the file partial with why.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace velmora
