// Choosing where restored files go, through the folder dialog and through the rescue environment's volume
// list, and restores of the demo volume's files that come out equal to their originals.
#include <gtest/gtest.h>

#include <QPointer>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <map>

#include "demo_fixture.h"
#include "disk/volumes.h"
#include "file_list_model.h"
#include "formats.h"
#include "list_models.h"
#include "recover/job_registry.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;
using Toasts = std::vector<std::pair<std::string, int>>;

// The restored files below `folder`, by file name, as SHA-256 of their bytes.
std::map<std::string, std::string> restored_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& f : fs::recursive_directory_iterator(folder))
    if (f.is_regular_file())
      out[f.path().filename().string()] = sha256_of(velmora::test::file_contents(f.path()));
  return out;
}

TEST_F(DemoDesktop, ARestoreThroughTheFolderDialogGivesBackEveryFileExactly) {
  std::optional<std::string> answer = "E:\\Restored";
  int dialogs = 0;
  DesktopHooks hooks;
  hooks.pick_folder = [&](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    ++dialogs;
    done(answer);
  };
  auto h = start(false, hooks);

  // Before a scan a chosen folder is stored and shown, but there is nothing to check it against.
  h->raise("choose_destination");
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(h->text("dest_path"), "E:\\Restored");
  EXPECT_EQ(h->text("dest_check_text"), "");
  EXPECT_FALSE(h->flag("dest_safe"));
  answer.reset();  // a cancelled dialog changes nothing
  h->raise("choose_destination");
  EXPECT_EQ(h->text("dest_path"), "E:\\Restored");

  h->take_toasts();
  h->raise("start_restore");
  EXPECT_EQ(h->take_toasts(), (Toasts{{"請先勾選要還原的檔案", 2}}));
  h->raise("abort_restore");
  EXPECT_EQ(h->take_toasts(), (Toasts{{"正在中止還原…", 2}}));

  scan(*h, "volume:C:", 0);
  h->raise("select_all");
  // The verdict follows the selection.
  EXPECT_TRUE(h->flag("dest_safe"));
  const std::string verdict = h->text("dest_check_text");
  EXPECT_EQ(verdict.rfind("目的地安全：E:\\ 與來源磁碟無重疊，可用空間 ", 0), 0u) << verdict;
  const size_t count = h->desktop().file_model().selected_count();
  h->take_toasts();

  h->raise("start_restore");
  EXPECT_TRUE(h->flag("restoring"));
  // A second press while it starts or runs starts nothing.
  h->raise("start_restore");
  EXPECT_EQ(h->take_toasts(), (Toasts{{"已有還原工作進行中", 2}}));
  ASSERT_TRUE(h->wait_until([&] { return !h->desktop().restore_starting(); }));
  EXPECT_EQ(h->take_toasts(), (Toasts{{"開始還原 " + std::to_string(count) + " 個檔案", 1}}));

  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_FALSE(h->flag("restoring"));
  EXPECT_DOUBLE_EQ(h->prop("restore_percent").toDouble(), 100.0);
  const std::string status = h->text("restore_status");
  EXPECT_EQ(status, "還原完成：成功 " + std::to_string(count) + "，部分 0，失敗 0，跳過 0");
  EXPECT_EQ(h->text("restore_summary"), "成功 " + std::to_string(count) + " · 部分 0 · 失敗 0 · 跳過 0");
  EXPECT_EQ(h->take_toasts(), (Toasts{{status, 1}}));
  h->pump(600);
  EXPECT_TRUE(h->take_toasts().empty());  // the end is told once

  const auto restored = restored_files(restore_folder() / "Restored");
  const json contents = demo_contents();
  for (const auto& [path, f] : contents.items()) {
    const std::string name = path.substr(path.rfind('\\') + 1);
    auto it = restored.find(name);
    ASSERT_NE(it, restored.end()) << path << " among " << restored.size();
    EXPECT_EQ(it->second, f["sha256"].get<std::string>()) << path;
  }
}

