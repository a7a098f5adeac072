// Start-up without a display: the program ends at once with status 101 and says why on standard error.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { freePort, runToEnd } from './harness.mjs';

describe('start-up without a display', { timeout: 400_000 }, () => {
  test('no DISPLAY at all', async () => {
    const r = await runToEnd({});
    assert.equal(r.code, 101, r.stderr);
    assert.match(r.stderr, /^Velmora 啟動失敗: .+/m);
    assert.equal(r.stdout, '');
  });

  test('a DISPLAY where no X server answers', async () => {
    // A display number whose socket does not exist: nothing listens there.
    const r = await runToEnd({ env: { DISPLAY: `:${(await freePort()) % 50000 + 10000}` } });
    assert.equal(r.code, 101, r.stderr);
    assert.match(r.stderr, /^Velmora 啟動失敗: .+/m);
  });
});
