// Files of an ntfs-3g volume given times of their own in 2023 and 2024 (tests/fixtures/make_times_ntfs.py),
// live and deleted, in folders, restored from the library in the real window: every restored file and every
// folder made for them has the modification and access times that The Sleuth Kit's istat reads of its record.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { lstatSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { openLibrary, restoreInto } from './library-fixture.mjs';
import { timesMachine } from './machines.mjs';
import { closeWindow } from './page.mjs';

const sleuthKit = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v istat && command -v fls'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();
const machine = sleuthKit ? timesMachine() : null;

// The standard information's times of a record, in whole seconds since 1970.
function istatTimes(image, record) {
  const out = execFileSync('istat', [image, String(record)], { env: { ...process.env, TZ: 'UTC' }, encoding: 'utf8' });
  const block = out.slice(out.indexOf('$STANDARD_INFORMATION Attribute Values:')).split('\n\n')[0];
  const at = (key) => Date.parse(block.match(new RegExp(`^${key}:\\t(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)`, 'm'))[1].replace(' ', 'T') + 'Z') / 1000;
  return { modified: at('File Modified'), accessed: at('Accessed') };
}

// Every file and folder of the image, deleted ones too, by its path with backslashes: its record number.
function flsRecords(image) {
  const out = execFileSync('fls', ['-r', '-p', image], { encoding: 'utf8' });
  return new Map(Array.from(out.matchAll(/^\S+ (?:\* )?(\d+)-[^:]*:\t(.*)$/gm), (m) => [m[2].replaceAll('/', '\\'), Number(m[1])]));
}

describe('times kept by the restore', { skip: !machine && 'the times volume needs root, FUSE and The Sleuth Kit', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  before(async () => {
    ({ xvfb, app } = await openLibrary(machine));
  });
  after(() => closeWindow({ xvfb, app }));

  test('restored files and their folders have the times of their records', async () => {
    await app.page.click('#select-all-matching');
    await app.page.waitForFunction(() => document.getElementById('selected-count').textContent !== '0');
    const restoreDir = path.join(machine.dir, 'restore');
    await restoreInto(app, restoreDir);
    // The volume's own files come back too; some of them are mostly zeros, which counts as partial.
    await app.page.waitForFunction(() => /都完整還原|需要注意/.test(document.getElementById('recover-results').textContent), null, {
      timeout: 60_000,
    });
    await app.screenshot('times-results');
    const results = (await app.invoke('recover_results', {})).ok;
    for (const f of machine.manifest.files) {
      const r = results.find((x) => x.writtenPath === path.join(restoreDir, ...f.path.split('\\')));
      assert.ok(r, `${f.path} was not restored`);
      assert.equal(r.status, 'ok', `${f.path}: ${r.message}`);
      assert.doesNotMatch(r.message, /時間/, f.path);
    }

    const records = flsRecords(machine.image);
    const seen = [
      ...machine.manifest.files.map((f) => [f.path, f.deleted ? 'deleted file' : 'file']),
      ...machine.manifest.folders.map((f) => [f.path, f.deleted ? 'deleted folder' : 'folder']),
    ];
    assert.ok(seen.some(([, k]) => k === 'deleted file') && seen.some(([, k]) => k === 'deleted folder'));
    for (const [rel, kind] of seen) {
      const st = lstatSync(path.join(restoreDir, ...rel.split('\\')));
      const got = { modified: Math.floor(st.mtimeMs / 1000), accessed: Math.floor(st.atimeMs / 1000) };
      assert.deepEqual(got, istatTimes(machine.image, records.get(rel)), `${rel} (${kind})`);
    }
  });
});
