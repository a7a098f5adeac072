// How fast the page is over a view of 2,000,000 records found by the program's own deep scan: the gaps
// between frames and the page's long tasks while the scan fills the index, a change of order to its rows,
// a jump to the middle and to the end from the block's answer to the rows, and scrolling inside a block.
// A benchmark run by hand on a quiet machine, never by CTest: `cmake --build build --target velmora_page_bench`
// (it prints one line a figure). The behaviour over such a view is tested by test/millions.test.mjs.
import { setTimeout as sleep } from 'node:timers/promises';

import { launch, startXvfb } from '../test/harness.mjs';
import { denseMachine } from '../test/machines.mjs';
import { startedUp } from '../test/page.mjs';

const RECORDS = 2_000_000;
const ROUNDS = Number(process.env.VELMORA_BENCH_ROUNDS || 3);
const carvedName = (id) => `carved_${(id * 64).toString(16).toUpperCase().padStart(12, '0')}.bmp`;
const figure = (what, value) => console.log(`${what}: ${value}`);
const ms = (v) => `${Math.round(v)} ms`;
const spread = (list) => {
  const s = [...list].sort((a, b) => a - b);
  return s.length ? `median ${s[Math.floor(s.length / 2)].toFixed(1)} ms, worst ${s[s.length - 1].toFixed(1)} ms (${s.length})` : 'none';
};

