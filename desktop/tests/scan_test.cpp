// Start-up of the desktop behind the real window, the source list, and scans started, paused, stopped and
// followed by the progress poll, on the demo machine.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QSignalSpy>
#include <fstream>
#include <regex>
#include <set>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "formats.h"
#include "list_models.h"
#include "util/utf.h"

namespace velmora::desktop::test {
namespace {

TEST_F(DemoDesktop, StartUpGivesTheWindowItsFirstValuesAndLists) {
  auto h = start();
  EXPECT_EQ(h->text("version_text"), "v1.0.0");
  EXPECT_EQ(h->column("type_filter_labels", "display"),
            (std::vector<std::string>{"全部類型", "圖片", "文件", "影片", "音訊", "壓縮檔", "資料庫", "程式",
                                      "其他"}));
  EXPECT_EQ(h->text("admin_notice"), "掃描、S.M.A.R.T. 與磁碟映像都需要直接存取實體磁碟。");
  EXPECT_TRUE(h->flag("is_admin"));
  EXPECT_EQ(h->prop("file_rows").value<QObject*>(), &h->desktop().file_model());
  EXPECT_EQ(h->integer("detail_file_id"), -1);
  EXPECT_EQ(h->text("dest_path"), "尚未選擇");
  EXPECT_EQ(h->integer("scan_mode"), 2);

  // The volume on the disk, then the disk; the folder volume E: lies on no disk and is no source.
  const auto rows = h->rows("source_rows");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].value("id").toString(), "volume:C:");
  EXPECT_EQ(rows[0].value("title").toString(), "DEMO (C:)");
  EXPECT_EQ(rows[0].value("badge").toString(), "HDD");
  EXPECT_FALSE(rows[0].value("is_disk").toBool());
  EXPECT_EQ(rows[1].value("id").toString(), "physical:0");
  EXPECT_EQ(rows[1].value("title").toString(), "PhysicalDrive0 — 整碟");
  EXPECT_EQ(rows[1].value("subtitle").toString(), "Velmora Demo Disk · SATA · 64.0 MB · 僅能深層掃描");
  EXPECT_TRUE(rows[1].value("is_disk").toBool());
  // Elevated: the health report is read, and the volume shows its disk's.
  const int level = rows[1].value("health_level").toInt();
  EXPECT_LT(level, 3);
  EXPECT_EQ(rows[0].value("health_level").toInt(), level);
  EXPECT_FALSE(rows[1].value("health_text").toString().isEmpty());

  // Right after start-up the view lists restorable records only, best first, and nothing is held.
  h->desktop().state().with([](DesktopFields& f) {
    EXPECT_EQ(f.view_query.sortBy, "confidence");
    EXPECT_TRUE(f.view_query.sortDesc);
    EXPECT_TRUE(f.view_query.restorableOnly);
    EXPECT_FALSE(f.scan_job || f.scan_source || f.restore_job || f.destination);
  });

  // Outside the rescue environment: no clock, and the rescue tools have no handler.
  EXPECT_FALSE(h->flag("rescue_environment"));
  EXPECT_EQ(h->text("clock_text"), "");
  h->raise("launch_tool", QStringLiteral("cmd"));
  h->raise("power", true);
  h->pump(300);
  EXPECT_TRUE(h->take_toasts().empty());
  // A poll with neither a scan nor a restore changes nothing.
  EXPECT_EQ(h->text("scan_phase"), "");
  EXPECT_FALSE(h->flag("restoring"));
}

