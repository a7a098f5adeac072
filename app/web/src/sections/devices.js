// Devices section: one card per physical disk with its S.M.A.R.T. or NVMe health report, read afresh
// each time the section is opened; from a card the disk can be imaged or picked as the scan target.
import { actions } from '../core/actions.js';
import { errText, invoke } from '../core/api.js';
import { emit } from '../core/bus.js';
import { fill, h, icon } from '../core/dom.js';
import { fmtBytes, fmtCount, shown } from '../core/format.js';
import { registerSection, switchTab } from '../core/frame.js';
import { showToast } from '../core/notices.js';
import { diskKind } from '../core/present.js';
import { setTarget, state } from '../core/state.js';

export const HEALTH_BADGE = {
  good: { label: '健康', pill: 'bg-emerald-100 text-emerald-700 dark:bg-emerald-500/15 dark:text-emerald-300' },
  warning: { label: '注意', pill: 'bg-amber-100 text-amber-700 dark:bg-amber-500/15 dark:text-amber-300' },
  critical: { label: '危險', pill: 'bg-rose-100 text-rose-700 dark:bg-rose-500/15 dark:text-rose-300' },
  unsupported: { label: '不支援', pill: 'bg-slate-100 text-slate-600 dark:bg-slate-700/60 dark:text-slate-300' },
};

function badgeOf(report) {
  return (report && HEALTH_BADGE[report.health]) || HEALTH_BADGE.unsupported;
}

let loadSeq = 0;

// Reads the disks with their health and draws a card for each; the list replaces state.disks.
export async function loadDevices() {
  const seq = ++loadSeq;
  const list = document.getElementById('devices-list');
  if (list)
    fill(
      list,
      h(
        'div',
        { class: 'flex items-center justify-center gap-3 py-16 text-sm text-slate-500' },
        icon('fa-solid fa-circle-notch fa-spin', 'text-brand-600'),
        '正在讀取 S.M.A.R.T. 資料…',
      ),
    );
  let disks;
  try {
    disks = await invoke('list_disks', { withSmart: true });
  } catch (e) {
    if (seq === loadSeq) showToast(errText(e), 'error');
    disks = [];
  }
  // Only the latest reading is drawn: an earlier answer that arrives late would show an older list.
  if (seq !== loadSeq) return;
  state.disks = Array.isArray(disks) ? disks : [];
  // The dashboard's health card and volume cards tell of the same disks: they follow this reading.
  emit('disks-read');
  if (!list) return;
  if (!state.disks.length) {
    fill(list, h('div', { class: 'py-16 text-center text-sm text-slate-500', text: '沒有偵測到實體磁碟' }));
    return;
  }
  fill(list, state.disks.map(renderDiskCard));
}

function cell(caption, value, color, name) {
  return h(
    'div',
    { class: 'min-w-0 rounded-lg bg-slate-50 px-3 py-2.5 dark:bg-slate-800/60', data: { cell: name } },
    h('div', { class: 'text-xs text-slate-500 dark:text-slate-400', text: caption }),
    h('div', { class: 'cell-value mt-1 truncate font-mono text-sm font-bold ' + (color || ''), text: value }),
  );
}

const present = (x) => x !== null && x !== undefined;

function attributeTable(report) {
  const rows = (Array.isArray(report.attributes) ? report.attributes : [])
    .filter((a) => a.critical || a.failing || Number(a.raw) > 0)
    .slice(0, 12);
  if (!rows.length) return null;
  const th = (text, extra) => h('th', { class: 'px-3 py-2 font-medium ' + (extra || ''), text });
  return h(
    'details',
    { class: 'smart-attributes group mt-4 rounded-lg border border-slate-200 dark:border-slate-800' },
    h(
      'summary',
      { class: 'flex cursor-pointer select-none items-center gap-2 px-3 py-2 text-sm font-medium text-slate-600 dark:text-slate-300' },
      icon('fa-solid fa-chevron-right', 'text-xs transition-transform group-open:rotate-90'),
      '查看 S.M.A.R.T. 原始屬性表',
    ),
    h(
      'div',
      { class: 'overflow-x-auto border-t border-slate-200 dark:border-slate-800' },
      h(
        'table',
        { class: 'w-full text-left text-xs' },
        h(
          'thead',
          { class: 'text-slate-500 dark:text-slate-400' },
          h('tr', null, th('ID'), th('屬性'), th('目前', 'text-right'), th('最差', 'text-right'), th('門檻', 'text-right'), th('原始值', 'text-right'), th('')),
        ),
        h(
          'tbody',
          { class: 'font-mono' },
          rows.map((a) =>
            h(
              'tr',
              {
                class: 'border-t border-slate-100 dark:border-slate-800 ' + (a.failing ? 'failing bg-rose-50 dark:bg-rose-500/10' : ''),
              },
              h('td', { class: 'px-3 py-1.5', text: '0x' + (Number(a.id) || 0).toString(16).toUpperCase().padStart(2, '0') }),
              h('td', { class: 'px-3 py-1.5 font-sans', text: a.name }),
              h('td', { class: 'px-3 py-1.5 text-right', text: a.value }),
              h('td', { class: 'px-3 py-1.5 text-right', text: a.worst }),
              h('td', { class: 'px-3 py-1.5 text-right', text: Number(a.threshold) === 0 ? '—' : a.threshold }),
              h('td', { class: 'px-3 py-1.5 text-right font-bold', text: a.raw }),
              h('td', { class: 'px-3 py-1.5 font-sans font-bold text-rose-600 dark:text-rose-400', text: a.failing ? '已失效' : '' }),
            ),
          ),
        ),
      ),
    ),
  );
}

