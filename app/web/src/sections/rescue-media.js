// Rescue media section: builds a bootable rescue stick from the machine's recovery environment. Building
// wipes the chosen disk, so every removable volume is shown with its letter, label, disk number, file
// system and size, and the build starts only after a confirmation that names the device again. The
// readiness, the candidate sticks, the programs and the build are the program's; the page shows them,
// starts the build and follows it.
import { actions, changes } from '../core/actions.js';
import { errText, invoke } from '../core/api.js';
import { $, fill, h, icon, setText, show } from '../core/dom.js';
import { fmtBytes, shown } from '../core/format.js';
import { registerSection } from '../core/frame.js';
import { POLL_MS, startPoll } from '../core/poll.js';
import { showToast } from '../core/notices.js';

// The disk number of the chosen stick, or null.
let mediaTarget = null;
// The build poll's stop function while a build is followed, else null.
let mediaTimer = null;
// The start is under way (the second readiness check, the confirmation, the start command): a second
// press must not begin another.
let starting = false;
// The last readiness answer, for the start button.
let lastStatus = null;

let statusSeq = 0;
let payloadSeq = 0;

const CANCELLED = '已取消';

const STATUS_LOOK = {
  ready: {
    box: 'border-emerald-200 bg-emerald-50 text-emerald-900 dark:border-emerald-500/30 dark:bg-emerald-500/10 dark:text-emerald-100',
    icon: 'fa-solid fa-circle-check text-emerald-500',
  },
  notReady: {
    box: 'border-amber-200 bg-amber-50 text-amber-900 dark:border-amber-500/30 dark:bg-amber-500/10 dark:text-amber-100',
    icon: 'fa-solid fa-circle-info text-amber-500',
  },
};

const STATUS_BASE = 'flex items-start gap-3 rounded-2xl border px-5 py-4 text-sm';

function renderStatus(s) {
  const box = $('rescue-status');
  if (!box) return;
  const look = s.ready ? STATUS_LOOK.ready : STATUS_LOOK.notReady;
  box.className = STATUS_BASE + ' ' + look.box;
  box.dataset.ready = s.ready ? 'true' : 'false';
  fill(
    box,
    icon(look.icon, 'mt-0.5 shrink-0'),
    h(
      'div',
      { class: 'min-w-0' },
      h('div', { class: 'rescue-message break-words', text: s.message }),
      s.winreEnabled
        ? h('div', {
            class: 'rescue-winre mt-1 break-all font-mono text-xs opacity-70',
            text: [`Windows RE ${s.winreVersion || ''}`, s.winreDir || ''].join(' · '),
          })
        : null,
      // Where the build's work files go: never on the disk being recovered.
      s.workFolder
        ? h('div', { class: 'rescue-work mt-1 break-all text-xs opacity-70', text: `製作時的暫存資料夾：${s.workFolder}` })
        : null,
    ),
  );
}

// Detects everything again: readiness, sticks, programs; then the start button.
export async function loadRescueMedia() {
  const seq = ++statusSeq;
  let s;
  try {
    s = await invoke('rescue_media_status', {});
  } catch (e) {
    return;
  }
  // An earlier detection that answers late would draw devices that may be gone.
  if (seq !== statusSeq || !s) return;
  lastStatus = s;
  renderStatus(s);
  const targets = Array.isArray(s.targets) ? s.targets : [];
  const list = $('rescue-targets');
  if (!targets.length) {
    mediaTarget = null;
    if (list)
      fill(list, h('div', { class: 'py-8 text-center text-sm text-slate-500', text: '沒有偵測到可卸除裝置。請插入一支容量至少 2 GB 的 USB 隨身碟。' }));
  } else {
    // A chosen stick that is gone, or that can no longer take the image, is no longer chosen.
    if (!targets.some((t) => t.diskIndex === mediaTarget && usable(t))) mediaTarget = null;
    if (list) fill(list, targets.map(renderMediaTarget));
  }
  updateMediaButton(s);
  loadPayloads();
}

