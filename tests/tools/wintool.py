#!/usr/bin/python3 -S
# Stand-in for the Windows tools the rescue-media builder runs (reagentc, dism, bcdedit, diskpart), and for
# those the native desktop starts in the rescue environment (cmd, notepad, wpeutil, shutdown), which only log
# their call. One script, installed under each tool's name into the described Windows folder's System32; it
# prints what the real tool prints for the cases the builder handles, logs its arguments, and does the part
# of the job that can be done here. Its behaviour is chosen through the machine description
# (VELMORA_MACHINE), key "tools":
#
#   "tools": {
#     "log": "<file>",                     one JSON line per call: {"tool": ..., "args": [...]}
#     "language": "en" | "zh",             which language the tools print (default en)
#     "encoding": "utf-8" | "cp950",       how they encode it (default utf-8)
#     "winre": "enabled" | "disabled",     what reagentc reports (default enabled)
#     "winre_location": "\\?\GLOBALROOT\device\harddisk0\partition4\Recovery\WindowsRE",
#     "winre_version": "10.0.22621.1",     printed by reagentc when given
#     "diskpart_letter_delay_ms": 0,       the new partition appears this long after diskpart exits
#     "rules": [{"tool": "dism.exe", "match": "/commit", "exit": 0, "stdout": "...", "stderr": "...",
#                "delay_ms": 0, "wait_for": "<file>", "act": false}]
#   }
#
# A rule applies to the first call of its tool whose arguments, joined by blanks, contain "match"; it prints
# its texts and exits with its code, doing the tool's work first only when "act" is true. With "wait_for" it
# first waits (five minutes at most) until that file exists: a test holds the tool there while it looks.
import json
import os
import subprocess
import sys
import time
import uuid


def load_machine():
    path = os.environ.get("VELMORA_MACHINE", "")
    with open(path, "rb") as f:
        return json.load(f), os.path.dirname(path)


MACHINE, BASE = load_machine()
TOOLS = MACHINE.get("tools", {})
TOOL = os.path.basename(sys.argv[0]).lower()
ARGS = sys.argv[1:]


def resolve(p):
    return p if os.path.isabs(p) else os.path.join(BASE, p)


def host_path(win):
    """A Windows path on a folder-backed volume, or in the Windows folder, as a host path."""
    if win.startswith("/"):
        return win
    drive = win[0].upper()
    parts = [p for p in win[2:].replace("/", "\\").split("\\") if p and p != "."]
    system = MACHINE.get("system", {})
    if drive == system.get("system_drive", "C").upper() and parts and parts[0].lower() == "windows" \
            and system.get("windows_folder"):
        return os.path.join(resolve(system["windows_folder"]), *parts[1:])
    for v in MACHINE.get("volumes", []):
        if v.get("letter", "").upper() == drive and v.get("folder"):
            return os.path.join(resolve(v["folder"]), *parts)
    raise SystemExit(f"{TOOL}: no host folder for {win}")


def out(text, stream=sys.stdout):
    encoding = TOOLS.get("encoding", "utf-8")
    stream.buffer.write(text.replace("\n", "\r\n").encode(encoding, errors="replace"))
    stream.flush()


def log_call():
    log = TOOLS.get("log")
    if log:
        with open(resolve(log), "a", encoding="utf-8") as f:
            f.write(json.dumps({"tool": TOOL, "args": ARGS}, ensure_ascii=False) + "\n")


def zh():
    return TOOLS.get("language", "en") == "zh"


def matching_rule():
    joined = " ".join(ARGS)
    for rule in TOOLS.get("rules", []):
        if rule.get("tool", "").lower() == TOOL and rule.get("match", "") in joined:
            return rule
    return None


def option(prefix):
    for a in ARGS:
        if a.lower().startswith(prefix.lower()):
            return a[len(prefix):]
    return None


# --- reagentc -------------------------------------------------------------------------------------------

def reagentc():
    if "/info" not in [a.lower() for a in ARGS]:
        out("REAGENTC.EXE: 不支援的選項。\n" if zh() else "REAGENTC.EXE: Invalid option.\n")
        return 2
    enabled = TOOLS.get("winre", "enabled") == "enabled"
    location = TOOLS.get("winre_location", "\\\\?\\GLOBALROOT\\device\\harddisk0\\partition4\\Recovery\\WindowsRE") \
        if enabled else ""
    version = TOOLS.get("winre_version", "")
    if zh():
        text = ("Windows 修復環境 (Windows RE) 和系統重設組態\n資訊:\n\n"
                f"    Windows RE 狀態:           {'Enabled' if enabled else 'Disabled'}\n"
                f"    Windows RE 位置:           {location}\n")
        if version:
            text += f"    Windows RE 版本:           {version}\n"
        text += ("    開機設定資料 (BCD) 識別碼: 00000000-0000-0000-0000-000000000000\n"
                 "    修復映像位置:       \n    修復映像索引:          0\n\nREAGENTC.EXE: 作業成功。\n\n")
    else:
        text = ("Windows Recovery Environment (Windows RE) and system reset configuration\nInformation:\n\n"
                f"    Windows RE status:         {'Enabled' if enabled else 'Disabled'}\n"
                f"    Windows RE location:       {location}\n")
        if version:
            text += f"    Windows RE version:        {version}\n"
        text += ("    Boot Configuration Data (BCD) identifier: 00000000-0000-0000-0000-000000000000\n"
                 "    Recovery image location:   \n    Recovery image index:      0\n\n"
                 "REAGENTC.EXE: Operation Successful.\n\n")
    out(text)
    return 0


