// Settings section: the stored preferences (local storage "velmora-settings") and the throttle mirror.
import { actions, changes } from '../core/actions.js';
import { $ } from '../core/dom.js';
import { registerSection } from '../core/frame.js';
import { showToast } from '../core/notices.js';

const KEY = 'velmora-settings';
const BOXES = ['opt-throttle', 'opt-structure', 'opt-skip-bad'];

// Stores the preference controls that exist: the three check boxes and the collision drop-down.
export function saveSettings() {
  const settings = {};
  for (const id of BOXES) {
    const box = $(id);
    if (box) settings[id] = box.checked;
  }
  const collision = $('opt-collision');
  if (collision) settings.collision = collision.value;
  try {
    localStorage.setItem(KEY, JSON.stringify(settings));
  } catch (e) {
    showToast('無法儲存設定（瀏覽器儲存空間不可用）', 'warning');
    return;
  }
  showToast('偏好設定已儲存', 'success');
}

// Puts the stored preferences into their controls. A value of the wrong kind, text that is not JSON,
// or storage that cannot be read keeps the page's defaults.
export function loadSettings() {
  let settings;
  try {
    const text = localStorage.getItem(KEY);
    if (text == null) return;
    settings = JSON.parse(text);
  } catch (e) {
    return;
  }
  if (!settings || typeof settings !== 'object' || Array.isArray(settings)) return;
  for (const id of BOXES) {
    const box = $(id);
    if (box && typeof settings[id] === 'boolean') box.checked = settings[id];
  }
  const collision = $('opt-collision');
  const value = settings.collision;
  if (collision && typeof value === 'string' && value && Array.from(collision.options).some((o) => o.value === value))
    collision.value = value;
}

// The settings' throttle box sets the scan page's; only the scan page's box is stored and sent.
function mirrorThrottle(_arg, el) {
  const target = $('opt-throttle');
  if (target) target.checked = el.checked;
}

actions({ saveSettings: { run: saveSettings, arg: 'none' } });
changes({ mirrorThrottle });
registerSection({ name: 'settings' });
