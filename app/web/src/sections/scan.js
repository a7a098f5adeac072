// Scan section: the target list, the scan modes, the file types, the throttle box, the start button and the
// progress card with pause and stop. The scan runs in the program; the page starts it and polls its
// progress until it ends. Its markup is scan.html; the settings store the check box opt-throttle.
// The library follows the scan through the bus ('scan-started', 'scan-progress', 'scan-ended').
import { actions, changes } from '../core/actions.js';
import { errText, invoke } from '../core/api.js';
import { emit, on } from '../core/bus.js';
import { $, fill, h, icon, setText, show } from '../core/dom.js';
import { fmtBytes, fmtCount, fmtDuration, fmtElapsed, fmtSpeed, num, scanFound, scanLoss, shown } from '../core/format.js';
import { registerSection } from '../core/frame.js';
import { showToast } from '../core/notices.js';
import { POLL_MS, startPoll } from '../core/poll.js';
import { PHASE_LABEL } from '../core/present.js';
import { setTarget, state } from '../core/state.js';

export const TERMINAL_PHASES = ['completed', 'cancelled', 'failed'];

// The card's look at the end, by terminal phase: bar colour, icon, icon colours.
const END_STYLE = {
  completed: { bar: 'bg-emerald-500', icon: 'fa-check', colors: ['text-emerald-500', 'bg-emerald-500/10'] },
  cancelled: { bar: 'bg-amber-500', icon: 'fa-ban', colors: ['text-amber-500', 'bg-amber-500/10'] },
  failed: { bar: 'bg-rose-500', icon: 'fa-triangle-exclamation', colors: ['text-rose-500', 'bg-rose-500/10'] },
  // A completed scan that could not read everything.
  warning: { bar: 'bg-amber-500', icon: 'fa-triangle-exclamation', colors: ['text-amber-500', 'bg-amber-500/10'] },
};
const BAR_COLORS = ['bg-brand-600', 'bg-emerald-500', 'bg-amber-500', 'bg-rose-500'];
const ICON_COLORS = ['text-emerald-500', 'bg-emerald-500/10', 'text-amber-500', 'bg-amber-500/10', 'text-rose-500', 'bg-rose-500/10'];

const MODE_CHECKED = ['border-brand-600', 'bg-brand-600/5'];
const MODE_IDLE = ['border-slate-200', 'dark:border-slate-700'];

const NOTE_WHOLE_DISK = '整碟掃描沒有可用的 $MFT（分割表位置未知），只能使用深層特徵碼掃描。';
const NOTE_NOT_NTFS = '此磁碟區不是 NTFS 或檔案系統已損毀，無法解析 $MFT，請使用深層掃描。';

// A start_scan is under way: the start button stays disabled until it is answered (and, once a scan runs,
// until the poll sees it end), so a double click starts one scan.
let startBusy = false;
let pauseBusy = false;
// The user has pressed 中止 for the scan on the card: it is told at once, and the program is asked to stop
// as soon as it holds the scan (a stop pressed while start_scan is on its way is sent once it is answered).
let stopAsked = false;
// The card as the last scan left it, so that a start the program refuses leaves it as it was.
let lastEnd = null;

const STOPPING_TEXT = '正在停止…';

const isTerminal = (phase) => TERMINAL_PHASES.includes(phase);

function syncStartButton() {
  const button = $('scan-start-btn');
  if (button) button.disabled = startBusy || state.scanning;
}

// ---- the target ----

function volumeText(v) {
  return `${v.letter} ${shown(v.label) || '本機磁碟'} — ${v.filesystem} ${fmtBytes(v.total_bytes)}`;
}

function diskText(d) {
  return `PhysicalDrive${d.index} — ${shown(d.model) || '未知型號'} ${fmtBytes(d.size_bytes)}（整碟）`;
}

function targetValue(target) {
  if (!target) return '';
  return target.kind === 'volume' ? 'volume:' + target.letter : 'physical:' + target.index;
}

// Rebuilds the target list from the page's volume and disk lists, keeping the entry chosen before.
export function populateScanTargets() {
  const list = $('scan-target');
  if (!list) return;
  const remembered = list.value;
  const volumes = state.volumes.filter((v) => Array.isArray(v.physical_disks) && v.physical_disks.length > 0);
  fill(
    list,
    h(
      'optgroup',
      { label: '磁碟區（可用快速掃描，保留原始檔名）' },
      volumes.map((v) => h('option', { value: 'volume:' + v.letter, text: volumeText(v) })),
    ),
    h(
      'optgroup',
      { label: '實體磁碟（分割表損毀時使用，只能深層掃描）' },
      state.disks.map((d) => h('option', { value: 'physical:' + d.index, text: diskText(d) })),
    ),
  );
  // A value no longer listed leaves nothing selected; the first call keeps the first entry.
  if (remembered) list.value = remembered;
  onScanTargetChange();
}

