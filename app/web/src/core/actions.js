// Event wiring: every click and change on the page reaches the script through two listeners on the
// document (the policy refuses inline handlers). An element names its action in data-act (click) or
// data-change (change), its argument in data-arg; elements drawn later need no wiring of their own.
import { errText } from './api.js';
import { showToast } from './notices.js';

const clickActions = new Map();
const changeActions = new Map();

// How data-arg reaches a handler.
const ARG = {
  text: (a) => a, // the attribute text, undefined when absent
  'text-or-empty': (a) => (a == null ? '' : a),
  number: (a) => Number(a),
  'number-or-none': (a) => (a == null || a === '' ? undefined : Number(a)),
  none: () => undefined,
};

function register(table, entries) {
  for (const [name, entry] of Object.entries(entries)) {
    const spec = typeof entry === 'function' ? { run: entry } : entry;
    const arg = spec.arg || 'text';
    if (typeof spec.run !== 'function' || !ARG[arg]) throw new Error('bad action ' + name);
    if (table.has(name)) throw new Error('action registered twice: ' + name);
    table.set(name, { run: spec.run, arg: ARG[arg], skipControls: !!spec.skipControls });
  }
}

// actions({ name: handler }) or actions({ name: { run, arg: 'number', skipControls: true } }): click
// actions. The handler gets (argument, element, event). skipControls: a click that landed on an input,
// button, select or label inside the element does not run it.
export function actions(entries) {
  register(clickActions, entries);
}

// The same for data-change.
export function changes(entries) {
  register(changeActions, entries);
}

const CONTROLS = 'input, button, select, label, textarea';

function dispatch(event, attribute, table, unknownText) {
  const start = event.target instanceof Element ? event.target : null;
  const el = start && start.closest('[' + attribute + ']');
  if (!el) return;
  const name = el.getAttribute(attribute);
  const action = table.get(name);
  if (!action) {
    console.warn(unknownText, name);
    return;
  }
  if (action.skipControls) {
    const inner = start.closest(CONTROLS);
    if (inner && inner !== el && el.contains(inner)) return;
  }
  const failed = (e) => {
    console.error('處理', name, '時發生錯誤:', e);
    showToast('操作失敗: ' + errText(e), 'error');
  };
  try {
    const result = action.run(action.arg(el.dataset.arg), el, event);
    // A handler that waits for commands catches its own failures; one that slips through is still told.
    if (result && typeof result.then === 'function') result.then(null, failed);
  } catch (e) {
    failed(e);
  }
}

document.addEventListener('click', (event) => dispatch(event, 'data-act', clickActions, '未知的 data-act:'));
document.addEventListener('change', (event) => dispatch(event, 'data-change', changeActions, '未知的 data-change:'));
