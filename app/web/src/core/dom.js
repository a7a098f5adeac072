// Element helpers. Everything that comes from the program (labels, models, serials, file names, error
// texts) is placed with textContent, through these helpers: it shows as the characters it is, never as
// markup. The one exception, setHTML, is for fixed markup the page writes itself.

export function $(id) {
  return document.getElementById(id);
}

export function setText(id, text) {
  const el = $(id);
  if (el) el.textContent = text == null ? '' : String(text);
}

// Fixed markup only: any text from the program inside it must go through esc first.
export function setHTML(id, html) {
  const el = $(id);
  if (el) el.innerHTML = html;
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text made safe for markup.
export function esc(s) {
  if (s == null) return '';
  return String(s).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// h('div', {class: 'a b', data: {act: 'x', arg: 'C:'}, text: label, title: t}, child, ...): an element.
// `text` becomes its textContent; children are elements, texts (as text nodes), or null/false (skipped);
// arrays of children are flattened. Other props are set as attributes (false and null leave them out).
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  applyProps(el, props);
  append(el, children);
  return el;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

// The same for SVG elements.
export function svg(tag, props, ...children) {
  const el = document.createElementNS(SVG_NS, tag);
  applyProps(el, props);
  append(el, children);
  return el;
}

function applyProps(el, props) {
  if (!props) return;
  for (const [key, value] of Object.entries(props)) {
    if (value == null || value === false) continue;
    if (key === 'text') el.textContent = String(value);
    else if (key === 'class') el.setAttribute('class', Array.isArray(value) ? value.filter(Boolean).join(' ') : value);
    else if (key === 'data') {
      for (const [k, v] of Object.entries(value)) if (v != null) el.dataset[k] = String(v);
    } else if (key === 'style') {
      // CSSOM only: the page's policy refuses style attributes.
      for (const [k, v] of Object.entries(value)) el.style[k] = v;
    } else el.setAttribute(key, value === true ? '' : String(value));
  }
}

function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child == null || child === false) continue;
    el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// An icon of the icon font: icon('fa-solid fa-hard-drive', 'text-rose-500').
export function icon(classes, extra) {
  return h('i', { class: [classes, extra], 'aria-hidden': 'true' });
}

// Replaces an element's content with the given children.
export function fill(el, ...children) {
  if (typeof el === 'string') el = $(el);
  if (!el) return null;
  el.replaceChildren();
  append(el, children);
  return el;
}

export function show(el, visible = true) {
  if (typeof el === 'string') el = $(el);
  if (el) el.classList.toggle('hidden', !visible);
}
