// The dashboard in the real window: its figures against the machine description, the volume cards as
// scan targets, text from the disk shown as text, failing lists, and a machine without administrator
// rights with its banner and elevation request.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launch } from './harness.mjs';
import { HEALTH, MARKUP_LABEL, makeMachine, plainMachine, richMachine } from './machines.mjs';
import { clearNotices, clippedElements, closeWindow, notices, openWindow, startedUp, visibleSections, waitForNotice } from './page.mjs';

// What each volume card shows, read off the page.
function cards(app) {
  return app.page.evaluate(() =>
    Array.from(document.querySelectorAll('#dash-drives .drive-card')).map((c) => {
      const bar = c.querySelector('.rounded-full > div');
      const color = Array.from(bar.classList).find((x) => x.startsWith('bg-'));
      return {
        letter: c.dataset.letter,
        title: c.querySelector('.drive-title').textContent,
        badge: c.querySelector('.drive-title + span').textContent,
        meta: c.querySelector('.drive-meta').textContent,
        icon: c.querySelector('i').className,
        width: bar.style.width,
        color,
        selected: c.dataset.selected === 'true' && !!c.querySelector('.drive-check') && c.classList.contains('border-2'),
      };
    }),
  );
}

function summary(app) {
  return app.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      count: t('dash-drive-count'),
      pct: t('donut-pct'),
      ring: document.getElementById('donut-ring').getAttribute('stroke-dasharray'),
      total: t('storage-total'),
      used: t('storage-used'),
      free: t('storage-free'),
      ok: t('health-ok-count'),
      warn: t('health-warn-count'),
      unknown: document.getElementById('health-unknown').classList.contains('hidden') ? null : t('health-unknown-count'),
    };
  });
}

