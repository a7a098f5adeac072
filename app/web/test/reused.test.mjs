// Deleted files whose clusters a later file took, in the real window on an ntfs-3g volume made for it
// (tests/fixtures/make_reused_ntfs.py): the library's row and the file information say how much of the
// file's space was reused, and the restore results say which file came back in part and which not at all,
// while a deleted file nothing took comes back whole.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { onlyRecord, openLibrary, restoreInto } from './library-fixture.mjs';
import { reusedMachine } from './machines.mjs';
import { closeWindow } from './page.mjs';

const machine = reusedMachine();
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

describe('space a later file reused', { skip: !machine && 'the reused volume needs root and FUSE', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  before(async () => {
    ({ xvfb, app } = await openLibrary(machine));
  });
  after(() => closeWindow({ xvfb, app }));

  const only = (name) => onlyRecord(app, name);

  test('the row, the file information and the restore results tell what was overwritten', async () => {
    const total = (await app.invoke('set_view', { query: { sortBy: 'name' } })).ok;
    const records = (await app.invoke('view_window', { start: 0, count: total })).ok;
    const old = records.filter((r) => r.deleted && r.path.startsWith('Old\\'));
    const some = old.find((r) => r.reused_percent > 0 && r.reused_percent < 100);
    const all = old.find((r) => r.reused_percent === 100);
    const none = old.find((r) => r.reused_percent === 0);
    assert.ok(some && all && none, JSON.stringify(old.map((r) => [r.name, r.reused_percent])));

    // A file nothing is left of is no restorable one: it shows once the filter lets every file through.
    await app.page.uncheck('#filter-restorable');
    const rows = [];
    for (const r of [some, all, none]) {
      await only(r.name);
      rows.push(
        await app.page.evaluate(() => {
          const tag = Array.from(document.querySelectorAll('#file-rows .file-row span')).find((s) => s.textContent === '已覆寫');
          return tag ? tag.title : null;
        }),
      );
      await app.page.click('#file-rows .file-row .file-name');
      await app.page.waitForFunction((n) => document.getElementById('prev-name').textContent === n, r.name);
      rows.push(
        await app.page.evaluate(() =>
          document.getElementById('prev-reused-row').classList.contains('hidden') ? null : document.getElementById('prev-reused').textContent,
        ),
      );
      await app.page.check('#file-rows .file-row input[type="checkbox"]');
      if (r === some) await app.screenshot('reused-library');
    }
    const someText = `磁碟空間已有 ${some.reused_percent}% 被其他檔案重新使用，這部分內容已被覆寫`;
    const allText = '磁碟空間已全部被其他檔案重新使用，內容已被覆寫';
    assert.deepEqual(rows, [someText, someText, allText, allText, null, null]);

    // The folder dialog is the host's: E: is that folder.
    const restoreDir = path.join(machine.dir, 'restore');
    await restoreInto(app, restoreDir);
    await app.page.waitForFunction(() => document.getElementById('recover-results').textContent.includes('需要注意'), null, { timeout: 60_000 });
    const lines = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#recover-results .result-line')).map((l) => [l.dataset.status, l.firstChild.textContent]),
    );
    const results = (await app.invoke('recover_results', {})).ok;
    const of = (r) => results.find((x) => x.id === r.id);
    assert.equal(of(some).status, 'partial');
    assert.match(of(some).message, /bytes 的空間已被其他檔案重新使用、內容已被覆寫，填 0（內容不完整）$/);
    assert.equal(of(all).status, 'failed');
    assert.deepEqual(lines.sort(), [
      ['failed', `${all.name} — 內容已被覆寫 —— 這個檔案的空間已全部被其他檔案重新使用，原始內容已遺失`],
      ['partial', `${some.name} — ${of(some).message}`],
    ]);
    const manifest = machine.manifest.files.find((f) => f.path === none.path);
    assert.equal(of(none).status, 'ok');
    assert.ok(of(none).writtenPath.startsWith(restoreDir), of(none).writtenPath);
    assert.equal(sha256(of(none).writtenPath), manifest.sha256);
    await app.screenshot('reused-results');
  });
});
