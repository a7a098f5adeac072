// The page test harness: starts Xvfb and the real `velmora` on a machine description, attaches
// playwright-core to its web view over the DevTools protocol, and ends every process it started by its
// own id. A page test is a file app/web/test/NAME.test.mjs (CTest runs each file as velmora_page_NAME):
//
//   import { launch } from './harness.mjs';
//   const app = await launch();                      // demo machine, fresh profile, Xvfb of its own
//   await app.invoke('system_status', {});           // -> {ok: value} or {err: value}, settled in the page
//   await app.page.click('#theme-toggle');            // app.page is Playwright's Page
//   await app.screenshot('dashboard');                // the page as PNG in <build>/screenshots
//   await app.close();                                // SIGTERM (window closes), then Xvfb; gives {code}
//
// launch({ machine, args, home, env, xvfb, program }): machine description (default: the demo machine),
//   program arguments (['--tab', 'devices']), home folder holding the web profile (pass the same one to
//   restart on it), extra environment, an Xvfb from startXvfb() to share between launches, and the
//   executable to run (default: the built velmora; a copy elsewhere finds its own neighbours there).
// The app: page, browser, child (its .exited promise), output(), invoke(name, args),
//   screenshot(name) (the page), screenshotScreen(name) (the whole X screen, dialogs included),
//   waitForWindow(title) -> X window id, waitForWindowGone(title), answer(title, {text, key}) (focuses a
//   native dialog or box, types text, presses key: 'Return' by default, 'Escape' to cancel),
//   windowGeometry(title) -> {x, y, width, height, minWidth, minHeight}, xdotool(...args), xprop(...args),
//   close().
// The page's time: installClock() puts the page on Playwright's clock (and reloads it), pauseClock() stops
//   it, app.page.clock.runFor(ms) moves it and fires the page's timers due, resumeClock() lets it go on;
//   a test of "3 s" or "250 ms" in the page moves the clock instead of waiting on the machine.
// Commands as the page sends them (the web channel's transport is watched inside the page; the program
//   still runs every command): sentCommands() -> [{name, args}] since the page loaded or clearSent()
//   (sentCommands({times: true}) adds `at`, the page's performance.now() when it was sent, and `answered`,
//   when its answer reached the page, absent while it is on its way);
//   failCommand(name, error, times) makes the page receive `error` as the failure of its next `times`
//   calls of `name` (all calls when times is omitted); clearFaults(); holdAnswers(name, times) keeps the
//   answers of the next calls back until releaseAnswers(), which also ends the holds not used (unless
//   {keepHolds: true}); reloadPage({faults}) reloads the page
//   with the watch in place from its first script on (faults as {name: error}), and waits for start-up.
// Every notice the page shows is kept in window.__velmoraNotices ({kind, text}), from the first reload on
//   (and from attaching on before it).
// Also: startXvfb(), runToEnd({args, env}) (a run without a display, to its exit status),
//   writeMachine(description) (a machine description of the test's own), temporaryFolder(prefix) (removed
//   when the test process ends), freshHome(), storedAsset(path)
//   (a page file as built), demoMachine() (the demo machine's description, null when it is not built).
// Settings come from the environment that CTest gives (see app/tests/CMakeLists.txt).
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const env = process.env;
export const config = {
  velmora: env.VELMORA_BIN,
  nodeModules: env.VELMORA_NODE_MODULES,
  dist: env.VELMORA_WEB_DIST, // the page's files as built, before they are compiled in
  machine: env.VELMORA_MACHINE, // the demo machine's description
  screenshots: env.VELMORA_SCREENSHOTS || path.join(os.tmpdir(), 'velmora-screenshots'),
  fixtures: env.VELMORA_FIXTURE_DIR, // where fixture images made once per build folder are kept
};
for (const key of ['velmora', 'nodeModules', 'dist']) {
  if (!config[key]) throw new Error(`harness: ${key} is not set (run the tests through ctest)`);
}

