// Disk imaging section: a whole physical disk copied sector by sector into an image file on another disk.
// The copy, the destination check, the retries, the zero filling and the bad-sector log are the
// program's; the page picks the disk, the file and the retry count, starts the job and follows it.
// The devices cards carry the action prepareClone with the disk number.
import { actions } from '../core/actions.js';
import { dialog, errText, invoke } from '../core/api.js';
import { $, fill, h, setText, show } from '../core/dom.js';
import { fmtBytes, fmtCount, fmtDuration, fmtElapsed, fmtSpeed, shown } from '../core/format.js';
import { registerSection, switchTab } from '../core/frame.js';
import { POLL_MS, startPoll } from '../core/poll.js';
import { showToast } from '../core/notices.js';
import { state } from '../core/state.js';

// The start command is on its way: a second press must not send another.
let starting = false;

// The start stays disabled while its command is under way and while this page follows a running job.
function updateCloneButton() {
  const button = $('clone-start');
  if (button) button.disabled = starting || state.imageTimer !== null;
}

// One option per listed disk, the first chosen; a disk whose health report is not good says so.
export function loadCloningTargets() {
  const select = $('clone-source');
  if (!select) return;
  const options = state.disks.map((d) => {
    let text = `PhysicalDrive${d.index} — ${shown(d.model) || '未知'} ${fmtBytes(d.size_bytes)}`;
    const health = d.smart && d.smart.health;
    if (health && health !== 'good') text += ' ⚠ ' + health;
    return h('option', { value: d.index, text });
  });
  fill(select, options);
  if (options.length) select.selectedIndex = 0;
  updateCloneButton();
}

// Opens the section with that disk chosen.
export function prepareClone(index) {
  switchTab('cloning');
  const select = $('clone-source');
  if (select && Array.from(select.options).some((o) => o.value === String(index))) select.value = String(index);
}

function chosenDisk() {
  const select = $('clone-source');
  const value = select ? select.value : '';
  return value === '' ? null : Number(value);
}

// The proposed file name: every character of the model that is not an ASCII letter or digit becomes "_"
// (one per character, also for characters outside the basic plane).
export function proposedImageName(index, model) {
  const safe = model ? Array.from(String(model), (c) => (/^[A-Za-z0-9]$/.test(c) ? c : '_')).join('') : 'disk';
  return `PhysicalDrive${index}_${safe}.img`;
}

export async function pickImageOutput() {
  const index = chosenDisk() ?? 0;
  const disk = state.disks.find((d) => d.index === index);
  let chosen;
  try {
    chosen = await dialog.save({
      title: '儲存磁碟映像檔',
      defaultPath: proposedImageName(index, disk && disk.model),
      filters: [{ name: '磁碟映像', extensions: ['img'] }],
    });
  } catch (e) {
    showToast(errText(e), 'error');
    return;
  }
  if (typeof chosen === 'string' && chosen) {
    const field = $('clone-output');
    field.value = chosen;
    // A long path does not fit the field: the whole of it on hover.
    field.title = chosen;
  }
}

const START_VALUES = {
  'clone-current': '—',
  'clone-percent': '0%',
  'clone-bytes': '—',
  'clone-speed': '0 MB/s',
  'clone-elapsed': '00:00:00',
  'clone-eta': '--:--:--',
  'clone-bad': '0',
  'clone-log': '—',
};

// A new job's card starts from the start values, not from the last job's end.
function resetCard() {
  for (const [id, text] of Object.entries(START_VALUES)) setText(id, text);
  const bar = $('clone-progress-bar');
  if (bar) bar.style.width = '0%';
  stoppedLine('');
  abortable(true);
}

// "中止" stops the job this card follows; once that job has ended there is nothing left to stop.
function abortable(yes) {
  const button = $('clone-cancel');
  if (button) button.disabled = !yes;
}

// Where an unfinished copy stopped, under the tiles; hidden for a job that runs or completed.
function stoppedLine(text) {
  const line = $('clone-stopped');
  if (!line) return;
  line.textContent = text;
  line.classList.toggle('hidden', !text);
}

