// The frame every section shares: the section registry, switching sections, the light and dark theme,
// the administrator banner with the header's system texts, and the elevation request.
import { actions } from './actions.js';
import { errText, invoke } from './api.js';
import { $, setText, show } from './dom.js';
import { showToast } from './notices.js';
import { state } from './state.js';

// Sections in the order of the navigation; each module registers its own (see README.md).
const sections = new Map();

// registerSection({ name, enter, init, afterSettings }):
//   enter()          brings the section up to date each time it is opened (optional)
//   init()           at start-up, before the preferences are read: listeners on the section's own
//                    elements that data-act and data-change cannot express (optional)
//   afterSettings()  at start-up, once the stored preferences are in the page's controls (optional)
export function registerSection(section) {
  if (!section || !section.name) throw new Error('a section needs a name');
  if (sections.has(section.name)) throw new Error('section registered twice: ' + section.name);
  sections.set(section.name, section);
}

export function registeredSections() {
  return Array.from(sections.values());
}

const NAV_ACTIVE = ['bg-brand-50', 'text-brand-600', 'dark:bg-brand-600/10', 'dark:text-brand-500'];
const NAV_IDLE = ['text-slate-500', 'hover:bg-slate-100', 'dark:text-slate-400', 'dark:hover:bg-slate-800/60'];

// Shows the section "tab-{name}" alone, marks its navigation button, and brings it up to date.
export function switchTab(tabId) {
  for (const section of document.querySelectorAll('main section[id^="tab-"]')) section.classList.add('hidden');
  for (const button of document.querySelectorAll('[id^="nav-"]')) {
    button.classList.remove(...NAV_ACTIVE);
    button.classList.add(...NAV_IDLE);
    button.removeAttribute('aria-current');
  }
  const section = $('tab-' + tabId);
  if (section) section.classList.remove('hidden');
  const button = $('nav-' + tabId);
  if (button) {
    button.classList.remove(...NAV_IDLE);
    button.classList.add(...NAV_ACTIVE);
    button.setAttribute('aria-current', 'page');
  }
  const registered = sections.get(tabId);
  if (section && registered && registered.enter) registered.enter();
}

// The document starts dark; a stored "light" makes it light. Anything else, or no storage, stays dark.
export function applyStoredTheme() {
  try {
    if (localStorage.getItem('velmora-theme') === 'light') document.documentElement.classList.remove('dark');
  } catch (e) {
    // storage unavailable: the page stays dark
  }
}

export function toggleDarkMode() {
  const dark = document.documentElement.classList.toggle('dark');
  try {
    localStorage.setItem('velmora-theme', dark ? 'dark' : 'light');
  } catch (e) {
    // the theme still changes while the page is open
  }
}

// Reads system_status: the rights into state.elevated, the banner, the header's system texts.
export async function loadSystemStatus() {
  const s = await invoke('system_status', {});
  state.elevated = !!s.elevated;
  show('elevation-banner', !state.elevated);
  if (!state.elevated) setText('elevation-hint', s.hint);
  setText('sys-os', s.osVersion);
  setText('sys-version', 'v' + s.appVersion);
  return s;
}

// Restarts the program with administrator rights; on success this instance ends.
export async function requestElevation() {
  try {
    await invoke('request_elevation', {});
  } catch (e) {
    showToast(errText(e), 'error');
  }
}

actions({
  toggleDarkMode: { run: toggleDarkMode, arg: 'none' },
  switchTab,
  requestElevation: { run: requestElevation, arg: 'none' },
});
