// The rescue-media readiness check and build, end to end over the stand-in Windows tools: a real WIM made
// with wimlib, a stick image formatted with mkfs.fat and inspected with mtools.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "recover/media_build.h"
#include "recover/media_precheck.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

// Binary mode keeps "\r\n" exactly as given, which the byte-for-byte comparisons later on rely on.
// An existing file is replaced, and absent parent folders are created first.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using test::run_shell;
// Quotes a path for the command lines that go through run_shell, so blanks or shell characters in
// the temporary folder's name do not split an argument.
std::string q(const fs::path& p) { return test::shell_quote(p.string()); }

// 2147483648 + 16777216 = 2164260864 bytes. The partition starts 1 MiB in, so it spans 2163212288
// bytes and still lies above the 2147483648 that the readiness table counts as big enough.
constexpr uint64_t kStickBytes = (2ull << 30) + (16ull << 20);

// A machine with C: as a host folder (the system volume with its Windows folder and the stand-in tools),
// a recovery partition reachable by its device path, and a 2 GiB USB stick with an old FAT32 partition.
class MediaMachine : public ::testing::Test {
 protected:
  // Prepares the host folders, the two programs, the tools and a complete recovery image, but no
  // machine description. A test has to call describe() before it uses the code under test, since
  // only that puts a MachineScope in place.
  void SetUp() override {
    root_ = tmp_.path();
    sys32_ = root_ / "c" / "Windows" / "System32";
    fs::create_directories(sys32_);
    put(root_ / "c" / "app" / "velmora-native.exe", "native program");
    put(root_ / "c" / "app" / "velmora-cli.exe", "console program");
    install_tools({"reagentc.exe", "dism.exe", "bcdedit.exe", "diskpart.exe"});
    make_winre(true, true);
  }

  // The same script is copied under each tool's name. Overwriting is allowed because the readiness
  // table installs the set again for each case, after an earlier case may have deleted some of
  // them.
  void install_tools(std::initializer_list<const char*> names) {
    const fs::path script = test::source_dir() / "tests" / "tools" / "wintool.py";
    for (const char* n : names) fs::copy_file(script, sys32_ / n, fs::copy_options::overwrite_existing);
  }