// A folder another job writes into: a start begun before that job is refused, the card says so in place of
// the last run's counts, and the check asked again says the folder is not safe and why, until the job ends.
TEST_F(DemoDesktop, AFolderAnotherJobWritesIntoIsRefusedAndNotToldSafe) {
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done(std::string("E:\\Busy"));
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);
  h->raise("select_all");
  h->raise("choose_destination");
  ASSERT_TRUE(h->flag("dest_safe")) << h->text("dest_check_text");
  // A run first, so that the card has counts of its own to lose.
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_until([&] { return !h->desktop().restore_starting(); }));
  ASSERT_TRUE(h->wait_restore_end());
  ASSERT_EQ(h->text("restore_summary").rfind("成功 ", 0), 0u) << h->text("restore_summary");

  // Another restore begins writing into the chosen folder.
  JobPlaces other;
  other.kind = JobKind::restore;
  other.folders = {"E:\\Busy\\inner"};
  other.place = "E:\\Busy\\inner";
  auto claim = claim_writer(other);
  ASSERT_TRUE(claim) << claim.error().text();
  const std::string why =
      "E:\\Busy 是還原工作（寫入 E:\\Busy\\inner）正在寫入的位置，兩項工作同時寫入會互相覆蓋，"
      "操作已阻擋。請改選另一個位置，或等那項工作結束。";
  h->take_toasts();
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_until([&] { return !h->desktop().restore_starting(); }));
  EXPECT_EQ(h->take_toasts(), (Toasts{{"目的地不安全，操作已阻擋: " + why, 3}}));
  EXPECT_FALSE(h->flag("restoring"));
  EXPECT_EQ(h->text("restore_summary"), "未開始還原：目的地不安全，操作已阻擋: " + why);
  EXPECT_FALSE(h->flag("dest_safe"));
  EXPECT_EQ(h->text("dest_check_text"), why);

  // Asked again (the selection changes), the check itself says so.
  h->raise("select_all");
  EXPECT_FALSE(h->flag("dest_safe"));
  EXPECT_EQ(h->text("dest_check_text"), why);
  // Chosen again while the job writes there: not safe either.
  h->raise("choose_destination");
  EXPECT_FALSE(h->flag("dest_safe"));
  EXPECT_EQ(h->text("dest_check_text"), why);

  claim->release();
  h->raise("select_all");
  EXPECT_TRUE(h->flag("dest_safe")) << h->text("dest_check_text");
  EXPECT_EQ(h->text("dest_check_text").rfind("目的地安全：E:\\ 與來源磁碟無重疊", 0), 0u);
}

// The start is worked out away from the window: an abort pressed before it is answered stops the job before
// its first file, and the bar says so.
TEST_F(DemoDesktop, AnAbortWhileTheRestoreStartsStopsItBeforeAnyFile) {
  DesktopHooks hooks;
  hooks.pick_folder = [](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done(std::string("E:\\Aborted"));
  };
  auto h = start(false, hooks);
  scan(*h, "volume:C:", 0);
  // From now on the disk answers slowly, so that a restore that got under way would still be opening it
  // when the abort reaches it, however the threads are scheduled.
  machine_["disks"][0]["faults"] = slow_disk();
  use_machine();
  h->raise("select_all");
  h->raise("choose_destination");
  const size_t count = h->desktop().file_model().selected_count();
  h->take_toasts();
  h->raise("start_restore");
  ASSERT_TRUE(h->desktop().restore_starting());
  h->raise("abort_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_FALSE(h->flag("restoring"));
  const std::string cancelled = "已取消 — 已完成 0 / " + std::to_string(count);
  EXPECT_EQ(h->text("restore_status"), cancelled);
  // A restore that was never under way is not announced, only its end.
  EXPECT_EQ(h->take_toasts(), (Toasts{{"正在中止還原…", 2}, {cancelled, 1}}));
  const fs::path folder = restore_folder() / "Aborted";
  EXPECT_TRUE(!fs::exists(folder) || restored_files(folder).empty());
}

// The toolkit's own folder dialog: the folder it hands back becomes the destination; a cancel changes
// nothing.
TEST_F(DemoDesktop, TheSystemFolderDialogGivesTheDestination) {
  auto h = start();
  auto dialog = [&]() -> QObject* {
    for (QObject* o : h->window()->findChildren<QObject*>())
      if (o->inherits("QQuickFolderDialog")) return o;  // not the window it draws itself in
    return nullptr;
  };
  h->raise("choose_destination");
  QObject* d = dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->property("title").toString(), "選擇救援檔案的儲存位置");
  QPointer<QObject> first(d);
  QMetaObject::invokeMethod(d, "reject");
  h->pump(50);
  EXPECT_FALSE(first);
  EXPECT_EQ(h->text("dest_path"), "尚未選擇");
  EXPECT_FALSE(dialog());

  const fs::path picked = restore_folder() / "picked";
  fs::create_directories(picked);
  h->raise("choose_destination");
  d = dialog();
  ASSERT_TRUE(d);
  d->setProperty("selectedFolder", QUrl::fromLocalFile(QString::fromStdString(picked.string())));
  QMetaObject::invokeMethod(d, "accept");
  h->pump(50);
  // The check runs beside the window.
  ASSERT_TRUE(h->wait_disk_work());
  EXPECT_EQ(h->text("dest_path"), picked.string());
  h->desktop().state().with([&](DesktopFields& f) { EXPECT_EQ(f.destination, picked.string()); });
}

