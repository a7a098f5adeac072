/*
 * Builds a bootable rescue stick in eight reported steps. start_rescue_media_job makes the checks,
 * claims the disks and hands a filled MediaBuildArgs to a builder thread; run_media_build there
 * copies and mounts the recovery image, and build_rescue_media fills it, writes it back, formats
 * the stick and copies the boot files. The caller's handle and the thread share only the status
 * and the cancel flag, which is polled between steps. A process-wide flag and the job claim are
 * held from the start until the thread has finished its work, or until a refusal.
 */
#include "recover/media_build.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "disk/physical_disks.h"
#include "disk/volumes.h"
#include "platform/files.h"
#include "recover/media_tools.h"

namespace velmora {

namespace {

// One build at a time per process: the work folder, the mount folder and the stick are shared.
std::atomic<bool> g_build_running{false};

// 2 << 20 is 2,097,152 bytes, a 2 MiB stack for the builder thread.
constexpr size_t kBuilderStack = 2u << 20;

// Lets a file name be joined with exactly one backslash: "C:\re\" becomes "C:\re". A string of
// backslashes alone becomes empty.
std::string strip_trailing_backslashes(std::string s) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return s;
}

// Both separators count: "D:\tools/a.exe" gives "a.exe" and a bare name is returned as it is. A
// path that ends in a separator gives an empty string, which build_rescue_media refuses.
std::string last_component(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

Result<void> io_status(const platform::SysStatus& s) {
  if (!s) return fail(io_error(s.error()));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The job handle

void media_step(SharedMediaStatus& status, uint32_t step, std::string_view text) {
  status.write([&](MediaStatus& s) {
    s.step = step;
    // The percentage counts the steps already done, so step 3 shows 25 and step 8 shows 87.5.
    // Steps start at 1; the subtraction is unsigned and would wrap for 0.
    s.percent = (step - 1) * 0.125 * 100;
    s.current = std::string(text);
    s.log.push_back("[" + std::to_string(step) + "/8] " + std::string(text));
  });
}

// Cancelling takes effect only where this is called. A tool or a file copy that is already running
// is not interrupted by it.
Result<void> check_media_cancel(const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(CoreError::other("已取消"));
  return {};
}

Result<void> run_dism(const std::vector<std::string>& args) {
  auto out = run_tool(system_tool_path("dism.exe"), args);
  if (!out) return fail(out.error());
  // A run that run_tool accepts can still have failed, so the output is searched for the error
  // label in English and in Chinese, and its tail goes into the message.
  if (out->find("Error:") != std::string::npos || out->find("錯誤:") != std::string::npos)
    return fail(CoreError::other("DISM 失敗：\n" + tool_output_tail(*out)));
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Start

Result<MediaJob> start_rescue_media_job(const RescueMediaRequest& request,
                                        const std::vector<std::string>& payloads,
                                        std::string_view volume_label,
                                        const std::vector<SourceInfo>& protected_sources) {
  bool expected = false;
  // From here on the flag belongs to this call. Every later early return has to go through refuse,
  // which clears it, or no further build could start in this process. The return just below must
  // not do so, since the flag it found belongs to the running build.
  if (!g_build_running.compare_exchange_strong(expected, true))
    return fail(CoreError::other("已有救援媒體製作工作進行中。請等它完成或取消後再試。"));
  auto refuse = [](std::string text) {
    g_build_running.store(false);
    return fail(CoreError::other(std::move(text)));
  };

  // Formatting the stick would wipe what another job writes onto it or reads from it.
  if (auto why = stick_in_use(request.disk_index)) return refuse(std::move(*why));
  // The caller's sources and those in use by the machine's jobs are merged once, so that the
  // precheck of the sticks and the choice of the work folder go by the same list.
  std::vector<SourceInfo> others = protected_sources;
  auto in_use = sources_in_use();
  if (!in_use) return refuse(std::move(in_use.error()));
  for (SourceInfo& s : *in_use) others.push_back(std::move(s));
  MediaPrecheck check = rescue_media_precheck(others);
  if (!check.elevated) return refuse("製作救援媒體需要管理員權限");
  if (!check.winre_enabled) return refuse("找不到可用的 Windows RE 映像。請先執行 `reagentc /enable`。");
  // Points into check.targets, so check has to stay alive and unchanged until the target is copied
  // into the build's arguments.
  const MediaTarget* target = nullptr;
  for (const auto& t : check.targets) {
    if (t.disk_index == request.disk_index) {
      target = &t;
      break;
    }
  }
  if (target == nullptr)
    return refuse("PhysicalDrive" + std::to_string(request.disk_index) +
                  " 不是目前偵測到的可卸除裝置。為了避免誤格式化，只接受列在清單上的隨身碟。");
  if (!target->refused.empty()) return refuse(target->refused);
  if (!target->big_enough) return refuse(target->letter + " 的容量不足（需要至少 2 GB）");
  if (auto volumes = enumerate_volumes()) {
    // A further test that does not rely on the target list: one fixed volume with any part on the
    // chosen disk is enough to refuse, even if the volume spans other disks too.
    for (const VolumeInfo& v : *volumes) {
      if (v.drive_type != "fixed") continue;
      for (uint32_t d : v.physical_disks)
        if (d == request.disk_index)
          return refuse("PhysicalDrive" + std::to_string(request.disk_index) +
                        " 上有固定磁碟區，拒絕格式化。");
    }
  }
  for (const auto& p : payloads)
    if (!platform::path_exists(p)) return refuse("找不到要放進映像的程式：" + p);
  // The work files may land neither on the disk being recovered nor on the stick about to be wiped.
  const MediaWorkPlace work =
      choose_media_work_place(others, request.disk_index, media_work_bytes(check.winre_dir));
  if (!work.problem.empty()) return refuse(work.problem);
  // The work folder's disks come first and the stick's are added without duplicates. With work
  // files on disk 0 and a stick that stands on disk 2 alone, the list is 0, 2. The claim, the
  // later confirmation and the job handle all use it.
  std::vector<uint32_t> written = work.disks;
  // The stick's own disks beneath it take the build's writes as much as the stick does; the build goes on
  // only where it knows them all, so that a scan of any of them is refused while it runs.
  auto stick_disks = with_disks_beneath({request.disk_index});
  if (!stick_disks)
    return refuse("無法確認 " + target->letter + " 的資料實際存放在哪一顆實體硬碟，不能拿來製作救援媒體。");
  for (uint32_t d : *stick_disks)
    if (std::find(written.begin(), written.end(), d) == written.end()) written.push_back(d);

  JobPlaces places;
  places.kind = JobKind::build;
  places.writes = written;
  places.formats = {request.disk_index};
  places.folders = {work.folder};
  places.place = "PhysicalDrive" + std::to_string(request.disk_index);
  // The claim comes after the checks and before the thread exists, so the disks are already
  // registered when the first file is written. A refused claim ends the start with nothing
  // touched.
  auto claim = claim_writer(std::move(places));
  if (!claim) return refuse(claim.error().text());

  MediaBuildArgs args;
  args.claim = std::make_shared<JobClaim>(std::move(*claim));
  args.request = request;
  args.payloads = payloads;
  args.volume_label = std::string(volume_label);
  args.target = *target;
  args.winre_dir = check.winre_dir;
  args.work_folder = work.folder;
  args.written_disks = written;
  // Taken before the thread starts, as the mark that confirm_stick compares with just before
  // formatting, which may be many minutes later.
  args.stick_identity = disk_identities({request.disk_index});
  JobShared<MediaStatus> shared;
  args.status = shared.status;
  args.cancel = shared.cancel;
  // The arguments move into the thread, which then owns the claim. The thread also takes over the
  // duty to clear the running flag; only if it cannot be started does refuse clear it here.
  auto thread = platform::spawn_thread("", kBuilderStack,
                                       [a = std::move(args)]() mutable { run_media_build(std::move(a)); });
  if (!thread) return refuse("無法啟動救援媒體執行緒: " + platform::error_text(thread.error()));
  return MediaJob(std::move(shared), std::move(*thread), std::move(written), request.disk_index);
}

// ---------------------------------------------------------------------------------------------------------
// The builder thread

namespace {

Result<void> copy_and_mount(const MediaBuildArgs& args, const std::string& work, const std::string& mount,
                            const std::string& image) {
  // The mount folder lies inside the work folder, which the caller has just removed, so this also
  // makes the place that boot.wim is copied into.
  if (auto s = io_status(platform::create_directories(mount)); !s) return s;
  media_step(*args.status, 1, "從 Windows 修復環境取出開機映像…");
  const std::string source = strip_trailing_backslashes(args.winre_dir) + "\\Winre.wim";
  if (auto s = platform::copy_file(source, image); !s)
    return fail(CoreError::other("複製 Windows RE 映像失敗（" + source + "）：" +
                                 platform::error_text(s.error()) + "。這個路徑只有管理員讀得到。"));
  // DISM cannot mount a read-only image file for changes, and the later steps write into the
  // mounted image.
  if (auto s = clear_read_only(image); !s) return s;
  if (auto s = check_media_cancel(*args.cancel); !s) return s;
  media_step(*args.status, 2, "掛載映像…");
  (void)work;
  return run_dism({"/mount-wim", "/wimfile:" + image, "/index:1", "/mountdir:" + mount});
}

}  // namespace

void run_media_build(MediaBuildArgs args) {
  const auto started = std::chrono::steady_clock::now();
  const std::string work = args.work_folder.empty() ? media_work_folder() : args.work_folder;
  const std::string mount = work + "\\mount";
  const std::string image = work + "\\boot.wim";

  (void)run_tool(system_tool_path("dism.exe"), {"/cleanup-wim"});
  (void)platform::remove_tree(work);

  // Success means that the image is mounted, and only then does the rest of the build run. The
  // work folder was cleared first, so leftovers of an earlier build cannot mix with this one.
  Result<void> outcome = copy_and_mount(args, work, mount, image);
  if (outcome) {
    outcome = build_rescue_media(args, work, mount, *args.status, *args.cancel);
    // Lets go of the mounted image without keeping half-made changes. A failure after step 5 also
    // comes here, when the image is already unmounted; the result is ignored so that the first
    // error is the one reported.
    if (!outcome) (void)run_dism({"/unmount-wim", "/mountdir:" + mount, "/discard"});
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The next build may start as soon as this one has nothing more to do with the work folder or the stick.
  if (args.claim) args.claim->release();
  g_build_running.store(false);
  // Written last, so that whoever sees finished can start the next build at once: the claim and
  // the running flag are already given back. On failure the percentage stays at the last step's
  // value, for example 50 when step 5 fails.
  args.status->write([&](MediaStatus& st) {
    st.running = false;
    st.finished = true;
    st.elapsed_seconds =
        elapsed.count() < 0
            ? 0
            : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    if (outcome) {
      st.percent = 100.0;
      st.current = "完成。" + args.target.letter + " 已經可以開機，從它開機後會自動啟動 Velmora。";
    } else {
      st.current = "製作失敗";
      st.error = outcome.error().display();
    }
  });
}

// ---------------------------------------------------------------------------------------------------------
// Image contents

std::string start_cmd_text(const std::vector<std::string>& names) {
  // The programs form a fallback chain in the order of names: the next one starts only when the
  // one before it ends with a code other than 0. Without names the script goes straight to the
  // closing prompt.
  std::string s;
  auto line = [&](std::string_view l) {
    s.append(l);
    s.append("\r\n");
  };
  line("@echo off");
  line("title Velmora");
  // X: is the drive Windows PE runs from. Making this folder the current one lets
  // startup-error.txt be found below without a path.
  line("cd /d X:\\Velmora");
  line("echo Initializing devices ...");
  line("wpeinit");
  line("echo.");
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    line("echo Starting " + n + " ...");
    line("\"X:\\Velmora\\" + n + "\"");
    // The last program has nothing to fall back to, so the script runs on into :done whatever its
    // exit code. With two names only the first gets the test and the failure text.
    if (i + 1 == names.size()) break;
    line("if %errorlevel% equ 0 goto :done");
    line("echo " + n + " failed with code %errorlevel%, falling back.");
    line("if exist startup-error.txt type startup-error.txt");
    line("echo.");
  }
  line(":done");
  line("echo.");
  line("echo Velmora has exited. Type exit to shut down.");
  // Keeps a prompt open. Windows PE restarts when the program launched as its shell ends, so
  // without this the closing text would vanish at once.
  line("cmd.exe");
  return s;
}

std::string winpeshl_ini_text() { return "[LaunchApps]\r\nX:\\Velmora\\start.cmd\r\n"; }

// The order of candidates is the order of preference, and the paths are relative to the mount
// folder. No match gives nullopt, which the caller turns into a message naming the file.
std::optional<std::string> find_image_file(std::string_view mount_folder,
                                           const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::string path = std::string(mount_folder) + "\\" + c;
    if (platform::path_exists(path)) return path;
  }
  return std::nullopt;
}

Result<void> confirm_stick(const MediaBuildArgs& args, bool before_formatting) {
  const std::string drive = "PhysicalDrive" + std::to_string(args.target.disk_index);
  // Formatting gives the stick a new partition table, so its own marks are compared only before that.
  if (before_formatting && !args.stick_identity.empty())
    if (auto changed = changed_disk(args.stick_identity); changed && !changed->twin)
      return fail(CoreError::other(drive + " 在製作期間已經不是選定的隨身碟（可能拔插過或順序變動），為避免格"
                                           "式化到別的磁碟，製作已停止。請重新偵測後再製作。"));
  if (args.written_disks.empty()) return {};
  // The disks beneath the stick are looked up anew. When that fails, same is false and the build
  // stops, just as it does for an unexpected disk.
  auto beneath = with_disks_beneath({args.target.disk_index});
  // Each disk found now must be among the allowed ones, but not the reverse. With 0 and 2 allowed,
  // finding 2 alone passes, while 2 and 3 is refused.
  const bool same =
      beneath && std::all_of(beneath->begin(), beneath->end(), [&](uint32_t d) {
        return std::find(args.written_disks.begin(), args.written_disks.end(), d) != args.written_disks.end();
      });
  if (same) return {};
  return fail(CoreError::other(
      "無法再確認 " + args.target.letter + "（" + drive +
      "）的資料存放在製作開始時的磁碟上，可能寫到正在救援的磁碟，製作已停止。請重新偵測後再製作。"));
}

// Expects the image to be mounted at mount already. A failure returns at once without unmounting,
// since run_media_build does that for every error.
Result<void> build_rescue_media(const MediaBuildArgs& args, const std::string& work, const std::string& mount,
                                SharedMediaStatus& status, const std::atomic<bool>& cancel) {
  // Step 3: the programs, the start script and the shell replacement go into the image.
  media_step(status, 3, "把 Velmora 放進映像…");
  const std::string velmora = mount + "\\Velmora";
  if (auto s = io_status(platform::create_directories(velmora)); !s) return s;
  std::vector<std::string> names;
  for (const auto& p : args.payloads) {
    std::string name = last_component(p);
    if (name.empty()) return fail(CoreError::other("不是有效的檔案路徑：" + p));
    if (auto s = io_status(platform::copy_file(p, velmora + "\\" + name)); !s) return s;
    // Keeps the order of the payloads, which becomes the order in which the start script tries
    // them.
    names.push_back(name);
  }
  if (auto s = io_status(platform::write_whole_file(velmora + "\\start.cmd", start_cmd_text(names))); !s)
    return s;
  if (auto s = io_status(
          platform::write_whole_file(mount + "\\Windows\\System32\\winpeshl.ini", winpeshl_ini_text()));
      !s)
    return s;
  if (auto s = check_media_cancel(cancel); !s) return s;

  // Step 4: the boot files, all looked up before any is copied.
  media_step(status, 4, "從映像裡取出開機管理程式…");
  // The boot files go beside the mount folder, not inside it: step 5 unmounts the image, and step
  // 7 still needs them.
  const std::string bootfiles = work + "\\bootfiles";
  if (auto s = io_status(platform::create_directories(bootfiles)); !s) return s;
  auto bootmgr = find_image_file(mount, {"Windows\\Boot\\PCAT\\bootmgr", "Windows\\Boot\\PCAT\\bootmgr.exe"});
  if (!bootmgr) return fail(CoreError::other("映像裡找不到 bootmgr（傳統 BIOS 開機用）"));
  auto bootmgfw =
      find_image_file(mount, {"Windows\\Boot\\EFI\\bootmgfw.efi", "Windows\\Boot\\EFI\\bootmgr.efi"});
  if (!bootmgfw) return fail(CoreError::other("映像裡找不到 bootmgfw.efi（UEFI 開機用）"));
  auto sdi = find_image_file(mount, {"Windows\\Boot\\DVD\\PCAT\\boot.sdi",
                                     "Windows\\Boot\\DVD\\EFI\\boot.sdi", "Windows\\Boot\\PCAT\\boot.sdi"});
  if (!sdi) return fail(CoreError::other("映像裡找不到 boot.sdi（RAM 磁碟描述檔，載入 boot.wim 必需）"));
  const std::pair<const std::string*, std::string> copies[] = {{&*bootmgr, bootfiles + "\\bootmgr"},
                                                               {&*bootmgfw, bootfiles + "\\bootmgfw.efi"},
                                                               {&*sdi, bootfiles + "\\boot.sdi"}};
  for (const auto& [from, to] : copies)
    if (auto s = io_status(platform::copy_file(*from, to)); !s) return s;
  for (const auto& c : copies)
    if (auto s = clear_read_only(c.second); !s) return s;
  if (auto s = check_media_cancel(cancel); !s) return s;

  // Step 5: write the image back; from here on nothing is mounted.
  media_step(status, 5, "寫回映像（這一步最久，請勿拔除裝置）…");
  // Only the commit brings the files of step 3 into boot.wim, so it must come before step 7 copies
  // that file to the stick.
  if (auto s = run_dism({"/unmount-wim", "/mountdir:" + mount, "/commit"}); !s) return s;
  if (auto s = check_media_cancel(cancel); !s) return s;

  // Step 6: the stick.
  media_step(status, 6, "格式化 " + args.target.letter + "（" + args.request.target_label + "）…");
  // Confirmed right before the format, because the steps before it take long enough for the stick
  // to be pulled out and its number to go to another disk.
  if (auto s = confirm_stick(args, true); !s) return s;
  if (auto s = format_media_disk(args.target.disk_index, args.volume_label, work); !s) return s;
  // The root is looked up only after formatting, which creates the volume anew. Names are appended
  // without a separator, so it has to end in one, as in "E:\" + "bootmgr".
  auto root_or = find_media_root(args.target.disk_index);
  if (!root_or) return fail(root_or.error());
  const std::string root = *root_or;
  if (auto s = check_media_cancel(cancel); !s) return s;

  // Step 7: boot files and image onto the stick.
  media_step(status, 7, "複製開機檔與映像到隨身碟…");
  if (auto s = confirm_stick(args, false); !s) return s;
  for (const char* folder : {"sources", "boot", "EFI\\Boot", "EFI\\Microsoft\\Boot"})
    if (auto s = io_status(platform::create_directories(root + folder)); !s) return s;
  // The targets are fixed by what reads them. BIOS start-up loads bootmgr from the root, and
  // 64-bit UEFI firmware looks for EFI\Boot\bootx64.efi on removable media. The paths of boot.wim
  // and boot.sdi must match those set in write_bcd_stores.
  const std::pair<std::string, std::string> onto_stick[] = {
      {work + "\\boot.wim", root + "sources\\boot.wim"},
      {bootfiles + "\\bootmgr", root + "bootmgr"},
      {bootfiles + "\\boot.sdi", root + "boot\\boot.sdi"},
      {bootfiles + "\\bootmgfw.efi", root + "EFI\\Boot\\bootx64.efi"}};
  for (const auto& [from, to] : onto_stick)
    if (auto s = io_status(platform::copy_file(from, to)); !s) return s;
  if (auto s = check_media_cancel(cancel); !s) return s;

  // Step 8: the two boot stores; no cancel test from here on.
  media_step(status, 8, "建立開機設定資料 (BCD)…");
  const std::string bios = work + "\\BCD-bios";
  const std::string uefi = work + "\\BCD-uefi";
  (void)platform::remove_file(bios);
  (void)platform::remove_file(uefi);
  // Both stores are finished in the work folder before either is copied, so a failing bcdedit call
  // leaves no partial store on the stick.
  if (auto s = write_bcd_stores(bios, false); !s) return s;
  if (auto s = write_bcd_stores(uefi, true); !s) return s;
  // Each boot manager opens its own store: the BIOS one reads boot\BCD, the UEFI one
  // EFI\Microsoft\Boot\BCD.
  if (auto s = io_status(platform::copy_file(bios, root + "boot\\BCD")); !s) return s;
  if (auto s = io_status(platform::copy_file(uefi, root + "EFI\\Microsoft\\Boot\\BCD")); !s) return s;

  status.write([](MediaStatus& s) { s.percent = 100.0; });
  (void)platform::remove_tree(work);
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Boot configuration stores

std::optional<std::string> parse_bcd_guid(std::string_view text) {
  // Looks only for braces, so the language of the text around them does not matter. Only the first
  // pair counts: "{bootmgr}" has 7 characters inside where 36 are needed, and gives nullopt.
  size_t open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = text.find('}', open);
  if (close == std::string_view::npos || close - open - 1 != 36) return std::nullopt;
  for (size_t i = open + 1; i < close; ++i) {
    char c = text[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return std::nullopt;
  }
  // 36 characters and the two braces make 38; the braces stay because bcdedit expects them around
  // an identifier.
  return std::string(text.substr(open, 38));
}

Result<void> write_bcd_stores(const std::string& store, bool uefi) {
  const std::string bcdedit = system_tool_path("bcdedit.exe");
  auto call = [&](std::vector<std::string> args) { return run_tool(bcdedit, args); };
  using Args = std::vector<std::string>;
  // Tells the boot manager to load boot.wim from the boot device into a RAM disk, with the
  // settings kept in {ramdiskoptions}. That object names the boot.sdi file the RAM disk needs.
  const std::string ramdisk = "ramdisk=[boot]\\sources\\boot.wim,{ramdiskoptions}";
  for (const Args& a :
       {Args{"/createstore", store}, Args{"/store", store, "/create", "{ramdiskoptions}", "/d", "Velmora"},
        Args{"/store", store, "/set", "{ramdiskoptions}", "ramdisksdidevice", "boot"},
        Args{"/store", store, "/set", "{ramdiskoptions}", "ramdisksdipath", "\\boot\\boot.sdi"}}) {
    if (auto r = call(a); !r) return fail(r.error());
  }
  // Without a given identifier bcdedit makes up a new GUID and prints it. It has to be read from
  // the output, since the settings below address the entry by it.
  auto created = call({"/store", store, "/create", "/d", "Velmora", "/application", "osloader"});
  if (!created) return fail(created.error());
  auto guid = parse_bcd_guid(*created);
  if (!guid) return fail(CoreError::other("bcdedit 沒有回傳開機項目的 GUID：\n" + *created));
  const std::string& g = *guid;
  // The loader's file name is the only thing that differs between the two stores: winload.efi for
  // UEFI and winload.exe for BIOS.
  const std::string loader =
      uefi ? "\\windows\\system32\\boot\\winload.efi" : "\\windows\\system32\\boot\\winload.exe";
  // device and osdevice name the same RAM disk, so the loader and the system both come from
  // boot.wim. {bootmgr} is created before its settings, and its default and display order point at
  // the new entry, shown for 5 seconds. The first failing call ends the function.
  for (const Args& a : {Args{"/store", store, "/set", g, "device", ramdisk},
                        Args{"/store", store, "/set", g, "osdevice", ramdisk},
                        Args{"/store", store, "/set", g, "path", loader},
                        Args{"/store", store, "/set", g, "systemroot", "\\windows"},
                        Args{"/store", store, "/set", g, "detecthal", "yes"},
                        Args{"/store", store, "/set", g, "winpe", "yes"},
                        Args{"/store", store, "/create", "{bootmgr}", "/d", "Velmora"},
                        Args{"/store", store, "/set", "{bootmgr}", "device", "boot"},
                        Args{"/store", store, "/set", "{bootmgr}", "default", g},
                        Args{"/store", store, "/set", "{bootmgr}", "displayorder", g},
                        Args{"/store", store, "/set", "{bootmgr}", "timeout", "5"}}) {
    if (auto r = call(a); !r) return fail(r.error());
  }
  return {};
}

}  // namespace velmora
