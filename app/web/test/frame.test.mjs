// The page's frame in the real window: navigation, the start section argument, the start-up sequence,
// event wiring, notices and the shared formatters, on a machine made for the test.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launch, startXvfb } from './harness.mjs';
import { makeMachine, richMachine } from './machines.mjs';
import { SECTIONS, clearNotices, closeWindow, loadModule, notices, openWindow, startedUp, visibleSections, waitForNotice, waitUntil } from './page.mjs';

// The program's locale and time zone: counts grouped the Traditional Chinese way, times in Taipei.
const LOCALE = { LANG: 'zh_TW.UTF-8', LC_ALL: 'zh_TW.UTF-8', TZ: 'Asia/Taipei' };

// The table of cases the console's and the native desktop's tests read too: a row's "page" text, or its
// "all" text; a row with neither is not the page's.
const CASES = JSON.parse(readFileSync(new URL('../../../tests/cases/presentation.json', import.meta.url), 'utf8'));
const pageText = (row) => ('page' in row ? row.page : row.all);
const pageRows = (rows, field) =>
  rows.filter((r) => pageText(r) !== undefined).map((r) => [typeof r[field] === 'string' ? Number(r[field]) : r[field], pageText(r)]);

const NAV = [
  ['dashboard', '儀表板', 'fa-gauge-high'],
  ['devices', '裝置與健康度', 'fa-hard-drive'],
  ['scan', '掃描引擎', 'fa-magnifying-glass-chart'],
  ['recovery', '救援檔案庫', 'fa-folder-tree'],
  ['cloning', '磁碟映像', 'fa-clone'],
  ['rescue-media', '開機救援媒體', 'fa-compact-disc'],
  ['settings', '設定', 'fa-sliders'],
];

// What a section reads when it is opened.
const OPENING_READS = {
  devices: [{ name: 'list_disks', args: { withSmart: true } }],
  'rescue-media': [
    { name: 'rescue_media_status', args: {} },
    { name: 'rescue_media_payloads', args: {} },
  ],
};