export async function startCloning() {
  if (starting || state.imageTimer !== null) return;
  const output = $('clone-output').value;
  if (!output) {
    showToast('請先選擇映像檔的輸出位置', 'warning');
    return;
  }
  const diskIndex = chosenDisk();
  if (diskIndex === null) {
    showToast('請先選擇來源磁碟', 'warning');
    return;
  }
  const retries = Number.parseInt($('clone-retries').value, 10);
  starting = true;
  updateCloneButton();
  let verdict;
  try {
    verdict = await invoke('start_imaging', {
      options: {
        diskIndex,
        output,
        startOffset: 0,
        length: 0,
        chunkSize: 0,
        retries: Number.isInteger(retries) ? retries : 2,
      },
    });
  } catch (e) {
    showToast(errText(e), 'error');
    return;
  } finally {
    starting = false;
    updateCloneButton();
  }
  for (const warning of (verdict && Array.isArray(verdict.warnings) && verdict.warnings) || []) showToast(warning, 'warning');
  resetCard();
  show('clone-progress-card');
  showToast('開始建立逐位元映像', 'success');
  followImaging();
}

function followImaging() {
  state.imageTimer = startPoll(POLL_MS.imaging, pollImage);
  updateCloneButton();
}

// One poll; resolves to true once the job has ended, which stops the timer.
export async function pollImage() {
  const s = await invoke('image_progress', {});
  const percent = Number(s.percent) || 0;
  const bar = $('clone-progress-bar');
  if (bar) bar.style.width = Math.min(Math.max(percent, 0), 100) + '%';
  setText('clone-percent', percent.toFixed(2) + '%');
  setText('clone-current', s.current);
  setText('clone-speed', fmtSpeed(s.speedMbps));
  setText('clone-eta', fmtDuration(s.etaSeconds));
  setText('clone-elapsed', fmtElapsed(s.elapsedSeconds));
  setText('clone-bytes', `${fmtBytes(s.bytesDone)} / ${fmtBytes(s.bytesTotal)}`);
  setText('clone-bad', `${fmtCount(s.badSectors)} 個壞軌（${fmtCount(s.badRegions)} 段）`);
  setText('clone-log', s.logPath);
  if (!s.finished) return false;
  if (state.imageTimer) state.imageTimer();
  state.imageTimer = null;
  updateCloneButton();
  abortable(false);
  const done = Number(s.bytesDone) || 0;
  const total = Number(s.bytesTotal) || 0;
  const where = `${fmtBytes(done)} / ${fmtBytes(total)}`;
  if (s.error) {
    stoppedLine(
      done < total
        ? `映像未完成：複製停在 ${where}，映像中此處之後不是來源資料。`
        : `映像未完成：資料已讀完（${where}），但未能完整寫入目的地，整個映像都不可靠。`,
    );
  } else if (done < total || /^已取消/.test(String(s.current))) {
    stoppedLine(`映像未完成（已取消）：複製停在 ${where}，映像中此處之後不是來源資料。`);
  }
  if (s.error) {
    showToast(s.error, 'error');
  } else {
    // A job stopped before the end of the disk holds a partial image: that is no success, whatever
    // else it says.
    const cancelled = Number(s.bytesDone) < Number(s.bytesTotal) || /^已取消/.test(String(s.current));
    showToast(s.current, cancelled || Number(s.badSectors) > 0 ? 'warning' : 'success');
  }
  return true;
}

// Asks the job to stop; it ends after the chunk in hand and reports that through the poll.
export async function cancelCloning() {
  try {
    await invoke('cancel_imaging', {});
  } catch (e) {
    // the poll still tells how the job ends
  }
}

actions({
  prepareClone: { run: prepareClone, arg: 'number' },
  pickImageOutput: { run: pickImageOutput, arg: 'none' },
  startCloning: { run: startCloning, arg: 'none' },
  cancelCloning: { run: cancelCloning, arg: 'none' },
});
registerSection({ name: 'cloning', enter: loadCloningTargets });
