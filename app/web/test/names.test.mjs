// Names and labels that would read as something else, in the real window on an ntfs-3g volume made for it
// (tests/fixtures/make_hostile_names_ntfs.py): a right-to-left override, embeddings, isolates, marks,
// zero-width characters, a byte-order mark, terminal escapes and markup. Every hidden character shows as a
// visible mark in the library's rows, its folder tree and the file information, and in the volume's label;
// markup stays text; a restored copy gets the name with each of them replaced.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openLibrary } from './library-fixture.mjs';
import { namesMachine } from './machines.mjs';
import { closeWindow } from './page.mjs';

const machine = namesMachine();
// Every character that draws nothing or moves the cursor (the line breaks and tabs of innerText aside): none
// may reach the page's text.
const HIDDEN = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/u;

describe('names and labels that would read as others', { skip: !machine && 'the names volume needs root and FUSE', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  before(async () => {
    ({ xvfb, app } = await openLibrary(machine));
  });
  after(() => closeWindow({ xvfb, app }));

  test('rows, folders and the file information show a mark for each hidden character', async () => {
    const files = machine.manifest.files;
    // The volume's own metadata files ($MFT and the others) are listed beside them.
    await app.page.waitForFunction((n) => document.querySelectorAll('#file-rows .file-row').length >= n, files.length);
    const painted = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#file-rows .file-row')).map((r) => ({
        id: Number(r.dataset.id),
        name: r.querySelector('.file-name').textContent,
        title: r.querySelector('.file-name').title,
        dir: r.querySelector('.file-dir').textContent,
        markup: r.querySelectorAll('img, script, b').length,
      })),
    );
    // The program's records keep the names as they are on the disk.
    const total = (await app.invoke('set_view', { query: { restorableOnly: true, sortBy: 'confidence', sortDesc: true } })).ok;
    const records = (await app.invoke('view_window', { start: 0, count: total })).ok;
    for (const f of files) {
      const record = records.find((r) => r.name === f.name);
      assert.ok(record, 'no record named ' + JSON.stringify(f.name));
      const row = painted.find((p) => p.id === record.id);
      const shownPath = (f.directory_shown ? f.directory_shown + '\\' : '') + f.shown;
      assert.deepEqual(
        { name: row.name, title: row.title, dir: row.dir, markup: row.markup },
        { name: f.shown, title: shownPath, dir: f.directory_shown || '—', markup: 0 },
        JSON.stringify(f.name),
      );
      await app.page.click(`#file-rows .file-row[data-id="${record.id}"] .file-name`);
      await app.page.waitForFunction((t) => document.getElementById('prev-name').textContent === t, f.shown);
      assert.equal(await app.page.textContent('#prev-path'), shownPath);
      assert.doesNotMatch(await app.page.textContent('#preview-box'), HIDDEN);
    }
    const tree = await app.page.evaluate(() => Array.from(document.querySelectorAll('#file-tree .tree-name')).map((n) => n.textContent));
    assert.ok(tree.includes('報表\ufffdslx'), JSON.stringify(tree));
    assert.doesNotMatch(await app.page.evaluate(() => document.getElementById('tab-recovery').innerText), HIDDEN);
    await app.screenshot('names-library');
  });

  test('the volume label and the disk model show the mark on the dashboard, in the scan section, the devices and the cloning source', async () => {
    const label = machine.manifest.label_shown;
    await app.page.click('#nav-dashboard');
    await app.page.waitForFunction((t) => Array.from(document.querySelectorAll('#dash-drives .drive-title')).some((n) => n.textContent === t), `${label} (C:)`);
    await app.page.click('#nav-scan');
    const scanText = await app.page.evaluate(() => document.getElementById('tab-scan').innerText);
    assert.ok(scanText.includes(label), scanText);
    assert.doesNotMatch(scanText, HIDDEN);
    await app.page.click('#nav-devices');
    await app.page.waitForFunction(() => document.getElementById('tab-devices').innerText.includes('Names\ufffdDisk'));
    assert.doesNotMatch(await app.page.evaluate(() => document.body.innerText), HIDDEN);
    await app.page.click('#nav-cloning');
    const sources = await app.page.evaluate(() => Array.from(document.querySelectorAll('#clone-source option')).map((o) => o.textContent));
    assert.ok(sources.some((t) => t.includes('Names\ufffdDisk')), JSON.stringify(sources));
    assert.ok(sources.every((t) => !HIDDEN.test(t)), JSON.stringify(sources));
    await app.page.click('#nav-recovery');
  });

  test('restored copies carry each hidden character as "_"', async () => {
    const files = machine.manifest.files;
    const restore = path.join(machine.dir, 'restore');
    await app.invoke('set_view', { query: { restorableOnly: true, sortBy: 'confidence', sortDesc: true } });
    const records = (await app.invoke('view_window', { start: 0, count: 100 })).ok;
    const ids = files.map((f) => records.find((r) => r.name === f.name).id);
    const started = await app.invoke('recover_files', {
      options: { ids, destination: 'E:\\', preserveStructure: false, collision: 'rename', minConfidence: 0 },
    });
    assert.ok(started.ok, JSON.stringify(started));
    await app.page.waitForFunction(() => window.velmora.core.invoke('recover_progress', {}).then((p) => p.finished), null, { timeout: 60_000, polling: 100 });
    const end = (await app.invoke('recover_progress', {})).ok;
    assert.deepEqual(readdirSync(restore).sort(), files.map((f) => f.restored).sort(), JSON.stringify(end));
  });
});
