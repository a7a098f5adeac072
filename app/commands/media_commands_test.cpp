// The rescue-media commands over the stand-in Windows tools (a real WIM made with wimlib, a stick image
// formatted with mkfs.fat). The rescue programs are looked up beside this test program, which lives in a
// folder of its own; its tests put them there and take them away, one test at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ntfs_fixture.h"
#include "session.h"
#include "test_support.h"

namespace velmora::app {
namespace {

using namespace test;
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using velmora::test::run_shell;
std::string q(const fs::path& p) { return velmora::test::shell_quote(p.string()); }

fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

constexpr uint64_t kStickBytes = (2ull << 30) + (16ull << 20);

class MediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    const fs::path sys32 = root_ / "c" / "Windows" / "System32";
    fs::create_directories(sys32);
    const fs::path tool = velmora::test::source_dir() / "tests" / "tools" / "wintool.py";
    for (const char* n : {"reagentc.exe", "dism.exe", "bcdedit.exe", "diskpart.exe"})
      fs::copy_file(tool, sys32 / n);
    // The recovery image: a WIM holding a Windows folder with the boot files.
    const fs::path tree = root_ / "winre-tree";
    put(tree / "Windows" / "System32" / "winpeshl.ini", "[LaunchApps]\r\nold.exe\r\n");
    put(tree / "Windows" / "Boot" / "PCAT" / "bootmgr", "BIOS boot manager");
    put(tree / "Windows" / "Boot" / "EFI" / "bootmgfw.efi", "UEFI boot manager");
    put(tree / "Windows" / "Boot" / "DVD" / "PCAT" / "boot.sdi", "RAM disk descriptor");
    const fs::path wim = root_ / "recovery" / "Recovery" / "WindowsRE" / "Winre.wim";
    fs::create_directories(wim.parent_path());
    ASSERT_EQ(run_shell("wimlib-imagex capture " + q(tree) + " " + q(wim) + " WinRE >/dev/null"), 0);
    stick_ = root_ / "stick.img";
    ASSERT_EQ(run_shell("truncate -s " + std::to_string(kStickBytes) + " " + q(stick_) +
                        " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + q(stick_) +
                        " && mkfs.fat -F 32 -n OLDSTICK --offset 2048 " + q(stick_) + " " +
                        std::to_string((kStickBytes / 512 - 2048) / 2) + " >/dev/null 2>&1"),
              0);
    remove_payloads();
  }
  void TearDown() override { remove_payloads(); }

  // The machine: C: the system folder, P: the folder this program runs from, and the stick as disk 0.
  void describe(const std::string& tools = "") {
    const std::string json_text = R"({"disks": [{"image": ")" + stick_.string() +
                                  R"(", "removable": true, "bus": "usb", "model": "USB Stick"}],
      "derive_volumes": true,
      "volumes": [{"letter": "C", "folder": ")" +
                                  (root_ / "c").string() + R"(", "drive_type": "fixed"},
                  {"letter": "P", "folder": ")" +
                                  program_folder().string() + R"(", "drive_type": "fixed"}],
      "system": {"elevated": true, "windows_folder": ")" +
                                  (root_ / "c" / "Windows").string() + R"("},
      "globalroot": {"\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4": ")" +
                                  (root_ / "recovery").string() + R"("},
      "tools": {"log": ")" + (root_ / "tools.log").string() +
                                  "\"" + (tools.empty() ? "" : ", " + tools) + "}}";
    put(root_ / "machine.json", json_text);
    scope_.reset();
    scope_ = std::make_unique<velmora::test::MachineScope>(root_ / "machine.json");
  }
  void put_payload(const char* name) { put(program_folder() / name, std::string("program ") + name); }
  void remove_payloads() {
    fs::remove(program_folder() / "velmora-native.exe");
    fs::remove(program_folder() / "velmora-cli.exe");
  }
  ojson finish(Session& s) {
    return s.poll(
        "rescue_media_progress", [](const ojson& v) { return v["finished"] == true; }, 600000ms);
  }

  velmora::test::TempDir tmp_;
  fs::path root_, stick_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
};

