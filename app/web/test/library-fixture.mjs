// The found-file library opened in the real window, as the library's tests start: a fresh Xvfb screen, the
// program on the machine, and a quick scan of C: through the scan section, which opens the library when it
// is done.
import assert from 'node:assert/strict';

import { launch, startXvfb } from './harness.mjs';
import { startedUp } from './page.mjs';

// Starts the quick scan of C: and waits until the library it opens shows its first rows.
export async function quickScanIntoLibrary(app) {
  await app.page.click('#nav-scan');
  await app.page.click('#tab-scan .scan-mode-card[data-mode="quick"]');
  await app.page.click('#scan-start-btn');
  await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
  await app.page.waitForSelector('#file-rows .file-row');
}

// The program on `machine` (a description from machines.mjs) on a screen of `screen` ({width, height}),
// started up, then `beforeScan(app)`, then scanned into the library. Gives {xvfb, app}; what was started is
// stopped again when a step fails.
export async function openLibrary(machine, { screen, beforeScan } = {}) {
  const xvfb = await startXvfb(screen);
  let app;
  try {
    app = await launch({ xvfb, machine: machine.file });
    assert.equal(await startedUp(app), 'true');
    if (beforeScan) await beforeScan(app);
    await quickScanIntoLibrary(app);
    return { xvfb, app };
  } catch (e) {
    if (app) await app.close();
    await xvfb.close();
    throw e;
  }
}

// Stops what openLibrary started (either may be missing when it failed).
export async function closeLibrary({ xvfb, app } = {}) {
  if (app) await app.close();
  if (xvfb) await xvfb.close();
}
