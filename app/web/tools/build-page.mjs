// Builds the page's two served files from its sources; run by the build, offline.
//   node build-page.mjs WEB_DIR NODE_MODULES OUT_DIR
// OUT_DIR/index.html: WEB_DIR/index.html with every line `<!-- include PATH -->` replaced by the file
//   WEB_DIR/src/PATH (a section's markup), so each section keeps its markup in a file of its own.
// OUT_DIR/app.js: WEB_DIR/src/main.js and the modules it imports, bundled by esbuild into one script
//   whose syntax the engine inside Qt 6.4 (Chromium 102) runs.
// Markup and scripts are checked for what the page's security policy refuses (inline scripts, event
// attributes, style attributes), so a mistake fails the build rather than silently in the window.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [webDir, nodeModules, outDir] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: build-page.mjs WEB_DIR NODE_MODULES OUT_DIR');
  process.exit(2);
}
const require = createRequire(path.join(nodeModules, 'build-page.cjs'));
const esbuild = require('esbuild');

function writeIfChanged(file, data) {
  try {
    if (Buffer.compare(readFileSync(file), Buffer.from(data)) === 0) return;
  } catch {
    // not there yet
  }
  writeFileSync(file, data);
}

function fail(message) {
  console.error('build-page: ' + message);
  process.exit(1);
}

// ---- index.html ----
const srcDir = path.join(webDir, 'src');
const template = readFileSync(path.join(webDir, 'index.html'), 'utf8');
const html = template.replace(/^([ \t]*)<!-- include ([\w./-]+) -->[ \t]*$/gm, (_, indent, rel) => {
  const file = path.resolve(srcDir, rel);
  if (!file.startsWith(srcDir + path.sep)) fail(`include outside src/: ${rel}`);
  let part;
  try {
    part = readFileSync(file, 'utf8');
  } catch (e) {
    fail(`include ${rel}: ${e.message}`);
  }
  return part
    .replace(/\s+$/, '')
    .split('\n')
    .map((line) => (line ? indent + line : line))
    .join('\n');
});
if (/<!-- include /.test(html)) fail('an include line is not on a line of its own');
const problems = [
  [/<script(?![^>]*\ssrc=)[^>]*>/i, 'an inline script'],
  [/<[a-z][^>]*\son[a-z]+\s*=/i, 'an inline event attribute'],
  [/<[a-z][^>]*\sstyle\s*=/i, 'a style attribute'],
];
for (const [pattern, what] of problems) {
  const m = pattern.exec(html);
  if (m) fail(`index.html holds ${what}: ${m[0].slice(0, 120)}`);
}

// ---- app.js ----
// The sources are read as written (comments included): markup from strings is made in one place only,
// and calls the engine lacks are named here as they are met.
function sources(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(file));
    else if (entry.name.endsWith('.js')) out.push(file);
  }
  return out;
}
const markupHome = path.join(srcDir, 'core', 'dom.js');
const TOO_NEW = ['checkVisibility', 'findLast', 'toSorted', 'toReversed', 'toSpliced', 'groupBy', 'withResolvers',
  'showPopover', 'hidePopover', 'fromAsync'];
for (const file of sources(srcDir)) {
  const text = readFileSync(file, 'utf8');
  const rel = path.relative(webDir, file);
  const checks = [
    [/\bstyle\s*=\s*\\?["'`]/, 'a style attribute in a markup string (set styles through el.style)'],
    [/<[a-z][^>'"`]*\son[a-z]+\s*=/i, 'an inline event attribute in a markup string (use data-act)'],
    [/document\.write|\beval\s*\(|new Function\s*\(/, 'code or markup written from text'],
    [new RegExp('\\.(' + TOO_NEW.join('|') + ')\\b'), 'a call newer than Chromium 102'],
  ];
  if (file !== markupHome) checks.push([/\.innerHTML\s*=|insertAdjacentHTML|\.outerHTML\s*=/, 'markup set from a string (use the dom helpers)']);
  for (const [pattern, what] of checks) {
    const m = pattern.exec(text);
    if (m) fail(`${rel} holds ${what}: ${m[0]}`);
  }
}

let result;
try {
  result = esbuild.buildSync({
    absWorkingDir: path.resolve(webDir),
    entryPoints: [path.join(srcDir, 'main.js')],
    bundle: true,
    format: 'iife',
    target: ['chrome102'],
    charset: 'utf8',
    legalComments: 'none',
    write: false,
    logLevel: 'silent',
  });
} catch (e) {
  const errors = (e.errors || []).map((x) => (x.location ? `${x.location.file}:${x.location.line}: ` : '') + x.text);
  fail('esbuild: ' + (errors.join('\n') || e.message));
}
const script = result.outputFiles[0].text;

mkdirSync(outDir, { recursive: true });
writeIfChanged(path.join(outDir, 'index.html'), html);
writeIfChanged(path.join(outDir, 'app.js'), script);
