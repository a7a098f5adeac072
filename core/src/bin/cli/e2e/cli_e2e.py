#!/usr/bin/env python3
"""Scripted runs of velmora-cli on the demo machine: piped standard input, and a tmux terminal.

    cli_e2e.py CASE --cli PATH --machine DIR

CASE is one of: flow (list, health, quick, deep and combined scans, browsing, restore and checksums),
bad-input (bad answers at every prompt), eof (input ending at every prompt), user (without administrator
rights), tmux (the flow in a real terminal), hostile (a volume label carrying terminal commands and keys typed
during a scan, piped and in tmux), damaged (a quick scan of a table that lost records and sectors), names (file
names, a folder and a label carrying bidirectional controls, zero-width characters and terminal escapes, on an
ntfs-3g volume of their own), reused (deleted files whose space a later file took), times (restored files and
folders keep the times of their records), slow (a deep scan's progress line while the disk's later reads are slow,
in tmux), failing (a disk whose every read takes seconds, in tmux: clocks, stops, the SSD badge, the free-space
refusal). Exit status 0 on success, 77 when the case cannot run here (no tmux), 1 on a failure.
"""
import argparse
import calendar
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unicodedata

SKIP = 77


class Failure(Exception):
    pass


def check(cond, what, output=None):
    if not cond:
        if output is not None:
            sys.stderr.write("---- output ----\n" + output[-6000:] + "\n----------------\n")
        raise Failure(what)


def columns(text):
    return sum(2 if unicodedata.east_asian_width(c) in ("W", "F") else 1 for c in text)


class Demo:
    def __init__(self, cli, machine):
        self.cli = cli
        self.machine = machine
        self.description = os.path.join(machine, "machine.json")
        with open(os.path.join(machine, "machine.json"), encoding="utf-8") as f:
            desc = json.load(f)
        folder = next(v["folder"] for v in desc["volumes"] if v.get("letter") == "E")
        self.e_root = os.path.join(machine, folder)
        with open(os.path.join(machine, "contents.json"), encoding="utf-8") as f:
            self.files = json.load(f)["files"]
        # Paths relative to the volume root, as the restore rebuilds them.
        self.by_path = {e["path"][3:].replace("\\", "/"): e for e in self.files}
        self.by_name = {os.path.basename(p): e for p, e in self.by_path.items()}
        self.hashes = {e["sha256"] for e in self.files}

    def env(self):
        env = dict(os.environ)
        env["VELMORA_MACHINE"] = self.description
        return env

    def run(self, lines, timeout=300):
        data = b"".join((l if isinstance(l, bytes) else l.encode("utf-8")) + b"\n" for l in lines)
        p = subprocess.run([self.cli], input=data, capture_output=True, env=self.env(), timeout=timeout)
        out = p.stdout.decode("utf-8")  # every byte printed must be UTF-8
        check(p.returncode == 0, "exit status %d" % p.returncode, out + p.stderr.decode("utf-8", "replace"))
        check("\r" not in out, "carriage returns in piped output", out)
        return out

    def fresh_destination(self, name):
        folder = os.path.join(self.e_root, name)
        shutil.rmtree(folder, ignore_errors=True)
        return folder, "E:\\" + name

    def restored(self, folder):
        found = {}
        for dirpath, _, names in os.walk(folder):
            for n in names:
                full = os.path.join(dirpath, n)
                with open(full, "rb") as f:
                    found[os.path.relpath(full, folder).replace(os.sep, "/")] = hashlib.sha256(f.read()).hexdigest()
        return found


def carved_matches(demo, full, digest):
    """A carved file begins with the whole content of an original (a carved length is an estimate, so the
    carved bytes may run on past the original's end)."""
    if digest in demo.hashes:
        return True
    with open(full, "rb") as f:
        data = f.read()
    return any(e["size"] > 0 and e["size"] <= len(data) and
               hashlib.sha256(data[:e["size"]]).hexdigest() == e["sha256"] for e in demo.files)


def sha_by_path(demo, folder, expect_count, out):
    """Restored with folders: a file found in the master file table sits at its original path and equals the
    original; a carved one (under $Carved) equals one of the originals."""
    got = demo.restored(folder)
    check(len(got) == expect_count, "restored %d files, expected %d: %s" % (len(got), expect_count, sorted(got)), out)
    for rel, digest in got.items():
        if rel.startswith("$Carved/"):
            check(carved_matches(demo, os.path.join(folder, rel), digest), "carved %s matches no original" % rel, out)
            continue
        check(rel in demo.by_path, "restored file %s is not on the demo volume" % rel, out)
        check(digest == demo.by_path[rel]["sha256"], "SHA-256 of %s differs from the original" % rel, out)
    return got


