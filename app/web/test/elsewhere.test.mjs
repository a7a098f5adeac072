// Files whose bytes are not all on the disk, in the real window on an ntfs-3g volume made for it
// (tests/fixtures/make_elsewhere_ntfs.py): the row and the file information of a cloud placeholder say where
// its contents are, the hex inspector says it has nothing to show, and the restore results give the
// online-only file failed and the partly downloaded one partial with the bytes that are not here.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { onlyRecord, openLibrary, restoreInto } from './library-fixture.mjs';
import { elsewhereMachine } from './machines.mjs';
import { closeWindow } from './page.mjs';

const machine = elsewhereMachine();

describe('contents not on this disk', { skip: !machine && 'the volume needs root and FUSE', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  before(async () => {
    ({ xvfb, app } = await openLibrary(machine));
  });
  after(() => closeWindow({ xvfb, app }));

  test('the row, the file information, the inspector and the restore results say where the contents are', async () => {
    // A file nothing of which is here is no restorable one: it shows once the filter lets every file through.
    await app.page.uncheck('#filter-restorable');
    const shownOf = async (name) => {
      const r = await onlyRecord(app, name);
      const tag = await app.page.evaluate(() => {
        const t = Array.from(document.querySelectorAll('#file-rows .file-row span[title]')).find((s) => s.textContent === '雲端');
        return t ? t.title : null;
      });
      await app.page.click('#file-rows .file-row .file-name');
      await app.page.waitForFunction((n) => document.getElementById('prev-name').textContent === n, name);
      const info = await app.page.evaluate(() => ({
        lba: document.getElementById('prev-lba').textContent,
        elsewhere: document.getElementById('prev-elsewhere-row').classList.contains('hidden') ? null : document.getElementById('prev-elsewhere').textContent,
      }));
      await app.page.check('#file-rows .file-row input[type="checkbox"]');
      return { r, tag, ...info };
    };
    const online = await shownOf('online.docx');
    const wholly = '內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置）';
    assert.deepEqual([online.tag, online.elsewhere, online.lba], [wholly, wholly, '不在此磁碟上']);
    assert.equal(online.r.data_place, 'cloud');
    assert.equal(online.r.confidence, 0);
    await app.screenshot('elsewhere-library');

    await app.page.click('#tab-recovery button:has-text("開啟 Hex 檢視器")');
    await app.page.waitForFunction(() => !!document.querySelector('#hex-content .hex-error'));
    const error = await app.page.evaluate(() => document.querySelector('#hex-content .hex-error').textContent);
    assert.match(error, /內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置），無法檢視/);
    await app.screenshot('elsewhere-inspector');
    await app.page.keyboard.press('Escape');
    await app.page.waitForFunction(() => document.getElementById('hex-modal').classList.contains('hidden'));

    const partial = await shownOf('partial.bin');
    assert.deepEqual([partial.tag, partial.elsewhere], ['內容有 90% 儲存在雲端、不在此磁碟上', '內容有 90% 儲存在雲端、不在此磁碟上']);

    const restoreDir = path.join(machine.dir, 'restore');
    await restoreInto(app, restoreDir);
    await app.page.waitForFunction(() => document.getElementById('recover-results').textContent.includes('需要注意'), null, { timeout: 60_000 });
    const lines = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#recover-results .result-line')).map((l) => [l.dataset.status, l.firstChild.textContent]),
    );
    assert.deepEqual(lines.sort(), [
      ['failed', 'online.docx — 此檔案的內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置），無法從此磁碟救回'],
      ['partial', 'partial.bin — 已救出 200000 bytes，其中 180000 bytes 儲存在雲端、不在此磁碟上，填 0（內容不完整）'],
    ]);
    await app.screenshot('elsewhere-results');
  });
});
