// Named commands from the page through the shell to the command layer, on the demo machine.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { demoMachine, launch } from './harness.mjs';

const machine = demoMachine();

describe('commands from the page', { skip: !machine && 'the demo machine is not built', timeout: 400_000 }, () => {
  let app;
  before(async () => {
    app = await launch();
  });
  after(async () => {
    if (app) await app.close();
  });

  test('system_status resolves with the demo machine\'s figures', async () => {
    const [major, minor, build] = machine.system.os_version;
    const { ok, err } = await app.invoke('system_status', {});
    assert.equal(err, undefined);
    assert.deepEqual(ok, {
      elevated: machine.system.elevated,
      osVersion: `Windows ${major}.${minor} (build ${build})`,
      appVersion: '1.0.0',
      diskCount: machine.disks.length,
      volumeCount: machine.volumes.length,
      canAccessDisks: machine.system.elevated,
      hint: '已取得管理員權限，所有功能可用',
    });
  });

  test('failures reject: the shell\'s own as plain text, a command\'s as {code, message}', async () => {
    const cases = [
      ['pause_scan', {}, 'command pause_scan missing required key paused'],
      ['pause_scan', { paused: true }, { code: 0, message: '沒有進行中的掃描' }],
      ['scan_progres', {}, 'Command scan_progres not found'],
      ['SCAN_PROGRESS', {}, 'Command SCAN_PROGRESS not found'],
      ['', {}, 'Command  not found'],
      ['scan_progress', [1, 2], 'invalid args for command `scan_progress`: the arguments are not an object'],
    ];
    for (const [name, args, expected] of cases) {
      assert.deepEqual(await app.invoke(name, args), { err: expected }, `${name} ${JSON.stringify(args)}`);
    }
  });

  test('concurrent calls, answered on other threads and in the call, each settle with their own answer', async () => {
    const results = await app.page.evaluate(async () => {
      const calls = [];
      for (let i = 0; i < 60; i++) {
        const name = ['system_status', 'scan_progress', 'startup_tab_name'][i % 3];
        calls.push(window.velmora.core.invoke(name, {}).then((ok) => [name, ok]));
      }
      return Promise.all(calls);
    });
    for (const [name, value] of results) {
      if (name === 'system_status') assert.equal(value.appVersion, '1.0.0');
      else if (name === 'scan_progress') assert.equal(value.phase, 'idle');
      else assert.equal(value, null);
    }
  });

  test('the page API object cannot be replaced by the page', async () => {
    const kept = await app.page.evaluate(() => {
      const before = window.velmora;
      try {
        window.velmora = { core: { invoke: () => Promise.resolve('forged') } };
      } catch {
        // strict-mode pages get an exception; the object stays either way
      }
      return window.velmora === before && Object.isFrozen(window.velmora.core);
    });
    assert.equal(kept, true);
  });
});
