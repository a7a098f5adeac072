// The native dialog and open-path facilities from the page, answered the way a person would: keys typed
// into the real Qt dialogs on the X display.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { demoMachine, launch } from './harness.mjs';

describe('dialogs and the open-path facility', { skip: !demoMachine() && 'the demo machine is not built', timeout: 400_000 }, () => {
  let app;
  let dir;
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'velmora-dialogs-'));
    writeFileSync(path.join(dir, 'found.txt'), 'found\n');
    app = await launch();
  });
  after(async () => {
    if (app) await app.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // Starts a call in the page without waiting for it; `settled()` gives {ok} or {err} once it is answered.
  async function begin(expression) {
    await app.page.evaluate((source) => {
      window.__call = new Function('return ' + source)().then(
        (ok) => ({ ok }),
        (err) => ({ err }),
      );
    }, expression);
    return () => app.page.evaluate(() => window.__call);
  }

  test('the open dialog answers the chosen file, or null when cancelled', async () => {
    const file = path.join(dir, 'found.txt');
    let settled = await begin(`velmora.dialog.open({ title: 'Harness Open', defaultPath: ${JSON.stringify(dir)} })`);
    await app.answer('Harness Open', { text: file });
    assert.deepEqual(await settled(), { ok: file });

    settled = await begin(`velmora.dialog.open({ title: 'Harness Folder', directory: true, defaultPath: ${JSON.stringify(dir)} })`);
    await app.answer('Harness Folder', { key: 'Escape' });
    assert.deepEqual(await settled(), { ok: null });
  });

  test('the save dialog answers the path typed', async () => {
    const target = path.join(dir, 'image.img');
    const settled = await begin(
      `velmora.dialog.save({ title: 'Harness Save', defaultPath: ${JSON.stringify(dir)}, filters: [{ name: '映像檔', extensions: ['img'] }] })`,
    );
    await app.waitForWindow('Harness Save');
    await app.screenshotScreen('dialogs-save-dialog');
    await app.answer('Harness Save', { text: target });
    assert.deepEqual(await settled(), { ok: target });
  });

  test('message boxes answer the button chosen; confirm is true only for OK', async () => {
    let settled = await begin(`velmora.dialog.message('磁碟讀取完成', { title: 'Harness Message', kind: 'warning' })`);
    await app.waitForWindow('Harness Message');
    await app.screenshotScreen('dialogs-message-box');
    await app.answer('Harness Message');
    assert.deepEqual(await settled(), { ok: 'Ok' });

    settled = await begin(`velmora.dialog.confirm('確定要清除這個隨身碟嗎？', 'Harness Confirm')`);
    await app.answer('Harness Confirm', { key: 'Return' });
    assert.deepEqual(await settled(), { ok: true });
    settled = await begin(`velmora.dialog.confirm('確定要清除這個隨身碟嗎？', 'Harness Confirm')`);
    await app.answer('Harness Confirm', { key: 'Escape' });
    assert.deepEqual(await settled(), { ok: false });

    settled = await begin(`velmora.dialog.ask('繼續？', { title: 'Harness Ask', okLabel: '繼續', cancelLabel: '停止' })`);
    await app.answer('Harness Ask', { key: 'Escape' });
    assert.deepEqual(await settled(), { ok: false });
  });

  test('window.alert returns before its box is dismissed; window.confirm answers through a promise', async () => {
    const returned = await app.page.evaluate(() => {
      const value = window.alert('提示');
      return value === undefined ? 'at once' : 'late';
    });
    assert.equal(returned, 'at once');
    await app.answer('Velmora');

    const settled = await begin(`window.confirm('確定？')`);
    await app.answer('Velmora', { key: 'Escape' });
    assert.deepEqual(await settled(), { ok: false });
  });

  test('opening a path or an address is refused; revealing a missing file fails', async () => {
    const cases = [
      [`velmora.opener.openPath(${JSON.stringify(dir)})`, 'opener.open_path not allowed on window main'],
      [`velmora.opener.openUrl('https://example.invalid/')`, 'opener.open_url not allowed on window main'],
      [`velmora.opener.revealItemInDir(${JSON.stringify(path.join(dir, 'missing.txt'))})`,
        `path not found: ${path.join(dir, 'missing.txt')}`],
    ];
    for (const [call, text] of cases) {
      const settled = await begin(call);
      assert.deepEqual(await settled(), { err: text }, call);
    }
  });

  test('a link meant for a new window goes to the open-path facility instead of the web view', async () => {
    const seen = await app.page.evaluate(() => {
      const out = [];
      const listen = (e) => out.push(e.defaultPrevented);
      window.addEventListener('click', listen);
      for (const [href, target] of [['https://example.invalid/', '_blank'], ['#same-page', '']]) {
        const a = document.createElement('a');
        a.href = href;
        if (target) a.target = target;
        document.body.appendChild(a);
        a.click();
        a.remove();
      }
      window.removeEventListener('click', listen);
      return out;
    });
    assert.deepEqual(seen, [true, false]);
    assert.match(app.page.url(), /^velmora:\/\/app\/index\.html/);
  });
});