const xvfb = await startXvfb();
const app = await launch({ xvfb, machine: denseMachine(RECORDS, 1200) });
try {
  if ((await startedUp(app)) !== 'true') throw new Error('the page did not start');
  await app.page.click('#nav-scan');
  await app.page.click('#scan-start-btn');
  await app.page.waitForFunction(() => !document.getElementById('scan-controls').classList.contains('hidden'));
  await app.clearSent();
  await app.page.click('#nav-recovery');
  // While the scan runs: the gaps between frames, how late a 20 ms timer fires (the page's script is busy
  // for that long), and the engine's long tasks.
  await app.page.evaluate(() => {
    const m = { last: performance.now(), worstFrame: 0, frames: 0, worstLag: 0, tasks: [], on: true };
    window.__measure = m;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (m.on) m.tasks.push(Math.round(e.duration));
    }).observe({ entryTypes: ['longtask'] });
    const tick = (t) => {
      m.worstFrame = Math.max(m.worstFrame, t - m.last);
      m.last = t;
      m.frames++;
      if (m.on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    let due = performance.now() + 20;
    const lag = () => {
      const now = performance.now();
      m.worstLag = Math.max(m.worstLag, now - due);
      due = now + 20;
      if (m.on) setTimeout(lag, 20);
    };
    setTimeout(lag, 20);
  });
  const scanning = () => app.page.evaluate(() => !document.getElementById('scan-controls').classList.contains('hidden'));
  const views = () => app.page.evaluate(() => window.__velmoraHarness.sent.filter((c) => c.name === 'set_view').length);
  while ((await views()) < 4 && (await scanning())) await sleep(100);
  // A change of order while the scan runs, from the change to the rows of its view.
  const clickToRows = (value) =>
    app.page.evaluate(
      ([v, first]) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          const select = document.getElementById('filter-sort');
          select.value = v;
          select.dispatchEvent(new Event('change', { bubbles: true }));
          const box = document.getElementById('file-rows');
          const check = () => {
            const row = box.querySelector('.file-name');
            if (row && !box.classList.contains('invisible') && (row.textContent === first) === (v === 'name')) resolve(performance.now() - t0);
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
      [value, carvedName(0)],
    );
  const clicks = [];
  while (await scanning()) {
    clicks.push(await clickToRows(clicks.length % 2 ? 'confidence' : 'name'));
    await sleep(300);
  }
  const frames = await app.page.evaluate(() => {
    window.__measure.on = false;
    return window.__measure;
  });
  const s = (await app.invoke('scan_progress', {})).ok;
  figure('deep scan of 2,000,000 carved records (128 MB)', `${s.elapsedSeconds} s by the program's clock, ${s.filesFound} found`);
  figure('longest gap between two frames while the scan ran', `${ms(frames.worstFrame)} over ${frames.frames} frames`);
  figure("longest the page's script kept a 20 ms timer waiting while the scan ran", ms(frames.worstLag));
  figure('tasks of the page longer than 50 ms while the scan ran', frames.tasks.length ? `${frames.tasks.length}, longest ${Math.max(...frames.tasks)} ms` : 'none');
  figure("a change of order while the scan ran, change to the new view's rows", spread(clicks));

  await app.page.waitForFunction((n) => document.getElementById('result-total').textContent === n, RECORDS.toLocaleString('en-US'), { timeout: 60_000 });
  await app.page.waitForFunction(
    () => window.__velmoraHarness.sent.filter((c) => c.name === 'tree_children').length >= 3 && window.__velmoraHarness.sent.every((c) => c.answered),
    null,
    { timeout: 60_000 },
  );
  if ((await app.page.inputValue('#filter-sort')) !== 'confidence') await app.page.selectOption('#filter-sort', 'confidence');
  await app.page.waitForFunction(() => window.__velmoraHarness.sent.every((c) => c.answered), null, { timeout: 60_000 });

  // Jumps: the block's answer is held, then let through; the rows are timed from that moment, in the page
  // (the rows filled) and on screen (two frames later).
  async function jump(scrollTop) {
    await app.holdAnswers('view_window', 1);
    await app.page.evaluate((t) => {
      document.getElementById('file-scroll').scrollTop = t;
    }, scrollTop);
    await app.page.waitForFunction(() => window.__velmoraHarness.held.length > 0, null, { timeout: 30_000 });
    return app.page.evaluate(async () => {
      const t0 = performance.now();
      window.__velmoraHarness.release();
      await new Promise((r) => setTimeout(r, 0));
      const painted = performance.now() - t0;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return { painted, shown: performance.now() - t0 };
    });
  }
  const scrollHeight = await app.page.evaluate(() => {
    const el = document.getElementById('file-scroll');
    return el.scrollHeight - el.clientHeight;
  });
  const jumps = { middle: { painted: [], shown: [] }, end: { painted: [], shown: [] }, top: { painted: [], shown: [] } };
  const inBlock = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const [name, top] of [
      ['middle', Math.floor(scrollHeight / 2)],
      ['end', 1e9],
      ['top', 0],
    ]) {
      const t = await jump(top);
      jumps[name].painted.push(t.painted);
      jumps[name].shown.push(t.shown);
    }
    // Five rows further inside the block, from the scroll to the rows moved.
    await app.page.evaluate(() => {
      document.getElementById('file-scroll').scrollTop = 48 * 100;
    });
    await app.page.waitForFunction(() => window.__velmoraHarness.sent.every((c) => c.answered) && Number(document.getElementById('file-rows').dataset.first) > 50);
    inBlock.push(
      await app.page.evaluate(
        () =>
          new Promise((resolve) => {
            const scroll = document.getElementById('file-scroll');
            const box = document.getElementById('file-rows');
            const before = Number(box.dataset.first);
            const t0 = performance.now();
            scroll.scrollTop -= 5 * 48;
            const check = () => (Number(box.dataset.first) !== before ? resolve(performance.now() - t0) : requestAnimationFrame(check));
            requestAnimationFrame(check);
          }),
      ),
    );
  }
  for (const [name, t] of Object.entries(jumps)) {
    figure(`jump to the ${name}, block answer to rows in the page`, spread(t.painted));
    figure(`jump to the ${name}, block answer to rows on screen`, spread(t.shown));
  }
  figure('five rows up inside the block, scroll to rows moved', spread(inBlock));
} finally {
  await app.close();
  await xvfb.close();
}
