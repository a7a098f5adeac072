// Found-file library with its filters, folder tree, virtual list and selection, and the preview and
// restore column. Its markup is recovery.html (the hex inspector overlay: hex-modal.html); the settings
// store the controls opt-structure and opt-collision. The result index lives in the program: the page keeps
// the query, the selection, one fetched block of records and the records of the rows it has painted.
import { actions, changes } from '../core/actions.js';
import { dialog, errText, invoke } from '../core/api.js';
import { on } from '../core/bus.js';
import { $, fill, h, icon, setText, show } from '../core/dom.js';
import { debounce, elsewhereText, fmtBytes, fmtCount, fmtTimeShort, num, reusedSpace, scanLoss, shown } from '../core/format.js';
import { registerSection, switchTab } from '../core/frame.js';
import { showToast } from '../core/notices.js';
import { POLL_MS, startPoll } from '../core/poll.js';
import { confBand, HEX_HEADER, hexOf, hexParts, startupQuery, verdictGood } from '../core/present.js';
import { state } from '../core/state.js';

export const ROW_H = 48; // every row is drawn exactly this high
export const OVERSCAN = 8; // rows painted beyond each edge of the visible range
export const BLOCK = 400; // records per view_window request
// The tallest box the web engine lays out: a spacer of a larger view is cut there, and its lower rows could
// never be scrolled to. Past it the scroll range stands for the view (see readScroll).
export const ENGINE_MAX_PX = 33_554_428;
export const SCALED_PX = 16_000_000; // the spacer of such a view
const LIVE_MS = 2500;
const TREE_MAX = 300;
const RESULTS_MAX = 200;

export const CAT_ICON = {
  image: ['fa-image', 'text-brand-500'],
  video: ['fa-video', 'text-purple-500'],
  audio: ['fa-music', 'text-pink-500'],
  document: ['fa-file-lines', 'text-rose-500'],
  archive: ['fa-file-zipper', 'text-amber-500'],
  database: ['fa-database', 'text-teal-500'],
  executable: ['fa-gears', 'text-slate-500'],
  other: ['fa-file', 'text-slate-400'],
};
const catIcon = (category) => (Object.prototype.hasOwnProperty.call(CAT_ICON, category) ? CAT_ICON[category] : CAT_ICON.other);

const CONF_CLASS = {
  high: 'bg-emerald-100 text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300',
  medium: 'bg-amber-100 text-amber-700 dark:bg-amber-500/15 dark:text-amber-300',
  low: 'bg-rose-100 text-rose-700 dark:bg-rose-500/15 dark:text-rose-300',
};
export const confClass = (c) => CONF_CLASS[confBand(c)];

state.query = startupQuery();

// The virtual list: the view's length, the painted rows, the one fetched block, the request in flight.
export const vlist = {
  total: 0,
  start: -1, // first painted row; -1 makes the next render paint
  count: 0,
  seq: 0, // advanced by every view_window request and every change of view: an older answer is dropped
  cache: { start: -1, items: [] },
  fetching: false,
  renderWanted: false, // a render asked for while a block was on its way, done when it arrives
};

// Where the list stands in the view. For a view whose height the engine can lay out, virtualTop is the
// scroll position itself. For a larger one the spacer is SCALED_PX high and the scroll position stands
// for a place in the view: small moves (wheel, keys, page keys) move the rows as far as they scroll, a
// jump of the scroll bar lands in proportion, and the two ends are the view's two ends.
const scroller = { virtualTop: 0, lastTop: 0 };

// ---- geometry ----

function geometry() {
  const el = $('file-scroll');
  const full = vlist.total * ROW_H;
  const scaled = full > ENGINE_MAX_PX;
  const spacer = scaled ? SCALED_PX : full;
  const clientH = el ? el.clientHeight : 0;
  return {
    el,
    clientH,
    full,
    scaled,
    spacer,
    maxS: Math.max(0, spacer - clientH),
    maxV: Math.max(0, full - clientH),
  };
}

// Reads the scroll position after the user moved it.
function readScroll() {
  const g = geometry();
  if (!g.el) return;
  const top = g.el.scrollTop;
  if (!g.scaled) {
    scroller.virtualTop = top;
    scroller.lastTop = top;
    return;
  }
  const delta = top - scroller.lastTop;
  let v;
  let follow = false;
  if (top <= 0.5) v = 0;
  else if (top >= g.maxS - 0.5) v = g.maxV;
  else if (Math.abs(delta) <= g.clientH) {
    v = Math.min(g.maxV, Math.max(0, scroller.virtualTop + delta));
    follow = true;
  } else v = (top / g.maxS) * g.maxV;
  scroller.virtualTop = v;
  if (follow) {
    // The scroll bar follows the place in the view, so that a later jump starts from where the rows are.
    const want = g.maxV > 0 ? Math.round((v / g.maxV) * g.maxS) : 0;
    if (Math.abs(want - top) >= 1) g.el.scrollTop = want;
  }
  scroller.lastTop = g.el.scrollTop;
}

// The view's pixel position at the top of the list.
function viewTop(g) {
  return g.scaled ? scroller.virtualTop : g.el.scrollTop;
}

// Sets the spacer for the view's length; `reset` scrolls to the top, otherwise the place in the view stays
// (a shorter view clamps it).
function applyHeight(reset, wasScaled) {
  const spacer = $('file-spacer');
  const g = geometry();
  if (!g.el || !spacer) return;
  const before = wasScaled ? scroller.virtualTop : g.el.scrollTop;
  spacer.style.height = g.spacer + 'px';
  if (reset) {
    g.el.scrollTop = 0;
    scroller.virtualTop = 0;
  } else if (g.scaled) {
    scroller.virtualTop = Math.min(g.maxV, Math.max(0, before));
    g.el.scrollTop = g.maxV > 0 ? Math.round((scroller.virtualTop / g.maxV) * g.maxS) : 0;
  } else {
    if (wasScaled) g.el.scrollTop = before;
    scroller.virtualTop = g.el.scrollTop;
  }
  scroller.lastTop = g.el.scrollTop;
}

