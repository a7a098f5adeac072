// Deleted files whose clusters a later file took, on an ntfs-3g volume made for it
// (tests/fixtures/make_reused_ntfs.py): after a quick scan through the window, the row of a file whose space
// was reused in part carries the "已覆寫" badge, its details say how much, and the restore's summary counts
// it among the files another file overwrote, while a deleted file nothing took comes back whole.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "ntfs_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

TEST_F(DemoDesktop, SpaceALaterFileTookShowsInTheRowTheDetailsAndTheRestoreSummary) {
  const auto volume = velmora::test::reused_clusters_volume();
  if (!volume) GTEST_SKIP() << "the reused volume needs root, FUSE, mkntfs and ntfs-3g";
  const json manifest = json::parse(std::ifstream(*volume / "manifest.json"));
  use_volume_image(*volume / "reused.img", "Reused Disk");
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done("E:\\Reused");
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);

  // The first listed deleted file of "Old" that a later file took in part, and one nothing took.
  std::optional<FileEntry> some, none;
  for (const QVariantMap& r : h->rows("file_rows")) {
    const auto e = h->desktop().file_model().file_entry(static_cast<uint64_t>(r.value("id").toInt()));
    ASSERT_TRUE(e);
    if (!e->deleted || e->path.rfind("Old\\", 0) != 0) continue;
    EXPECT_EQ(r.value("reused").toInt(), e->reused_percent) << e->path;
    if (!some && e->reused_percent > 0 && e->reused_percent < 100) some = e;
    if (!none && e->reused_percent == 0) none = e;
  }
  ASSERT_TRUE(some && none) << "the volume shows no file reused in part beside one untouched";

  // The list shows that file alone, so that its row is painted.
  h->set("search_text", QString::fromStdString(some->name));
  h->raise("apply_filters");
  ASSERT_TRUE(h->wait_view());
  ASSERT_EQ(h->rows("file_rows").size(), 1u);
  h->pump(100);
  h->raise("show_file_details", static_cast<int>(some->id));
  const std::string text =
      "磁碟空間已有 " + std::to_string(some->reused_percent) + "% 被其他檔案重新使用，這部分內容已被覆寫";
  EXPECT_EQ(h->text("detail_reused"), text);
  auto* details = h->window()->findChild<QQuickItem*>("detail_reused");
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->isVisible());
  // Rows are items of the list, not children of the window's objects: walk the item tree.
  bool badge = false;
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (item->objectName() == "reused_badge" && item->isVisible()) badge = true;
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(h->window()->contentItem());
  EXPECT_TRUE(badge) << "no row shows the 已覆寫 badge";
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("reused-results.png").string()));
  h->raise("show_file_details", static_cast<int>(none->id));
  EXPECT_EQ(h->text("detail_reused"), "");

  h->raise("toggle_file", static_cast<int>(some->id));
  h->raise("toggle_file", static_cast<int>(none->id));
  h->raise("choose_destination");
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_EQ(
      h->text("restore_summary"),
      "成功 1 · 部分 1 · 失敗 0 · 跳過 0\n1 個檔案的空間已被其他檔案重新使用，內容已被覆寫，無法完整救回");
  const fs::path whole = restore_folder() / "Reused" / "Old" / none->name;
  const auto original = std::find_if(manifest["files"].begin(), manifest["files"].end(),
                                     [&](const json& f) { return f["path"] == none->path; });
  ASSERT_NE(original, manifest["files"].end());
  EXPECT_EQ(sha256_of(velmora::test::file_contents(whole)), (*original)["sha256"].get<std::string>());
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("reused-restored.png").string()));
}

}  // namespace
}  // namespace velmora::desktop::test
