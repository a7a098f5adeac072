// The page's one state record, for the page's life. Each section reads and fills its own fields.
import { emit } from './bus.js';

export const state = {
  elevated: false, // the program runs with administrator rights (system_status)
  volumes: [], // volume records of the last list_volumes
  disks: [], // physical-disk records of the last list_disks
  target: null, // scan target: {kind: 'volume', letter} or {kind: 'physical', index}
  scanning: false, // a scan started by this page is being polled
  paused: false, // the page has asked the scan to pause
  scanTimer: null,
  recoverTimer: null,
  imageTimer: null,
  selected: new Set(), // selected record ids
  rows: new Map(), // record id -> record, for the painted rows
  sizeById: new Map(), // record id -> size, for every record seen
  currentPreview: null, // record shown in the information panel
  destination: '', // chosen restore destination
  query: null, // the found-file query record (the library section sets its start value)
};

// Sets the scan target, whichever control chose it; the dashboard redraws its volume cards and the
// scan section shows the target in its list ('target-changed').
export function setTarget(target) {
  state.target = target;
  emit('target-changed', target);
}
