// The program started the way a hand-typed line starts it: VELMORA_MACHINE a path relative to the folder it
// starts in, and the description's own paths relative to the description. The folder the page's dialog
// hands over for E: (a host path, absolute) is E:, and a restore there gives back every file as it was.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { demoBasedMachine } from './machines.mjs';
import { answeredAll, closeWindow, notices, openWindow } from './page.mjs';

const DIALOG = '選擇救援檔案的儲存位置';
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// The demo machine with every path in its description written relative to the description's folder.
const machine = demoBasedMachine((m, dir) => {
  for (const d of m.disks) {
    d.image = path.relative(dir, d.image);
    if (d.smart) for (const k of Object.keys(d.smart)) d.smart[k] = path.relative(dir, d.smart[k]);
  }
  for (const v of m.volumes) if (v.folder) v.folder = path.relative(dir, v.folder);
});

describe('started with a relative machine description', { skip: !machine && 'needs the demo machine', timeout: 300_000 }, () => {
  let xvfb;
  let app;
  const eFolder = () => path.join(machine.dir, JSON.parse(readFileSync(machine.file, 'utf8')).volumes.find((v) => v.letter === 'E').folder);

  before(async () => {
    ({ xvfb, app } = await openWindow({ machine: path.join(path.basename(machine.dir), 'machine.json'), cwd: path.dirname(machine.dir) }));
  });
  after(async () => closeWindow({ xvfb, app }));

  test("the dialog's folder on E: is checked as E: and restored into", async () => {
    await app.page.click('#nav-scan');
    await app.page.check('input[name="scan-mode"][value="quick"]');
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    await app.page.waitForSelector('#file-rows .file-row');
    await app.page.click('[data-act="selectAllVisible"]');

    const picked = path.join(eFolder(), 'picked');
    mkdirSync(picked, { recursive: true });
    assert.ok(path.isAbsolute(picked));
    await app.clearSent();
    await app.page.click('#tab-recovery [data-act="pickDestination"]');
    await app.answer(DIALOG, { text: picked });
    await app.page.waitForFunction((f) => document.getElementById('dest-path').textContent === f, picked);
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'check_destination' && c.answered));
    await answeredAll(app);
    const verdict = await app.page.evaluate(() => {
      const box = document.getElementById('dest-verdict');
      return { text: box.textContent, green: box.classList.contains('bg-emerald-50'), disabled: document.getElementById('recover-btn').disabled };
    });
    assert.ok(verdict.green && !verdict.disabled, verdict.text);
    assert.match(verdict.text, /目的地安全：E:\\ 與來源磁碟無重疊/);

    await app.page.click('#recover-btn');
    await app.page.waitForFunction(() => Array.from(document.querySelectorAll('#toast-container > *')).some((n) => n.textContent.startsWith('還原完成')), null, { timeout: 60_000 });
    const end = (await app.invoke('recover_progress', {})).ok;
    assert.match(end.current, /^還原完成：成功 \d+，部分 0，失敗 0，跳過 0/);
    assert.deepEqual((await notices(app)).filter((n) => n.kind === 'error'), []);
    for (const f of machine.contents.files) {
      const rel = f.path.replace(/^C:\\/, '').split('\\');
      assert.equal(sha256(path.join(picked, ...rel)), f.sha256, f.path);
    }
  });
});