// Started the way a hand-typed line starts it, with the description named by a path relative to the current
// folder (and its own paths relative to it): the folder the system dialog hands over for E: is E:, and the
// restore lands there whole.
TEST_F(DemoDesktop, StartedWithARelativeDescriptionTheDialogsFolderOnERestoresThere) {
  json relative = machine_;
  for (auto& d : relative["disks"])
    d["image"] = fs::relative(d["image"].get<std::string>(), dir_.path()).string();
  for (auto& v : relative["volumes"])
    if (v["letter"] == "E") v["folder"] = "e";
  write_machine(dir_.path(), relative);
  const fs::path was = fs::current_path();
  fs::current_path(dir_.path().parent_path());
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{was};
  scope_.reset();
  velmora::test::MachineScope scope(dir_.path().filename() / "machine.json");

  auto h = start();
  scan(*h, "volume:C:", 0);
  h->raise("select_all");
  const fs::path picked = restore_folder() / "picked";
  fs::create_directories(picked);
  h->raise("choose_destination");
  QObject* d = nullptr;
  for (QObject* o : h->window()->findChildren<QObject*>())
    if (o->inherits("QQuickFolderDialog")) d = o;
  ASSERT_TRUE(d);
  d->setProperty("selectedFolder", QUrl::fromLocalFile(QString::fromStdString(picked.string())));
  QMetaObject::invokeMethod(d, "accept");
  h->pump(50);
  // The check runs beside the window.
  ASSERT_TRUE(h->wait_disk_work());
  EXPECT_EQ(h->text("dest_path"), picked.string());
  ASSERT_TRUE(h->flag("dest_safe")) << h->text("dest_check_text");
  EXPECT_EQ(h->text("dest_check_text").rfind("目的地安全：E:\\ 與來源磁碟無重疊", 0), 0u)
      << h->text("dest_check_text");

  const size_t count = h->desktop().file_model().selected_count();
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_EQ(h->text("restore_status"),
            "還原完成：成功 " + std::to_string(count) + "，部分 0，失敗 0，跳過 0");
  const auto restored = restored_files(picked);
  const json contents = demo_contents();
  for (const auto& [path, f] : contents.items()) {
    auto it = restored.find(path.substr(path.rfind('\\') + 1));
    ASSERT_NE(it, restored.end()) << path << " among " << restored.size();
    EXPECT_EQ(it->second, f["sha256"].get<std::string>()) << path;
  }
}