def case_flow(demo):
    quick_dir, quick_dest = demo.fresh_destination("cli-e2e-quick")
    deep_dir, deep_dest = demo.fresh_destination("cli-e2e-deep")
    both_dir, both_dest = demo.fresh_destination("cli-e2e-both")
    script = [
        "1", "2",
        # quick scan of C:, all categories, no throttle
        "3", "1", "1", "", "",
        "4", "n", "p", "k", "週會", "k", "", "d", "s", "4", "1-3,7", "i 2", "i 30", "0",
        "5", quick_dest, "",
        "0",
    ]
    out = demo.run(script)
    for want in ["║   Velmora — 文字介面", "  權限：管理員 ✓", "── 磁碟區 ──", "── 實體磁碟 ──",
                 "  PhysicalDrive0   Velmora Demo Disk", "── 磁碟健康度 ──", "    健康狀態    : Good",
                 "── 選擇掃描目標 ──", "   1) C:   DEMO", "  ✓ 掃描完成：找到", "頁，關鍵字「週會」 ──",
                 "只看已刪除：開", "頁，只看已刪除 ──", "  目前選取 4 個", "  檔名      : ", "  已刪除    : 是",
                 "  ! 這一頁沒有編號 30", "  要還原 4 個檔案，共", "  ✓ 完成：成功 4、部分救回 0、失敗 0、跳過 0",
                 "  檔案在：" + quick_dest, "再見。",
                 # Plain text, no markup.
                 "  目的地必須在另一顆磁碟上 —— 寫回來源碟會覆蓋掉還沒救出來的資料。\n"]:
        check(want in out, "missing %r" % want, out)
    # E: is a folder of the host, on none of the machine's disks: the line says what it lies on instead.
    check(re.search(r"  目的地檢查：安全：目的地 E: 不在列出的任何一顆實體硬碟上，寫入的資料落在 [^，\n]+，"
                    r"與來源 PhysicalDrive\[0\] 無重疊\n", out) is not None, "destination line missing", out)
    for unwanted in ["**", "PhysicalDrive[]"]:
        check(unwanted not in out, "printed %r" % unwanted, out)
    lines = out.split("\n")
    banner = [l for l in lines if l.startswith(("╔", "║", "╚"))]
    check(len(banner) == 3 and len({columns(l) for l in banner}) == 1, "banner box does not close", out)
    check(out.count("── 共 ") >= 8, "browser screens missing", out)
    check("第 2/2 頁" in out, "second page missing", out)
    # The names-ascending deleted list: the selected rows carry the mark.
    marked = [l for l in lines if l.startswith("  *")]
    check(len(marked) >= 4, "selection marks missing", out)
    sha_by_path(demo, quick_dir, 4, out)

    # deep scan of C: (carved records, named by their byte offset): the best eight are restored, and those
    # carved from a cluster (not from inside a master-file-table record) come back byte for byte
    out = demo.run(["3", "1", "2", "", "", "4", "1-8", "0", "5", deep_dest, "n", "0"])
    check("  目前選取 8 個" in out and "  ✓ 完成：成功 8" in out, "deep scan restore", out)
    got = demo.restored(deep_dir)
    check(len(got) == 8, "deep restore wrote %d files" % len(got), out)
    aligned = 0
    for rel, digest in got.items():
        check("/" not in rel, "flattened restore kept a folder: %s" % rel, out)
        offset = int(os.path.splitext(rel)[0].split("_")[-1], 16)
        if offset % 4096 == 0:
            aligned += 1
            check(carved_matches(demo, os.path.join(deep_dir, rel), digest), "carved %s matches no original" % rel, out)
    check(aligned >= 5, "only %d cluster-aligned carved files" % aligned, out)

    # combined scan, images and documents only, throttled; flattened restore of a whole page
    out = demo.run(["3", "1", "", "1,2", "y", "4", "a", "0", "5", both_dest, "N", "0"])
    check("  已選：圖片、文件" in out, "chosen categories line", out)
    check("  已選取 20 個" in out, "select page", out)
    got = demo.restored(both_dir)
    check(len(got) == 20, "combined restore wrote %d files" % len(got), out)
    named = 0
    for rel, digest in got.items():
        base = os.path.basename(rel)
        if base in demo.by_name:
            named += 1
            check(digest == demo.by_name[base]["sha256"], "SHA-256 of %s differs" % rel, out)
            check(os.path.splitext(base)[1] in (".jpg", ".png", ".pdf", ".txt", ".csv"), "category filter", out)
    check(named >= 5, "combined restore holds only %d named files" % named, out)
    for d in (quick_dir, deep_dir, both_dir):
        shutil.rmtree(d, ignore_errors=True)


BAD = ["", "   ", "\u3000\t", "abc", "-1", "99999999999999999999999", b"\xff\xfe\xc0\xaf", "１", "EXIT", " 7 "]


def case_bad_input(demo):
    dest_dir, dest = demo.fresh_destination("cli-e2e-bad")
    script = list(BAD) + ["4", "5"]
    # a bad target number ends the scan menu each time
    for bad in ["0", "-1", "abc", "", "99999999999999999999999", b"\xff", "１", "4", "1.5"]:
        script += ["3", bad]
    # then a quick scan with bad answers at the mode, category and throttle questions
    script += ["3", "+1", "1", "abc,9,-2", "yes"]
    script += ["4", "abc", "-1", "99999999999999999999999", "N", "I 3", "i3", "i", "i x", "i -1", "i 0", "i 21",
               "i 99999999999999999999", "21", "0-0", "1-", "k", b"\xff", "s", "xyz", "c", "0,9", "1", b"\x80"]
    script += ["5", "", "5", "C:\\偷懶", "", "5", "", "", "x" * 300, "0"]
    out = demo.run(script)
    for want, count in [("  ! 沒有這個選項：abc", 1), ("  ! 沒有這個選項：-1", 1), ("  ! 沒有這個選項：１", 1),
                        ("  ! 沒有這個選項：99999999999999999999999", 1), ("  ! 沒有這個選項：EXIT", 1),
                        ("  ! 沒有這個選項：7\n", 1), ("  ! 還沒有掃描結果。請先執行「3) 開始掃描」。", 1),
                        ("  ! 還沒有掃描結果。\n", 1), ("  ! 要輸入 1 到 3 之間的編號", 9),
                        ("  ! 看不懂的指令：abc", 1), ("  ! 看不懂的指令：-1", 1), ("  ! 看不懂的指令：N", 1),
                        ("  ! 看不懂的指令：I 3", 1), ("  ! 看不懂的指令：i3", 1), ("  ! 看不懂的指令：i\n", 1),
                        ("  ! 看不懂的指令：21", 1), ("  ! 看不懂的指令：0-0", 1), ("  ! 看不懂的指令：1-", 1),
                        ("  ! 要給一個編號，例如 `i 3`", 3), ("  ! 這一頁沒有編號 0", 1), ("  ! 這一頁沒有編號 21", 1),
                        ("  ! 沒有這個選項：" + "x" * 300, 1), ("  ! 還沒有選取任何檔案。", 0)]:
        got = out.count(want)
        check(got == count if count else got == 0, "%r seen %d times, expected %d" % (want, got, count), out)
    check("已選：" not in out, "unusable categories gave a selection line", out)
    check("  ✓ 掃描完成" in out, "the scan after bad answers did not run", out)
    check("  目前選取 1 個" in out, "toggle after bad commands", out)
    check("  ! 沒有指定目的地，取消。" in out, "empty destination", out)
    check("  ! 無法開始還原：" in out, "destination on the source refused", out)
    check("  目前目的地：C:\\偷懶" in out and "目的地資料夾 (Enter 沿用) >" in out, "destination remembered", out)
    check(out.rstrip().endswith("再見。"), "did not reach the end", out)
    shutil.rmtree(dest_dir, ignore_errors=True)


