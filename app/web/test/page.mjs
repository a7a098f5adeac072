// What the page tests read off the page: visible sections, notices, the module sources run in the page.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { config } from './harness.mjs';

export const SECTIONS = ['dashboard', 'devices', 'scan', 'recovery', 'cloning', 'rescue-media', 'settings'];

// The ids of the sections shown.
export function visibleSections(app) {
  return app.page.evaluate(() =>
    Array.from(document.querySelectorAll('main section[id^="tab-"]'))
      .filter((s) => !s.classList.contains('hidden') && s.getClientRects().length > 0)
      .map((s) => s.id),
  );
}

// The notices on screen, oldest first: {kind, text}.
export function notices(app) {
  return app.page.evaluate(() =>
    Array.from(document.querySelectorAll('#toast-container > *')).map((t) => ({ kind: t.dataset.kind, text: t.textContent })),
  );
}

// Waits until a notice with exactly this text (and kind, when given) is shown, and gives it.
export async function waitForNotice(app, text, kind) {
  await app.page.waitForFunction(
    ([t, k]) =>
      Array.from(document.querySelectorAll('#toast-container > *')).some(
        (n) => n.textContent === t && (!k || n.dataset.kind === k),
      ),
    [text, kind],
    { timeout: 10_000 },
  );
  return { kind, text };
}

// Removes every notice shown, so a test sees only its own.
export function clearNotices(app) {
  return app.page.evaluate(() => document.getElementById('toast-container').replaceChildren());
}

// Waits until start-up has ended; gives how ("true", or "stopped" when the status could not be read).
export async function startedUp(app) {
  await app.page.waitForFunction(() => !!document.body && !!document.body.dataset.ready, null, { timeout: 20_000 });
  return app.page.evaluate(() => document.body.dataset.ready);
}

// A module of the page's source (src/core/NAME.js) bundled on its own and run in the page, its exports
// as window[globalName]: the shared helpers tested in the real engine, with the page's own locale.
export async function loadModule(app, name, globalName) {
  const require = createRequire(path.join(config.nodeModules, 'page-tests.cjs'));
  const esbuild = require('esbuild');
  const src = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'core', name + '.js');
  const out = esbuild.buildSync({ entryPoints: [src], bundle: true, format: 'iife', globalName, target: ['chrome102'], write: false });
  await app.page.evaluate(out.outputFiles[0].text + `;window.${globalName} = ${globalName};`);
}

// Elements of the visible sections whose content is cut: wider or taller than their box where the box
// hides what overflows. Scrolling containers are left out, they show the rest by scrolling.
export function clippedElements(app) {
  return app.page.evaluate(() => {
    const out = [];
    for (const section of document.querySelectorAll('main section[id^="tab-"]:not(.hidden)')) {
      for (const el of section.querySelectorAll('*')) {
        // Text kept for screen readers only is cut to nothing on purpose.
        if (!el.getClientRects().length || el.classList.contains('sr-only')) continue;
        const s = getComputedStyle(el);
        const hides = (v) => v === 'hidden' || v === 'clip';
        const wide = el.scrollWidth > el.clientWidth + 1 && hides(s.overflowX);
        const tall = el.scrollHeight > el.clientHeight + 1 && hides(s.overflowY);
        // A bar's track hides its fill's round ends by design; it holds no text.
        if ((wide || tall) && el.textContent.trim()) out.push(`${el.tagName.toLowerCase()}.${el.className}: ${el.textContent.trim().slice(0, 40)}`);
      }
    }
    return out;
  });
}