TEST_F(DemoDesktop, InTheRescueEnvironmentTheVolumeListOffersOnlySafeDestinations) {
  EnvScope rescue("VELMORA_RESCUE_DESKTOP", "1");
  // A disk of its own: the demo disk is scanned by tests running beside this one, and every program of the
  // machine sees what the others read, which the list would tag.
  fs::copy_file(velmora::test::demo_machine() / "disk0.img", dir_ / "disk0.img");
  machine_["disks"][0]["image"] = (dir_ / "disk0.img").string();
  use_machine();
  // F: stands for the scanned volume mounted as a folder: the same serial, and no disk the list can see.
  const auto volumes = enumerate_volumes();
  ASSERT_TRUE(volumes);
  uint32_t serial = 0;
  for (const auto& v : *volumes)
    if (v.letter == "C:") serial = v.serial;
  ASSERT_NE(serial, 0u);
  fs::create_directories(dir_ / "f");
  machine_["volumes"].push_back({{"letter", "F"}, {"folder", (dir_ / "f").string()}, {"serial", serial}});
  machine_["volumes"].push_back({{"letter", "X"}, {"folder", (dir_ / "x").string()}});
  fs::create_directories(dir_ / "x");
  use_machine();
  auto h = start(true);
  auto pick = [&](const std::string& root) {
    const auto roots = h->column("dest_rows", "root");
    const auto it = std::find(roots.begin(), roots.end(), root);
    EXPECT_NE(it, roots.end()) << root;
    h->set("dest_selected", static_cast<int>(it - roots.begin()));
  };

  // Before any scan every volume can be picked; the rescue system's X: never appears.
  h->raise("choose_destination");
  EXPECT_EQ(h->integer("side_panel"), 6);
  EXPECT_EQ(h->integer("dest_selected"), -1);
  EXPECT_EQ(h->column("dest_rows", "root"), (std::vector<std::string>{"C:\\", "E:\\", "F:\\"}));
  EXPECT_EQ(h->column("dest_rows", "tag"), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(h->column("dest_rows", "title")[1], "E:  BACKUP  (NTFS)");
  h->take_toasts();
  h->raise("confirm_destination");
  EXPECT_EQ(h->take_toasts(), (Toasts{{"請先點一個磁碟區", 2}}));
  EXPECT_EQ(h->integer("side_panel"), 6);
  h->set("dest_selected", 7);
  h->raise("confirm_destination");
  EXPECT_EQ(h->take_toasts(), (Toasts{{"磁碟區清單已經變了，請重新選一次", 2}}));

  // Without a scan nothing is made yet: the folder is made by the restore, after its own check.
  pick("E:\\");
  h->raise("confirm_destination");
  EXPECT_EQ(h->text("dest_path"), "E:\\Velmora");
  EXPECT_EQ(h->integer("side_panel"), 0);
  EXPECT_FALSE(fs::exists(restore_folder() / "Velmora"));

  scan(*h, "volume:C:", 0);
  h->raise("choose_destination");
  const auto rows = h->rows("dest_rows");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].value("tag").toString(), "來源磁碟");
  EXPECT_FALSE(rows[0].value("selectable").toBool());
  EXPECT_TRUE(rows[1].value("selectable").toBool());
  EXPECT_TRUE(rows[2].value("selectable").toBool());

  // The tagged source volume is refused as it is picked.
  pick("C:\\");
  h->take_toasts();
  h->raise("confirm_destination");
  EXPECT_EQ(h->take_toasts(),
            (Toasts{{"這個磁碟區位於掃描來源的磁碟上，救回的檔案不能寫到那裡，請選另一個磁碟區。", 2}}));
  EXPECT_EQ(h->integer("side_panel"), 6);
  EXPECT_EQ(h->text("dest_path"), "E:\\Velmora");

  // A volume the list cannot tell apart from the source is checked before anything is made on it.
  pick("F:\\");
  h->raise("confirm_destination");
  EXPECT_FALSE(fs::exists(dir_ / "f" / "Velmora"));
  EXPECT_FALSE(h->flag("dest_safe"));
  EXPECT_NE(h->text("dest_check_text").find("是同一個磁碟區"), std::string::npos)
      << h->text("dest_check_text");
  const Toasts refused = h->take_toasts();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].second, 3);
  EXPECT_EQ(h->integer("side_panel"), 6);
  EXPECT_EQ(h->text("dest_path"), "E:\\Velmora");

  // The sub-folder is one folder name or nothing.
  pick("E:\\");
  for (const char* bad : {"..\\x", "a\\b", "..", "CON", "x:y"}) {
    h->set("dest_subfolder", QString::fromUtf8(bad));
    h->raise("confirm_destination");
    const Toasts t = h->take_toasts();
    ASSERT_EQ(t.size(), 1u) << bad;
    EXPECT_EQ(t[0].second, 2) << bad;
    EXPECT_EQ(h->integer("side_panel"), 6) << bad;
  }
  EXPECT_EQ(h->text("dest_path"), "E:\\Velmora");
  EXPECT_FALSE(fs::exists(dir_ / "x" / "..x"));
  h->set("dest_subfolder", QStringLiteral(" /Rescue\\ "));
  h->raise("confirm_destination");
  EXPECT_EQ(h->text("dest_path"), "E:\\Rescue");
  EXPECT_TRUE(fs::is_directory(restore_folder() / "Rescue"));
  EXPECT_EQ(h->integer("side_panel"), 0);
  EXPECT_TRUE(h->flag("dest_safe"));
  h->desktop().state().with([](DesktopFields& f) { EXPECT_EQ(f.destination, "E:\\Rescue"); });
  h->raise("choose_destination");
  pick("E:\\");
  h->set("dest_subfolder", QStringLiteral("///"));
  h->raise("confirm_destination");
  EXPECT_EQ(h->text("dest_path"), "E:\\");

  // A restore into the chosen folder.
  h->raise("choose_destination");
  pick("E:\\");
  h->set("dest_subfolder", QStringLiteral("救回"));
  h->raise("confirm_destination");
  const int photo = id_of(*h, "生日.jpg");
  h->raise("toggle_file", photo);
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_EQ(restored_files(restore_folder() / "救回").at("生日.jpg"),
            demo_contents()["照片\\家人\\生日.jpg"]["sha256"].get<std::string>());
}

