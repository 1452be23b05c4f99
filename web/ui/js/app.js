// The dashboard's start-up, router and the one polling loop. The loop asks for the site summary,
// waits for the answer, lets the current view bring itself up to date, and only then schedules
// the next round, so a slow program never gets a second request while one is still out. When
// the program stops answering, the page says so at once, keeps showing the age of what it has,
// and picks up by itself on the next round.

import { api, ApiDown, ApiMissing, ApiRefused } from './api.js';
import { el, fill, setText } from './dom.js';
import * as fmt from './format.js';
import { VIEWS } from './views/index.js';

const POLL_MS = 5000;      // summary interval while the program answers
const RETRY_MS = 3000;     // retry interval while it does not

const $ = (id) => document.getElementById(id);

// What a viewer is told when the program has no admin PIN: there is nothing to unlock, and how
// one is set.
const NO_PIN_TEXT = 'View only. No admin PIN is set: changes can be made on the Tollamere PC itself, ' +
  'or set a PIN there (admin_pin in the [app] section of settings.ini) and restart Tollamere.';

const state = {
  summary: null,
  early: null,          // the summary request made at start, until the first round takes it
  rights: { local: false, edit: false, pin: false },
  lastOk: 0,            // client time (ms) of the last good summary
  down: null,           // the error while the program does not answer
  view: null,
  viewRoot: null,
  arg: '',
  refreshing: null,     // the promise of the refresh in progress
  again: false,         // another refresh was asked for while one ran
  pollTimer: 0,
  prefs: {},
  rightsLoaded: false,
};

// ---- messages ------------------------------------------------------------------------------
function toast(text, kind = 'info') {
  const box = $('toasts');
  const t = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status', title: 'Click to close',
    on: { click: () => t.remove() } }, String(text));
  box.appendChild(t);
  setTimeout(() => t.remove(), kind === 'error' ? 9000 : 4000);
}
api.on('refused', (msg) => toast(msg, 'error'));
api.on('link', (up, err) => {
  if (up) {
    if (state.down) { state.down = null; showLink(); }
  } else if (!state.down) {
    state.down = err;
    showLink();
  }
});

// ---- rights --------------------------------------------------------------------------------
async function loadRights() {
  try {
    const w = await api.get('/api/whoami', null, { quiet: true });
    state.rights = { local: !!w.local, edit: !!w.edit, pin: !!w.pin };
  } catch (e) {
    if (!(e instanceof ApiMissing)) throw e;
    // An older program without "/api/whoami": the floor-plan read carries the same two facts.
    const p = await api.get('/api/plans');
    state.rights = { local: !!p.local, edit: !!p.local, pin: !!p.pin };
  }
  state.rightsLoaded = true;
  showRights();
}

function canEdit() { return !!state.rights.edit; }

// Asks for the admin PIN once; resolves true when changes are allowed.
function unlock() {
  if (canEdit()) return Promise.resolve(true);
  if (!state.rights.pin) {
    toast(NO_PIN_TEXT, 'error');
    return Promise.resolve(false);
  }
  const dlg = $('pin-dialog');
  const input = $('pin-input');
  const msg = $('pin-msg');
  setText(msg, '');
  input.value = '';
  return new Promise((resolve) => {
    // Cancel is no submit button: Enter in the PIN field submits the form, and so unlocks.
    const done = (ok) => {
      dlg.close();
      form.removeEventListener('submit', submit);
      dlg.removeEventListener('cancel', cancel);
      cancelBtn.removeEventListener('click', cancel);
      resolve(ok);
    };
    const form = $('pin-form');
    const cancelBtn = $('pin-cancel');
    const cancel = () => done(false);
    const submit = async (ev) => {
      ev.preventDefault();
      const p = input.value;
      if (!p) return;
      try {
        const w = await api.get('/api/whoami', null, { pin: p, quiet: true });
        if (w.edit) {
          api.setPin(p);
          state.rights.edit = true;
          showRights();
          toast('Unlocked: changes are allowed from this page.');
          done(true);
          rerender();
        } else if (typeof w.locked_until === 'number') {
          // Locked out, the PIN was not even compared: saying it is wrong would send the user
          // after another PIN.
          setText(msg, `Too many wrong PINs: this PC is locked out until ${fmt.dateTime(Math.ceil(w.locked_until / 60) * 60)}, whatever PIN is typed `
            + '(10 wrong tries from this PC, or 30 from all other PCs, within 10 minutes). Try again then, or make the change on the Tollamere PC itself.');
          input.select();
        } else {
          setText(msg, 'That PIN is not right (after 10 wrong tries in 10 minutes this PC is locked out for a while).');
          input.select();
        }
      } catch (e) {
        setText(msg, e.message);
      }
    };
    form.addEventListener('submit', submit);
    dlg.addEventListener('cancel', cancel);
    cancelBtn.addEventListener('click', cancel);
    dlg.showModal();
    input.focus();
  });
}

