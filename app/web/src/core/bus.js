// Page-wide happenings that more than one section follows, so that sections need not import each other:
//   'target-changed' (target)   the scan target in state.target was set (state.js setTarget)
//   'drives-loaded'             the dashboard has read state.volumes and state.disks and drawn them
//   'disks-read'                the devices section has read state.disks again (with health reports)
//   'scan-started'              the scan section started a new scan: what the page showed of the last one
//                               (selection, painted rows, preview) names nothing of the new index
//   'scan-progress' (status)    one answer of the scan section's progress poll, while it polls
//   'scan-ended' (status)       the poll saw the scan end (status.phase completed, cancelled or failed)
// A listener's exception is written to the developer console and does not stop the others.
const listeners = new Map();

export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(fn);
}

export function emit(name, ...args) {
  for (const fn of listeners.get(name) || []) {
    try {
      fn(...args);
    } catch (e) {
      console.error('處理', name, '時發生錯誤:', e);
    }
  }
}