const require = createRequire(path.join(config.nodeModules, 'harness.cjs'));
const { chromium } = require('playwright-core');
const { WebSocket, WebSocketServer } = require('ws');

// ---- processes and temporary folders ----
// Every child is started in a process group of its own and ended by its own id; one still alive when
// this test process ends (a failed test, a deadline) is killed then, and the temporary folders the
// harness made (homes, machine descriptions) are removed.
const children = new Set();
const temporary = new Set();
process.on('exit', () => {
  for (const child of children) {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  for (const dir of temporary) rmSync(dir, { recursive: true, force: true });
});

export function temporaryFolder(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  temporary.add(dir);
  return dir;
}

function start(command, args, options = {}) {
  const child = spawn(command, args, { detached: true, ...options });
  children.add(child);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.exited.then(() => children.delete(child));
  child.once('error', () => children.delete(child));
  return child;
}

// Ends a child: `signal` first, then SIGKILL to its group once `grace` ms have passed.
export async function stop(child, signal = 'SIGTERM', grace = 10_000) {
  if (!children.has(child)) return child.exited;
  try {
    process.kill(child.pid, signal);
  } catch {
    // already gone
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }, grace);
  const result = await child.exited;
  clearTimeout(timer);
  // Helpers the child left behind in its group (the web engine's own processes) go too.
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    // none left
  }
  return result;
}

async function withDeadline(promise, ms, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`harness: ${what} took longer than ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

// ---- Xvfb ----
export async function startXvfb({ width = 1600, height = 1000 } = {}) {
  const child = start('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let err = '';
  child.stdio[2].on('data', (d) => (err += d));
  let text = '';
  const number = await withDeadline(
    new Promise((resolve, reject) => {
      child.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(text.trim());
      });
      child.exited.then(() => reject(new Error('Xvfb ended at start: ' + err)));
    }),
    60_000,
    'Xvfb start',
  );
  return { child, display: ':' + number, width, height, close: () => stop(child) };
}

// ---- the DevTools protocol ----
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function getJson(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on('error', reject);
    req.setTimeout(2000, () => req.destroy(new Error('timeout')));
  });
}

// Forwards a DevTools connection and answers Browser.setDownloadBehavior itself: Qt WebEngine refuses
// it, and Playwright gives up attaching without it.
export async function startCdpProxy(upstreamPort) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(server, 'listening');
  const sockets = new Set();
  server.on('connection', (client, request) => {
    const upstream = new WebSocket(`ws://127.0.0.1:${upstreamPort}${request.url}`, { perMessageDeflate: false });
    sockets.add(client);
    sockets.add(upstream);
    const queue = [];
    upstream.on('open', () => {
      for (const m of queue.splice(0)) upstream.send(m.data, { binary: m.isBinary });
    });
    client.on('message', (data, isBinary) => {
      let msg = null;
      try {
        msg = JSON.parse(data.toString());
      } catch {
        // not ours to read
      }
      if (msg && msg.method === 'Browser.setDownloadBehavior') {
        const answer = { id: msg.id, result: {} };
        if (msg.sessionId) answer.sessionId = msg.sessionId;
        client.send(JSON.stringify(answer));
        return;
      }
      if (upstream.readyState === WebSocket.OPEN) upstream.send(data, { binary: isBinary });
      else queue.push({ data, isBinary });
    });
    upstream.on('message', (data, isBinary) => {
      if (client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
    });
    const closeBoth = () => {
      client.terminate();
      upstream.terminate();
    };
    client.on('close', closeBoth);
    upstream.on('close', closeBoth);
    client.on('error', closeBoth);
    upstream.on('error', closeBoth);
  });
  return {
    port: server.address().port,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.terminate();
        server.close(() => resolve());
      }),
  };
}

// ---- X tools ----
function run(command, args, { timeout = 60_000, env: extra = {} } = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { timeout, env: { ...process.env, ...extra } }, (error, stdout, stderr) => {
      if (error) reject(Object.assign(error, { stdout, stderr }));
      else resolve(stdout);
    });
  });
}

