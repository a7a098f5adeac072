// The disk imaging section in the real window: the source list from the disks the page holds, a disk
// card's button, the proposed file name in the real save dialog, a whole image of a disk with unreadable
// sectors onto a folder volume (compared byte for byte with its disk, its log line for line), cancel, and
// the starts the program refuses.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { HEALTH, makeMachine } from './machines.mjs';
import { answeredAll, clearNotices, clippedElements, closeWindow, notices, noticesShown, openWindow, visibleSections, waitForNotice, waitUntil } from './page.mjs';

const MiB = 1 << 20;
const SECTOR = 512;
const CHUNK = MiB / SECTOR; // sectors per read of the program's default size
const MODEL = 'Fault-y Disk 壞 01';

// Unreadable sectors of disk 0; one run crosses a chunk boundary and another is long enough for a
// grouped count. A slow read in each later chunk keeps the job running long enough to be watched.
const BAD = [
  { lba: 100, count: 4 },
  { lba: 2047, count: 2 },
  { lba: 5000, count: 1228 },
];
// The runs as the program records them: a region never spans two chunks.
const REGIONS = [
  [100, 4],
  [2047, 1],
  [2048, 1],
  [5000, 1144],
  [6144, 84],
];
const slow = (first, last, ms) =>
  Array.from({ length: last - first + 1 }, (_, i) => ({ lba: (first + i) * CHUNK, count: 1, delay_ms: ms }));

function machineDescription() {
  return {
    system: { elevated: true },
    health: { ata_good: HEALTH.ata_good, ata_warning: HEALTH.ata_warning, ata_critical: HEALTH.ata_critical },
    disks: [
      { size: 16 * MiB, model: MODEL, serial: 'F-0', health: 'ata_good', faults: [...BAD.map((b) => ({ ...b, code: 23 })), ...slow(4, 15, 250)] },
      { size: 16 * MiB, model: '', serial: 'S-1', health: 'ata_warning', faults: slow(0, 15, 300) },
      { size: 4e12, model: 'ST4000DM004-2CV104', serial: 'Z-2', health: 'ata_critical' },
      { size: 64e9, model: 'SanDisk Ultra', serial: 'U-3', bus: 'usb', removable: true },
      { size: MiB, model: 'Locked Disk', serial: 'L-4', deny_open: true },
    ],
    volumes: [
      { letter: 'C', disk: 0, offset: MiB, label: '系統', filesystem: 'NTFS', total_bytes: 15 * MiB, free_bytes: 5 * MiB },
      { letter: 'F', folder: 'out', label: 'BACKUP', filesystem: 'NTFS', drive_type: 'fixed', total_bytes: 1e12, free_bytes: 5e11 },
      { letter: 'G', folder: 'small', label: 'SMALL', filesystem: 'NTFS', drive_type: 'fixed', total_bytes: 1e7, free_bytes: 1e6 },
      { letter: 'I', disk: 1, offset: MiB, length: 8 * MiB, label: 'DATA', filesystem: 'NTFS', drive_type: 'fixed', total_bytes: 8 * MiB, free_bytes: 8 * MiB },
      { letter: 'H', folder: 'locked', label: 'LOCKED', filesystem: 'NTFS', drive_type: 'fixed', total_bytes: 1e12, free_bytes: 5e11, fail_queries: { write: 19 } },
    ],
  };
}

const text = (app, id) => app.page.textContent('#' + id);
const isDisabled = (app, id) => app.page.evaluate((i) => document.getElementById(i).disabled, id);
const setOutput = (app, value) =>
  app.page.evaluate((v) => {
    document.getElementById('clone-output').value = v;
  }, value);