// Moves the painted rows to their place in the view.
function placeRows() {
  const rows = $('file-rows');
  const g = geometry();
  if (!rows || !g.el) return;
  const offset = g.scaled ? scroller.virtualTop - g.el.scrollTop : 0;
  rows.style.transform = `translateY(${Math.max(0, vlist.start) * ROW_H - offset}px)`;
}

// ---- the view ----

// renderFileTable calls run one at a time: the program keeps the view of whichever set_view stored last, so
// a call made while one is under way runs after it, with the query as it then is.
let viewBusy = false;
let viewAgain = null; // null, or the reset flag of the call waiting
let viewWaiters = [];

export function renderFileTable(reset = false) {
  return new Promise((resolve) => {
    viewWaiters.push(resolve);
    if (viewBusy) {
      viewAgain = viewAgain === null ? !!reset : viewAgain || !!reset;
      return;
    }
    runView(!!reset);
  });
}

async function runView(reset) {
  viewBusy = true;
  const waiters = viewWaiters.splice(0);
  let total = null;
  try {
    total = Number(await invoke('set_view', { query: state.query }));
  } catch (e) {
    total = null;
  }
  try {
    if (total === null || !Number.isFinite(total) || total < 0) showNoView();
    else showView(total, reset);
  } finally {
    viewBusy = false;
    for (const resolve of waiters) resolve();
    if (viewAgain !== null) {
      const again = viewAgain;
      viewAgain = null;
      runView(again);
    }
  }
}

function forgetRows() {
  vlist.start = -1;
  vlist.count = 0;
  vlist.cache = { start: -1, items: [] };
  vlist.seq++;
  state.rows = new Map();
  const rows = $('file-rows');
  if (rows) {
    // The row elements stay, unseen, for the next rows to be filled into.
    rows.classList.add('invisible');
    delete rows.dataset.first;
  }
}

// No view (no scan yet, or the view could not be made): an empty list, the overlay's text kept.
function showNoView() {
  const wasScaled = geometry().scaled;
  vlist.total = 0;
  setText('result-total', '0');
  applyHeight(true, wasScaled);
  forgetRows();
  show('file-empty', true);
}

function showView(total, reset) {
  const wasScaled = geometry().scaled;
  vlist.total = total;
  setText('result-total', fmtCount(total));
  applyHeight(reset, wasScaled);
  show('file-empty', total === 0);
  forgetRows();
  if (total === 0) {
    setText('file-empty', '沒有符合篩選條件的檔案');
    return;
  }
  renderWindow();
}

// The rows wanted for the current scroll position: first and count.
function wantedRange() {
  const g = geometry();
  if (!g.el) return { first: 0, count: 0 };
  const first = Math.max(0, Math.floor(viewTop(g) / ROW_H) - OVERSCAN);
  const visible = Math.ceil(g.clientH / ROW_H) + 2 * OVERSCAN;
  return { first, count: Math.min(visible, vlist.total - first) };
}

// The cached records of positions first .. first + count - 1, or null when the block lacks any of them.
export function cachedRows(first, count) {
  const c = vlist.cache;
  if (c.start < 0 || first < c.start || first + count > c.start + c.items.length) return null;
  return c.items.slice(first - c.start, first - c.start + count);
}

// Paints the rows for the current scroll position, from the block or by fetching one.
export function renderWindow() {
  if (!$('file-scroll') || !$('file-rows') || vlist.total === 0) return;
  placeRows();
  const { first, count } = wantedRange();
  if (count <= 0) return;
  if (first === vlist.start && count === vlist.count) return;
  const items = cachedRows(first, count);
  if (items) {
    paintRows(first, count, items);
    return;
  }
  if (vlist.fetching) {
    vlist.renderWanted = true;
    return;
  }
  fetchBlock(first, count);
}

async function fetchBlock(first, count) {
  vlist.fetching = true;
  vlist.renderWanted = false;
  // Centred on the wanted rows, so that scrolling either way stays inside it for a while.
  const blockStart = Math.max(0, first - Math.floor((BLOCK - count) / 2));
  const blockCount = Math.min(BLOCK, vlist.total - blockStart);
  const seq = ++vlist.seq;
  let items = null;
  try {
    const answer = await invoke('view_window', { start: blockStart, count: blockCount });
    items = Array.isArray(answer) ? answer : [];
  } catch (e) {
    // no scan yet, or the view is gone: nothing is painted
  }
  vlist.fetching = false;
  if (seq !== vlist.seq) {
    // The view changed while the block was on its way: it belongs to the old one.
    renderWindow();
    return;
  }
  if (items === null) {
    if (vlist.renderWanted) renderWindow();
    return;
  }
  vlist.cache = { start: blockStart, items };
  const now = wantedRange();
  if (cachedRows(now.first, now.count)) {
    renderWindow();
  } else if (now.first === first && now.count === count) {
    // The view holds fewer records than its length said (it changed in the program): only the rows the
    // block has are painted, never other records in their place.
    const have = Math.max(0, Math.min(count, blockStart + items.length - first));
    paintRows(first, count, items.slice(first - blockStart, first - blockStart + have));
  } else {
    renderWindow();
  }
}

// Paints records at positions first, first + 1, ...; `count` is the range they stand for.
export function paintRows(first, count, items) {
  vlist.start = first;
  vlist.count = count;
  state.rows = new Map();
  for (const f of items) {
    state.rows.set(f.id, f);
    state.sizeById.set(f.id, Number(f.size) || 0);
  }
  placeRows();
  const box = $('file-rows');
  if (!box) return;
  // Row elements are kept and filled anew: scrolling changes their texts, and the engine restyles only the
  // few parts whose look changes.
  while (box.children.length > items.length) box.lastElementChild.remove();
  items.forEach((f, i) => {
    const row = box.children[i] || box.appendChild(makeRow());
    fillRow(row, f);
  });
  // The view position of the first row painted, for whoever reads the list.
  box.dataset.first = String(first);
  box.classList.remove('invisible');
}

