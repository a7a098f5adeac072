// Notices: a stack at the top right. Each shows for 3 s (information, success) or 8 s (warnings,
// errors); there is no limit on how many are shown, and none is merged or closed by hand.
import { $, h, icon } from './dom.js';

export const TOAST_STYLE = {
  info: { icon: 'fa-circle-info', color: 'text-brand-500', ms: 3000 },
  success: { icon: 'fa-circle-check', color: 'text-emerald-400', ms: 3000 },
  warning: { icon: 'fa-triangle-exclamation', color: 'text-amber-400', ms: 8000 },
  error: { icon: 'fa-circle-xmark', color: 'text-rose-400', ms: 8000 },
};

// Shows `msg` (as text) as a notice of kind `type` ("info" when not given or unknown).
export function showToast(msg, type = 'info') {
  const kind = Object.prototype.hasOwnProperty.call(TOAST_STYLE, type) ? type : 'info';
  const style = TOAST_STYLE[kind];
  const box = h(
    'div',
    {
      class:
        'toast pointer-events-auto flex max-w-md items-start gap-3 rounded-xl bg-slate-900 px-4 py-3 text-sm font-bold text-white shadow-xl ring-1 ring-white/10',
      role: kind === 'error' || kind === 'warning' ? 'alert' : 'status',
      data: { kind },
    },
    icon('fa-solid ' + style.icon, style.color + ' mt-0.5 shrink-0'),
    h('span', { class: 'min-w-0 break-words', text: msg == null ? '' : String(msg) }),
  );
  const container = $('toast-container');
  if (!container) return;
  container.appendChild(box);
  setTimeout(() => box.remove(), style.ms);
}
