// Site overview: every sensor as a tile (or a row) with its state in colour, shape and word,
// badges, latest values with units, a sparkline, last seen, battery and signal; filters by text,
// kind, state and location; alarms first. Tiles are kept by sensor name and updated in place,
// so a refresh of a thousand sensors touches only what changed.

import { el, fill, setText, clear } from '../dom.js';

const SKIP = new Set(['battery_v', 'rssi', 'snr', 'dual', 'fcnt']);
const COLLATE = new Intl.Collator(undefined, { numeric: true });
const SIG = { good: '▮▮▮', fair: '▮▮▯', poor: '▮▯▯', none: '▯▯▯' };

let tiles = new Map();  // name -> tile parts
let grid, info, fText, fKind, fState, fLoc, layoutBtn;
let order = '';
let drawn = false;

function sparkPath(sp) {
  if (!Array.isArray(sp) || !sp.length) return '';
  let lo = Infinity, hi = -Infinity;
  for (const v of sp) if (typeof v === 'number') { if (v < lo) lo = v; if (v > hi) hi = v; }
  if (lo === Infinity) return '';
  const span = hi - lo || 1;
  const dx = 100 / Math.max(1, sp.length - 1);
  let d = '', pen = false;
  sp.forEach((v, i) => {
    if (typeof v !== 'number') { pen = false; return; }
    const y = 22 - ((v - lo) / span) * 20;
    d += `${pen ? 'L' : 'M'}${(i * dx).toFixed(1)} ${y.toFixed(1)}`;
    pen = true;
  });
  return d;
}

// The first three values; the unit tells temperature and humidity apart, other keys (gases,
// corrosion) carry their name.
const BARE = new Set(['temp_f', 'hum', 'rh']);
function valuesText(r, fmt) {
  const out = [];
  // A corrosion sensor's class (or ER level) is what it is judged by: it comes first.
  if ((r.k === 'corr_q' || r.k === 'corr_node') && r.cls) out.push(`Class ${r.cls}`);
  if (r.k === 'corr_er' && r.lvl) out.push(`Level ${r.lvl}`);
  for (const [k, v] of Object.entries(r.v || {})) {
    if (SKIP.has(k) || typeof v !== 'number') continue;
    out.push(BARE.has(k) ? fmt.fmt(k, v) : `${fmt.keyName(k)} ${fmt.fmt(k, v)}`);
    if (out.length === 3) break;
  }
  return out.join(' · ') || '–';
}

function makeTile(r, ctx) {
  const t = {};
  t.badge = el('span', { class: 'state' });
  t.name = el('span', { class: 't-name' });
  t.loc = el('div', { class: 't-loc' });
  t.vals = el('div', { class: 't-vals' });
  t.why = el('div', { class: 't-why' });
  t.alerts = el('div', { class: 't-alerts' });
  t.path = el('svg:path', { 'vector-effect': 'non-scaling-stroke' });
  t.spark = el('svg:svg', { class: 'spark', viewBox: '0 0 100 24', preserveAspectRatio: 'none', 'aria-hidden': 'true' }, t.path);
  t.badges = el('div', { class: 't-badges' });
  t.seen = el('span', { class: 't-seen' });
  t.bat = el('span', { class: 't-bat' });
  t.sig = el('span', { class: 't-sig' });
  t.node = el('a', { class: 'tile', href: '#/sensor/' + encodeURIComponent(r.n), dataset: { n: r.n } },
    el('div', { class: 't-head' }, t.badge, t.name),
    t.loc, t.vals, t.why, t.alerts, t.spark, t.badges,
    el('div', { class: 't-foot' }, t.seen, t.bat, t.sig));
  t.key = {};
  return t;
}

// Sets a node's text when it differs from what this tile last put there (the tile keeps its
// own copy, so a refresh reads nothing back from the page).
function put(t, part, text) {
  if (t.key[part] !== text) {
    t.key[part] = text;
    t[part].textContent = text;
  }
}

// What a tile shows, apart from the age of the last report: a row whose signature is unchanged
// since the last round is left alone but for that age.
function signature(r, al) {
  let g = '';
  if (r.gases) for (const x of r.gases) g += `${x.k}:${x.v}:${x.a}:${x.sp};`;
  return `${r.st}|${r.lb}|${r.loc}|${r.k}|${r.ls}|${r.bat}|${r.rs}|${r.sig}|${r.cls}|${r.lvl}|${r.plim}|${r.hlim}|${g}|${r.badges}|${al.key}`;
}