describe('the page frame', { timeout: 400_000 }, () => {
  let xvfb;
  let machine;
  let app;
  before(async () => {
    machine = makeMachine(richMachine());
    // The notices' seconds and the polls' ticks are counted on a clock the tests move.
    ({ xvfb, app } = await openWindow({ machine, env: LOCALE }, { ready: (a) => a.installClock() }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('navigation: labels and icons in order; a click shows its section alone and refreshes only it', async () => {
    const nav = await app.page.evaluate(() =>
      Array.from(document.querySelectorAll('nav [id^="nav-"]')).map((b) => [
        b.id.slice(4),
        b.querySelector('span').textContent,
        Array.from(b.querySelector('i').classList).find((c) => c.startsWith('fa-') && c !== 'fa-solid'),
      ]),
    );
    assert.deepEqual(nav, NAV);
    assert.equal(await app.page.evaluate(() => document.title), 'Velmora - Enterprise Recovery Suite');

    for (const name of [...SECTIONS].reverse().concat(SECTIONS)) {
      await app.clearSent();
      await app.page.click(`#nav-${name}`);
      assert.deepEqual(await visibleSections(app), [`tab-${name}`], name);
      const marks = await app.page.evaluate(() =>
        Array.from(document.querySelectorAll('nav [id^="nav-"]')).map((b) => [
          b.id.slice(4),
          b.getAttribute('aria-current') === 'page',
          b.classList.contains('text-brand-600'),
        ]),
      );
      assert.deepEqual(marks, SECTIONS.map((n) => [n, n === name, n === name]), name);
      if (name === 'devices') await app.page.waitForSelector('#devices-list .disk-card');
      if (name === 'recovery') await app.page.waitForFunction(() => document.getElementById('tree-current').textContent === '（全部）');
      // The programs list of the rescue media section is asked for once the readiness has answered.
      if (name === 'rescue-media')
        await app.page.waitForFunction(() => window.__velmoraHarness.sent.some((c) => c.name === 'rescue_media_payloads'));
      // The devices and rescue media sections read their lists when they are opened, the library its
      // chips, view and folders; the other sections have nothing to refresh.
      const sent = await app.sentCommands();
      if (name === 'recovery') assert.deepEqual(sent.map((c) => c.name), ['category_stats', 'set_view', 'tree_children'], name);
      else assert.deepEqual(sent, OPENING_READS[name] || [], name);
    }
  });

  test('the start card and the health rows open their sections', async () => {
    const cases = [
      ['#tab-dashboard button:has-text("開始掃描")', 'tab-scan'],
      ['#tab-dashboard button:has-text("掃描選項")', 'tab-settings'],
      ['#tab-dashboard button:has(#health-ok-count)', 'tab-devices'],
      ['#tab-dashboard button:has(#health-warn-count)', 'tab-devices'],
    ];
    for (const [selector, section] of cases) {
      await app.page.click('#nav-dashboard');
      await app.page.click(selector);
      assert.deepEqual(await visibleSections(app), [section], selector);
    }
    await app.page.click('#nav-dashboard');
  });

  test('event wiring: an unknown action only warns on the console; elements drawn later need no wiring', async () => {
    const messages = [];
    const listen = (m) => messages.push([m.type(), m.text()]);
    app.page.on('console', listen);
    await app.page.evaluate(() => {
      const b = document.createElement('button');
      b.id = 'stray';
      b.dataset.act = 'noSuchAction';
      b.textContent = 'x';
      document.getElementById('tab-dashboard').appendChild(b);
      const s = document.createElement('select');
      s.id = 'stray-select';
      s.dataset.change = 'noSuchChange';
      s.append(new Option('a', 'a'), new Option('b', 'b'));
      document.getElementById('tab-dashboard').appendChild(s);
      // A click inside an element that names an action runs the nearest one outwards.
      const card = document.createElement('div');
      card.dataset.act = 'switchTab';
      card.dataset.arg = 'settings';
      card.innerHTML = '<span id="stray-inner">in</span>';
      document.getElementById('tab-dashboard').appendChild(card);
    });
    await app.page.click('#stray');
    await app.page.selectOption('#stray-select', 'b');
    await waitUntil(() => messages.filter(([type]) => type === 'warning').length >= 2, 'two warnings');
    app.page.off('console', listen);
    assert.deepEqual(messages.filter(([type]) => type === 'warning'), [
      ['warning', '未知的 data-act: noSuchAction'],
      ['warning', '未知的 data-change: noSuchChange'],
    ]);
    assert.deepEqual(await notices(app), []);
    await app.page.click('#stray-inner');
    assert.deepEqual(await visibleSections(app), ['tab-settings']);
    await app.page.evaluate(() => {
      for (const id of ['stray', 'stray-select', 'stray-inner']) document.getElementById(id).remove();
    });
    await app.page.click('#nav-dashboard');
  });

  test('event wiring: arguments as each action takes them, inner controls skipped, a failing handler told', async () => {
    // The wiring module run a second time in the page, with actions of the test's own.
    await loadModule(app, 'actions', '__actions');
    await clearNotices(app);
    const errors = [];
    const listen = (m) => m.type() === 'error' && errors.push(m.text());
    app.page.on('console', listen);
    await app.page.evaluate(() => {
      window.__got = [];
      const record = (name) => (arg, el, event) => window.__got.push([name, arg === undefined ? 'absent' : arg, el.id, event.type]);
      window.__actions.actions({
        tText: record('text'),
        tEmpty: { run: record('text-or-empty'), arg: 'text-or-empty' },
        tNumber: { run: record('number'), arg: 'number' },
        tMaybe: { run: record('number-or-none'), arg: 'number-or-none' },
        tNone: { run: record('none'), arg: 'none' },
        tRow: { run: record('row'), arg: 'number', skipControls: true },
        tThrow: () => {
          throw new Error('壞了');
        },
        tReject: async () => {
          throw { code: 5, message: '需要管理員權限' };
        },
      });
      window.__actions.changes({ tChange: record('change') });
      const host = document.getElementById('tab-dashboard');
      const add = (id, act, arg, tag = 'button') => {
        const el = document.createElement(tag);
        el.id = id;
        el.className = 'test-wiring';
        el.dataset.act = act;
        if (arg !== undefined) el.dataset.arg = arg;
        el.textContent = id;
        host.appendChild(el);
        return el;
      };
      add('w1', 'tText', 'C:');
      add('w2', 'tText');
      add('w3', 'tEmpty');
      add('w4', 'tNumber', '7');
      add('w5', 'tMaybe');
      add('w6', 'tMaybe', '12');
      add('w7', 'tNone', 'ignored');
      const row = add('w8', 'tRow', '42', 'div');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.id = 'w8-box';
      box.dataset.change = 'tChange';
      box.dataset.arg = '42';
      row.appendChild(box);
      add('w9', 'tThrow');
      add('w10', 'tReject');
    });
    for (const id of ['w1', 'w2', 'w3', 'w4', 'w5', 'w6', 'w7', 'w8-box', 'w8', 'w9', 'w10']) await app.page.click('#' + id);
    await waitForNotice(app, '操作失敗: 需要管理員權限', 'error');
    app.page.off('console', listen);
    assert.deepEqual(await app.page.evaluate(() => window.__got), [
      ['text', 'C:', 'w1', 'click'],
      ['text', 'absent', 'w2', 'click'],
      ['text-or-empty', '', 'w3', 'click'],
      ['number', 7, 'w4', 'click'],
      ['number-or-none', 'absent', 'w5', 'click'],
      ['number-or-none', 12, 'w6', 'click'],
      ['none', 'absent', 'w7', 'click'],
      // The check box inside the row changes, and the row's own action does not run for that click.
      ['change', '42', 'w8-box', 'change'],
      ['row', 42, 'w8', 'click'],
    ]);
    assert.deepEqual(await notices(app), [
      { kind: 'error', text: '操作失敗: 壞了' },
      { kind: 'error', text: '操作失敗: 需要管理員權限' },
    ]);
    assert.deepEqual(errors.map((e) => e.split(':')[0]), ['處理 tThrow 時發生錯誤', '處理 tReject 時發生錯誤']);
    await app.page.evaluate(() => document.querySelectorAll('.test-wiring').forEach((e) => e.remove()));
    await clearNotices(app);
  });

  test('formatters, as the page shows sizes, durations, times and counts', async () => {
    await loadModule(app, 'format', '__format');
    await loadModule(app, 'dom', '__dom');
    // The rows of the table the console and the native desktop are held to too, then the page's own.
    const cases = [
      ...pageRows(CASES.size, 'bytes').map(([v, text]) => ['fmtBytes', v, text]),
      ...pageRows(CASES.duration, 'seconds').map(([v, text]) => ['fmtDuration', v, text]),
      ...pageRows(CASES.count, 'n').map(([v, text]) => ['fmtCount', v, text]),
      ...pageRows(CASES.speed, 'mbps').map(([v, text]) => ['fmtSpeed', v, text]),
      ['fmtBytes', undefined, '—'],
      ['fmtDuration', undefined, '--:--:--'],
      // Time gone by is a time even when it is none yet.
      ['fmtElapsed', 0, '00:00:00'],
      ['fmtElapsed', 61, '00:01:01'],
      ['fmtElapsed', 360000, '100:00:00'],
      ['fmtTimeShort', 0, '—'],
      ['fmtTimeShort', undefined, '—'],
      // 2023-11-14 22:13:20 UTC is the next morning in Taipei.
      ['fmtTimeShort', 1700000000, '2023/11/15 06:13'],
      ['fmtTimeShort', 946684800, '2000/01/01 08:00'],
      ...CASES.scanFound.map((r) => ['scanFound', [r.files, r.deleted], pageText(r)]),
      ...CASES.scanLoss.map((r) => ['scanLoss', { badSectors: r.badSectors, damagedRecords: r.damagedRecords, damageNotes: r.damageNotes }, pageText(r)]),
      ...CASES.reusedSpace.map((r) => ['reusedSpace', r.percent, pageText(r)]),
      ...CASES.elsewhereText.map((r) => ['elsewhereText', [r.place, r.percent], pageText(r)]),
      ['esc', null, ''],
      ['esc', `<a href="x">Tom & 'Jerry'</a>`, '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;'],
    ];
    assert.ok(cases.length > 30, 'the shared table was read');
    const got = await app.page.evaluate(
      (list) => list.map(([fn, value]) => (fn === 'esc' ? window.__dom.esc(value) : Array.isArray(value) ? window.__format[fn](...value) : window.__format[fn](value))),
      cases,
    );
    assert.deepEqual(
      got.map((g, i) => [cases[i][0], cases[i][1], g]),
      cases,
    );
    // The cards use the same formatter: the first disk of the machine is 10^12 bytes.
    await app.page.click('#nav-devices');
    const meta = await app.page.locator('#devices-list .disk-card .disk-meta').first().textContent();
    assert.match(meta, / • 931\.3 GB • /);
    await app.page.click('#nav-dashboard');
  });

  test('the rules shared with the console and the native desktop: phases, bands, verdict, query, hex lines', async () => {
    await loadModule(app, 'present', '__present');
    const got = await app.page.evaluate(
      ({ phases, confidence, verdict, hex }) => {
        const p = window.__present;
        return {
          phases: phases.map((name) => p.PHASE_LABEL[name]),
          bands: confidence.map((c) => p.confBand(c)),
          verdict: verdict.map((r) => (p.verdictGood(r) ? 'good' : 'not good')),
          query: p.startupQuery(),
          header: p.HEX_HEADER,
          lines: hex.map((row) => {
            const parts = p.hexParts(row);
            return [parts.offset, parts.bytes, parts.ascii].join('  ');
          }),
        };
      },
      {
        phases: CASES.phase.map((r) => r.phase),
        confidence: CASES.confidence.map((r) => r.confidence),
        verdict: CASES.verdict.map((r) => r.repairability),
        hex: CASES.hexLine.map(({ offset, hex, ascii }) => ({ offset, hex, ascii })),
      },
    );
    assert.deepEqual(got.phases, CASES.phase.map((r) => pageText(r)));
    assert.deepEqual(got.bands, CASES.confidence.map((r) => pageText(r)));
    assert.deepEqual(got.verdict, CASES.verdict.map((r) => pageText(r)));
    for (const [field, value] of Object.entries(CASES.startupQuery)) assert.deepEqual(got.query[field], value, field);
    assert.equal(got.header, CASES.hexHeader.page);
    assert.deepEqual(got.lines, CASES.hexLine.map((r) => r.page));
    // Each line's bar stands just before the header's ASCII.
    for (const line of got.lines) assert.equal(line.indexOf('|') + 1, got.header.indexOf('ASCII'), line);
  });

  test('polls skip a tick while one waits for its answer, pass over failures and stop at the end; debounce', async () => {
    await loadModule(app, 'poll', '__poll');
    await loadModule(app, 'format', '__format');
    const run = (ms) => app.page.clock.runFor(ms);
    const read = () => app.page.evaluate(() => ({ slow: window.__t.slow, ended: window.__t.ended, calls: window.__t.calls.map(([x, at]) => [x, at - window.__t.t0]) }));
    await app.pauseClock();
    const got = {};
    try {
      got.POLL_MS = await app.page.evaluate(() => {
        const { POLL_MS, startPoll } = window.__poll;
        const t = (window.__t = { slow: 0, ended: 0, calls: [] });
        // Each answer takes 250 ms on a 50 ms timer: about four ticks in a second, not twenty.
        t.stopSlow = startPoll(50, async () => {
          t.slow++;
          await new Promise((r) => setTimeout(r, 250));
        });
        // Fails twice, then reports the end on its fifth tick.
        startPoll(20, async () => {
          t.ended++;
          if (t.ended <= 2) throw new Error('poll failed');
          return t.ended === 5;
        });
        return POLL_MS;
      });
      await run(1000);
      got.slow = await app.page.evaluate(() => {
        window.__t.stopSlow();
        return window.__t.slow;
      });
      await run(300);
      ({ slow: got.slowAfter, ended: got.ended } = await read());
      // debounce: three calls 50 ms apart run once, with the last arguments, 200 ms after the last.
      await app.page.evaluate(() => {
        const t = window.__t;
        t.d = window.__format.debounce((x) => t.calls.push([x, performance.now()]), 200);
        t.t0 = performance.now();
        t.d(1);
      });
      for (const x of [2, 3]) {
        await run(50);
        await app.page.evaluate((v) => window.__t.d(v), x);
      }
      await run(199);
      assert.deepEqual((await read()).calls, [], 'nothing runs before 200 ms have passed since the last call');
      await run(201);
      got.calls = (await read()).calls;
    } finally {
      await app.resumeClock();
    }
    assert.deepEqual(got.POLL_MS, { scan: 200, restore: 300, imaging: 400, media: 400 });
    assert.ok(got.slow >= 3 && got.slow <= 5, `slow ticks: ${got.slow}`);
    assert.ok(got.slowAfter - got.slow <= 1, 'no tick starts after stop');
    assert.equal(got.ended, 5);
    assert.deepEqual(got.calls, [[3, 300]]);
  });

  test('notices: their kinds, 3 s for information and success, 8 s for warnings and errors, all stacked', async () => {
    await clearNotices(app);
    await loadModule(app, 'notices', '__notices');
    const kinds = await app.page.evaluate(() => {
      const out = [];
      for (const kind of ['info', 'success', 'warning', 'error', 'bogus', undefined]) {
        window.__notices.showToast('<b>' + String(kind) + '</b>', kind);
        const t = document.getElementById('toast-container').lastElementChild;
        const i = t.querySelector('i');
        out.push([kind === undefined ? null : kind, t.dataset.kind, Array.from(i.classList).filter((c) => /^(fa-circle|fa-triangle|text-)/.test(c)).join(' '), t.textContent, t.querySelectorAll('b').length]);
      }
      document.getElementById('toast-container').replaceChildren();
      return out;
    });
    assert.deepEqual(kinds, [
      ['info', 'info', 'fa-circle-info text-brand-500', '<b>info</b>', 0],
      ['success', 'success', 'fa-circle-check text-emerald-400', '<b>success</b>', 0],
      ['warning', 'warning', 'fa-triangle-exclamation text-amber-400', '<b>warning</b>', 0],
      ['error', 'error', 'fa-circle-xmark text-rose-400', '<b>error</b>', 0],
      ['bogus', 'info', 'fa-circle-info text-brand-500', '<b>bogus</b>', 0],
      [null, 'info', 'fa-circle-info text-brand-500', '<b>undefined</b>', 0],
    ]);

    // Real notices of the page: ten successes (choosing a volume), a warning (a volume on no disk) and an
    // error (the disk list failing), all shown while the page's clock stands, then timed from shown to
    // gone as the clock is moved on.
    await app.page.evaluate(() => {
      window.__shown = [];
      const container = document.getElementById('toast-container');
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) window.__shown.push({ node: n, kind: n.dataset.kind, text: n.textContent, at: performance.now() });
          for (const n of r.removedNodes) {
            const entry = window.__shown.find((e) => e.node === n);
            if (entry) entry.gone = performance.now() - entry.at;
          }
        }
      }).observe(container, { childList: true });
    });
    const kindsShown = () => app.page.evaluate(() => Array.from(document.getElementById('toast-container').children).map((t) => t.dataset.kind));
    const stack = [];
    await app.pauseClock();
    try {
      for (let i = 0; i < 10; i++) await app.page.click('#dash-drives [data-letter="C:"]');
      await app.page.click('#dash-drives [data-letter="V:"]');
      await app.failCommand('list_disks', { code: 0, message: '讀取失敗' }, 1);
      await app.page.click('#nav-devices');
      await waitForNotice(app, '讀取失敗', 'error');
      await app.page.click('#nav-dashboard');

      const boxes = await app.page.evaluate(() =>
        Array.from(document.getElementById('toast-container').children).map((t) => {
          const r = t.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, right: r.right, width: r.width, pointer: getComputedStyle(t).pointerEvents };
        }),
      );
      assert.equal(boxes.length, 12);
      const width = await app.page.evaluate(() => innerWidth);
      assert.ok(Math.abs(boxes[0].top - 20) < 1, `the stack starts 1.25rem from the top: ${boxes[0].top}`);
      for (let i = 0; i < boxes.length; i++) {
        assert.ok(Math.abs(boxes[i].right - (width - 20)) < 1, 'each notice ends 1.25rem from the right edge');
        assert.ok(boxes[i].width <= 448, 'at most 28rem wide');
        assert.equal(boxes[i].pointer, 'auto');
        if (i) assert.ok(Math.abs(boxes[i].top - boxes[i - 1].bottom - 12) < 1, `notices stack 0.75rem apart: ${JSON.stringify(boxes)}`);
      }
      assert.equal(await app.page.evaluate(() => getComputedStyle(document.getElementById('toast-container')).pointerEvents), 'none');

      // Just before 3 s all are there; at 3 s the successes go; the warning and the error stay to 8 s.
      for (const ms of [2999, 1, 4999, 1]) {
        await app.page.clock.runFor(ms);
        stack.push(await kindsShown());
      }
    } finally {
      await app.resumeClock();
    }
    assert.deepEqual(stack, [[...Array(10).fill('success'), 'warning', 'error'], ['warning', 'error'], ['warning', 'error'], []]);
    const timed = await app.page.evaluate(() => window.__shown.map((e) => [e.kind, e.text, e.gone]));
    const expected = [
      ...Array(10).fill(['success', '已選擇掃描目標 C:（NTFS，465.7 GB）', 3000]),
      ['warning', 'V: 不是本機實體磁碟（網路磁碟機或虛擬磁碟），無法進行底層掃描。', 8000],
      ['error', '讀取失敗', 8000],
    ];
    assert.deepEqual(timed, expected);
  });

  test('start-up: status, both lists one after the other, then the start section; a failed status stops it', async () => {
    await app.reloadPage();
    assert.deepEqual(await app.sentCommands(), [
      { name: 'system_status', args: {} },
      { name: 'list_volumes', args: {} },
      { name: 'list_disks', args: { withSmart: true } },
      { name: 'startup_tab_name', args: {} },
    ]);
    assert.equal(await app.page.evaluate(() => document.body.dataset.ready), 'true');
    assert.deepEqual(
      await app.page.evaluate(() => [document.getElementById('sys-os').textContent, document.getElementById('sys-version').textContent]),
      ['Windows 10.0 (build 22631)', 'v1.0.0'],
    );

    // The status fails: the dashboard keeps its placeholders, no list is read, the failure is told.
    await app.reloadPage({ faults: { system_status: { code: 0, message: '無法取得系統狀態' } } });
    assert.equal(await app.page.evaluate(() => document.body.dataset.ready), 'stopped');
    assert.deepEqual(await app.sentCommands(), [{ name: 'system_status', args: {} }]);
    await waitForNotice(app, '無法取得系統狀態', 'error');
    const shown = await app.page.evaluate(() => ({
      drives: document.getElementById('dash-drives').textContent.trim(),
      pct: document.getElementById('donut-pct').textContent,
      total: document.getElementById('storage-total').textContent,
      used: document.getElementById('storage-used').textContent,
      ok: document.getElementById('health-ok-count').textContent,
      os: document.getElementById('sys-os').textContent,
    }));
    assert.deepEqual(shown, { drives: '正在列舉磁碟…', pct: '—', total: '—', used: '已使用: —', ok: '—', os: 'Windows' });
    assert.deepEqual(await visibleSections(app), ['tab-dashboard']);
    await app.clearFaults();
    await app.reloadPage();
  });
});

