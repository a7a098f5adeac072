// The scan section in the real window, scanning the demo machine's ntfs-3g volume through slow sectors so
// that every phase can be watched: the target list and the modes, quick, deep and combined scans with their
// live progress, pause and resume in each mode, stop in the quick and the deep pass, bad sectors, a failing
// scan, refusals, and the live refresh of the library while a scan runs.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { demoMachine } from './harness.mjs';
import { demoBasedMachine, sparseImage } from './machines.mjs';
import { clearNotices, clippedElements, closeWindow, notices, openWindow, visibleSections, waitForNotice } from './page.mjs';

const MiB = 1 << 20;
// Every read of the demo disk waits this long: the quick pass reads a few chunks, the deep pass eight.
const slow = (ms) => [{ lba: 0, count: 131072, delay_ms: ms }];

// What the progress card shows.
function card(app) {
  return app.page.evaluate(cardState);
}

// The card as it stands the moment the scan's controls go away: a completed scan opens the library soon
// after, which on a loaded machine may come before a later look.
async function cardAtEnd(app, timeout = 60_000) {
  // The page's policy allows no eval, so the reading is handed to the page once, as the test's own script.
  await app.page.evaluate(`window.__velmoraCardState = ${cardState.toString()}`);
  const handle = await app.page.waitForFunction(
    () => {
      if (!document.getElementById('scan-controls').classList.contains('hidden')) return false;
      const s = window.__velmoraCardState();
      return s.endIcon ? s : false;
    },
    null,
    { timeout },
  );
  return handle.jsonValue();
}

// Watches the card from before a start for the moment the scan's controls go away, and gives the card as
// it stood then. A scan of a small disk may end, and the library open over the card, before a test that
// waited for the start's notice has even begun to look.
async function watchCardEnd(app) {
  await app.page.evaluate(`window.__velmoraCardState = ${cardState.toString()}`);
  await app.page.evaluate(() => {
    window.__velmoraCardEnd = null;
    let running = false;
    const look = () => {
      const controls = document.getElementById('scan-controls').classList.contains('hidden');
      if (!controls) running = true;
      else if (running) {
        const s = window.__velmoraCardState();
        if (s.endIcon) {
          window.__velmoraCardEnd = s;
          seen.disconnect();
        }
      }
    };
    const seen = new MutationObserver(look);
    seen.observe(document.getElementById('tab-scan'), { subtree: true, attributes: true, childList: true });
  });
  return async (timeout = 60_000) => (await app.page.waitForFunction(() => window.__velmoraCardEnd, null, { timeout })).jsonValue();
}

function cardState() {
  const t = (id) => document.getElementById(id).textContent.trim();
  const vis = (id) => {
    const el = document.getElementById(id);
    return !el.classList.contains('hidden') && el.getClientRects().length > 0;
  };
  const bar = document.getElementById('main-progress-bar');
  const done = document.getElementById('scan-done-icon');
  return {
    shown: vis('scan-progress-card'),
    phase: t('scan-phase'),
    target: t('scan-target-name'),
    percent: t('progress-percent'),
    remaining: t('time-remaining'),
    found: t('scan-found'),
    deleted: t('scan-deleted'),
    bar: Array.from(bar.classList).find((c) => c.startsWith('bg-')),
    width: bar.style.width,
    controls: vis('scan-controls'),
    spinner: vis('scan-spinner'),
    endIcon: vis('scan-done-icon') ? Array.from(done.querySelector('i').classList).find((c) => c !== 'fa-solid') : null,
    breathing: document.getElementById('scan-progress-card').classList.contains('scanning'),
    pause: t('pause-btn'),
    startDisabled: document.getElementById('scan-start-btn').disabled,
    bad: document.getElementById('scan-bad').classList.contains('hidden') ? null : t('scan-bad-count'),
    badge: vis('found-badge') ? t('found-badge') : null,
  };
}

// The library's note of what the last scan could not read, or null while it is hidden.
const libraryLoss = (app) =>
  app.page.evaluate(() =>
    document.getElementById('library-loss').classList.contains('hidden') ? null : document.getElementById('library-loss-text').textContent,
  );