// The scanned volume lies on the second disk: the preview, the destination list and the restore read and
// mark the disk the scan itself read, never a disk 0 guessed in its place.
TEST_F(DemoDesktop, PreviewsAndRestoresReadTheDiskTheScanRead) {
  EnvScope rescue("VELMORA_RESCUE_DESKTOP", "1");
  {
    std::ofstream blank(dir_ / "blank.img", std::ios::binary);
    blank.seekp((8 << 20) - 1);
    blank.put('\0');
  }
  json demo_disk = machine_["disks"][0];
  machine_["disks"] =
      json::array({{{"image", (dir_ / "blank.img").string()}, {"model", "Blank"}}, demo_disk});
  for (auto& v : machine_["volumes"])
    if (v["letter"] == "C") v["disk"] = 1;
  machine_["volumes"].push_back({{"letter", "D"}, {"disk", 0}, {"filesystem", "NTFS"}, {"label", "SPARE"}});
  use_machine();
  auto h = start(true);
  scan(*h, "volume:C:", 0);
  h->desktop().state().with([](DesktopFields& f) {
    ASSERT_TRUE(f.scan_source);
    EXPECT_EQ(f.scan_source->disk_index, 1u);
    EXPECT_EQ(f.scan_source->disks, (std::vector<uint32_t>{1}));
  });

  const int photo = id_of(*h, "生日.jpg");
  h->raise("show_hex", photo);
  EXPECT_EQ(h->column("hex_lines", "display").at(1).substr(0, 18), "00000000  FF D8 FF");

  h->raise("choose_destination");
  const auto rows = h->rows("dest_rows");
  ASSERT_EQ(h->column("dest_rows", "root"), (std::vector<std::string>{"C:\\", "D:\\", "E:\\"}));
  EXPECT_EQ(rows[0].value("tag").toString(), "來源磁碟");
  EXPECT_EQ(rows[1].value("tag").toString(), "");
  h->set("dest_selected", 2);
  h->raise("confirm_destination");
  h->raise("toggle_file", photo);
  h->raise("start_restore");
  ASSERT_TRUE(h->wait_restore_end());
  EXPECT_EQ(restored_files(restore_folder() / "Velmora").at("生日.jpg"),
            demo_contents()["照片\\家人\\生日.jpg"]["sha256"].get<std::string>());
}

}  // namespace
}  // namespace velmora::desktop::test