function showRights() {
  const b = $('lock');
  const r = state.rights;
  document.body.classList.toggle('can-edit', !!r.edit);
  if (r.edit) {
    b.hidden = !api.hasPin();
    setText(b, 'Unlocked');
    b.disabled = true;
  } else {
    b.hidden = false;
    b.disabled = !r.pin;
    setText(b, r.pin ? 'View only – unlock' : 'View only');
    b.title = r.pin ? 'Enter the admin PIN to make changes' : NO_PIN_TEXT;
  }
}

// ---- preferences ---------------------------------------------------------------------------
// This PC's choices live in the program ("/api/prefs", which stores only what this PC sends);
// every other browser keeps its own in its own storage, so one person's name, layout or chart
// window never turns up on another PC.
function localStore() {
  try { return window.localStorage; } catch { return null; }
}
const prefs = {
  get(key, dflt = null) {
    if (!state.rights.local) {
      const ls = localStore();
      const v = ls ? ls.getItem(key) : null;
      return v === null ? (Object.prototype.hasOwnProperty.call(state.prefs, key) ? state.prefs[key] : dflt) : v;
    }
    return Object.prototype.hasOwnProperty.call(state.prefs, key) ? state.prefs[key] : dflt;
  },
  async set(key, value) {
    state.prefs[key] = value;
    if (!state.rights.local) {
      const ls = localStore();
      try { if (ls) ls.setItem(key, String(value)); } catch { /* kept for this page */ }
      return;
    }
    try { await api.post('/api/prefs', { [key]: value }, { quiet: true }); } catch { /* kept for this page */ }
  },
  // Where the choices are kept, for the Settings page.
  get where() { return state.rights.local ? 'pc' : 'browser'; },
};

// ---- the context a view gets ---------------------------------------------------------------
const ctx = {
  api, fmt, prefs, toast, unlock, canEdit,
  // The sentence a page shows where its changes need the edit right this page does not have.
  viewOnlyText(what = 'make changes') {
    const r = state.rights;
    if (r.edit) return '';
    return r.pin ? `View only. Unlock with the admin PIN (the "View only – unlock" button at the top), or ${what} on the Tollamere PC itself.`
      : `View only. No admin PIN is set, so you can ${what} only on the Tollamere PC itself. A PIN is set there as admin_pin in the [app] section of settings.ini (then restart Tollamere).`;
  },
  get summary() { return state.summary; },
  get rights() { return state.rights; },
  get arg() { return state.arg; },
  go(hash) { if (location.hash === hash) leaveTo(hash); else location.hash = hash; },
  // A change was made: fetch the summary again and redraw the view (waits for the round).
  refresh: () => pollNow(),
};