function tag(text, colors, title) {
  return h('span', { class: 'shrink-0 rounded px-1 py-px text-[10px] font-bold leading-4 ' + colors, text, title });
}

const ROW_BASE = 'file-row flex h-12 cursor-pointer items-center gap-2 border-b border-slate-100 px-3 text-sm dark:border-slate-800/70';
const ROW_CURRENT = 'bg-brand-50 dark:bg-brand-600/10';
const ROW_IDLE = 'hover:bg-slate-50 dark:hover:bg-slate-800/50';
const TAG_COLORS = {
  deleted: 'bg-rose-100 text-rose-700 dark:bg-rose-500/15 dark:text-rose-300',
  carved: 'bg-indigo-100 text-indigo-700 dark:bg-indigo-500/15 dark:text-indigo-300',
  warn: 'bg-amber-100 text-amber-700 dark:bg-amber-500/15 dark:text-amber-300',
};

// One row, exactly 48 px high: check box, category icon, name with its labels over the folder, size,
// modification time, confidence badge and the Hex button. Its parts are kept on the element for fillRow.
function makeRow() {
  const parts = {
    box: h('input', { type: 'checkbox', class: 'h-4 w-4 shrink-0 accent-brand-600', data: { change: 'toggleSelect' }, 'aria-label': '選取' }),
    icon: h('i', { 'aria-hidden': 'true' }),
    name: h('span', { class: 'file-name truncate font-semibold' }),
    tags: h('span', { class: 'flex shrink-0 items-center gap-1.5' }),
    dir: h('div', { class: 'file-dir truncate font-mono text-[11px] text-slate-500 dark:text-slate-400' }),
    size: h('span', { class: 'file-size w-[4.25rem] shrink-0 whitespace-nowrap text-right font-mono text-xs' }),
    time: h('span', { class: 'file-time w-[6.75rem] shrink-0 whitespace-nowrap font-mono text-[11px] text-slate-500 dark:text-slate-400' }),
    conf: h('span'),
    hex: h('button', {
      type: 'button',
      class: 'shrink-0 rounded-md border border-slate-200 px-2 py-1 font-mono text-[11px] font-bold text-slate-600 hover:bg-slate-100 dark:border-slate-700 dark:text-slate-300 dark:hover:bg-slate-800',
      data: { act: 'openHexModal' },
      text: 'Hex',
    }),
    tagKey: null,
  };
  const row = h(
    'div',
    { data: { act: 'previewFile' } },
    parts.box,
    parts.icon,
    h('div', { class: 'min-w-0 flex-1' }, h('div', { class: 'flex min-w-0 items-center gap-1.5' }, parts.name, parts.tags), parts.dir),
    parts.size,
    parts.time,
    parts.conf,
    parts.hex,
  );
  row.velmoraRow = parts;
  return row;
}

function setClass(el, value) {
  if (el.className !== value) el.className = value;
}

function setContent(el, value) {
  if (el.textContent !== value) el.textContent = value;
}

function fillRow(row, f) {
  const p = row.velmoraRow;
  const [iconName, iconColor] = catIcon(f.category);
  const current = !!state.currentPreview && state.currentPreview.id === f.id;
  const conf = Number(f.confidence) || 0;
  const id = String(f.id);
  row.dataset.arg = id;
  row.dataset.id = id;
  setClass(row, ROW_BASE + ' ' + (current ? ROW_CURRENT : ROW_IDLE));
  p.box.dataset.arg = id;
  p.box.checked = state.selected.has(f.id);
  setClass(p.icon, `fa-solid ${iconName} ${iconColor} w-5 shrink-0 text-center`);
  setContent(p.name, shown(f.name));
  p.name.title = shown(f.path);
  const reused = reusedSpace(f.reused_percent);
  const elsewhere = elsewhereText(f.data_place, f.elsewhere_percent);
  const key = [f.deleted, f.origin === 'carved', f.encrypted, f.fragmented].map(Boolean).join() + reused + elsewhere;
  if (p.tagKey !== key) {
    p.tagKey = key;
    fill(
      p.tags,
      f.deleted ? tag('已刪除', TAG_COLORS.deleted) : null,
      f.origin === 'carved' ? tag('雕刻', TAG_COLORS.carved) : null,
      f.encrypted ? tag('EFS', TAG_COLORS.warn) : null,
      f.fragmented ? tag('碎片溢出', TAG_COLORS.warn, '叢集配置表溢出到延伸 MFT 記錄，本版只能救回檔案前半段') : null,
      reused ? tag('已覆寫', TAG_COLORS.deleted, reused) : null,
      elsewhere ? tag(f.data_place === 'cloud' ? '雲端' : '不在此磁碟', TAG_COLORS.warn, elsewhere) : null,
    );
  }
  setContent(p.dir, f.directory ? shown(f.directory) : '—');
  setContent(p.size, fmtBytes(f.size));
  setContent(p.time, fmtTimeShort(f.modified));
  setClass(p.conf, 'file-conf w-10 shrink-0 rounded-md py-0.5 text-center font-mono text-xs font-bold ' + confClass(conf));
  setContent(p.conf, conf + '%');
  p.hex.dataset.arg = id;
}

// A row for one record, as the list paints it.
export function renderRow(f) {
  const row = makeRow();
  fillRow(row, f);
  return row;
}

// Check boxes and highlight of the painted rows, without fetching.
export function repaintRows() {
  for (const row of document.querySelectorAll('#file-rows .file-row')) {
    const id = Number(row.dataset.id);
    const box = row.querySelector('input[type="checkbox"]');
    if (box) box.checked = state.selected.has(id);
    const current = !!state.currentPreview && state.currentPreview.id === id;
    row.classList.remove(...ROW_CURRENT.split(' '), ...ROW_IDLE.split(' '));
    row.classList.add(...(current ? ROW_CURRENT : ROW_IDLE).split(' '));
  }
}

