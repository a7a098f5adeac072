// The main window: where it opens, its size limits, its title by the rights of the process, the start
// section argument, the page's fonts and icons, and local storage that survives a restart.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { config, demoMachine, freshHome, launch, startXvfb, writeMachine } from './harness.mjs';

describe('the main window', { skip: !demoMachine() && 'the demo machine is not built', timeout: 400_000 }, () => {
  let xvfb;
  before(async () => {
    xvfb = await startXvfb({ width: 1600, height: 1000 });
  });
  after(async () => {
    if (xvfb) await xvfb.close();
  });

  test('opens centred at 1480 x 940, no smaller than 1100 x 700, titled for an elevated process', async () => {
    const app = await launch({ xvfb });
    try {
      const title = 'Velmora v1.0.0 — 管理員';
      const g = await app.windowGeometry(title);
      assert.deepEqual(
        { x: g.x, y: g.y, width: g.width, height: g.height, minWidth: g.minWidth, minHeight: g.minHeight },
        { x: (1600 - 1480) / 2, y: (1000 - 940) / 2, width: 1480, height: 940, minWidth: 1100, minHeight: 700 },
      );
      // The page fills the window.
      const inner = await app.page.evaluate(() => [innerWidth, innerHeight]);
      assert.deepEqual(inner, [1480, 940]);
      // The dashboard with its Chinese text and icons, drawn once the status has arrived.
      await app.page.waitForFunction(() => document.body.dataset.ready === 'true');
      const shown = await app.page.evaluate(() => ({
        drives: document.getElementById('dash-drive-count').textContent,
        lang: document.documentElement.lang,
        icon: getComputedStyle(document.querySelector('.fa-gauge-high'), '::before').content.codePointAt(1).toString(16),
      }));
      const locals = demoMachine().volumes.filter((v) => v.drive_type !== 'remote').length;
      assert.deepEqual(shown, { drives: `已連接的磁碟 (${locals})`, lang: 'zh-TW', icon: 'f625' });
      await app.screenshot('window-dashboard');
      await app.screenshotScreen('window-screen');
      // Zooming from the keyboard or with Ctrl and the mouse wheel leaves the page at its size.
      await app.xdotool('windowfocus', '--sync', g.id);
      await app.xdotool('mousemove', '700', '500');
      await app.xdotool('key', 'ctrl+plus', 'ctrl+equal', 'ctrl+minus');
      await app.xdotool('keydown', 'ctrl', 'click', '4', 'click', '4', 'keyup', 'ctrl');
      await app.page.waitForTimeout(300);
      assert.deepEqual(await app.page.evaluate(() => [innerWidth, devicePixelRatio]), [1480, 1]);
    } finally {
      await app.close();
    }
  });

  test('a process without administrator rights says so in its title; --tab names the start section', async () => {
    const machine = writeMachine({ disks: [], volumes: [], system: { elevated: false } });
    const app = await launch({ xvfb, machine, args: ['--tab', 'devices'] });
    try {
      await app.waitForWindow('Velmora v1.0.0 — 一般權限 — 掃描功能受限');
      assert.deepEqual(await app.invoke('startup_tab_name', {}), { ok: 'devices' });
      const status = await app.invoke('system_status', {});
      assert.equal(status.ok.elevated, false);
      await app.page.waitForFunction(() => document.body.dataset.ready === 'true');
      assert.equal(
        await app.page.evaluate(() => document.getElementById('elevation-banner').classList.contains('hidden')),
        false,
      );
      await app.screenshot('window-not-elevated');
    } finally {
      await app.close();
    }
  });

  test('local storage survives a restart on the same profile', async () => {
    const home = freshHome();
    let app = await launch({ xvfb, home });
    try {
      assert.equal(await app.page.evaluate(() => document.documentElement.classList.contains('dark')), true);
      await app.page.click('#theme-toggle');
      assert.equal(await app.page.evaluate(() => localStorage.getItem('velmora-theme')), 'light');
    } finally {
      const { code } = await app.close();
      assert.equal(code, 0, 'the program ends normally on SIGTERM');
    }
    app = await launch({ xvfb, home });
    try {
      assert.equal(await app.page.evaluate(() => localStorage.getItem('velmora-theme')), 'light');
      await app.page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
      await app.screenshot('window-light-after-restart');
    } finally {
      await app.close();
    }
  });

  test('request_elevation: a declined prompt keeps the program running, an accepted one ends it with 0', async () => {
    let machine = writeMachine({ disks: [], volumes: [], system: { elevated: false, relaunch: 'cancel' } });
    let app = await launch({ xvfb, machine });
    try {
      assert.deepEqual(await app.invoke('request_elevation', {}), {
        err: { code: 0, message: '使用者取消了權限提升請求' },
      });
      assert.equal((await app.invoke('scan_progress', {})).ok.phase, 'idle');
    } finally {
      await app.close();
    }

    machine = writeMachine({ disks: [], volumes: [], system: { elevated: false, relaunch: 'ok', relaunch_log: 'relaunch.log' } });
    app = await launch({ xvfb, machine });
    try {
      // The answer may or may not reach the page before the program ends.
      app.page.evaluate(() => window.velmora.core.invoke('request_elevation', {})).catch(() => {});
      const { code } = await Promise.race([
        app.child.exited,
        new Promise((_, reject) => setTimeout(() => reject(new Error('the program did not end')), 60_000).unref()),
      ]);
      assert.equal(code, 0);
      const log = path.join(path.dirname(machine), 'relaunch.log');
      assert.ok(existsSync(log));
      assert.equal(readFileSync(log, 'utf8').trim(), config.velmora);
    } finally {
      await app.close();
    }
  });
});