// ---- routing -------------------------------------------------------------------------------
function parseHash() {
  const h = location.hash.replace(/^#\/?/, '');
  const i = h.indexOf('/');
  const id = i < 0 ? h : h.slice(0, i);
  let arg = i < 0 ? '' : h.slice(i + 1);
  try { arg = decodeURIComponent(arg); } catch { /* keep as typed */ }
  return { id: id || 'overview', arg };
}

function route() {
  const { id, arg } = parseHash();
  const view = VIEWS.find((v) => v.id === id) || VIEWS[0];
  if (state.view && state.view.unmount) {
    try { state.view.unmount(); } catch (e) { console.warn(e); }
  }
  state.view = view;
  state.arg = arg;
  const root = el('section', { class: `view view-${view.id}`, id: `view-${view.id}` });
  fill($('main'), root);
  state.viewRoot = root;
  for (const a of document.querySelectorAll('#nav a')) {
    a.classList.toggle('active', a.dataset.view === view.id);
    if (a.dataset.view === view.id) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  setText($('menu-view'), view.title);
  document.title = `${view.title} – Tollamere`;
  view.mount(root, ctx);
  if (state.summary) refreshView();
}

function rerender() { route(); }

// ---- leaving a form with changes not saved -------------------------------------------------
// A view that holds edits until its "Save" names them through `unsaved()` (what is edited, or
// ''). Another view, or the same one drawn anew, would drop them: the page asks first, in
// place; a reload or closing the tab asks through the browser's own question.
let shownHash = null;   // the address of the view on screen
function unsavedText() {
  const v = state.view;
  if (!v || !v.unsaved) return '';
  try { return v.unsaved() || ''; } catch { return ''; }
}

function askLeave(what) {
  const dlg = $('leave-dialog');
  setText($('leave-msg'), `Your changes to ${what} on the ${state.view.title} page are not saved yet. `
    + 'Leaving this page drops them; stay to save them (or undo them) first.');
  return new Promise((resolve) => {
    const go = $('leave-go'), form = $('leave-form');
    const done = (leave) => {
      go.removeEventListener('click', onGo);
      form.removeEventListener('submit', onStay);
      dlg.removeEventListener('cancel', onStay);
      if (dlg.open) dlg.close();
      resolve(leave);
    };
    const onGo = () => done(true);
    const onStay = (ev) => { ev.preventDefault(); done(false); };
    go.addEventListener('click', onGo);
    form.addEventListener('submit', onStay);
    dlg.addEventListener('cancel', onStay);
    dlg.showModal();
    $('leave-stay').focus();
  });
}

let asking = false;
// The address changed (a link, the Back button, ctx.go) or the view is to be drawn anew.
async function leaveTo(hash) {
  const what = shownHash === null ? '' : unsavedText();
  if (what) {
    // Back where the edit is while the question stands; the history keeps no second entry.
    if (location.hash !== shownHash) history.replaceState(null, '', shownHash || location.pathname);
    if (asking) return;
    asking = true;
    let leave = false;
    try { leave = await askLeave(what); } finally { asking = false; }
    if (!leave) return;
    if (location.hash !== hash) history.pushState(null, '', hash || location.pathname);
  }
  shownHash = location.hash;
  route();
}

window.addEventListener('beforeunload', (ev) => {
  if (!unsavedText()) return;
  ev.preventDefault();
  ev.returnValue = '';
});

// Runs the view's refresh; never two at once. A request for another refresh while one runs
// is remembered and served once it ends.
function refreshView() {
  if (state.refreshing) { state.again = true; return state.refreshing; }
  const view = state.view;
  state.refreshing = (async () => {
    try {
      const t0 = performance.now();
      await view.refresh(ctx);
      performance.measure(`refresh-${view.id}`, { start: t0, end: performance.now() });
    } catch (e) {
      if (!(e instanceof ApiDown) && !(e instanceof ApiRefused)) console.warn('view refresh', e);
    } finally {
      state.refreshing = null;
      if (state.again) { state.again = false; refreshView(); }
    }
  })();
  return state.refreshing;
}

// ---- the polling loop ----------------------------------------------------------------------
// One round: the summary, then the view's refresh. pollNow() starts a round at once unless one
// is out, in which case one more round follows it; the returned promise ends with the round.
let polling = null;
let pollAgain = false;

function pollNow() {
  if (polling) { pollAgain = true; return polling; }
  polling = (async () => {
    try { await pollOnce(); } finally { polling = null; }
    if (pollAgain) { pollAgain = false; await pollNow(); }
  })();
  return polling;
}

async function pollOnce() {
  clearTimeout(state.pollTimer);
  let next = POLL_MS;
  // A round's marks let anyone (and the speed test) see what one refresh costs.
  performance.clearMarks('round-start');
  performance.mark('round-start');
  try {
    if (!state.rightsLoaded) await loadRights();
    // The first summary was asked for at start, beside the rights; later ones are fetched and
    // parsed by a worker, away from the page's own thread (the first would wait for it to load).
    const early = state.early;
    state.early = null;
    const s = (early && await early) || await api.get('/api/summary', null, { offThread: true });
    state.summary = s;
    state.lastOk = Date.now();
    fmt.setFahrenheit(s.cfg && s.cfg.f);
    showSummary(s);
    await refreshView();
    performance.measure('round', 'round-start');
  } catch (e) {
    next = RETRY_MS;
    if (!(e instanceof ApiDown)) console.warn('summary', e);
  }
  state.pollTimer = setTimeout(pollNow, next);
}

// Page visible again after sleeping: ask at once rather than wait out the timer.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') pollNow();
});