TEST_F(MediaCommands, ReadinessAndPayloads) {
  describe(R"("winre_version": "10.0.22621.1")");
  Session s;
  const ojson status = s.call("rescue_media_status").value();
  EXPECT_EQ(keys(status), (std::vector<std::string>{"winreEnabled", "winreDir", "winreVersion", "toolsOk",
                                                    "missingTools", "targets", "elevated", "ready", "message",
                                                    "workFolder", "workProblem"}));
  EXPECT_EQ(status["ready"], true) << status.dump();
  EXPECT_EQ(status["winreVersion"], "10.0.22621.1");
  ASSERT_EQ(status["targets"].size(), 1u);
  EXPECT_EQ(keys(status["targets"][0]),
            (std::vector<std::string>{"letter", "label", "filesystem", "totalBytes", "freeBytes", "diskIndex",
                                      "bigEnough", "refused"}));
  EXPECT_EQ(status["targets"][0]["diskIndex"], 0);
  EXPECT_EQ(status["targets"][0]["bigEnough"], true);

  const std::string folder = program_folder().string();
  EXPECT_EQ(s.call("rescue_media_payloads").text,
            R"({"found":[],"missing":["velmora-native.exe","velmora-cli.exe"]})");
  EXPECT_EQ(
      s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).text,
      R"({"code":0,"message":"找不到要放進映像的程式（缺少 velmora-native.exe、velmora-cli.exe）。請確認它們跟主程式在同一個資料夾。"})");
  EXPECT_EQ(s.call("rescue_media_progress").value()["totalSteps"], 0);
  put_payload("velmora-cli.exe");
  EXPECT_EQ(s.call("rescue_media_payloads").value(),
            ojson({{"found", {folder + "/velmora-cli.exe"}}, {"missing", {"velmora-native.exe"}}}));
  put_payload("velmora-native.exe");
  EXPECT_EQ(s.call("rescue_media_payloads").value(),
            ojson({{"found", {folder + "/velmora-native.exe", folder + "/velmora-cli.exe"}},
                   {"missing", ojson::array()}}));
}

TEST_F(MediaCommands, ASecondBuildIsRefusedAndACancelStopsTheFirst) {
  describe(R"("rules": [{"tool": "dism.exe", "match": "/mount-wim", "delay_ms": 1500, "act": true}])");
  put_payload("velmora-native.exe");
  put_payload("velmora-cli.exe");
  Session s;
  ASSERT_EQ(
      s.call("start_rescue_media", {{"options", {{"diskIndex", 0}, {"targetLabel", "USB Stick"}}}}).text,
      "null");
  const ojson first = s.call("rescue_media_progress").value();
  EXPECT_EQ(keys(first), (std::vector<std::string>{"running", "finished", "step", "totalSteps", "percent",
                                                   "current", "elapsedSeconds", "log", "error"}));
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["totalSteps"], 8);
  EXPECT_EQ(s.call("start_rescue_media", {{"options", {0}}}).text,
            R"({"code":0,"message":"已有救援媒體製作工作進行中。請等它完成或取消後再試。"})");
  EXPECT_EQ(s.call("cancel_rescue_media").text, "null");
  const ojson end = finish(s);
  EXPECT_EQ(end["running"], false);
  EXPECT_EQ(end["error"], "已取消");
}

TEST_F(MediaCommands, ABuildWithTheConsoleProgramAlone) {
  describe();
  put_payload("velmora-cli.exe");
  Session s;
  ASSERT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}, {"targetLabel", nullptr}}}}).text,
            "null");
  const ojson end = finish(s);
  EXPECT_TRUE(end["error"].is_null()) << end.dump();
  EXPECT_EQ(end["step"], 8);
  EXPECT_EQ(end["percent"], 100.0);
  ASSERT_EQ(end["log"].size(), 8u);
  EXPECT_EQ(end["log"][5], "[6/8] 格式化 D:（）…");
  // The image on the stick holds the console program and a start script that runs it alone.
  const fs::path wim = root_ / "stick-boot.wim", out = root_ / "extracted";
  ASSERT_EQ(run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + q(stick_.string() + "@@1048576") +
                      " ::/sources/boot.wim " + q(wim)),
            0);
  ASSERT_EQ(run_shell("wimlib-imagex apply " + q(wim) + " 1 " + q(out) + " >/dev/null"), 0);
  EXPECT_EQ(velmora::test::file_contents(out / "Velmora" / "velmora-cli.exe"), "program velmora-cli.exe");
  EXPECT_FALSE(fs::exists(out / "Velmora" / "velmora-native.exe"));
  EXPECT_EQ(velmora::test::file_contents(out / "Velmora" / "start.cmd").find("velmora-native"),
            std::string::npos);
}

