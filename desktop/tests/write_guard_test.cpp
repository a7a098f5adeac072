// Nothing a restore of the desktop writes lands on a disk being recovered, through the window as the pages
// drive it, on NTFS disks made by mkntfs and filled through ntfs-3g: a restore running when its
// destination's disk is scanned, and a destination on the disk a running restore still reads once the scan
// has moved on. Each test ends with the images of the disks recovered unchanged, by SHA-256.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "index/query.h"
#include "ntfs_fixture.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;
using Toasts = std::vector<std::pair<std::string, int>>;

std::string sha_of(const fs::path& p) { return sha256_of(velmora::test::file_contents(p)); }

// Disk 0 (C:) holds ten files, disk 1 (D:) three. Both are also mounted through ntfs-3g, as folder volumes
// G: (on disk 0) and F: (on disk 1), as other partitions of those disks would be; E: is a folder on the
// host.
class DesktopWriteGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(velmora::test::have_tool("mkntfs")) << "mkntfs is missing";
    no_rescue_ = std::make_unique<EnvScope>("VELMORA_RESCUE_DESKTOP", std::nullopt);
    no_root_ = std::make_unique<EnvScope>("SystemRoot", std::nullopt);
    for (int disk = 0; disk < 2; ++disk) {
      images_[disk] = dir_ / ("disk" + std::to_string(disk) + ".img");
      std::vector<std::pair<std::string, std::string>> files;
      for (int i = 0; i < (disk == 0 ? 10 : 3); ++i)
        files.emplace_back(
            "file" + std::to_string(i) + ".bin",
            velmora::test::pseudo_random_bytes(20000, static_cast<uint32_t>(disk * 100 + i + 1)));
      ASSERT_TRUE(velmora::test::make_ntfs_image(images_[disk], "DISK" + std::to_string(disk), 24, files,
                                                 dir_ / ("fill" + std::to_string(disk))));
      before_[disk] = sha_of(images_[disk]);
      mounts_[disk] = std::make_unique<velmora::test::NtfsMount>(images_[disk].string(),
                                                                 dir_ / (disk == 0 ? "g" : "f"), "noatime");
      ASSERT_TRUE(mounts_[disk]->ok());
    }
    fs::create_directories(dir_ / "e");
    use(machine());
  }

  void TearDown() override {
    for (int disk = 0; disk < 2; ++disk) {
      unmount(disk);
      EXPECT_EQ(sha_of(images_[disk]), before_[disk]) << "disk " << disk << " changed";
    }
  }

  json machine(json disk0_faults = json::array()) {
    return {{"disks",
             {{{"image", images_[0].string()},
               {"serial", "DISK-0"},
               {"model", "Disk Zero"},
               {"faults", disk0_faults}},
              {{"image", images_[1].string()}, {"serial", "DISK-1"}, {"model", "Disk One"}}}},
            {"volumes",
             {{{"letter", "C"}, {"disk", 0}, {"offset", 0}},
              {{"letter", "D"}, {"disk", 1}, {"offset", 0}},
              {{"letter", "E"}, {"folder", (dir_ / "e").string()}, {"free_bytes", 1ull << 30}},
              {{"letter", "F"}, {"folder", mounts_[1]->point().string()}, {"free_bytes", 1ull << 30}},
              {{"letter", "G"}, {"folder", mounts_[0]->point().string()}, {"free_bytes", 1ull << 30}}}}};
  }
  void use(const json& description) {
    scope_.reset();
    scope_ = std::make_unique<velmora::test::MachineScope>(write_machine(dir_.path(), description));
  }
  // From now on every read of disk 0's files waits, so that a restore of them runs for seconds.
  void slow_disk0(Harness& h) {
    json faults = json::array();
    for (const FileEntry& e : query_entries(*h.desktop().file_model().result_index(), Query{}).items)
      if (e.lba) faults.push_back({{"lba", *e.lba}, {"count", 1}, {"delay_ms", 400}});
    ASSERT_FALSE(faults.empty());
    use(machine(faults));
  }

  void scan(Harness& h, const char* source) {
    h.raise("select_source", QString::fromUtf8(source));
    h.set("scan_mode", 0);
    h.raise("begin_scan");
    ASSERT_EQ(h.integer("current_page"), 1) << h.last_toast();
    ASSERT_TRUE(h.wait_scan_end()) << "the scan did not end";
  }
  static std::optional<RestoreStatus> restore_status(Harness& h) {
    return h.desktop().state().with([](DesktopFields& f) {
      return f.restore_job ? std::optional(f.restore_job->status()) : std::nullopt;
    });
  }
  // Starts a restore of every listed file into the chosen folder and waits until it has restored its first
  // one.
  void start_restore(Harness& h) {
    h.raise("select_all");
    h.raise("choose_destination");
    ASSERT_TRUE(h.flag("dest_safe")) << h.text("dest_check_text");
    h.raise("start_restore");
    ASSERT_TRUE(h.wait_until([&] {
      const auto s = restore_status(h);
      return !h.desktop().restore_starting() && s && s->done >= 1;
    })) << h.last_toast();
  }
  // After a restore that wrote onto disk `disk` before it was scanned: ntfs-3g writes everything out when
  // it lets go of the image, and from then on the image must stay as it is.
  void settle(int disk) {
    unmount(disk);
    before_[disk] = sha_of(images_[disk]);
  }
  void unmount(int disk) {
    mounts_[disk].reset();
    velmora::test::wait_until_released(images_[disk]);
  }
  DesktopHooks folder(const std::string& chosen) {
    DesktopHooks hooks;
    hooks.pick_folder = [chosen](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
      done(chosen);
    };
    return hooks;
  }

  velmora::test::TempDir dir_;
  fs::path images_[2];
  std::string before_[2];
  std::unique_ptr<velmora::test::NtfsMount> mounts_[2];
  std::unique_ptr<velmora::test::MachineScope> scope_;
  std::unique_ptr<EnvScope> no_rescue_, no_root_;
};

