// What the page tests share: the window opened and closed, what they read off the page (visible sections,
// notices), the module sources run in the page.
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { config, launch, startXvfb } from './harness.mjs';

export const SECTIONS = ['dashboard', 'devices', 'scan', 'recovery', 'cloning', 'rescue-media', 'settings'];

// Waits until `ready()` (it may be async) holds, asking again every 50 ms; fails naming `what` when `ms`
// have passed first (`what` may be a function that gives the text, to tell what was seen last).
export async function waitUntil(ready, what, ms = 60_000) {
  const until = Date.now() + ms;
  while (!(await ready())) {
    if (Date.now() > until) throw new Error(`waited ${ms} ms for ${typeof what === 'function' ? what() : what}`);
    await sleep(50);
  }
}

// Waits for `n` animation frames of the page: what a change made before asked to be drawn has been drawn.
export function frames(app, n = 2) {
  return app.page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const next = (left) => (left ? requestAnimationFrame(() => next(left - 1)) : resolve());
        next(count);
      }),
    n,
  );
}

// Until every command the page has sent (since the watch was installed) has its answer, and the page has
// drawn after the last: what a click or an answer was to change has changed by then.
export async function answeredAll(app, timeout = 60_000) {
  await app.watchCommands();
  await app.page.waitForFunction(() => window.__velmoraHarness.sent.every((c) => c.answered), null, { timeout });
  await frames(app, 2);
}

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

// Waits until a notice with exactly this text (and kind, when given) is shown or has been shown since the
// last clearNotices (a notice of 3 s may be gone on a loaded machine before the test looks), and gives it.
export async function waitForNotice(app, text, kind) {
  await app.page.waitForFunction(
    ([t, k]) =>
      Array.from(document.querySelectorAll('#toast-container > *'))
        .map((n) => ({ kind: n.dataset.kind, text: n.textContent }))
        .concat(window.__velmoraNotices || [])
        .some((n) => n.text === t && (!k || n.kind === k)),
    [text, kind],
    { timeout: 60_000 },
  );
  return { kind, text };
}

// The notices shown since the last clearNotices, oldest first, also those already gone: {kind, text}.
export function noticesShown(app) {
  return app.page.evaluate(() => window.__velmoraNotices.slice());
}

// Removes every notice shown (and those kept as shown), so a test sees only its own.
export function clearNotices(app) {
  return app.page.evaluate(() => {
    document.getElementById('toast-container').replaceChildren();
    if (window.__velmoraNotices) window.__velmoraNotices.length = 0;
  });
}

// Waits until start-up has ended; gives how ("true", or "stopped" when the status could not be read).
export async function startedUp(app) {
  await app.page.waitForFunction(() => !!document.body && !!document.body.dataset.ready, null, { timeout: 60_000 });
  return app.page.evaluate(() => document.body.dataset.ready);
}

// A fresh Xvfb screen (`screen`: {width, height}, Xvfb's default size when none) with the program launched on
// it (`options` as launch takes them) and started up; then `ready(app)` when given. Gives {xvfb, app}; what
// was started is stopped again when a step fails.
export async function openWindow(options = {}, { screen, ready } = {}) {
  const xvfb = await startXvfb(screen);
  let app;
  try {
    app = await launch({ ...options, xvfb });
    assert.equal(await startedUp(app), 'true');
    if (ready) await ready(app);
    return { xvfb, app };
  } catch (e) {
    if (app) await app.close();
    await xvfb.close();
    throw e;
  }
}

// Stops what openWindow started (either may be missing when it failed).
export async function closeWindow({ xvfb, app } = {}) {
  if (app) await app.close();
  if (xvfb) await xvfb.close();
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
