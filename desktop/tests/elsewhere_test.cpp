// Files whose bytes are not all on the disk, on an ntfs-3g volume made for it
// (tests/fixtures/make_elsewhere_ntfs.py): after a quick scan through the window, the details of a cloud
// placeholder say where its contents are, the hex view says it has nothing to show, and the restore's summary
// counts the online-only and the partly downloaded file among those not wholly on this disk.
#include <gtest/gtest.h>

#include <QQuickItem>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "ntfs_fixture.h"

namespace velmora::desktop::test {
namespace {

TEST_F(DemoDesktop, ACloudFileSaysWhereItsContentsAreInTheDetailsTheHexViewAndTheRestoreSummary) {
  const auto volume = velmora::test::elsewhere_volume();
  if (!volume) GTEST_SKIP() << "the volume needs root, FUSE, mkntfs and ntfs-3g";
  use_volume_image(*volume / "elsewhere.img", "Cloud Disk");
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done("E:\\Cloud");
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);

  std::optional<FileEntry> online, partial;
  for (const QVariantMap& r : h->rows("file_rows")) {
    const auto e = h->desktop().file_model().file_entry(static_cast<uint64_t>(r.value("id").toInt()));
    ASSERT_TRUE(e);
    if (e->path == "Cloud\\online.docx") online = e;
    if (e->path == "Cloud\\partial.bin") partial = e;
  }
  ASSERT_TRUE(online && partial) << "the cloud files are not listed";

  h->raise("show_file_details", static_cast<int>(online->id));
  EXPECT_EQ(h->text("detail_elsewhere"), "內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置）");
  EXPECT_EQ(h->text("detail_location"), "不在此磁碟上");
  auto* details = h->window()->findChild<QQuickItem*>("detail_elsewhere");
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->isVisible());
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("elsewhere-details.png").string()));
  h->raise("show_hex", static_cast<int>(online->id));
  const auto lines = h->column("hex_lines", "display");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置），無法檢視");
  h->raise("close_panel");
  h->raise("show_file_details", static_cast<int>(partial->id));
  EXPECT_EQ(h->text("detail_elsewhere"), "內容有 90% 儲存在雲端、不在此磁碟上");

  h->raise("toggle_file", static_cast<int>(online->id));
  h->raise("toggle_file", static_cast<int>(partial->id));
  h->raise("choose_destination");
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_EQ(h->text("restore_summary"),
            "成功 0 · 部分 1 · 失敗 1 · 跳過 0\n2 "
            "個檔案的內容有部分或全部不在此磁碟上（例如只存在雲端），無法完整救回");
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("elsewhere-restored.png").string()));
}

}  // namespace
}  // namespace velmora::desktop::test