function fileName(path) {
  const text = String(path);
  return text.slice(Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/')) + 1);
}

async function loadPayloads() {
  const seq = ++payloadSeq;
  let p;
  try {
    p = await invoke('rescue_media_payloads', {});
  } catch (e) {
    return;
  }
  if (seq !== payloadSeq || !p) return;
  const found = Array.isArray(p.found) ? p.found : [];
  const missing = Array.isArray(p.missing) ? p.missing : [];
  const row = (iconClass, name, note, noteClass, kind) =>
    h(
      'li',
      { class: 'flex items-center gap-2', data: { payload: kind } },
      icon(iconClass, 'w-4 shrink-0 text-center'),
      h('span', { class: 'payload-name min-w-0 flex-1 break-all font-mono text-xs', text: name }),
      h('span', { class: 'payload-note shrink-0 text-xs ' + noteClass, text: note }),
    );
  const rows = [
    ...found.map((path) => {
      const name = fileName(path);
      return row('fa-solid fa-check text-emerald-500', name, name === 'velmora-cli.exe' ? '文字介面（保底）' : '圖形介面', 'text-slate-500 dark:text-slate-400', 'found');
    }),
    ...missing.map((name) => row('fa-solid fa-xmark text-rose-500', name, '找不到', 'font-bold text-rose-600 dark:text-rose-400', 'missing')),
  ];
  fill('rescue-payloads', rows.length ? rows : h('li', { class: 'text-slate-500', text: '—' }));
}

function labelOf(t) {
  return shown(t.label) || '(無標籤)';
}

function detailOf(t) {
  return `PhysicalDrive${t.diskIndex} · ${t.filesystem || 'RAW'} · ${fmtBytes(t.totalBytes)}`;
}

// A stick the image can go onto: large enough, and not the disk being recovered.
function usable(t) {
  return !!t.bigEnough && !t.refused;
}

// One candidate stick as a radio row; a stick too small, or the one being recovered, is listed with the
// reason but cannot be chosen.
export function renderMediaTarget(t) {
  const ok = usable(t);
  const chosen = t.diskIndex === mediaTarget && ok;
  const radio = h('input', {
    type: 'radio',
    name: 'rescue-target',
    value: t.diskIndex,
    class: 'h-4 w-4 shrink-0 accent-teal-600',
    data: { change: 'selectMediaTarget' },
    disabled: !ok,
  });
  radio.checked = chosen;
  return h(
    'label',
    {
      class: [
        'media-target flex items-center gap-3 rounded-xl border px-4 py-3',
        chosen
          ? 'border-teal-500 bg-teal-50 dark:border-teal-500 dark:bg-teal-500/10'
          : 'border-slate-200 dark:border-slate-700',
        ok ? 'cursor-pointer hover:border-teal-400' : 'cursor-not-allowed opacity-50',
      ],
      data: { disk: t.diskIndex, chosen: chosen ? 'true' : 'false' },
    },
    radio,
    icon('fa-brands fa-usb', 'w-5 shrink-0 text-center text-lg text-slate-500 dark:text-slate-400'),
    h(
      'div',
      { class: 'min-w-0 flex-1' },
      h('div', { class: 'target-name break-words font-bold', text: `${t.letter} ${labelOf(t)}` }),
      h('div', { class: 'target-detail break-words font-mono text-xs text-slate-500 dark:text-slate-400', text: detailOf(t) }),
      t.refused ? h('div', { class: 'target-refused mt-1 break-words text-xs font-bold text-rose-600 dark:text-rose-400', text: t.refused }) : null,
    ),
    t.bigEnough ? null : h('span', { class: 'target-small shrink-0 text-xs font-bold text-amber-600 dark:text-amber-400', text: '容量不足（需 2 GB）' }),
  );
}

export function selectMediaTarget(_arg, el) {
  mediaTarget = Number(el.value);
  loadRescueMedia();
}

export function updateMediaButton(s) {
  const button = $('rescue-btn');
  if (!button) return;
  button.disabled = !(s && s.ready === true && mediaTarget !== null && mediaTimer === null && !starting);
  fill(button, icon('fa-solid fa-compact-disc'), h('span', { text: mediaTarget === null ? '請先選擇隨身碟' : '開始製作' }));
}

function confirmationText(t) {
  return [
    '即將清除以下裝置上的所有資料：',
    '',
    `    ${t.letter}  ${labelOf(t)}`,
    `    ${detailOf(t)}`,
    '',
    '這顆磁碟上所有分割區都會被刪除，無法復原。',
    '確認這是一支可以犧牲的空隨身碟嗎？',
  ].join('\n');
}

const BAR_BASE = 'h-full rounded-full transition-all';

function runningLook() {
  const card = $('rescue-progress-card');
  if (card) delete card.dataset.outcome;
  show('rescue-spinner');
  show('rescue-done-icon', false);
  const bar = $('rescue-bar');
  if (bar) {
    bar.className = BAR_BASE + ' bg-teal-500';
    bar.style.width = '0%';
  }
  setText('rescue-current', '—');
  setText('rescue-step', '—');
  show('rescue-cancel');
  show('rescue-error', false);
  setText('rescue-error', '');
  fill('rescue-log');
  show('rescue-progress-card');
}

export async function buildBootMedia() {
  if (starting || mediaTimer !== null) return;
  if (mediaTarget === null) {
    showToast('請先選擇要製作的隨身碟', 'warning');
    return;
  }
  starting = true;
  updateMediaButton(lastStatus);
  try {
    let s = null;
    try {
      s = await invoke('rescue_media_status', {});
    } catch (e) {
      s = null;
    }
    const targets = s && Array.isArray(s.targets) ? s.targets : [];
    const t = targets.find((x) => x.diskIndex === mediaTarget);
    if (!t) {
      showToast('選中的裝置已經不在了，請重新偵測', 'warning');
      starting = false;
      loadRescueMedia();
      return;
    }
    // Detected again: the stick may have become the disk being recovered, or the work files lost their
    // place; the box never opens then.
    if (t.refused || s.workProblem) {
      showToast(t.refused || s.workProblem, 'error');
      starting = false;
      loadRescueMedia();
      return;
    }
    // Only OK counts: Cancel, Escape, a closed box or a failed box send nothing.
    let consent = false;
    try {
      consent = (await window.confirm(confirmationText(t))) === true;
    } catch (e) {
      consent = false;
    }
    if (!consent) return;
    try {
      await invoke('start_rescue_media', {
        options: { diskIndex: mediaTarget, targetLabel: `${t.letter} ${t.label || ''}`.trim() },
      });
    } catch (e) {
      showToast(errText(e), 'error');
      return;
    }
    runningLook();
    showToast('開始製作救援媒體，請勿拔除裝置', 'info');
    mediaTimer = startPoll(POLL_MS.media, pollRescueMedia);
  } finally {
    starting = false;
    updateMediaButton(lastStatus);
  }
}

const OUTCOME = {
  done: { icon: 'fa-solid fa-circle-check text-emerald-500', bar: 'bg-emerald-500' },
  failed: { icon: 'fa-solid fa-triangle-exclamation text-rose-500', bar: 'bg-rose-500' },
  cancelled: { icon: 'fa-solid fa-circle-stop text-amber-500', bar: 'bg-amber-500' },
};

// One poll; resolves to true once the build has ended, which stops the timer.
export async function pollRescueMedia() {
  const s = await invoke('rescue_media_progress', {});
  const bar = $('rescue-bar');
  const percent = Math.min(Math.max(Number(s.percent) || 0, 0), 100);
  if (bar) bar.style.width = percent + '%';
  setText('rescue-current', s.current || '—');
  setText('rescue-step', Number(s.totalSteps) ? `第 ${s.step} / ${s.totalSteps} 步` : '—');
  if (Array.isArray(s.log) && s.log.length) {
    const log = fill('rescue-log', s.log.map((line) => h('div', { class: 'break-words', text: line })));
    if (log) log.scrollTop = log.scrollHeight;
  }
  if (!s.finished) return false;
  mediaTimer = null;
  show('rescue-spinner', false);
  show('rescue-cancel', false);
  // A cancel ends the build with the program's cancel text as its error: the user stopped it, nothing
  // broke, but the stick is not bootable either.
  const kind = !s.error ? 'done' : s.error === CANCELLED ? 'cancelled' : 'failed';
  const doneIcon = $('rescue-done-icon');
  if (doneIcon) doneIcon.className = OUTCOME[kind].icon;
  if (bar) bar.className = BAR_BASE + ' ' + OUTCOME[kind].bar;
  const card = $('rescue-progress-card');
  if (card) card.dataset.outcome = kind;
  if (kind === 'failed') {
    setText('rescue-error', s.error);
    show('rescue-error');
    showToast('救援媒體製作失敗', 'error');
  } else if (kind === 'cancelled') {
    setText('rescue-current', '製作已中止');
    showToast('救援媒體製作已中止', 'warning');
  } else {
    showToast('救援媒體製作完成', 'success');
  }
  loadRescueMedia();
  return true;
}

export async function cancelBootMedia() {
  try {
    await invoke('cancel_rescue_media', {});
  } catch (e) {
    showToast(errText(e), 'error');
    return;
  }
  showToast('已要求中止，目前這一步跑完才會停下', 'warning');
}

actions({
  loadRescueMedia: { run: loadRescueMedia, arg: 'none' },
  buildBootMedia: { run: buildBootMedia, arg: 'none' },
  cancelBootMedia: { run: cancelBootMedia, arg: 'none' },
});
changes({ selectMediaTarget });
registerSection({ name: 'rescue-media', enter: loadRescueMedia });