// The list's entry becomes the target (the dashboard redraws its cards, this section its modes).
export function onScanTargetChange() {
  const list = $('scan-target');
  const value = list && list.value;
  if (!value) return;
  const colon = value.indexOf(':');
  const kind = value.slice(0, colon);
  const rest = value.slice(colon + 1);
  setTarget(kind === 'volume' ? { kind: 'volume', letter: rest } : { kind: 'physical', index: Number(rest) });
}

// The target chosen anywhere on the page is shown in the list.
function followTarget(target) {
  const list = $('scan-target');
  const value = targetValue(target);
  if (list && value && list.value !== value && Array.from(list.options).some((o) => o.value === value)) list.value = value;
  syncScanModeAvailability();
}

function modeRadio(mode) {
  return document.querySelector(`input[name="scan-mode"][value="${mode}"]`);
}

// The quick modes read the master file table: only an NTFS volume has one.
export function syncScanModeAvailability() {
  const t = state.target;
  let note = '';
  if (t && t.kind === 'physical') note = NOTE_WHOLE_DISK;
  else if (t && t.kind === 'volume') {
    const v = state.volumes.find((x) => x.letter === t.letter);
    if (!v || v.filesystem !== 'NTFS') note = NOTE_NOT_NTFS;
  }
  const unavailable = !!note;
  let moved = false;
  for (const mode of ['quick', 'both']) {
    const radio = modeRadio(mode);
    if (!radio) continue;
    if (unavailable && radio.checked) moved = true;
    radio.disabled = unavailable;
    const card = radio.closest('.scan-mode-card');
    if (card) card.classList.toggle('opacity-40', unavailable);
  }
  if (moved) {
    const deep = modeRadio('deep');
    if (deep) deep.checked = true;
  }
  updateScanModeStyles();
  setText('scan-mode-note', note);
  show('scan-mode-note', unavailable);
}

export function updateScanModeStyles() {
  for (const card of document.querySelectorAll('#tab-scan .scan-mode-card')) {
    const radio = card.querySelector('input[name="scan-mode"]');
    const checked = !!radio && radio.checked;
    card.classList.remove(...MODE_CHECKED, ...MODE_IDLE);
    card.classList.add(...(checked ? MODE_CHECKED : MODE_IDLE));
  }
}

// The category names of the checked file-type boxes, in the boxes' order.
export function selectedCategories() {
  return Array.from(document.querySelectorAll('#tab-scan .scan-cat:checked')).flatMap((box) =>
    (box.dataset.cats || '').split(',').filter(Boolean),
  );
}

export function describeTarget() {
  const t = state.target;
  if (!t) return '—';
  if (t.kind === 'volume') {
    const v = state.volumes.find((x) => x.letter === t.letter);
    return `${t.letter} ${shown(v && v.label)}`.trim();
  }
  const d = state.disks.find((x) => x.index === t.index);
  return `PhysicalDrive${t.index} ${shown(d && d.model)}`.trim();
}

// ---- starting and following ----

function pauseButton(paused) {
  const button = $('pause-btn');
  if (button) fill(button, icon(paused ? 'fa-solid fa-play' : 'fa-solid fa-pause'), h('span', { text: paused ? '繼續' : '暫停' }));
}

function stopButton(stopping) {
  const button = $('stop-btn');
  // Drawn again only when it changes: each poll while stopping would restart the spinner.
  if (!button || button.dataset.stopping === String(stopping)) return;
  button.dataset.stopping = String(stopping);
  button.disabled = stopping;
  button.classList.toggle('opacity-60', stopping);
  fill(button, icon(stopping ? 'fa-solid fa-circle-notch fa-spin' : 'fa-solid fa-stop'), h('span', { text: stopping ? STOPPING_TEXT : '中止' }));
}

// The stop is told on the button and in the card's title until the scan has ended.
function showStopping() {
  stopButton(true);
  const pause = $('pause-btn');
  if (pause) pause.disabled = true;
  setText('scan-phase', STOPPING_TEXT);
}

