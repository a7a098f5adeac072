// The rules the page shares with the console and the native desktop: the scan phases' labels, the confidence
// bands, the good verdict, the library's start-up query and the hex dump's lines. The programs hold them in
// C++; tests/cases/presentation.json is the one table of cases all three are tested against.

export const PHASE_LABEL = {
  idle: '閒置',
  preparing: '準備中',
  quickScan: '快速掃描 ($MFT)',
  deepScan: '深層掃描 (特徵碼)',
  paused: '已暫停',
  completed: '已完成',
  cancelled: '已取消',
  failed: '失敗',
};

// A physical disk's kind as its rows show it: a removable stick is "USB" whatever its flash reports, a disk
// without seek penalty "SSD", any other "HDD".
export function diskKind(d) {
  if (d && d.removable) return 'USB';
  return d && d.is_ssd ? 'SSD' : 'HDD';
}

// A record's confidence band, which colours its badge: 85 and above high, 50 and above medium.
export function confBand(c) {
  if (c >= 85) return 'high';
  if (c >= 50) return 'medium';
  return 'low';
}

// From this repairability on the hex inspector's verdict is good.
export const GOOD_VERDICT = 70;
export function verdictGood(repairability) {
  return Number(repairability) >= GOOD_VERDICT;
}

// The library starts with the restorable records only, best first (a fresh object each call).
export function startupQuery() {
  return {
    keyword: '',
    categories: [],
    deletedOnly: false,
    restorableOnly: true,
    pathPrefix: '',
    minConfidence: 0,
    sortBy: 'confidence',
    sortDesc: true,
    offset: 0,
    limit: 0,
  };
}

export const HEX_HEADER = 'OFFSET' + ' '.repeat(6) + '00 01 02 03 04 05 06 07' + ' ' + '08 09 0A 0B 0C 0D 0E 0F' + '   ' + 'ASCII';

export function hexOf(n, digits) {
  return Math.max(0, Number(n) || 0).toString(16).toUpperCase().padStart(digits, '0');
}

// One dump line's three parts, which stand two blanks apart: the offset, two groups of eight bytes each
// padded to its full width (so that the columns of a short last row stay under the header's), and the ASCII
// part between bars.
export function hexParts(row) {
  const bytes = String(row.hex || '').split(' ').filter(Boolean);
  const first = bytes.slice(0, 8).join(' ').padEnd(23, ' ');
  const second = bytes.slice(8, 16).join(' ').padEnd(23, ' ');
  return { offset: '0x' + hexOf(row.offset, 8), bytes: first + ' ' + second, ascii: '|' + String(row.ascii == null ? '' : row.ascii) + '|' };
}
