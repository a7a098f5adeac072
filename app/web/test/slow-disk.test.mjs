// A deep scan of a failing disk in the real window: the demo disk's reads from 24 MiB on answer only after
// two minutes. While the scan waits for them, with not half of the volume read, the progress poll answers,
// the card tells the bytes read in megabytes and the files found, and the library lists those files; a stop
// ends the wait and keeps them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { demoMachine } from './harness.mjs';
import { demoBasedMachine } from './machines.mjs';
import { closeWindow, openWindow } from './page.mjs';

const MiB = 1 << 20;
// Far longer than any wait of the test: a poll or a list that waits for these reads misses its deadline.
const SLOW_MS = 120_000;

// Settles with the call's answer, or fails once `ms` have passed: only a call that waits for the scan's
// slow reads takes that long.
function answerWithin(call, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not answer within ${ms} ms`)), ms);
  });
  return Promise.race([call, late]).finally(() => clearTimeout(timer));
}

describe('a deep scan of a disk that reads slowly', { skip: !demoMachine() && 'the demo machine is not built', timeout: 300_000 }, () => {
  let xvfb;
  let app;

  before(async () => {
    const machine = demoBasedMachine((m) => {
      m.disks[0].faults = [{ lba: (24 * MiB) / 512, count: (40 * MiB) / 512, delay_ms: SLOW_MS }];
    });
    ({ xvfb, app } = await openWindow({ machine: machine.file }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('progress and found files reach the card and the library while the slow reads are waited for', async () => {
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:C:');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="deep"]');
    await app.page.click('#scan-start-btn');
    // The first poll after the start answers while the scan runs.
    const first = (await answerWithin(app.invoke('scan_progress', {}), 30_000, 'the first progress call')).ok;
    assert.ok(['preparing', 'deepScan'].includes(first.phase), first.phase);

    await app.page.click('#nav-recovery');
    // The volume (1 MiB to 63 MiB of the disk) is read up to the slow stretch: 23 of its 62 MiB.
    await app.page.waitForFunction(
      () => document.getElementById('progress-percent').textContent === '37.1%' && document.getElementById('result-total').textContent !== '0',
      null,
      { timeout: 60_000 },
    );
    const s = (await answerWithin(app.invoke('scan_progress', {}), 30_000, 'a progress call during the slow reads')).ok;
    assert.equal(s.phase, 'deepScan');
    assert.ok(s.filesFound > 0);
    assert.equal(s.bytesDone, 23 * MiB);
    assert.equal(s.current, `深層掃描 24.1 / 65.0 MB — 已雕出 ${s.filesFound} 個檔案`);
    // The library lists every file found so far, before the scan has read half the volume.
    await app.page.waitForFunction(
      (n) => document.getElementById('result-total').textContent === String(n) && !document.getElementById('scan-live').classList.contains('hidden'),
      s.filesFound,
      { timeout: 60_000 },
    );
    const rows = await app.page.evaluate(() => document.querySelectorAll('#file-rows [data-id]').length);
    assert.equal(rows, s.filesFound);
    await app.screenshot('slow-disk-library-while-scanning');

    await app.page.click('#nav-scan');
    assert.equal(await app.page.textContent('#current-scan-path'), s.current);
    await app.screenshot('slow-disk-card-while-scanning');
    await app.page.click('#tab-scan button:has-text("中止")');
    await app.page.waitForFunction(() => document.getElementById('scan-controls').classList.contains('hidden'), null, { timeout: 60_000 });
    const end = (await app.invoke('scan_progress', {})).ok;
    assert.equal(end.phase, 'cancelled');
    assert.ok(end.filesFound >= s.filesFound);
  });
});