// SHA-256 of an image's size and of every stretch of data it holds, each with its offset: a stick image is
// gigabytes of holes, and a write anywhere turns a hole into data or changes data.
std::string sha_of(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return "unreadable";
  std::string bytes = std::to_string(fs::file_size(p)) + "\n";
  const off_t end = ::lseek(fd, 0, SEEK_END);
  off_t at = 0;
  while (at < end) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = end;
    bytes += std::to_string(data) + ":" + std::to_string(hole - data) + "\n";
    const size_t from = bytes.size();
    bytes.resize(from + static_cast<size_t>(hole - data));
    if (::pread(fd, bytes.data() + from, static_cast<size_t>(hole - data), data) != hole - data)
      bytes += "short";
    at = hole;
  }
  ::close(fd);
  return sha256_of(bytes);
}

// The readiness check lists the one stick refused with `refused` and is not ready, saying `message` (the
// stick's reason when empty); the start is refused with that reason.
void expect_stick_refused(Session& s, const std::string& refused, const std::string& message = "") {
  const ojson status = s.call("rescue_media_status").value();
  ASSERT_EQ(status["targets"].size(), 1u) << status.dump();
  EXPECT_EQ(status["targets"][0]["refused"], refused);
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["message"], message.empty() ? refused : message);
  EXPECT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).message(), refused);
}

bool scan_ended(const ojson& v) {
  return v["phase"] == "completed" || v["phase"] == "cancelled" || v["phase"] == "failed";
}

// A user whose system disk lost files scans it and then builds a rescue stick: the build's work files
// (the copied recovery image, its mount, the boot files) must not land on it. The system drive C: is
// an NTFS disk (disk 1) mounted through ntfs-3g; W: a fixed folder elsewhere, when `elsewhere`.
class MediaOffTheScannedDisk : public MediaCommands {
 protected:
  void SetUp() override {
    MediaCommands::SetUp();
    system_ = root_ / "system.img";
    ASSERT_EQ(run_shell("truncate -s 24M " + q(system_) + " && mkntfs -F -q -f -L SYSTEM " + q(system_) +
                        " >/dev/null"),
              0);
    sha_before_ = sha_of(system_);
    mount_ = std::make_unique<velmora::test::NtfsMount>(system_.string(), root_ / "system", "noatime");
    ASSERT_TRUE(mount_->ok());
    put_payload("velmora-cli.exe");
  }
  void TearDown() override {
    stick_mount_.reset();
    mount_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (run_shell("fuser -s " + q(system_) + " 2>/dev/null") == 0 &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sha_of(system_), sha_before_);
    MediaCommands::TearDown();
  }
  // With `imaging`, I: is a fixed folder with room for an image of the system disk but not for the work
  // files, and every read of the system disk waits, so that an image of it runs on.
  // With `system_on_host`, C: is a folder on the host and the NTFS disk holds data only.
  void describe_system(bool elsewhere, bool imaging = false, const json& tool_rules = json::array(),
                       bool system_on_host = false) {
    json volumes = {
        {{"letter", "C"},
         {"folder", (root_ / (system_on_host ? "c" : "system")).string()},
         {"drive_type", "fixed"}},
        {{"letter", "P"}, {"folder", program_folder().string()}, {"drive_type", "fixed"}, {"free_bytes", 0}},
        {{"letter", "S"}, {"disk", 1}, {"offset", 0}}};
    fs::create_directories(root_ / "w");
    if (elsewhere)
      volumes.push_back({{"letter", "W"},
                         {"folder", (root_ / "w").string()},
                         {"drive_type", "fixed"},
                         {"free_bytes", 8ull << 30}});
    json system_disk = {{"image", system_.string()}, {"serial", "SYS-1"}, {"model", "System Disk"}};
    volumes.insert(volumes.end(), extra_volumes_.begin(), extra_volumes_.end());
    if (imaging) {
      fs::create_directories(root_ / "i");
      volumes.push_back({{"letter", "I"},
                         {"folder", (root_ / "i").string()},
                         {"drive_type", "fixed"},
                         {"free_bytes", 100ull << 20}});
      system_disk["faults"] = json::array({{{"lba", 0}, {"count", (24u << 20) / 512}, {"delay_ms", 20}}});
    }
    const json m = {
        {"disks",
         {{{"image", stick_.string()}, {"removable", true}, {"bus", "usb"}, {"model", "USB Stick"}},
          system_disk}},
        {"derive_volumes", true},
        {"volumes", volumes},
        {"system", {{"elevated", true}, {"windows_folder", (root_ / "c" / "Windows").string()}}},
        {"globalroot", {{"\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4", (root_ / "recovery").string()}}},
        {"tools", {{"log", (root_ / "tools.log").string()}, {"rules", tool_rules}}}};
    put(root_ / "machine.json", m.dump());
    scope_.reset();
    scope_ = std::make_unique<velmora::test::MachineScope>(root_ / "machine.json");
  }
  void scan_system(Session& s) {
    ASSERT_TRUE(s.call("start_scan",
                       {{"options", {{"target", {{"kind", "volume"}, {"letter", "S:"}}}, {"mode", "quick"}}}})
                    .ok);
    ASSERT_EQ(s.poll("scan_progress", scan_ended)["phase"], "completed");
  }

