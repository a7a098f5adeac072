// The found-file library in the real window, on an ntfs-3g volume made for it (quick-scanned through the
// scan section): the count, the chips and the folder tree as the program answers them; the keyword with
// its wait, the filters and the four sort orders; folders; the selection and its summary; and the virtual
// list: rows by position, blocks around the wanted rows, and late or short answers that must not paint
// other records in the rows' places.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { openLibrary } from './library-fixture.mjs';
import { libraryMachine } from './machines.mjs';
import { clearNotices, closeWindow, frames, loadModule, waitForNotice } from './page.mjs';

const machine = libraryMachine();
const grouped = (n) => n.toLocaleString('en-US');

// The painted rows: [view position, name], in order.
function rows(app) {
  return app.page.evaluate(() => {
    const box = document.getElementById('file-rows');
    if (box.classList.contains('invisible')) return [];
    const first = Number(box.dataset.first);
    return Array.from(box.querySelectorAll('.file-row')).map((r, i) => [first + i, r.querySelector('.file-name').textContent]);
  });
}
const names = async (app) => (await rows(app)).map((r) => r[1]);

// Waits until `read()` gives `expected` (compared as JSON), then asserts it, so that a failure shows both.
async function eventually(read, expected, ms = 5000) {
  const until = Date.now() + ms;
  let value;
  for (;;) {
    value = await read();
    if (JSON.stringify(value) === JSON.stringify(expected) || Date.now() > until) break;
    await sleep(50);
  }
  assert.deepEqual(value, expected);
}

const setViews = async (app) => (await app.sentCommands()).filter((c) => c.name === 'set_view');