TEST_F(DemoDesktop, WithoutRightsNoHealthIsReadAndNoScanStarts) {
  machine_["system"]["elevated"] = false;
  use_machine();
  auto h = start();
  EXPECT_FALSE(h->flag("is_admin"));
  for (const QVariantMap& r : h->rows("source_rows")) {
    EXPECT_EQ(r.value("health_text").toString(), "");
    EXPECT_EQ(r.value("health_level").toInt(), 3);
  }
  h->raise("select_source", QStringLiteral("volume:C:"));
  h->raise("begin_scan");
  EXPECT_EQ(h->take_toasts(), (std::vector<std::pair<std::string, int>>{
                                  {"掃描需要管理員權限，請先點上方的「以管理員身分重新啟動」。", 2}}));
  EXPECT_EQ(h->integer("current_page"), 0);

  // A declined elevation prompt keeps the program running and says why.
  machine_["system"]["relaunch"] = "cancel";
  use_machine();
  int quits = 0;
  DesktopHooks hooks;
  hooks.quit = [&] { ++quits; };
  auto h2 = start(false, hooks);
  h2->raise("relaunch_as_admin");
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(h2->take_toasts(), (std::vector<std::pair<std::string, int>>{{"使用者取消了權限提升請求", 3}}));
  machine_["system"]["relaunch"] = "ok";
  use_machine();
  h2->raise("relaunch_as_admin");
  EXPECT_EQ(quits, 1);

  // Reloading asks for the rights again.
  machine_["system"]["elevated"] = true;
  use_machine();
  h->raise("reload_sources");
  EXPECT_TRUE(h->flag("is_admin"));
  EXPECT_EQ(h->take_toasts(), (std::vector<std::pair<std::string, int>>{{"磁碟清單已重新載入", 1}}));
  EXPECT_LT(h->rows("source_rows")[1].value("health_level").toInt(), 3);
}

TEST_F(DemoDesktop, ChoosingASourceAndStartsThatCannotBeRead) {
  auto h = start();
  h->raise("select_source", QStringLiteral("volume:C:"));
  EXPECT_EQ(h->text("source_id"), "volume:C:");
  EXPECT_EQ(h->integer("scan_mode"), 2);
  h->raise("select_source", QStringLiteral("physical:0"));
  EXPECT_EQ(h->integer("scan_mode"), 1);  // a whole disk can only be scanned deep
  h->raise("select_source", QStringLiteral("volume:C:"));
  EXPECT_EQ(h->integer("scan_mode"), 1);  // kept until the user changes it

  struct Case {
    const char* id;
    std::pair<std::string, int> toast;
  } cases[] = {
      {"", {"請先選擇要掃描的磁碟", 2}},
      {"C", {"請先選擇要掃描的磁碟", 2}},
      {"physical:abc", {"無法辨識要掃描的來源：physical:abc", 2}},
      {"physical:4294967296", {"無法辨識要掃描的來源：physical:4294967296", 2}},
      {"disk:0", {"無法辨識要掃描的來源：disk:0", 2}},
      {"physical:7", {"找不到 PhysicalDrive7", 3}},
      {"volume:Q:", {"找不到磁碟區 Q:", 3}},
  };
  for (const auto& c : cases) {
    h->set("source_id", QString::fromUtf8(c.id));
    h->raise("begin_scan");
    EXPECT_EQ(h->take_toasts(), (std::vector<std::pair<std::string, int>>{c.toast})) << c.id;
    EXPECT_EQ(h->integer("current_page"), 0) << c.id;
  }
  h->desktop().state().with([](DesktopFields& f) { EXPECT_FALSE(f.scan_job); });

  // A chosen source that a reload no longer lists is forgotten; one still listed stays.
  h->raise("select_source", QStringLiteral("volume:Q:"));
  h->raise("reload_sources");
  EXPECT_EQ(h->text("source_id"), "");
  h->raise("select_source", QStringLiteral("physical:0"));
  h->raise("back_to_sources");
  EXPECT_EQ(h->text("source_id"), "physical:0");
}