  // A scan of the NTFS disk tried while a build runs (its mounting waits, as the tool rules say), then the
  // build cancelled: gives the scan's refusal.
  static json slow_mount() {
    return json::array({{{"tool", "dism.exe"}, {"match", "/mount-wim"}, {"delay_ms", 1500}, {"act", true}}});
  }
  std::string scan_during_a_build(Session& s) {
    EXPECT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).text, "null");
    const Response scan = s.call(
        "start_scan", {{"options", {{"target", {{"kind", "volume"}, {"letter", "S:"}}}, {"mode", "quick"}}}});
    EXPECT_EQ(s.call("cancel_rescue_media").text, "null");
    EXPECT_EQ(finish(s)["error"], "已取消");
    return scan.message();
  }

  // The stick made anew as an image file on the NTFS disk's volume, a virtual disk standing on that disk.
  // The volume as it stands with the stick on it, written out once, is what must stay.
  void put_stick_on_the_ntfs_disk() {
    stick_ = root_ / "system" / "stick.img";
    ASSERT_EQ(run_shell("truncate -s " + std::to_string(kStickBytes) + " " + q(stick_) +
                        " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + q(stick_) +
                        " && mkfs.fat -F 32 -n OLDSTICK --offset 2048 " + q(stick_) + " " +
                        std::to_string((kStickBytes / 512 - 2048) / 2) + " >/dev/null 2>&1"),
              0);
    mount_.reset();
    velmora::test::wait_until_released(system_);
    sha_before_ = sha_of(system_);
    mount_ = std::make_unique<velmora::test::NtfsMount>(system_.string(), root_ / "system", "noatime");
    ASSERT_TRUE(mount_->ok());
  }
  // The stick made an NTFS volume, also reached as the fixed folder E: through its ntfs-3g mount: what is
  // written under E: lands on the stick. Gives the stick's SHA-256 before the mount.
  std::string mount_the_stick_as_e() {
    EXPECT_EQ(run_shell("mkntfs -F -q -f -L STICK " + q(stick_) + " >/dev/null 2>&1"), 0);
    const std::string sha = sha_of(stick_);
    stick_mount_ = std::make_unique<velmora::test::NtfsMount>(stick_.string(), root_ / "stick", "noatime");
    EXPECT_TRUE(stick_mount_->ok());
    extra_volumes_ = json::array({{{"letter", "E"}, {"folder", (root_ / "stick").string()}}});
    return sha;
  }
  // An image of the NTFS disk into `output`, running (its reads wait, as `describe_system` makes them).
  void image_the_ntfs_disk(Session& s, const std::string& output) {
    ASSERT_TRUE(
        s.call("start_imaging", {{"options", {{"diskIndex", 1}, {"output", output}, {"chunkSize", 4096}}}})
            .ok);
    s.poll("image_progress", [](const ojson& v) { return v["bytesDone"].get<uint64_t>() > 0; });
  }
  void end_the_image(Session& s) {
    s.call("cancel_imaging");
    s.poll("image_progress", [](const ojson& v) { return v["finished"] == true; });
  }
  Response image(Session& s, uint32_t disk, const std::string& output) {
    return s.call(
        "start_imaging",
        {{"options", {{"diskIndex", disk}, {"output", output}, {"length", 1 << 20}, {"chunkSize", 4096}}}});
  }

  fs::path system_;
  std::string sha_before_;
  std::unique_ptr<velmora::test::NtfsMount> mount_, stick_mount_;
  json extra_volumes_ = json::array();
};

