// Dashboard: the start card, the storage summary, the local volumes (each card picks its volume as the
// scan target) and the health summary of the physical disks. It draws what list_volumes and list_disks
// answer; every judgement of health is the program's.
import { actions } from '../core/actions.js';
import { invoke } from '../core/api.js';
import { emit, on } from '../core/bus.js';
import { $, fill, h, icon, setText, show } from '../core/dom.js';
import { fmtBytes, shown } from '../core/format.js';
import { registerSection } from '../core/frame.js';
import { showToast } from '../core/notices.js';
import { diskKind } from '../core/present.js';
import { setTarget, state } from '../core/state.js';

const localVolumes = () => state.volumes.filter((v) => v.drive_type !== 'remote');

function usedPercent(total, free) {
  if (!total) return 0;
  return Math.round(((total - free) / total) * 100);
}

let loadSeq = 0;

// Reads both lists (one after the other; a failure counts as an empty list, silently) and redraws.
export async function loadDashboard() {
  const seq = ++loadSeq;
  let volumes;
  let disks;
  try {
    volumes = await invoke('list_volumes', {});
  } catch (e) {
    volumes = [];
  }
  try {
    disks = await invoke('list_disks', { withSmart: state.elevated });
  } catch (e) {
    disks = [];
  }
  // A newer load has started meanwhile: its answers are the ones to draw.
  if (seq !== loadSeq) return;
  state.volumes = Array.isArray(volumes) ? volumes : [];
  state.disks = Array.isArray(disks) ? disks : [];
  drawDrives();
  emit('drives-loaded');
}

// The volume cards, the storage summary and the health card, from the volumes and disks last read.
function drawDrives() {
  renderDriveCards();
  renderStorageSummary();
  renderHealthSummary();
}

function kindBadge(v, disk) {
  const badge = (text, colors) =>
    h('span', { class: 'mt-0.5 shrink-0 rounded-md px-1.5 py-0.5 text-[10px] font-bold uppercase tracking-wide ' + colors, text });
  if (v.is_raw) return badge('RAW', 'bg-amber-100 text-amber-700 dark:bg-amber-500/15 dark:text-amber-300');
  const kind = disk ? diskKind(disk) : '';
  if (kind === 'SSD' || kind === 'USB') return badge(kind, 'bg-brand-100 text-brand-700 dark:bg-brand-500/15 dark:text-brand-500');
  if (kind) return badge(kind, 'bg-slate-100 text-slate-600 dark:bg-slate-700/60 dark:text-slate-300');
  return badge(v.filesystem || '—', 'bg-slate-100 text-slate-600 dark:bg-slate-700/60 dark:text-slate-300');
}

function barColor(pct) {
  if (pct > 85) return 'bg-rose-500';
  if (pct > 60) return 'bg-brand-600';
  return 'bg-emerald-500';
}

function driveCard(v) {
  const total = Number(v.total_bytes) || 0;
  const free = Number(v.free_bytes) || 0;
  const pct = usedPercent(total, free);
  const disks = Array.isArray(v.physical_disks) ? v.physical_disks : [];
  const disk = state.disks.find((d) => disks.includes(d.index));
  const chosen = !!state.target && state.target.kind === 'volume' && state.target.letter === v.letter;
  const bar = h('div', { class: 'h-full rounded-full ' + barColor(pct) });
  bar.style.width = pct + '%';
  return h(
    'button',
    {
      type: 'button',
      class: [
        'drive-card group flex w-full min-w-0 flex-col gap-3 rounded-xl bg-white text-left transition-colors dark:bg-slate-900',
        chosen
          ? 'border-2 border-brand-600 p-4 shadow-lg shadow-brand-600/10'
          : 'border border-slate-200 p-[17px] hover:border-brand-500/60 dark:border-slate-800',
      ],
      data: { act: 'selectVolume', arg: v.letter, letter: v.letter, selected: chosen ? 'true' : null },
    },
    h(
      'div',
      { class: 'flex w-full min-w-0 items-start gap-3' },
      h(
        'div',
        {
          class:
            'flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-slate-100 text-lg text-slate-500 dark:bg-slate-800 dark:text-slate-300',
        },
        icon(v.drive_type === 'removable' ? 'fa-brands fa-usb' : 'fa-solid fa-hard-drive'),
      ),
      h(
        'div',
        { class: 'min-w-0 flex-1' },
        h(
          'div',
          { class: 'flex min-w-0 items-start gap-2' },
          h('span', { class: 'drive-title min-w-0 break-words font-semibold', text: `${shown(v.label) || '本機磁碟'} (${v.letter})` }),
          kindBadge(v, disk),
        ),
        h('div', {
          class: 'drive-meta mt-1 break-words font-mono text-xs text-slate-500 dark:text-slate-400',
          text: `${fmtBytes(total)} 總容量 • ${fmtBytes(free)} 可用 • ${v.filesystem || '—'}`,
        }),
      ),
      chosen ? icon('fa-solid fa-circle-check', 'drive-check shrink-0 text-lg text-brand-600') : null,
    ),
    h(
      'div',
      { class: 'mt-auto flex w-full items-center gap-2' },
      h('div', { class: 'h-1.5 flex-1 overflow-hidden rounded-full bg-slate-100 dark:bg-slate-800' }, bar),
      h('span', { class: 'drive-pct w-10 text-right font-mono text-xs text-slate-500 dark:text-slate-400', text: pct + '%' }),
    ),
  );
}