// ---- the program ----
// A machine description of the test's own: writes `description` into a fresh folder and gives its path.
export function writeMachine(description) {
  const dir = temporaryFolder('velmora-machine-');
  const file = path.join(dir, 'machine.json');
  writeFileSync(file, JSON.stringify(description, null, 2));
  return file;
}

// A fresh home folder: the web profile (and with it local storage) lives below it.
export function freshHome() {
  const home = temporaryFolder('velmora-home-');
  mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  return home;
}

function programEnv({ display, port, machine, home, extra }) {
  const e = { ...process.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'QT_QPA_PLATFORM', 'QTWEBENGINE_REMOTE_DEBUGGING', 'VELMORA_DISKS'])
    delete e[k];
  Object.assign(e, {
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    LANG: 'C.UTF-8',
  });
  if (display) e.DISPLAY = display;
  if (port) e.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
  if (machine) e.VELMORA_MACHINE = machine;
  return { ...e, ...extra };
}

// Runs the program to its end without a window of the harness's: for start-up failures.
export async function runToEnd({ args = [], env: extra = {}, machine = config.machine, timeout = 90_000 } = {}) {
  const home = freshHome();
  const child = start(config.velmora, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: programEnv({ machine, home, extra }),
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => stop(child, 'SIGKILL', 0), timeout);
  const { code, signal } = await child.exited;
  clearTimeout(timer);
  rmSync(home, { recursive: true, force: true });
  return { code, signal, stdout, stderr };
}

