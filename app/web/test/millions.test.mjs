// A view of 2,000,000 records in the real window, found by the program's own deep scan of a disk dense with
// small bitmap headers: the library follows the scan one refresh at a time, a change of order shows its
// rows, the list keeps the row elements of a short one, the middle and the very last record can be
// scrolled to from one block each, and scrolling inside a block asks for nothing. How fast all this is
// (frames, long tasks, block answer to rows) is measured by bench/view.bench.mjs, not here.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { denseMachine } from './machines.mjs';
import { closeWindow, openWindow, waitUntil } from './page.mjs';

const RECORDS = 2_000_000;
const hex12 = (n) => n.toString(16).toUpperCase().padStart(12, '0');
const carvedName = (id) => `carved_${hex12(id * 64)}.bmp`;
// The names of the view's records at positions first .. first + count - 1, as the program answers them.
async function namesAt(app, first, count) {
  return (await app.invoke('view_window', { start: first, count })).ok.map((f) => f.name);
}

describe('a view of 2,000,000 records', { timeout: 400_000 }, () => {
  let xvfb;
  let app;
  before(async () => {
    // Each read waits 1.2 s: the scan then lasts long enough for the live refreshes and the clicks, also
    // when a loaded machine is slow to open the library.
    ({ xvfb, app } = await openWindow({ machine: denseMachine(RECORDS, 1200) }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('while the deep scan inserts them the library follows, and a change of order shows its rows', async () => {
    await app.page.click('#nav-scan');
    assert.equal(await app.page.inputValue('#scan-target'), 'physical:0');
    await app.page.click('#scan-start-btn');
    await app.page.waitForFunction(() => !document.getElementById('scan-controls').classList.contains('hidden'));
    await app.clearSent();
    await app.page.click('#nav-recovery');
    const scanning = () => app.page.evaluate(() => !document.getElementById('scan-controls').classList.contains('hidden'));
    // First the live refreshes alone, until three have followed the library's own view.
    const viewCount = () => app.page.evaluate(() => window.__velmoraHarness.sent.filter((c) => c.name === 'set_view').length);
    await waitUntil(async () => (await viewCount()) >= 4 || !(await scanning()), 'three live refreshes', 90_000);
    const quietUntil = await app.page.evaluate(() => performance.now());
    // Then a choice of order while the scan runs, each to the rows of its view: by name the first record
    // found stands first, by confidence another.
    const changeOrder = async (value) => {
      await app.page.selectOption('#filter-sort', value);
      await app.page.waitForFunction(
        ([v, first]) => {
          const box = document.getElementById('file-rows');
          const row = box.querySelector('.file-name');
          return !!row && !box.classList.contains('invisible') && (row.textContent === first) === (v === 'name');
        },
        [value, carvedName(0)],
        { timeout: 60_000 },
      );
    };
    let changes = 0;
    while (await scanning()) await changeOrder(changes++ % 2 ? 'confidence' : 'name');
    if ((await app.page.inputValue('#filter-sort')) !== 'confidence') await changeOrder('confidence');
    const s = (await app.invoke('scan_progress', {})).ok;
    assert.deepEqual([s.phase, s.filesFound], ['completed', RECORDS]);
    assert.ok(changes >= 1, 'the order was changed while the scan ran');

    // The views asked for while only the live refresh ran: one at a time, each started at least 2.5 s after
    // the one before. The first is the library's own, on opening; the first live refresh waits for it, so
    // the spacing is judged from the second on.
    const views = (await app.sentCommands({ times: true })).filter((c) => c.name === 'set_view');
    const quiet = views.filter((v) => v.at < quietUntil);
    assert.ok(quiet.length >= 4, `${quiet.length} views`);
    for (let i = 1; i < views.length; i++) assert.ok(views[i].at >= views[i - 1].answered, 'two views at once');
    for (let i = 3; i < quiet.length; i++) assert.ok(quiet[i].at - quiet[i - 1].at >= 2490, `live refreshes ${Math.round(quiet[i].at - quiet[i - 1].at)} ms apart`);
    // Folders are drawn on opening the library and after the scan, never by the live refreshes: the
    // library is refreshed at the end and opened once more 600 ms later (each draws its folders).
    const trees = async () => (await app.sentCommands()).filter((c) => c.name === 'tree_children').length;
    await waitUntil(async () => (await trees()) >= 3, 'the folders of the finished scan', 30_000);
    assert.equal(await trees(), 3);
  });

  test('the finished view: the rows of a short list, the middle and the last record shown from their blocks', async () => {
    await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'));
    await app.page.waitForFunction((n) => document.getElementById('result-total').textContent === n, RECORDS.toLocaleString('en-US'), { timeout: 60_000 });
    await app.page.waitForSelector('#file-rows .file-row');
    // The library opened once more after the scan (its folders asked for a third time) has answered
    // everything it asked for: it scrolls to the top.
    await app.page.waitForFunction(
      () => window.__velmoraHarness.sent.filter((c) => c.name === 'tree_children').length >= 3 && window.__velmoraHarness.sent.every((c) => c.answered),
      null,
      { timeout: 60_000 },
    );
    const list = () =>
      app.page.evaluate(() => {
        const scroll = document.getElementById('file-scroll');
        const box = document.getElementById('file-rows');
        const top = scroll.getBoundingClientRect().top;
        return {
          first: Number(box.dataset.first),
          rows: Array.from(box.querySelectorAll('.file-row')).map((r) => ({
            name: r.querySelector('.file-name').textContent,
            top: r.getBoundingClientRect().top - top,
            height: r.getBoundingClientRect().height,
          })),
          clientHeight: scroll.clientHeight,
          scrollHeight: scroll.scrollHeight,
          scrollTop: scroll.scrollTop,
        };
      });
    const start = await list();
    const visible = Math.ceil(start.clientHeight / 48) + 16;
    assert.equal(start.rows.length, visible, 'as many row elements as a short view has');
    assert.deepEqual(start.rows.map((r) => r.name), await namesAt(app, 0, start.rows.length));
    assert.ok(start.scrollHeight < 33_554_428, `a spacer the engine lays out: ${start.scrollHeight} px`);

    // Jumps: the block's answer is held, then let through; the rows are timed from that moment.
    async function jump(scrollTop) {
      await app.clearSent();
      await app.holdAnswers('view_window', 1);
      await app.page.evaluate((t) => {
        document.getElementById('file-scroll').scrollTop = t;
      }, scrollTop);
      await app.page.waitForFunction(() => window.__velmoraHarness.held.length > 0, null, { timeout: 60_000 });
      // The rows are filled from the block's answer itself, before any later task of the page.
      const timing = await app.page.evaluate(async () => {
        const box = document.getElementById('file-rows');
        const before = box.dataset.first;
        window.__velmoraHarness.release();
        await new Promise((r) => setTimeout(r, 0));
        return { changed: box.dataset.first !== before };
      });
      const sent = (await app.sentCommands()).filter((c) => c.name === 'view_window');
      return { timing, sent, view: await list() };
    }

    const middle = await jump(Math.floor((start.scrollHeight - start.clientHeight) / 2));
    assert.equal(middle.timing.changed, true);
    assert.equal(middle.sent.length, 1);
    const m = middle.view;
    const mid = m.first + 8;
    assert.ok(Math.abs(mid - RECORDS / 2) < 100, `the middle of the view: row ${mid}`);
    assert.deepEqual(m.rows.map((r) => r.name), await namesAt(app, m.first, m.rows.length));
    // Rows stay 48 px high and follow one another.
    for (let i = 1; i < m.rows.length; i++) assert.equal(Math.round(m.rows[i].top - m.rows[i - 1].top), 48);
    assert.ok(m.rows.every((r) => r.height === 48));
    assert.equal(m.rows.length, visible);

    const end = await jump(1e9);
    const e = end.view;
    assert.equal(end.timing.changed, true);
    assert.equal(end.sent.length, 1);
    const last = e.rows[e.rows.length - 1];
    assert.equal(e.first + e.rows.length - 1, RECORDS - 1, 'the last row painted is the last record');
    const lastRecord = (await app.invoke('view_window', { start: RECORDS - 1, count: 1 })).ok[0];
    assert.equal(last.name, lastRecord.name);
    assert.ok(last.top >= 0 && last.top + 48 <= e.clientHeight + 0.5, `the last row lies inside the list: ${last.top}`);
    await app.screenshot('library-two-million-end');

    // Inside the block: the wheel moves the rows as far as it scrolls, and nothing is asked for.
    await app.clearSent();
    const box = await app.page.evaluate(() => {
      const r = document.getElementById('file-scroll').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await app.page.mouse.move(box.x, box.y);
    await app.page.mouse.wheel(0, -480);
    await app.page.waitForFunction((f) => Number(document.getElementById('file-rows').dataset.first) !== f, e.first);
    const up = await list();
    assert.deepEqual(await app.sentCommands(), []);
    const moved = e.first - up.first;
    assert.ok(moved >= 8 && moved <= 12, `the rows moved ${moved} rows for 480 px`);
    assert.deepEqual(up.rows.map((r) => r.name), await namesAt(app, up.first, up.rows.length));
    // Five rows further inside the block.
    await app.clearSent();
    const before = await app.page.evaluate(() => {
      document.getElementById('file-scroll').scrollTop -= 5 * 48;
      return Number(document.getElementById('file-rows').dataset.first);
    });
    await app.page.waitForFunction((f) => Number(document.getElementById('file-rows').dataset.first) !== f, before);
    assert.equal(before - (await list()).first, 5);
    assert.deepEqual(await app.sentCommands(), []);
  });

  test('by name the last record is the one at the end of the disk', async () => {
    await app.page.selectOption('#filter-sort', 'name');
    await app.page.waitForFunction(() => document.querySelector('#file-rows .file-name') && document.querySelector('#file-rows .file-name').textContent === 'carved_000000000000.bmp', null, { timeout: 60_000 });
    await app.page.evaluate(() => {
      document.getElementById('file-scroll').scrollTop = 1e9;
    });
    await app.page.waitForFunction(
      (name) => {
        const rows = document.querySelectorAll('#file-rows .file-name');
        return rows.length && rows[rows.length - 1].textContent === name;
      },
      carvedName(RECORDS - 1),
      { timeout: 60_000 },
    );
  });
});