describe('the found-file library', { skip: !machine && 'the library volume needs root and FUSE', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  before(async () => {
    // The keyword's wait is counted on a clock the tests move.
    ({ xvfb, app } = await openLibrary(machine, { beforeScan: (a) => a.installClock() }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('the count, the chips and the top folders are what the program answers', async () => {
    const total = (await app.invoke('set_view', { query: { restorableOnly: true, sortBy: 'confidence', sortDesc: true } })).ok;
    assert.equal(await app.page.textContent('#result-total'), grouped(total));
    const stats = (await app.invoke('category_stats', {})).ok;
    const chips = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#category-stats .category-chip')).map((c) => [c.dataset.arg, c.textContent]),
    );
    assert.deepEqual(chips, stats.map((s) => [s.category, s.label + grouped(s.count)]));
    const top = (await app.invoke('tree_children', { path: '' })).ok;
    const tree = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('#file-tree .tree-node')).map((n) => [
        n.querySelector('.tree-name').textContent,
        n.querySelector('.tree-count').textContent,
        !!n.querySelector('.tree-open'),
      ]),
    );
    assert.deepEqual(tree, top.map((n) => [n.name, grouped(n.totalCount), n.hasChildren]));
    assert.equal(await app.page.textContent('#tree-current'), '（全部）');
    // Only the rows around the visible range exist.
    const painted = await app.page.evaluate(() => ({
      rows: document.querySelectorAll('#file-rows .file-row').length,
      visible: Math.ceil(document.getElementById('file-scroll').clientHeight / 48),
    }));
    assert.equal(painted.rows, painted.visible + 16);
  });

  test('the keyword waits for the last keystroke; both search fields show it', async () => {
    // Keys 40 ms apart by the page's clock: no view until 250 ms have passed since the last one.
    await app.clearSent();
    await app.page.focus('#filter-name');
    await app.pauseClock();
    try {
      for (const key of 'report') {
        await app.page.keyboard.type(key);
        await app.page.clock.runFor(40);
      }
      await app.page.clock.runFor(209);
      assert.deepEqual(await setViews(app), [], 'no view before the wait has passed');
      await app.page.clock.runFor(1);
      await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'set_view'), null, { timeout: 60_000 });
    } finally {
      await app.resumeClock();
    }
    await eventually(() => names(app), ['Report 2023.pdf', 'report-final.docx']);
    const views = await setViews(app);
    assert.equal(views.length, 1, 'one view for the whole word');
    assert.equal(views[0].args.query.keyword, 'report');
    assert.equal(await app.page.inputValue('#filter-keyword'), 'report');
    // The header's field is the same keyword.
    await app.page.fill('#filter-keyword', 'REPORT-');
    await eventually(() => names(app), ['report-final.docx']);
    assert.equal(await app.page.inputValue('#filter-name'), 'REPORT-');
    await app.page.fill('#filter-name', '');
    await eventually(async () => (await names(app)).length > 2, true);
  });

  test('filters: deleted, restorable, confidence, category by list and by chip; nothing matching', async () => {
    await app.page.check('#filter-deleted');
    await eventually(async () => (await names(app)).slice().sort(), ['backup.zip', 'report-final.docx']);
    await app.page.selectOption('#filter-confidence', '90');
    await eventually(() => app.page.textContent('#result-total'), '0');
    assert.deepEqual(await names(app), []);
    assert.equal(await app.page.isVisible('#file-empty'), true);
    assert.equal(await app.page.textContent('#file-empty'), '沒有符合篩選條件的檔案');
    await app.page.selectOption('#filter-confidence', '0');
    await app.page.uncheck('#filter-deleted');

    // An empty file is not restorable: it shows only when that filter is off.
    await app.page.fill('#filter-name', '空白');
    await eventually(() => app.page.textContent('#result-total'), '0');
    await app.page.uncheck('#filter-restorable');
    await eventually(() => names(app), ['空白.txt']);
    await app.page.check('#filter-restorable');
    await app.page.fill('#filter-name', '');

    await app.page.selectOption('#filter-category', 'audio');
    await eventually(() => names(app), ['song.mp3']);
    const active = () => app.page.evaluate(() => Array.from(document.querySelectorAll('#category-stats [data-active="true"]')).map((c) => c.dataset.arg));
    assert.deepEqual(await active(), ['audio']);
    await app.page.click('#category-stats [data-arg="audio"]');
    await eventually(active, []);
    assert.equal(await app.page.inputValue('#filter-category'), '');
    await app.page.click('#category-stats [data-arg="image"]');
    await eventually(async () => (await names(app)).slice().sort(), ['日落.png', '海灘.jpg']);
    assert.equal(await app.page.inputValue('#filter-category'), 'image');
    assert.deepEqual(await active(), ['image']);
    await app.page.selectOption('#filter-category', '');
  });

  test('a folder filter takes the folder and what lies below it, never a sibling whose name begins the same', async () => {
    await clearNotices(app);
    await app.page.click('#file-tree .tree-node[data-path="文件"] .tree-open');
    await eventually(() => app.page.textContent('#tree-current'), '文件');
    await app.page.click('#file-tree .tree-node[data-path="文件\\\\工作"] button[data-act="filterByPath"]');
    await waitForNotice(app, '已篩選資料夾：文件\\工作', 'info');
    await eventually(async () => (await names(app)).slice().sort(), ['Report 2023.pdf', 'report-final.docx']);
    // Filtering does not move the tree; the line under the header names the folder that filters.
    const level = await app.page.evaluate(() => Array.from(document.querySelectorAll('#file-tree .tree-node')).map((n) => n.dataset.path));
    assert.deepEqual(level.slice().sort(), ['文件\\工作', '文件\\工作日誌'], 'filtering does not move the tree');
    assert.equal(await app.page.textContent('#tree-current'), '篩選：文件\\工作');

    // The four orders over the folder 文件 (the empty file is not restorable).
    await app.page.click('#file-tree .tree-up');
    await app.page.click('#file-tree .tree-node[data-path="文件"] button[data-act="filterByPath"]');
    const orders = [
      ['confidence', ['週報.txt', 'Report 2023.pdf', 'report-final.docx']],
      ['size', ['Report 2023.pdf', 'report-final.docx', '週報.txt']],
      ['modified', ['report-final.docx', 'Report 2023.pdf', '週報.txt']],
      ['name', ['Report 2023.pdf', 'report-final.docx', '週報.txt']],
    ];
    for (const [key, expected] of orders) {
      await app.page.selectOption('#filter-sort', key);
      await eventually(() => names(app), expected);
      const q = (await setViews(app)).pop().args.query;
      assert.deepEqual([q.sortBy, q.sortDesc, q.pathPrefix], [key, key !== 'name', '文件\\']);
    }
    await app.page.selectOption('#filter-sort', 'confidence');
    await app.page.click('#tab-recovery button[data-act="clearPathFilter"]');
    await eventually(async () => (await names(app)).length > 3, true);
    assert.equal(await app.page.textContent('#tree-current'), '（全部）');
  });

  test('a level of 1,000 folders shows the first 300; the way back up', async () => {
    await app.page.click('#file-tree .tree-node[data-path="多層"] .tree-open');
    await eventually(() => app.page.textContent('#tree-current'), '多層');
    const level = await app.page.evaluate(() => ({
      up: !!document.querySelector('#file-tree .tree-up'),
      names: Array.from(document.querySelectorAll('#file-tree .tree-node .tree-name')).map((n) => n.textContent),
    }));
    assert.equal(level.up, true);
    assert.equal(level.names.length, 300);
    assert.deepEqual([level.names[0], level.names[299]], ['子資料夾 0000', '子資料夾 0299']);
    await app.page.click('#file-tree .tree-up');
    await eventually(() => app.page.textContent('#tree-current'), '（全部）');
  });

  test('selection: single rows, the page, the whole view, and what outlives a folder change', async () => {
    const summary = () => app.page.evaluate(() => [document.getElementById('selected-count').textContent, document.getElementById('selected-bytes').textContent]);
    await app.page.click('#file-tree .tree-node[data-path="音樂"] button[data-act="filterByPath"]');
    await eventually(() => names(app), ['song.mp3']);
    await app.page.check('#file-rows .file-row input[type="checkbox"]');
    assert.deepEqual(await summary(), ['1', '195.3 KB']);

    // Another folder: "select the page" twice selects its rows, then clears only them.
    await app.page.click('#file-tree .tree-node[data-path="照片"] button[data-act="filterByPath"]');
    await eventually(async () => (await names(app)).slice().sort(), ['日落.png', '海灘.jpg']);
    await app.page.click('#tab-recovery button:has-text("全選本頁")');
    assert.deepEqual(await summary(), ['3', '263.7 KB']);
    const boxes = () => app.page.evaluate(() => Array.from(document.querySelectorAll('#file-rows input[type="checkbox"]')).map((b) => b.checked));
    assert.deepEqual(await boxes(), [true, true]);
    await app.page.click('#tab-recovery button:has-text("全選本頁")');
    assert.deepEqual(await summary(), ['1', '195.3 KB'], 'the record of the other folder stays selected');
    assert.deepEqual(await boxes(), [false, false]);

    // The whole view, records never painted included.
    await app.page.click('#tab-recovery button[data-act="clearPathFilter"]');
    await eventually(async () => (await names(app)).length > 3, true);
    await clearNotices(app);
    await app.page.click('#select-all-matching');
    const all = (await app.invoke('view_all_ids', {})).ok;
    await loadModule(app, 'format', 'VelmoraFormat');
    const size = await app.page.evaluate((b) => window.VelmoraFormat.fmtBytes(b), all.totalBytes);
    await waitForNotice(app, `已選取全部 ${grouped(all.count)} 個檔案（${size}）`, 'success');
    assert.deepEqual(await summary(), [grouped(all.count), size]);
    assert.equal(await app.page.isEnabled('#select-all-matching'), true);
    assert.deepEqual((await boxes()).every(Boolean), true);
    await app.page.click('#tab-recovery button[data-act="clearSelection"]');
    assert.deepEqual(await summary(), ['0', '0 B']);
    assert.deepEqual((await boxes()).some(Boolean), false);

    await app.failCommand('view_all_ids', { code: 0, message: '尚未執行掃描，沒有結果可供查詢' }, 1);
    await app.page.click('#select-all-matching');
    await waitForNotice(app, '尚未執行掃描，沒有結果可供查詢', 'error');
    assert.deepEqual(await summary(), ['0', '0 B']);
    assert.equal(await app.page.isEnabled('#select-all-matching'), true);
  });

  test('the virtual list: rows by position, a block around them, scrolling inside it without a command', async () => {
    await app.page.click('#tab-recovery button[data-act="clearPathFilter"]');
    await app.page.selectOption('#filter-sort', 'name');
    await eventually(async () => (await names(app))[0], '$AttrDef');
    const total = Number((await app.page.textContent('#result-total')).replace(/,/g, ''));
    const geometry = await app.page.evaluate(() => ({
      spacer: document.getElementById('file-spacer').style.height,
      clientHeight: document.getElementById('file-scroll').clientHeight,
    }));
    assert.equal(geometry.spacer, total * 48 + 'px');
    const visible = Math.ceil(geometry.clientHeight / 48) + 16;
    const view = (await app.invoke('view_window', { start: 0, count: total })).ok.map((f) => f.name);
    assert.equal(view.length, total);

    const scrollTo = async (top) => {
      await app.clearSent();
      await app.page.evaluate((t) => {
        document.getElementById('file-scroll').scrollTop = t;
      }, top);
    };
    // Row 700 at the top: the block is centred on the rows wanted.
    await scrollTo(48 * 700);
    const first = 700 - 8;
    const count = Math.min(visible, total - first);
    await eventually(async () => (await rows(app))[0], [first, view[first]]);
    const wanted = await rows(app);
    assert.deepEqual(wanted, view.slice(first, first + count).map((n, i) => [first + i, n]));
    const blockStart = Math.max(0, first - Math.floor((400 - count) / 2));
    assert.deepEqual((await app.sentCommands()).filter((c) => c.name === 'view_window'), [
      { name: 'view_window', args: { start: blockStart, count: Math.min(400, total - blockStart) } },
    ]);
    // A few rows further: painted from the block.
    await scrollTo(48 * 705);
    await eventually(async () => (await rows(app))[0], [first + 5, view[first + 5]]);
    assert.deepEqual(await app.sentCommands(), []);
    // The bottom: the last row is painted.
    await scrollTo(1e9);
    await eventually(async () => (await rows(app)).pop(), [total - 1, view[total - 1]]);
    await scrollTo(0);
    await eventually(async () => (await rows(app))[0], [0, view[0]]);
  });

  test('a render asked for while a block is on its way is done when it arrives', async () => {
    const total = Number((await app.page.textContent('#result-total')).replace(/,/g, ''));
    const view = (await app.invoke('view_window', { start: 0, count: total })).ok.map((f) => f.name);
    const scrollTo = (top) =>
      app.page.evaluate((t) => {
        document.getElementById('file-scroll').scrollTop = t;
      }, top);
    await scrollTo(0);
    await eventually(async () => (await rows(app))[0], [0, view[0]]);
    await app.holdAnswers('view_window', 1);
    await app.clearSent();
    await scrollTo(48 * 500);
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'view_window'));
    // Far from that block, while it is still on its way.
    await scrollTo(48 * 900);
    await frames(app, 3);
    await app.releaseAnswers();
    await eventually(async () => (await rows(app))[0], [892, view[892]]);
    assert.equal((await app.sentCommands()).filter((c) => c.name === 'view_window').length, 2);
  });

  test('a block of the view before is never painted into a new view', async () => {
    // Row 100 in the order by name: the block asked for starts at the top.
    await app.holdAnswers('view_window', 1);
    await app.clearSent();
    await app.page.evaluate(() => {
      document.getElementById('file-scroll').scrollTop = 48 * 100;
    });
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'view_window' && c.args.start === 0));
    // A new order while that block is on its way; its answer would cover the new view's first rows.
    await app.page.selectOption('#filter-sort', 'size');
    await app.page.waitForFunction(() => document.getElementById('file-rows').classList.contains('invisible'));
    // The new order's view is in place before the old block comes in.
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'set_view' && c.args.query.sortBy === 'size' && c.answered));
    await app.releaseAnswers();
    const total = Number((await app.page.textContent('#result-total')).replace(/,/g, ''));
    const bySize = (await app.invoke('view_window', { start: 0, count: 30 })).ok.map((f) => f.name);
    await eventually(async () => (await rows(app)).slice(0, 5), bySize.slice(0, 5).map((n, i) => [i, n]));
    assert.ok(total > 1000);
    await app.page.selectOption('#filter-sort', 'name');
    await eventually(async () => (await names(app))[0], '$AttrDef');
  });

  test('a block shorter than asked paints only the rows it has, each at its own position', async () => {
    const shown = Number((await app.page.textContent('#result-total')).replace(/,/g, ''));
    const scrollTo = (top) =>
      app.page.evaluate((t) => {
        document.getElementById('file-scroll').scrollTop = t;
      }, top);
    await scrollTo(0);
    await eventually(async () => (await rows(app))[0][0], 0);
    // Someone else cuts the program's view short (the same order, its first 600); the page still believes
    // the longer one.
    const cut = (await app.invoke('set_view', { query: { restorableOnly: true, sortBy: 'name', limit: 600 } })).ok;
    assert.deepEqual([cut, shown > 700], [600, true]);
    const view = (await app.invoke('view_window', { start: 0, count: cut })).ok.map((f) => f.name);
    // Rows past the end of the cut view: nothing may stand in their place.
    await app.clearSent();
    await scrollTo(48 * 660);
    await eventually(async () => (await app.sentCommands()).filter((c) => c.name === 'view_window').length, 1);
    // Its answer has come in and the page has drawn after it.
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'view_window' && c.answered));
    await frames(app, 3);
    assert.deepEqual(await rows(app), []);
    // Rows across its end: those it has, at their positions.
    await scrollTo(48 * 595);
    await eventually(async () => (await rows(app)).length, 13);
    assert.deepEqual(await rows(app), view.slice(587).map((n, i) => [587 + i, n]));
    // The page's own next view puts everything right.
    await app.page.selectOption('#filter-sort', 'confidence');
    await eventually(async () => (await rows(app)).length > 13, true);
  });
});