// An alert's title as the Alerts page shows it, without the sensor's own name and location in
// front (the tile shows them already): "Weak signal -118 dBm".
function shortTitle(a, r) {
  const t = String(a.title || a.cond || '');
  const where = `${r.lb || r.n}${r.loc ? ` (${r.loc})` : ''}: `;
  const s = t.startsWith(where) ? t.slice(where.length) : t;
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// The sensor's active alerts: every title (the reason of last resort for a tile in alarm or
// warning) and the unacknowledged ones (the ⚑ line), with a key that changes when they do.
function alertsOf(list, r) {
  const all = [], open = [];
  for (const a of list || []) {
    const t = shortTitle(a, r);
    all.push(t);
    if (!a.ack) open.push(t);
  }
  return { all, open, key: `${all.join('\u0001')}\u0000${open.join('\u0001')}` };
}

const NO_ALERTS = { all: [], open: [], key: '' };

function update(t, r, now, fmt, al, corr) {
  const st = r.st || 'ok';
  const seen = r.ls ? `seen ${fmt.age(now - r.ls)} ago` : 'never seen';
  const sig = signature(r, al) + JSON.stringify(corr || null);
  if (sig === t.key.row && sameList(t.key.sp, r.sp)) {
    put(t, 'seen', seen);
    return;
  }
  t.key.row = sig;
  if (t.key.st !== st) {
    t.key.st = st;
    t.node.className = `tile st-${st}`;
    t.badge.className = `state st-${st}`;
    put(t, 'badge', `${fmt.stateShape(st)} ${fmt.stateWord(st)}`);
  }
  put(t, 'name', r.lb || r.n);
  put(t, 'loc', [r.loc, r.lb && r.lb !== r.n ? r.n : null, fmt.kindName(r.k)].filter(Boolean).join(' · '));
  put(t, 'vals', valuesText(r, fmt));
  // Which quantity passed which limit or setting; where the values tell nothing (a fault the
  // sensor reports, say), the sensor's alerts in the words of the Alerts page.
  const alarmed = st === 'hi' || st === 'lo' || st === 'warn';
  put(t, 'why', alarmed ? fmt.stateReason(r, corr) || al.all.join(' · ') : '');
  const n = al.open.length;
  put(t, 'alerts', n ? `⚑ ${n === 1 ? 'To acknowledge' : `${n} to acknowledge`}: ${al.open.join(' · ')}` : '');
  t.alert = n > 0;
  if (!sameList(t.key.sp, r.sp)) {
    t.key.sp = r.sp;
    t.path.setAttribute('d', sparkPath(r.sp));
  }
  if (!sameList(t.key.b, r.badges || [])) {
    t.key.b = r.badges || [];
    fill(t.badges, (r.badges || []).map((b) => el('span', { class: 'chip' }, String(b))));
  }
  put(t, 'seen', seen);
  put(t, 'bat', typeof r.bat === 'number' ? `bat ${r.bat.toFixed(2)} V` : '');
  put(t, 'sig', `${SIG[r.sig] || ''} ${typeof r.rs === 'number' ? `${r.rs} dBm` : r.sig || ''}`);
  t.sig.title = `Signal ${r.sig || 'none'}`;
  t.text = `${r.n} ${r.lb || ''} ${r.loc || ''}`.toLowerCase();
  t.k = r.k;
  t.st = st;
  t.locv = r.loc || '';
}

function sameList(a, b) {
  if (a === b) return true;
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// The name order (a collation is slow over a thousand names): worked out again only when the
// set of names or labels changes.
let nameOrder = { key: '', rank: new Map() };
function nameRanks(rows) {
  const key = rows.map((r) => `${r.n}\u0001${r.lb || ''}`).join('\u0000');
  if (key !== nameOrder.key) {
    const sorted = rows.map((r) => [r.n, String(r.lb || r.n)]).sort((a, b) => COLLATE.compare(a[1], b[1]));
    nameOrder = { key, rank: new Map(sorted.map(([n], i) => [n, i])) };
  }
  return nameOrder.rank;
}

function options(select, values, label, fmtv = (x) => x) {
  const cur = select.value;
  const want = JSON.stringify(values);
  if (select.dataset.v === want) return;
  select.dataset.v = want;
  fill(select, el('option', { value: '' }, label), values.map((v) => el('option', { value: v }, fmtv(v))));
  select.value = values.includes(cur) ? cur : '';
}

function applyFilter() {
  const q = fText.value.trim().toLowerCase();
  const k = fKind.value, s = fState.value, l = fLoc.value;
  let shown = 0;
  for (const t of tiles.values()) {
    const ok = (!q || t.text.includes(q)) && (!k || t.k === k) && (!s || (s === 'alert' ? t.alert : t.st === s)) && (!l || t.locv === l);
    if (t.node.hidden === ok) t.node.hidden = !ok;
    if (ok) shown++;
  }
  setText(info, `${shown} of ${tiles.size} sensors`);
}

export default {
  id: 'overview',
  title: 'Overview',
  mount(root, ctx) {
    tiles = new Map();
    order = '';
    const f = ctx.fmt;
    fText = el('input', { type: 'search', placeholder: 'Filter: name, label, location', 'aria-label': 'Filter by text', on: { input: applyFilter } });
    fKind = el('select', { 'aria-label': 'Kind', on: { change: applyFilter } });
    fState = el('select', { 'aria-label': 'State', on: { change: applyFilter } });
    fLoc = el('select', { 'aria-label': 'Location', on: { change: applyFilter } });
    options(fState, [...f.STATE_KEYS, 'alert'], 'All states', (k) => (k === 'alert' ? 'With alerts to acknowledge' : f.stateWord(k)));
    const arg = ctx.arg || '';
    const m = /^state=(\w+)$/.exec(arg);
    if (m) fState.value = m[1];
    info = el('span', { class: 'muted' });
    const rows = ctx.prefs.get('tmLayout') === 'rows';
    layoutBtn = el('button', { type: 'button', on: { click: () => {
      const r = !grid.classList.contains('rows');
      grid.classList.toggle('rows', r);
      setText(layoutBtn, r ? 'Tiles' : 'Rows');
      ctx.prefs.set('tmLayout', r ? 'rows' : 'tiles');
    } } }, rows ? 'Tiles' : 'Rows');
    grid = el('div', { class: rows ? 'tiles rows' : 'tiles', id: 'tiles' });
    root.append(el('div', { class: 'toolbar' }, fText, fKind, fState, fLoc, layoutBtn, info), grid);
  },
  refresh(ctx) {
    const s = ctx.summary;
    if (!s) return;
    const f = ctx.fmt;
    const rank = nameRanks(s.rows || []);
    const rows = (s.rows || []).slice().sort((a, b) =>
      f.stateRank(a.st) - f.stateRank(b.st) || rank.get(a.n) - rank.get(b.n));
    const bySensor = new Map();
    for (const a of s.alerts || []) {
      if (!a.sensor) continue;
      if (!bySensor.has(a.sensor)) bySensor.set(a.sensor, []);
      bySensor.get(a.sensor).push(a);
    }
    const corr = s.cfg && s.cfg.corr;
    const seen = new Set();
    for (const r of rows) {
      seen.add(r.n);
      let t = tiles.get(r.n);
      if (!t) { t = makeTile(r, ctx); tiles.set(r.n, t); }
      const list = bySensor.get(r.n);
      update(t, r, s.now, f, list ? alertsOf(list, r) : NO_ALERTS, corr);
    }
    for (const [n, t] of tiles) if (!seen.has(n)) { t.node.remove(); tiles.delete(n); }
    const key = rows.map((r) => r.n).join('\u0000');
    if (key !== order) {
      order = key;
      const frag = document.createDocumentFragment();
      for (const r of rows) frag.appendChild(tiles.get(r.n).node);
      grid.appendChild(frag);
    }
    options(fKind, [...new Set(rows.map((r) => r.k))].sort(), 'All kinds', f.kindName);
    options(fLoc, [...new Set(rows.map((r) => r.loc).filter(Boolean))].sort(), 'All locations');
    if (!rows.length) {
      if (!grid.querySelector('.empty')) grid.append(el('p', { class: 'empty muted' }, 'No sensor has reported yet.'));
    } else {
      const e = grid.querySelector('.empty');
      if (e) e.remove();
    }
    applyFilter();
    if (!drawn && rows.length) {
      drawn = true;
      performance.mark('overview-drawn');
    }
  },
  unmount() { tiles = new Map(); },
};