TEST_F(DemoDesktop, QuickDeepAndCombinedScansEndOnTheResultsPage) {
  const auto contents = demo_contents();
  struct Case {
    const char* source;
    int mode;
    bool from_table, carved;
  } cases[] = {
      {"volume:C:", 0, true, false},
      {"physical:0", 1, false, true},
      {"volume:C:", 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " mode " + std::to_string(c.mode));
    auto h = start();
    h->raise("select_source", QString::fromUtf8(c.source));
    h->set("scan_mode", c.mode);
    h->raise("begin_scan");
    EXPECT_EQ(h->integer("current_page"), 1);
    EXPECT_FALSE(h->flag("scan_finished"));
    ASSERT_TRUE(h->wait_scan_end());

    EXPECT_EQ(h->integer("current_page"), 2);
    EXPECT_EQ(h->text("scan_phase"), "掃描完成");
    EXPECT_FALSE(h->flag("scanning"));
    EXPECT_FALSE(h->flag("scan_paused"));
    EXPECT_DOUBLE_EQ(h->prop("scan_percent").toDouble(), 100.0);
    EXPECT_EQ(h->text("bad_sectors_text"), "");
    EXPECT_TRUE(std::regex_match(h->text("speed_text"), std::regex("[0-9]+ MB/s")));
    EXPECT_TRUE(std::regex_match(h->text("elapsed_text"), std::regex("[0-9]{2,}:[0-5][0-9]:[0-5][0-9]")));
    EXPECT_EQ(h->text("remaining_text"), "00:00:00");
    const ScanStatus s = h->desktop().state().with([](DesktopFields& f) { return f.scan_job->status(); });
    EXPECT_EQ(h->text("found_text"), grouped_count(s.files_found));
    EXPECT_EQ(h->text("deleted_found_text"), grouped_count(s.deleted_found));
    EXPECT_EQ(h->text("scan_status"), s.current);
    const auto toasts = h->take_toasts();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0], std::make_pair(std::string("掃描已開始"), 1));
    EXPECT_EQ(toasts[1], std::make_pair("掃描完成：找到 " + grouped_count(s.files_found) + " 個檔案，其中 " +
                                            grouped_count(s.deleted_found) + " 個已刪除",
                                        1));

    const auto rows = h->rows("file_rows");
    EXPECT_EQ(h->text("result_count_text"), grouped_count(rows.size()));
    std::set<std::string> names;
    bool any_carved = false, any_table = false;
    for (const QVariantMap& r : rows) {
      names.insert(utf8(r.value("name").toString()));
      (r.value("carved").toBool() ? any_carved : any_table) = true;
    }
    EXPECT_EQ(any_carved, c.carved);
    EXPECT_EQ(any_table, c.from_table);
    if (c.from_table)
      for (const auto& [path, f] : contents.items()) {
        const std::string name = path.substr(path.rfind('\\') + 1);
        EXPECT_TRUE(names.count(name)) << path;
      }
    // Later ticks show no further toast.
    h->pump(600);
    EXPECT_TRUE(h->take_toasts().empty());
  }
}