def case_eof(demo):
    # The answers up to each question; the input ends right there.
    scan = ["3", "1", "1", "", ""]
    stops = [
        [],                                   # main menu
        ["3"], ["3", "1"], ["3", "1", "1"], ["3", "1", "1", ""],  # target, mode, categories, throttle
        scan + ["4"], scan + ["4", "k"], scan + ["4", "s"], scan + ["4", "c"],  # browser and its questions
        scan + ["4", "1", "0", "5"], scan + ["4", "1", "0", "5", "E:\\eof"],   # destination, structure
    ]
    for lines in stops:
        data = "".join(l + "\n" for l in lines).encode("utf-8")
        p = subprocess.run([demo.cli], input=data, capture_output=True, env=demo.env(), timeout=120)
        out = p.stdout.decode("utf-8")
        check(p.returncode == 0, "exit status %d after %r" % (p.returncode, lines), out)
        check(out.endswith(" > \n"), "output after %r does not end with the question and one line feed" % lines, out)
        check("再見。" not in out, "end of input printed the goodbye", out)
    # Standard input closed altogether: every read fails, which ends the program as the end of input does.
    p = subprocess.run([demo.cli], stdin=subprocess.DEVNULL, capture_output=True, env=demo.env(), timeout=60,
                       preexec_fn=lambda: os.close(0))
    check(p.returncode == 0 and p.stdout.decode().endswith(" > \n") and p.stdout.count(b"> ") <= 3,
          "closed standard input", p.stdout.decode("utf-8", "replace"))
    # A last line without its line feed is still an answer.
    p = subprocess.run([demo.cli], input=b"1\n0", capture_output=True, env=demo.env(), timeout=60)
    check(p.returncode == 0 and p.stdout.decode().rstrip().endswith("再見。"), "unterminated last line")
    shutil.rmtree(os.path.join(demo.e_root, "eof"), ignore_errors=True)


def case_user(demo):
    """Without administrator rights: the warning lines, the health entry refuses, every entry stays offered."""
    with open(demo.description, encoding="utf-8") as f:
        desc = json.load(f)
    desc["system"]["elevated"] = False
    # Beside the original, so that the image paths in it resolve the same way.
    path = os.path.join(demo.machine, "machine-cli-user-%d.json" % os.getpid())
    with open(path, "w", encoding="utf-8") as f:
        json.dump(desc, f, ensure_ascii=False)
    try:
        demo.description = path
        out = demo.run(["2", "1", "0"])
    finally:
        os.remove(path)
    for want in ["  權限：一般使用者 ✗\n  ! 沒有管理員權限就讀不到實體磁區，掃描會失敗。\n"
                 "    從救援隨身碟開機時一律是管理員，這個警告只會在一般 Windows 底下出現。\n",
                 "── 磁碟健康度 ──\n  ! 需要管理員權限才讀得到 S.M.A.R.T.。\n\n──",
                 "  PhysicalDrive0   Velmora Demo Disk", "  3) 開始掃描", "再見。"]:
        check(want in out, "missing %r" % want, out)