TEST_F(MediaOffTheScannedDisk, WithNoOtherPlaceTheBuildIsRefusedAndSaysWhatToDo) {
  describe_system(false);
  Session s;
  scan_system(s);
  const ojson status = s.call("rescue_media_status").value();
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["workFolder"], "");
  const std::string problem = status["workProblem"];
  EXPECT_EQ(problem,
            "系統磁碟 C: 位於正在救援的磁碟（S:）上，製作救援媒體的暫存檔（約 1.1 "
            "GB）不能寫在那裡，其他固定磁碟也沒有"
            "足夠的空間。請接上另一顆至少有 1.1 GB "
            "可用空間的外接硬碟後重新偵測，或等這次救援完成、不再需要掃描結果時"
            "再製作。");
  EXPECT_EQ(status["message"], problem);
  EXPECT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).message(), problem);
  EXPECT_FALSE(fs::exists(root_ / "system" / "VelmoraMedia"));
}

TEST_F(MediaOffTheScannedDisk, TheWorkFilesGoToAnotherDisk) {
  describe_system(true);
  Session s;
  scan_system(s);
  const ojson status = s.call("rescue_media_status").value();
  EXPECT_EQ(status["ready"], true) << status.dump();
  EXPECT_EQ(status["workFolder"], "W:\\VelmoraMedia");
  ASSERT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).text, "null");
  const ojson end = finish(s);
  EXPECT_TRUE(end["error"].is_null()) << end.dump();
  const std::string log = velmora::test::file_contents(root_ / "tools.log");
  EXPECT_NE(log.find(R"(W:\\VelmoraMedia\\diskpart.txt)"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(root_ / "system" / "VelmoraMedia"));
}

// The disk a running image copies is kept as free of the build's work files as the scanned one.
TEST_F(MediaOffTheScannedDisk, NorOnTheDiskARunningImageCopies) {
  describe_system(false, true);
  Session s;
  image_the_ntfs_disk(s, "I:\\system.img");
  const ojson status = s.call("rescue_media_status").value();
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["workFolder"], "");
  const std::string problem = status["workProblem"];
  EXPECT_EQ(
      problem,
      "系統磁碟 C: 位於正在救援的磁碟（PhysicalDrive1 (System Disk)）上，製作救援媒體的暫存檔（約 1.1 GB）"
      "不能寫在那裡，其他固定磁碟也沒有足夠的空間。請接上另一顆至少有 1.1 GB "
      "可用空間的外接硬碟後重新偵測，或等這次救援完成、不再需要掃描結果時再製作。");
  EXPECT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).message(), problem);
  // Refused because the image still reads that disk.
  EXPECT_EQ(s.call("image_progress").value()["running"], true);
  end_the_image(s);
  EXPECT_FALSE(fs::exists(root_ / "system" / "VelmoraMedia"));
}

// Nothing is being recovered when the build starts, and its work files go to the system drive on the NTFS
// disk: while the build writes them, that disk is refused to a scan like the stick is.
TEST_F(MediaOffTheScannedDisk, TheDiskOfTheWorkFilesIsNotScannedWhileTheBuildRuns) {
  describe_system(false, false, slow_mount());
  Session s;
  EXPECT_EQ(
      scan_during_a_build(s),
      "救援媒體製作正在寫入 PhysicalDrive1, "
      "0，不能同時掃描這顆硬碟：製作期間寫入的檔案會覆蓋掉要救回的資料。請等製作完成或先取消，再開始掃描。");
  EXPECT_EQ(s.call("scan_progress").value()["phase"], "idle");
  // The work files were the build's to write; from here on the disk stays as it now stands.
  mount_.reset();
  velmora::test::wait_until_released(system_);
  sha_before_ = sha_of(system_);
}