# --- dism -----------------------------------------------------------------------------------------------

def dism_banner():
    out("\n部署映像服務與管理工具\n版本: 10.0.22621.1\n\n" if zh() else
        "\nDeployment Image Servicing and Management tool\nVersion: 10.0.22621.1\n\n")


def dism_done():
    out("作業已順利完成。\n" if zh() else "The operation completed successfully.\n")


def empty_folder(folder):
    for entry in os.listdir(folder):
        p = os.path.join(folder, entry)
        if os.path.isdir(p) and not os.path.islink(p):
            subprocess.run(["rm", "-rf", p], check=True)
        else:
            os.unlink(p)


def dism():
    lower = [a.lower() for a in ARGS]
    dism_banner()
    if "/cleanup-wim" in lower:
        out("正在清除過時的映像...\n" if zh() else "Scanning drive C for stale files\n")
        dism_done()
        return 0
    if "/mount-wim" in lower:
        wim = host_path(option("/wimfile:"))
        mount = host_path(option("/mountdir:"))
        os.makedirs(mount, exist_ok=True)
        if os.listdir(mount):
            out("Error: 0xc1420113\n\nThe specified mount directory is not empty.\n")
            return 0xC1420113 - (1 << 32)
        # The mount folder stands for the mounted image: the image is applied into it and captured back.
        r = subprocess.run(["wimlib-imagex", "apply", wim, option("/index:") or "1", mount],
                           capture_output=True, text=True)
        if r.returncode != 0:
            out(f"Error: 0xc1420116\n\n{r.stderr}\n")
            return 0
        with open(mount.rstrip("/") + ".wimfile", "w", encoding="utf-8") as f:
            f.write(wim)
        out("正在掛接映像\n[==========================100.0%==========================]\n" if zh() else
            "Mounting image\n[==========================100.0%==========================]\n")
        dism_done()
        return 0
    if "/unmount-wim" in lower:
        mount = host_path(option("/mountdir:"))
        state = mount.rstrip("/") + ".wimfile"
        if not os.path.exists(state):
            out("錯誤: 0xc1420127\n\n指定的映像並未掛接。\n" if zh() else
                "Error: 0xc1420127\n\nThe specified image in the specified wim is already mounted for read/write access.\n")
            return 0
        with open(state, encoding="utf-8") as f:
            wim = f.read()
        if "/commit" in lower:
            tmp = wim + ".new"
            r = subprocess.run(["wimlib-imagex", "capture", mount, tmp, "Microsoft Windows Recovery Environment"],
                               capture_output=True, text=True)
            if r.returncode != 0:
                out(f"Error: 0xc1420116\n\n{r.stderr}\n")
                return 0
            os.replace(tmp, wim)
            out("正在儲存映像\n" if zh() else "Saving image\n[==========================100.0%==========================]\n")
        empty_folder(mount)
        os.unlink(state)
        out("正在卸載映像\n" if zh() else "Unmounting image\n[==========================100.0%==========================]\n")
        dism_done()
        return 0
    out("Error: 87\n\nThe option is unknown.\n")
    return 87


# --- bcdedit --------------------------------------------------------------------------------------------

def bcdedit():
    if len(ARGS) >= 2 and ARGS[0].lower() == "/createstore":
        store = host_path(ARGS[1])
        if os.path.exists(store):
            out("已存在具有此名稱的檔案。\n" if zh() else "The store creation operation has failed.\nCannot create a file when that file already exists.\n")
            return 1
        with open(store, "w", encoding="utf-8") as f:
            f.write("BCD store\n")
        out("操作順利完成。\n" if zh() else "The operation completed successfully.\n")
        return 0
    if len(ARGS) >= 3 and ARGS[0].lower() == "/store":
        store = host_path(ARGS[1])
        if not os.path.exists(store):
            out("無法開啟開機設定資料存放區。\n系統找不到指定的檔案。\n" if zh() else
                "The boot configuration data store could not be opened.\nThe system cannot find the file specified.\n")
            return 1
        with open(store, "a", encoding="utf-8") as f:
            f.write(" ".join(ARGS[2:]) + "\n")
        if ARGS[2].lower() == "/create" and "/application" in [a.lower() for a in ARGS]:
            guid = "{" + str(uuid.uuid4()) + "}"
            out(f"已順利建立項目 {guid}。\n" if zh() else f"The entry {guid} was successfully created.\n")
            return 0
        out("操作順利完成。\n" if zh() else "The operation completed successfully.\n")
        return 0
    out("參數錯誤。\n" if zh() else "The parameter is incorrect.\n")
    return 1