class Tmux:
    def __init__(self, demo, columns=140):
        self.name = "velmora-cli-e2e-%d" % os.getpid()
        self.demo = demo
        self.columns = columns

    def __enter__(self):
        cmd = "env VELMORA_MACHINE='%s' '%s'; echo CLI-EXITED-$?; sleep 30" % (self.demo.description, self.demo.cli)
        subprocess.run(["tmux", "new-session", "-d", "-s", self.name, "-x", str(self.columns), "-y", "60", cmd], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(["tmux", "kill-session", "-t", self.name], capture_output=True)

    def title(self):
        return subprocess.run(["tmux", "display-message", "-p", "-t", self.name, "#{pane_title}"],
                              capture_output=True, check=True).stdout.decode("utf-8", "replace")

    def type(self, text):
        """Keys without Enter."""
        subprocess.run(["tmux", "send-keys", "-t", self.name, "-l", text], check=True)

    def screen(self):
        # The session may end between two looks (the program ended and took its shell along).
        r = subprocess.run(["tmux", "capture-pane", "-p", "-t", self.name], capture_output=True)
        if r.returncode != 0:
            return "(the terminal's session has ended)"
        return r.stdout.decode("utf-8")

    def send(self, text):
        if text:
            subprocess.run(["tmux", "send-keys", "-t", self.name, "-l", text], check=True)
        subprocess.run(["tmux", "send-keys", "-t", self.name, "Enter"], check=True)

    def wait_for(self, text, timeout=120):
        if os.environ.get("CLI_E2E_TRACE"):
            sys.stderr.write("%.1f wait %r\n" % (time.time(), text))
        end = time.time() + timeout
        while time.time() < end:
            s = self.screen()
            if text in s:
                return s
            time.sleep(0.1)
        raise Failure("the terminal never showed %r\n%s" % (text, self.screen()))

    def answer(self, text, then):
        # Clear the screen between steps so that old text cannot satisfy the next wait.
        subprocess.run(["tmux", "clear-history", "-t", self.name], check=True)
        subprocess.run(["tmux", "send-keys", "-t", self.name, "-R"], check=True)
        self.send(text)
        return self.wait_for(then)


def case_tmux(demo):
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return SKIP
    dest_dir, dest = demo.fresh_destination("cli-e2e-tmux")
    with Tmux(demo) as t:
        s = t.wait_for("請選擇 >")
        banner = [l.rstrip() for l in s.split("\n") if l.startswith(("╔", "║", "╚"))]
        check(len(banner) == 3 and len({columns(l) for l in banner}) == 1, "banner box does not close", s)
        t.answer("1", "PhysicalDrive0")
        t.answer("2", "健康狀態    : Good")
        t.answer("3", "選擇目標編號 >")
        t.answer("1", "選擇模式 [3] >")
        t.answer("3", "要哪些類型")
        t.answer("", "限制 CPU")
        t.send("")
        s = t.wait_for("✓ 掃描完成")
        progress = [l for l in s.split("\n") if "MB/s" in l]
        check(len(progress) == 1 and "已完成" in progress[0] and "100.0%" in progress[0],
              "the progress line was not redrawn in place", s)
        t.wait_for("請選擇 >")
        t.answer("4", "指令 >")
        t.answer("k", "關鍵字（直接 Enter 清除） >")
        s = t.answer("jpg", "關鍵字「jpg」")
        t.wait_for("指令 >")
        t.answer("k", "關鍵字（直接 Enter 清除） >")
        t.answer("", "指令 >")
        t.answer("d", "只看已刪除：開")
        s = t.answer("1-3,7", "目前選取 4 個")
        t.wait_for("指令 >")
        s = t.answer("i 7", "完整路徑")
        t.wait_for("指令 >")
        t.answer("0", "請選擇 >")
        t.answer("5", "目的地資料夾 >")
        t.answer(dest, "重建原始資料夾結構？(Y/n) >")
        t.send("")
        s = t.wait_for("✓ 完成：成功 4")
        t.wait_for("請選擇 >")
        t.answer("0", "CLI-EXITED-0")
    sha_by_path(demo, dest_dir, 4, "")
    shutil.rmtree(dest_dir, ignore_errors=True)
    return 0


# Sets the window title, clears the screen and moves the cursor home, on any terminal that obeys.
HOSTILE_LABEL = "\x1b]0;VELMORA-PWNED\x07\x1b[2J\x1b[HX"
SLOW_READ_MS = 4000


def ntfslabel():
    return shutil.which("ntfslabel") or shutil.which("ntfslabel", path="/usr/sbin:/sbin")


def write_description(desc, folder):
    """Writes `desc` as `folder`/machine.json with its folder volumes in `folder`/restore; the file's path."""
    for v in desc["volumes"]:
        if "folder" in v:
            v["folder"] = os.path.join(folder, "restore")
            os.makedirs(v["folder"], exist_ok=True)
    path = os.path.join(folder, "machine.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(desc, f, ensure_ascii=False)
    return path


def make_hostile_machine(demo, folder):
    """A copy of the demo machine: C: carries HOSTILE_LABEL as its NTFS volume name (set with ntfslabel), and
    one read late in the volume answers only after SLOW_READ_MS, so that a deep scan runs long enough to type
    on. Returns the description's path."""
    with open(demo.description, encoding="utf-8") as f:
        desc = json.load(f)
    disk = desc["disks"][0]
    c = next(v for v in desc["volumes"] if v.get("letter") == "C")
    image = os.path.join(folder, "disk0.img")
    part = os.path.join(folder, "part.img")
    subprocess.run(["cp", "--sparse=always", os.path.join(demo.machine, disk["image"]), image], check=True)
    sectors = ["bs=512", "skip=%d" % (c["offset"] // 512), "count=%d" % (c["length"] // 512)]
    subprocess.run(["dd", "if=" + image, "of=" + part, "status=none"] + sectors, check=True)
    subprocess.run([ntfslabel(), part, HOSTILE_LABEL], check=True, capture_output=True)
    subprocess.run(["dd", "if=" + part, "of=" + image, "bs=512", "seek=%d" % (c["offset"] // 512), "conv=notrunc",
                    "status=none"], check=True)
    os.remove(part)
    disk["image"] = image
    disk.pop("smart", None)
    slow_lba = (c["offset"] + c["length"] * 3 // 4) // 512
    disk["faults"] = [{"lba": slow_lba, "count": 1, "delay_ms": SLOW_READ_MS}]
    return write_description(desc, folder)


def controls(text):
    """The control characters in a text, the line feed aside."""
    return sorted({"%04X" % ord(ch) for ch in text if ch != "\n" and unicodedata.category(ch) == "Cc"})


def case_hostile(demo):
    if ntfslabel() is None:
        print("ntfslabel is not installed")
        return SKIP
    folder = tempfile.mkdtemp(prefix="velmora-cli-hostile-")
    try:
        demo.description = make_hostile_machine(demo, folder)
        # Piped: the label is listed, scanned and named by the refusal of a restore onto the scanned volume;
        # not one control character may reach the output. Then a restore whose record cannot get its folder
        # (a file stands where the folder of carved records goes) names the record and the reason.
        blocked = os.path.join(folder, "restore", "blocked")
        os.makedirs(blocked)
        with open(os.path.join(blocked, "$Carved"), "wb"):
            pass
        out = demo.run(["1", "3", "1", "2", "", "", "4", "1", "0", "5", "C:\\x", "", "5", "E:\\blocked", "", "0"])
        check("  ! 無法開始還原：" in out and "PWNED" in out, "the restore onto the source was not refused", out)
        check(not controls(out), "control characters reached the output: %s" % controls(out), out)
        check("  ✓ 完成：成功 0、部分救回 0、失敗 1、跳過 0\n  ! 失敗 carved_" in out and "：建立資料夾失敗: " in out,
              "the failed record and its reason are not shown", out)
        if shutil.which("tmux") is None:
            print("tmux is not installed; the piped run passed")
            return SKIP
        with Tmux(demo) as t:
            t.wait_for("請選擇 >")
            t.answer("1", "PhysicalDrive0")
            t.answer("3", "選擇目標編號 >")
            t.answer("1", "選擇模式 [3] >")
            t.answer("2", "要哪些類型")
            t.answer("", "限制 CPU")
            t.answer("", "深層掃描")
            # Typed while the scan runs: a whole line, then, once the progress line has been redrawn below its
            # echo, keys without Enter that the terminal echoes after the end of the progress line.
            t.send("9")
            time.sleep(0.6)
            t.type("xyzxyz")
            time.sleep(0.5)
            check("掃描完成" not in t.screen(), "the scan ended before the keys were typed (slow read too short)",
                  t.screen())
            s = t.wait_for("✓ 掃描完成", timeout=60)
            s = t.wait_for("請選擇 >")
            time.sleep(1.0)
            s = t.screen()
            check("沒有這個選項" not in s, "keys typed during the scan answered the menu", s)
            final = [l for l in s.split("\n") if "MB/s" in l and "已完成" in l]
            check(len(final) == 1 and "xyz" not in final[0] and final[0].rstrip().endswith("剩 00:00:00"),
                  "stray characters after the last progress line", s)
            t.answer("4", "指令 >")
            t.answer("1", "目前選取 1 個")
            t.answer("0", "請選擇 >")
            t.answer("5", "目的地資料夾 >")
            t.answer("C:\\x", "(Y/n) >")
            t.send("")
            s = t.wait_for("請選擇 >")
            check("PWNED" not in t.title(), "the volume label set the window title to %r" % t.title(), s)
            check("重建原始資料夾結構？(Y/n) >" in s, "the volume label cleared the screen", s)
            check("無法開始還原" in s and "]0;VELMORA-PWNED" in s, "the refusal does not show the label", s)
            t.answer("0", "CLI-EXITED-0")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def case_damaged(demo):
    """A copy of the demo disk whose table lost four records (their signature kept) and whose table reads come
    back short over eight sectors: the quick scan ends with "!" and the lines naming both losses, no tick."""
    with open(demo.description, encoding="utf-8") as f:
        desc = json.load(f)
    folder = tempfile.mkdtemp(prefix="velmora-cli-damaged-")
    try:
        with open(os.path.join(demo.machine, desc["disks"][0]["image"]), "rb") as f:
            disk = bytearray(f.read())
        c = next(v for v in desc["volumes"] if v.get("letter") == "C")
        vol = c["offset"]
        cluster = int.from_bytes(disk[vol + 48:vol + 56], "little")
        table = vol + cluster * int.from_bytes(disk[vol + 11:vol + 13], "little") * disk[vol + 13]
        for r in range(64, 68):  # 1,024-byte records
            for i in range(4, 1024):
                disk[table + r * 1024 + i] = (i * 7 + r) & 0xFF
        image = os.path.join(folder, "disk0.img")
        with open(image, "wb") as f:
            f.write(disk)
        desc["disks"][0]["image"] = image
        desc["disks"][0].pop("smart", None)
        desc["disks"][0]["faults"] = [{"lba": table // 512 + 72 * 2, "count": 8, "short": True}]
        damaged = Demo(demo.cli, demo.machine)
        damaged.description = write_description(desc, folder)
        out = damaged.run(["3", "1", "1", "", "", "0"])
        check("  ! 掃描完成：找到" in out and "✓ 掃描完成" not in out, "the damaged scan was told as complete", out)
        # Files whose folder was among the lost records are counted too; which those are depends on where the
        # demo's maker put each record.
        check(re.search(r"  ! 主檔案表 \(\$MFT\) 有 8 個磁區無法讀取，記錄在這些磁區中的檔案可能遺漏；主檔案表 \(\$MFT\) 有 4 筆"
                        r"記錄已損毀、無法解析，其中的檔案未列出，改用深層掃描可能找回這些檔案"
                        r"(；[1-9][0-9]* 個檔案的資料夾路徑斷裂或繞成迴圈，已放在 \$Orphaned\\ 之下)?\n", out),
              "the losses are not named", out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


# Reads of the demo disk from 24 MiB on answer only after this long: far beyond every wait of the slow case.
SLOW_STRETCH_MS = 120000


def case_slow(demo):
    """A deep scan of C: on the demo disk whose reads from 24 MiB on are slow, in a tmux terminal: while the
    scan waits for them, with 23 of the volume's 62 MiB read, the progress line stands at 37.1 % and counts the
    files found in what was read, redrawn in place on a terminal narrower than the line (a line that wrapped
    would leave a row behind at each redraw). Ctrl+C then ends the program."""
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return SKIP
    with open(demo.description, encoding="utf-8") as f:
        desc = json.load(f)
    folder = tempfile.mkdtemp(prefix="velmora-cli-slow-")
    try:
        disk = desc["disks"][0]
        disk["image"] = os.path.join(demo.machine, disk["image"])
        disk.pop("smart", None)
        disk["faults"] = [{"lba": 24 * 2048, "count": 40 * 2048, "delay_ms": SLOW_STRETCH_MS}]
        slow = Demo(demo.cli, demo.machine)
        slow.description = write_description(desc, folder)
        with Tmux(slow, columns=100) as t:
            t.wait_for("請選擇 >")
            t.answer("3", "選擇目標編號 >")
            t.answer("1", "選擇模式 [3] >")
            t.answer("2", "要哪些類型")
            t.answer("", "限制 CPU")
            t.send("")
            end = time.time() + 60
            line = None
            while time.time() < end and line is None:
                s = t.screen()
                check("掃描完成" not in s, "the scan ended before its slow reads did", s)
                line = next((l for l in s.split("\n") if "37.1%" in l and re.search(r"找到 [1-9]", l)), None)
                time.sleep(0.1)
            check(line is not None, "the progress line never showed the files found in the first 37.1 %", t.screen())
            check(line.lstrip().startswith("深層掃描"), "the progress line names another phase: %r" % line, t.screen())
            time.sleep(1.0)  # a few redraws more
            s = t.screen()
            rows = [l for l in s.split("\n") if "MB/s" in l]
            check(len(rows) == 1 and columns(rows[0].rstrip()) < 100, "the progress line was not redrawn in place", s)
            # Ctrl+C reaches the shell of the session too: the session ends with the program.
            subprocess.run(["tmux", "send-keys", "-t", t.name, "C-c"], check=True)
            end = time.time() + 60
            while subprocess.run(["tmux", "has-session", "-t", t.name], capture_output=True).returncode == 0:
                check(time.time() < end, "the program did not end on Ctrl+C", t.screen())
                time.sleep(0.1)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


# Every read of the failing disk answers after this long: a stop pressed in the first second meets the first
# read still in flight, and the scan ends once it returns.
FAILING_READ_MS = 2500
# The bound within which a stop ends a scan: the read in flight plus the margin of a busy machine.
STOP_BOUND_S = FAILING_READ_MS / 1000 + 4


def failing_machine(demo, folder, faults, ssd=True, free_known=True):
    """The demo machine with `faults` on its disk, described as solid-state, without health data; E: a folder
    in `folder`, whose free space the system does not tell unless `free_known`. Rewritten in place, so that a
    running program switches to it."""
    with open(os.path.join(demo.machine, "machine.json"), encoding="utf-8") as f:
        desc = json.load(f)
    disk = desc["disks"][0]
    disk["image"] = os.path.join(demo.machine, disk["image"])
    disk.pop("smart", None)
    disk["ssd"] = ssd
    disk["faults"] = faults
    for v in desc["volumes"]:
        if "folder" in v and not free_known:
            v["fail_queries"] = ["free_space"]
    return write_description(desc, folder)


def progress_line(screen, text):
    return next((l for l in screen.split("\n") if text in l and "經過" in l), None)


def case_failing(demo):
    """A disk whose every read takes seconds, in a tmux terminal: the SSD badge; a quick scan whose clock
    runs while the first read hangs, with the time left unknown, stopped with q in its first second and
    acknowledged at once; a deep scan stopped with Esc while its reads hang midway; a restore whose
    destination's free space is unknown, refused as such; a restore that tells what it reads before its first
    file, stopped with q and told as stopped."""
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return SKIP
    folder = tempfile.mkdtemp(prefix="velmora-cli-failing-")
    slow_all = [{"lba": 0, "count": 1 << 20, "delay_ms": FAILING_READ_MS}]
    # The volume's first 8 MiB read at once; everything after answers only after two minutes.
    slow_after = [{"lba": 9 * 2048, "count": 1 << 20, "delay_ms": 120000}]
    try:
        failing = Demo(demo.cli, demo.machine)
        failing.description = failing_machine(demo, folder, slow_all)
        with Tmux(failing) as t:
            t.wait_for("請選擇 >")
            s = t.answer("1", "── 實體磁碟 ──")
            row = next((l for l in t.wait_for("請選擇 >").split("\n") if l.startswith("  PhysicalDrive0")), "")
            check(re.search(r"  SSD  sata$", row.rstrip()), "the solid-state disk is not shown as SSD: %r" % row, s)

            # A quick scan, stopped in its first second.
            t.answer("3", "選擇目標編號 >")
            t.answer("1", "選擇模式 [3] >")
            t.answer("1", "要哪些類型")
            t.answer("", "限制 CPU")
            t.send("")
            s = t.wait_for("[q] 停止")
            line = progress_line(s, "[q] 停止")
            check(line is not None and "剩 --:--:--" in line, "the time left is not unknown before any read: %r" % line, s)
            t.type("q")
            asked = time.time()
            s = t.wait_for("正在停止…", timeout=STOP_BOUND_S)
            line = progress_line(s, "正在停止…")
            check(line is not None and "[q] 停止" not in line, "the stop is not acknowledged on the line: %r" % line, s)
            s = t.wait_for("掃描已停止", timeout=60)
            check(time.time() - asked < STOP_BOUND_S, "the stop took %.1f s" % (time.time() - asked), s)
            t.wait_for("請選擇 >")

            # A deep scan whose reads hang midway: the clock runs on, the time left goes unknown; Esc stops it.
            failing_machine(demo, folder, slow_after)
            time.sleep(1.1)  # a description rewritten within the same second may keep its modification time
            os.utime(failing.description)
            t.answer("3", "選擇目標編號 >")
            t.answer("1", "選擇模式 [3] >")
            t.answer("2", "要哪些類型")
            t.answer("", "限制 CPU")
            t.send("")
            # Once no read has come back for a while the time left is unknown, and the clock runs on while the
            # amount read stands still.
            end = time.time() + 60
            first = moved = None
            while time.time() < end and moved is None:
                line = progress_line(t.screen(), "深層掃描") or ""
                m = re.search(r"([0-9.]+ / [0-9.]+ [KMGT]?B) .* 經過 (\d+):(\d\d):(\d\d) 剩 --:--:--", line)
                if m and not m.group(1).startswith("0.0 /"):
                    seconds = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + int(m.group(4))
                    if first is None:
                        first = (m.group(1), seconds)
                    elif m.group(1) == first[0] and seconds > first[1]:
                        moved = line
                time.sleep(0.2)
            check(moved is not None, "the deep scan's clock did not run on with the time left unknown", t.screen())
            t.type("\x1b")
            asked = time.time()
            s = t.wait_for("掃描已停止", timeout=60)
            check(time.time() - asked < 4, "the stop midway took %.1f s" % (time.time() - asked), s)
            t.wait_for("請選擇 >")

            # A restore onto E:, whose free space is not told: refused, saying so in a unit that shows the need.
            failing_machine(demo, folder, slow_all, free_known=False)
            time.sleep(1.1)
            os.utime(failing.description)
            t.answer("4", "指令 >")
            t.answer("1", "目前選取 1 個")
            t.answer("0", "請選擇 >")
            t.answer("5", "目的地資料夾 >")
            t.answer("E:\\failing", "(Y/n) >")
            s = t.answer("", "請選擇 >")
            check(re.search(r"無法開始還原：目的地不安全，操作已阻擋: 目的地 E: 的可用空間無法得知，無法確認放得下 "
                            r"[0-9.]+ (bytes|KB) 的復原資料", s), "the refusal does not say the free space is unknown", s)

            # The same restore with E: told: what it reads before the first file is said; q stops it.
            failing_machine(demo, folder, slow_all)
            time.sleep(1.1)
            os.utime(failing.description)
            t.answer("5", "目的地資料夾 (Enter 沿用) >")
            t.answer("", "(Y/n) >")
            t.send("")
            s = t.wait_for("準備還原（第 1 / ", timeout=60)
            t.wait_for("已讀取磁碟 1 次", timeout=60)
            t.type("q")
            s = t.wait_for("正在停止…", timeout=STOP_BOUND_S)
            s = t.wait_for("還原已停止", timeout=60)
            check(re.search(r"  ! 還原已停止：成功 0、部分救回 0、失敗 0、跳過 0，未還原 1 個", s),
                  "the stopped restore is not told as stopped", s)
            check("✓ 完成" not in s, "the stopped restore is told as complete", s)
            t.wait_for("請選擇 >")
            t.answer("0", "CLI-EXITED-0")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


# Names that would read as others (tests/fixtures/make_hostile_names_ntfs.py); each character of these
# categories must show as a mark instead: controls, formats (bidirectional, zero-width, byte-order mark),
# line and paragraph separators.
def hidden(text):
    return sorted({"%04X" % ord(ch) for ch in text if ch != "\n" and unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp")})


def fuse_volume_machine(demo, maker, name, image, model, serial, folder):
    """Makes the whole-disk volume of tests/fixtures/`maker` into the fixture folder `name` and points `demo`
    at a machine in `folder` whose C: it is, with an empty folder volume E:; the volume's manifest."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "tests",
                          "fixtures", maker)
    made = os.path.join(os.path.dirname(demo.machine), "fixtures", name)
    subprocess.run([sys.executable, script, made], check=True)
    with open(os.path.join(made, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    os.makedirs(os.path.join(folder, "restore"))
    desc = {"disks": [{"image": os.path.join(made, image), "model": model, "serial": serial}],
            "volumes": [{"letter": "C", "disk": 0, "offset": 0},
                        {"letter": "E", "folder": os.path.join(folder, "restore"), "label": "BACKUP",
                         "filesystem": "NTFS", "drive_type": "fixed"}],
            "system": {"elevated": True}}
    demo.description = os.path.join(folder, "machine.json")
    with open(demo.description, "w", encoding="utf-8") as f:
        json.dump(desc, f, ensure_ascii=False)
    return manifest


def case_names(demo):
    folder = tempfile.mkdtemp(prefix="velmora-cli-names-")
    try:
        manifest = fuse_volume_machine(demo, "make_hostile_names_ntfs.py", "hostile-names-ntfs", "names.img",
                                       "Names\u202eDisk", "N-1", folder)
        files = manifest["files"]
        details = ["i %d" % (k + 1) for k in range(len(files))]
        out = demo.run(["1", "3", "1", "1", "", "", "4", "a"] + details + ["0", "5", "E:\\names", "n", "0"])
        check(not hidden(out), "hidden characters reached the output: %s" % hidden(out), out)
        check(manifest["label_shown"] in out and "Names\ufffdDisk" in out, "the label or the model is not marked", out)
        for f in files:
            check("  檔名      : %s\n" % f["shown"] in out, "the name %r is not shown as %r" % (f["name"], f["shown"]), out)
            full = (f["directory_shown"] + "\\" if f["directory_shown"] else "") + f["shown"]
            check("  完整路徑  : %s\n" % full in out, "the path of %r is not shown as %r" % (f["name"], full), out)
        check("、失敗 0、跳過 0\n" in out, "a file was not restored", out)
        # The volume's own metadata files are restored beside them.
        got = set(os.listdir(os.path.join(folder, "restore", "names")))
        check({f["restored"] for f in files} <= got, "restored names: %r" % sorted(got), out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def case_reused(demo):
    """A volume on which a later file took clusters of deleted files (tests/fixtures/make_reused_ntfs.py): the
    details of a file whose space was reused in part say so, its restore is named in the summary as partial
    with what was overwritten, and the deleted files nothing took come back as they were."""
    folder = tempfile.mkdtemp(prefix="velmora-cli-reused-")
    try:
        manifest = {e["path"]: e for e in fuse_volume_machine(demo, "make_reused_ntfs.py", "reused-ntfs",
                                                              "reused.img", "Reused Disk", "R-1", folder)["files"]}
        old = [p for p, e in manifest.items() if p.startswith("Old\\") and e["deleted"]]
        details = ["i %d" % (k + 1) for k in range(len(old))]
        out = demo.run(["1", "3", "1", "1", "", "", "4", "k", "old_", "a"] + details +
                       ["0", "5", "E:\\reused", "y", "0"])
        warned = re.findall(r"  檔名      : (old_\d+\.bin)\n(?:  .*\n)*?  ! 磁碟空間已有 (\d+)% 被其他檔案重新使用，這部分內容已被覆寫。\n", out)
        check(len(warned) >= 1, "no details say the space was reused", out)
        for name, _ in warned:
            check(re.search(r"  ! 部分 %s：已救出 \d+ bytes，其中 \d+ bytes 的空間已被其他檔案重新使用、內容已被覆寫，填 0（內容不完整）\n"
                            % re.escape(name), out), "the summary does not name %s as overwritten" % name, out)
        check("或空間已被其他檔案重新使用，那些位置被填了 0x00。" in out, "the partial note does not name reused space", out)
        # Every file the restore did not name as partial came back as it was.
        got = demo.restored(os.path.join(folder, "restore", "reused"))
        partial = {n for n, _ in warned}
        whole = [rel for rel in got if os.path.basename(rel) not in partial]
        check(whole, "no untouched deleted file was restored", out)
        for rel in whole:
            check(got[rel] == manifest[rel.replace("/", "\\")]["sha256"], "%s differs from the original" % rel, out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def case_elsewhere(demo):
    """A volume whose files keep their bytes elsewhere (tests/fixtures/make_elsewhere_ntfs.py): the details of
    a partly downloaded cloud file say how much of it is in the cloud and its restore is partial with the
    count of bytes not here; an online-only one and a deduplicated one, nothing of which is here, are not
    offered among the restorable files; a fully downloaded one and a sparse virtual disk of its own come back
    as they were."""
    folder = tempfile.mkdtemp(prefix="velmora-cli-elsewhere-")
    try:
        manifest = {e["path"]: e for e in fuse_volume_machine(demo, "make_elsewhere_ntfs.py", "elsewhere-ntfs",
                                                              "elsewhere.img", "Cloud Disk", "C-1", folder)["files"]}
        here = ["partial.bin", "full.txt", "disk.vhdx", "plain.txt"]
        # Each file found by its name, selected and its details shown.
        out = demo.run(["1", "3", "1", "1", "", "", "4"] + sum([["k", n, "a", "i 1"] for n in here], []) +
                       ["k", "online.docx", "k", "shared.vhd", "0", "5", "E:\\elsewhere", "y", "0"])
        check(re.search(r"  檔名      : partial\.bin\n(?:  .*\n)*?  ! 內容有 90% 儲存在雲端、不在此磁碟上。\n", out),
              "the details of partial.bin do not say how much is in the cloud", out)
        for name in ("online.docx", "shared.vhd"):
            check("── 共 0 筆，第 1/1 頁，關鍵字「%s」" % name in out, "%s is offered as restorable" % name, out)
        check("  ! 部分 partial.bin：已救出 200000 bytes，其中 180000 bytes 儲存在雲端、不在此磁碟上，填 0（內容不完整）\n"
              in out, "partial.bin is not partial with the bytes not here", out)
        check("或內容不在此磁碟上（例如只存在雲端），那些位置被填了 0x00。" in out, "the partial note does not say so", out)
        check("✓ 完成：成功 3、部分救回 1、失敗 0、跳過 0" in out, "the restore did not end as expected", out)
        got = demo.restored(os.path.join(folder, "restore", "elsewhere"))
        for path in ("Cloud\\full.txt", "Vm\\disk.vhdx", "plain.txt"):
            rel = path.replace("\\", "/")
            check(got.get(rel) == manifest[path]["sha256"], "%s differs from the original" % rel, out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def istat_times(image, record):
    """The creation, modification and access times of a record's standard information, as The Sleuth Kit's
    istat reads them off `image`, in whole seconds since 1970."""
    out = subprocess.run(["istat", image, str(record)], capture_output=True, text=True, check=True,
                         env=dict(os.environ, TZ="UTC")).stdout
    block = out[out.index("$STANDARD_INFORMATION Attribute Values:"):].split("\n\n")[0]
    times = {}
    for key, name in (("Created", "created"), ("File Modified", "modified"), ("Accessed", "accessed")):
        m = re.search(r"^%s:\t(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" % key, block, re.M)
        times[name] = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
    return times


def fls_records(image):
    """Every file and folder of `image`, deleted ones too, by its path with backslashes: its record number."""
    out = subprocess.run(["fls", "-r", "-p", image], capture_output=True, text=True, check=True).stdout
    return {m.group(2).replace("/", "\\"): int(m.group(1))
            for m in re.finditer(r"^\S+ (?:\* )?(\d+)-[^:]*:\t(.*)$", out, re.M)}


def case_times(demo):
    """Files of an ntfs-3g volume given times of their own in 2023 and 2024 (tests/fixtures/make_times_ntfs.py),
    live and deleted, in folders: restored with the folder structure, every file and folder made for them has
    the modification and access times of its record, to the second."""
    if shutil.which("istat") is None or shutil.which("fls") is None:
        print("The Sleuth Kit is not installed")
        return SKIP
    folder = tempfile.mkdtemp(prefix="velmora-cli-times-")
    try:
        manifest = fuse_volume_machine(demo, "make_times_ntfs.py", "times-ntfs", "times.img", "Times Disk", "T-1",
                                       folder)
        image = os.path.join(os.path.dirname(demo.machine), "fixtures", "times-ntfs", "times.img")
        records = fls_records(image)
        out = demo.run(["1", "3", "1", "1", "", "", "4", "a", "0", "5", "E:\\times", "y", "0"])
        check("、失敗 0、跳過 0\n" in out, "a file was not restored", out)
        check("無法設定檔案原本的時間" not in out, "a time could not be set", out)
        restored = os.path.join(folder, "restore", "times")
        paths = [(f["path"], "deleted" if f["deleted"] else "live") for f in manifest["files"]]
        paths += [(f["path"], "deleted folder" if f["deleted"] else "folder") for f in manifest["folders"]]
        check(any(kind == "deleted" for _, kind in paths) and any(kind == "deleted folder" for _, kind in paths),
              "the volume holds no deleted file or folder")
        for rel, kind in paths:
            st = os.lstat(os.path.join(restored, *rel.split("\\")))  # looked at before anything reads it
            want = istat_times(image, records[rel])
            got = {"modified": int(st.st_mtime), "accessed": int(st.st_atime)}
            check(got == {k: want[k] for k in got}, "%s (%s) has %r, its record %r" % (rel, kind, got, want), out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


def disk_hashes(machine):
    """SHA-256 of every disk image of a machine: whatever the console did, none may change."""
    folder = os.path.abspath(machine)
    with open(os.path.join(folder, "machine.json"), encoding="utf-8") as f:
        desc = json.load(f)
    out = {}
    for d in desc.get("disks", []):
        path = os.path.join(folder, d["image"])
        h = hashlib.sha256()
        with open(path, "rb") as img:
            for block in iter(lambda: img.read(1 << 20), b""):
                h.update(block)
        out[path] = h.hexdigest()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("case", choices=["flow", "bad-input", "eof", "user", "tmux", "hostile", "damaged", "names",
                                     "reused", "times", "slow", "elsewhere", "failing"])
    ap.add_argument("--cli", required=True)
    ap.add_argument("--machine", required=True)
    a = ap.parse_args()
    if not os.path.isfile(os.path.join(a.machine, "machine.json")):
        print("no demo machine at %s (it needs root and FUSE)" % a.machine)
        return SKIP
    demo = Demo(os.path.abspath(a.cli), os.path.abspath(a.machine))
    before = disk_hashes(a.machine)
    try:
        rc = {"flow": case_flow, "bad-input": case_bad_input, "eof": case_eof, "user": case_user,
              "tmux": case_tmux, "hostile": case_hostile, "damaged": case_damaged,
              "names": case_names, "reused": case_reused, "times": case_times, "slow": case_slow,
              "elsewhere": case_elsewhere, "failing": case_failing}[a.case](demo)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    if disk_hashes(a.machine) != before:
        print("FAILED: a disk image of the demo machine changed")
        return 1
    print("ok")
    return rc or 0


if __name__ == "__main__":
    sys.exit(main())