// Scroll and resize: at most one render per animation frame.
let frameQueued = false;
function requestRender() {
  if (frameQueued) return;
  frameQueued = true;
  requestAnimationFrame(() => {
    frameQueued = false;
    readScroll();
    renderWindow();
  });
}

// ---- filters, chips and the tree ----

export function applyFilters() {
  const q = state.query;
  const keyword = $('filter-keyword');
  q.keyword = keyword ? keyword.value : '';
  const deleted = $('filter-deleted');
  q.deletedOnly = !!(deleted && deleted.checked);
  const restorable = $('filter-restorable');
  q.restorableOnly = restorable ? restorable.checked : true;
  const confidence = $('filter-confidence');
  q.minConfidence = confidence ? Number(confidence.value) || 0 : 0;
  const sort = $('filter-sort');
  q.sortBy = (sort && sort.value) || 'confidence';
  q.sortDesc = q.sortBy !== 'name';
  const category = $('filter-category');
  q.categories = category && category.value ? [category.value] : [];
  drawChips();
  return renderFileTable(true);
}

const applyKeywordSoon = debounce(applyFilters, 250);

// The header's search field and the filter bar's show the same keyword.
function onKeywordInput(event) {
  const other = event.target.id === 'filter-keyword' ? $('filter-name') : $('filter-keyword');
  if (other) other.value = event.target.value;
  applyKeywordSoon();
}

let lastStats = [];
let statsSeq = 0;

export async function renderCategoryStats() {
  const seq = ++statsSeq;
  let stats;
  try {
    stats = await invoke('category_stats', {});
  } catch (e) {
    stats = [];
  }
  if (seq !== statsSeq) return;
  lastStats = Array.isArray(stats) ? stats : [];
  drawChips();
}

function drawChips() {
  const box = $('category-stats');
  if (!box) return;
  fill(
    box,
    lastStats.map((s) => {
      const active = state.query.categories.includes(s.category);
      const [iconName, iconColor] = catIcon(s.category);
      return h(
        'button',
        {
          type: 'button',
          class: [
            'category-chip inline-flex items-center gap-1.5 rounded-full px-2.5 py-1 text-xs font-semibold',
            active ? 'bg-brand-600 text-white' : 'bg-slate-100 text-slate-700 hover:bg-slate-200 dark:bg-slate-800 dark:text-slate-200 dark:hover:bg-slate-700',
          ],
          data: { act: 'toggleCategoryFilter', arg: s.category, active: active ? 'true' : null },
        },
        icon('fa-solid ' + iconName, active ? 'text-white' : iconColor),
        h('span', { text: s.label }),
        h('span', { class: 'font-mono', text: fmtCount(s.count) }),
      );
    }),
  );
}

export function toggleCategoryFilter(cat) {
  const q = state.query;
  const select = $('filter-category');
  if (q.categories.length === 1 && q.categories[0] === cat) {
    q.categories = [];
    if (select) select.value = '';
  } else {
    q.categories = [cat];
    if (select) select.value = cat;
  }
  drawChips();
  return renderFileTable(true);
}

let treeSeq = 0;
let treePath = '';

export async function renderTree(path) {
  path = path || '';
  const seq = ++treeSeq;
  let nodes;
  try {
    nodes = await invoke('tree_children', { path });
  } catch (e) {
    nodes = [];
  }
  if (seq !== treeSeq) return;
  if (!Array.isArray(nodes)) nodes = [];
  treePath = path;
  const lines = [];
  if (path) {
    const cut = path.lastIndexOf('\\');
    lines.push(
      h(
        'button',
        {
          type: 'button',
          class: 'tree-up flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-xs font-medium text-brand-600 hover:bg-slate-100 dark:text-brand-500 dark:hover:bg-slate-800',
          data: { act: 'renderTree', arg: cut < 0 ? '' : path.slice(0, cut) },
        },
        icon('fa-solid fa-turn-up'),
        h('span', { text: '上一層' }),
      ),
    );
  }
  if (!nodes.length) {
    lines.push(h('div', { class: 'px-2 py-3 text-xs text-slate-500 dark:text-slate-400', text: '沒有子資料夾' }));
  } else {
    for (const n of nodes.slice(0, TREE_MAX)) lines.push(treeLine(n));
  }
  fill('file-tree', lines);
  drawTreeCurrent();
}

// The line under the column's header: the folder the list is filtered by, else the level the tree shows.
function drawTreeCurrent() {
  const filter = state.query.pathPrefix ? state.query.pathPrefix.replace(/\\$/, '') : '';
  const line = $('tree-current');
  if (line) line.classList.toggle('font-bold', !!filter);
  setText('tree-current', filter ? '篩選：' + shown(filter) : shown(treePath) || '（全部）');
}

// The folder that filters the list (its prefix, or '' for none), as the tree and its line show it.
function setPathFilter(prefix) {
  state.query.pathPrefix = prefix;
  markTreeFilter();
  drawTreeCurrent();
}

function folderPrefix(path) {
  return path ? path + '\\' : '';
}

const TREE_ON = ['bg-brand-50', 'text-brand-700', 'dark:bg-brand-600/10', 'dark:text-brand-500'];
const TREE_OFF = ['hover:bg-slate-100', 'dark:hover:bg-slate-800'];

function filteringBy(path) {
  return state.query.pathPrefix !== '' && state.query.pathPrefix === folderPrefix(path);
}

// Marks the folder the list is filtered by, without asking for the level again.
function markTreeFilter() {
  for (const button of document.querySelectorAll('#file-tree .tree-node > [data-act="filterByPath"]')) {
    const active = filteringBy(button.dataset.arg);
    button.classList.remove(...TREE_ON, ...TREE_OFF);
    button.classList.add(...(active ? TREE_ON : TREE_OFF));
  }
}

