// Building elements. Every text that comes from data goes in as a text node (textContent), never
// as HTML, so a sensor label such as <img src=x onerror=...> shows as the characters it is.

// el('div', {class: 'tile', on: {click: f}, dataset: {n: name}, title: t}, 'text', child, ...)
// Attributes are set with setAttribute; `on` adds listeners; `style` takes an object; children
// may be strings, numbers, nodes, arrays or null (skipped).
export function el(tag, attrs, ...children) {
  const node = tag.startsWith('svg:')
    ? document.createElementNS('http://www.w3.org/2000/svg', tag.slice(4))
    : document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'on') for (const [ev, f] of Object.entries(v)) node.addEventListener(ev, f);
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k === 'style' && typeof v === 'object') Object.assign(node.style, v);
      else if (k === 'text') node.textContent = String(v);
      else if (k === 'value' && 'value' in node) node.value = v;
      else if (k === 'checked' || k === 'disabled' || k === 'selected' || k === 'hidden') node[k] = !!v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(node, c);
    else if (c instanceof Node) node.appendChild(c);
    else node.appendChild(document.createTextNode(String(c)));
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// Replaces the children of `node` with `children`.
export function fill(node, ...children) {
  clear(node);
  return append(node, children);
}

// Sets textContent only when it changes (keeps refreshes cheap on large sites).
export function setText(node, text) {
  const t = text === null || text === undefined ? '' : String(text);
  if (node.textContent !== t) node.textContent = t;
}

// A form the user is working in: one of its fields has the focus, or one was changed since it
// was drawn (a typed field the user has left still holds an edit). The views' refreshes leave
// such a form as it is; after a save they draw it anew from what is stored. A search box edits
// nothing that is stored.
const FIELD = 'input:not([type=search]), select, textarea';
export function editing(node) {
  if (!node) return false;
  const a = document.activeElement;
  if (a && a !== node && node.contains(a) && a.matches(FIELD)) return true;
  return node.querySelector('[data-edited]') !== null;
}
// A form holding an edit not yet saved: a field of it was changed since it was drawn (the focus
// alone is no edit). The page asks before such a form is left.
export function changed(node) {
  return !!node && node.querySelector('[data-edited]') !== null;
}
// A form just saved holds what is stored: its fields are no edit any more.
export function saved(node) {
  if (node) for (const x of node.querySelectorAll('[data-edited]')) delete x.dataset.edited;
}
if (typeof document !== 'undefined') {
  const mark = (ev) => { const t = ev.target; if (t instanceof Element && t.matches(FIELD)) t.dataset.edited = '1'; };
  document.addEventListener('input', mark, true);
  document.addEventListener('change', mark, true);
}
