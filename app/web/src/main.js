// The page's script: the shared frame, then every section (each registers its actions and hooks as it
// is loaded, in the order of the navigation), then the start-up sequence.
import { applyStoredTheme, loadSystemStatus, registeredSections, switchTab } from './core/frame.js';
import { errText, invoke } from './core/api.js';
import { showToast } from './core/notices.js';
import { loadSettings } from './sections/settings.js';
import { loadDashboard } from './sections/dashboard.js';
import './sections/devices.js';
import './sections/scan.js';
import './sections/recovery.js';
import './sections/cloning.js';
import './sections/rescue-media.js';

function each(hook) {
  for (const section of registeredSections()) {
    if (!section[hook]) continue;
    try {
      section[hook]();
    } catch (e) {
      console.error('處理', section.name + '.' + hook, '時發生錯誤:', e);
    }
  }
}

// document.body.dataset.ready tells how start-up ended: "true" when it ran to the end, "stopped" when
// the program's status could not be read.
async function startUp() {
  applyStoredTheme();
  each('init');
  loadSettings();
  each('afterSettings');
  try {
    await loadSystemStatus();
  } catch (e) {
    showToast(errText(e), 'error');
    document.body.dataset.ready = 'stopped';
    return;
  }
  await loadDashboard();
  try {
    const name = await invoke('startup_tab_name', {});
    if (typeof name === 'string' && name) switchTab(name);
  } catch (e) {
    // the dashboard stays
  }
  document.body.dataset.ready = 'true';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', startUp);
else startUp();