function treeLine(n) {
  return h(
    'div',
    { class: 'tree-node flex min-w-0 items-center gap-0.5', data: { path: n.path } },
    h(
      'button',
      {
        type: 'button',
        class: ['flex min-w-0 flex-1 items-center gap-2 rounded-md px-2 py-1.5 text-left', ...(filteringBy(n.path) ? TREE_ON : TREE_OFF)],
        data: { act: 'filterByPath', arg: n.path },
        title: shown(n.path),
      },
      icon('fa-solid fa-folder', 'shrink-0 text-amber-500'),
      h('span', { class: 'tree-name min-w-0 flex-1 truncate', text: shown(n.name) }),
      h('span', { class: 'tree-count shrink-0 font-mono text-[11px] text-slate-500 dark:text-slate-400', text: fmtCount(n.totalCount) }),
    ),
    n.hasChildren
      ? h(
          'button',
          {
            type: 'button',
            class: 'tree-open flex h-7 w-6 shrink-0 items-center justify-center rounded-md text-slate-400 hover:bg-slate-100 hover:text-slate-600 dark:hover:bg-slate-800 dark:hover:text-slate-200',
            data: { act: 'renderTree', arg: n.path },
            title: '展開 ' + shown(n.path),
            'aria-label': '展開',
          },
          icon('fa-solid fa-chevron-right', 'text-[10px]'),
        )
      : null,
  );
}

// The list shows the files below the folder: the prefix ends with the separator, so that a sibling whose
// name merely begins with the folder's name is not taken in.
export function filterByPath(path) {
  setPathFilter(folderPrefix(path || ''));
  showToast('已篩選資料夾：' + shown(path), 'info');
  return renderFileTable(false);
}

export function clearPathFilter() {
  setPathFilter('');
  return Promise.all([renderTree(''), renderFileTable(false)]);
}

export function refreshResults() {
  return Promise.all([renderCategoryStats(), renderFileTable(true), renderTree('')]);
}

// ---- selection ----

export function toggleSelect(id, el) {
  // Only a painted row's box selects: the unseen rows kept for reuse stand for nothing.
  if (!state.rows.has(id)) {
    if (el) el.checked = state.selected.has(id);
    return;
  }
  if (el && el.checked) state.selected.add(id);
  else state.selected.delete(id);
  updateSelectionSummary();
}

export function selectAllVisible() {
  const ids = Array.from(state.rows.keys());
  if (ids.length && ids.every((id) => state.selected.has(id))) for (const id of ids) state.selected.delete(id);
  else for (const id of ids) state.selected.add(id);
  repaintRows();
  updateSelectionSummary();
}

export async function selectAllMatching() {
  const button = $('select-all-matching');
  if (button) button.disabled = true;
  try {
    const answer = await invoke('view_all_ids', {});
    const ids = Array.isArray(answer.ids) ? answer.ids : [];
    const sizes = Array.isArray(answer.sizes) ? answer.sizes : [];
    state.selected = new Set(ids);
    ids.forEach((id, i) => state.sizeById.set(id, Number(sizes[i]) || 0));
    repaintRows();
    updateSelectionSummary();
    showToast(`已選取全部 ${fmtCount(answer.count)} 個檔案（${fmtBytes(answer.totalBytes)}）`, 'success');
  } catch (e) {
    showToast(errText(e), 'error');
  } finally {
    if (button) button.disabled = false;
  }
}

export function clearSelection() {
  state.selected.clear();
  repaintRows();
  updateSelectionSummary();
}

function selectedBytes() {
  let total = 0;
  for (const id of state.selected) total += state.sizeById.get(id) || 0;
  return total;
}

function drawSelectionSummary() {
  setText('selected-count', fmtCount(state.selected.size));
  setText('selected-bytes', fmtBytes(selectedBytes()));
}

export function updateSelectionSummary() {
  drawSelectionSummary();
  revalidateSoon();
}

const revalidateLater = debounce(() => validateDestination(), 300);

export function revalidateSoon() {
  if (state.destination) revalidateLater();
}

// ---- the information panel and the hex inspector ----

function clearPreview() {
  state.currentPreview = null;
  show('preview-meta', false);
  for (const id of ['prev-name', 'prev-path', 'prev-size', 'prev-score', 'prev-lba']) setText(id, '—');
  show('prev-reused-row', false);
  fill(
    'preview-box',
    icon('fa-solid fa-file', 'text-3xl text-slate-300 dark:text-slate-600'),
    h('span', { text: '從清單選擇檔案' }),
  );
}

export function previewFile(id) {
  const f = state.rows.get(id);
  if (!f) return;
  state.currentPreview = f;
  repaintRows();
  show('preview-meta', true);
  setText('prev-name', shown(f.name));
  setText('prev-size', fmtBytes(f.size));
  setText('prev-score', (Number(f.confidence) || 0) + '%');
  setText('prev-path', shown(f.path));
  const elsewhere = elsewhereText(f.data_place, f.elsewhere_percent);
  setText('prev-lba', f.lba != null ? 'LBA ' + fmtCount(f.lba) : Number(f.elsewhere_percent) >= 100 ? '不在此磁碟上' : '常駐於 MFT');
  const reused = reusedSpace(f.reused_percent);
  setText('prev-reused', reused);
  show('prev-reused-row', !!reused);
  setText('prev-elsewhere', elsewhere);
  show('prev-elsewhere-row', !!elsewhere);
  const [iconName, iconColor] = catIcon(f.category);
  const ext = f.ext ? shown(f.ext).toUpperCase() : '無副檔名';
  const origin = f.origin === 'carved' ? '特徵碼雕刻' : '$MFT 記錄';
  fill(
    'preview-box',
    icon('fa-solid ' + iconName, iconColor + ' text-5xl'),
    h('span', { class: 'preview-kind font-bold text-slate-700 dark:text-slate-200', text: `${ext} • ${origin}` }),
    h('span', { class: 'text-xs', text: '點選下方按鈕檢視實際磁區內容' }),
  );
}

// One dump line, its parts from hexParts.
function hexLine(row) {
  const parts = hexParts(row);
  const start = Number(row.offset) === 0;
  return h(
    'div',
    { class: 'hex-line whitespace-pre' },
    h('span', { class: 'text-brand-500', text: parts.offset }),
    '  ',
    h('span', { class: start ? 'font-bold text-emerald-400' : '', text: parts.bytes }),
    '  ',
    h('span', { class: 'text-slate-500', text: parts.ascii }),
  );
}

