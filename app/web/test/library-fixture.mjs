// The found-file library opened in the real window, as the library's tests start: the program on the
// machine, started up, and a quick scan of C: through the scan section, which opens the library when it is
// done. closeWindow (page.mjs) stops it again.
import { answeredAll, openWindow } from './page.mjs';

// Starts the quick scan of C: and waits until the library it opens shows its first rows.
export async function quickScanIntoLibrary(app) {
  await app.page.click('#nav-scan');
  await app.page.click('#tab-scan .scan-mode-card[data-mode="quick"]');
  await app.page.click('#scan-start-btn');
  await app.page.waitForFunction(() => !document.getElementById('tab-recovery').classList.contains('hidden'), null, { timeout: 60_000 });
  await app.page.waitForSelector('#file-rows .file-row');
}

// The program on `machine` (a description from machines.mjs) on a screen of `screen` ({width, height}),
// started up, then `beforeScan(app)`, then scanned into the library. Gives {xvfb, app}.
export function openLibrary(machine, { screen, beforeScan } = {}) {
  return openWindow(
    { machine: machine.file },
    {
      screen,
      ready: async (app) => {
        if (beforeScan) await beforeScan(app);
        await quickScanIntoLibrary(app);
      },
    },
  );
}

// Shows exactly the record named `name` in the library (through the keyword field) and gives that record.
export async function onlyRecord(app, name) {
  await app.page.fill('#filter-keyword', name);
  await app.page.waitForFunction((n) => {
    const box = document.getElementById('file-rows');
    const rows = box.querySelectorAll('.file-name');
    return !box.classList.contains('invisible') && rows.length === 1 && rows[0].textContent === n;
  }, name);
  return (await app.invoke('view_window', { start: 0, count: 1 })).ok[0];
}

// Picks the folder `dir` as the destination through the host's folder dialog, waits for its check, and
// starts the restore of what is selected. The dialog is typed into as a person would; should it give another
// folder (keys that reached it before its name field had the focus), the folder is picked once more, as that
// person would, and the first answer is told in the test's output.
export async function restoreInto(app, dir) {
  for (let tries = 1; ; tries++) {
    await app.page.click('#tab-recovery [data-act="pickDestination"]');
    await app.answer('選擇救援檔案的儲存位置', { text: dir });
    await answeredAll(app);
    const shown = await app.page.textContent('#dest-path');
    if (shown === dir) break;
    if (tries === 2) throw new Error(`the destination shows "${shown}", not ${dir}`);
    console.error(`the folder dialog gave "${shown}", not ${dir}: picked again`);
  }
  await app.page.waitForFunction(() => !document.getElementById('recover-btn').disabled);
  await app.page.click('#recover-btn');
}