  // The recovery image: a WIM holding a Windows folder with the boot files.
  void make_winre(bool efi_under_old_name, bool with_sdi, bool with_system32 = true) {
    // The tree is emptied before each capture. Otherwise a boot.sdi or System32 folder left by the
    // previous call would end up in an image that is meant to lack it.
    const fs::path tree = root_ / "winre-tree";
    fs::remove_all(tree);
    if (with_system32) {
      put(tree / "Windows" / "System32" / "winpeshl.ini", "[LaunchApps]\r\nold.exe\r\n");
      put(tree / "Windows" / "System32" / "wpeutil.exe", "wpeutil");
    }
    put(tree / "Windows" / "Boot" / "PCAT" / "bootmgr", "BIOS boot manager");
    // One of two file names is used for the same content. The default fixture has only
    // bootmgr.efi, so the full build also proves that this name is accepted as the source of
    // bootx64.efi.
    put(tree / "Windows" / "Boot" / "EFI" / (efi_under_old_name ? "bootmgr.efi" : "bootmgfw.efi"),
        "UEFI boot manager");
    if (with_sdi) put(tree / "Windows" / "Boot" / "DVD" / "PCAT" / "boot.sdi", "RAM disk descriptor");
    const fs::path wim = root_ / "recovery" / "Recovery" / "WindowsRE" / "Winre.wim";
    fs::create_directories(wim.parent_path());
    // Removing the old image first lets the capture start a new file; the previous one was left
    // without write permission.
    fs::remove(wim);
    ASSERT_EQ(run_shell("wimlib-imagex capture " + q(tree) + " " + q(wim) + " WinRE >/dev/null"), 0);
    // The image ends up readable by all and writable by none, so the build starts from a source
    // file with no write bit.
    fs::permissions(wim, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }

  // Makes an image with an MBR, one FAT32 partition and a junk.txt in it. That file is the marker:
  // it is gone after a format and still there when the build stopped in time.
  void make_stick(uint64_t bytes = kStickBytes) {
    stick_ = root_ / "stick.img";
    // Truncating an existing file to a size would keep its old bytes, so the image is deleted to
    // start from zeros.
    fs::remove(stick_);
    // The partition begins at sector 2048, which is 2048 * 512 = 1048576 bytes, the offset given
    // to mtools after "@@". mkfs.fat wants its length in KiB: for the default size 4227072 sectors
    // - 2048 = 4225024, halved to 2112512. The commands are chained with &&, so a failure in one
    // of them fails the assertion.
    ASSERT_EQ(run_shell("truncate -s " + std::to_string(bytes) + " " + q(stick_) +
                        " && printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " + q(stick_) +
                        " && mkfs.fat -F 32 -n OLDSTICK --offset 2048 " + q(stick_) + " " +
                        std::to_string((bytes / 512 - 2048) / 2) + " >/dev/null 2>&1" + " && echo junk > " +
                        q(root_ / "junk.txt") + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                        q(stick_.string() + "@@1048576") + " " + q(root_ / "junk.txt") + " ::/junk.txt"),
              0);
  }

  // `tools` is the JSON body of the stand-ins' settings; `disks` and `volumes` replace the stick; without
  // `derive`, exactly the described volumes exist.
  void describe(const std::string& tools, bool elevated = true, const std::string& disks = "",
                const std::string& volumes = "", bool derive = true) {
    // An empty `disks` makes a newly formatted stick on each call. A test that has prepared its
    // own image must pass `disks`, or stick_ is deleted and made again.
    std::string d = disks;
    if (d.empty()) {
      make_stick();
      d = R"({"image": ")" + stick_.string() + R"(", "removable": true, "bus": "usb", "model": "USB Stick"})";
    }
    // The pieces are pasted into JSON as text. `volumes` lands right after the C: entry and so has
    // to begin with a comma, while `tools` must not, because the comma before it is added here.
    // The backslashes in the globalroot key are JSON escapes for
    // \\?\GLOBALROOT\device\harddisk0\partition4.
    std::string json = R"({"disks": [)" + d + R"(], "derive_volumes": )" + (derive ? "true" : "false") + R"(,
      "volumes": [{"letter": "C", "folder": ")" +
                       (root_ / "c").string() + R"(", "drive_type": "fixed"})" + volumes + R"(],
      "system": {"elevated": )" +
                       (elevated ? "true" : "false") + R"(, "windows_folder": ")" +
                       (root_ / "c" / "Windows").string() + R"("},
      "globalroot": {"\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4": ")" +
                       (root_ / "recovery").string() + R"("},
      "tools": {"log": ")" +
                       (root_ / "tools.log").string() + "\"" + (tools.empty() ? "" : ", " + tools) + "}}";
    // Tools still running from the job read the description as it is rewritten: they see the old one or the
    // new one, never a file cut short.
    put(root_ / "machine.json.new", json);
    fs::rename(root_ / "machine.json.new", root_ / "machine.json");
    // The old scope is destroyed before the new one is constructed. Assigning directly would
    // construct the new one first and run the old one's destructor after it.
    scope_.reset();
    scope_ = std::make_unique<test::MachineScope>(root_ / "machine.json");
  }

  std::vector<std::string> payloads() const {
    return {"C:\\app\\velmora-native.exe", "C:\\app\\velmora-cli.exe"};
  }

  // The tools' calls, one line each: the tool, then its arguments joined by " | ".
  std::vector<std::string> calls(const std::string& tool = "") const {
    // Reads the log with a small scanner that expects the layout shown below, with "tool" before
    // "args". With a tool name given, only that tool's calls are returned and the name is left
    // off; without one, each line starts with "name: ".
    std::vector<std::string> out;
    std::istringstream in(test::file_contents(root_ / "tools.log"));
    std::string line;
    while (std::getline(in, line)) {
      // {"tool": "dism.exe", "args": ["a", "b"]}
      auto t0 = line.find("\"tool\": \"") + 9;
      std::string name = line.substr(t0, line.find('"', t0) - t0);
      if (!tool.empty() && name != tool) continue;
      std::string args = line.substr(line.find("\"args\": [") + 9);
      // The last bracket closes the array. The first would not do, as arguments such as
      // ramdisk=[boot]\sources\boot.wim contain brackets themselves.
      args = args.substr(0, args.rfind(']'));
      std::string text;
      bool in_str = false;
      for (size_t i = 0; i < args.size(); ++i) {
        char c = args[i];
        // A backslash inside a string is dropped and the character after it is taken as it is, so
        // C:\\VelmoraMedia in the log becomes C:\VelmoraMedia and an escaped quote does not end
        // the argument.
        if (c == '\\' && in_str) {
          text.push_back(args[++i]);
        } else if (c == '"') {
          // A closing quote ends an argument and appends the separator; the comma and blank
          // between strings fall outside in_str and are ignored. Two arguments "/s" and "x"
          // therefore give "/s | x | ", and the last three characters are cut after the loop.
          in_str = !in_str;
          if (!in_str) text += " | ";
        } else if (in_str) {
          text.push_back(c);
        }
      }
      // The size test covers a call without arguments, where no separator was added and the text
      // is empty.
      if (text.size() >= 3) text.resize(text.size() - 3);
      out.push_back(tool.empty() ? name + ": " + text : text);
    }
    return out;
  }