let hexSeq = 0;

export async function openHexModal(id) {
  const fromRow = id != null && Number.isFinite(id);
  if (fromRow && !state.rows.has(id)) return;
  const recordId = fromRow ? id : state.currentPreview ? state.currentPreview.id : null;
  if (recordId == null) {
    showToast('請先從清單選擇一個檔案', 'warning');
    return;
  }
  const seq = ++hexSeq;
  const modal = $('hex-modal');
  if (modal) {
    modal.classList.remove('hidden');
    modal.classList.add('flex');
  }
  setText('hex-filename', 'Hex Inspector');
  setText('hex-filepath', '—');
  fill('hex-verdict');
  fill(
    'hex-content',
    h('div', { class: 'flex items-center gap-3 p-6 text-slate-400' }, icon('fa-solid fa-circle-notch fa-spin'), h('span', { text: '正在從實體磁區讀取…' })),
  );
  let p;
  try {
    p = await invoke('preview_hex', { id: recordId });
  } catch (e) {
    if (seq !== hexSeq) return;
    fill('hex-content', h('div', { class: 'hex-error whitespace-pre-wrap break-words p-6 text-rose-400', text: errText(e) }));
    fill('hex-verdict', h('span', { class: 'font-bold text-rose-500', text: '讀取失敗' }));
    return;
  }
  if (seq !== hexSeq) return;
  setText('hex-filename', 'Hex Inspector — ' + p.fileName);
  setText('hex-filepath', `Offset: 0x${hexOf(p.dataOffset, 10)} • LBA ${fmtCount(p.lba)} • 磁區 ${p.sectorSize}B • 已讀 ${p.bytesRead} bytes`);
  const rows = Array.isArray(p.rows) ? p.rows : [];
  fill(
    'hex-content',
    h(
      'div',
      { class: 'min-w-max px-4 pb-3' },
      h('div', { class: 'hex-header sticky top-0 whitespace-pre border-b border-slate-800 bg-slate-950 py-2 font-bold text-slate-500', text: HEX_HEADER }),
      h('div', { class: 'pt-1' }, rows.map(hexLine)),
    ),
  );
  const good = verdictGood(p.repairability);
  fill(
    'hex-verdict',
    h(
      'span',
      { class: ['inline-flex items-start gap-2', good ? 'text-emerald-600 dark:text-emerald-400' : 'text-amber-600 dark:text-amber-400'], data: { good: good ? 'true' : 'false' } },
      icon(good ? 'fa-solid fa-circle-check' : 'fa-solid fa-triangle-exclamation', 'mt-0.5 shrink-0'),
      h('span', { class: 'min-w-0 break-words', text: p.verdict }),
    ),
  );
}

export function closeHexModal() {
  const modal = $('hex-modal');
  if (!modal) return;
  modal.classList.add('hidden');
  modal.classList.remove('flex');
}

function selectHexDump(_arg, el) {
  const selection = window.getSelection();
  if (selection && el) selection.selectAllChildren(el);
}

// ---- destination and restore ----

let destAllowed = true; // the latest verdict allows the restore (true before any check)
let recoverBusy = false; // recover_files is on its way
let restoreRunning = false; // the restore poll runs
let cancelAsked = false;
let destSeq = 0;

function syncRecoverButton() {
  const button = $('recover-btn');
  if (button) button.disabled = recoverBusy || restoreRunning || !destAllowed;
  show('recover-cancel-btn', restoreRunning);
}

export async function pickDestination() {
  let path;
  try {
    path = await dialog.open({ title: '選擇救援檔案的儲存位置', directory: true, defaultPath: state.destination || null });
  } catch (e) {
    showToast(errText(e), 'error');
    return;
  }
  if (typeof path !== 'string' || !path) return;
  state.destination = path;
  setText('dest-path', path);
  await validateDestination();
}

function verdictBox(colors, iconName, ...content) {
  const box = $('dest-verdict');
  if (!box) return;
  box.className = 'mt-3 flex items-start gap-2 rounded-lg px-3 py-2.5 text-xs ' + colors;
  fill(box, icon('fa-solid ' + iconName, 'mt-0.5 shrink-0'), h('div', { class: 'min-w-0 break-words' }, ...content));
}

const RED = 'bg-rose-50 text-rose-700 dark:bg-rose-500/10 dark:text-rose-300';
const GREEN = 'bg-emerald-50 text-emerald-700 dark:bg-emerald-500/10 dark:text-emerald-300';

// Only the answer of the latest check is shown: an earlier one that arrives late tells of another selection.
export async function validateDestination() {
  if (!state.destination) return;
  const seq = ++destSeq;
  const requiredBytes = selectedBytes();
  let verdict;
  try {
    verdict = await invoke('check_destination', { destination: state.destination, requiredBytes });
  } catch (e) {
    if (seq !== destSeq) return;
    destAllowed = false;
    verdictBox(RED, 'fa-ban', h('span', { text: errText(e) }));
    syncRecoverButton();
    return;
  }
  if (seq !== destSeq) return;
  destAllowed = !!verdict.allowed;
  if (verdict.allowed) {
    const warnings = Array.isArray(verdict.warnings) ? verdict.warnings : [];
    verdictBox(
      GREEN,
      'fa-shield-halved',
      h('div', { text: `目的地安全：${verdict.destinationRoot} 與來源磁碟無重疊，可用空間 ${fmtBytes(verdict.freeBytes)}。` }),
      warnings.map((w) =>
        h('div', { class: 'mt-1 flex items-start gap-1.5 text-amber-700 dark:text-amber-300' }, icon('fa-solid fa-triangle-exclamation', 'mt-0.5 shrink-0'), h('span', { text: w })),
      ),
    );
  } else {
    verdictBox(RED, 'fa-ban', h('span', { class: 'font-bold', text: '已阻擋：' }), h('span', { text: verdict.reason }));
  }
  syncRecoverButton();
}