# --- diskpart -------------------------------------------------------------------------------------------

def format_stick(image, label, delay_ms):
    size = os.path.getsize(image)
    sectors = size // 512
    # "clean": the old partition table and file system are gone at once.
    with open(image, "r+b") as f:
        f.write(b"\0" * (1024 * 1024))
    # The new partition is made aside and put in place whole, so that nobody ever sees it half-formatted.
    fresh = image + ".formatting"
    script = (f"sleep {delay_ms / 1000.0}; rm -f '{fresh}' && truncate -s {size} '{fresh}' && "
              f"printf 'label: dos\\nstart=2048, type=c, bootable\\n' | sfdisk -q --no-reread '{fresh}' && "
              f"mkfs.fat -F 32 -n '{label}' --offset 2048 '{fresh}' {(sectors - 2048) // 2} >/dev/null 2>&1 && "
              f"mv '{fresh}' '{image}'")
    if delay_ms > 0:
        # Windows assigns the letter a little after diskpart has exited.
        subprocess.Popen(["sh", "-c", script], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    else:
        subprocess.run(["sh", "-c", script], check=True)


def diskpart():
    lower = [a.lower() for a in ARGS]
    if "/s" not in lower or lower.index("/s") + 1 >= len(ARGS):
        out("DiskPart 發生錯誤: 參數錯誤。\n" if zh() else "DiskPart has encountered an error: The parameter is incorrect.\n")
        return 0
    with open(host_path(ARGS[lower.index("/s") + 1]), "rb") as f:
        lines = [l.strip() for l in f.read().decode("utf-8").split("\r\n") if l.strip()]
    out("\nMicrosoft DiskPart 版本 10.0.22621.1\n\n" if zh() else "\nMicrosoft DiskPart version 10.0.22621.1\n\n")
    disk = None
    label = "NO NAME"
    for line in lines:
        words = line.split()
        if line.lower().startswith("select disk"):
            disk = int(words[2])
            if disk >= len(MACHINE.get("disks", [])):
                out("DiskPart 發生錯誤: 系統找不到指定的磁碟。\n" if zh() else
                    "DiskPart has encountered an error: The system cannot find the disk specified.\n")
                return 0
            out(f"磁碟 {disk} 現在是所選的磁碟。\n" if zh() else f"Disk {disk} is now the selected disk.\n")
        elif line.lower().startswith("format"):
            if "label=\"" in line:
                label = line.split("label=\"", 1)[1].rstrip("\"")
    if disk is None:
        out("DiskPart 發生錯誤: 未選取磁碟。\n" if zh() else "DiskPart has encountered an error: No disk is selected.\n")
        return 0
    image = resolve(MACHINE["disks"][disk]["image"])
    format_stick(image, label, int(TOOLS.get("diskpart_letter_delay_ms", 0)))
    out("DiskPart 已成功清除磁碟。\nDiskPart 已成功建立指定的磁碟分割。\n  100 百分比已完成\n"
        "DiskPart 已成功格式化磁碟區。\nDiskPart 已將目前的磁碟分割標示為使用中。\nDiskPart 已成功指派磁碟機代號或掛接點。\n"
        if zh() else
        "DiskPart succeeded in cleaning the disk.\nDiskPart succeeded in creating the specified partition.\n"
        "  100 percent completed\nDiskPart successfully formatted the volume.\n"
        "DiskPart marked the current partition as active.\nDiskPart successfully assigned the drive letter or mount point.\n")
    out("\n正在結束 DiskPart...\n" if zh() else "\nLeaving DiskPart...\n")
    return 0


def logged_only():
    return 0


TOOLS_BY_NAME = {"reagentc.exe": reagentc, "dism.exe": dism, "bcdedit.exe": bcdedit, "diskpart.exe": diskpart,
                 "cmd.exe": logged_only, "notepad.exe": logged_only, "wpeutil.exe": logged_only,
                 "shutdown.exe": logged_only}


def main():
    log_call()
    rule = matching_rule()
    if rule is not None:
        time.sleep(rule.get("delay_ms", 0) / 1000.0)
        if rule.get("wait_for"):
            until = time.monotonic() + 300
            while not os.path.exists(rule["wait_for"]) and time.monotonic() < until:
                time.sleep(0.05)
        code = 0
        if rule.get("act", False):
            code = TOOLS_BY_NAME[TOOL]()
        if "stdout" in rule:
            out(rule["stdout"])
        if "stderr" in rule:
            out(rule["stderr"], sys.stderr)
        return rule.get("exit", code)
    return TOOLS_BY_NAME[TOOL]()


if __name__ == "__main__":
    # Exit codes on this system are one byte.
    sys.exit(main() & 0xFF)
