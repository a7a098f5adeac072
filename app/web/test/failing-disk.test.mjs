// A failing disk in the real window: the demo disk's reads answer only after seconds (the machine
// description's faults, rewritten between the tests). The scan card's clocks move while a read hangs and
// its remaining time is unknown then; 中止 is told at once, in the first second (the disk still being opened)
// and in the middle of the scan, and the scan ends within the read in flight; a restore shows its block at
// once while it prepares, and one stopped on the way says so with what it left undone.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { demoMachine } from './harness.mjs';
import { demoBasedMachine } from './machines.mjs';
import { closeWindow, openWindow, waitUntil } from './page.mjs';

const MiB = 1 << 20;
const SECTORS = 131072; // the demo disk's 64 MiB
// Far above what a stop takes, whatever the machine's load: only a stop that waits for more than the read
// in flight (or never ends the scan) reaches it.
const STOP_BOUND_MS = 60_000;
const DIALOG = '選擇救援檔案的儲存位置';
const TERMINAL = ['completed', 'cancelled', 'failed'];

const seconds = (hms) => hms.split(':').reduce((s, part) => s * 60 + Number(part), 0);

// What the scan card shows.
function card(app) {
  return app.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent.trim();
    const stop = document.getElementById('stop-btn');
    return {
      shown: !document.getElementById('scan-progress-card').classList.contains('hidden'),
      phase: t('scan-phase'),
      percent: t('progress-percent'),
      remaining: t('time-remaining'),
      elapsed: t('scan-elapsed'),
      stop: stop.textContent.trim(),
      stopDisabled: stop.disabled,
      pauseDisabled: document.getElementById('pause-btn').disabled,
    };
  });
}

