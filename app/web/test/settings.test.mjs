// The theme and the settings section in the real window: what is stored in local storage, what comes back
// after a restart of the program, damaged stored values, and storage that is full.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { freshHome, launch } from './harness.mjs';
import { makeMachine, plainMachine } from './machines.mjs';
import { clearNotices, clippedElements, closeWindow, openWindow, startedUp, waitForNotice } from './page.mjs';

// The preference controls as the page shows them.
function controls(app) {
  return app.page.evaluate(() => ({
    throttle: document.getElementById('opt-throttle').checked,
    structure: document.getElementById('opt-structure').checked,
    skipBad: document.getElementById('opt-skip-bad').checked,
    mirror: document.getElementById('opt-throttle-mirror').checked,
    collision: document.getElementById('opt-collision').value,
  }));
}

const DEFAULTS = { throttle: false, structure: true, skipBad: true, mirror: false, collision: 'rename' };

const stored = (app) =>
  app.page.evaluate(() => ({ theme: localStorage.getItem('velmora-theme'), settings: localStorage.getItem('velmora-settings') }));

// A check box the page shows in another section is changed where it is shown, as a person would.
async function check(app, section, id, checked) {
  await app.page.click(`#nav-${section}`);
  await app.page.setChecked(`#${id}`, checked);
}

describe('theme and settings', { timeout: 400_000 }, () => {
  let xvfb;
  let machine;
  let home;
  let app;
  before(async () => {
    machine = makeMachine(plainMachine());
    home = freshHome();
    ({ xvfb, app } = await openWindow({ machine, home }));
  });
  after(() => closeWindow({ xvfb, app }));

  test('the page opens dark with its defaults; the theme button switches and stores the theme', async () => {
    assert.equal(await app.page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.deepEqual(await controls(app), DEFAULTS);
    assert.deepEqual(await stored(app), { theme: null, settings: null });
    const icons = () =>
      app.page.evaluate(() => [
        getComputedStyle(document.querySelector('#theme-toggle .theme-moon')).display !== 'none',
        getComputedStyle(document.querySelector('#theme-toggle .theme-sun')).display !== 'none',
      ]);
    assert.deepEqual(await icons(), [false, true], 'a sun in the dark theme');
    await app.page.click('#theme-toggle');
    assert.equal(await app.page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    assert.equal((await stored(app)).theme, 'light');
    assert.deepEqual(await icons(), [true, false], 'a moon in the light theme');
    await app.page.click('#theme-toggle');
    assert.equal((await stored(app)).theme, 'dark');
    await app.page.click('#theme-toggle');
  });

  test('the settings throttle box sets the scan page\'s, never the other way round, and is not stored', async () => {
    await check(app, 'settings', 'opt-throttle-mirror', true);
    assert.equal((await controls(app)).throttle, true);
    await check(app, 'settings', 'opt-throttle-mirror', false);
    assert.equal((await controls(app)).throttle, false);
    await check(app, 'scan', 'opt-throttle', true);
    assert.equal((await controls(app)).mirror, false);

    await check(app, 'recovery', 'opt-structure', false);
    await check(app, 'settings', 'opt-skip-bad', false);
    await app.page.click('#nav-recovery');
    await app.page.selectOption('#opt-collision', 'overwrite');
    await check(app, 'settings', 'opt-throttle-mirror', true);
    await clearNotices(app);
    await app.page.click('#tab-settings button:has-text("儲存設定")');
    await waitForNotice(app, '偏好設定已儲存', 'success');
    assert.deepEqual(JSON.parse((await stored(app)).settings), {
      'opt-throttle': true,
      'opt-structure': false,
      'opt-skip-bad': false,
      collision: 'overwrite',
    });
    // Changed again but not saved: only the button stores.
    await check(app, 'settings', 'opt-skip-bad', true);
    assert.equal(JSON.parse((await stored(app)).settings)['opt-skip-bad'], false);
    assert.deepEqual(await clippedElements(app), []);
    await app.screenshot('settings-light');
  });

  test('theme and settings survive a restart of the program; the settings throttle box starts unchecked', async () => {
    const { code } = await app.close();
    app = null;
    assert.equal(code, 0);
    app = await launch({ xvfb, machine, home, args: ['--tab', 'settings'] });
    assert.equal(await startedUp(app), 'true');
    assert.equal(await app.page.evaluate(() => document.documentElement.classList.contains('dark')), false);
    assert.deepEqual(await controls(app), { throttle: true, structure: false, skipBad: false, mirror: false, collision: 'overwrite' });
    await app.screenshot('settings-after-restart');
  });

  test('a stored value that is damaged or of the wrong kind keeps the defaults; the page still starts', async () => {
    const cases = [
      [{ theme: 'blue', settings: 'not json{' }, true, DEFAULTS],
      [{ theme: '', settings: 'null' }, true, DEFAULTS],
      [{ theme: 'LIGHT', settings: '[true, false]' }, true, DEFAULTS],
      [{ theme: 'light', settings: '"text"' }, false, DEFAULTS],
      // Only the drop-down stored: it comes back, the boxes keep their defaults.
      [{ theme: 'dark', settings: '{"collision":"skip"}' }, true, { ...DEFAULTS, collision: 'skip' }],
      // Values of the wrong kind, and a drop-down value it does not offer.
      [{ theme: 'dark', settings: '{"opt-throttle":"yes","opt-skip-bad":0,"opt-structure":null,"collision":"delete"}' }, true, DEFAULTS],
      [{ theme: 'dark', settings: '{"opt-throttle":true,"collision":""}' }, true, { ...DEFAULTS, throttle: true }],
    ];
    for (const [values, dark, expected] of cases) {
      await app.page.evaluate(({ theme, settings }) => {
        localStorage.setItem('velmora-theme', theme);
        localStorage.setItem('velmora-settings', settings);
      }, values);
      await app.reloadPage();
      assert.equal(await app.page.evaluate(() => document.body.dataset.ready), 'true', JSON.stringify(values));
      assert.equal(await app.page.evaluate(() => document.documentElement.classList.contains('dark')), dark, JSON.stringify(values));
      assert.deepEqual(await controls(app), expected, JSON.stringify(values));
    }
  });

  test('saving into full storage warns and stores nothing; the page keeps working', async () => {
    await app.page.evaluate(() => localStorage.clear());
    await app.reloadPage();
    // Fill the origin's storage until not even a short value fits.
    const filled = await app.page.evaluate(() => {
      let n = 0;
      for (let size = 1 << 20; size >= 1; size = Math.floor(size / 4)) {
        const chunk = 'x'.repeat(size);
        for (;;) {
          try {
            localStorage.setItem('filler-' + n, chunk);
            n++;
          } catch (e) {
            break;
          }
        }
      }
      return n;
    });
    assert.ok(filled > 0);
    await app.page.click('#nav-settings');
    await clearNotices(app);
    await app.page.click('#tab-settings button:has-text("儲存設定")');
    await waitForNotice(app, '無法儲存設定（瀏覽器儲存空間不可用）', 'warning');
    assert.equal((await stored(app)).settings, null);
    // The theme still changes although it cannot be stored.
    const before = await app.page.evaluate(() => document.documentElement.classList.contains('dark'));
    await app.page.click('#theme-toggle');
    assert.equal(await app.page.evaluate(() => document.documentElement.classList.contains('dark')), !before);
    await app.page.click('#nav-dashboard');
    assert.equal(await app.page.isVisible('#tab-dashboard'), true);
    await app.page.evaluate(() => localStorage.clear());
  });
});