export function renderDriveCards() {
  const locals = localVolumes();
  setText('dash-drive-count', `已連接的磁碟 (${locals.length})`);
  const grid = $('dash-drives');
  if (!grid) return;
  if (!locals.length) {
    fill(grid, h('div', { class: 'col-span-full py-8 text-center text-sm text-slate-500', text: '沒有偵測到本機磁碟區' }));
    return;
  }
  fill(grid, locals.map(driveCard));
}

export function renderStorageSummary() {
  const physical = state.disks.reduce((sum, d) => sum + (Number(d.size_bytes) || 0), 0);
  let free = 0;
  let total = 0;
  for (const v of localVolumes()) {
    free += Number(v.free_bytes) || 0;
    total += Number(v.total_bytes) || 0;
  }
  const used = total - free;
  const pct = usedPercent(total, free);
  setText('donut-pct', pct + '%');
  const ring = $('donut-ring');
  if (ring) ring.setAttribute('stroke-dasharray', `${pct} 100`);
  setText('storage-total', fmtBytes(physical));
  setText('storage-used', '已使用: ' + fmtBytes(used));
  setText('storage-free', '可用: ' + fmtBytes(free));
}

export function renderHealthSummary() {
  let healthy = 0;
  let attention = 0;
  let unrated = 0;
  for (const d of state.disks) {
    const health = d.smart && d.smart.health;
    if (health === 'good') healthy++;
    else if (health === 'warning' || health === 'critical') attention++;
    else unrated++;
  }
  setText('health-ok-count', `${healthy} 顆磁碟`);
  setText('health-warn-count', `${attention} 顆磁碟`);
  if (unrated > 0) {
    setText('health-unknown-count', state.elevated ? `${unrated} 顆磁碟不支援 S.M.A.R.T.` : `${unrated} 顆磁碟需要管理員權限`);
    show('health-unknown', true);
  } else {
    show('health-unknown', false);
  }
}

// Picks a volume as the scan target; one on no physical disk cannot be scanned below its file system.
export function selectVolume(letter) {
  const v = state.volumes.find((x) => x.letter === letter);
  if (!v) return;
  if (!Array.isArray(v.physical_disks) || !v.physical_disks.length) {
    showToast(`${letter} 不是本機實體磁碟（網路磁碟機或虛擬磁碟），無法進行底層掃描。`, 'warning');
    return;
  }
  setTarget({ kind: 'volume', letter });
  showToast(`已選擇掃描目標 ${letter}（${v.filesystem}，${fmtBytes(v.total_bytes)}）`, 'success');
}

export async function refreshDrives() {
  await loadDashboard();
  showToast('磁碟清單已重新載入', 'success');
}

on('target-changed', renderDriveCards);
// The devices section has read the disks again, with their health: the cards and the health card show it.
on('disks-read', drawDrives);

actions({
  selectVolume,
  refreshDrives: { run: refreshDrives, arg: 'none' },
});
registerSection({ name: 'dashboard' });