describe('a disk whose reads take seconds', { skip: !demoMachine() && 'the demo machine is not built', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  let machine;
  let description;
  const faults = (list) => {
    description.disks[0].faults = list;
    writeFileSync(machine.file, JSON.stringify(description, null, 2));
  };
  const everyRead = (ms) => [{ lba: 0, count: SECTORS, delay_ms: ms }];
  const scanEnded = () =>
    waitUntil(async () => TERMINAL.includes((await app.invoke('scan_progress', {})).ok.phase), 'the scan to end', STOP_BOUND_MS);
  async function startDeepScan({ press = true } = {}) {
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:C:');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="deep"]');
    await app.clearSent();
    if (press) await app.page.click('#scan-start-btn');
  }
  // Presses 中止 and gives the card as the page drew it in the same turn of its event loop.
  async function pressStop() {
    return app.page.evaluate(() => {
      document.getElementById('stop-btn').click();
      const t = (id) => document.getElementById(id).textContent.trim();
      const stop = document.getElementById('stop-btn');
      return { phase: t('scan-phase'), stop: stop.textContent.trim(), stopDisabled: stop.disabled, pauseDisabled: document.getElementById('pause-btn').disabled };
    });
  }
  const STOPPING = { phase: '正在停止…', stop: '正在停止…', stopDisabled: true, pauseDisabled: true };

  before(async () => {
    machine = demoBasedMachine();
    description = JSON.parse(readFileSync(machine.file, 'utf8'));
    ({ xvfb, app } = await openWindow({ machine: machine.file }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('a stop pressed in the first second, while the disk is still being opened, is told at once and ends the scan', async () => {
    faults(everyRead(3000));
    await startDeepScan({ press: false });
    // The card is there from the press on, before the program has read anything: read in the same turn of
    // the page's event loop as the press, so that no second of a busy machine passes between the two.
    const first = await app.page.evaluate(() => {
      document.getElementById('scan-start-btn').click();
      const t = (id) => document.getElementById(id).textContent.trim();
      return {
        shown: !document.getElementById('scan-progress-card').classList.contains('hidden'),
        phase: t('scan-phase'),
        remaining: t('time-remaining'),
        elapsed: t('scan-elapsed'),
        stop: document.getElementById('stop-btn').textContent.trim(),
      };
    });
    assert.deepEqual([first.shown, first.phase, first.remaining, first.elapsed, first.stop], [true, '準備中', '--:--:--', '00:00:00', '中止']);
    assert.deepEqual(await pressStop(), STOPPING);
    await app.screenshot('failing-disk-stop-in-first-second');
    await app.page.waitForFunction(() => document.getElementById('scan-phase').textContent === '已取消', null, { timeout: STOP_BOUND_MS });
    const end = (await app.invoke('scan_progress', {})).ok;
    assert.equal(end.phase, 'cancelled');
    const sent = (await app.sentCommands()).map((c) => c.name);
    assert.ok(sent.indexOf('cancel_scan') > sent.indexOf('start_scan'), sent.join());
    const ended = await card(app);
    assert.deepEqual([ended.remaining, ended.stop, ended.stopDisabled], ['—', '中止', false]);
  });

  test('while a read hangs the elapsed time moves and the remaining time is unknown; a stop then is told at once', async () => {
    // The volume (from 1 MiB on) reads quickly up to 24 MiB; the read after that answers only after 20 s.
    faults([
      { lba: 0, count: (24 * MiB) / 512, delay_ms: 20 },
      { lba: (24 * MiB) / 512, count: SECTORS - (24 * MiB) / 512, delay_ms: 20_000 },
    ]);
    await startDeepScan();
    try {
      await app.page.waitForFunction(() => document.getElementById('progress-percent').textContent === '37.1%', null, { timeout: 60_000 });
      // Two looks at the card while the same read hangs: the percent stands, the elapsed time goes on.
      const hung = await card(app);
      let later;
      let status;
      await waitUntil(
        async () => {
          status = (await app.invoke('scan_progress', {})).ok;
          later = await card(app);
          return status.etaSeconds === null && seconds(later.elapsed) >= seconds(hung.elapsed) + 2 && later.remaining === '--:--:--';
        },
        () => `the elapsed time to move on and the remaining time to be unknown while the read hangs: ${JSON.stringify([hung, later, status])}`,
        15_000,
      );
      assert.equal(later.percent, '37.1%');
      assert.equal(later.phase, '深層掃描 (特徵碼)');
      assert.equal(status.bytesDone, 23 * MiB);
      await app.screenshot('failing-disk-read-hangs');
      assert.deepEqual(await pressStop(), STOPPING);
      // The program's own status says so too.
      await waitUntil(
        async () => {
          const now = (await app.invoke('scan_progress', {})).ok;
          return now.stopping === true || TERMINAL.includes(now.phase);
        },
        'the status to tell the stop',
        10_000,
      );
      await app.page.waitForFunction(() => document.getElementById('scan-phase').textContent === '已取消', null, { timeout: STOP_BOUND_MS });
      await app.screenshot('failing-disk-stopped-mid-scan');
      assert.equal((await app.invoke('scan_progress', {})).ok.phase, 'cancelled');
    } finally {
      // Whatever failed, the next test starts with no scan running.
      await app.invoke('cancel_scan', {});
      await scanEnded();
    }
  });

  test('a restore from the slow disk shows its block at once; stopped on the way, it says so and what it left undone', async () => {
    faults([]);
    await app.page.click('#nav-scan');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="both"]');
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 120_000 });
    await app.page.waitForSelector('#file-rows .file-row');
    await app.page.click('#tab-recovery [data-act="selectAllMatching"]');
    await app.page.waitForFunction(() => Number(document.getElementById('selected-count').textContent.replace(/,/g, '')) > 3);
    const into = path.join(machine.dir, 'restore');
    await app.page.click('#tab-recovery [data-act="pickDestination"]');
    await app.answer(DIALOG, { text: into });
    await app.page.waitForFunction(() => document.getElementById('dest-verdict').classList.contains('bg-emerald-50'), null, { timeout: 60_000 });

    faults(everyRead(1500));
    const pressed = await app.page.evaluate(() => {
      // Every text the block's current line shows, as the page draws it.
      const line = document.getElementById('recover-current');
      window.__recoverTexts = [];
      new MutationObserver(() => window.__recoverTexts.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      document.getElementById('recover-btn').click();
      return {
        shown: !document.getElementById('recover-progress-card').classList.contains('hidden'),
        current: document.getElementById('recover-current').textContent,
        width: document.getElementById('recover-progress-bar').style.width,
      };
    });
    assert.deepEqual(pressed, { shown: true, current: '準備還原…', width: '0%' });
    await app.page.waitForFunction(() => /^還原 .+ \(3\/\d+\)$/.test(document.getElementById('recover-current').textContent), null, { timeout: 120_000 });
    // Before its first file the block said what the restore was reading, not only that it was preparing.
    const texts = await app.page.evaluate(() => window.__recoverTexts);
    assert.ok(texts.some((t) => /^準備還原.+/.test(t) && t !== '準備還原…'), JSON.stringify(texts.slice(0, 8)));
    await app.page.click('#recover-cancel-btn');
    await app.page.waitForFunction(() => document.querySelector('#recover-results .recover-stopped'), null, { timeout: STOP_BOUND_MS });
    const end = (await app.invoke('recover_progress', {})).ok;
    assert.ok(end.finished && end.done < end.total, JSON.stringify(end));
    const results = (await app.invoke('recover_results', {})).ok;
    const panel = await app.page.evaluate(() => ({
      stopped: document.querySelector('#recover-results .recover-stopped').textContent,
      text: document.getElementById('recover-results').textContent,
    }));
    assert.equal(panel.stopped, `還原已停止：${end.total} 個檔案中有 ${end.total - end.done} 個未還原。`);
    assert.doesNotMatch(panel.text, /全部 .* 個檔案都完整還原/);
    if (results.every((r) => r.status === 'ok')) assert.match(panel.text, new RegExp(`已還原的 ${results.length} 個檔案都完整。`));
    await app.screenshot('failing-disk-restore-stopped');

    // A new scan: the block told of files of the last one, and goes with them.
    faults([]);
    await app.page.click('#nav-scan');
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => document.getElementById('recover-progress-card').classList.contains('hidden'), null, { timeout: 10_000 });
    assert.equal(await app.page.textContent('#recover-results'), '');
    await scanEnded();
  });
});
