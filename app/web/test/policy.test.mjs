// The security policy the page runs under, and the files the program serves it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { demoMachine, launch, storedAsset } from './harness.mjs';

const ASSETS = [
  ['/index.html', 'text/html'],
  ['/app.js', 'text/javascript'],
  ['/vendor/tailwind.css', 'text/css'],
  ['/vendor/fontawesome.css', 'text/css'],
  ['/vendor/webfonts/fa-solid-900.woff2', 'application/font-woff'],
  ['/vendor/webfonts/fa-regular-400.woff2', 'application/font-woff'],
  ['/vendor/webfonts/fa-brands-400.woff2', 'application/font-woff'],
  ['/src/input.css', 'text/css'],
];

// The served document with what the shell adds taken out again: its policy and scripts after the
// character-set declaration, and the load's nonces in place of their placeholders.
function unserve(html, policy) {
  const start = html.indexOf('<meta http-equiv="Content-Security-Policy"');
  const end = html.indexOf('</script>', html.indexOf('<script>', start)) + '</script>'.length;
  let out = html.slice(0, start) + html.slice(end);
  const style = /'nonce-([^']+)'/.exec(policy.split('; ').find((d) => d.startsWith('style-src')) || '');
  if (style) out = out.split(style[1]).join('__VELMORA_STYLE_NONCE__');
  return out;
}

// A font face is fetched when text first needs it; the page need not show an icon of every style for
// the three to be asked for.
async function loadIconFonts() {
  await document.fonts.ready;
  await Promise.all(
    ['900 1em "Font Awesome 6 Free"', '400 1em "Font Awesome 6 Free"', '400 1em "Font Awesome 6 Brands"'].map((f) => document.fonts.load(f)),
  );
  return true;
}

describe('security policy and page assets', { skip: !demoMachine() && 'the demo machine is not built', timeout: 400_000 }, () => {
  let app;
  before(async () => {
    app = await launch();
  });
  after(async () => {
    if (app) await app.close();
  });

  const policyOfPage = () =>
    app.page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);

  test('the document carries six directives, the API script digest and a fresh style nonce per load', async () => {
    const first = await policyOfPage();
    const directives = first.split('; ');
    assert.deepEqual(
      directives.map((d) => d.split(' ')[0]),
      ['default-src', 'script-src', 'style-src', 'font-src', 'img-src', 'connect-src'],
    );
    assert.match(directives[1], /^script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
    assert.match(directives[2], /^style-src 'self' 'unsafe-inline' 'nonce-[A-Za-z0-9+/]{22}=='$/);
    assert.equal(directives[0], "default-src 'self'");
    assert.equal(directives[3], "font-src 'self'");
    assert.equal(directives[4], "img-src 'self' data: blob:");
    assert.equal(directives[5], "connect-src 'self'");
    const nonce = /'nonce-([^']+)'/.exec(directives[2])[1];
    assert.equal(await app.page.evaluate(() => document.querySelector('style').nonce !== ''), true);
    await app.page.reload();
    await app.page.waitForFunction(() => !!window.velmora);
    const second = await policyOfPage();
    assert.notEqual(/'nonce-([^']+)'/.exec(second.split('; ')[2])[1], nonce);
    // The page's own style block still applies under the new nonce.
    const font = await app.page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(font, /Inter/);
  });

  test('inline scripts, inline handlers, scripts from text and from other origins do not run', async () => {
    const result = await app.page.evaluate(async () => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      window.__ran = [];
      const script = document.createElement('script');
      script.textContent = 'window.__ran.push("inline script")';
      document.head.appendChild(script);
      const div = document.createElement('div');
      div.setAttribute('onclick', 'window.__ran.push("inline handler")');
      document.body.appendChild(div);
      div.click();
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.__ran.push("error handler")');
      img.src = 'data:,broken';
      document.body.appendChild(img);
      // Code made from text at run time (what 'unsafe-eval' would allow); a string handed to setTimeout is
      // compiled when the timer fires, outside the test's own evaluation.
      setTimeout('window.__ran.push("timer text")', 0);
      const external = document.createElement('script');
      external.src = 'data:text/javascript,window.__ran.push("data script")';
      document.head.appendChild(external);
      // Each of the five is refused with a report of its own; by the last report all have had their turn.
      const until = performance.now() + 10_000;
      while (violations.filter((v) => v.startsWith('script-src')).length < 5 && performance.now() < until) await new Promise((r) => setTimeout(r, 20));
      return { ran: window.__ran, violations };
    });
    assert.deepEqual(result.ran, []);
    assert.ok(result.violations.filter((v) => v.startsWith('script-src')).length >= 5, JSON.stringify(result));
  });

  test('every asset path answers with its stored bytes and content type, an unknown path with index.html', async () => {
    // What the page loads itself (its script, style sheets and fonts) is seen as it loads; the rest is
    // opened as a document.
    const served = {};
    const seen = [];
    const record = (res) => seen.push(res);
    app.page.on('response', record);
    await app.page.reload({ waitUntil: 'load' });
    await app.page.evaluate(loadIconFonts);
    app.page.off('response', record);
    for (const res of seen) {
      const p = new URL(res.url()).pathname;
      served[p] = { status: res.status(), type: res.headers()['content-type'], bytes: await res.body() };
    }
    const others = ['/no/such/page', '/vendor/', '/app.js/', '/vendor/webfonts/fa-v4compatibility.woff2', '/'];
    try {
      for (const p of ['/src/input.css', ...others]) {
        const res = await app.page.goto('velmora://app' + p);
        served[p] = { status: res.status(), type: res.headers()['content-type'], bytes: await res.body() };
      }
    } finally {
      await app.page.goto('velmora://app/index.html');
    }
    for (const [p, type] of ASSETS) {
      assert.equal(served[p].status, 200, p);
      assert.equal(served[p].type, type, p);
      if (p === '/index.html') continue;
      assert.ok(served[p].bytes.equals(storedAsset(p.slice(1))), `${p} is served as stored`);
    }
    const stored = storedAsset('index.html').toString('utf8');
    for (const p of ['/index.html', ...others]) {
      assert.equal(served[p].type, 'text/html', p);
      const html = served[p].bytes.toString('utf8');
      const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)">/.exec(html)[1];
      assert.equal(unserve(html, policy), stored, `${p} is index.html with the policy and API added`);
    }
  });

  test('the three icon fonts load and the page cannot navigate away from its origin', async () => {
    await app.page.evaluate(loadIconFonts);
    const faces = await app.page.evaluate(async () => {
      return Array.from(document.fonts)
        .filter((f) => f.status === 'loaded')
        .map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`);
    });
    for (const face of ['Font Awesome 6 Free 900', 'Font Awesome 6 Free 400', 'Font Awesome 6 Brands 400'])
      assert.ok(faces.includes(face), `${face} in ${faces}`);

    await app.page.evaluate(() => {
      location.href = 'https://example.invalid/';
    });
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(app.page.url(), 'velmora://app/index.html');
  });
});