// A stick that is a virtual disk whose image file lies on the NTFS disk's volume: formatting the stick
// writes onto that disk. While a build runs, a scan of that disk is refused; once the disk is being
// recovered, the stick is refused before the user confirms and at the start.
TEST_F(MediaOffTheScannedDisk, AStickWhoseImageLiesOnTheScannedDiskIsRefused) {
  put_stick_on_the_ntfs_disk();
  describe_system(false, false, slow_mount(), true);
  Session s;
  // Nothing is being recovered yet: the stick may be built onto, and a build writes onto the disk beneath
  // it too, which may not be scanned meanwhile.
  ASSERT_EQ(s.call("rescue_media_status").value()["targets"][0]["refused"], "");
  EXPECT_EQ(
      scan_during_a_build(s),
      "救援媒體製作正在寫入 PhysicalDrive0, "
      "1，不能同時掃描這顆硬碟：製作期間寫入的檔案會覆蓋掉要救回的資料。請等製作完成或先取消，再開始掃描。");
  scan_system(s);
  expect_stick_refused(s,
                       "D:（PhysicalDrive0）是虛擬磁碟，它的映像檔存放在正在救援的磁碟（S:"
                       "）上，格式化會寫到要救回的資料，不能拿來製作"
                       "救援媒體。請改用另一支隨身碟。");
  EXPECT_EQ(s.call("rescue_media_progress").value()["error"], "已取消");
  EXPECT_FALSE(fs::exists(root_ / "tools.log") &&
               velmora::test::file_contents(root_ / "tools.log").find("diskpart") != std::string::npos);
}

// While a build runs, no image is made of a disk it writes onto: the stick's own, nor the disk its image
// file lies on, which the user may be about to recover.
TEST_F(MediaOffTheScannedDisk, NoImageIsMadeOfADiskTheBuildWritesOnto) {
  put_stick_on_the_ntfs_disk();
  describe_system(false, true, slow_mount(), true);
  Session s;
  ASSERT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).text, "null");
  for (uint32_t disk : {1u, 0u}) {
    const Response refused = image(s, disk, "I:\\disk.img");
    EXPECT_EQ(refused.text,
              R"({"code":0,"message":"救援媒體製作正在寫入 PhysicalDrive0, 1，不能同時建立這顆硬碟的映像：)"
              R"(製作期間寫入的檔案會覆蓋掉要救回的資料。請等製作完成或先取消，再建立映像。"})")
        << disk;
  }
  EXPECT_EQ(s.call("image_progress").value()["finished"], false);
  EXPECT_TRUE(fs::is_empty(root_ / "i"));
  EXPECT_EQ(s.call("cancel_rescue_media").text, "null");
  EXPECT_EQ(finish(s)["error"], "已取消");
}

// An image written onto the stick would be wiped by the build's formatting, and a build would format the
// stick an image is being written onto: neither starts while the other runs.
TEST_F(MediaOffTheScannedDisk, NoImageIsWrittenOntoTheStickBeingBuilt) {
  const std::string stick_before = mount_the_stick_as_e();
  describe_system(false, true, slow_mount(), true);
  Session s;
  ASSERT_EQ(s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).text, "null");
  EXPECT_EQ(
      image(s, 1, "E:\\system.img").message(),
      "目的地不安全，操作已阻擋: 映像檔 E:\\system.img "
      "位於正在製作救援媒體的隨身碟（PhysicalDrive0）上，製作時會格式化這支隨身碟，映像檔會被清除。請改選"
      "另一顆硬碟，或等製作完成再建立映像。");
  EXPECT_EQ(s.call("image_progress").value()["finished"], false);
  EXPECT_EQ(s.call("cancel_rescue_media").text, "null");
  EXPECT_EQ(finish(s)["error"], "已取消");
  stick_mount_.reset();
  velmora::test::wait_until_released(stick_);
  EXPECT_EQ(sha_of(stick_), stick_before);
}