export async function recoverSelectedFiles() {
  if (recoverBusy || restoreRunning) return;
  if (!state.selected.size) {
    showToast('請先勾選要還原的檔案', 'warning');
    return;
  }
  if (!state.destination) {
    showToast('請先選擇儲存位置', 'warning');
    await pickDestination();
    if (!state.destination) return;
  }
  const structure = $('opt-structure');
  const collision = $('opt-collision');
  const options = {
    ids: Array.from(state.selected),
    destination: state.destination,
    preserveStructure: structure ? structure.checked : true,
    collision: (collision && collision.value) || 'rename',
    minConfidence: 0,
  };
  recoverBusy = true;
  syncRecoverButton();
  // The block shows the restore from the press on: the program may read the source for a while before the
  // restore starts, and the last run's bar and results name nothing of this one.
  clearProgressCard(PREPARING_TEXT);
  let answer;
  try {
    answer = await invoke('recover_files', { options });
  } catch (e) {
    showToast(errText(e), 'error');
    notStarted(errText(e));
    return;
  } finally {
    recoverBusy = false;
    syncRecoverButton();
  }
  const warnings = answer && answer.verdict && Array.isArray(answer.verdict.warnings) ? answer.verdict.warnings : [];
  for (const w of warnings) showToast(w, 'warning');
  showToast(`開始還原 ${fmtCount(answer.fileCount)} 個檔案（${fmtBytes(answer.totalBytes)}）`, 'success');
  restoreRunning = true;
  cancelAsked = false;
  syncRecoverButton();
  if (state.recoverTimer) state.recoverTimer();
  state.recoverTimer = startPoll(POLL_MS.restore, pollRecover);
}

const PREPARING_TEXT = '準備還原…';
const CURRENT_CLASS = 'break-all text-xs text-slate-600 dark:text-slate-300';
const REFUSED_CLASS = 'break-all text-xs font-medium text-rose-600 dark:text-rose-400';

// The progress block as a new attempt begins: the last run's bar, counts and results name nothing of it.
function clearProgressCard(current, refused = false) {
  const bar = $('recover-progress-bar');
  if (bar) bar.style.width = '0%';
  const line = $('recover-current');
  if (line) line.className = refused ? REFUSED_CLASS : CURRENT_CLASS;
  setText('recover-current', current);
  setText('recover-counts', '');
  fill('recover-results');
  show('recover-progress-card', true);
}

// A start that did not happen: the block tells this attempt, refused and why, and the destination is
// checked again, as a job of another program may now be writing where this restore would.
function notStarted(why) {
  clearProgressCard(`未開始還原：${why}`, true);
  validateDestination();
}

// One poll; true once the restore has finished.
export async function pollRecover() {
  const s = await invoke('recover_progress', {});
  const bar = $('recover-progress-bar');
  if (bar) bar.style.width = Math.min(100, Number(s.percent) || 0) + '%';
  setText('recover-current', shown(s.current) || PREPARING_TEXT);
  setText('recover-counts', `成功 ${s.okCount} • 部分 ${s.partialCount} • 失敗 ${s.failedCount} • 跳過 ${s.skippedCount}`);
  if (!s.finished) return false;
  state.recoverTimer = null;
  restoreRunning = false;
  syncRecoverButton();
  // A restore that stopped before its last file, or left files short or unwritten, is no success.
  const stoppedEarly = cancelAsked || Number(s.done) < Number(s.total);
  if (s.error) showToast(s.error, 'error');
  else if (stoppedEarly || s.failedCount > 0 || s.partialCount > 0) showToast(s.current, 'warning');
  else showToast(s.current, 'success');
  const unfinished = num(s.done) < num(s.total);
  await renderRecoverResults(unfinished ? { done: num(s.done), total: num(s.total), error: !!s.error } : null);
  // A check made while this restore wrote into the folder was refused for it: the place is judged anew.
  validateDestination();
  return true;
}

const RESULT_COLOR = {
  partial: 'text-amber-600 dark:text-amber-400',
  skipped: 'text-slate-500 dark:text-slate-400',
};

// `stopped` ({done, total, error}): the restore ended before its last file; the list then says so and how
// many files were not restored, and never that all were restored whole.
export async function renderRecoverResults(stopped = null) {
  let results;
  try {
    results = await invoke('recover_results', {});
  } catch (e) {
    results = [];
  }
  if (!Array.isArray(results)) results = [];
  const problems = results.filter((r) => r.status !== 'ok');
  const stoppedLine = stopped
    ? h(
        'div',
        { class: 'recover-stopped flex items-start gap-2 font-bold text-amber-700 dark:text-amber-300' },
        icon('fa-solid fa-circle-stop', 'mt-0.5 shrink-0'),
        h('span', {
          text: `${stopped.error ? '還原未完成' : '還原已停止'}：${fmtCount(stopped.total)} 個檔案中有 ${fmtCount(Math.max(0, stopped.total - stopped.done))} 個未還原。`,
        }),
      )
    : null;
  // A restore stopped before its first file has nothing more to tell of: no "all of 0 files" success.
  if (!results.length) {
    fill('recover-results', stoppedLine);
    return;
  }
  if (!problems.length) {
    fill(
      'recover-results',
      stoppedLine,
      stopped
        ? h('div', { class: 'text-slate-600 dark:text-slate-300', text: `已還原的 ${fmtCount(results.length)} 個檔案都完整。` })
        : h(
            'div',
            { class: 'flex items-center gap-2 font-medium text-emerald-600 dark:text-emerald-400' },
            icon('fa-solid fa-circle-check'),
            h('span', { text: `全部 ${fmtCount(results.length)} 個檔案都完整還原。` }),
          ),
    );
    return;
  }
  // A failed file may have been cut off or lost on the way to the disk: its path is shown so that the copy
  // it left is not taken for a whole one.
  const leftCopies = problems.some((r) => r.status === 'failed' && r.writtenPath);
  fill(
    'recover-results',
    stoppedLine,
    h('div', { class: 'font-bold text-slate-700 dark:text-slate-200', text: `${fmtCount(problems.length)} 個檔案需要注意：` }),
    leftCopies
      ? h('div', {
          class: 'recover-copies-note text-rose-600 dark:text-rose-400',
          text: '失敗的檔案可能已在下列路徑留下不完整的副本，請勿當作完整檔案使用。',
        })
      : null,
    problems.slice(0, RESULTS_MAX).map((r) =>
      h(
        'div',
        {
          class: ['result-line break-all', RESULT_COLOR[r.status] || 'text-rose-600 dark:text-rose-400'],
          data: { status: r.status },
          title: shown(r.message),
        },
        h('span', { text: `${shown(r.name)} — ${shown(r.message)}` }),
        r.status === 'failed' && r.writtenPath
          ? h('span', { class: 'result-path block font-mono opacity-80', text: `不完整的副本：${shown(r.writtenPath)}` })
          : null,
      ),
    ),
  );
}