// A disk whose table lost records: the end is an amber toast that names the loss, and the results page
// keeps saying so in an amber strip until the next scan starts.
TEST_F(DemoDesktop, AScanThatLostRecordsEndsAsAWarningTheResultsPageKeeps) {
  std::string disk = disk_bytes_;
  const auto byte = [&](size_t at) {
    return static_cast<uint64_t>(static_cast<uint8_t>(disk.at(1048576 + at)));
  };
  uint64_t cluster = 0;
  for (size_t i = 0; i < 8; ++i) cluster |= byte(48 + i) << (8 * i);
  const uint64_t table = 1048576 + cluster * 512 * byte(13);  // 1,024-byte records
  const auto le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(disk.at(at + i))) << (8 * i);
    return v;
  };
  // The folder "個人" (one file in use beneath it, one deleted) and three files elsewhere, found by name:
  // the demo maker does not put records in the same slots every build.
  const std::set<std::string> damage{"個人", "海邊.jpg", "圖示.png", "讀我.txt"};
  std::vector<uint64_t> hit;
  for (uint64_t r = 16; r < 256 && hit.size() < damage.size(); ++r) {
    const size_t at = table + r * 1024;
    if (disk.compare(at, 4, "FILE") != 0) continue;
    for (size_t a = at + le(at + 20, 2); a + 8 <= at + 1024;) {
      const uint64_t type = le(a, 4), length = le(a + 4, 4);
      if (type == 0xFFFFFFFF || length == 0) break;
      if (type == 0x30) {
        const size_t name = a + le(a + 20, 2);
        const auto* units = reinterpret_cast<const std::byte*>(disk.data() + name + 66);
        if (damage.count(utf16le_to_utf8_lossy({units, 2 * le(name + 64, 1)}))) {
          hit.push_back(r);
          break;
        }
      }
      a += length;
    }
  }
  ASSERT_EQ(hit.size(), damage.size());
  for (uint64_t r : hit)
    for (size_t i = 4; i < 1024; ++i) disk[table + r * 1024 + i] = static_cast<char>(i * 7 + r);
  const std::filesystem::path img = dir_ / "damaged.img";
  std::ofstream(img, std::ios::binary).write(disk.data(), std::streamsize(disk.size()));
  machine_["disks"][0]["image"] = img.string();
  use_machine();

  auto h = start();
  h->raise("select_source", QStringLiteral("volume:C:"));
  h->set("scan_mode", 0);
  h->raise("begin_scan");
  ASSERT_TRUE(h->wait_scan_end());
  EXPECT_EQ(h->integer("current_page"), 2);
  const ScanStatus s = h->desktop().state().with([](DesktopFields& f) { return f.scan_job->status(); });
  ASSERT_EQ(s.phase, ScanPhase::Completed);
  ASSERT_EQ(s.damaged_records, 4u);
  // One of the records was a folder: the file in use in it lost its folder chain, which the damage notes
  // count (a deleted file's folder may be long gone, so it is not counted).
  const std::string chain = "1 個檔案的資料夾路徑斷裂或繞成迴圈，已放在 $Orphaned\\ 之下";
  ASSERT_EQ(s.damage_notes, std::vector<std::string>{chain});
  const std::string loss = "上次掃描有 4 筆 $MFT 記錄已損毀；" + chain + "，清單中可能缺少部分檔案";
  const auto toasts = h->take_toasts();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[1],
            std::make_pair("掃描完成：找到 " + grouped_count(s.files_found) + " 個檔案，其中 " +
                               grouped_count(s.deleted_found) + " 個已刪除，但 4 筆 $MFT 記錄已損毀；" +
                               chain + "，部分檔案可能遺漏",
                           2));
  EXPECT_EQ(h->text("scan_loss_text"), loss);
  auto* slot = h->window()->findChild<QQuickItem*>("scan_loss_slot");
  ASSERT_TRUE(slot);
  auto* strip = slot->property("item").value<QQuickItem*>();
  ASSERT_TRUE(strip);
  EXPECT_TRUE(strip->isVisible());
  EXPECT_EQ(strip->findChild<QQuickItem*>("text")->property("text").toString().toStdString(),
            h->text("scan_loss_text"));
  EXPECT_EQ(h->window()->findChild<QQuickItem*>("main_row")->property("y").toDouble(), 112.0);
  h->pump(300);
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("results-scan-loss.png").string()));

  // Browsing keeps it; a new scan takes it away.
  h->set("current_page", 1);
  h->set("current_page", 2);
  EXPECT_EQ(h->text("scan_loss_text"), loss);
  h->raise("begin_scan");
  EXPECT_EQ(h->text("scan_loss_text"), "");
  ASSERT_TRUE(h->wait_scan_end());
}