// Waits until `n` more answers to the page's progress poll have reached it than when called: the page has
// looked at the scan that many times since, however slow the machine is (the poll asks every 200 ms at most).
async function morePolls(app, n, timeout = 60_000) {
  await app.watchCommands();
  const seen = await app.page.evaluate(() => window.__velmoraHarness.sent.filter((c) => c.name === 'scan_progress' && c.answered).length);
  await app.page.waitForFunction(
    (want) => window.__velmoraHarness.sent.filter((c) => c.name === 'scan_progress' && c.answered).length >= want,
    seen + n,
    { timeout },
  );
}

// Whether the scan moves on: the card after `n` more polls than `before`, until two looks agree; gives it.
async function settled(app, n) {
  let before = await card(app);
  for (;;) {
    await morePolls(app, n);
    const now = await card(app);
    if (now.percent === before.percent && now.found === before.found) return now;
    before = now;
  }
}

// Until the page's timers that were due within `ms` from now have run: a timer of the page's own that
// fires after them is queued behind them.
const pageTimers = (app, ms) => app.page.evaluate((t) => new Promise((r) => setTimeout(r, t)), ms);

const waitForPhase = (app, label, timeout = 60_000) =>
  app.page.waitForFunction((l) => document.getElementById('scan-phase').textContent === l, label, { timeout });
const waitForEnd = (app, timeout = 60_000) =>
  app.page.waitForFunction(() => document.getElementById('scan-controls').classList.contains('hidden'), null, { timeout });

// Stops a scan a failed test left running, so that the next test starts from an idle page.
async function idle(app) {
  await app.page.click('#nav-scan');
  if (await app.page.isEnabled('#scan-start-btn')) return;
  if (await app.page.isVisible('#scan-controls')) await app.page.click('#tab-scan button:has-text("中止")');
  await app.page.waitForFunction(() => !document.getElementById('scan-start-btn').disabled, null, { timeout: 60_000 });
}

async function chooseMode(app, mode) {
  await app.page.click(`#tab-scan .scan-mode-card[data-mode="${mode}"]`);
  assert.equal(await app.page.isChecked(`input[name="scan-mode"][value="${mode}"]`), true);
}

const grouped = (n) => n.toLocaleString('en-US');