function controlsReady() {
  stopButton(false);
  const pause = $('pause-btn');
  if (pause) pause.disabled = false;
}

// The card's figures as at the start of a scan.
function resetCard() {
  const bar = $('main-progress-bar');
  if (bar) bar.style.width = '0%';
  setText('progress-percent', '0%');
  setText('time-remaining', '--:--:--');
  setText('current-scan-path', '—');
  setText('scan-speed', '0 MB/s');
  setText('scan-elapsed', '00:00:00');
  setText('scan-found', '0');
  setText('scan-deleted', '0');
  show('scan-bad', false);
}

export async function startScanningProcess() {
  if (state.scanning || startBusy) return;
  if (!state.target) {
    showToast('請先選擇掃描目標磁碟', 'warning');
    return;
  }
  if (!state.elevated) {
    showToast('掃描需要管理員權限。請點選上方橫幅的「以管理員身分重新啟動」。', 'warning');
    return;
  }
  const checked = document.querySelector('input[name="scan-mode"]:checked');
  const throttle = $('opt-throttle');
  const options = {
    target: state.target,
    mode: checked ? checked.value : 'both',
    categories: selectedCategories(),
    throttle: !!(throttle && throttle.checked),
    chunkSize: 0,
  };
  startBusy = true;
  syncStartButton();
  // The card shows the scan from the press on: opening a failing disk may keep the answer for as long as a
  // read takes, and the scan can be stopped meanwhile.
  const card = $('scan-progress-card');
  const cardWasShown = !!card && !card.classList.contains('hidden');
  stopAsked = false;
  resetCard();
  controlsReady();
  // Nothing to pause before the program holds the scan.
  if ($('pause-btn')) $('pause-btn').disabled = true;
  show('scan-progress-card', true);
  if (card) card.scrollIntoView({ block: 'nearest' });
  setScanCardPhase('preparing');
  setText('scan-phase', PHASE_LABEL.preparing);
  pauseButton(false);
  const previousTarget = $('scan-target-name') ? $('scan-target-name').textContent : '—';
  setText('scan-target-name', describeTarget());
  try {
    await invoke('start_scan', { options });
  } catch (e) {
    showToast(errText(e), 'error');
    // No scan started: the card goes back to what it showed.
    stopAsked = false;
    controlsReady();
    if (lastEnd && cardWasShown) {
      drawProgress(lastEnd);
      setText('scan-target-name', previousTarget);
    } else {
      show('scan-progress-card', false);
    }
    return;
  } finally {
    startBusy = false;
    syncStartButton();
  }
  state.scanning = true;
  state.paused = false;
  syncStartButton();
  // The ids of the last scan name nothing in the new one.
  emit('scan-started');
  showToast('掃描已開始', 'success');
  if (stopAsked) sendCancel();
  else controlsReady();
  if (state.scanTimer) state.scanTimer();
  state.scanTimer = startPoll(POLL_MS.scan, pollScan);
}

// `warned`: the scan completed but could not read everything; it is shown in amber, not green.
export function setScanCardPhase(phase, warned = false) {
  const ended = isTerminal(phase);
  const look = phase === 'completed' && warned ? 'warning' : phase;
  show('scan-controls', !ended);
  show('scan-spinner', !ended);
  const done = $('scan-done-icon');
  const card = $('scan-progress-card');
  if (card) card.classList.toggle('scanning', !ended);
  const bar = $('main-progress-bar');
  if (bar) {
    bar.classList.remove(...BAR_COLORS);
    bar.classList.add(ended ? END_STYLE[look].bar : 'bg-brand-600');
  }
  if (!done) return;
  done.classList.toggle('hidden', !ended);
  done.classList.toggle('flex', ended);
  if (ended) {
    const style = END_STYLE[look];
    done.classList.remove(...ICON_COLORS);
    done.classList.add(...style.colors);
    fill(done, icon('fa-solid ' + style.icon));
  }
}

