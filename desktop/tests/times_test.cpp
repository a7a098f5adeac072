// Files of an ntfs-3g volume given times of their own in 2023 and 2024 (tests/fixtures/make_times_ntfs.py),
// live and deleted, in folders: scanned and restored through the window, every restored file and every folder
// made for them has the modification and access times that istat reads of its record's standard information.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "ntfs_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

TEST_F(DemoDesktop, RestoredFilesAndTheirFoldersKeepTheTimesOfTheirRecords) {
  const auto volume = velmora::test::times_volume();
  if (!volume || !velmora::test::istat_and_fls_present())
    GTEST_SKIP() << "the times volume needs root, FUSE, mkntfs, ntfs-3g and The Sleuth Kit";
  const fs::path image = *volume / "times.img";
  const json manifest = json::parse(std::ifstream(*volume / "manifest.json"));
  use_volume_image(image, "Times Disk");
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done("E:\\Times");
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);

  std::set<std::string> wanted;
  for (const json& f : manifest["files"]) wanted.insert(f["path"].get<std::string>());
  size_t picked = 0;
  for (const QVariantMap& r : h->rows("file_rows")) {
    const auto e = h->desktop().file_model().file_entry(static_cast<uint64_t>(r.value("id").toInt()));
    ASSERT_TRUE(e);
    if (!wanted.contains(e->path)) continue;
    h->raise("toggle_file", static_cast<int>(e->id));
    ++picked;
  }
  ASSERT_EQ(picked, wanted.size()) << "the list shows every file, live and deleted";
  h->raise("choose_destination");
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_EQ(
      h->text("restore_summary").rfind("成功 " + std::to_string(wanted.size()) + " · 部分 0 · 失敗 0", 0), 0u)
      << h->text("restore_summary");
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("times-restored.png").string()));

  const std::map<std::string, uint64_t> records = velmora::test::fls_records(image);
  std::vector<std::pair<std::string, bool>> seen;  // path, deleted
  for (const json& f : manifest["files"]) seen.emplace_back(f["path"], f["deleted"]);
  for (const json& f : manifest["folders"]) seen.emplace_back(f["path"], f["deleted"]);
  for (const auto& [rel, deleted] : seen) {
    SCOPED_TRACE(rel + (deleted ? " (deleted)" : ""));
    std::string host = rel;
    std::replace(host.begin(), host.end(), '\\', '/');
    struct stat st;
    ASSERT_EQ(::lstat((restore_folder() / "Times" / host).c_str(), &st), 0);
    ASSERT_TRUE(records.contains(rel));
    const auto truth = velmora::test::istat_standard_times(image, records.at(rel));
    ASSERT_TRUE(truth);
    EXPECT_EQ(st.st_mtime, truth->modified);
    EXPECT_EQ(st.st_atime, truth->accessed);
  }
}

}  // namespace
}  // namespace velmora::desktop::test