describe('the scan section', { skip: !demoMachine() && 'the demo machine is not built', timeout: 400_000 }, () => {
  let xvfb;
  let machine;
  let description;
  let demoDisk;
  let app;
  const rewrite = () => writeFileSync(machine.file, JSON.stringify(description, null, 2));

  before(async () => {
    machine = demoBasedMachine((m, dir) => {
      m.disks[0].faults = slow(500);
      // A small disk with unreadable sectors, and one that cannot be opened for reading.
      m.disks.push({ image: sparseImage(dir, 'bad.img', 4 * MiB), model: 'Worn Disk', faults: [{ lba: 100, count: 8, code: 23 }] });
      m.disks.push({ image: sparseImage(dir, 'locked.img', MiB), model: 'Locked Disk', deny_open: true });
      // The last, unpartitioned MiB of the demo disk, described as a FAT32 volume.
      m.volumes.push({ letter: 'D', disk: 0, offset: 66060288, length: MiB, label: 'USB', filesystem: 'FAT32' });
    });
    description = JSON.parse(readFileSync(machine.file, 'utf8'));
    demoDisk = description.disks[0].image;
    ({ xvfb, app } = await openWindow({ machine: machine.file }));
    await app.page.click('#nav-scan');
  });
  after(() => closeWindow({ xvfb, app }));

  test('the target list, the modes for each target, and a target chosen elsewhere', async () => {
    const list = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#scan-target optgroup')).map((g) => [
        g.label,
        Array.from(g.querySelectorAll('option')).map((o) => [o.value, o.textContent]),
      ]),
    );
    assert.deepEqual(list, [
      ['磁碟區（可用快速掃描，保留原始檔名）', [['volume:C:', 'C: DEMO — NTFS 62.0 MB'], ['volume:D:', 'D: USB — FAT32 1.0 MB']]],
      [
        '實體磁碟（分割表損毀時使用，只能深層掃描）',
        [
          ['physical:0', 'PhysicalDrive0 — Velmora Demo Disk 64.0 MB（整碟）'],
          ['physical:1', 'PhysicalDrive1 — Worn Disk 4.0 MB（整碟）'],
          ['physical:2', 'PhysicalDrive2 — Locked Disk 1.0 MB（整碟）'],
        ],
      ],
    ]);
    const modes = () =>
      app.page.evaluate(() => ({
        value: document.getElementById('scan-target').value,
        checked: document.querySelector('input[name="scan-mode"]:checked').value,
        disabled: Array.from(document.querySelectorAll('input[name="scan-mode"]')).filter((r) => r.disabled).map((r) => r.value),
        dimmed: Array.from(document.querySelectorAll('.scan-mode-card.opacity-40')).map((c) => c.dataset.mode),
        highlighted: Array.from(document.querySelectorAll('.scan-mode-card.border-brand-600')).map((c) => c.dataset.mode),
        note: document.getElementById('scan-mode-note').classList.contains('hidden') ? null : document.getElementById('scan-mode-note').textContent,
      }));
    const start = { value: 'volume:C:', checked: 'both', disabled: [], dimmed: [], highlighted: ['both'], note: null };
    assert.deepEqual(await modes(), start);

    await app.page.selectOption('#scan-target', 'volume:D:');
    assert.deepEqual(await modes(), {
      value: 'volume:D:',
      checked: 'deep',
      disabled: ['quick', 'both'],
      dimmed: ['quick', 'both'],
      highlighted: ['deep'],
      note: '此磁碟區不是 NTFS 或檔案系統已損毀，無法解析 $MFT，請使用深層掃描。',
    });
    await app.page.selectOption('#scan-target', 'volume:C:');
    assert.deepEqual(await modes(), { ...start, checked: 'deep', highlighted: ['deep'] }, 'deep stays checked');
    await app.page.selectOption('#scan-target', 'physical:1');
    assert.deepEqual((await modes()).note, '整碟掃描沒有可用的 $MFT（分割表位置未知），只能使用深層特徵碼掃描。');

    // The dashboard's volume card and the list show the same target.
    await app.page.click('#nav-dashboard');
    await app.page.click('#dash-drives [data-letter="C:"]');
    await app.page.click('#nav-scan');
    assert.deepEqual(await modes(), { ...start, checked: 'deep', highlighted: ['deep'] });
    await chooseMode(app, 'quick');
  });

  test('a start that the program refuses, or that lacks a target or rights, changes nothing', async () => {
    await clearNotices(app);
    await app.clearSent();
    await app.failCommand('start_scan', { code: 0, message: '已有掃描正在進行中。請先停止目前的掃描。' }, 1);
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '已有掃描正在進行中。請先停止目前的掃描。', 'error');
    assert.equal((await card(app)).shown, false);
    assert.equal((await card(app)).startDisabled, false);
    // The program still ran the start the page was told had failed: that scan is stopped and waited for,
    // so that the tests after this one start with none running.
    await app.invoke('cancel_scan', {});
    for (const until = Date.now() + 60_000; ; ) {
      const phase = (await app.invoke('scan_progress', {})).ok.phase;
      if (['idle', 'completed', 'cancelled', 'failed'].includes(phase)) break;
      assert.ok(Date.now() < until, `the scan the page was not told of still runs (${phase})`);
      await new Promise((r) => setTimeout(r, 100));
    }

    const saved = description;
    description = { ...saved, disks: [], volumes: [] };
    rewrite();
    await app.reloadPage();
    await app.page.click('#nav-scan');
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '請先選擇掃描目標磁碟', 'warning');
    description = { ...saved, system: { ...saved.system, elevated: false } };
    rewrite();
    await app.reloadPage();
    await app.page.click('#nav-scan');
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '掃描需要管理員權限。請點選上方橫幅的「以管理員身分重新啟動」。', 'warning');
    assert.deepEqual((await app.sentCommands()).filter((c) => c.name === 'start_scan'), []);
    description = saved;
    rewrite();
    await app.reloadPage();
    await app.page.click('#nav-scan');
    await chooseMode(app, 'quick');
  });

  test('a quick scan: one start however often it is pressed, live progress, the end, the library opened', async () => {
    await idle(app);
    // Reads of 2 s: the pass outlasts the start held back and the polls that fail, also when the page's
    // polls come late on a loaded machine.
    description.disks[0].faults = slow(2000);
    rewrite();
    await clearNotices(app);
    await app.clearSent();
    // Polls that fail are passed over.
    await app.failCommand('scan_progress', { code: 0, message: 'poll lost' }, 3);
    await app.holdAnswers('start_scan', 1);
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => document.getElementById('scan-start-btn').disabled);
    await app.page.click('#scan-start-btn', { force: true });
    await app.page.dblclick('#scan-start-btn', { force: true });
    await app.releaseAnswers();
    await waitForNotice(app, '掃描已開始', 'success');
    const running = await card(app);
    assert.equal(running.shown, true);
    assert.equal(running.breathing, true);
    assert.equal(running.spinner, true);
    assert.equal(running.controls, true);
    assert.equal(running.endIcon, null);
    assert.equal(running.target, 'C: DEMO');
    assert.equal(running.pause, '暫停');
    assert.equal(running.startDisabled, true, 'no second start while the scan runs');
    assert.equal(running.bar, 'bg-brand-600');
    await waitForPhase(app, '快速掃描 ($MFT)');
    const ended = await cardAtEnd(app);
    const s = (await app.invoke('scan_progress', {})).ok;
    assert.equal(s.phase, 'completed');
    await waitForNotice(app, `掃描完成：找到 ${grouped(s.filesFound)} 個檔案，其中 ${grouped(s.deletedFound)} 個已刪除`, 'success');
    assert.deepEqual(ended, {
      ...running,
      phase: '已完成',
      percent: '100.0%',
      remaining: '—',
      found: grouped(s.filesFound),
      deleted: grouped(s.deletedFound),
      bar: 'bg-emerald-500',
      width: '100%',
      controls: false,
      spinner: false,
      endIcon: 'fa-check',
      breathing: false,
      startDisabled: false,
      bad: null,
      badge: `${grouped(s.filesFound)} 個檔案`,
    });
    const starts = (await app.sentCommands()).filter((c) => c.name === 'start_scan');
    assert.deepEqual(starts, [
      { name: 'start_scan', args: { options: { target: { kind: 'volume', letter: 'C:' }, mode: 'quick', categories: [], throttle: false, chunkSize: 0 } } },
    ]);
    assert.equal((await notices(app)).filter((n) => n.kind === 'error').length, 0);
    // The library is refreshed, then opened 600 ms later (and refreshed once more).
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    const views = (await app.sentCommands()).filter((c) => c.name === 'set_view');
    assert.equal(views.length, 2);
    await app.page.waitForSelector('#file-rows .file-row');
    assert.equal(await app.page.isHidden('#scan-live'), true);
    await app.page.click('#nav-scan');
    description.disks[0].faults = slow(500);
    rewrite();
  });

  test('a quick scan paused in its pass stays put and ends when resumed; one stopped in its pass ends as cancelled', async () => {
    await idle(app);
    // Reads of 3 s each: the pass lasts long enough to pause or stop it, also on a loaded machine.
    description.disks[0].faults = slow(3000);
    rewrite();
    await chooseMode(app, 'quick');
    await clearNotices(app);
    await app.clearSent();
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '掃描已開始', 'success');
    await waitForPhase(app, '快速掃描 ($MFT)');
    await app.page.click('#pause-btn');
    await waitForPhase(app, '已暫停');
    assert.equal((await card(app)).pause, '繼續');
    // A read already under way still comes in; then nothing moves, over more than a read's time of polls.
    const paused = await settled(app, 16);
    await morePolls(app, 16);
    const later = await card(app);
    assert.deepEqual([later.phase, later.percent, later.found, later.controls], [paused.phase, paused.percent, paused.found, true], 'nothing moves while paused');
    await app.page.click('#pause-btn');
    await waitForEnd(app);
    const s = (await app.invoke('scan_progress', {})).ok;
    assert.equal(s.phase, 'completed');
    await waitForNotice(app, `掃描完成：找到 ${grouped(s.filesFound)} 個檔案，其中 ${grouped(s.deletedFound)} 個已刪除`, 'success');
    assert.deepEqual((await app.sentCommands()).filter((c) => c.name === 'pause_scan').map((c) => c.args), [{ paused: true }, { paused: false }]);
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });

    await app.page.click('#nav-scan');
    await clearNotices(app);
    await app.page.click('#scan-start-btn');
    await waitForPhase(app, '快速掃描 ($MFT)');
    await app.page.click('#tab-scan button:has-text("中止")');
    await waitForNotice(app, '掃描已停止', 'warning');
    const stopped = await card(app);
    assert.deepEqual([stopped.phase, stopped.bar, stopped.endIcon, stopped.controls, stopped.startDisabled], ['已取消', 'bg-amber-500', 'fa-ban', false, false]);
    assert.equal((await notices(app)).some((n) => n.kind === 'success' && n.text.startsWith('掃描完成')), false);
    description.disks[0].faults = slow(500);
    rewrite();
  });

  test('a deep scan with the chosen types: pause freezes it, resume goes on, stop ends it as cancelled', async () => {
    await idle(app);
    // Slow enough that the pass is still under way when the stop comes, however loaded the machine: the
    // reads in flight go on while the scan is paused, and are taken up at once when it resumes.
    description.disks[0].faults = slow(2500);
    rewrite();
    await chooseMode(app, 'deep');
    await app.page.check('#tab-scan .scan-cat[data-cats="video,audio"]');
    await app.page.check('#tab-scan .scan-cat[data-cats="image"]');
    await app.page.check('#opt-throttle');
    await clearNotices(app);
    await app.clearSent();
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '掃描已開始', 'success');
    assert.deepEqual((await app.sentCommands()).find((c) => c.name === 'start_scan').args.options, {
      target: { kind: 'volume', letter: 'C:' },
      mode: 'deep',
      categories: ['image', 'video', 'audio'],
      throttle: true,
      chunkSize: 0,
    });
    await waitForPhase(app, '深層掃描 (特徵碼)');
    await app.page.waitForFunction(() => parseFloat(document.getElementById('progress-percent').textContent) > 0);

    // A refused pause keeps the button as it was.
    await app.failCommand('pause_scan', { code: 0, message: '沒有進行中的掃描' }, 1);
    await app.page.click('#pause-btn');
    await waitForNotice(app, '沒有進行中的掃描', 'error');
    assert.equal((await card(app)).pause, '暫停');

    await app.page.click('#pause-btn');
    await app.page.waitForFunction(() => document.getElementById('pause-btn').textContent.trim() === '繼續');
    await waitForPhase(app, '已暫停');
    // The reads already under way still come in; then nothing moves, over a read's time of polls.
    const paused = await settled(app, 13);
    await morePolls(app, 13);
    const later = await card(app);
    assert.deepEqual([later.phase, later.percent, later.found], [paused.phase, paused.percent, paused.found], 'nothing moves while paused');
    assert.equal(later.controls, true);

    await app.page.click('#pause-btn');
    await app.page.waitForFunction(() => document.getElementById('pause-btn').textContent.trim() === '暫停');
    await waitForPhase(app, '深層掃描 (特徵碼)');
    await app.page.waitForFunction((p) => document.getElementById('progress-percent').textContent !== p, paused.percent, { timeout: 60_000 });
    const pauses = (await app.sentCommands()).filter((c) => c.name === 'pause_scan').map((c) => c.args);
    assert.deepEqual(pauses, [{ paused: true }, { paused: true }, { paused: false }]);

    await app.page.click('#tab-scan button:has-text("中止")');
    await waitForNotice(app, '掃描已停止', 'warning');
    const stopped = await card(app);
    assert.deepEqual(
      [stopped.phase, stopped.bar, stopped.endIcon, stopped.controls, stopped.spinner, stopped.breathing, stopped.remaining],
      ['已取消', 'bg-amber-500', 'fa-ban', false, false, false, '—'],
    );
    assert.equal((await notices(app)).some((n) => n.kind === 'success' && n.text.startsWith('掃描完成')), false);
    // A finished scan refreshes the library and opens it 600 ms after; a stopped one does neither.
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.every((c) => c.answered));
    await pageTimers(app, 700);
    const sent = await app.sentCommands({ times: true });
    const stopAt = sent.find((c) => c.name === 'cancel_scan').at;
    assert.deepEqual(
      sent.filter((c) => c.at >= stopAt && c.name !== 'scan_progress').map((c) => c.name),
      ['cancel_scan'],
      'a stopped scan does not refresh the library',
    );
    assert.deepEqual(await visibleSections(app), ['tab-scan'], 'a stopped scan does not open the library');
    for (const cats of ['video,audio', 'image']) await app.page.uncheck(`#tab-scan .scan-cat[data-cats="${cats}"]`);
    await app.page.uncheck('#opt-throttle');
    description.disks[0].faults = slow(500);
    rewrite();
  });

  test('a combined scan runs both passes; the page while scanning', async () => {
    await idle(app);
    await chooseMode(app, 'both');
    await app.page.evaluate(() => {
      window.__phases = [];
      const el = document.getElementById('scan-phase');
      new MutationObserver(() => {
        if (window.__phases[window.__phases.length - 1] !== el.textContent) window.__phases.push(el.textContent);
      }).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await clearNotices(app);
    await app.page.click('#scan-start-btn');
    await waitForPhase(app, '深層掃描 (特徵碼)');
    // A pause in the deep pass, then on to the end.
    await app.page.click('#pause-btn');
    await waitForPhase(app, '已暫停');
    await app.page.click('#pause-btn');
    await waitForPhase(app, '深層掃描 (特徵碼)');
    await app.page.waitForFunction(() => parseFloat(document.getElementById('progress-percent').textContent) > 10);
    // Off the screen for the picture; the end's notice, which may come any moment now, is still kept.
    await app.page.evaluate(() => document.getElementById('toast-container').replaceChildren());
    const box = await app.page.evaluate(() => {
      const r = document.getElementById('scan-progress-card').getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: innerHeight };
    });
    assert.ok(box.top >= 0 && box.bottom <= box.height, 'the progress card is in view while scanning: ' + JSON.stringify(box));
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('scan-running');
    await waitForEnd(app);
    const phases = await app.page.evaluate(() => window.__phases);
    const order = ['快速掃描 ($MFT)', '深層掃描 (特徵碼)', '已暫停', '已完成'].map((p) => phases.indexOf(p));
    assert.ok(order[0] >= 0 && order[0] < order[1] && order[1] < order[2] && order[2] < order[3], phases.join(' → '));
    assert.equal(phases[phases.length - 1], '已完成');
    const s = (await app.invoke('scan_progress', {})).ok;
    await waitForNotice(app, `掃描完成：找到 ${grouped(s.filesFound)} 個檔案，其中 ${grouped(s.deletedFound)} 個已刪除`, 'success');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    await app.page.click('#nav-scan');
  });

  test('while a scan runs the library follows it: never two refreshes at once, at most one every 2.5 s', async () => {
    await idle(app);
    // Long enough that the scan outlasts the held view and the 2.5 s after it, also on a loaded machine.
    description.disks[0].faults = slow(1500);
    rewrite();
    await clearNotices(app);
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '掃描已開始', 'success');
    // The view asked for on opening the library is held back: the live refreshes wait for it.
    await app.holdAnswers('set_view', 1);
    await app.clearSent();
    await app.page.click('#nav-recovery');
    await app.page.waitForFunction(() => !document.getElementById('scan-live').classList.contains('hidden'));
    // Polls answered more than 2.5 s after the held view was asked for: each would start a live refresh
    // that did not wait for it.
    await app.page.waitForFunction(
      () => {
        const sent = window.__velmoraHarness.sent;
        const view = sent.find((c) => c.name === 'set_view');
        return !!view && sent.filter((c) => c.name === 'scan_progress' && c.answered > view.at + 3000).length >= 3;
      },
      null,
      { timeout: 60_000 },
    );
    assert.equal((await app.sentCommands()).filter((c) => c.name === 'set_view').length, 1);
    // When the poll that sees the end hides the live indicator: the view of the finished scan is asked for in
    // the same turn, the library's reopening 600 ms later (which a loaded test may read too).
    await app.page.evaluate(() => {
      const live = document.getElementById('scan-live');
      const seen = new MutationObserver(() => {
        if (!live.classList.contains('hidden')) return;
        window.__liveHiddenAt = performance.now();
        seen.disconnect();
      });
      seen.observe(live, { attributes: true, attributeFilter: ['class'] });
    });
    await app.releaseAnswers();
    await app.page.waitForFunction(() => document.getElementById('scan-live').classList.contains('hidden'), null, { timeout: 60_000 });
    const hiddenAt = await app.page.evaluate(() => window.__liveHiddenAt);
    // The library's own view, then the live refresh that waited for it, then the later live refreshes, and
    // the view of the finished scan last: each live refresh starts at least 2.5 s after the one before.
    const views = (await app.sentCommands({ times: true })).filter((c) => c.name === 'set_view' && c.at < hiddenAt + 300).map((c) => c.at);
    assert.ok(views.length >= 4, `${views.length} views`);
    for (let i = 3; i < views.length - 1; i++)
      assert.ok(views[i] - views[i - 1] >= 2490, `live refreshes ${Math.round(views[i] - views[i - 1])} ms apart`);
    description.disks[0].faults = slow(500);
    rewrite();
    // The library, already shown, is opened once more 600 ms after the end (and asks for its view again).
    await app.page.waitForFunction(
      (n) => window.__velmoraHarness.sent.filter((c) => c.name === 'set_view').length > n,
      views.length,
      { timeout: 60_000 },
    );
    await app.page.click('#nav-scan');
  });

  test('table records that cannot be parsed make the quick scan end as a warning that names them', async () => {
    await idle(app);
    // The demo disk with four records of its table overwritten, their signature kept: the folder "個人"
    // (one file in use beneath it, one deleted) and three files elsewhere. The demo maker does not put
    // records in the same slots every build, so they are found by name.
    const disk = readFileSync(demoDisk);
    const volume = 1048576;
    const table = volume + Number(disk.readBigUInt64LE(volume + 48)) * disk.readUInt16LE(volume + 11) * disk[volume + 13];
    const damage = new Set(['個人', '海邊.jpg', '圖示.png', '讀我.txt']);
    const hit = [];
    for (let r = 16; r < 256 && hit.length < damage.size; r++) {
      const at = table + r * 1024;
      if (disk.toString('latin1', at, at + 4) !== 'FILE') continue;
      for (let a = at + disk.readUInt16LE(at + 20); a + 8 <= at + 1024; ) {
        const type = disk.readUInt32LE(a);
        const length = disk.readUInt32LE(a + 4);
        if (type === 0xffffffff || length === 0) break;
        if (type === 0x30) {
          const name = a + disk.readUInt16LE(a + 20);
          if (damage.has(disk.toString('utf16le', name + 66, name + 66 + 2 * disk[name + 64]))) {
            hit.push(r);
            break;
          }
        }
        a += length;
      }
    }
    assert.equal(hit.length, damage.size, 'the demo disk holds the four records');
    for (const r of hit) for (let i = 4; i < 1024; i++) disk[table + r * 1024 + i] = (i * 7 + r) & 0xff;
    const damaged = path.join(path.dirname(machine.file), 'damaged-table.img');
    writeFileSync(damaged, disk);
    description.disks[0].image = damaged;
    description.disks[0].faults = [];
    rewrite();
    try {
      await app.page.click('#nav-scan');
      await app.page.selectOption('#scan-target', 'volume:C:');
      await chooseMode(app, 'quick');
      await clearNotices(app);
      const ending = await watchCardEnd(app);
      await app.page.click('#scan-start-btn');
      await waitForNotice(app, '掃描已開始', 'success');
      const end = await ending();
      const s = (await app.invoke('scan_progress', {})).ok;
      assert.equal(s.phase, 'completed');
      assert.equal(s.damagedRecords, 4);
      assert.equal(s.bytesDone, s.bytesTotal);
      // One of the records was a folder: the file in use in it lost its folder chain, which the damage notes
      // count (a deleted file's folder may be long gone, so it is not counted).
      const chain = '1 個檔案的資料夾路徑斷裂或繞成迴圈，已放在 $Orphaned\\ 之下';
      assert.deepEqual(s.damageNotes, [chain]);
      assert.ok(s.current.endsWith(`主檔案表 ($MFT) 有 4 筆記錄已損毀、無法解析，其中的檔案未列出，改用深層掃描可能找回這些檔案；${chain}`), s.current);
      assert.deepEqual([end.bar, end.endIcon, end.bad], ['bg-amber-500', 'fa-triangle-exclamation', `4 筆 $MFT 記錄已損毀；${chain}`]);
      await waitForNotice(
        app,
        `掃描完成：找到 ${grouped(s.filesFound)} 個檔案，其中 ${grouped(s.deletedFound)} 個已刪除，但 4 筆 $MFT 記錄已損毀；${chain}，部分檔案可能遺漏`,
        'warning',
      );
      await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
      assert.equal(await libraryLoss(app), `上次掃描有 4 筆 $MFT 記錄已損毀；${chain}，清單中可能缺少部分檔案。`);
    } finally {
      description.disks[0].image = demoDisk;
      description.disks[0].faults = slow(500);
      rewrite();
      await app.page.click('#nav-scan');
    }
  });

  test('unreadable sectors are shown and make the end a warning; a scan that fails is told with its text', async () => {
    await idle(app);
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'physical:1');
    await clearNotices(app);
    const ending = await watchCardEnd(app);
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '掃描已開始', 'success');
    const worn = await ending();
    const s = (await app.invoke('scan_progress', {})).ok;
    assert.equal(s.phase, 'completed');
    // The chunk that failed is read again in pieces: exactly the 8 bad sectors are lost, and said so.
    assert.equal(s.badSectors, 8);
    assert.equal(s.bytesDone, s.bytesTotal);
    await waitForNotice(app, '掃描完成：找到 0 個檔案，其中 0 個已刪除，但 8 個磁區無法讀取，部分檔案可能遺漏', 'warning');
    assert.deepEqual([worn.bad, worn.bar, worn.endIcon], ['8 處壞軌已跳過', 'bg-amber-500', 'fa-triangle-exclamation']);
    assert.equal(worn.target, 'PhysicalDrive1 Worn Disk');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    // The library keeps saying what the scan lost until the next scan.
    assert.equal(await libraryLoss(app), '上次掃描有 8 個磁區無法讀取，清單中可能缺少部分檔案。');
    await app.screenshot('library-after-damaged-scan');
    await app.page.click('#nav-scan');

    await app.page.selectOption('#scan-target', 'physical:2');
    await clearNotices(app);
    await app.page.click('#scan-start-btn');
    await waitForNotice(app, '掃描已開始', 'success');
    await waitForEnd(app);
    const f = (await app.invoke('scan_progress', {})).ok;
    assert.equal(f.phase, 'failed');
    await waitForNotice(app, f.error, 'error');
    const failed = await card(app);
    assert.deepEqual([failed.phase, failed.bar, failed.endIcon, failed.bad], ['失敗', 'bg-rose-500', 'fa-triangle-exclamation', null]);
    assert.equal(await libraryLoss(app), null);
    await app.page.selectOption('#scan-target', 'volume:C:');
  });
});