// Runs inside the page: watches the web channel's transport, records every command the page sends,
// and replaces the answer of a call that a fault names with that fault's error. The faults survive a
// reload in session storage. Installing twice does nothing.
function watchTransport() {
  if (window.__velmoraHarness || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  const harness = { sent: [], calls: new Map(), faults: {}, failing: new Map(), hold: {}, holding: new Set(), held: [] };
  // The page's time at which an answer reaches the page's own handler.
  const answered = (message) => {
    try {
      const m = JSON.parse(message.data);
      const entry = m.type === 1 && m.object === 'velmoraShell' && Array.isArray(m.args) && harness.calls.get(m.args[0]);
      if (entry) {
        entry.answered = performance.now();
        harness.calls.delete(m.args[0]);
      }
    } catch {
      // not an answer
    }
  };
  window.__velmoraHarness = harness;
  try {
    harness.faults = JSON.parse(sessionStorage.getItem('velmora-harness-faults') || '{}') || {};
  } catch {
    // none
  }
  const transport = qt.webChannelTransport;
  const send = transport.send;
  transport.send = function (text) {
    try {
      const m = JSON.parse(text);
      if (m.type === 6 && m.object === 'velmoraShell' && m.method === 'invoke') {
        const [id, name, payload] = m.args;
        const entry = { name, args: JSON.parse(payload), at: performance.now() };
        harness.sent.push(entry);
        harness.calls.set(id, entry);
        const fault = harness.faults[name];
        if (fault && fault.times !== 0) {
          harness.failing.set(id, fault.error);
          if (fault.times > 0) fault.times--;
        }
        if (harness.hold[name] > 0) {
          harness.holding.add(id);
          harness.hold[name]--;
        }
      }
    } catch {
      // not a call
    }
    return send.call(transport, text);
  };
  let handler = transport.onmessage;
  harness.release = (keepHolds) => {
    // A hold whose call never came (the page stopped asking) ends here too, unless kept.
    if (!keepHolds) harness.hold = {};
    // Calls held whose answers are still on their way (a command that reads a slow disk) pass when they come.
    harness.holding.clear();
    for (const message of harness.held.splice(0)) {
      answered(message);
      handler.call(transport, message);
    }
  };
  const watched = function (message) {
    try {
      const m = JSON.parse(message.data);
      if (m.type === 1 && m.object === 'velmoraShell' && Array.isArray(m.args) && harness.holding.has(m.args[0])) {
        harness.holding.delete(m.args[0]);
        harness.held.push(message);
        return undefined;
      }
      if (m.type === 1 && m.object === 'velmoraShell' && Array.isArray(m.args) && harness.failing.has(m.args[0])) {
        const error = harness.failing.get(m.args[0]);
        harness.failing.delete(m.args[0]);
        m.args = [m.args[0], false, JSON.stringify(error)];
        message = { data: JSON.stringify(m) };
      }
    } catch {
      // not an answer
    }
    answered(message);
    return handler.call(this, message);
  };
  Object.defineProperty(transport, 'onmessage', {
    configurable: true,
    get: () => (handler ? watched : handler),
    set: (f) => {
      handler = f;
    },
  });
}

// Runs inside the page: keeps every notice shown in `window.__velmoraNotices` ({kind, text}), so that a
// test still sees a notice of 3 s that a loaded machine let go before the test looked.
function watchNotices() {
  if (window.__velmoraNotices) return;
  const log = (window.__velmoraNotices = []);
  const add = (n) => {
    if (n.nodeType === 1) log.push({ kind: n.dataset.kind, text: n.textContent });
  };
  const observe = () => {
    const box = document.getElementById('toast-container');
    if (!box) return;
    for (const n of box.children) add(n);
    new MutationObserver((records) => {
      for (const r of records) r.addedNodes.forEach(add);
    }).observe(box, { childList: true });
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', observe);
  else observe();
}

// Starts Xvfb (unless `xvfb` is given) and velmora, and attaches Playwright to its page.
//   machine: the machine description (the demo machine by default)
//   args:    the program's arguments, e.g. ['--tab', 'devices']
//   home:    the home folder with the web profile (a fresh one by default; pass one to restart on it)
//   env:     further environment variables
//   program: the executable (a copy of velmora in a folder of the test's own)
//   cwd:     the folder it starts in (a relative `machine` is relative to it), the harness's own by default
export async function launch({ machine = config.machine, args = [], home, env: extra = {}, xvfb, program = config.velmora, cwd } = {}) {
  if (!machine || !existsSync(path.resolve(cwd || '.', machine))) throw new Error(`harness: no machine description at ${machine}`);
  const ownXvfb = !xvfb;
  const x = xvfb || (await startXvfb());
  const ownHome = !home;
  home = home || freshHome();
  const port = await freePort();
  const child = start(program, args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: programEnv({ display: x.display, port, machine, home, extra }),
    ...(cwd ? { cwd } : {}),
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));

  const app = {
    child,
    xvfb: x,
    home,
    port,
    output: () => output,
    page: null,
    browser: null,
    proxy: null,
  };

  app.close = async () => {
    const result = await stop(child);
    if (app.proxy) await app.proxy.close();
    if (ownXvfb) await x.close();
    if (ownHome) rmSync(home, { recursive: true, force: true });
    return result;
  };

  try {
    const version = await withDeadline(
      (async () => {
        for (;;) {
          if (!children.has(child)) throw new Error('velmora ended at start:\n' + output);
          try {
            return await getJson(`http://127.0.0.1:${port}/json/version`);
          } catch {
            await sleep(100);
          }
        }
      })(),
      90_000,
      'the DevTools endpoint',
    );
    app.proxy = await startCdpProxy(port);
    const wsPath = new URL(version.webSocketDebuggerUrl).pathname;
    app.browser = await withDeadline(
      chromium.connectOverCDP(`ws://127.0.0.1:${app.proxy.port}${wsPath}`),
      60_000,
      'attaching Playwright',
    );
    app.page = await withDeadline(
      (async () => {
        for (;;) {
          const pages = app.browser.contexts().flatMap((c) => c.pages());
          const page = pages.find((p) => p.url().startsWith('velmora://'));
          if (page) return page;
          await sleep(50);
        }
      })(),
      60_000,
      'the page',
    );
    // Waits and actions end at a deadline only a hang reaches, however loaded the machine.
    app.page.setDefaultTimeout(60_000);
    await app.page.waitForLoadState('load');
    await app.page.waitForFunction(() => !!window.velmora);
    await app.page.addInitScript(watchNotices);
    await app.page.evaluate(watchNotices);
  } catch (e) {
    await app.close();
    e.message += '\n--- velmora output ---\n' + output;
    throw e;
  }

  // Calls a command from the page and settles inside it: a rejection's value survives as {err}.
  app.invoke = (name, args) =>
    app.page.evaluate(
      ([n, a]) =>
        window.velmora.core.invoke(n, a).then(
          (ok) => ({ ok }),
          (err) => ({ err }),
        ),
      [name, args],
    );

  // ---- commands as the page sends them ----
  // Installs the watch in the current document (and, with `persist`, in every later one).
  let watchAtLoad = false;
  const saveFaults = () =>
    app.page.evaluate(() => sessionStorage.setItem('velmora-harness-faults', JSON.stringify(window.__velmoraHarness.faults)));
  app.watchCommands = async () => {
    await app.page.evaluate(watchTransport);
  };
  app.sentCommands = async ({ times = false } = {}) => {
    await app.watchCommands();
    return app.page.evaluate(
      (withTimes) => window.__velmoraHarness.sent.map(({ name, args, at, answered }) => (withTimes ? { name, args, at, answered } : { name, args })),
      times,
    );
  };
  app.clearSent = async () => {
    await app.watchCommands();
    await app.page.evaluate(() => {
      window.__velmoraHarness.sent.length = 0;
    });
  };
  app.failCommand = async (name, error, times = -1) => {
    await app.watchCommands();
    await app.page.evaluate(([n, e, t]) => {
      window.__velmoraHarness.faults[n] = { error: e, times: t };
    }, [name, error, times]);
    await saveFaults();
  };
  app.clearFaults = async () => {
    await app.watchCommands();
    await app.page.evaluate(() => {
      window.__velmoraHarness.faults = {};
    });
    await saveFaults();
  };
  // Holds back the answers of the next `times` calls of `name` until releaseAnswers().
  app.holdAnswers = async (name, times = 1) => {
    await app.watchCommands();
    await app.page.evaluate(([n, t]) => {
      window.__velmoraHarness.hold[n] = t;
    }, [name, times]);
  };
  app.releaseAnswers = ({ keepHolds = false } = {}) => app.page.evaluate((keep) => window.__velmoraHarness.release(keep), keepHolds);
  // Reloads the page with the watch in place before the page's own script runs, and waits until its
  // start-up has ended (document.body.dataset.ready set).
  app.reloadPage = async ({ faults = {} } = {}) => {
    if (!watchAtLoad) {
      await app.page.addInitScript(watchTransport);
      watchAtLoad = true;
    }
    const stored = {};
    for (const [n, e] of Object.entries(faults)) stored[n] = { error: e, times: -1 };
    await app.page.evaluate((f) => sessionStorage.setItem('velmora-harness-faults', JSON.stringify(f)), stored);
    await app.page.reload();
    await app.page.waitForFunction(() => !!document.body && !!document.body.dataset.ready);
  };

  // ---- the page's clock ----
  // Puts the page's time on Playwright's clock from the page's first script on (Date, performance.now,
  // timers, animation frames), and reloads the page onto it. The clock goes with real time until a test
  // pauses it; then only app.page.clock.runFor(ms) moves it, firing every timer due on the way, however
  // slow the machine is. Commands still answer while it stands.
  app.installClock = async () => {
    await app.page.context().clock.install();
    await app.reloadPage();
  };
  // Stops the page's clock (installClock first), a moment ahead of where it stands; gives the page's time
  // then. Timers already due by that moment fire once.
  app.pauseClock = async () => {
    for (let ahead = 500; ; ahead *= 2) {
      const now = await app.page.evaluate(() => Date.now());
      try {
        await app.page.clock.pauseAt(now + ahead);
        return app.page.evaluate(() => performance.now());
      } catch (e) {
        // The clock went on past that moment before the pause reached it.
        if (!/to the past/.test(e.message) || ahead > 60_000) throw e;
      }
    }
  };
  // Lets the page's clock go with real time again.
  app.resumeClock = () => app.page.clock.resume();

  // A PNG of the page (the window's content) in the build folder; gives its path.
  app.screenshot = async (name) => {
    mkdirSync(config.screenshots, { recursive: true });
    const file = path.join(config.screenshots, `${name}.png`);
    await app.page.screenshot({ path: file });
    return file;
  };
  // A PNG of the whole X screen: the window where it sits, with any message box or dialog over it.
  app.screenshotScreen = async (name) => {
    mkdirSync(config.screenshots, { recursive: true });
    const file = path.join(config.screenshots, `${name}.png`);
    await run('import', ['-window', 'root', file], { env: { DISPLAY: x.display } });
    return file;
  };

  app.xdotool = (...args) => run('xdotool', args, { env: { DISPLAY: x.display } });
  app.xprop = (...args) => run('xprop', args, { env: { DISPLAY: x.display } });

  // The id of the visible top-level window titled exactly `title`, once there is one.
  app.waitForWindow = async (title, timeout = 60_000) => {
    const pattern = '^' + title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$';
    return withDeadline(
      (async () => {
        for (;;) {
          try {
            const ids = (await app.xdotool('search', '--onlyvisible', '--name', pattern)).trim().split('\n');
            if (ids[0]) return ids[ids.length - 1];
          } catch {
            // none yet: xdotool fails when nothing matches
          }
          await sleep(100);
        }
      })(),
      timeout,
      `the window "${title}"`,
    );
  };
  // Until no visible window is titled exactly `title`.
  app.waitForWindowGone = async (title, timeout = 60_000) => {
    const pattern = '^' + title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$';
    return withDeadline(
      (async () => {
        for (;;) {
          try {
            await app.xdotool('search', '--onlyvisible', '--name', pattern);
          } catch {
            return;
          }
          await sleep(100);
        }
      })(),
      timeout,
      `closing the window "${title}"`,
    );
  };
  // Answers a native dialog or message box: focuses it, types `text` (if any), then presses `key`.
  // A dialog that is mapped may not take keys yet on a busy machine: when it is still there 10 s after the
  // key, the field is typed again from empty and the key pressed again, until the deadline.
  app.answer = async (title, { text, key = 'Return' } = {}, timeout = 60_000) => {
    const until = Date.now() + timeout;
    for (;;) {
      const id = await app.waitForWindow(title);
      await app.xdotool('windowfocus', '--sync', id);
      if (text) {
        await app.xdotool('key', 'ctrl+a');
        await app.xdotool('type', '--delay', '2', text);
      }
      if (key) await app.xdotool('key', key);
      try {
        await app.waitForWindowGone(title, Math.min(10_000, Math.max(until - Date.now(), 1)));
        return;
      } catch (e) {
        if (Date.now() >= until) throw e;
      }
    }
  };
  // Position and size of the window titled `title` as the X server has them, and its size hints.
  app.windowGeometry = async (title) => {
    const id = await app.waitForWindow(title);
    const info = await run('xwininfo', ['-id', id], { env: { DISPLAY: x.display } });
    const num = (label) => Number(new RegExp(label + ':\\s+(-?\\d+)').exec(info)[1]);
    const hints = await app.xprop('-id', id, 'WM_NORMAL_HINTS');
    const min = /minimum size: (\d+) by (\d+)/.exec(hints);
    return {
      id,
      x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'),
      width: num('Width'),
      height: num('Height'),
      minWidth: min ? Number(min[1]) : null,
      minHeight: min ? Number(min[2]) : null,
    };
  };
  return app;
}

// The page's stored files, as built.
export function storedAsset(assetPath) {
  return readFileSync(path.join(config.dist, assetPath));
}

export function demoMachine() {
  if (!config.machine || !existsSync(config.machine)) return null;
  return JSON.parse(readFileSync(config.machine, 'utf8'));
}
