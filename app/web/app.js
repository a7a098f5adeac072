// The page's script: reads the program's status through the page API object and wires the page's
// actions through one document listener (the policy allows no inline handlers).
'use strict';

const { invoke } = window.velmora.core;

function $(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text;
}

function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}

function applyStoredTheme() {
  try {
    if (localStorage.getItem('velmora-theme') === 'light') document.documentElement.classList.remove('dark');
  } catch (e) {
    // storage unavailable: the page stays dark
  }
}

function toggleDarkMode() {
  const dark = document.documentElement.classList.toggle('dark');
  try {
    localStorage.setItem('velmora-theme', dark ? 'dark' : 'light');
  } catch (e) {
    // the theme still changes while the page is open
  }
}

const ACTIONS = { toggleDarkMode };

document.addEventListener('click', (event) => {
  const el = event.target instanceof Element ? event.target.closest('[data-act]') : null;
  if (!el) return;
  const handler = ACTIONS[el.dataset.act];
  if (!handler) {
    console.warn('未知的 data-act:', el.dataset.act);
    return;
  }
  handler(el.dataset.arg, el, event);
});

async function loadSystemStatus() {
  const s = await invoke('system_status', {});
  setText('sys-os', s.osVersion);
  setText('sys-version', 'v' + s.appVersion);
  setText('stat-disks', String(s.diskCount));
  setText('stat-volumes', String(s.volumeCount));
  setText('stat-rights', s.elevated ? '管理員' : '一般權限');
  setText('status-hint', s.hint);
  const banner = $('elevation-banner');
  if (banner) banner.classList.toggle('hidden', !!s.elevated);
  if (!s.elevated) setText('elevation-hint', s.hint);
  return s;
}

document.addEventListener('DOMContentLoaded', async () => {
  applyStoredTheme();
  try {
    await loadSystemStatus();
  } catch (e) {
    setText('status-hint', errText(e));
    return;
  }
  document.body.dataset.ready = 'true';
});