// One disk's card. Every text from the record is placed as text.
export function renderDiskCard(d) {
  const report = d.smart || null;
  const badge = badgeOf(report);
  let score = '需要管理員權限或不支援';
  if (report && report.health === 'unsupported') {
    // A disk that gives no health data has no score: "0%" would read as a dead disk.
    score = badge.label;
  } else if (report) {
    score = `健康度 ${report.score}% ${badge.label}`;
    if (present(report.temperature_c)) score += ` (${report.temperature_c}°C)`;
  }
  const title = `${shown(d.model) || 'PhysicalDrive' + d.index} (${String(d.bus_type || '').toUpperCase()})`;
  const meta = `序號 ${d.serial || '—'} • ${fmtBytes(d.size_bytes)} • 磁區 ${d.bytes_per_sector}B/${d.bytes_per_physical_sector}B • ${diskKind(d)}`;

  const r = report || {};
  const realloc = r.reallocated_sectors;
  const pending = r.pending_sectors;
  const bad = (Number(realloc) || 0) + (Number(pending) || 0) > 0;
  // A count the disk did not report is shown neutral: green would claim a health that was not read.
  const sectorColor = (v) => (!present(v) ? 'text-slate-400' : bad ? 'text-rose-600 dark:text-rose-400' : 'text-emerald-600 dark:text-emerald-400');
  const written = r.total_bytes_written;

  return h(
    'article',
    {
      class: 'disk-card rounded-2xl border border-slate-200 bg-white p-5 shadow-sm dark:border-slate-800 dark:bg-slate-900',
      data: { index: d.index, health: report ? report.health : 'none' },
    },
    h(
      'div',
      { class: 'flex flex-wrap items-start gap-4' },
      h(
        'div',
        {
          class:
            'flex h-12 w-12 shrink-0 items-center justify-center rounded-xl bg-brand-50 text-xl text-brand-600 dark:bg-brand-600/10 dark:text-brand-500',
        },
        icon(d.removable ? 'fa-brands fa-usb' : 'fa-solid fa-hard-drive'),
      ),
      h(
        'div',
        { class: 'min-w-0 flex-1' },
        h('div', { class: 'disk-title break-words text-base font-semibold', text: title }),
        h('div', { class: 'disk-meta mt-1 break-words font-mono text-xs text-slate-500 dark:text-slate-400', text: meta }),
      ),
      h(
        'div',
        { class: 'health-pill flex shrink-0 items-center gap-2 rounded-full px-3 py-1.5 text-xs font-bold ' + badge.pill },
        icon('fa-solid fa-heart-pulse'),
        h('span', { class: 'health-text', text: score }),
      ),
    ),
    report
      ? h(
          'div',
          {
            class:
              'health-summary mt-4 flex items-start gap-2 rounded-lg px-3 py-2.5 text-sm ' +
              (report.health === 'good'
                ? 'bg-emerald-50 text-emerald-800 dark:bg-emerald-500/10 dark:text-emerald-300'
                : 'bg-amber-50 text-amber-800 dark:bg-amber-500/10 dark:text-amber-200'),
          },
          icon('fa-solid fa-circle-info', 'mt-0.5 shrink-0'),
          h('span', { class: 'min-w-0 break-words', text: report.summary }),
        )
      : null,
    h(
      'div',
      { class: 'mt-4 grid grid-cols-2 gap-3 lg:grid-cols-4' },
      cell('通電時間', present(r.power_on_hours) ? fmtCount(r.power_on_hours) + ' 小時' : '—', '', 'hours'),
      cell('重配磁區', present(realloc) ? realloc + ' 個' : '—', sectorColor(realloc), 'reallocated'),
      cell('待處理磁區', present(pending) ? pending + ' 個' : '—', sectorColor(pending), 'pending'),
      cell('累計寫入', present(written) && Number(written) !== 0 ? (Number(written) / 1e12).toFixed(2) + ' TB' : '—', '', 'written'),
    ),
    report ? attributeTable(report) : null,
    h(
      'div',
      { class: 'mt-4 flex flex-wrap justify-end gap-2' },
      h(
        'button',
        {
          type: 'button',
          class:
            'inline-flex items-center gap-2 rounded-lg border border-slate-200 px-3 py-2 text-sm font-medium text-slate-700 hover:bg-slate-50 dark:border-slate-700 dark:text-slate-200 dark:hover:bg-slate-800',
          data: { act: 'prepareClone', arg: d.index },
        },
        icon('fa-solid fa-clone'),
        '建立 .IMG 映像',
      ),
      h(
        'button',
        {
          type: 'button',
          class: 'inline-flex items-center gap-2 rounded-lg bg-brand-600 px-3 py-2 text-sm font-medium text-white hover:bg-brand-700',
          data: { act: 'selectPhysical', arg: d.index },
        },
        icon('fa-solid fa-magnifying-glass'),
        '掃描這顆磁碟',
      ),
    ),
  );
}

// Picks the whole disk as the scan target and opens the scan section.
export function selectPhysical(index) {
  setTarget({ kind: 'physical', index });
  switchTab('scan');
  showToast(`已選擇掃描目標 PhysicalDrive${index}（整碟掃描只能用深層模式）`, 'info');
}

actions({
  loadDevices: { run: loadDevices, arg: 'none' },
  selectPhysical: { run: selectPhysical, arg: 'number' },
});
registerSection({ name: 'devices', enter: loadDevices });