describe('the dashboard', { timeout: 400_000 }, () => {
  let xvfb;
  let machine;
  let app;
  before(async () => {
    machine = makeMachine(richMachine());
    ({ xvfb, app } = await openWindow({ machine }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('figures, cards and health counts are those of the machine description', async () => {
    assert.deepEqual(await visibleSections(app), ['tab-dashboard']);
    assert.equal(await app.page.isHidden('#elevation-banner'), true);
    assert.deepEqual(await summary(app), {
      count: '已連接的磁碟 (6)',
      // Local volumes (the network drive G: left out): 1,616 GB of which 323 GB free.
      pct: '80%',
      ring: '80 100',
      // Every disk counts, also the two without a volume: 9.3 x 10^12 bytes.
      total: '8.5 TB',
      used: '已使用: 1.2 TB',
      free: '可用: 300.8 GB',
      // Good: an ATA and an NVMe disk; attention: ATA and NVMe warnings and criticals; not rated: the
      // USB bridge that gives no health data and the disk that cannot be opened for it.
      ok: '2 顆磁碟',
      warn: '4 顆磁碟',
      unknown: '2 顆磁碟不支援 S.M.A.R.T.',
    });
    const hdd = 'fa-solid fa-hard-drive';
    assert.deepEqual(await cards(app), [
      // The scan section's target list starts on the first volume with a disk: its card is the target.
      { letter: 'C:', title: '系統 (C:)', badge: 'HDD', meta: '465.7 GB 總容量 • 93.1 GB 可用 • NTFS', icon: hdd, width: '80%', color: 'bg-brand-600', selected: true },
      { letter: 'D:', title: `${MARKUP_LABEL} (D:)`, badge: 'SSD', meta: '931.3 GB 總容量 • 130.4 GB 可用 • NTFS', icon: hdd, width: '86%', color: 'bg-rose-500', selected: false },
      { letter: 'E:', title: '本機磁碟 (E:)', badge: 'SSD', meta: '59.6 GB 總容量 • 44.7 GB 可用 • FAT32', icon: hdd, width: '25%', color: 'bg-emerald-500', selected: false },
      { letter: 'F:', title: '本機磁碟 (F:)', badge: 'RAW', meta: '0 B 總容量 • 0 B 可用 • RAW', icon: hdd, width: '0%', color: 'bg-emerald-500', selected: false },
      { letter: 'H:', title: 'KINGSTON (H:)', badge: 'USB', meta: '29.8 GB 總容量 • 27.9 GB 可用 • FAT32', icon: 'fa-brands fa-usb', width: '6%', color: 'bg-emerald-500', selected: false },
      { letter: 'V:', title: '虛擬 (V:)', badge: 'NTFS', meta: '18.6 GB 總容量 • 4.7 GB 可用 • NTFS', icon: hdd, width: '75%', color: 'bg-brand-600', selected: false },
    ]);
    // The icons and the Chinese text are drawn with real fonts.
    const fonts = await app.page.evaluate(async () => {
      await document.fonts.ready;
      const glyph = (el) => getComputedStyle(el, '::before').content;
      return {
        usb: glyph(document.querySelector('#dash-drives .fa-usb')),
        solid: document.fonts.check('900 16px "Font Awesome 6 Free"'),
        brands: document.fonts.check('400 16px "Font Awesome 6 Brands"'),
      };
    });
    assert.deepEqual(fonts, { usb: '"\uf287"', solid: true, brands: true });
  });

  test('a label that looks like markup is shown as its characters and runs nothing', async () => {
    const d = await app.page.evaluate(() => ({
      images: document.querySelectorAll('#dash-drives img, #dash-drives script').length,
      pwned: window.__pwned === undefined ? null : window.__pwned,
    }));
    assert.deepEqual(d, { images: 0, pwned: null });
  });

  test('a volume card picks the scan target; a volume on no physical disk cannot be picked', async () => {
    await clearNotices(app);
    await app.page.click('#dash-drives [data-letter="C:"]');
    await waitForNotice(app, '已選擇掃描目標 C:（NTFS，465.7 GB）', 'success');
    const picked = async () => (await cards(app)).filter((c) => c.selected).map((c) => c.letter);
    assert.deepEqual(await picked(), ['C:']);
    await app.page.click('#dash-drives [data-letter="D:"]');
    await waitForNotice(app, '已選擇掃描目標 D:（NTFS，931.3 GB）', 'success');
    assert.deepEqual(await picked(), ['D:']);
    await app.page.click('#dash-drives [data-letter="V:"]');
    await waitForNotice(app, 'V: 不是本機實體磁碟（網路磁碟機或虛擬磁碟），無法進行底層掃描。', 'warning');
    assert.deepEqual(await picked(), ['D:'], 'the target stays');
    assert.deepEqual(await visibleSections(app), ['tab-dashboard'], 'the dashboard stays open');

    // Reloading keeps the target's highlight; choosing a whole disk on the devices section clears it.
    await clearNotices(app);
    await app.clearSent();
    await app.page.click('#tab-dashboard button:has-text("重新整理")');
    await waitForNotice(app, '磁碟清單已重新載入', 'success');
    assert.deepEqual((await app.sentCommands()).map((c) => c.name), ['list_volumes', 'list_disks']);
    assert.deepEqual(await picked(), ['D:']);
    await app.page.click('#nav-devices');
    await app.page.click('#devices-list .disk-card[data-index="2"] button:has-text("掃描這顆磁碟")');
    await app.page.click('#nav-dashboard');
    assert.deepEqual(await picked(), []);
  });

  test('screenshots of the dashboard, dark and light', async () => {
    await clearNotices(app);
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('dashboard-dark');
    await app.page.click('#theme-toggle');
    await app.page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
    await app.screenshot('dashboard-light');
    // The narrowest window the program allows.
    const id = await app.waitForWindow('Velmora v1.0.0 — 管理員');
    await app.xdotool('windowsize', '--sync', id, '1100', '700');
    await app.page.waitForFunction(() => innerWidth === 1100);
    const overlaps = await app.page.evaluate(() => {
      // No card's content reaches past its card, and no two cards overlap.
      const out = [];
      const list = Array.from(document.querySelectorAll('#dash-drives .drive-card'));
      for (const c of list) {
        const r = c.getBoundingClientRect();
        for (const child of c.querySelectorAll('*')) {
          const k = child.getBoundingClientRect();
          if (k.width && (k.right > r.right + 0.5 || k.left < r.left - 0.5)) out.push(c.dataset.letter + ' ' + child.className);
        }
      }
      for (let i = 0; i < list.length; i++)
        for (let j = i + 1; j < list.length; j++) {
          const a = list[i].getBoundingClientRect();
          const b = list[j].getBoundingClientRect();
          if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.push('overlap ' + i + ' ' + j);
        }
      return out;
    });
    assert.deepEqual(overlaps, []);
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('dashboard-light-narrow');
    await app.xdotool('windowsize', '--sync', id, '1480', '940');
    await app.page.click('#theme-toggle');
  });

  test('failing lists count as empty, without a notice of their own', async () => {
    await clearNotices(app);
    await app.failCommand('list_volumes', { code: 0, message: '列舉失敗' });
    await app.failCommand('list_disks', 'Command list_disks not found');
    await app.page.click('#tab-dashboard button:has-text("重新整理")');
    await waitForNotice(app, '磁碟清單已重新載入', 'success');
    assert.deepEqual(await notices(app), [{ kind: 'success', text: '磁碟清單已重新載入' }]);
    assert.deepEqual(await summary(app), {
      count: '已連接的磁碟 (0)',
      pct: '0%',
      ring: '0 100',
      total: '0 B',
      used: '已使用: 0 B',
      free: '可用: 0 B',
      ok: '0 顆磁碟',
      warn: '0 顆磁碟',
      unknown: null,
    });
    assert.equal((await app.page.textContent('#dash-drives')).trim(), '沒有偵測到本機磁碟區');
    await app.clearFaults();
  });

  test('one good, one critical and one unsupported disk count one each', async () => {
    makeMachine(
      {
        system: { elevated: true },
        health: { ata_good: HEALTH.ata_good, nvme_critical: HEALTH.nvme_critical },
        disks: [
          { model: 'A', bus: 'sata', health: 'ata_good' },
          { model: 'B', bus: 'nvme', health: 'nvme_critical' },
          { model: 'C', bus: 'usb', removable: true },
        ],
        volumes: [{ letter: 'C', disk: 0, label: 'A', filesystem: 'NTFS', total_bytes: 1000, free_bytes: 1000 }],
      },
      machine,
    );
    await app.page.click('#tab-dashboard button:has-text("重新整理")');
    await app.page.waitForFunction(() => document.getElementById('dash-drive-count').textContent === '已連接的磁碟 (1)');
    const s = await summary(app);
    assert.deepEqual([s.ok, s.warn, s.unknown, s.pct], ['1 顆磁碟', '1 顆磁碟', '1 顆磁碟不支援 S.M.A.R.T.', '0%']);
  });
});

describe('the dashboard without administrator rights', { timeout: 400_000 }, () => {
  let machine;
  let app;
  before(async () => {
    machine = makeMachine(plainMachine());
    app = await launch({ machine });
    assert.equal(await startedUp(app), 'true');
  });
  after(async () => {
    if (app) await app.close();
  });

  test('the banner asks for rights; no health data is asked for, so every disk counts as not rated', async () => {
    assert.equal(await app.page.isVisible('#elevation-banner'), true);
    assert.equal(await app.page.textContent('#elevation-hint'), '目前以一般權限執行。掃描、S.M.A.R.T. 與映像功能需要管理員權限。');
    assert.deepEqual(await summary(app), {
      count: '已連接的磁碟 (2)',
      pct: '38%',
      ring: '38 100',
      total: '2.8 TB',
      used: '已使用: 1.0 TB',
      free: '可用: 1.6 TB',
      ok: '0 顆磁碟',
      warn: '0 顆磁碟',
      unknown: '3 顆磁碟需要管理員權限',
    });
    await app.reloadPage();
    const lists = (await app.sentCommands()).filter((c) => c.name === 'list_disks');
    assert.deepEqual(lists, [{ name: 'list_disks', args: { withSmart: false } }]);
    // Without health data the program cannot tell an SSD behind SATA; the NVMe bus says it.
    assert.deepEqual((await cards(app)).map((c) => [c.letter, c.badge]), [['C:', 'HDD'], ['D:', 'SSD']]);
    await app.screenshot('dashboard-not-elevated');
  });

  test('the elevation request that the user declines is told, and the program keeps running', async () => {
    await clearNotices(app);
    await app.page.click('#elevation-banner button:has-text("以管理員身分重新啟動")');
    await waitForNotice(app, '使用者取消了權限提升請求', 'error');
    assert.deepEqual((await app.sentCommands()).slice(-1), [{ name: 'request_elevation', args: {} }]);
    assert.equal((await app.invoke('scan_progress', {})).ok.phase, 'idle');
  });

  test('an elevation request that succeeds ends this instance with status 0', async () => {
    makeMachine({ ...plainMachine(), system: { elevated: false, relaunch: 'ok', relaunch_log: 'relaunch.log' } }, machine);
    // The program may end before the click has been reported back.
    await app.page.click('#elevation-banner button:has-text("以管理員身分重新啟動")').catch(() => {});
    const { code } = await Promise.race([
      app.child.exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error('the program did not end')), 60_000).unref()),
    ]);
    assert.equal(code, 0);
  });
});