describe('the disk imaging section', { timeout: 400_000 }, () => {
  let xvfb;
  let machine;
  let dir;
  let described;
  let app;
  before(async () => {
    machine = makeMachine(machineDescription());
    dir = path.dirname(machine);
    // Disks of random bytes, so that every sector copied, and every one left out, shows.
    for (const i of [0, 1]) writeFileSync(path.join(dir, `disk${i}.img`), randomBytes(16 * MiB));
    described = readFileSync(machine, 'utf8');
    ({ xvfb, app } = await openWindow({ machine }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('the source list is the disks the page holds, health marks included; nothing is sent', async () => {
    await app.clearSent();
    await app.page.click('#nav-cloning');
    const options = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#clone-source option')).map((o) => [o.value, o.textContent, o.selected]),
    );
    assert.deepEqual(options, [
      ['0', `PhysicalDrive0 — ${MODEL} 16.0 MB`, true],
      ['1', 'PhysicalDrive1 — 未知 16.0 MB ⚠ warning', false],
      ['2', 'PhysicalDrive2 — ST4000DM004-2CV104 3.6 TB ⚠ critical', false],
      ['3', 'PhysicalDrive3 — SanDisk Ultra 59.6 GB ⚠ unsupported', false],
      ['4', 'PhysicalDrive4 — Locked Disk 1.0 MB', false],
    ]);
    assert.deepEqual(
      await app.page.evaluate(() => Array.from(document.querySelectorAll('#clone-retries option')).map((o) => [o.value, o.textContent, o.selected])),
      [
        ['0', '0（最快，對瀕死硬碟最友善）', false],
        ['2', '2（預設）', true],
        ['5', '5（最大努力）', false],
      ],
    );
    assert.equal(await app.page.getAttribute('#clone-output', 'placeholder'), '尚未選擇');
    assert.equal(await app.page.isVisible('#clone-progress-card'), false);
    assert.deepEqual(await app.sentCommands(), []);
  });

  test('a disk card opens the section with its disk chosen; opening it again starts from the first', async () => {
    await app.page.selectOption('#clone-source', '2');
    await app.page.click('#nav-devices');
    await app.page.click('#devices-list .disk-card[data-index="3"] button:has-text("建立 .IMG 映像")');
    assert.deepEqual(await visibleSections(app), ['tab-cloning']);
    assert.equal(await app.page.inputValue('#clone-source'), '3');
    await app.page.click('#nav-dashboard');
    await app.page.click('#nav-cloning');
    assert.equal(await app.page.inputValue('#clone-source'), '0');
  });

  test('starting without an output file warns and sends nothing', async () => {
    await clearNotices(app);
    await app.clearSent();
    await app.page.click('#clone-start');
    await waitForNotice(app, '請先選擇映像檔的輸出位置', 'warning');
    assert.deepEqual(await app.sentCommands(), []);
  });

  test('the save dialog proposes the disk\'s name; Escape changes nothing; a typed path is taken', async () => {
    // Return takes the proposed name in the folder the dialog opens in.
    await app.page.click('#clone-pick');
    await app.waitForWindow('儲存磁碟映像檔');
    await app.screenshotScreen('cloning-save-dialog');
    await app.answer('儲存磁碟映像檔');
    await app.page.waitForFunction(() => document.getElementById('clone-output').value !== '');
    const proposed = await app.page.inputValue('#clone-output');
    assert.equal(path.basename(proposed), 'PhysicalDrive0_Fault_y_Disk___01.img');

    // A disk without a model: "disk" in its place; Escape leaves the field as it was.
    await app.page.selectOption('#clone-source', '1');
    await app.clearSent();
    await app.page.click('#clone-pick');
    await app.waitForWindow('儲存磁碟映像檔');
    await app.screenshotScreen('cloning-save-dialog-no-model');
    await app.answer('儲存磁碟映像檔', { key: 'Escape' });
    await answeredAll(app);
    assert.equal(await app.page.inputValue('#clone-output'), proposed);

    await app.page.selectOption('#clone-source', '0');
    const target = path.join(dir, 'out', 'disk0.img');
    await app.page.click('#clone-pick');
    await app.answer('儲存磁碟映像檔', { text: target });
    await app.page.waitForFunction((t) => document.getElementById('clone-output').value === t, target);
  });

  test('a whole image of the failing disk: progress, the bad sectors counted and zero-filled, the log', async () => {
    const output = path.join(dir, 'out', 'disk0.img');
    const log = path.join(dir, 'out', 'disk0.badsectors.log');
    assert.equal(await app.page.inputValue('#clone-output'), output);
    await app.page.selectOption('#clone-retries', '0');
    await clearNotices(app);
    await app.clearSent();
    // Every state of the card the page draws is kept, however slow the test is to look.
    await app.page.evaluate(() => {
      const seen = (window.__cloneSeen = []);
      const note = () => {
        const now = {
          percent: document.getElementById('clone-percent').textContent,
          bad: document.getElementById('clone-bad').textContent,
          bytes: document.getElementById('clone-bytes').textContent,
          current: document.getElementById('clone-current').textContent,
          width: document.getElementById('clone-progress-bar').style.width,
          disabled: document.getElementById('clone-start').disabled,
          abortDisabled: document.getElementById('clone-cancel').disabled,
        };
        if (!seen.length || JSON.stringify(seen[seen.length - 1]) !== JSON.stringify(now)) seen.push(now);
      };
      new MutationObserver(note).observe(document.getElementById('clone-progress-card'), { subtree: true, childList: true, characterData: true, attributes: true });
    });

    // While the start is under way and while the job runs, the button cannot start a second one.
    await app.holdAnswers('start_imaging', 1);
    await app.page.click('#clone-start');
    await app.page.waitForFunction(() => document.getElementById('clone-start').disabled);
    await app.releaseAnswers();
    await waitForNotice(app, '開始建立逐位元映像', 'success');
    assert.equal(await app.page.isVisible('#clone-progress-card'), true);
    assert.equal(await isDisabled(app, 'clone-start'), true);

    // The card while the job runs, looked at and photographed with the next progress answer held back.
    await app.page.waitForFunction(() => /^\d+\.\d\d%$/.test(document.getElementById('clone-percent').textContent) && document.getElementById('clone-percent').textContent !== '100.00%', null, { timeout: 60_000 });
    await app.holdAnswers('image_progress', 1);
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('cloning-running');
    await app.releaseAnswers();
    await app.page.waitForFunction(() => window.__velmoraNotices.some((n) => n.text.startsWith('映像建立完成')), null, { timeout: 60_000 });
    const seen = await app.page.evaluate(() => window.__cloneSeen);
    const running = seen.filter((s) => /^\d+\.\d\d%$/.test(s.percent) && s.percent !== '100.00%');
    assert.ok(running.length >= 2, 'several polls while the job runs: ' + JSON.stringify(seen.map((s) => s.percent)));
    assert.ok(running.every((s) => s.disabled), 'the start stays disabled while the job runs');
    assert.ok(running.every((s) => !s.abortDisabled), '"中止" can stop the job while it runs');
    assert.ok(running.some((s) => s.bad === '1,234 個壞軌（5 段）' && /^映像 \d+\.\d \/ \d+\.\d MB — 已跳過 1234 個壞軌$/.test(s.current)));

    const closing = `映像建立完成 — 1234 個壞軌（5 段）已填 0，清單見 ${log}`;
    await waitForNotice(app, closing, 'warning');
    assert.deepEqual(
      await app.page.evaluate(() =>
        ['clone-current', 'clone-percent', 'clone-bytes', 'clone-bad', 'clone-log'].map((id) => document.getElementById(id).textContent),
      ),
      [closing, '100.00%', '16.0 MB / 16.0 MB', '1,234 個壞軌（5 段）', log],
    );
    assert.equal(await app.page.evaluate(() => document.getElementById('clone-progress-bar').style.width), '100%');
    assert.equal(await isDisabled(app, 'clone-start'), false);
    // A complete image has nothing left to stop.
    assert.equal(await isDisabled(app, 'clone-cancel'), true);
    const sent = await app.sentCommands();
    assert.deepEqual(sent.filter((c) => c.name === 'start_imaging'), [
      { name: 'start_imaging', args: { options: { diskIndex: 0, output, startOffset: 0, length: 0, chunkSize: 0, retries: 0 } } },
    ]);
    assert.ok(sent.filter((c) => c.name === 'image_progress').length >= 3);

    // The image is the disk, sector for sector, with zeros exactly where the disk could not be read.
    const source = readFileSync(path.join(dir, 'disk0.img'));
    const expected = Buffer.from(source);
    for (const { lba, count } of BAD) expected.fill(0, lba * SECTOR, (lba + count) * SECTOR);
    const image = readFileSync(output);
    assert.equal(image.length, source.length);
    assert.ok(image.equals(expected), 'the image equals its disk but for the unreadable sectors');
    assert.deepEqual(
      readFileSync(log, 'utf8').split('\n'),
      [
        '# Velmora 壞軌日誌',
        `# 來源: PhysicalDrive0 (${MODEL})`,
        `# 映像: ${output}`,
        '# 磁區大小: 512 bytes',
        '# 格式: 起始LBA  磁區數  起始位移(bytes)  長度(bytes)',
        ...REGIONS.map(([lba, n]) => `${String(lba).padEnd(12)} ${String(n).padEnd(8)} ${String(lba * SECTOR).padEnd(16)} ${n * SECTOR}`),
        '# 合計 1234 個壞軌，共 631808 bytes 已填 0x00',
        '',
      ],
    );
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 0));
    assert.equal(await app.page.isHidden('#clone-stopped'), true);
    await app.screenshot('cloning-done');
    await app.page.click('#theme-toggle');
    await app.page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    await app.screenshot('cloning-done-light');
    await app.page.click('#theme-toggle');
  });

  test('a job that fails on its thread is told with its error; the card keeps its last values', async () => {
    await app.page.selectOption('#clone-source', '4');
    await setOutput(app, path.join(dir, 'out', 'locked.img'));
    await clearNotices(app);
    await app.page.click('#clone-start');
    await waitForNotice(app, '開始建立逐位元映像', 'success');
    await app.page.waitForFunction(() => document.getElementById('clone-current').textContent === '映像建立失敗');
    const { ok: status } = await app.invoke('image_progress', {});
    assert.equal(status.finished, true);
    assert.ok(status.error);
    await waitForNotice(app, status.error, 'error');
    assert.deepEqual((await noticesShown(app)).map((n) => n.kind), ['success', 'error']);
    assert.equal(await isDisabled(app, 'clone-start'), false);
    assert.match(await text(app, 'clone-stopped'), /^映像未完成：複製停在 0 B \/ 1\.0 MB，映像中此處之後不是來源資料。$/);
  });

  test('a cancelled job ends as a warning with what it wrote, not as a success', async () => {
    const output = path.join(dir, 'out', 'slow.img');
    await app.page.selectOption('#clone-source', '1');
    await app.page.selectOption('#clone-retries', '2');
    await setOutput(app, output);
    await clearNotices(app);
    await app.clearSent();
    await app.page.click('#clone-start');
    await waitForNotice(app, '開始建立逐位元映像', 'success');
    // The card starts from its start values, not from the last job's end, and this job can be stopped.
    assert.notEqual(await text(app, 'clone-percent'), '100.00%');
    assert.equal(await isDisabled(app, 'clone-cancel'), false);
    await app.page.waitForFunction(() => /^映像 /.test(document.getElementById('clone-current').textContent));
    await app.page.click('#clone-cancel');
    await waitForNotice(app, '已取消 — 已寫入 0.0 GB', 'warning');
    assert.deepEqual((await noticesShown(app)).map((n) => n.kind), ['success', 'warning']);
    const [done, total] = (await text(app, 'clone-bytes')).split(' / ');
    assert.equal(total, '16.0 MB');
    assert.notEqual(done, '16.0 MB');
    assert.equal(await isDisabled(app, 'clone-start'), false);
    assert.equal(await isDisabled(app, 'clone-cancel'), true);
    const sent = await app.sentCommands();
    assert.equal(sent.find((c) => c.name === 'start_imaging').args.options.retries, 2);
    assert.equal(sent.filter((c) => c.name === 'cancel_imaging').length, 1);
    // The card and the log's last line say where the copy stopped.
    assert.equal(await text(app, 'clone-stopped'), `映像未完成（已取消）：複製停在 ${done} / ${total}，映像中此處之後不是來源資料。`);
    assert.equal(await app.page.isVisible('#clone-stopped'), true);
    const { ok: status } = await app.invoke('image_progress', {});
    const logLines = readFileSync(path.join(dir, 'out', 'slow.badsectors.log'), 'utf8').split('\n');
    assert.equal(logLines.at(-3), '# 合計 0 個壞軌，共 0 bytes 已填 0x00');
    assert.equal(
      logLines.at(-2),
      `# 映像未完成 — 已取消：複製停在 LBA ${status.bytesDone / SECTOR}（磁碟位移 ${status.bytesDone} bytes），映像從位移 ${status.bytesDone} bytes 起不是來源資料`,
    );
    await app.screenshot('cloning-cancelled');
  });

  test('on a slow disk the elapsed time runs while a chunk is read, and the time left shows once one is done', async () => {
    // Disk 1's first chunk now takes 4 s; sector 0, which opening the disk reads, answers at once.
    const slowed = JSON.parse(described);
    slowed.disks[1].faults = [{ lba: 1, count: 1, delay_ms: 4000 }, ...slow(1, 15, 300)];
    writeFileSync(machine, JSON.stringify(slowed, null, 2));
    try {
      await app.page.selectOption('#clone-source', '1');
      await setOutput(app, path.join(dir, 'out', 'slower.img'));
      await clearNotices(app);
      await app.page.evaluate(() => {
        const seen = (window.__cloneTimes = []);
        const note = () => {
          const now = ['clone-bytes', 'clone-elapsed', 'clone-eta'].map((id) => document.getElementById(id).textContent);
          if (!seen.length || seen[seen.length - 1].join() !== now.join()) seen.push(now);
        };
        new MutationObserver(note).observe(document.getElementById('clone-progress-card'), { subtree: true, childList: true, characterData: true });
      });
      await app.page.click('#clone-start');
      await waitForNotice(app, '開始建立逐位元映像', 'success');
      await app.page.waitForFunction(() => document.getElementById('clone-eta').textContent !== '--:--:--', null, { timeout: 60_000 });
      assert.deepEqual(await clippedElements(app), []);
      await app.screenshot('cloning-slow-disk');
      await app.page.click('#clone-cancel');
      await waitForNotice(app, '已取消 — 已寫入 0.0 GB', 'warning');
    } finally {
      writeFileSync(machine, described);
    }
    const seen = await app.page.evaluate(() => window.__cloneTimes);
    const clock = /^\d\d:\d\d:\d\d$/;
    // Nothing copied yet, and the seconds already counted, one by one.
    const first = seen.filter(([bytes]) => bytes === '0 B / 16.0 MB').map(([, elapsed]) => elapsed);
    assert.ok(first.every((e) => clock.test(e)), JSON.stringify(seen));
    assert.ok(new Set(first.filter((e) => e !== '00:00:00')).size >= 2, JSON.stringify(seen));
    // Once the first chunk is done, the time the other fifteen take at that speed (unknown again once the job
    // is stopped, or while no chunk comes back).
    const later = seen.filter(([bytes]) => bytes !== '0 B / 16.0 MB' && bytes !== '—');
    assert.ok(later.length > 0 && later.every(([, elapsed, eta]) => clock.test(elapsed) && (clock.test(eta) || eta === '--:--:--')), JSON.stringify(seen));
    const [, , eta] = later[0];
    assert.match(eta, clock, JSON.stringify(seen));
    const seconds = eta.split(':').reduce((t, part) => t * 60 + Number(part), 0);
    // Fifteen chunks at the speed of the first, or of the first few: far more than a few seconds.
    assert.ok(seconds >= 10, `the time left after the first chunks: ${eta}`);
    assert.equal(await isDisabled(app, 'clone-cancel'), true);
  });

  test('an existing image is refused up front and kept as it was', async () => {
    const existing = path.join(dir, 'out', 'existing.img');
    writeFileSync(existing, 'an earlier image');
    await app.page.selectOption('#clone-source', '0');
    await setOutput(app, existing);
    await clearNotices(app);
    await app.page.click('#clone-start');
    await app.page.waitForFunction(() => document.querySelectorAll('#toast-container > *').length > 0);
    const shown = await notices(app);
    assert.equal(shown.length, 1);
    assert.equal(shown[0].kind, 'error');
    assert.equal(shown[0].text, `映像檔已存在：${existing}。為免覆蓋先前的映像，請改用其他檔名，或先將舊檔移走`);
    assert.equal(readFileSync(existing, 'utf8'), 'an earlier image');
    assert.equal(existsSync(path.join(dir, 'out', 'existing.badsectors.log')), false);
  });

  test('refused starts are told with the program\'s text; nothing is written and the card stays as it was', async () => {
    await app.page.selectOption('#clone-source', '0');
    const before = await text(app, 'clone-current');
    const cases = [
      ['C:\\disk0.img', '目的地不安全，操作已阻擋: 目的地 C: 與掃描來源位於同一顆實體硬碟 (PhysicalDrive0)。即使是不同的分割區，寫入時仍可能動到正在救援的磁區，操作已阻擋。請選擇另一顆實體硬碟。'],
      [path.join(dir, 'small', 'disk0.img'), /^目的地不安全，操作已阻擋: 目的地 G: 可用空間 [0-9.]+ [KMG]?B，不足以存放 [0-9.]+ [KMG]B 的復原資料。寫到一半空間用盡會讓檔案全部不完整，操作已阻擋。$/],
      [path.join(dir, 'locked', 'disk0.img'), /^目的地不安全，操作已阻擋: 目的地 H: 無法寫入: /],
    ];
    for (const [output, expected] of cases) {
      await clearNotices(app);
      await app.clearSent();
      await setOutput(app, output);
      await app.page.click('#clone-start');
      await app.page.waitForFunction(() => document.querySelectorAll('#toast-container > *').length > 0);
      const shown = await notices(app);
      assert.equal(shown.length, 1, output);
      assert.equal(shown[0].kind, 'error', output);
      if (typeof expected === 'string') assert.equal(shown[0].text, expected);
      else assert.match(shown[0].text, expected);
      assert.deepEqual((await app.sentCommands()).map((c) => c.name), ['start_imaging'], output);
      assert.equal(await isDisabled(app, 'clone-start'), false);
    }
    assert.deepEqual(readdirSync(path.join(dir, 'small')), []);
    assert.deepEqual(readdirSync(path.join(dir, 'locked')), []);
    assert.equal(await text(app, 'clone-current'), before);

    // A job this page does not follow (started before a reload, say) still holds the slot.
    await clearNotices(app);
    const other = await app.invoke('start_imaging', { options: { diskIndex: 1, output: path.join(dir, 'out', 'other.img') } });
    assert.ok(other.ok, JSON.stringify(other));
    await setOutput(app, path.join(dir, 'out', 'second.img'));
    await app.page.click('#clone-start');
    await waitForNotice(app, '已有映像工作進行中', 'error');
    assert.equal(existsSync(path.join(dir, 'out', 'second.img')), false);
    await app.invoke('cancel_imaging', {});
    await waitUntil(async () => (await app.invoke('image_progress', {})).ok.finished, 'the other job to end', 60_000);

    // Without administrator rights.
    await clearNotices(app);
    const plain = JSON.parse(described);
    plain.system.elevated = false;
    writeFileSync(machine, JSON.stringify(plain, null, 2));
    try {
      await app.page.click('#clone-start');
      await waitForNotice(app, '需要管理員權限才能存取實體磁碟 (\\\\.\\PhysicalDriveX)', 'error');
    } finally {
      writeFileSync(machine, described);
    }
  });

  test('an image onto the disk being recovered is refused with the restore\'s reason', async () => {
    const started = await app.invoke('start_scan', { options: { target: { kind: 'physical', index: 1 }, mode: 'deep' } });
    assert.ok(!('err' in started), JSON.stringify(started));
    await app.invoke('cancel_scan', {});
    await waitUntil(
      async () => ['cancelled', 'completed', 'failed'].includes((await app.invoke('scan_progress', {})).ok.phase),
      'the scan to end',
    );
    const before = readFileSync(path.join(dir, 'disk1.img'));
    await app.page.selectOption('#clone-source', '0');
    await clearNotices(app);
    await app.clearSent();
    // Disk 0 is not the one being recovered, but I: lies on disk 1, which is.
    await setOutput(app, 'I:\\disk0.img');
    await app.page.click('#clone-start');
    await waitForNotice(
      app,
      '目的地不安全，操作已阻擋: 目的地 I: 與掃描來源位於同一顆實體硬碟 (PhysicalDrive1)。即使是不同的分割區，寫入時仍可能動到正在救援的磁區，操作已阻擋。請選擇另一顆實體硬碟。',
      'error',
    );
    assert.deepEqual((await app.sentCommands()).map((c) => c.name), ['start_imaging']);
    assert.ok(readFileSync(path.join(dir, 'disk1.img')).equals(before));
    await app.screenshot('cloning-onto-the-scanned-disk');
  });
});
