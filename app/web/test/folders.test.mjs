// A folder filter in the real window, on the library's ntfs-3g volume, where 文件\工作 has a sibling whose
// name begins the same (文件\工作日誌): the folder's count, its listing, its selection and its restore hold
// its own files only; the line under 資料夾 names the folder that filters; a new scan keeps the filter when
// its index has the folder and drops it when it has not (D:, the demo volume, has no 照片\假期).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { config, demoMachine } from './harness.mjs';
import { openLibrary } from './library-fixture.mjs';
import { libraryMachine } from './machines.mjs';
import { closeWindow, waitUntil } from './page.mjs';

const machine = libraryMachine();
const DIALOG = '選擇救援檔案的儲存位置';
const FOLDER = '文件\\工作';
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

function filesBelow(dir, prefix = '') {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? prefix + '\\' + e.name : e.name;
    if (e.isDirectory()) out.push(...filesBelow(path.join(dir, e.name), rel));
    else out.push(rel);
  }
  return out.sort();
}

describe('a folder and its sibling of the same prefix', { skip: !machine && 'the library volume needs root and FUSE', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  const text = (id) => app.page.evaluate((i) => document.getElementById(i).textContent, id);
  const names = () =>
    app.page.evaluate(() => {
      const box = document.getElementById('file-rows');
      return box.classList.contains('invisible') ? [] : Array.from(box.querySelectorAll('.file-name')).map((n) => n.textContent).sort();
    });
  const lastQuery = async () => (await app.sentCommands()).filter((c) => c.name === 'set_view').pop().args.query;
  // The folder's own files of the volume, by the fixture's manifest.
  const own = machine && machine.manifest.files.filter((f) => f.path.startsWith(FOLDER + '\\'));

  before(async () => {
    // D: the demo volume beside the library's, on a disk of its own.
    const demo = demoMachine();
    if (demo) {
      const m = JSON.parse(readFileSync(machine.file, 'utf8'));
      m.disks.push({ image: path.resolve(path.dirname(config.machine), demo.disks[0].image), model: 'Velmora Demo Disk', serial: 'VMD-0001' });
      m.volumes.push({ ...demo.volumes.find((v) => v.letter === 'C'), letter: 'D', disk: 1 });
      writeFileSync(machine.file, JSON.stringify(m, null, 2));
    }
    ({ xvfb, app } = await openLibrary(machine));
  });
  after(() => closeWindow({ xvfb, app }));

  const node = (folder) => `#file-tree .tree-node[data-path="${folder.replace('\\', '\\\\')}"]`;
  async function filterByFolder(folder = FOLDER) {
    await app.page.click(`${node(folder.split('\\')[0])} .tree-open`);
    await app.page.waitForSelector(node(folder));
    await app.page.click(`${node(folder)} button[data-act="filterByPath"]`);
  }

  test("the folder's count, listing, selection and restore hold none of the sibling's files; the line names the folder", async () => {
    assert.deepEqual(own.map((f) => f.path.split('\\').pop()).sort(), ['Report 2023.pdf', 'report-final.docx']);
    await filterByFolder();
    const count = await app.page.textContent(`${node(FOLDER)} .tree-count`);
    assert.equal(count, String(own.length));
    await waitUntil(async () => (await names()).length === own.length, 'the folder listed');
    assert.deepEqual(await names(), ['Report 2023.pdf', 'report-final.docx']);
    assert.equal(await text('tree-current'), '篩選：' + FOLDER);
    assert.equal(await text('result-total'), String(own.length));
    await app.screenshot('folders-filter-line');

    await app.page.click('#select-all-matching');
    await app.page.waitForFunction((n) => document.getElementById('selected-count').textContent === String(n), own.length);
    const into = path.join(machine.dir, 'restore');
    await app.page.click('#tab-recovery [data-act="pickDestination"]');
    await app.answer(DIALOG, { text: into });
    await app.page.waitForFunction((f) => document.getElementById('dest-path').textContent === f, into, { timeout: 60_000 });
    await app.page.waitForFunction(() => !document.getElementById('dest-verdict').textContent.startsWith('選擇儲存位置後'), null, { timeout: 60_000 });
    assert.match(await text('dest-verdict'), /^目的地安全/);
    await app.page.click('#recover-btn');
    await app.page.waitForFunction(() => document.getElementById('recover-results').textContent !== '', null, { timeout: 60_000 });
    const end = (await app.invoke('recover_progress', {})).ok;
    assert.deepEqual([end.total, end.okCount], [own.length, own.length], JSON.stringify(end));
    const written = filesBelow(into);
    assert.deepEqual(written, own.map((f) => f.path).sort());
    for (const f of own) assert.equal(sha256(path.join(into, ...f.path.split('\\'))), f.sha256, f.path);

    await app.page.click('#tab-recovery button[data-act="clearPathFilter"]');
    await app.page.waitForFunction(() => document.getElementById('tree-current').textContent === '（全部）');
  });

  test('a new scan keeps a folder filter its index has and drops one it has not', { skip: !demoMachine() && 'the demo machine is not built' }, async () => {
    await app.page.click('#tab-recovery button[data-act="clearPathFilter"]');
    await filterByFolder('照片\\假期');
    await app.page.waitForFunction(() => document.getElementById('tree-current').textContent === '篩選：照片\\假期');
    // The same volume again: the folder is there, the filter stays.
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:C:');
    await app.page.click('#tab-scan .scan-mode-card[data-mode="quick"]');
    await app.clearSent();
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
    await waitUntil(async () => (await names()).length === 2, 'the folder listed after the new scan');
    assert.deepEqual(await names(), ['日落.png', '海灘.jpg']);
    assert.equal(await text('tree-current'), '篩選：照片\\假期');
    assert.equal((await lastQuery()).pathPrefix, '照片\\假期\\');

    // D:, the demo volume, has 照片 but no 照片\假期: the filter would list nothing.
    await app.page.click('#nav-scan');
    await app.page.selectOption('#scan-target', 'volume:D:');
    await app.clearSent();
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 120_000 });
    await waitUntil(async () => (await names()).length > 0, 'the files of D: listed');
    assert.equal(await text('tree-current'), '（全部）');
    assert.equal((await lastQuery()).pathPrefix, '');
    assert.notEqual(await text('result-total'), '0');
    await app.screenshot('folders-filter-dropped');
  });
});
