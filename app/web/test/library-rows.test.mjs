// The library's rows at the window sizes the program allows, from its smallest (1,100 × 700) over its start
// size (1,480 × 940) to a wide screen (1,920): every painted row shows its modification time, size and
// confidence whole and at least some twenty characters of its name (the folder column and the information
// column give way first), and the list header's selection summary is not cut. On the library's ntfs-3g
// volume after a quick scan, with a long name of its own among them; a screenshot at every size.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { openLibrary } from './library-fixture.mjs';
import { libraryMachine } from './machines.mjs';
import { closeWindow, frames } from './page.mjs';

const machine = libraryMachine();
const SIZES = [
  [1100, 700],
  [1280, 800],
  [1480, 940],
  [1920, 1080],
];
const NAME_CHARS = 20;

// What each painted row shows of its name, time, size and confidence, and what the header shows of the
// selection summary.
function measure(app) {
  return app.page.evaluate((chars) => {
    const whole = (el) => !!el && el.getClientRects().length > 0 && el.scrollWidth <= el.clientWidth + 1;
    const inside = (el, box) => {
      const r = el.getBoundingClientRect();
      const b = box.getBoundingClientRect();
      return r.width > 0 && r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
    };
    const rows = Array.from(document.querySelectorAll('#file-rows .file-row')).map((row) => {
      const name = row.querySelector('.file-name');
      // The width the name's first characters take in its own font.
      const text = name.firstChild;
      const range = document.createRange();
      range.setStart(text, 0);
      range.setEnd(text, Math.min(chars, text.length));
      const wanted = Math.min(range.getBoundingClientRect().width, name.scrollWidth);
      // And room for twenty characters of a longer name than the volume's own.
      const probe = name.cloneNode();
      probe.textContent = 'Quarterly report 2023 final.pdf'.slice(0, chars);
      probe.style.position = 'absolute';
      probe.style.visibility = 'hidden';
      row.appendChild(probe);
      const room = probe.getBoundingClientRect().width;
      probe.remove();
      // The name's line is the width of the folder line below it, less the labels beside the name.
      const line = name.parentElement;
      const tags = line.lastElementChild;
      const free = line.clientWidth - (tags.offsetWidth ? tags.offsetWidth + parseFloat(getComputedStyle(line).columnGap) : 0);
      const time = row.querySelector('.file-time');
      const size = row.querySelector('.file-size');
      const conf = row.querySelector('.file-conf');
      return {
        name: name.textContent,
        nameShown: name.clientWidth + 0.5 >= wanted,
        room: free + 0.5 >= room,
        time: whole(time) && inside(time, row) ? time.textContent : null,
        size: whole(size) && inside(size, row) ? size.textContent : null,
        conf: whole(conf) && inside(conf, row) ? conf.textContent : null,
      };
    });
    const summary = document.getElementById('selected-count').parentElement;
    return { width: innerWidth, rows, summary: whole(summary) ? summary.textContent : null };
  }, NAME_CHARS);
}

describe('the library rows at every window size', { skip: !machine && 'the library volume needs root and FUSE', timeout: 400_000 }, () => {
  let xvfb;
  let app;
  let window;
  before(async () => {
    ({ xvfb, app } = await openLibrary(machine, { screen: { width: 2000, height: 1200 } }));
    window = await app.waitForWindow('Velmora v1.0.0 — 管理員');
  });
  after(() => closeWindow({ xvfb, app }));

  for (const [width, height] of SIZES) {
    test(`at ${width} × ${height} each row shows its time, size, confidence and a readable name`, async () => {
      await app.xdotool('windowsize', '--sync', window, String(width), String(height));
      await app.page.waitForFunction(([w, h]) => innerWidth === w && innerHeight === h, [width, height]);
      // Selected records make the summary its longest usual text.
      await app.page.click('#select-all-matching');
      await app.page.waitForFunction(() => document.getElementById('selected-count').textContent !== '0');
      // The rows repaint for the new size on the next frame.
      await frames(app, 2);
      const seen = await measure(app);
      assert.ok(seen.rows.length > 5, JSON.stringify(seen));
      for (const r of seen.rows) {
        assert.match(r.time || '', /^(\d{4}\/\d\d\/\d\d \d\d:\d\d|—)$/, `${width}: time of ${r.name}`);
        assert.match(r.size || '', /^\d+(\.\d)? (B|KB|MB)$/, `${width}: size of ${r.name}`);
        assert.match(r.conf || '', /^\d+%$/, `${width}: confidence of ${r.name}`);
        assert.ok(r.nameShown, `${width}: fewer than ${NAME_CHARS} characters of ${r.name} are shown`);
        assert.ok(r.room, `${width}: the name column of ${r.name} holds fewer than ${NAME_CHARS} characters`);
      }
      assert.match(seen.summary || '', /^已選取 [\d,]+ 個 · [\d.]+ (B|KB|MB)$/, `${width}: the summary is cut`);
      await app.screenshot(`library-rows-${width}`);
      await app.page.click('#tab-recovery button[data-act="clearSelection"]');
    });
  }
});