describe('the start section argument', { timeout: 400_000 }, () => {
  let xvfb;
  let machine;
  before(async () => {
    xvfb = await startXvfb();
    machine = makeMachine(richMachine());
  });
  after(async () => {
    if (xvfb) await xvfb.close();
  });

  // The section opens once the dashboard has been loaded; the devices section reads its list then.
  async function opensOn(args) {
    const app = await launch({ xvfb, machine, args });
    try {
      assert.equal(await startedUp(app), 'true');
      return {
        sections: await visibleSections(app),
        drives: await app.page.textContent('#dash-drive-count'),
        cards: await app.page.locator('#devices-list .disk-card').count(),
      };
    } finally {
      await app.close();
    }
  }

  test('--tab NAME opens each of the seven sections after the dashboard is drawn', async () => {
    const names = [...SECTIONS];
    const results = {};
    // Two programs at a time on the one display.
    while (names.length) {
      const pair = names.splice(0, 2);
      const got = await Promise.all(pair.map((n) => opensOn(['--tab', n])));
      pair.forEach((n, i) => (results[n] = got[i]));
    }
    for (const name of SECTIONS) {
      assert.deepEqual(results[name], {
        sections: [`tab-${name}`],
        drives: '已連接的磁碟 (6)',
        cards: name === 'devices' ? 8 : 0,
      }, name);
    }
  });

  test('a name that is no section, --tab without a name, or a failed answer keeps the dashboard', async () => {
    const got = await Promise.all([opensOn(['--tab', 'Devices']), opensOn(['--tab'])]);
    for (const g of got) assert.deepEqual(g, { sections: ['tab-dashboard'], drives: '已連接的磁碟 (6)', cards: 0 });

    const app = await launch({ xvfb, machine, args: ['--tab', 'settings'] });
    try {
      assert.equal(await startedUp(app), 'true');
      assert.deepEqual(await visibleSections(app), ['tab-settings']);
      await app.reloadPage({ faults: { startup_tab_name: 'Command startup_tab_name not found' } });
      assert.equal(await app.page.evaluate(() => document.body.dataset.ready), 'true');
      assert.deepEqual(await visibleSections(app), ['tab-dashboard']);
      assert.deepEqual(await notices(app), []);
    } finally {
      await app.close();
    }
  });
});