TEST_F(MediaOffTheScannedDisk, NoStickIsBuiltWhileAnImageIsWrittenOntoIt) {
  mount_the_stick_as_e();
  describe_system(false, true, json::array(), true);
  Session s;
  image_the_ntfs_disk(s, "E:\\system.img");
  EXPECT_EQ(
      s.call("start_rescue_media", {{"options", {{"diskIndex", 0}}}}).message(),
      "PhysicalDrive0 上正在寫入映像檔 E:\\system.img，格式化會清除這份映像，不能拿來製作救援媒體。請等映像"
      "完成或先取消，或改用另一支隨身碟。");
  EXPECT_EQ(s.call("rescue_media_progress").value()["totalSteps"], 0);
  EXPECT_EQ(s.call("image_progress").value()["running"], true);
  end_the_image(s);
  EXPECT_FALSE(fs::exists(root_ / "tools.log") &&
               velmora::test::file_contents(root_ / "tools.log").find("diskpart") != std::string::npos);
}

// The other way round: a disk being imaged is kept from a build like the scanned one, also when the stick
// is a virtual disk whose image file lies on it.
TEST_F(MediaOffTheScannedDisk, NoStickStandingOnADiskBeingImagedIsBuiltOnto) {
  put_stick_on_the_ntfs_disk();
  describe_system(false, true, json::array(), true);
  Session s;
  image_the_ntfs_disk(s, "I:\\system.img");
  expect_stick_refused(
      s,
      "D:（PhysicalDrive0）是虛擬磁碟，它的映像檔存放在正在救援的磁碟（PhysicalDrive1 (System "
      "Disk)）上，格式化會寫到要救回的資料，不能拿來製作救援媒體。請改用另一支隨身碟。");
  EXPECT_EQ(s.call("rescue_media_progress").value()["totalSteps"], 0);
  end_the_image(s);
}

TEST_F(MediaCommands, TheScannedStickIsNoTarget) {
  describe();
  put_payload("velmora-cli.exe");
  const std::string before = sha_of(stick_);
  Session s;
  ASSERT_TRUE(s.call("start_scan",
                     {{"options", {{"target", {{"kind", "physical"}, {"index", 0}}}, {"mode", "deep"}}}})
                  .ok);
  ASSERT_TRUE(s.call("cancel_scan").ok);
  s.poll("scan_progress", scan_ended);
  expect_stick_refused(
      s,
      "D: "
      "是目前正在救援的磁碟（PhysicalDrive0），格式化會清除所有要救回的資料，不能拿來製作救援媒體。請改用另一"
      "支隨身碟。",
      "偵測到的隨身碟是目前正在救援的磁碟，不能拿來製作救援媒體。請插入另一支容量至少 2 GB 的 USB 隨身碟。");
  EXPECT_EQ(sha_of(stick_), before);
}

// A stick whose data lies on what cannot be followed down (a loop device whose backing file is gone): the
// disks a build would write onto are unknown, so no scan started meanwhile could be refused them. Even with
// nothing being recovered, the readiness check shows it refused and the start refuses it with the same
// reason, before anything is written.
TEST_F(MediaCommands, AStickWhoseDisksCannotBeToldIsRefusedBeforeTheBuild) {
  velmora::test::LoopDevice loop(stick_);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine";
  fs::remove(stick_);
  stick_ = loop.path();
  describe();
  put_payload("velmora-cli.exe");
  auto head = [&] {
    std::string bytes(1 << 20, '\0');
    std::ifstream(stick_, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return sha256_of(bytes);
  };
  const std::string before = head();
  Session s;
  expect_stick_refused(
      s,
      "無法確認 D:（PhysicalDrive0）的資料實際存放在哪一顆實體硬碟，無法保證格式化不會動到要救援的"
      "磁碟，不能拿來製作救援媒體。請改用另一支隨身碟。");
  EXPECT_EQ(s.call("rescue_media_progress").value()["totalSteps"], 0);
  EXPECT_EQ(head(), before);
}

}  // namespace
}  // namespace velmora::app
