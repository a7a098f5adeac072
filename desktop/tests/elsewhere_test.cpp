// Files whose bytes are not all on the disk, on an ntfs-3g volume made for it
// (tests/fixtures/make_elsewhere_ntfs.py): after a quick scan through the window, the details of a cloud
// file downloaded in part say how much of it is in the cloud, so does the hex view's verdict, and the
// restore's summary counts it among the files not wholly on this disk; an online-only one is not offered for
// restore.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <map>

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

  std::map<std::string, FileEntry> listed;
  for (const QVariantMap& r : h->rows("file_rows")) {
    const auto e = h->desktop().file_model().file_entry(static_cast<uint64_t>(r.value("id").toInt()));
    ASSERT_TRUE(e);
    listed[e->path] = *e;
  }
  // Nothing of an online-only file is here: it is no restorable file, which the list shows.
  EXPECT_FALSE(listed.count("Cloud\\online.docx"));
  ASSERT_TRUE(listed.count("Cloud\\partial.bin") && listed.count("Cloud\\full.txt"));
  const FileEntry& partial = listed["Cloud\\partial.bin"];
  const FileEntry& full = listed["Cloud\\full.txt"];

  h->raise("show_file_details", static_cast<int>(partial.id));
  EXPECT_EQ(h->text("detail_elsewhere"), "內容有 90% 儲存在雲端、不在此磁碟上");
  auto* details = h->window()->findChild<QQuickItem*>("detail_elsewhere");
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->isVisible());
  h->pump(100);
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("elsewhere-details.png").string()));
  h->raise("show_hex", static_cast<int>(partial.id));
  EXPECT_NE(h->text("hex_verdict").find("內容有 90% 儲存在雲端、不在此磁碟上"), std::string::npos)
      << h->text("hex_verdict");
  h->pump(100);
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("elsewhere-hex.png").string()));
  h->raise("close_panel");
  h->raise("show_file_details", static_cast<int>(full.id));
  EXPECT_EQ(h->text("detail_elsewhere"), "");

  h->raise("toggle_file", static_cast<int>(partial.id));
  h->raise("toggle_file", static_cast<int>(full.id));
  h->raise("choose_destination");
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_EQ(h->text("restore_summary"),
            "成功 1 · 部分 1 · 失敗 0 · 跳過 0\n1 "
            "個檔案的內容有部分或全部不在此磁碟上（例如只存在雲端），無法完整救回");
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("elsewhere-restored.png").string()));
}

}  // namespace
}  // namespace velmora::desktop::test