// A restore of C:'s files onto F: is running; the user scans D:, F:'s disk. The restore is stopped before
// the scan reads anything, short of its files, and the window says why.
TEST_F(DesktopWriteGuard, ARestoreWritingOntoADiskThatIsScannedStopsFirst) {
  Harness h(false, folder("F:\\Restored"));
  scan(h, "volume:C:");
  slow_disk0(h);
  h.raise("select_all");
  h.raise("choose_destination");
  ASSERT_TRUE(h.flag("dest_safe")) << h.text("dest_check_text");
  h.take_toasts();
  // A restore being started is not held yet, so no scan may start until it is.
  h.raise("start_restore");
  ASSERT_TRUE(h.desktop().restore_starting());
  h.raise("select_source", QString("volume:D:"));
  h.raise("begin_scan");
  EXPECT_EQ(h.take_toasts(), (Toasts{{"還原工作正在準備中，請等它開始後再開始掃描。", 2}}));
  EXPECT_EQ(h.integer("current_page"), 2);
  ASSERT_TRUE(h.wait_until([&] {
    const auto s = restore_status(h);
    return !h.desktop().restore_starting() && s && s->done >= 1;
  })) << h.last_toast();

  h.take_toasts();
  // The window does not wait for the file in hand: the scan starts once the restore has stopped.
  h.raise("begin_scan");
  EXPECT_EQ(h.last_toast(), "正在停止寫入這顆硬碟的還原，停止後就開始掃描。");
  // By the time the scan has started the restore has ended, and its status says why.
  std::optional<RestoreStatus> stopped;
  ASSERT_TRUE(h.wait_until([&] {
    if (h.integer("current_page") != 1) return false;
    stopped = restore_status(h);
    return true;
  })) << h.last_toast();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->finished);
  EXPECT_FALSE(stopped->running);
  EXPECT_LT(stopped->done, stopped->total);
  const std::string done = std::to_string(stopped->done) + " / " + std::to_string(stopped->total);
  const std::string why =
      "還原已停止：目的地 F:\\ 所在的 PhysicalDrive1 開始掃描救援，繼續寫入會覆蓋掉要救回的資料。已完成 " +
      done + "。";
  EXPECT_EQ(stopped->error, why);
  EXPECT_EQ(stopped->current, "已停止 — 已完成 " + done);
  // The poll shows the end as any restore's: the bar stops, and the reason stays up as a toast.
  ASSERT_TRUE(h.wait_until([&] { return !restore_status(h); }));
  EXPECT_FALSE(h.flag("restoring"));
  EXPECT_EQ(h.text("restore_status"), "已停止 — 已完成 " + done);
  // The counts say that it was stopped, and how many files it did not come to.
  EXPECT_NE(h.text("restore_summary")
                .find("\n還原已停止：" + std::to_string(stopped->total) + " 個檔案中有 " +
                      std::to_string(stopped->total - stopped->done) + " 個未還原。"),
            std::string::npos)
      << h.text("restore_summary");
  const Toasts toasts = h.take_toasts();
  h.window()->grabWindow().save(QString::fromStdString(screenshot_path("write-guard-stopped.png").string()));
  EXPECT_NE(std::find(toasts.begin(), toasts.end(), std::pair<std::string, int>{why, 3}), toasts.end())
      << (toasts.empty() ? "no toast" : toasts.back().first);
  ASSERT_TRUE(h.wait_scan_end());
  EXPECT_TRUE(h.flag("scan_finished"));
  settle(1);
}

// A restore of C:'s files into E: goes on while the user scans D:. Disk 0, which it still reads, is no
// place for restored files: G: on it is refused by the destination check, naming disk 0 (the scan's own
// disk is 1) and the restore that reads it, and nothing is made there.
TEST_F(DesktopWriteGuard, NothingIsWrittenOntoTheDiskARunningRestoreReads) {
  std::string chosen = "E:\\Restored";
  DesktopHooks hooks;
  hooks.pick_folder = [&](QQuickWindow*, std::function<void(std::optional<std::string>)> done) {
    done(chosen);
  };
  Harness h(false, hooks);
  scan(h, "volume:C:");
  slow_disk0(h);
  start_restore(h);
  scan(h, "volume:D:");
  ASSERT_TRUE(restore_status(h) && restore_status(h)->running) << "the restore into E: was stopped";

  std::set<std::string> on_g;
  for (const auto& e : fs::directory_iterator(mounts_[0]->point())) on_g.insert(e.path().filename().string());
  chosen = "G:\\Out";
  h.raise("select_all");
  h.raise("choose_destination");
  EXPECT_FALSE(h.flag("dest_safe"));
  EXPECT_NE(
      h.text("dest_check_text").find("目的地 G: 所在的 PhysicalDrive0 正由還原工作（寫入 E:\\Restored）讀取"),
      std::string::npos)
      << h.text("dest_check_text");
  // The page as the user sees it, kept to be looked at.
  h.window()->grabWindow().save(QString::fromStdString(screenshot_path("write-guard-refused.png").string()));
  std::set<std::string> now;
  for (const auto& e : fs::directory_iterator(mounts_[0]->point())) now.insert(e.path().filename().string());
  EXPECT_EQ(now, on_g);

  h.raise("abort_restore");
  ASSERT_TRUE(h.wait_until([&] { return !restore_status(h) && !h.flag("restoring"); }));
}

}  // namespace
}  // namespace velmora::desktop::test