function showSummary(s) {
  const st = s.status || {};
  $('demo').hidden = !st.demo;
  setText($('app-name'), (s.cfg && s.cfg.app) || 'Tollamere');
  setText($('source'), sourceLine(st, s.cfg && s.cfg.gw));
  // The chips count sensors by state; the alert figure counts open alerts and the sensors they
  // are on (a weak signal or a calibration due sits on a sensor whose state is OK), and leads to
  // those sensors.
  const counts = {};
  for (const r of s.rows || []) counts[r.st] = (counts[r.st] || 0) + 1;
  const box = $('counts');
  // The figure leads the chips of its states; a site none of whose sensors has reported yet has
  // no chip to lead, and says so as the overview does.
  const total = (s.rows || []).length;
  const parts = [el('span', { class: 'muted' }, total ? `${total} sensor${total === 1 ? '' : 's'}:` : 'No sensor has reported yet')];
  for (const k of ['hi', 'lo', 'warn', 'off', 'ok']) {
    if (!counts[k]) continue;
    parts.push(el('a', { class: `count st-${k}`, href: `#/overview/state=${k}`, title: `Show the ${counts[k]} sensor${counts[k] === 1 ? '' : 's'} in state ${fmt.stateWord(k)}` },
      el('span', { class: 'shape', 'aria-hidden': 'true' }, fmt.stateShape(k)), ` ${counts[k]} ${fmt.stateWord(k)}`));
  }
  const open = (s.alerts || []).filter((a) => !a.ack);
  const n = open.length;
  if (n) {
    const on = new Set(open.map((a) => a.sensor).filter((x) => x && x !== '*')).size;
    parts.push(el('a', { class: 'count st-alert', id: 'alert-count', href: '#/overview/state=alert',
      title: 'Show the sensors that have alerts not yet acknowledged (the Alerts page lists the alerts)' },
    `⚑ ${n} alert${n === 1 ? '' : 's'} to acknowledge, on ${on} sensor${on === 1 ? '' : 's'}`));
  }
  // Rebuilt only when a figure changes: a new header each round would lay the page out again.
  const key = parts.map((p) => p.textContent).join('|');
  if (box.dataset.key !== key) {
    box.dataset.key = key;
    fill(box, parts);
  }
  const badge = $('nav-alerts-n');
  if (badge) setText(badge, n ? String(n) : '');
  showStores(st);
  showLink();
}

// The roads readings come in by: the gateway service when it reads a gateway, the MQTT network
// server when the site set one up. A road the site does not use is not named; with none in use
// the line says how the network server is set up, the usual first road.
function sourceLine(st, gw) {
  if (st.demo) return 'Data source: demo simulator';
  const roads = [];
  if (gw && gw.enabled === true) {
    const n = typeof gw.uplinks === 'number' ? ` · ${gw.uplinks} uplink${gw.uplinks === 1 ? '' : 's'}` : '';
    roads.push(`${gw.source_name || 'gateway'}${n}`);
  }
  const mqtt = `MQTT ${st.mqtt || '?'}` + (typeof st.msgs === 'number' ? ` · ${st.msgs} messages` : '');
  if (st.mqtt_used !== false || !roads.length) roads.push(mqtt);
  return `Data source${roads.length > 1 ? 's' : ''}: ${roads.join('; ')}`;
}