function drawProgress(s) {
  const percent = Math.min(100, num(s.percent));
  const bar = $('main-progress-bar');
  if (bar) bar.style.width = percent + '%';
  setText('progress-percent', percent.toFixed(1) + '%');
  const loss = scanLoss(s);
  setScanCardPhase(s.phase, loss !== '');
  setText('time-remaining', isTerminal(s.phase) ? '—' : fmtDuration(s.etaSeconds));
  const path = $('current-scan-path');
  if (path) {
    path.textContent = s.current || '—';
    path.title = s.current || '';
  }
  const stopping = !isTerminal(s.phase) && (stopAsked || s.stopping === true);
  if (stopping) showStopping();
  else setText('scan-phase', Object.prototype.hasOwnProperty.call(PHASE_LABEL, s.phase) ? PHASE_LABEL[s.phase] : String(s.phase));
  setText('scan-speed', fmtSpeed(s.speedMbps));
  // No time passed yet is a known figure, not a missing one.
  setText('scan-elapsed', fmtElapsed(s.elapsedSeconds));
  setText('scan-found', fmtCount(num(s.filesFound)));
  setText('scan-deleted', fmtCount(num(s.deletedFound)));
  const bad = num(s.badSectors);
  const damaged = num(s.damagedRecords);
  const notes = Array.isArray(s.damageNotes) ? s.damageNotes.map(String) : [];
  if (bad > 0 || damaged > 0 || notes.length > 0) {
    const parts = [];
    if (bad > 0) parts.push(`${bad} 處壞軌已跳過`);
    if (damaged > 0) parts.push(`${fmtCount(damaged)} 筆 $MFT 記錄已損毀`);
    setText('scan-bad-count', [parts.join('、'), ...notes].filter((t) => t !== '').join('；'));
    setText(
      'scan-bad-advice',
      bad > 0
        ? ' —— 這顆磁碟有物理損壞，建議中止掃描並先建立整碟映像。'
        : ' —— 這些記錄中的檔案未列出，改用深層掃描可能找回。',
    );
  }
  show('scan-bad', bad > 0 || damaged > 0 || notes.length > 0);
  setText('found-badge', fmtCount(num(s.filesFound)) + ' 個檔案');
  show('found-badge', true);
}

// One poll; true once the scan has ended (the poll timer then stops). The timer runs one poll at a time,
// so the end is seen, and told, once.
export async function pollScan() {
  if (!state.scanning) return true;
  const s = await invoke('scan_progress', {});
  if (!state.scanning) return true;
  drawProgress(s);
  if (!isTerminal(s.phase)) {
    emit('scan-progress', s);
    return false;
  }
  state.scanning = false;
  state.scanTimer = null;
  stopAsked = false;
  lastEnd = s;
  controlsReady();
  syncStartButton();
  if (s.phase === 'failed') showToast(s.error || '掃描失敗', 'error');
  else if (s.phase === 'cancelled') showToast('掃描已停止', 'warning');
  else {
    // Sectors that could not be read and records that could not be parsed may have held files: such a scan
    // is told as a warning that names what was lost.
    const text = scanFound(num(s.filesFound), num(s.deletedFound));
    const loss = scanLoss(s);
    showToast(loss ? `${text}，但 ${loss}，部分檔案可能遺漏` : text, loss ? 'warning' : 'success');
  }
  emit('scan-ended', s);
  return true;
}

export async function pauseScanning() {
  if (pauseBusy || stopAsked) return;
  pauseBusy = true;
  state.paused = !state.paused;
  try {
    await invoke('pause_scan', { paused: state.paused });
    pauseButton(state.paused);
  } catch (e) {
    state.paused = !state.paused;
    showToast(errText(e), 'error');
  } finally {
    pauseBusy = false;
  }
}

async function sendCancel() {
  try {
    await invoke('cancel_scan', {});
  } catch (e) {
    stopAsked = false;
    if (state.scanning) controlsReady();
    showToast(errText(e), 'error');
  }
}

// The stop is acknowledged on the card at once; the card shows "已取消" when the poll sees the scan end.
export async function stopScanning() {
  if (stopAsked || (!state.scanning && !startBusy)) return;
  stopAsked = true;
  showStopping();
  // A start still on its way: the program holds no scan to stop yet, the stop is sent with its answer.
  if (startBusy) return;
  await sendCancel();
}

on('drives-loaded', populateScanTargets);
on('target-changed', followTarget);

actions({
  startScanningProcess: { run: startScanningProcess, arg: 'none' },
  pauseScanning: { run: pauseScanning, arg: 'none' },
  stopScanning: { run: stopScanning, arg: 'none' },
});
changes({
  onScanTargetChange: { run: onScanTargetChange, arg: 'none' },
  updateScanModeStyles: { run: updateScanModeStyles, arg: 'none' },
});
registerSection({ name: 'scan', afterSettings: updateScanModeStyles });
