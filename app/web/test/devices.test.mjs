// The devices section in the real window: one card per disk with its health as the program reports it,
// the attribute table, text from the disk shown as text, re-reading, choosing a whole disk as the scan
// target, a failing disk list, and a machine without administrator rights.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch } from './harness.mjs';
import { MARKUP_MODEL, makeMachine, plainMachine, richMachine } from './machines.mjs';
import { clearNotices, clippedElements, closeWindow, frames, notices, openWindow, startedUp, visibleSections, waitForNotice } from './page.mjs';

// Each card as it reads, with the colour family of its pill, summary and sector cells.
function diskCards(app) {
  return app.page.evaluate(() => {
    const family = (el) => {
      if (!el) return null;
      const c = Array.from(el.classList).find((x) => /^(bg|text)-(emerald|amber|rose|slate)-/.test(x));
      return c ? c.split('-')[1] : null;
    };
    return Array.from(document.querySelectorAll('#devices-list .disk-card')).map((card) => {
      const cell = (name) => card.querySelector(`[data-cell="${name}"] .cell-value`);
      return {
        title: card.querySelector('.disk-title').textContent,
        meta: card.querySelector('.disk-meta').textContent,
        icon: card.querySelector('i').className,
        pill: [card.querySelector('.health-text').textContent, family(card.querySelector('.health-pill'))],
        summary: card.querySelector('.health-summary')
          ? [card.querySelector('.health-summary').textContent, family(card.querySelector('.health-summary'))]
          : null,
        cells: ['hours', 'reallocated', 'pending', 'written'].map((n) => cell(n).textContent),
        sectors: [family(cell('reallocated')), family(cell('pending'))],
        buttons: Array.from(card.querySelectorAll('button')).map((b) => [b.textContent, b.dataset.act, b.dataset.arg]),
        table: card.querySelector('details.smart-attributes') ? card.querySelectorAll('tbody tr').length : 0,
      };
    });
  });
}

const buttons = (i) => [
  ['建立 .IMG 映像', 'prepareClone', String(i)],
  ['掃描這顆磁碟', 'selectPhysical', String(i)],
];