// The stores that cannot write now (a full disk, say), and what the start found wrong with a
// file: shown above every view until it is mended, since each means readings at risk.
const STORE_NAMES = { journal: 'Uplink journal', 'daily log': 'Daily log', history: 'History database' };
function showStores(st) {
  const lines = [];
  for (const p of Array.isArray(st.stores) ? st.stores : []) {
    const name = STORE_NAMES[p.store] || `State file ${p.store}`;
    let text = `⚠ ${name} cannot write since ${fmt.dateTime(p.since, true)}: ${p.error}`;
    if (p.held) text += ` · ${p.held} kept in memory until it can`;
    if (p.dropped) text += ` · ${p.dropped} could not be kept`;
    lines.push(text);
  }
  for (const note of Array.isArray(st.start_notes) ? st.start_notes : []) lines.push(`⚠ ${note}`);
  showLines($('stores'), lines);
  // A store that writes again at its path after its file went: no failure, but what the file
  // made again lacks, said as a note beside the status line.
  const notes = [];
  for (const n of Array.isArray(st.store_notes) ? st.store_notes : []) {
    const name = STORE_NAMES[n.store] || n.store;
    notes.push(`${name} writes since ${fmt.dateTime(n.since, true)}: ${n.note}`);
  }
  showLines($('store-notes'), notes);
}

function showLines(box, lines) {
  if (!box) return;
  const key = lines.join('\n');
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  box.hidden = lines.length === 0;
  fill(box, lines.map((t) => el('div', null, t)));
}

function showLink() {
  const bar = $('link');
  const ageS = state.lastOk ? (Date.now() - state.lastOk) / 1000 : null;
  if (state.down) {
    bar.className = 'link link-down';
    setText(bar, `⚠ Tollamere is not answering (${state.down.message}). ` +
      (ageS === null ? 'No data yet.' : `Showing data from ${fmt.age(ageS)} ago; trying again…`));
    document.body.classList.add('stale');
  } else {
    bar.className = 'link link-up';
    setText(bar, ageS === null ? 'Connecting…' : `● Live · updated ${fmt.age(ageS)} ago`);
    document.body.classList.remove('stale');
  }
}

// ---- start ---------------------------------------------------------------------------------
// The views' links. On a narrow screen they fold behind a menu button that always names the
// view shown, so no link is cut off or scrolled out of sight.
function buildNav() {
  const nav = $('nav');
  fill(nav, VIEWS.filter((v) => v.nav !== false).map((v) =>
    el('a', { href: `#/${v.id}`, dataset: { view: v.id } }, v.title,
      v.id === 'alerts' ? el('span', { class: 'nav-n', id: 'nav-alerts-n' }) : null)));
  const btn = $('menu');
  const open = (on) => {
    document.body.classList.toggle('menu-open', on);
    btn.setAttribute('aria-expanded', on ? 'true' : 'false');
  };
  btn.addEventListener('click', () => open(!document.body.classList.contains('menu-open')));
  nav.addEventListener('click', (ev) => { if (ev.target.closest('a')) open(false); });
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') open(false); });
}

async function start() {
  buildNav();
  $('lock').addEventListener('click', () => unlock());
  window.addEventListener('hashchange', () => { if (location.hash !== shownHash) leaveTo(location.hash); });
  setInterval(showLink, 1000);
  // The summary is asked for at once, not after the rights and preferences: the first drawing
  // waits for one round trip less.
  state.early = api.get('/api/summary').catch(() => null);
  try { await loadRights(); } catch { /* shown by the link line; retried below */ }
  state.prefs = {};
  if (state.rights.local) {
    try { state.prefs = await api.get('/api/prefs', null, { quiet: true }) || {}; } catch { state.prefs = {}; }
  }
  shownHash = location.hash;
  route();
  await pollNow();
}

start();
