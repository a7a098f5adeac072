// Preview and restore in the real window, on the demo machine's ntfs-3g volume after a combined scan: the
// information panel and the hex inspector for master-file-table records, carved records and a record whose
// data lives in its table entry; the destination check with its refusals (too little room, a folder on the
// disk being scanned); restores with their progress and results, every restored file equal to its original
// by SHA-256; one start however often the button is pressed; a stopped restore told as a warning; what
// a new scan clears; and a link or a pipe waiting at the destination check's own test file refused.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';

import { config } from './harness.mjs';
import { onlyRecord } from './library-fixture.mjs';
import { demoBasedMachine, mountedNtfsDisk } from './machines.mjs';
import { answeredAll, clearNotices, clippedElements, closeWindow, frames, loadModule, notices, openWindow, waitForNotice } from './page.mjs';

// D: a second disk, F: a folder on it (as another partition of that disk would be), G: a folder volume
// with little room; E: is the demo machine's empty folder.
const spare = mountedNtfsDisk('SPARE');
const machine =
  spare &&
  demoBasedMachine((m, dir) => {
    m.disks.push({ image: spare.image, model: 'Spare Disk', serial: 'SPARE-1' });
    m.volumes.push({ letter: 'D', disk: 1, offset: 0 });
    m.volumes.push({ letter: 'F', folder: spare.mount, label: 'SPARE', filesystem: 'NTFS', drive_type: 'fixed' });
    mkdirSync(path.join(dir, 'small'));
    m.volumes.push({ letter: 'G', folder: path.join(dir, 'small'), label: 'SMALL', filesystem: 'NTFS', drive_type: 'fixed', total_bytes: 1e6, free_bytes: 1e5 });
  });

const DIALOG = '選擇救援檔案的儲存位置';
const grouped = (n) => n.toLocaleString('en-US');
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');
const hex = (n, digits) => n.toString(16).toUpperCase().padStart(digits, '0');

// Every file below `dir`, as paths relative to it joined by backslashes.
function filesBelow(dir, prefix = '') {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? prefix + '\\' + e.name : e.name;
    if (e.isDirectory()) out.push(...filesBelow(path.join(dir, e.name), rel));
    else out.push(rel);
  }
  return out.sort();
}

// The console program beside the window's, run on `machineFile` with its standard input piped: `type` sends
// answers, `waitFor` waits for a text in what it printed, `end` closes its input and waits for it to exit.
function consoleProgram(machineFile) {
  const program = process.env.VELMORA_CLI || path.join(path.dirname(config.velmora), 'velmora-cli');
  const child = spawn(program, [], { env: { ...process.env, VELMORA_MACHINE: machineFile }, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d.toString('utf8')));
  child.stderr.on('data', (d) => (out += d.toString('utf8')));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    pid: child.pid,
    output: () => out,
    type: (...lines) => child.stdin.write(lines.map((l) => l + '\n').join('')),
    async waitFor(text, ms = 120_000) {
      for (const until = Date.now() + ms; !out.includes(text); await sleep(50))
        assert.ok(Date.now() < until, `the console did not print ${JSON.stringify(text)}:\n${out.slice(-3000)}`);
    },
    async end(ms = 120_000) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), ms);
      const how = await exited;
      clearTimeout(timer);
      return how;
    },
    kill: () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'),
  };
}