TEST_F(DemoDesktop, PauseResumeAndStopFollowTheScan) {
  machine_["disks"][0]["faults"] = slow_disk();
  use_machine();
  auto h = start();
  h->raise("select_source", QStringLiteral("physical:0"));
  h->raise("begin_scan");
  ASSERT_EQ(h->integer("current_page"), 1);
  ASSERT_TRUE(h->wait_until([&] { return h->text("scan_phase") == "深層掃描 — 比對檔案特徵"; }));
  EXPECT_TRUE(h->flag("scanning"));
  ResultIndexPtr first = h->desktop().file_model().result_index();

  h->raise("toggle_pause");
  ASSERT_TRUE(h->wait_until([&] { return h->flag("scan_paused"); }));
  EXPECT_EQ(h->text("scan_phase"), "已暫停");
  EXPECT_TRUE(h->flag("scanning"));
  // With the results page open the paused scan's list is refreshed on every poll, finds nothing new, and
  // the views keep their rows.
  h->set("current_page", 2);
  h->pump(800);
  ASSERT_TRUE(h->wait_view());
  QObject* folders = h->prop("folder_rows").value<QObject*>();
  QSignalSpy resets(&h->desktop().file_model(), &QAbstractItemModel::modelReset);
  h->pump(800);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(h->prop("folder_rows").value<QObject*>(), folders);
  h->set("current_page", 1);
  // A paused scan is still running: a second start is refused and the first keeps its results.
  h->take_toasts();
  h->raise("begin_scan");
  EXPECT_EQ(h->take_toasts(),
            (std::vector<std::pair<std::string, int>>{{"已有掃描正在進行中。請先停止目前的掃描。", 2}}));
  EXPECT_EQ(h->desktop().file_model().result_index(), first);

  h->raise("toggle_pause");
  ASSERT_TRUE(h->wait_until([&] { return !h->flag("scan_paused"); }));
  EXPECT_EQ(h->text("scan_phase"), "深層掃描 — 比對檔案特徵");

  // Stopping a paused scan wakes it, so that it ends.
  h->raise("toggle_pause");
  ASSERT_TRUE(h->wait_until([&] { return h->flag("scan_paused"); }));
  h->raise("stop_scan");
  EXPECT_EQ(h->take_toasts(), (std::vector<std::pair<std::string, int>>{{"正在停止掃描…", 2}}));
  EXPECT_EQ(h->integer("current_page"), 1);  // until the poll sees the end
  ASSERT_TRUE(h->wait_scan_end(20000));
  EXPECT_EQ(h->text("scan_phase"), "已停止");
  EXPECT_EQ(h->integer("current_page"), 2);
  EXPECT_EQ(h->take_toasts(),
            (std::vector<std::pair<std::string, int>>{{"掃描已停止，已找到的結果仍可救援", 2}}));
  // The stopped scan keeps its job and source: its results stay browsable.
  h->desktop().state().with([](DesktopFields& f) { EXPECT_TRUE(f.scan_job && f.scan_source); });

  // With nothing running, stop still answers.
  h->raise("stop_scan");
  EXPECT_EQ(h->take_toasts(), (std::vector<std::pair<std::string, int>>{{"正在停止掃描…", 2}}));
}

// "邊掃邊看結果" during a slow deep scan of the demo disk: the results page lists the files found so far
// while the scan is still in the first half of the disk.
TEST_F(DemoDesktop, TheResultsPageShowsASlowDeepScansFilesBeforeHalfTheDiskIsRead) {
  // Every MiB of the disk answers a second late: with eight reads in flight the scan takes about eight.
  json faults = json::array();
  for (int mib = 1; mib < 64; ++mib)
    faults.push_back({{"lba", mib * 2048}, {"count", 1}, {"delay_ms", 1000}});
  machine_["disks"][0]["faults"] = faults;
  use_machine();
  auto h = start();
  h->raise("select_source", QStringLiteral("physical:0"));
  h->set("scan_mode", 1);
  h->raise("begin_scan");
  ASSERT_TRUE(h->wait_until([&] { return h->text("scan_phase") == "深層掃描 — 比對檔案特徵"; }));
  h->raise("show_results");
  ASSERT_EQ(h->integer("current_page"), 2);
  FileListModel& model = h->desktop().file_model();
  ASSERT_TRUE(h->wait_until([&] { return model.rowCount() > 0 || !h->flag("scanning"); }, 60000));
  // Read after the list showed its rows: they came before this much of the disk had been read.
  const ScanStatus s = h->desktop().state().with([](DesktopFields& f) { return f.scan_job->status(); });
  ASSERT_GT(model.rowCount(), 0);
  EXPECT_TRUE(h->flag("scanning"));
  EXPECT_LT(s.bytes_done * 2, s.bytes_total) << s.current;
  for (const QVariantMap& r : h->rows("file_rows")) EXPECT_TRUE(r.value("carved").toBool());
  h->raise("stop_scan");
  ASSERT_TRUE(h->wait_scan_end(20000));
}

