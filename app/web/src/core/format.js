// The shared formatters of sizes, counts, durations and times.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

// Sizes in 1024-based units: "0 B", "1023 B", "1.5 KB", "931.3 GB"; "—" for nothing.
export function fmtBytes(b) {
  if (b == null) return '—';
  const n = Number(b);
  if (!Number.isFinite(n)) return '—';
  if (n === 0) return '0 B';
  // The largest unit not above the value (a value just under the next unit shows as 1024.0 of this one).
  let i = 0;
  while (i < UNITS.length - 1 && Math.abs(n) >= 1024 ** (i + 1)) i++;
  const value = n / 1024 ** i;
  return (i === 0 ? value.toFixed(0) : value.toFixed(1)) + ' ' + UNITS[i];
}

function two(n) {
  return String(n).padStart(2, '0');
}

// Durations as hours:minutes:seconds, hours unbounded; "--:--:--" for none.
export function fmtDuration(s) {
  const n = Number(s);
  if (s == null || !Number.isFinite(n) || n <= 0) return '--:--:--';
  const whole = Math.floor(n);
  return [Math.floor(whole / 3600), Math.floor(whole / 60) % 60, whole % 60].map(two).join(':');
}

// Time gone by as hours:minutes:seconds: a job that has just started shows "00:00:00", not "none".
export function fmtElapsed(s) {
  return num(s) === 0 ? '00:00:00' : fmtDuration(s);
}

// A moment in Unix seconds as local "YYYY/MM/DD HH:MM"; "—" for none.
export function fmtTimeShort(unix) {
  const n = Number(unix);
  if (!unix || !Number.isFinite(n)) return '—';
  const d = new Date(n * 1000);
  if (Number.isNaN(d.getTime())) return '—';
  return `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// A figure from the program as a number; 0 where it is missing or not a number.
export function num(v) {
  const n = Number(v);
  return v == null || !Number.isFinite(n) ? 0 : n;
}

// Whole MB/s: "12 MB/s"; "0 MB/s" for none. A failing disk that gives a few kilobytes a second is not shown
// as standing still: under 1 MB/s the speed is told in whole KB/s ("50 KB/s").
export function fmtSpeed(mbps) {
  const v = num(mbps);
  if (v > 0 && v < 0.9995) return Math.max(1, Math.round(v * 1000)) + ' KB/s';
  return v.toFixed(0) + ' MB/s';
}

// Counts in the web view's number format for the user's locale (digits grouped by three).
export function fmtCount(n) {
  const v = Number(n);
  return Number.isFinite(v) ? v.toLocaleString() : '—';
}

// "掃描完成：找到 1,234 個檔案，其中 56 個已刪除".
export function scanFound(files, deleted) {
  return `掃描完成：找到 ${fmtCount(files)} 個檔案，其中 ${fmtCount(deleted)} 個已刪除`;
}

// What a completed scan could not read, as one clause ("12 個磁區無法讀取、3 筆 $MFT 記錄已損毀"), its damage
// notes after it, each after "；"; empty for a scan that read everything.
export function scanLoss(s) {
  const parts = [];
  const bad = num(s && s.badSectors);
  const damaged = num(s && s.damagedRecords);
  if (bad > 0) parts.push(`${fmtCount(bad)} 個磁區無法讀取`);
  if (damaged > 0) parts.push(`${fmtCount(damaged)} 筆 $MFT 記錄已損毀`);
  const notes = s && Array.isArray(s.damageNotes) ? s.damageNotes.map(String) : [];
  return [parts.join('、'), ...notes].filter((t) => t !== '').join('；');
}

// What a deleted file lost to a later file that took its clusters (the record's `reused_percent`); empty when
// nothing was taken.
export function reusedSpace(percent) {
  const p = num(percent);
  if (p <= 0) return '';
  if (p >= 100) return '磁碟空間已全部被其他檔案重新使用，內容已被覆寫';
  return `磁碟空間已有 ${p}% 被其他檔案重新使用，這部分內容已被覆寫`;
}

// Where the bytes of a file that are not on this disk are (the record's `data_place` and `elsewhere_percent`);
// empty when every byte is here.
const NOT_HERE = {
  cloud: '儲存在雲端、不在此磁碟上',
  deduplicated: '存放在重複資料刪除的區塊存放區、不在此檔案的叢集中',
  hsm: '已由階層式儲存移至其他媒體、不在此磁碟上',
};
const WHOLLY_NOT_HERE = {
  cloud: '內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置）',
  deduplicated: '內容存放在重複資料刪除的區塊存放區，不在此檔案的叢集中',
  hsm: '內容已由階層式儲存移至其他媒體，不在此磁碟上',
};
export function elsewhereText(place, percent) {
  const p = num(percent);
  if (p <= 0) return '';
  if (p >= 100) return WHOLLY_NOT_HERE[place] || '內容存放在其他位置，不在此磁碟上';
  return `內容有 ${p}% ${NOT_HERE[place] || '存放在其他位置、不在此磁碟上'}`;
}

// Characters that draw nothing or move the cursor: control characters, the soft hyphen, bidirectional marks,
// embeddings, overrides and isolates, zero-width spaces and joiners, line and paragraph separators, the
// byte-order mark, interlinear annotation marks and the tag characters.
const HIDDEN =
  /[\u0000-\u001f\u007f-\u009f\u00ad\u061c\u180e\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb\u{1bca0}-\u{1bca3}\u{1d173}-\u{1d17a}\u{e0001}\u{e0020}-\u{e007f}]/gu;

// A name or label from a disk as it is shown: each of those characters becomes U+FFFD, so that the mark shows
// where it was and "invoice\u202efdp.exe" cannot read as "invoiceexe.pdf". Empty for null.
export function shown(text) {
  return text == null ? '' : String(text).replace(HIDDEN, '\ufffd');
}

// A function that runs fn with the last arguments ms milliseconds after the last call.
export function debounce(fn, ms) {
  let timer = null;
  return function (...args) {
    clearTimeout(timer);
    timer = setTimeout(() => fn.apply(this, args), ms);
  };
}