describe('preview and restore', { skip: !machine && 'needs the demo machine, root and FUSE', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  let description;
  const restoreDir = machine && path.join(machine.dir, 'restore');
  const smallDir = machine && path.join(machine.dir, 'small');
  const slowDisk = (ms) => {
    description.disks[0].faults = ms ? [{ lba: 0, count: 131072, delay_ms: ms }] : [];
    writeFileSync(machine.file, JSON.stringify(description, null, 2));
  };
  const fmtBytes = (b) => app.page.evaluate((n) => window.VelmoraFormat.fmtBytes(n), b);
  const rowNames = () =>
    app.page.evaluate(() => {
      const box = document.getElementById('file-rows');
      return box.classList.contains('invisible') ? [] : Array.from(box.querySelectorAll('.file-name')).map((n) => n.textContent);
    });
  const only = (name) => onlyRecord(app, name);
  const summary = () => app.page.evaluate(() => [document.getElementById('selected-count').textContent, document.getElementById('selected-bytes').textContent]);
  const verdictBox = () =>
    app.page.evaluate(() => {
      const box = document.getElementById('dest-verdict');
      return {
        text: box.textContent,
        red: box.classList.contains('bg-rose-50'),
        green: box.classList.contains('bg-emerald-50'),
        button: document.getElementById('recover-btn').disabled ? 'disabled' : 'enabled',
      };
    });
  async function chooseDestination(folder) {
    await app.clearSent();
    await app.page.click('#tab-recovery [data-act="pickDestination"]');
    await app.answer(DIALOG, { text: folder });
    await app.page.waitForFunction((f) => document.getElementById('dest-path').textContent === f, folder);
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'check_destination' && c.answered));
    await answeredAll(app);
  }
  const checkOf = async (destination, requiredBytes) => app.invoke('check_destination', { destination, requiredBytes });

  before(async () => {
    description = JSON.parse(readFileSync(machine.file, 'utf8'));
    ({ xvfb, app } = await openWindow({ machine: machine.file }));
    await loadModule(app, 'format', 'VelmoraFormat');
    // A combined scan of C: through the scan section; the library opens when it is done.
    await app.page.click('#nav-scan');
    assert.equal(await app.page.isChecked('input[name="scan-mode"][value="both"]'), true);
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    await app.page.waitForSelector('#file-rows .file-row');
  });
  after(async () => {
    await closeWindow({ xvfb, app });
    if (spare) spare.unmount();
  });

  test('the information panel and the hex inspector: table records, carved records, a record held in its entry', async () => {
    const panel = () =>
      app.page.evaluate(() => {
        const t = (id) => document.getElementById(id).textContent;
        return {
          meta: !document.getElementById('preview-meta').classList.contains('hidden'),
          name: t('prev-name'),
          path: t('prev-path'),
          size: t('prev-size'),
          score: t('prev-score'),
          lba: t('prev-lba'),
          kind: document.querySelector('#preview-box .preview-kind').textContent,
          highlighted: Array.from(document.querySelectorAll('#file-rows .file-row.bg-brand-50 .file-name')).map((n) => n.textContent),
        };
      });
    const inspector = () =>
      app.page.evaluate(() => {
        const verdict = document.querySelector('#hex-verdict [data-good]');
        const first = document.querySelector('#hex-content .hex-line span:nth-child(2)');
        return {
          open: !document.getElementById('hex-modal').classList.contains('hidden'),
          title: document.getElementById('hex-filename').textContent,
          sub: document.getElementById('hex-filepath').textContent,
          header: (document.querySelector('#hex-content .hex-header') || {}).textContent,
          lines: Array.from(document.querySelectorAll('#hex-content .hex-line')).map((l) => l.textContent),
          signatureBold: !!first && first.classList.contains('font-bold') && first.classList.contains('text-emerald-400'),
          good: verdict ? verdict.dataset.good : null,
          verdict: document.getElementById('hex-verdict').textContent,
          error: (document.querySelector('#hex-content .hex-error') || {}).textContent || null,
        };
      });
    const openInspector = async () => {
      await app.page.click('#tab-recovery button:has-text("開啟 Hex 檢視器")');
      await app.page.waitForFunction(() => document.getElementById('hex-verdict').textContent !== '');
    };
    const closeInspector = async () => {
      await app.page.keyboard.press('Escape');
      await app.page.waitForFunction(() => document.getElementById('hex-modal').classList.contains('hidden'));
    };
    // A dump line as the inspector draws it: offset, two groups of eight padded to their width, the ASCII.
    const line = (r) => {
      const bytes = r.hex.split(' ');
      return `0x${hex(r.offset, 8)}  ${bytes.slice(0, 8).join(' ').padEnd(23)} ${bytes.slice(8).join(' ').padEnd(23)}  |${r.ascii}|`;
    };

    // Records with their data on the disk: two from the master file table (the contract's last row holds 4
    // bytes), and carved ones below and above the verdict's threshold of 70.
    await app.page.fill('#filter-keyword', 'carved_');
    await app.page.waitForFunction(() => /^carved_/.test((document.querySelector('#file-rows .file-name') || {}).textContent || ''));
    const total = Number((await app.page.textContent('#result-total')).replace(/,/g, ''));
    const carved = (await app.invoke('view_window', { start: 0, count: total })).ok;
    const scored = [];
    const amberOf = ([, r]) => r < 70 && r >= 60;
    const greenOf = ([f, r]) => r >= 70 && r < 100 && f.ext === 'jpg';
    for (const f of carved) {
      const p = (await app.invoke('preview_hex', { id: f.id })).ok;
      if (p) scored.push([f, p.repairability]);
      if (scored.some(amberOf) && scored.some(greenOf)) break;
    }
    const amber = scored.find(amberOf);
    const green = scored.find(greenOf);
    // The demo disk's carved records are real files, so one below the threshold is there only when the disk
    // holds a damaged or cut one; one above it always is.
    assert.ok(green, 'a carved record above the threshold');
    let shot = false;
    for (const name of ['海邊.jpg', '合約草稿.pdf', ...(amber ? [amber[0].name] : []), green[0].name]) {
      const f = await only(name);
      await app.page.click('#file-rows .file-row');
      const ext = f.ext ? f.ext.toUpperCase() : '無副檔名';
      assert.deepEqual(await panel(), {
        meta: true,
        name,
        path: f.path,
        size: await fmtBytes(f.size),
        score: f.confidence + '%',
        lba: 'LBA ' + grouped(f.lba),
        kind: `${ext} • ${f.origin === 'carved' ? '特徵碼雕刻' : '$MFT 記錄'}`,
        highlighted: [name],
      });
      if (!shot) await app.screenshot('library-preview');
      await openInspector();
      const p = (await app.invoke('preview_hex', { id: f.id })).ok;
      const seen = await inspector();
      assert.deepEqual(seen, {
        open: true,
        title: 'Hex Inspector — ' + p.fileName,
        sub: `Offset: 0x${hex(p.dataOffset, 10)} • LBA ${grouped(p.lba)} • 磁區 ${p.sectorSize}B • 已讀 ${p.bytesRead} bytes`,
        header: 'OFFSET      00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F   ASCII',
        lines: p.rows.map(line),
        signatureBold: true,
        good: p.repairability >= 70 ? 'true' : 'false',
        verdict: p.verdict,
        error: null,
      });
      // Every line, the short last one included, has its columns under the header's.
      assert.ok(seen.lines.every((l) => l.indexOf('|') === seen.header.indexOf('ASCII') - 1), name);
      if (name === '合約草稿.pdf') assert.equal(p.rows[p.rows.length - 1].hex.split(' ').length, 4);
      if (!shot) {
        assert.deepEqual(await clippedElements(app), []);
        await app.screenshot('library-hex');
        shot = true;
      }
      await closeInspector();
    }
    if (amber) assert.deepEqual([amber[1] < 70, (await app.invoke('preview_hex', { id: amber[0].id })).ok.repairability], [true, amber[1]]);

    // A record whose data lives inside its table entry has no place on the disk to show.
    const resident = await only('短筆記.txt');
    await app.page.click('#file-rows .file-row');
    assert.equal((await panel()).lba, '常駐於 MFT');
    await openInspector();
    const refused = (await app.invoke('preview_hex', { id: resident.id })).err;
    assert.deepEqual([(await inspector()).error, (await inspector()).verdict], [refused.message, '讀取失敗']);
    await closeInspector();
    // The panel keeps the last record shown after its row has left the list.
    await app.page.fill('#filter-keyword', '');
    await app.page.waitForFunction(() => document.querySelectorAll('#file-rows .file-row').length > 5);
    assert.equal((await panel()).name, '短筆記.txt');
  });

  // The demo volume's own files (not its system files), chosen folder by folder.
  const originals = () => machine.contents.files.map((f) => ({ ...f, rel: f.path.replace(/^C:\\/, '') }));

  test('the destination: refused without room and on a disk being read, allowed elsewhere, re-checked after changes', async () => {
    await app.page.click('#tab-recovery button[data-act="clearSelection"]');
    for (const folder of ['照片', '文件', '封存']) {
      await app.page.click(`#file-tree .tree-node[data-path="${folder}"] button[data-act="filterByPath"]`);
      const inFolder = originals().filter((f) => f.rel.startsWith(folder + '\\')).map((f) => path.win32.basename(f.rel));
      await app.page.waitForFunction((n) => document.querySelectorAll('#file-rows .file-row').length === n && !document.getElementById('file-rows').classList.contains('invisible'), inFolder.length);
      assert.deepEqual((await rowNames()).sort(), inFolder.sort());
      await app.page.click('#tab-recovery button:has-text("全選本頁")');
    }
    await app.page.click('#tab-recovery button[data-act="clearPathFilter"]');
    await only('讀我.txt');
    await app.page.check('#file-rows .file-row input[type="checkbox"]');
    const files = originals();
    const bytes = files.reduce((s, f) => s + f.size, 0);
    assert.deepEqual(await summary(), [String(files.length), await fmtBytes(bytes)]);

    // No room on G:.
    await chooseDestination(smallDir);
    const checks = (await app.sentCommands()).filter((c) => c.name === 'check_destination').map((c) => c.args);
    const small = (await checkOf(smallDir, bytes)).ok;
    assert.equal(small.allowed, false);
    assert.match(small.reason, /^目的地 G: 可用空間 [0-9.]+ [KMG]?B，不足以存放 [0-9.]+ [KMG]B 的復原資料。/);
    assert.deepEqual(await verdictBox(), { text: '已阻擋：' + small.reason, red: true, green: false, button: 'disabled' });
    assert.deepEqual(checks, [{ destination: smallDir, requiredBytes: bytes }]);
    // F: lies on the spare disk, not on the one scanned: allowed.
    await chooseDestination(spare.mount);
    const other = (await checkOf(spare.mount, bytes)).ok;
    assert.equal(other.allowed, true);
    // (The free space of the mounted disk moves a little with each write test.)
    const allowed = await verdictBox();
    assert.deepEqual({ ...allowed, text: null }, { text: null, red: false, green: true, button: 'enabled' });
    assert.match(allowed.text, /^目的地安全：F:\\ 與來源磁碟無重疊，可用空間 \d+\.\d MB。$/);
    assert.deepEqual(other.warnings, []);

    // E: then; a change of the selection is checked again once the changes stop for 300 ms.
    await chooseDestination(restoreDir);
    assert.equal((await verdictBox()).green, true);
    await app.clearSent();
    // Two changes in a row, the box unchecked and checked again.
    const changed = await app.page.evaluate(() => {
      const box = document.querySelector('#file-rows .file-row input[type="checkbox"]');
      box.click();
      box.click();
      return performance.now();
    });
    assert.equal(await app.page.isChecked('#file-rows .file-row input[type="checkbox"]'), true);
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'check_destination' && c.answered));
    // Any later check would have been due before a timer the page starts now.
    await app.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await answeredAll(app);
    const rechecks = (await app.sentCommands({ times: true })).filter((c) => c.name === 'check_destination');
    assert.deepEqual(rechecks.map((c) => c.args), [{ destination: restoreDir, requiredBytes: bytes }]);
    assert.ok(rechecks[0].at - changed >= 295, `checked ${Math.round(rechecks[0].at - changed)} ms after the last change`);
  });

  test('a restore to E:: one start however often pressed, its progress, its results, every file as it was', async () => {
    const files = originals();
    const bytes = files.reduce((s, f) => s + f.size, 0);
    slowDisk(100);
    await clearNotices(app);
    await app.clearSent();
    // Every change of the progress block, as the page draws it.
    await app.page.evaluate(() => {
      window.__progress = [];
      const take = () =>
        window.__progress.push({
          card: !document.getElementById('recover-progress-card').classList.contains('hidden'),
          width: document.getElementById('recover-progress-bar').style.width,
          current: document.getElementById('recover-current').textContent,
          counts: document.getElementById('recover-counts').textContent,
          button: document.getElementById('recover-btn').disabled,
          stop: !document.getElementById('recover-cancel-btn').classList.contains('hidden'),
        });
      const seen = new MutationObserver(take);
      for (const id of ['recover-current', 'recover-counts']) seen.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
      seen.observe(document.getElementById('recover-progress-bar'), { attributes: true });
    });
    // While the start is on its way and while the job runs, the button starts nothing.
    await app.holdAnswers('recover_files', 1);
    await app.page.click('#recover-btn');
    await app.page.waitForFunction(() => document.getElementById('recover-btn').disabled);
    await app.page.click('#recover-btn', { force: true });
    await app.page.dblclick('#recover-btn', { force: true });
    // A press while the job runs starts nothing either: the job's first progress answer is held back
    // while the button is pressed, so that the page knows the job as running however short it is.
    await app.holdAnswers('recover_progress', 1);
    await app.releaseAnswers({ keepHolds: true });
    await waitForNotice(app, `開始還原 ${files.length} 個檔案（${await fmtBytes(bytes)}）`, 'success');
    await app.page.waitForFunction(() => window.__velmoraHarness.held.length > 0);
    await app.page.click('#recover-btn', { force: true });
    await app.releaseAnswers();
    await app.page.waitForFunction(() => Array.from(document.querySelectorAll('#toast-container > *')).some((n) => n.textContent.startsWith('還原完成')), null, { timeout: 60_000 });
    const seen = await app.page.evaluate(() => window.__progress);
    const running = seen.filter((s) => /^還原 .+ \(\d+\/14\)$/.test(s.current));
    assert.ok(running.length >= 2, JSON.stringify(seen.map((s) => s.current)));
    assert.ok(running.every((s) => s.card && s.button && s.stop && /^成功 \d+ • 部分 0 • 失敗 0 • 跳過 0$/.test(s.counts)), JSON.stringify(running));
    assert.ok(running.some((s) => s.width !== '0%' && s.width !== '100%'), 'the bar moves');
    const end = (await app.invoke('recover_progress', {})).ok;
    await waitForNotice(app, end.current, 'success');
    assert.match(end.current, /^還原完成：成功 14，/);
    await app.page.waitForFunction(() => document.getElementById('recover-results').textContent !== '');
    assert.equal(await app.page.textContent('#recover-results'), '全部 14 個檔案都完整還原。');
    const after = seen[seen.length - 1];
    assert.deepEqual([after.width, after.counts, after.button, after.stop], ['100%', '成功 14 • 部分 0 • 失敗 0 • 跳過 0', false, false]);
    assert.equal((await app.sentCommands()).filter((c) => c.name === 'recover_files').length, 1);
    assert.deepEqual((await notices(app)).filter((n) => n.kind === 'error'), []);
    // Every file in its folder, byte for byte the original.
    assert.deepEqual(filesBelow(restoreDir), files.map((f) => f.rel).sort());
    for (const f of files) assert.equal(sha256(path.join(restoreDir, ...f.rel.split('\\'))), f.sha256, f.rel);
    slowDisk(0);
  });

  test('a folder the console restores into: refused at the start with its reason, the last run no longer shown, and not safe when checked', async () => {
    const slow2 = path.join(restoreDir, 'slow2');
    mkdirSync(slow2);
    mkdirSync(path.join(restoreDir, 'slow3'));
    // Chosen while nothing writes there: safe.
    await chooseDestination(slow2);
    assert.equal((await verdictBox()).green, true);
    assert.equal(await app.page.textContent('#recover-results'), '全部 14 個檔案都完整還原。');
    const before = sha256(description.disks[0].image);
    // The console scans C: and restores its first page of files into E:\slow2 from a slow disk.
    const cli = consoleProgram(machine.file);
    try {
      cli.type('3', '1', '1', '', '');
      await cli.waitFor('  ✓ 掃描完成');
      cli.type('4', 'a', '0');
      await cli.waitFor('  已選取 ');
      slowDisk(1500);
      cli.type('5', 'E:\\slow2', '');
      await cli.waitFor('  目的地檢查：');
      const theirs = `另一個程式 velmora-cli（PID ${cli.pid}）的還原工作（寫入 E:\\slow2）`;

      // The window's start into the same folder is refused, naming the console's job.
      await clearNotices(app);
      await app.page.click('#recover-btn');
      const notice = (await waitForNotice(app, `目的地不安全，操作已阻擋: ${slow2} 是${theirs}正在寫入的位置，兩項工作同時寫入會互相覆蓋，操作已阻擋。請改選另一個位置，或等那項工作結束。`, 'error')).text;
      // The block tells this attempt: refused, and why; the last run's bar, counts and results are gone.
      await app.page.waitForFunction(() => document.getElementById('dest-verdict').classList.contains('bg-rose-50'));
      const card = await app.page.evaluate(() => ({
        shown: !document.getElementById('recover-progress-card').classList.contains('hidden'),
        current: document.getElementById('recover-current').textContent,
        red: document.getElementById('recover-current').classList.contains('text-rose-600'),
        counts: document.getElementById('recover-counts').textContent,
        results: document.getElementById('recover-results').textContent,
        width: document.getElementById('recover-progress-bar').style.width,
      }));
      assert.deepEqual(card, { shown: true, current: `未開始還原：${notice}`, red: true, counts: '', results: '', width: '0%' });
      // And the destination is no longer told as safe: the check says who writes there.
      const checked = (await checkOf(slow2, 0)).ok;
      assert.equal(checked.allowed, false);
      assert.equal(checked.reason, notice.replace('目的地不安全，操作已阻擋: ', ''));
      assert.deepEqual(await verdictBox(), { text: '已阻擋：' + checked.reason, red: true, green: false, button: 'disabled' });
      assert.deepEqual(await clippedElements(app), []);
      await app.screenshot('restore-refused-beside-the-console');

      // A folder above it is in the way too; one beside it is not.
      await chooseDestination(restoreDir);
      const above = await verdictBox();
      assert.deepEqual([above.red, above.button], [true, 'disabled']);
      assert.equal(above.text, `已阻擋：${restoreDir} 是${theirs}正在寫入的位置，兩項工作同時寫入會互相覆蓋，操作已阻擋。請改選另一個位置，或等那項工作結束。`);
      await chooseDestination(path.join(restoreDir, 'slow3'));
      assert.equal((await verdictBox()).green, true);
      slowDisk(0);
      cli.type('0');
      assert.deepEqual(await cli.end(), { code: 0, signal: null });
    } finally {
      slowDisk(0);
      cli.kill();
    }
    const out = cli.output();
    const done = /  ✓ 完成：成功 (\d+)、部分救回 0、失敗 0、跳過 0/.exec(out);
    assert.ok(done, out.slice(-3000));
    // Only the console wrote into E:\slow2 (its page holds the volume's own system files too), every file
    // of the volume's its original; nothing was written onto disk 0.
    const byRel = new Map(originals().map((f) => [f.rel, f]));
    const written = filesBelow(slow2);
    assert.equal(written.length, Number(done[1]));
    const known = written.filter((rel) => byRel.has(rel));
    assert.ok(known.length > 0, JSON.stringify(written));
    for (const rel of known) assert.equal(sha256(path.join(slow2, ...rel.split('\\'))), byRel.get(rel).sha256, rel);
    assert.equal(sha256(description.disks[0].image), before);
    // With the console gone the folder is safe again; the tests that follow restore into E: itself.
    await chooseDestination(slow2);
    assert.equal((await verdictBox()).green, true);
    await chooseDestination(restoreDir);
    assert.equal((await verdictBox()).green, true);
  });

  test('carved files restored next to one that exists already: the skipped one needs attention, the carved ones are whole', async () => {
    // The carved copies of the contract and the archive, and the photo restored before.
    await app.page.click('#tab-recovery button[data-act="clearSelection"]');
    const byName = new Map(originals().map((f) => [path.win32.basename(f.rel), f]));
    const picks = [];
    for (const [original, ext] of [['合約草稿.pdf', 'pdf'], ['專案備份.zip', 'zip']]) {
      const f = byName.get(original);
      const name = `carved_${hex((await app.invoke('preview_hex', { id: (await only(original)).id })).ok.dataOffset, 12)}.${ext}`;
      await only(name);
      await app.page.check('#file-rows .file-row input[type="checkbox"]');
      picks.push([name, f]);
    }
    await only('海邊.jpg');
    await app.page.check('#file-rows .file-row input[type="checkbox"]');
    await app.page.selectOption('#opt-collision', 'skip');
    await clearNotices(app);
    await app.page.click('#recover-btn');
    await app.page.waitForFunction(() => document.getElementById('recover-results').textContent.includes('需要注意'), null, { timeout: 60_000 });
    const end = (await app.invoke('recover_progress', {})).ok;
    await waitForNotice(app, end.current, 'success');
    const lines = await app.page.evaluate(() => ({
      head: document.querySelector('#recover-results > div').textContent,
      lines: Array.from(document.querySelectorAll('#recover-results .result-line')).map((l) => [l.dataset.status, l.textContent, l.classList.contains('text-slate-500')]),
    }));
    const results = (await app.invoke('recover_results', {})).ok;
    const skipped = results.find((r) => r.status === 'skipped');
    assert.deepEqual(lines, { head: '1 個檔案需要注意：', lines: [['skipped', `海邊.jpg — ${skipped.message}`, true]] });
    for (const [name, f] of picks) {
      const written = filesBelow(restoreDir).filter((rel) => path.win32.basename(rel) === name);
      assert.equal(written.length, 1, name);
      assert.equal(sha256(path.join(restoreDir, ...written[0].split('\\'))), f.sha256, name);
    }
    await app.page.selectOption('#opt-collision', 'rename');
  });

  test('a restore stopped on the way is told as a warning', async () => {
    const into = path.join(restoreDir, 'stopped');
    mkdirSync(into);
    await chooseDestination(into);
    slowDisk(1500);
    await clearNotices(app);
    await app.page.click('#recover-btn');
    await app.page.waitForFunction(() => /^還原 .+ \(1\/3\)$/.test(document.getElementById('recover-current').textContent), null, { timeout: 60_000 });
    await app.page.click('#recover-cancel-btn');
    await app.page.waitForFunction(() => /^已取消/.test(document.getElementById('recover-current').textContent), null, { timeout: 60_000 });
    const end = (await app.invoke('recover_progress', {})).ok;
    assert.ok(end.done < end.total, JSON.stringify(end));
    await waitForNotice(app, end.current, 'warning');
    assert.deepEqual((await notices(app)).filter((n) => n.text === end.current).map((n) => n.kind), ['warning']);
    assert.equal(await app.page.isEnabled('#recover-btn'), true);
    assert.equal(await app.page.isHidden('#recover-cancel-btn'), true);
    slowDisk(0);
  });

  test('a file the disk no longer gives fails; the copy it left is named and the summary warns of it', async () => {
    const into = path.join(restoreDir, 'vanished');
    mkdirSync(into);
    await chooseDestination(into);
    await app.page.click('#tab-recovery button[data-act="clearSelection"]');
    const record = await only('合約草稿.pdf');
    await app.page.check('#file-rows .file-row input[type="checkbox"]');
    const where = (await app.invoke('preview_hex', { id: record.id })).ok;
    // The disk answers "device not connected" for every sector of the file's data.
    description.disks[0].faults = [{ lba: where.lba, count: Math.ceil(record.size / where.sectorSize), code: 1167 }];
    writeFileSync(machine.file, JSON.stringify(description, null, 2));
    try {
      await clearNotices(app);
      await app.page.click('#recover-btn');
      await app.page.waitForFunction(() => document.getElementById('recover-results').textContent.includes('需要注意'), null, { timeout: 60_000 });
      const end = (await app.invoke('recover_progress', {})).ok;
      assert.equal(end.current, '還原完成：成功 0，部分 0，失敗 1，跳過 0（失敗的檔案可能已在所列路徑留下不完整的副本，請勿當作完整檔案使用）');
      await waitForNotice(app, end.current, 'warning');
      const [result] = (await app.invoke('recover_results', {})).ok;
      assert.equal(result.status, 'failed');
      assert.match(result.message, /^讀取失敗，沒有救回任何資料: .*1167/);
      const shown = await app.page.evaluate(() => ({
        note: document.querySelector('#recover-results .recover-copies-note')?.textContent,
        path: document.querySelector('#recover-results .result-line .result-path')?.textContent,
      }));
      assert.deepEqual(shown, {
        note: '失敗的檔案可能已在下列路徑留下不完整的副本，請勿當作完整檔案使用。',
        path: `不完整的副本：${result.writtenPath}`,
      });
      await app.screenshot('restore-failed-copy');
    } finally {
      description.disks[0].faults = [];
      writeFileSync(machine.file, JSON.stringify(description, null, 2));
    }
  });

  test('a new scan clears what named the last one and checks the destination against its source', async () => {
    // F: is allowed while C: is the source; a file is shown and the selection holds records of C:.
    await chooseDestination(spare.mount);
    assert.equal((await verdictBox()).green, true);
    await only('海邊.jpg');
    await app.page.click('#file-rows .file-row');
    assert.notEqual((await summary())[0], '0');
    // A scan of D:, on the disk that holds F:; its progress is held back, so the page shows what the start did.
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:D:');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="quick"]');
    await app.holdAnswers('scan_progress', 1);
    await app.clearSent();
    await clearNotices(app);
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '掃描已開始', 'success');
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'check_destination' && c.answered));
    await frames(app, 2);
    const sent = await app.sentCommands();
    const check = sent.findIndex((c) => c.name === 'check_destination');
    assert.ok(check > sent.findIndex((c) => c.name === 'start_scan'));
    assert.deepEqual(sent[check].args, { destination: spare.mount, requiredBytes: 0 });
    const refused = (await checkOf(spare.mount, 0)).ok;
    assert.match(refused.reason, /與掃描來源位於同一顆實體硬碟 \(PhysicalDrive1\)/);
    assert.deepEqual(await verdictBox(), { text: '已阻擋：' + refused.reason, red: true, green: false, button: 'disabled' });
    const page = await app.page.evaluate(() => ({
      rows: document.getElementById('file-rows').classList.contains('invisible') ? 0 : document.querySelectorAll('#file-rows .file-row').length,
      total: document.getElementById('result-total').textContent,
      meta: !document.getElementById('preview-meta').classList.contains('hidden'),
      box: document.getElementById('preview-box').textContent,
      chips: document.querySelectorAll('#category-stats .category-chip').length,
    }));
    assert.deepEqual(page, { rows: 0, total: '0', meta: false, box: '從清單選擇檔案', chips: 0 });
    assert.deepEqual(await summary(), ['0', '0 B']);
    await app.releaseAnswers();
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
  });

  test('a restore writing onto a disk that then gets scanned stops first, and the page says why', async () => {
    const scanEnded = async () => {
      for (let i = 0; !['completed', 'cancelled', 'failed'].includes((await app.invoke('scan_progress', {})).ok.phase); i++) {
        assert.ok(i < 600, 'the scan ends');
        await sleep(100);
      }
    };
    // Back to a scan of C:, then every file of the first page restored onto F:, a folder on disk 1.
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:C:');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="quick"]');
    await app.page.click('#scan-start-btn');
    await scanEnded();
    await only('海邊.jpg');
    await app.page.fill('#filter-keyword', '');
    await app.page.waitForFunction(() => document.querySelectorAll('#file-rows .file-row').length > 3);
    await app.page.click('[data-act="selectAllVisible"]');
    await chooseDestination(spare.mount);
    assert.equal((await verdictBox()).green, true);
    slowDisk(1500);
    await clearNotices(app);
    await app.page.click('#recover-btn');
    await app.page.waitForFunction(() => /^還原 .+ \(1\/\d+\)$/.test(document.getElementById('recover-current').textContent), null, { timeout: 60_000 });
    // A scan of D:, the disk F: lies on, started meanwhile (from another window, say).
    const started = await app.invoke('start_scan', { options: { target: { kind: 'volume', letter: 'D:' }, mode: 'quick' } });
    assert.ok(!('err' in started), JSON.stringify(started));
    const end = (await app.invoke('recover_progress', {})).ok;
    assert.equal(end.finished, true);
    assert.ok(end.done < end.total, JSON.stringify(end));
    assert.match(end.error, /^還原已停止：目的地 F:\\ 所在的 PhysicalDrive1 開始掃描救援，繼續寫入會覆蓋掉要救回的資料。已完成 \d+ \/ \d+。$/);
    await waitForNotice(app, end.error, 'error');
    slowDisk(0);
    await scanEnded();
    // A stop before the first file leaves no "all of 0 files restored whole" below the bar.
    if (end.done === 0) assert.equal(await app.page.textContent('#recover-results'), '');
    await app.screenshot('restore-stopped-by-a-scan');
  });

  test('a twin of the scanned disk plugged in, the same model and size and no serial: refused, and the page says to scan again', async () => {
    const write = () => writeFileSync(machine.file, JSON.stringify(description, null, 2));
    // D:'s disk reports no serial, as cheap sticks and many USB bridges do.
    Object.assign(description.disks[1], { serial: '', model: 'USB Bridge' });
    write();
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:D:');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="quick"]');
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    // A copy of it comes up beside it: nothing tells the two apart any more.
    const twin = path.join(machine.dir, 'twin.img');
    copyFileSync(spare.image, twin);
    description.disks.push({ image: twin, serial: '', model: 'USB Bridge' });
    write();
    await chooseDestination(restoreDir);
    const box = await verdictBox();
    assert.deepEqual([box.red, box.button], [true, 'disabled']);
    assert.match(
      box.text,
      /^已阻擋：無法確認 PhysicalDrive1 仍是掃描來源 D: 所在的磁碟：PhysicalDrive2 與它型號、容量相同，.*請移除其中一顆後重新掃描。$/,
    );
    // The list cuts long names with an ellipsis by design; what D: holds depends on the tests before this one
    // (ntfs-3g keeps a file removed while still open under a long .fuse_hidden name).
    assert.deepEqual((await clippedElements(app)).filter((e) => !e.startsWith('span.file-name truncate')), []);
    await app.screenshot('restore-twin-disk-refused');
    description.disks.pop();
    Object.assign(description.disks[1], { serial: 'SPARE-1', model: 'Spare Disk' });
    write();
  });

  test("what waits at the write test's name in E:'s root, a link to a file on the scanned disk or a pipe, is refused at once and leaves the disk as it was", async () => {
    // A file on D: to point at, put there before D: is scanned.
    const kept = path.join(spare.mount, 'kept.bin');
    writeFileSync(kept, 'what is to be saved\n'.repeat(200));
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:D:');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="quick"]');
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    await chooseDestination(restoreDir);
    assert.equal((await verdictBox()).green, true);
    const image = sha256(spare.image);
    const file = sha256(kept);
    // The name the window's own write test takes, in the root of E:.
    const testName = path.join(restoreDir, `.velmora-write-test-${app.child.pid}`);
    const plants = [
      ['a link to a file on D:', 'restore-write-test-link-refused', () => symlinkSync(kept, testName)],
      ['a pipe', 'restore-write-test-pipe-refused', () => execFileSync('mkfifo', [testName])],
    ];
    for (const [what, shot, plant] of plants) {
      plant();
      // A check that opened the pipe would wait for a writer for good: the deadline is the test's.
      await app.clearSent();
      await app.page.click('#tab-recovery [data-act="pickDestination"]');
      await app.answer(DIALOG, { text: restoreDir });
      await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'check_destination' && c.answered), null, { timeout: 30_000 });
      const refused = (await checkOf(restoreDir, 0)).ok;
      assert.equal(refused.allowed, false, what);
      assert.match(refused.reason, /^目的地 E: 無法寫入: /, what);
      const box = await verdictBox();
      assert.deepEqual([box.red, box.button], [true, 'disabled'], what);
      assert.match(box.text, /^已阻擋：目的地 E: 無法寫入: /, what);
      await app.screenshot(shot);
      // Left as it was found, neither followed nor replaced.
      const left = lstatSync(testName);
      assert.ok(left.isSymbolicLink() || left.isFIFO(), what);
      unlinkSync(testName);
    }
    assert.equal(sha256(kept), file);
    assert.equal(sha256(spare.image), image);
    // The name free again, E: is allowed and the test leaves nothing there.
    await chooseDestination(restoreDir);
    assert.equal((await verdictBox()).green, true);
    assert.equal(existsSync(testName), false);
  });
});