TEST_F(DemoDesktop, AScanThatFailsKeepsThePageAndSaysWhy) {
  machine_["disks"][0]["deny_open"] = true;
  use_machine();
  auto h = start();
  h->raise("select_source", QStringLiteral("physical:0"));
  h->raise("begin_scan");
  ASSERT_EQ(h->integer("current_page"), 1) << h->last_toast();
  ASSERT_TRUE(h->wait_until([&] { return h->flag("scan_finished"); }));
  EXPECT_EQ(h->text("scan_phase"), "掃描失敗");
  EXPECT_EQ(h->integer("current_page"), 1);
  const auto toasts = h->take_toasts();
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[1].second, 3);
  const auto error = h->desktop().state().with([](DesktopFields& f) { return f.scan_job->status().error; });
  EXPECT_EQ(toasts[1].first, error.value_or("掃描失敗"));
  // The failed scan's page keeps its stop button, and the button answers.
  h->raise("stop_scan");
  EXPECT_EQ(h->take_toasts(), (std::vector<std::pair<std::string, int>>{{"正在停止掃描…", 2}}));
  EXPECT_EQ(h->integer("current_page"), 1);
}

TEST_F(DemoDesktop, ANewScanResetsTheDetailsTheSelectionAndTheVerdict) {
  DesktopHooks hooks;
  hooks.pick_folder = [&](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done("E:\\Restored");
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);
  const int id = id_of(*h, "生日.jpg");
  ASSERT_GE(id, 0);
  h->raise("show_file_details", id);
  h->raise("toggle_file", id);
  h->raise("choose_destination");
  h->raise("open_folder", QStringLiteral("照片"));
  ASSERT_TRUE(h->wait_view());
  ASSERT_EQ(h->text("folder_title"), "照片");
  ASSERT_TRUE(h->flag("has_file_details"));
  ASSERT_EQ(h->text("selected_count_text"), "1");
  ASSERT_TRUE(h->flag("dest_safe"));
  ASSERT_FALSE(h->text("dest_check_text").empty());

  h->raise("select_source", QStringLiteral("volume:C:"));
  h->raise("begin_scan");
  EXPECT_EQ(h->integer("current_page"), 1);
  EXPECT_EQ(h->integer("detail_file_id"), -1);
  EXPECT_FALSE(h->flag("has_file_details"));
  EXPECT_EQ(h->text("detail_name"), "");
  EXPECT_EQ(h->text("selected_count_text"), "0");
  EXPECT_EQ(h->text("selected_size_text"), "0 B");
  EXPECT_EQ(h->text("dest_check_text"), "");
  EXPECT_FALSE(h->flag("dest_safe"));
  EXPECT_EQ(h->text("result_count_text"), "0");
  EXPECT_EQ(h->rows("file_rows").size(), 0u);
  ASSERT_TRUE(h->wait_view());
  EXPECT_EQ(h->text("folder_title"), "（全部）");
  // The destination itself carries over to the new scan.
  EXPECT_EQ(h->text("dest_path"), "E:\\Restored");
  ASSERT_TRUE(h->wait_scan_end());
}

}  // namespace
}  // namespace velmora::desktop::test