  // Polls every 50 ms for up to 6000 rounds, about 300 seconds. On a timeout it records a failure
  // but still returns the latest status, so the caller can go on and show which step was reached.
  MediaStatus wait_for_end(const MediaJob& job) {
    // Generous: every tool call starts an interpreter, slow on a busy machine.
    for (int i = 0; i < 6000; ++i) {
      MediaStatus s = media_status_snapshot(job);
      if (s.finished) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the build did not end";
    return media_status_snapshot(job);
  }

  // Runs one mtools command on the stick's partition and returns its output. Error output is
  // included and the exit code is ignored, so a failed command shows up as unexpected text in the
  // caller's comparison.
  std::string mtools(const std::string& command, const std::string& args) const {
    const fs::path out = root_ / "mtools.out";
    run_shell("MTOOLS_SKIP_CHECK=1 " + command + " -i " + q(stick_.string() + "@@1048576") + " " + args +
              " > " + q(out) + " 2>&1");
    return test::file_contents(out);
  }

  // Members are destroyed in reverse order, so the machine scope goes before the temporary folder
  // that its description and images live in. Keep tmp_ first and scope_ last.
  test::TempDir tmp_;
  fs::path root_, sys32_, stick_;
  std::unique_ptr<test::MachineScope> scope_;
};

// ---------------------------------------------------------------------------------------------------------
// Readiness

TEST_F(MediaMachine, ReadinessReportTable) {
  const fs::path small = root_ / "small.img", big = root_ / "big.img";
  // The images are 1 MiB of zeros. The sizes that matter in this table come from total_bytes in
  // the volume entries, not from the files.
  run_shell("truncate -s 1M " + q(small) + " " + q(big));
  const std::string two_sticks = R"({"image": ")" + small.string() + R"(", "removable": true},
                                    {"image": ")" +
                                 big.string() + R"(", "removable": true})";
  // One stick lies below the minimum and one above, so two targets are listed while the message
  // counts a single usable one.
  const std::string sizes =
      R"(, {"letter": "E", "disk": 0, "drive_type": "removable", "total_bytes": 1000000000},
                                 {"letter": "F", "disk": 1, "drive_type": "removable", "total_bytes": 16000000000})";
  // The two sides of the limit: 2147483647 bytes is one short of 2 GiB and 2147483648 is exactly 2
  // GiB, which is accepted.
  const std::string boundary =
      R"(, {"letter": "E", "disk": 0, "drive_type": "removable", "total_bytes": 2147483647},
                                    {"letter": "F", "disk": 1, "drive_type": "removable", "total_bytes": 2147483648})";
  const std::string under =
      R"(, {"letter": "E", "disk": 0, "drive_type": "removable", "total_bytes": 2147483647})";
  // The disk has no "removable" entry, and no volume is described for it, so the list of targets
  // stays empty.
  const std::string no_stick = R"({"image": ")" + small.string() + R"("})";
  struct Case {
    const char* name;
    std::string tools;
    bool elevated;
    std::string disks, volumes;
    // Used twice: these tools are deleted before the check and then compared with missing_tools.
    // The comparison is ordered, so list them in the order in which the check looks for them.
    std::vector<std::string> remove;
    // `enabled` is what the check reports, not the state of the machine: without elevation
    // reagentc is not asked, and the expected value is false.
    bool ready, enabled;
    std::string message;
    // Counts the listed volumes, including those that are too small to use.
    size_t targets;
  } cases[] = {
      {"ready",
       R"("winre_version": "10.0.22621.1")",
       true,
       two_sticks,
       sizes,
       {},
       true,
       true,
       "環境就緒：Windows RE 10.0.22621.1，偵測到 1 支可用的隨身碟。",
       2},
      {"no version",
       "",
       true,
       two_sticks,
       boundary,
       {},
       true,
       true,
       "環境就緒：Windows RE ，偵測到 1 支可用的隨身碟。",
       2},
      {"not elevated",
       "",
       false,
       two_sticks,
       sizes,
       {},
       false,
       false,
       "需要管理員權限才能讀取 Windows RE 映像。請以管理員身分重新啟動。",
       2},
      {"tools missing",
       "",
       true,
       two_sticks,
       sizes,
       {"dism.exe", "diskpart.exe"},
       false,
       true,
       "系統缺少必要工具：dism.exe、diskpart.exe。這些是 Windows 內建元件，缺少代表系統檔案已受損。",
       2},
      {"disabled",
       R"("winre": "disabled", "language": "zh", "encoding": "cp950")",
       true,
       two_sticks,
       sizes,
       {},
       false,
       false,
       "這台機器的 Windows 修復環境 (Windows RE) 沒有啟用，或映像已被移除。可以用系統管理員命令提示字元執行 "
       "`reagentc /enable` 之後再試。",
       2},
      {"no sticks",
       "",
       true,
       no_stick,
       "",
       {},
       false,
       true,
       "沒有偵測到可卸除裝置。請插入一支容量至少 2 GB 的 USB 隨身碟。",
       0},
      {"too small",
       "",
       true,
       two_sticks,
       under,
       {},
       false,
       true,
       "偵測到的隨身碟容量不足。需要至少 2 GB。",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tools append to one log per fixture, so it is removed to keep calls() from returning
    // those of the previous case.
    fs::remove(root_ / "tools.log");
    install_tools({"reagentc.exe", "dism.exe", "bcdedit.exe", "diskpart.exe"});
    for (const auto& r : c.remove) fs::remove(sys32_ / r);
    describe(c.tools, c.elevated, c.disks, c.volumes);
    MediaPrecheck p = rescue_media_precheck();
    EXPECT_EQ(p.message, c.message);
    EXPECT_EQ(p.ready, c.ready);
    EXPECT_EQ(p.winre_enabled, c.enabled);
    EXPECT_EQ(p.elevated, c.elevated);
    EXPECT_EQ(p.targets.size(), c.targets);
    EXPECT_EQ(p.missing_tools, c.remove);
    EXPECT_EQ(p.tools_ok, c.remove.empty());
    if (c.enabled) {
      EXPECT_EQ(p.winre_dir, "\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4\\Recovery\\WindowsRE");
    }
    // Without elevation the tool must not be run at all, and its result stays empty.
    if (!c.elevated) {
      EXPECT_TRUE(calls("reagentc.exe").empty());
      EXPECT_EQ(p.winre_dir, "");
    }
    // The disk number has to follow the volume it belongs to, since it later selects which disk is
    // formatted.
    if (c.volumes == sizes) {
      ASSERT_EQ(p.targets.size(), 2u);
      EXPECT_EQ(p.targets[0].letter, "E:");
      EXPECT_EQ(p.targets[0].total_bytes, 1000000000u);
      EXPECT_EQ(p.targets[0].disk_index, 0u);
      EXPECT_FALSE(p.targets[0].big_enough);
      EXPECT_EQ(p.targets[1].letter, "F:");
      EXPECT_EQ(p.targets[1].disk_index, 1u);
      EXPECT_TRUE(p.targets[1].big_enough);
    }
    if (c.volumes == boundary) {
      EXPECT_FALSE(p.targets[0].big_enough);
      EXPECT_TRUE(p.targets[1].big_enough);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The whole build

TEST_F(MediaMachine, FullBuildLaysOutTheStickAndTheImage) {
  // The new volume's letter shows up 900 ms late, so step 6 succeeds only if the build keeps
  // looking for it instead of checking once.
  describe(R"("diskpart_letter_delay_ms": 900)");
  // The target is the disk number with a display name; the name reappears in the log line of step
  // 6.
  auto job = start_rescue_media_job({0, "USB Stick"}, payloads(), "VELMORA");
  ASSERT_TRUE(job) << job.error().display();
  MediaStatus first = media_status_snapshot(*job);
  // The job runs on its own thread, so the first snapshot may already see it finished. Either
  // state is accepted.
  EXPECT_TRUE(first.running || first.finished);
  EXPECT_EQ(first.total_steps, 8u);
  EXPECT_EQ(first.elapsed_seconds, 0u);

  MediaStatus end = wait_for_end(*job);
  ASSERT_FALSE(end.error) << *end.error;
  EXPECT_FALSE(end.running);
  EXPECT_EQ(end.percent, 100.0);
  EXPECT_EQ(end.step, 8u);
  // The stick comes up as D:, as C: is the letter described for the system volume.
  EXPECT_EQ(end.current, "完成。D: 已經可以開機，從它開機後會自動啟動 Velmora。");
  EXPECT_EQ(end.log, (std::vector<std::string>{
                         "[1/8] 從 Windows 修復環境取出開機映像…", "[2/8] 掛載映像…",
                         "[3/8] 把 Velmora 放進映像…", "[4/8] 從映像裡取出開機管理程式…",
                         "[5/8] 寫回映像（這一步最久，請勿拔除裝置）…", "[6/8] 格式化 D:（USB Stick）…",
                         "[7/8] 複製開機檔與映像到隨身碟…", "[8/8] 建立開機設定資料 (BCD)…"}));
  // The work folder with the mounted image, the stores and the diskpart script must be gone after
  // a successful build.
  EXPECT_FALSE(fs::exists(root_ / "c" / "VelmoraMedia"));

  // The stick: exactly the six files, on a FAT32 volume labelled VELMORA; the old content is gone.
  std::string listing = mtools("mdir", "-/ -b ::/");
  // Lines that end in a slash are folders and are skipped. What remains is compared as a whole, so
  // a leftover junk.txt would fail the test as much as an absent file.
  std::vector<std::string> files;
  std::istringstream in(listing);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l.back() != '/') files.push_back(l);
  // Sorted by byte value, so the expected list has the uppercase EFI entries ahead of boot and
  // bootmgr.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"::/EFI/Boot/bootx64.efi", "::/EFI/Microsoft/Boot/BCD", "::/boot/BCD",
                                      "::/boot/boot.sdi", "::/bootmgr", "::/sources/boot.wim"}))
      << listing;
  // The closing quote is left out of the search because FAT pads a label with blanks to 11
  // characters; VELMORA has 7.
  EXPECT_NE(mtools("minfo", "").find("disk label=\"VELMORA"), std::string::npos);
  EXPECT_NE(mtools("minfo", "").find("disk type=\"FAT32"), std::string::npos);
  EXPECT_EQ(mtools("mtype", "::/EFI/Boot/bootx64.efi"), "UEFI boot manager");
  EXPECT_EQ(mtools("mtype", "::/bootmgr"), "BIOS boot manager");
  EXPECT_EQ(mtools("mtype", "::/boot/boot.sdi"), "RAM disk descriptor");

  // The image on the stick holds the programs, start.cmd and winpeshl.ini byte for byte.
  const fs::path wim = root_ / "stick-boot.wim", out = root_ / "extracted";
  // The image is copied back off the stick rather than read from the work folder, so this also
  // checks the copy made in step 7.
  ASSERT_EQ(run_shell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + q(stick_.string() + "@@1048576") +
                      " ::/sources/boot.wim " + q(wim)),
            0);
  ASSERT_EQ(run_shell("wimlib-imagex apply " + q(wim) + " 1 " + q(out) + " >/dev/null"), 0);
  EXPECT_EQ(test::file_contents(out / "Velmora" / "velmora-native.exe"), "native program");
  EXPECT_EQ(test::file_contents(out / "Velmora" / "velmora-cli.exe"), "console program");
  EXPECT_EQ(test::file_contents(out / "Velmora" / "start.cmd"),
            start_cmd_text({"velmora-native.exe", "velmora-cli.exe"}));
  // The fixture's winpeshl.ini started old.exe. The whole file has to be replaced, so that Windows
  // PE runs start.cmd instead.
  EXPECT_EQ(test::file_contents(out / "Windows" / "System32" / "winpeshl.ini"),
            "[LaunchApps]\r\nX:\\Velmora\\start.cmd\r\n");
  // A file that the build has no reason to touch survives the mount and the commit.
  EXPECT_TRUE(fs::exists(out / "Windows" / "System32" / "wpeutil.exe"));

  // The tools were called as the build calls them, with the sixteen bcdedit calls per store.
  auto dism = calls("dism.exe");
  // Three calls and no more: stale mounts are cleaned up first, then one mount and one commit. A
  // discard after a successful commit would show up as a fourth.
  ASSERT_EQ(dism.size(), 3u);
  EXPECT_EQ(dism[0], "/cleanup-wim");
  EXPECT_EQ(
      dism[1],
      "/mount-wim | /wimfile:C:\\VelmoraMedia\\boot.wim | /index:1 | /mountdir:C:\\VelmoraMedia\\mount");
  EXPECT_EQ(dism[2], "/unmount-wim | /mountdir:C:\\VelmoraMedia\\mount | /commit");
  EXPECT_EQ(calls("diskpart.exe"), (std::vector<std::string>{"/s | C:\\VelmoraMedia\\diskpart.txt"}));
  auto bcd = calls("bcdedit.exe");
  // 2 stores * 16 calls = 32, with the BIOS store written completely before the UEFI one.
  ASSERT_EQ(bcd.size(), 32u);
  // The identifier comes from the tool's answer, so it is taken from the sixth call, the first to
  // use it. "/set | " is 7 characters long, and a GUID of 36 characters with its braces makes 38.
  const std::string g = bcd[5].substr(bcd[5].find("/set | ") + 7, 38);
  ASSERT_EQ(g.size(), 38u);
  ASSERT_EQ(g.front(), '{');
  // Builds the expected calls for one store, in order. The two stores differ just in their path,
  // their identifier and the name of the loader.
  auto store_calls = [&](const std::string& s, const std::string& guid, const std::string& winload) {
    const std::string st = "/store | " + s + " | ";
    const std::string rd = "ramdisk=[boot]\\sources\\boot.wim,{ramdiskoptions}";
    return std::vector<std::string>{
        "/createstore | " + s,
        st + "/create | {ramdiskoptions} | /d | Velmora",
        st + "/set | {ramdiskoptions} | ramdisksdidevice | boot",
        st + "/set | {ramdiskoptions} | ramdisksdipath | \\boot\\boot.sdi",
        st + "/create | /d | Velmora | /application | osloader",
        st + "/set | " + guid + " | device | " + rd,
        st + "/set | " + guid + " | osdevice | " + rd,
        st + "/set | " + guid + " | path | \\windows\\system32\\boot\\" + winload,
        st + "/set | " + guid + " | systemroot | \\windows",
        st + "/set | " + guid + " | detecthal | yes",
        st + "/set | " + guid + " | winpe | yes",
        st + "/create | {bootmgr} | /d | Velmora",
        st + "/set | {bootmgr} | device | boot",
        st + "/set | {bootmgr} | default | " + guid,
        st + "/set | {bootmgr} | displayorder | " + guid,
        st + "/set | {bootmgr} | timeout | 5",
    };
  };
  std::vector<std::string> bios(bcd.begin(), bcd.begin() + 16), uefi(bcd.begin() + 16, bcd.end());
  EXPECT_EQ(bios, store_calls("C:\\VelmoraMedia\\BCD-bios", g, "winload.exe"));
  // The second store has its own loader entry, so its identifier is read again instead of
  // expecting the first one.
  const std::string g2 = uefi[5].substr(uefi[5].find("/set | ") + 7, 38);
  EXPECT_EQ(uefi, store_calls("C:\\VelmoraMedia\\BCD-uefi", g2, "winload.efi"));
  // The stores on the stick are the ones the tool wrote.
  EXPECT_NE(mtools("mtype", "::/boot/BCD").find("winload.exe"), std::string::npos);
  EXPECT_NE(mtools("mtype", "::/EFI/Microsoft/Boot/BCD").find("winload.efi"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------
// Failures

TEST_F(MediaMachine, FailureAtEachStepEndsTheJobAndDiscardsTheImage) {
  // One way to make the build fail, with the step it has to stop in and the exact error text.
  // `arrange` runs after the intact fixture has been set up and may spoil it.
  struct Case {
    const char* name;
    std::string tools;
    std::function<void()> arrange;
    uint32_t step;
    std::string error;
    // Whether the last dism call discards the mount. It is false for the two failures in steps 1
    // and 2, before an image is mounted, and true from step 3 on, even where the failure comes
    // after the commit.
    bool discard;
  } cases[] = {
      {"image missing", "", [&] { fs::remove_all(root_ / "recovery"); }, 1,
       "複製 Windows RE "
       "映像失敗（\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4\\Recovery\\WindowsRE\\Winre.wim）："
       "系統找不到指定的路徑。。這個路徑只有管理員讀得到。",
       false},
      {"mount reports an error",
       R"("rules": [{"tool": "dism.exe", "match": "/mount-wim", "stdout": "Error: 0xc1420116\n"}])", [] {}, 2,
       "DISM 失敗：\nError: 0xc1420116", false},
      {"image has no System32 folder", "", [&] { make_winre(true, true, false); }, 3,
       "I/O 錯誤: 系統找不到指定的路徑。", true},
      {"image has no boot.sdi", "", [&] { make_winre(false, false); }, 4,
       "映像裡找不到 boot.sdi（RAM 磁碟描述檔，載入 boot.wim 必需）", true},
      {"commit fails with a code",
       R"("rules": [{"tool": "dism.exe", "match": "/commit", "exit": 5, "stdout": "a\n\nb\n"}])", [] {}, 5,
       "dism.exe 回傳錯誤碼 5：\na\nb", true},
      {"diskpart error in Chinese",
       R"("rules": [{"tool": "diskpart.exe", "match": "/s", "stdout": "DiskPart 發生錯誤: 存取被拒。\n"}])",
       [] {}, 6, "格式化失敗：\nDiskPart 發生錯誤: 存取被拒。\r\n", true},
      {"diskpart error in English",
       R"("encoding": "cp950", "rules": [{"tool": "diskpart.exe", "match": "/s", "stdout": "DISKPART HAS Encountered An Error: x\n"}])",
       [] {}, 6, "格式化失敗：\nDISKPART HAS Encountered An Error: x\r\n", true},
      {"bcdedit gives no identifier",
       R"("rules": [{"tool": "bcdedit.exe", "match": "osloader", "stdout": "created {bootmgr}\n"}])", [] {},
       8, "bcdedit 沒有回傳開機項目的 GUID：\ncreated {bootmgr}\r\n", true},
      // A counterfeit stick: it reports 8 GB but holds 40 MiB, so once formatted the image does not fit on
      // it.
      {"stick holds less than it reports", "",
       [&] {
         // Random data does not compress, so the program adds about 48 MiB to the image, more than
         // the 40 MiB stick can hold.
         ASSERT_EQ(run_shell("head -c 48M /dev/urandom > " + q(root_ / "c" / "app" / "velmora-native.exe")),
                   0);
         make_stick(40ull << 20);
         // Passing the image as `disks` keeps the small stick that was just made. With `derive`
         // off the volume entry stands as written, with its claim of 8000000000 bytes.
         describe("", true, R"({"image": ")" + stick_.string() + R"(", "removable": true})",
                  R"(, {"letter": "E", "disk": 0, "offset": 1048576, "total_bytes": 8000000000})", false);
       },
       7, "I/O 錯誤: 磁碟空間不足。", true},
      // Last: its partition appears only long after the build has given up waiting for it.
      {"no letter appears", R"("diskpart_letter_delay_ms": 30000)", [] {}, 6,
       "格式化完成，但找不到新的磁碟機代號。請重新插拔隨身碟後再試一次。", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "tools.log");
    // The program and the recovery image are restored for each case, since an earlier one may have
    // deleted the image, left files out of it or swapped the program for random data.
    put(root_ / "c" / "app" / "velmora-native.exe", "native program");
    make_winre(true, true);
    describe(c.tools);
    // Must come after describe(), because a case may replace the description with its own.
    c.arrange();
    auto job = start_rescue_media_job({0, ""}, payloads(), "VELMORA");
    ASSERT_TRUE(job) << job.error().display();
    MediaStatus end = wait_for_end(*job);
    EXPECT_EQ(end.current, "製作失敗");
    ASSERT_TRUE(end.error);
    EXPECT_EQ(*end.error, c.error);
    EXPECT_EQ(end.step, c.step);
    // Each of the 8 steps is worth 12.5 percent and a failed step counts for nothing: a stop in
    // step 6 leaves 5 * 12.5 = 62.5.
    EXPECT_EQ(end.percent, (c.step - 1) * 12.5);
    auto dism = calls("dism.exe");
    // Holds even when the recovery image is absent, as the clean-up call comes before the image is
    // copied. It also guards the back() below.
    ASSERT_FALSE(dism.empty());
    EXPECT_EQ(dism.back() == "/unmount-wim | /mountdir:C:\\VelmoraMedia\\mount | /discard", c.discard);
  }
}

TEST_F(MediaMachine, CancelDuringCommitStopsBeforeTheStickIsFormatted) {
  // The commit is held for 1500 ms, which leaves time to see step 5 and cancel while the tool is
  // still running.
  describe(R"("rules": [{"tool": "dism.exe", "match": "/commit", "delay_ms": 1500, "act": true}])");
  auto job = start_rescue_media_job({0, ""}, payloads(), "VELMORA");
  ASSERT_TRUE(job) << job.error().display();
  // Generous, as wait_for_end is.
  for (int i = 0; i < 15000 && media_status_snapshot(*job).step < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop also ends when a later step has been reached. Cancelling there would test something
  // else, so the step has to be exactly 5.
  ASSERT_EQ(media_status_snapshot(*job).step, 5u);
  job->cancel();
  MediaStatus end = wait_for_end(*job);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(*end.error, "已取消");
  // The status stays at the step in which the cancellation arrived; formatting would have been
  // step 6.
  EXPECT_EQ(end.step, 5u);
  EXPECT_TRUE(calls("diskpart.exe").empty());
  // The marker file from make_stick is still on the stick, so nothing was formatted.
  EXPECT_NE(mtools("mdir", "-b ::/").find("::/junk.txt"), std::string::npos);
  // The image was committed before the build stopped.
  auto dism = calls("dism.exe");
  EXPECT_EQ(dism[2], "/unmount-wim | /mountdir:C:\\VelmoraMedia\\mount | /commit");
}

// The stick is pulled out while the image is written back and another disk comes up at its number: the
// build stops before formatting anything.
TEST_F(MediaMachine, AnotherDiskAtTheSticksNumberIsNotFormatted) {
  describe(R"("rules": [{"tool": "dism.exe", "match": "/commit", "delay_ms": 1500, "act": true}])");
  // A byte copy has the same size, partition table and volume. After the edit below only the disk
  // signature tells the two apart.
  const fs::path other = root_ / "other.img";
  fs::copy_file(stick_, other);
  {
    // Opening for both reading and writing keeps the contents; opening for writing alone would
    // empty the file.
    std::fstream mbr(other, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 440 is where an MBR keeps its 4-byte disk signature, stored low byte first, so these
    // bytes read as 0xDEADBEEF.
    mbr.seekp(440);
    mbr.write("\xef\xbe\xad\xde", 4);  // another disk signature
  }
  auto job = start_rescue_media_job({0, ""}, payloads(), "VELMORA");
  ASSERT_TRUE(job) << job.error().display();
  for (int i = 0; i < 15000 && media_status_snapshot(*job).step < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(media_status_snapshot(*job).step, 5u);
  const std::string tools = R"("rules": [{"tool": "dism.exe", "match": "/commit", "act": true}])";
  // Swaps the disk behind number 0 while the commit is still held up. The model, bus and removable
  // flag are repeated, so the build cannot notice the change from those.
  describe(
      tools, true,
      R"({"image": ")" + other.string() + R"(", "removable": true, "bus": "usb", "model": "USB Stick"})");
  MediaStatus end = wait_for_end(*job);
  ASSERT_TRUE(end.error);
  EXPECT_EQ(*end.error,
            "PhysicalDrive0 "
            "在製作期間已經不是選定的隨身碟（可能拔插過或順序變動），為避免格式化到別的磁碟，製作已停止"
            "。請重新偵測後再製作。");
  // The identity is checked again in step 6, right before diskpart would run, and not just when
  // the job is started.
  EXPECT_EQ(end.step, 6u);
  EXPECT_TRUE(calls("diskpart.exe").empty());
}

TEST_F(MediaMachine, StartRefusalsAndASecondBuildWhileOneRuns) {
  // Holding up the mount keeps the first build running long enough for the second start to be
  // refused.
  describe(R"("rules": [{"tool": "dism.exe", "match": "/mount-wim", "delay_ms": 1500, "act": true}])");
  // A program that does not exist is refused before a job is created, so the mistake does not
  // surface halfway through a build.
  auto missing = start_rescue_media_job({0, ""}, {"C:\\app\\none.exe"}, "VELMORA");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "找不到要放進映像的程式：C:\\app\\none.exe");
  auto other = start_rescue_media_job({7, ""}, payloads(), "VELMORA");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "PhysicalDrive7 不是目前偵測到的可卸除裝置。為了避免誤格式化，只接受列在清單上的隨身碟。");

  // This start succeeds right after two refusals, so a refused request does not occupy the single
  // build slot.
  auto job = start_rescue_media_job({0, ""}, payloads(), "VELMORA");
  ASSERT_TRUE(job) << job.error().display();
  auto second = start_rescue_media_job({0, ""}, payloads(), "VELMORA");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "已有救援媒體製作工作進行中。請等它完成或取消後再試。");
  // Polling stays possible while the build runs; dropping the job cancels it and waits for its thread.
  EXPECT_TRUE(media_status_snapshot(*job).running);
  // After this returns, the job has finished and its status can still be read through the handle.
  drop_media_job(*job);
  MediaStatus end = media_status_snapshot(*job);
  EXPECT_TRUE(end.finished);
  EXPECT_EQ(end.error, std::optional<std::string>("已取消"));
  // Once it has ended a new build may start.
  auto third = start_rescue_media_job({0, ""}, payloads(), "VELMORA");
  ASSERT_TRUE(third) << third.error().display();
  // Dropping waits for the thread, so no build is running when the fixture takes its folder away.
  drop_media_job(*third);
}

TEST_F(MediaMachine, AStickWithAFixedVolumeIsRefused) {
  // Called here because describe() makes a stick only when it is given no disks.
  make_stick();
  const std::string disk = R"({"image": ")" + stick_.string() + R"(", "removable": true})";
  describe("", true, disk,
           R"(, {"letter": "E", "disk": 0, "drive_type": "removable", "total_bytes": 4000000000},
               {"letter": "F", "disk": 0, "drive_type": "fixed", "total_bytes": 4000000000})");
  auto job = start_rescue_media_job({0, ""}, payloads(), "VELMORA");
  ASSERT_FALSE(job);
  // One fixed volume is enough to refuse the whole disk, though E: on the same disk is removable:
  // formatting would take both.
  EXPECT_EQ(job.error().display(), "PhysicalDrive0 上有固定磁碟區，拒絕格式化。");
  EXPECT_TRUE(calls("dism.exe").empty());
}

}  // namespace