export async function cancelRecover() {
  cancelAsked = true;
  try {
    await invoke('cancel_recover', {});
  } catch (e) {
    // the poll tells how the restore ended
  }
}

// ---- following the scan ----

function libraryVisible() {
  const section = $('tab-recovery');
  return !!section && !section.classList.contains('hidden');
}

let liveBusy = false;
let lastLiveRefresh = 0;

// While a scan runs and the library is shown, the list and the chips follow the growing index, at most
// every 2.5 s and never two refreshes at once; the scroll position stays.
function followScan() {
  const visible = libraryVisible();
  const live = $('scan-live');
  if (live) {
    live.classList.toggle('hidden', !(state.scanning && visible));
    live.classList.toggle('inline-flex', state.scanning && visible);
  }
  if (!state.scanning || !visible || liveBusy || Date.now() - lastLiveRefresh <= LIVE_MS) return;
  lastLiveRefresh = Date.now();
  liveBusy = true;
  Promise.all([renderFileTable(false), renderCategoryStats()]).finally(() => {
    liveBusy = false;
  });
}

function scanEnded(s) {
  const live = $('scan-live');
  if (live) {
    live.classList.add('hidden');
    live.classList.remove('inline-flex');
  }
  // What the scan could not read stays told above the list until the next scan.
  const loss = s && s.phase === 'completed' ? scanLoss(s) : '';
  if (loss) setText('library-loss-text', `上次掃描有 ${loss}，清單中可能缺少部分檔案。`);
  show('library-loss', loss !== '');
  const kept = dropMissingFolderFilter();
  if (s && s.phase === 'completed') kept.then(refreshResults).then(() => setTimeout(() => switchTab('recovery'), 600));
}

// A folder filter kept from the last scan that names no folder of this scan's index would list nothing:
// it is dropped once the scan has ended.
async function dropMissingFolderFilter() {
  const prefix = state.query.pathPrefix;
  if (!prefix) return;
  const folder = prefix.slice(0, -1);
  const cut = folder.lastIndexOf('\\');
  let nodes;
  try {
    nodes = await invoke('tree_children', { path: cut < 0 ? '' : folder.slice(0, cut) });
  } catch (e) {
    nodes = [];
  }
  if (state.query.pathPrefix !== prefix) return;
  if (Array.isArray(nodes) && nodes.some((n) => n.path === folder)) return;
  setPathFilter('');
}

// A new scan: the rows, the selection, the preview and the chips of the last one name nothing of the new
// index, and the destination is checked against the new source.
function scanStarted() {
  show('library-loss', false);
  state.selected.clear();
  state.sizeById.clear();
  clearPreview();
  vlist.total = 0;
  setText('result-total', '0');
  applyHeight(true, false);
  forgetRows();
  show('file-empty', true);
  lastStats = [];
  drawChips();
  treePath = '';
  fill('file-tree', h('div', { class: 'px-2 py-3 text-xs text-slate-500 dark:text-slate-400', text: '沒有子資料夾' }));
  drawTreeCurrent();
  lastLiveRefresh = 0;
  drawSelectionSummary();
  // The last restore's block tells of files of the last scan: it goes with them (a restore still running
  // keeps it, its poll goes on telling).
  if (!restoreRunning) {
    clearProgressCard('');
    show('recover-progress-card', false);
  }
  validateDestination();
}

on('scan-progress', followScan);
on('scan-ended', scanEnded);
on('scan-started', scanStarted);

function init() {
  const scroll = $('file-scroll');
  if (scroll) scroll.addEventListener('scroll', requestRender, { passive: true });
  window.addEventListener('resize', requestRender);
  for (const id of ['filter-keyword', 'filter-name']) {
    const field = $(id);
    if (field) field.addEventListener('input', onKeywordInput);
  }
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeHexModal();
  });
}

actions({
  toggleCategoryFilter,
  filterByPath,
  renderTree: { run: renderTree, arg: 'text-or-empty' },
  clearPathFilter: { run: clearPathFilter, arg: 'none' },
  selectAllVisible: { run: selectAllVisible, arg: 'none' },
  selectAllMatching: { run: selectAllMatching, arg: 'none' },
  clearSelection: { run: clearSelection, arg: 'none' },
  previewFile: { run: previewFile, arg: 'number', skipControls: true },
  openHexModal: { run: openHexModal, arg: 'number-or-none' },
  closeHexModal: { run: closeHexModal, arg: 'none' },
  selectHexDump: { run: selectHexDump, arg: 'none' },
  pickDestination: { run: pickDestination, arg: 'none' },
  recoverSelectedFiles: { run: recoverSelectedFiles, arg: 'none' },
  cancelRecover: { run: cancelRecover, arg: 'none' },
});
changes({
  applyFilters: { run: applyFilters, arg: 'none' },
  toggleSelect: { run: toggleSelect, arg: 'number' },
});
registerSection({ name: 'recovery', enter: refreshResults, init });