describe('the devices section', { timeout: 400_000 }, () => {
  let xvfb;
  let machine;
  let app;
  before(async () => {
    machine = makeMachine(richMachine());
    ({ xvfb, app } = await openWindow({ machine, args: ['--tab', 'devices'] }));
    await app.page.waitForSelector('#devices-list .disk-card');
  });
  after(() => closeWindow({ xvfb, app }));

  test('a card per disk, in the order received, saying what the program reports', async () => {
    const hdd = 'fa-solid fa-hard-drive';
    assert.deepEqual(await diskCards(app), [
      {
        title: 'WDC WD10EZEX-08WN4A0 (SATA)', meta: '序號 WD-WCC6Y7KJ1234 • 931.3 GB • 磁區 512B/512B • HDD', icon: hdd,
        pill: ['健康度 100% 健康 (36°C)', 'emerald'],
        summary: ['健康良好，無壞軌記錄，通電時間 9876 小時（約 411 天）', 'emerald'],
        cells: ['9,876 小時', '0 個', '0 個', '—'], sectors: ['emerald', 'emerald'], buttons: buttons(0), table: 12,
      },
      {
        title: 'Samsung SSD 870 EVO 1TB (SATA)', meta: '序號 S6PTNZ0R123456 • 931.3 GB • 磁區 512B/512B • SSD', icon: hdd,
        pill: ['健康度 90% 注意 (33°C)', 'amber'],
        summary: ['偵測到 8 個重配磁區、0 個待處理磁區 — 建議先建立整碟映像再從映像救援', 'amber'],
        // The disk does not report pending sectors: a dash, in no colour of health.
        cells: ['2,000 小時', '8 個', '—', '2.50 TB'], sectors: ['rose', 'slate'], buttons: buttons(1), table: 4,
      },
      {
        title: 'ST4000DM004-2CV104 (SATA)', meta: '序號 ZFN0ABCD • 3.6 TB • 磁區 512B/512B • HDD', icon: hdd,
        pill: ['健康度 60% 危險', 'rose'],
        summary: ['屬性已跌破原廠門檻：Reallocated Sector Count — 請勿繼續直接讀取此碟，立刻建立映像', 'amber'],
        cells: ['43,000 小時', '3 個', '2 個', '—'], sectors: ['rose', 'rose'], buttons: buttons(2), table: 3,
      },
      {
        title: 'Samsung SSD 980 PRO 2TB (NVME)', meta: '序號 S69ENF0R654321 • 1.8 TB • 磁區 4096B/4096B • SSD', icon: hdd,
        pill: ['健康度 60% 健康 (45°C)', 'emerald'],
        summary: ['健康良好，壽命剩餘 60%，已寫入 1.0 TB', 'emerald'],
        cells: ['5,000 小時', '—', '0 個', '1.02 TB'], sectors: ['slate', 'emerald'], buttons: buttons(3), table: 9,
      },
      {
        title: 'WD_BLACK SN770 500GB (NVME)', meta: '序號 22517Z800123 • 476.8 GB • 磁區 512B/512B • SSD', icon: hdd,
        pill: ['健康度 8% 注意 (37°C)', 'amber'],
        summary: ['偵測到 0 筆媒體錯誤，壽命已使用 92% — 建議先映像', 'amber'],
        cells: ['0 小時', '—', '0 個', '—'], sectors: ['slate', 'emerald'], buttons: buttons(4), table: 5,
      },
      {
        title: 'KIOXIA EXCERIA 256GB (NVME)', meta: '序號 — • 238.4 GB • 磁區 512B/512B • SSD', icon: hdd,
        pill: ['健康度 25% 危險 (47°C)', 'rose'],
        summary: ['NVMe 回報嚴重警告 (0x04)，備用區塊 100% — 請立刻建立整碟映像後再救援', 'amber'],
        cells: ['0 小時', '—', '0 個', '—'], sectors: ['slate', 'emerald'], buttons: buttons(5), table: 5,
      },
      {
        // No model: the disk's number; a USB bridge that gives no health data has no score.
        title: 'PhysicalDrive6 (USB)', meta: '序號 — • 29.8 GB • 磁區 512B/512B • USB', icon: 'fa-brands fa-usb',
        pill: ['不支援', 'slate'],
        summary: ['此裝置不支援 S.M.A.R.T.（USB 外接盒的橋接晶片通常會阻擋 ATA 直通指令）', 'amber'],
        cells: ['—', '—', '—', '—'], sectors: ['slate', 'slate'], buttons: buttons(6), table: 0,
      },
      {
        // The disk cannot be opened for its health data: no report at all.
        title: `${MARKUP_MODEL} (SATA)`, meta: '序號 "><svg onload=alert(1)> • 465.7 GB • 磁區 512B/512B • HDD', icon: hdd,
        pill: ['需要管理員權限或不支援', 'slate'],
        summary: null,
        cells: ['—', '—', '—', '—'], sectors: ['slate', 'slate'], buttons: buttons(7), table: 0,
      },
    ]);
    assert.deepEqual(
      await app.page.evaluate(() => ({
        markup: document.querySelectorAll('#devices-list b, #devices-list script, #devices-list svg').length,
        pwned: window.__pwned === undefined ? null : window.__pwned,
      })),
      { markup: 0, pwned: null },
    );
  });

  test('the attribute table lists the first 12 rows that are critical, failing or counted', async () => {
    const table = (index) =>
      app.page.evaluate((i) => {
        const d = document.querySelector(`#devices-list .disk-card[data-index="${i}"] details`);
        return {
          open: d.open,
          summary: d.querySelector('summary').textContent,
          head: Array.from(d.querySelectorAll('th')).map((th) => th.textContent),
          rows: Array.from(d.querySelectorAll('tbody tr')).map((tr) => [
            ...Array.from(tr.children).map((td) => td.textContent),
            tr.classList.contains('failing'),
            getComputedStyle(tr.children[5]).fontWeight,
          ]),
        };
      }, index);
    const good = await table(0);
    assert.equal(good.open, false, 'collapsed until opened');
    assert.equal(good.summary, '查看 S.M.A.R.T. 原始屬性表');
    assert.deepEqual(good.head, ['ID', '屬性', '目前', '最差', '門檻', '原始值', '']);
    // Ids 8 and 10 (raw 0, not critical) are left out; 198 and 199 come after the twelfth.
    assert.deepEqual(
      good.rows.map((r) => r[0]),
      ['0x01', '0x03', '0x04', '0x05', '0x07', '0x09', '0x0C', '0xC0', '0xC1', '0xC2', '0xC4', '0xC5'],
    );
    assert.deepEqual(good.rows[3], ['0x05', 'Reallocated Sector Count', '200', '200', '140', '0', '', false, '700']);
    assert.deepEqual(good.rows[5], ['0x09', 'Power On Hours', '87', '87', '—', '9876', '', false, '700']);
    const failing = await table(2);
    assert.deepEqual(failing.rows[0], ['0x05', 'Reallocated Sector Count', '9', '9', '10', '3', '已失效', true, '700']);
    assert.deepEqual(failing.rows.slice(1).map((r) => r[7]), [false, false]);

    await app.page.click('#devices-list .disk-card[data-index="2"] summary');
    assert.equal((await table(2)).open, true);
    await app.page.locator('#devices-list .disk-card[data-index="2"]').scrollIntoViewIfNeeded();
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('devices-attributes-dark');
    await app.page.click('#devices-list .disk-card[data-index="2"] summary');
  });

  test('screenshots of the devices section, dark and light', async () => {
    await clearNotices(app);
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 0));
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('devices-dark');
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 1e6));
    await app.screenshot('devices-dark-end');
    await app.page.click('#theme-toggle');
    await app.page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 0));
    await app.screenshot('devices-light');
    await app.page.evaluate(() => document.getElementById('content').scrollTo(0, 1e6));
    await app.screenshot('devices-light-end');
    await app.page.click('#theme-toggle');
  });

  test('the disks are read afresh on every opening and on 重新讀取, with their health', async () => {
    await app.clearSent();
    await app.page.click('#nav-dashboard');
    await app.page.click('#nav-devices');
    await app.page.click('#tab-devices button:has-text("重新讀取")');
    await app.page.waitForSelector('#devices-list .disk-card');
    assert.deepEqual(await app.sentCommands(), [
      { name: 'list_disks', args: { withSmart: true } },
      { name: 'list_disks', args: { withSmart: true } },
    ]);
  });

  test('掃描這顆磁碟 picks the whole disk and opens the scan section', async () => {
    await clearNotices(app);
    await app.page.click('#devices-list .disk-card[data-index="3"] button:has-text("掃描這顆磁碟")');
    assert.deepEqual(await visibleSections(app), ['tab-scan']);
    assert.equal(await app.page.getAttribute('#nav-scan', 'aria-current'), 'page');
    await waitForNotice(app, '已選擇掃描目標 PhysicalDrive3（整碟掃描只能用深層模式）', 'info');
    await app.page.click('#nav-devices');
    await app.page.waitForSelector('#devices-list .disk-card');
  });

  test('a failing disk list is told with its text, and the list is then empty', async () => {
    const failures = [
      [{ code: 21, message: '裝置尚未就緒。' }, '裝置尚未就緒。'],
      ['command list_disks missing required key withSmart', 'command list_disks missing required key withSmart'],
    ];
    for (const [error, text] of failures) {
      await clearNotices(app);
      await app.failCommand('list_disks', error, 1);
      await app.page.click('#tab-devices button:has-text("重新讀取")');
      await waitForNotice(app, text, 'error');
      assert.deepEqual(await notices(app), [{ kind: 'error', text }]);
      assert.equal((await app.page.textContent('#devices-list')).trim(), '沒有偵測到實體磁碟');
    }
    await app.page.click('#tab-devices button:has-text("重新讀取")');
    await app.page.waitForSelector('#devices-list .disk-card');
  });

  test('an answer that arrives after a newer reading is not drawn', async () => {
    // The first reading's answer (eight disks) is held back; meanwhile the machine loses five disks and
    // a second reading draws three. The late answer must not bring the five back.
    const rich = richMachine();
    await app.holdAnswers('list_disks', 1);
    await app.page.click('#tab-devices button:has-text("重新讀取")');
    makeMachine({ ...rich, disks: rich.disks.slice(0, 3), volumes: rich.volumes.filter((v) => v.folder || v.disk < 3) }, machine);
    await app.page.click('#tab-devices button:has-text("重新讀取")');
    await app.page.waitForFunction(() => document.querySelectorAll('#devices-list .disk-card').length === 3);
    await app.releaseAnswers();
    await frames(app, 3);
    assert.equal(await app.page.locator('#devices-list .disk-card').count(), 3);
    makeMachine(rich, machine);
  });
});

describe('the devices section without administrator rights', { timeout: 400_000 }, () => {
  test('every card says that its health needs rights', async () => {
    const app = await launch({ machine: makeMachine(plainMachine()), args: ['--tab', 'devices'] });
    try {
      assert.equal(await startedUp(app), 'true');
      await app.page.waitForSelector('#devices-list .disk-card');
      const cards = await diskCards(app);
      assert.deepEqual(
        cards.map((c) => [c.title, c.pill[0], c.summary, c.cells.join(' '), c.table]),
        [
          ['WDC WD10EZEX-08WN4A0 (SATA)', '需要管理員權限或不支援', null, '— — — —', 0],
          ['Samsung SSD 980 PRO 2TB (NVME)', '需要管理員權限或不支援', null, '— — — —', 0],
          ['SanDisk Ultra (USB)', '需要管理員權限或不支援', null, '— — — —', 0],
        ],
      );
    } finally {
      await app.close();
    }
  });
});
