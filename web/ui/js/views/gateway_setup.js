// Gateway setup: the gateway configuration (how the gateway is reached, the built-in network
// server's settings, the sensors with their keys, secret keys shown masked and sent back masked
// to mean "unchanged"), the devices the network server heard that are not set up yet with "add",
// the supplier key-sheet import, the names of the packet-forwarder gateways, the connection test
// and the commands that go to a sensor through the network server. It reads GET /api/gw.
//
// The form is drawn when the page opens and again only when the stored setup changes (its
// "stamp" differs) while nothing is being edited; a change that comes in during an edit is said
// above the form, and a save carries the stamp it was edited from, so neither side's change is
// lost unseen. The sensors live in the page as plain records: the table draws one page of them
// (or those that match the search) in a scroll area of its own, so a site of 1,000 sensors opens
// at once and a sensor's row is found by its name, DevEUI or location.

import { el, fill, setText, editing, changed, saved } from '../dom.js';
import { ApiRefused } from '../api.js';

let S = null;

const SOURCES = [
  ['lorawan', 'Built-in LoRaWAN network server (any gateway)'],
  ['direct', 'HD67F25 direct (EtherNet/IP)'],
  ['plc', 'CompactLogix tag'],
  ['simulate', 'Simulated gateway'],
];
const KEYS = [
  ['dev_eui', 'DevEUI'], ['app_eui', 'AppEUI (JoinEUI)'], ['app_key', 'AppKey'], ['at_pin', 'AT PIN'],
  ['ota_pin', 'OTA PIN'], ['dev_addr', 'DevAddr'], ['nwk_skey', 'NwkSKey'], ['app_skey', 'AppSKey'],
];
const KEY_NAME = Object.fromEntries(KEYS);
// Hexadecimal digits of each key, for the width of its box.
const KEY_LEN = { dev_eui: 16, app_eui: 16, app_key: 32, at_pin: 6, ota_pin: 16, dev_addr: 8, nwk_skey: 32, app_skey: 32 };
// The sensor table's columns: the member, its heading, the control and the id's last part. The
// name comes first (it stays in sight when the table scrolls sideways), the OTAA keys early.
const COLUMNS = [
  ['name', 'Name', 'text', 'name'], ['enabled', 'On', 'check', 'enabled'], ['model', 'Model', 'model', 'model'],
  ...['dev_eui', 'app_key', 'app_eui'].map((k) => [k, KEY_NAME[k], 'key', k]),
  ['location', 'Location', 'text', 'location'], ['activation', 'Activation', 'activation', 'activation'],
  ['start', 'Start byte', 'short', 'start'], ['counter', 'Counter byte', 'short', 'counter'], ['dev_index', 'Device row', 'short', 'dev-index'],
  ...['at_pin', 'ota_pin', 'dev_addr', 'nwk_skey', 'app_skey'].map((k) => [k, KEY_NAME[k], 'key', k]),
];
const PAGE = 50;  // sensor rows drawn at a time
const DRAGINO = ['d20lb', 'd22lb', 'd23lb', 'lht65n'];
// What the program keeps of a sensor's name and location (longer names are refused).
const NAME_MAX = 128, LOCATION_MAX = 80;
const TDC = [60, 120, 180, 240, 300, 600, 900, 1200, 1800, 3600, 7200, 10800, 14400, 21600, 28800, 43200, 86400];

export default {
  id: 'gateway-setup',
  title: 'Gateway setup',
  mount(root, ctx) {
    S = { root, dirty: false, data: null, rows: [], page: 0, stamp: null };
    S.note = el('p', { id: 'gws-note', class: 'muted' });
    S.unavailable = el('p', { id: 'gws-unavailable', class: 'unavailable', role: 'status', hidden: true });
    // A newer stored setup that came in while the form was being edited.
    S.changedText = el('span', { id: 'gws-changed-text' });
    S.changedWhat = el('div', { id: 'gws-changed-what' });
    S.changed = el('div', { id: 'gws-changed', class: 'unavailable', role: 'alert', hidden: true }, S.changedText, S.changedWhat,
      el('div', { class: 'buttons' },
        el('button', { type: 'button', id: 'gws-changed-reload', on: { click: () => { S.dirty = false; load(ctx, true); } } }, 'Reload the stored setup'),
        el('button', { type: 'button', id: 'gws-changed-keep', on: { click: () => keepEditing(ctx) } }, 'Keep editing')));
    S.form = el('div', { id: 'gws-form' });
    S.sensors = el('div', { id: 'gws-sensors', class: 'table-wrap gws-scroll' });
    // Typing anywhere in the configuration is an edit; the search box above the table is not.
    S.formSet = el('fieldset', { class: 'plain' }, S.form);
    S.tableSet = el('fieldset', { class: 'plain' }, S.sensors);
    S.filter = el('input', { type: 'search', id: 'gws-filter', placeholder: 'Find a sensor: name, DevEUI or location',
      'aria-label': 'Find a sensor', autocomplete: 'off', on: { input: () => { S.page = 0; drawRows(); } } });
    S.count = el('span', { id: 'gws-count', class: 'muted' });
    S.prev = el('button', { type: 'button', id: 'gws-prev', on: { click: () => { S.page--; drawRows(); } } }, '‹ Previous');
    S.next = el('button', { type: 'button', id: 'gws-next', on: { click: () => { S.page++; drawRows(); } } }, 'Next ›');
    S.save = el('button', { type: 'button', id: 'gws-save', on: { click: () => save(ctx) } }, 'Save and restart the gateway');
    S.test = el('button', { type: 'button', id: 'gws-test', on: { click: () => test(ctx) } }, 'Test the connection');
    S.reload = el('button', { type: 'button', id: 'gws-reload', on: { click: () => { S.dirty = false; load(ctx, true); } } }, 'Undo changes');
    S.addSensor = el('button', { type: 'button', id: 'gws-add-sensor', on: { click: () => { addSensor(); markDirty(); } } }, 'Add a sensor');
    S.testResult = el('pre', { id: 'gws-test-result', hidden: true });
    // Where a request too large to send says what to do instead, beside the button that sent it.
    S.saveNote = el('p', { id: 'gws-save-note', class: 'unavailable', role: 'alert', hidden: true });
    // At the site's most sensors "Add a sensor" is switched off, and this says why.
    S.addNote = el('p', { id: 'gws-add-note', class: 'muted', hidden: true });
    S.foundNote = el('p', { id: 'gws-found-note', class: 'unavailable', role: 'alert', hidden: true });
    S.sheetNote = el('p', { id: 'gws-keysheet-note', class: 'unavailable', role: 'alert', hidden: true });
    S.found = el('div', { id: 'gws-found', class: 'table-wrap' });
    S.addFound = el('button', { type: 'button', id: 'gws-add-found', on: { click: () => addFound(ctx) } }, 'Add the ticked devices');
    S.file = el('input', { type: 'file', id: 'gws-keysheet-file', accept: '.csv,text/csv' });
    S.sheetResult = el('p', { id: 'gws-keysheet-result', class: 'muted' });
    S.importBtn = el('button', { type: 'button', id: 'gws-keysheet-import', on: { click: () => importSheet(ctx) } }, 'Import the key sheet');
    S.names = el('div', { id: 'gws-names', class: 'table-wrap' });
    S.dlSensor = el('select', { id: 'gws-dl-sensor', 'aria-label': 'Sensor', on: { change: () => drawCommands() } });
    S.dlCmd = el('select', { id: 'gws-dl-cmd', 'aria-label': 'Command', on: { change: () => drawCommandArgs() } });
    S.dlArgs = el('span', { id: 'gws-dl-args' });
    S.dlSend = el('button', { type: 'button', id: 'gws-dl-send', on: { click: () => sendCommand(ctx) } }, 'Send');
    S.dlResult = el('p', { id: 'gws-dl-result', class: 'muted' });
    // What a rename does, said before it is saved, beside the button that saves it.
    S.renameNote = el('div', { id: 'gws-rename-note', class: 'unavailable', role: 'status', hidden: true });
    const edit = (ev) => { if (ev.target !== S.filter) { markDirty(); drawRenames(); } };
    S.edited = el('div', { on: { input: edit, change: edit } }, S.formSet, el('h3', null, 'Sensors'),
      el('div', { class: 'toolbar', id: 'gws-tools' }, S.filter, S.count, S.prev, S.next), S.tableSet);
    S.editOnly = [S.save, S.test, S.reload, S.addSensor, S.addFound, S.importBtn, S.dlSend];

    // Fieldsets around the configuration and the other panels: where nothing can be changed,
    // every control shows it; the search and the pages of the sensor table work for everyone.
    S.fields = el('fieldset', { class: 'plain' });
    root.append(S.unavailable,
      el('div', { class: 'panel' }, el('h2', null, 'Gateway configuration'), S.changed, S.note, S.edited),
      S.fields);
    S.fields.append(
      el('div', { class: 'panel' }, el('h2', null, 'Devices heard but not set up'),
        el('p', { class: 'muted' }, 'Sensors the built-in network server heard asking to join. Tick them, '
          + 'give a name, and type the AppKey from the label when the key sheet does not have it.'),
        S.found, el('div', { class: 'buttons' }, S.addFound), S.foundNote),
      el('div', { class: 'panel' }, el('h2', null, "Supplier's key sheet"),
        el('p', { class: 'muted' }, 'A CSV file with at least DevEUI and AppKey columns (AppEUI/JoinEUI, '
          + 'Model, Name and Location are optional). The keys stay on this PC.'),
        el('div', { class: 'buttons' }, S.file, S.importBtn), S.sheetNote, S.sheetResult),
      el('div', { class: 'panel' }, el('h2', null, 'Gateway names'), S.names),
      el('div', { class: 'panel' }, el('h2', null, 'Sensor commands'),
        el('p', { class: 'muted' }, 'Sent through the built-in network server after the sensor\'s next uplink.'),
        el('div', { class: 'buttons' }, S.dlSensor, S.dlCmd, S.dlArgs, S.dlSend), S.dlResult));
    S.edited.after(S.renameNote, el('div', { class: 'buttons' }, S.addSensor, S.test, S.save, S.reload), S.addNote, S.saveNote, S.testResult);
  },
  async refresh(ctx) {
    if (!S) return;
    await load(ctx);
  },
  // Typed, added or removed and not yet saved: leaving the page asks first.
  unsaved() { return S && S.edit && (S.dirty || changed(S.edited)) ? 'the gateway configuration' : ''; },
  unmount() { S = null; },
};

function markDirty() { if (S) S.dirty = true; }

// Typed into, or a field of it has the focus.
function beingEdited() { return S.dirty || editing(S.edited); }

// `redraw`: the form is drawn from the stored setup whatever it holds (after a save, "Undo
// changes", "Reload the stored setup").
// `own`: after a change this page made itself (a gateway name): a form being edited takes the
// newer setup in silently.
async function load(ctx, redraw = false, own = false) {
  const s = S;
  // Parsed away from the page's thread: at 1,000 sensors the reply is large, and it comes with
  // every refresh.
  const data = await ctx.api.get('/api/gw', null, { quiet: true, offThread: true });
  if (s !== S) return;
  // The demo reads no gateway and keeps the site's gateway files as they are.
  const demo = !!(ctx.summary && ctx.summary.status && ctx.summary.status.demo);
  const edit = ctx.canEdit() && !demo;
  S.edit = edit;
  const max = ctx.summary && ctx.summary.cfg && ctx.summary.cfg.max;
  if (typeof max === 'number' && max > 0 && max !== S.max) { S.max = max; drawAddLimit(); }
  for (const b of S.editOnly) b.hidden = !edit;
  S.file.hidden = !edit;
  S.fields.disabled = !edit;
  S.formSet.disabled = S.tableSet.disabled = !edit;
  // In the words the demo's gateway routes refuse a change with.
  const why = demo ? 'Gateway setup is not available in the demo: the demo simulates its sensors and leaves the '
    + "site's gateway settings as they are. No gateway is read or listened to, and nothing on this page can be saved."
    : edit ? '' : 'View only: unlock with the admin PIN to change the gateway settings.';
  setText(S.unavailable, why);
  S.unavailable.hidden = !why;
  setText(S.note, edit ? 'Secret keys show only their last four characters; leave them as they are to keep them.' : '');
  S.note.hidden = !edit;
  const stamp = String(data.stamp || '');
  if (!S.saving) {
    if (redraw || !S.data || (stamp !== S.stamp && !beingEdited())) {
      S.data = data;
      S.stamp = stamp;
      S.dirty = false;
      S.changed.hidden = true;
      drawForm(ctx, data);
    } else if (stamp !== S.stamp) {
      changedElsewhere(stamp, data);
      if (own) keepEditing();
    }
  }
  // The rest of the page takes what the limits and lists say now.
  S.limits = data.body_limits || S.limits;
  drawFound(ctx, data);
  drawNames(ctx, data);
  drawCommandSensors(data);
}

// A stored setup newer than the one being edited: said in place; the edit stays.
// What changed elsewhere is listed, so "Keep editing" is chosen knowing what a save replaces.
function changedElsewhere(stamp, data, ctx = null) {
  S.newer = { stamp, data };
  setText(S.changedText, 'The gateway setup was changed elsewhere (from another page or PC) while you were editing it here. '
    + 'Reload it to see the stored setup (your changes here are dropped), or keep editing: saving then replaces the stored setup with what this page shows.');
  fill(S.changedWhat, data ? describeChanges((S.data && S.data.cfg) || {}, data.cfg || {}) : null);
  S.changed.hidden = false;
  // Known from a refused save only: the stored setup is read to say what it holds.
  if (!data && ctx) {
    const s = S;
    ctx.api.get('/api/gw', null, { quiet: true, offThread: true }).then((d) => {
      if (s !== S || !S.newer || S.newer.stamp !== stamp) return;
      S.newer = { stamp: String(d.stamp || stamp), data: d };
      fill(S.changedWhat, describeChanges((S.data && S.data.cfg) || {}, d.cfg || {}));
    }).catch(() => {});
  }
}

const FIELD_NAME = { enabled: 'Read the gateway', source: 'Data source', poll_s: 'Poll every (s)', direct: 'the HD67F25 settings',
  plc: 'the CompactLogix settings', lorawan: 'the network server settings', diag_pos: 'Diagnostic Position', gw_names: 'the gateway names' };
const SENSOR_FIELD = { model: 'model', enabled: 'on/off', location: 'location', activation: 'activation', start: 'start byte',
  counter: 'counter byte', dev_index: 'device row', keys: 'keys' };
// The stored setup's changes since the form was drawn, one line each (the first few).
function describeChanges(was, now) {
  const lines = [];
  const same = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
  for (const [k, name] of Object.entries(FIELD_NAME)) {
    if (!same(was[k], now[k])) lines.push(k === 'gw_names' || typeof now[k] === 'object' ? `${name} changed` : `${name}: now “${now[k] ?? ''}”`);
  }
  const before = new Map((was.sensors || []).map((x) => [x.name, x]));
  const after = new Map((now.sensors || []).map((x) => [x.name, x]));
  for (const [n, x] of after) {
    const o = before.get(n);
    if (!o) { lines.push(`sensor “${n}” added`); continue; }
    const what = Object.entries(SENSOR_FIELD).filter(([k]) => !same(o[k], x[k]))
      .map(([k, t]) => (k === 'location' || k === 'model' ? `${t} now “${x[k] ?? ''}”` : `${t} changed`));
    if (what.length) lines.push(`sensor “${n}”: ${what.join(', ')}`);
  }
  for (const n of before.keys()) if (!after.has(n)) lines.push(`sensor “${n}” removed`);
  if (!lines.length) return el('p', null, 'Nothing this page shows was changed (the change was to what the page keeps as it is).');
  const shown = lines.slice(0, 8);
  return el('div', null, el('p', null, 'Changed elsewhere:'),
    el('ul', null, shown.map((t) => el('li', null, t)), lines.length > shown.length ? el('li', null, `and ${lines.length - shown.length} more`) : null));
}

// The user keeps the edit over a newer stored setup: a save then replaces it. What the form does
// not show (gateway names, setpoints) is taken from the newer setup where the page has it.
async function keepEditing(ctx) {
  const s = S;
  let n = S.newer;
  // Known from a refused save only: the newer setup itself is read first.
  if (n && !n.data && ctx) {
    try {
      const data = await ctx.api.get('/api/gw', null, { quiet: true, offThread: true });
      if (s !== S) return;
      n = { stamp: String(data.stamp || ''), data };
    } catch { return; }
  }
  S.newer = null;
  S.changed.hidden = true;
  if (!n) return;
  S.stamp = n.stamp;
  if (n.data) {
    S.data = { ...S.data, cfg: n.data.cfg };
    const stored = new Map(((n.data.cfg && n.data.cfg.sensors) || []).map((x) => [x.name, x]));
    for (const r of S.rows) if (stored.has(r.orig)) r.base = stored.get(r.orig);
  }
}

// ---- the configuration form ----

function input(id, value, attrs = {}) {
  return el('input', { id, type: 'text', value: value === null || value === undefined ? '' : String(value), ...attrs });
}
function select(id, options, value) {
  return el('select', { id }, options.map(([v, label]) => el('option', { value: v, selected: String(v) === String(value) }, label)));
}
function check(id, on) {
  return el('input', { id, type: 'checkbox', checked: !!on });
}
// `src`: the data sources the field is of (space-separated); shown only while one of them is
// chosen. What a hidden field holds is kept and saved as it is.
function row(label, ctl, src = '') {
  const d = src ? { src } : undefined;
  return [el('label', { for: ctl.id, dataset: d }, label), el('div', { dataset: d }, ctl)];
}
function showSourceFields() {
  const src = S.f.source.value;
  for (const x of S.form.querySelectorAll('[data-src]')) x.hidden = !x.dataset.src.split(' ').includes(src);
}
const text = (v) => (v === null || v === undefined ? '' : String(v));

function drawForm(ctx, data) {
  const c = data.cfg || {};
  const d = c.direct || {}, p = c.plc || {}, l = c.lorawan || {};
  S.f = {
    enabled: check('gws-enabled', c.enabled),
    source: select('gws-source', SOURCES, c.source),
    poll_s: input('gws-poll', c.poll_s, { inputmode: 'numeric' }),
    d_ip: input('gws-direct-ip', d.ip), d_instance: input('gws-direct-instance', d.instance), d_size: input('gws-direct-size', d.size),
    p_ip: input('gws-plc-ip', p.ip), p_slot: input('gws-plc-slot', p.slot), p_tag: input('gws-plc-tag', p.tag),
    p_count: input('gws-plc-count', p.count), p_element: select('gws-plc-element', [['SINT', 'SINT'], ['INT', 'INT'], ['DINT', 'DINT']], p.element),
    region: select('gws-region', [['US915', 'US915'], ['AU915', 'AU915']], l.region),
    sub_band: input('gws-sub-band', l.sub_band), udp_port: input('gws-udp-port', l.udp_port),
    cflist: check('gws-cflist', l.cflist !== false), tx_power: input('gws-tx-power', l.tx_power),
    diag_pos: input('gws-diag-pos', c.diag_pos),
  };
  const f = S.f;
  fill(S.form, el('div', { class: 'form' },
    row('Read the gateway', f.enabled), row('Data source', f.source), row('Poll every (s)', f.poll_s, 'direct plc simulate'),
    row('HD67F25 IP address', f.d_ip, 'direct'), row('Input assembly instance', f.d_instance, 'direct'),
    row('Input data size (bytes)', f.d_size, 'direct'),
    row('CompactLogix IP address', f.p_ip, 'plc'), row('Controller slot', f.p_slot, 'plc'), row('PLC tag', f.p_tag, 'plc'),
    row('Elements to read', f.p_count, 'plc'), row('Element type', f.p_element, 'plc'),
    row('Frequency plan', f.region, 'lorawan'), row('Sub-band (0: all 64 channels)', f.sub_band, 'lorawan'),
    row('UDP port', f.udp_port, 'lorawan'), row('Channel list in the join accept', f.cflist, 'lorawan'),
    row('Downlink power (dBm)', f.tx_power, 'lorawan'),
    row('Diagnostic Position', f.diag_pos, 'direct plc simulate')));
  f.source.addEventListener('change', showSourceFields);
  showSourceFields();
  S.models = Object.entries(data.models || {}).map(([k, m]) => [k, m.label || k]);
  S.rows = (c.sensors || []).map((x) => sensorRecord(x));
  S.sensorBody = el('tbody');
  // On a phone each sensor is a card of labelled fields, none of them behind a sideways scroll.
  fill(S.sensors, el('table', { id: 'gws-sensor-table', class: 'cards-narrow form-cards' },
    el('thead', null, el('tr', null, [...COLUMNS.map((k) => k[1]), ''].map((t) => el('th', null, t)))),
    S.sensorBody));
  drawRows();
  drawRenames();
  performance.mark('gateway-setup-drawn');
}

// The sensors set up before whose name is edited. The name is what the readings are recorded
// under (history, daily log, alerts, reports): a new name starts a new sensor there, and what was
// recorded stays under the old one. A display name without that is the Label on the sensor's page.
function drawRenames() {
  if (!S || !S.renameNote) return;
  const renamed = S.rows.filter((r) => !r.removed && r.orig && r.v.name.trim() && r.v.name.trim() !== r.orig);
  S.renameNote.hidden = !renamed.length;
  if (!renamed.length) { fill(S.renameNote); return; }
  const first = renamed[0];
  const pairs = renamed.slice(0, 3).map((r) => `“${r.orig}” to “${r.v.name.trim()}”`).join(', ')
    + (renamed.length > 3 ? ` and ${renamed.length - 3} more` : '');
  fill(S.renameNote,
    el('p', null, `Renaming ${pairs}: saving makes each new name a new sensor in the records. `
      + 'The readings so far stay under the old name (its chart, history and reports), and the new name starts with none.'),
    el('p', null, 'To show another name and keep one history, leave the name as it is and set the Label on the sensor\'s page instead: ',
      el('a', { href: '#/sensor/' + encodeURIComponent(first.orig), id: 'gws-rename-label' }, `Label of “${first.orig}”`), '.'));
}

// A sensor as the page keeps it while it is edited: what the form shows, in `v`.
function sensorRecord(x) {
  const keys = x.keys || {};
  return {
    base: x, orig: x.name || '', removed: false,
    v: {
      name: text(x.name), enabled: x.enabled !== false, model: x.model || 'd22lb', location: text(x.location),
      activation: x.activation || 'otaa', start: text(x.start ?? 0), counter: text(x.counter), dev_index: text(x.dev_index),
      ...Object.fromEntries(KEYS.map(([k]) => [k, text(keys[k])])),
    },
  };
}

function addSensor() {
  S.rows.push(sensorRecord({}));
  S.filter.value = '';
  const n = S.rows.filter((r) => !r.removed).length;
  S.page = Math.floor((n - 1) / PAGE);
  drawRows();
  const i = S.rows.length - 1;
  const name = document.getElementById(`gws-s${i}-name`);
  if (name) { name.scrollIntoView({ block: 'nearest' }); name.focus({ preventScroll: true }); }
}

// A DevEUI is found however it is typed: labels print it in groups ("A0 0D AF", "A0:0D:AF").
const bare = (t) => t.replace(/[\s:.-]/g, '');
// The gateway configuration holds at most the site's max_sensors sensors.
function drawAddLimit(total = S.rows.filter((r) => !r.removed).length) {
  const full = !!S.max && total >= S.max;
  S.addSensor.disabled = full;
  S.addNote.hidden = !full || !S.edit;
  setText(S.addNote, full ? `${total.toLocaleString('en-US')} of ${S.max.toLocaleString('en-US')} sensors: the most this site holds `
    + '(max_sensors under [app] in settings.ini on the Tollamere PC). Remove a sensor that is no longer in use to add another.' : '');
}

function matches(r, q) {
  if ([r.v.name, r.v.location, r.v.dev_eui].some((t) => t.toLowerCase().includes(q))) return true;
  const hex = bare(q);
  return hex.length >= 2 && /^[0-9a-f]+$/.test(hex) && bare(r.v.dev_eui.toLowerCase()).includes(hex);
}

// The rows of the current page (or of the search), drawn from the records; what was typed into
// rows out of sight stays in their records.
function drawRows(keepScroll = false) {
  if (!S.sensorBody) return;
  const q = S.filter.value.trim().toLowerCase();
  const live = [];
  S.rows.forEach((r, i) => { if (!r.removed && (!q || matches(r, q))) live.push(i); });
  const total = S.rows.filter((r) => !r.removed).length;
  const pages = Math.max(1, Math.ceil(live.length / PAGE));
  S.page = Math.min(Math.max(0, S.page), pages - 1);
  const from = S.page * PAGE;
  const shown = live.slice(from, from + PAGE);
  fill(S.sensorBody, shown.map((i) => sensorRow(i)));
  const span = shown.length ? `${from + 1}–${from + shown.length}` : '';
  setText(S.count, !total ? 'No sensor set up yet.'
    : q ? (live.length ? `${live.length} of ${total} sensors match` + (pages > 1 ? ` · ${span} shown` : '') : `No sensor matches “${S.filter.value.trim()}”.`)
      : pages > 1 ? `Sensors ${span} of ${total}` : `${total} sensor${total === 1 ? '' : 's'}`);
  drawAddLimit(total);
  S.prev.hidden = S.next.hidden = pages <= 1;
  S.prev.disabled = S.page === 0;
  S.next.disabled = S.page >= pages - 1;
  if (!keepScroll) S.sensors.scrollTop = 0;
}

function sensorRow(i) {
  const r = S.rows[i];
  const cell = ([k, h, kind, idp]) => {
    const id = `gws-s${i}-${idp}`;
    let ctl;
    if (kind === 'check') {
      ctl = el('input', { id, type: 'checkbox', checked: r.v[k], on: { change: () => { r.v[k] = ctl.checked; } } });
    } else if (kind === 'model' || kind === 'activation') {
      ctl = select(id, kind === 'model' ? S.models : [['otaa', 'OTAA'], ['abp', 'ABP']], r.v[k]);
      ctl.addEventListener('change', () => { r.v[k] = ctl.value; });
    } else {
      const attrs = kind === 'key' ? { class: `hex hex${KEY_LEN[k]}`, autocomplete: 'off', spellcheck: 'false' }
        : kind === 'short' ? { size: 4 } : { maxlength: k === 'name' ? NAME_MAX : LOCATION_MAX };
      ctl = input(id, r.v[k], attrs);
      ctl.addEventListener('input', () => { r.v[k] = ctl.value; });
    }
    return el('td', { 'data-h': h }, ctl);
  };
  const tr = el('tr', { dataset: { i: String(i) } }, COLUMNS.map(cell),
    el('td', null, el('button', { type: 'button', class: 'gws-remove', on: { click: () => { r.removed = true; markDirty(); drawRows(true); drawRenames(); } } }, 'Remove')));
  return tr;
}

// The configuration as edited: the stored sensor entries with the edited members laid over them,
// so what the form does not show (setpoints, interval stamps) is kept.
function collect() {
  const f = S.f;
  const base = (S.data && S.data.cfg) || {};
  const cfg = {
    ...base,
    enabled: f.enabled.checked, source: f.source.value, poll_s: f.poll_s.value,
    direct: { ip: f.d_ip.value, instance: f.d_instance.value, size: f.d_size.value },
    plc: { ip: f.p_ip.value, slot: f.p_slot.value, tag: f.p_tag.value, count: f.p_count.value, element: f.p_element.value },
    lorawan: { region: f.region.value, sub_band: f.sub_band.value, udp_port: f.udp_port.value, cflist: f.cflist.checked, tx_power: f.tx_power.value },
    diag_pos: f.diag_pos.value,
  };
  cfg.sensors = S.rows.filter((r) => !r.removed).map((r) => {
    const v = r.v;
    return {
      ...r.base,
      name: v.name, orig: r.orig, model: v.model, start: v.start, counter: v.counter,
      dev_index: v.dev_index, enabled: v.enabled, location: v.location, activation: v.activation,
      keys: Object.fromEntries(KEYS.map(([k]) => [k, v[k]])),
    };
  });
  return cfg;
}

// ---- bodies that grow with the site ----

function size(bytes) {
  return bytes >= 1e6 ? `${(bytes / 1e6).toFixed(1)} MB` : `${Math.ceil(bytes / 1e3)} kB`;
}

// Posts a body that grows with the number of sensors. One larger than the program reads (the
// limits come with GET /api/gw; the program's own refusal names its limit too) is not sent:
// `note` says in place what to do instead, and the promise resolves null. Other refusals show
// as usual and reject.
async function postGrown(ctx, path, body, { key, note, what, advice, timeoutMs }) {
  note.hidden = true;
  const bytes = new TextEncoder().encode(JSON.stringify(body)).length;
  const tooLarge = (limit) => {
    setText(note, `Not sent: ${what} is ${size(bytes)}, more than the ${size(limit)} Tollamere reads in one `
      + `request (room for its max_sensors sensors, every name and key at its longest). ${advice} Nothing was changed.`);
    note.hidden = false;
    return null;
  };
  const limit = S.limits && S.limits[key];
  if (limit && bytes > limit) return tooLarge(limit);
  try {
    return await ctx.api.post(path, body, { quiet: true, timeoutMs });
  } catch (e) {
    if (e instanceof ApiRefused && e.reply && e.reply.body_limit) return tooLarge(e.reply.body_limit);
    // A setup changed meanwhile is said above the form, with the choice what to do.
    if (e instanceof ApiRefused && !(e.reply && e.reply.changed)) ctx.toast(e.message, 'error');
    throw e;
  }
}

const CONFIG_TOO_LARGE = {
  key: 'config', what: 'the gateway configuration',
  advice: 'Remove the sensors that are no longer in use, or raise max_sensors under [app] in settings.ini '
    + 'on the Tollamere PC and start Tollamere again.',
  timeoutMs: 60000,
};

// Sends what the form shows, with the stamp of the stored setup it was edited from: a setup
// changed meanwhile is refused by the program and said above the form; only a stored save is
// reported as saved, and the form is then drawn from what was stored.
async function save(ctx) {
  if (!(await ctx.unlock())) return;
  const s = S;
  S.saving = true;
  let reply = null;
  try {
    reply = await postGrown(ctx, '/api/gw/config', { cfg: collect(), stamp: S.stamp }, { ...CONFIG_TOO_LARGE, note: S.saveNote });
  } catch (e) {
    if (s === S && e instanceof ApiRefused && e.reply && e.reply.changed) {
      changedElsewhere(String(e.reply.stamp || ''), null, ctx);
      S.changed.scrollIntoView({ block: 'nearest' });
    }
  } finally {
    s.saving = false;
  }
  if (!reply || s !== S) return;
  // The form now holds what is stored; what is typed from here on is a new edit, which the
  // reload below keeps (the stored setup it brings is this page's own).
  S.dirty = false;
  saved(S.edited);
  ctx.toast('Gateway settings saved; the gateway service restarted.', 'ok');
  await load(ctx, false, true);
}

async function test(ctx) {
  if (!(await ctx.unlock())) return;
  S.testResult.hidden = false;
  setText(S.testResult, 'Testing…');
  try {
    const reply = await postGrown(ctx, '/api/gw/test', { cfg: collect() }, { ...CONFIG_TOO_LARGE, note: S.saveNote });
    if (!reply) { S.testResult.hidden = true; return; }
    setText(S.testResult, describeTest(reply.result || {}));
  } catch (e) {
    setText(S.testResult, `Test failed: ${e.message}`);
  }
}

function describeTest(r) {
  if (r.lorawan) {
    const lines = [r.listening ? `The network server listens on UDP port ${r.port}.`
      : `UDP port ${r.port} is free; the network server will listen there once saved and switched on.`];
    if ((r.ips || []).length) lines.push(`Point the packet forwarder at one of: ${r.ips.join(', ')}`);
    lines.push(`Gateways heard: ${(r.gateways || []).length}`);
    return lines.join('\n');
  }
  const id = r.identity || {};
  return [`Read ${r.bytes} bytes in ${r.ms} ms, ${r.nonzero} of them not zero.`,
    `First bytes: ${r.first || ''}`,
    ...Object.entries(id).map(([k, v]) => `${k}: ${v}`)].join('\n');
}

// ---- devices heard but not set up ----

function drawFound(ctx, data) {
  const ns = data.status && data.status.ns;
  const found = (ns && ns.found) || [];
  const prev = S.foundInputs || {};
  if (!found.length) {
    S.foundInputs = {};
    S.foundKey = '';
    fill(S.found, el('p', { class: 'muted' }, ns ? 'None heard.' : 'The built-in network server is not running.'));
    S.addFound.disabled = true;
    return;
  }
  const same = S.foundKey === found.map((f) => f.dev_eui).join(',');
  if (same) return;  // keep what was typed
  S.foundKey = found.map((f) => f.dev_eui).join(',');
  S.addFound.disabled = false;
  S.foundInputs = {};
  fill(S.found, el('table', { id: 'gws-found-table' },
    el('thead', null, el('tr', null, ['Add', 'DevEUI', 'JoinEUI', 'On the key sheet', 'Name', 'Model', 'AppKey'].map((t) => el('th', null, t)))),
    el('tbody', null, found.map((f, i) => {
      const inp = prev[f.dev_eui] || {
        pick: el('input', { type: 'checkbox', id: `gws-found-${i}-pick` }),
        name: el('input', { type: 'text', id: `gws-found-${i}-name`, maxlength: NAME_MAX, value: f.name || '' }),
        model: el('select', { id: `gws-found-${i}-model` },
          Object.entries(data.models || {}).map(([k, m]) => el('option', { value: k, selected: k === (f.model || 'd22lb') }, m.label || k))),
        key: el('input', { type: 'text', id: `gws-found-${i}-key`, autocomplete: 'off', placeholder: f.sheet ? 'from the key sheet' : '32 hex digits' }),
      };
      S.foundInputs[f.dev_eui] = inp;
      return el('tr', null, el('td', null, inp.pick), el('td', null, String(f.dev_eui || '')),
        el('td', null, String(f.join_eui || '')), el('td', null, f.sheet ? 'yes' : 'no'),
        el('td', null, inp.name), el('td', null, inp.model), el('td', null, inp.key));
    }))));
}

async function addFound(ctx) {
  if (!(await ctx.unlock())) return;
  const items = Object.entries(S.foundInputs || {}).filter(([, i]) => i.pick.checked).map(([eui, i]) => {
    const item = { dev_eui: eui, model: i.model.value };
    if (i.name.value.trim()) item.name = i.name.value;
    if (i.key.value.trim()) item.app_key = i.key.value;
    return item;
  });
  if (!items.length) { ctx.toast('Tick the devices to add first.', 'info'); return; }
  // Adding stores the configuration as it is stored, without what is typed above.
  if (beingEdited()) {
    ctx.toast('Save or undo the changes to the gateway configuration first: adding devices stores the configuration.', 'error');
    return;
  }
  let reply;
  try {
    reply = await postGrown(ctx, '/api/gw/add_found', { items }, {
      key: 'found', note: S.foundNote, what: 'the list of devices to add', advice: 'Tick fewer devices and add them in turns.',
      timeoutMs: 60000,
    });
  } catch { return; }
  if (!reply) return;
  ctx.toast(`Added ${reply.added.length} sensor(s); the network server restarted.`, 'ok');
  S.foundKey = '';
  await load(ctx, true);
}

// ---- key sheet ----

async function importSheet(ctx) {
  const file = S.file.files && S.file.files[0];
  if (!file) { ctx.toast('Choose the CSV file first.', 'info'); return; }
  if (!(await ctx.unlock())) return;
  const csv = await file.text();
  let r;
  try {
    r = await postGrown(ctx, '/api/gw/keysheet', { csv }, {
      key: 'keysheet', note: S.sheetNote, what: 'this key sheet',
      advice: 'Split it into files of fewer rows and import them one after another, or delete the columns '
        + 'Tollamere does not read (it reads DevEUI, AppEUI/JoinEUI, AppKey, Model, Name and Location).',
      timeoutMs: 60000,
    });
  } catch { return; }
  if (!r) return;
  setText(S.sheetResult, `${r.imported} row(s) imported; ${r.total} device(s) on the key sheet now.`
    + ((r.bad_rows || []).length ? ` Rows not usable: ${r.bad_rows.join(', ')}.` : ''));
  S.file.value = '';
}

// ---- gateway names ----

function drawNames(ctx, data) {
  const names = (data.cfg && data.cfg.gw_names) || {};
  const heard = ((data.status && data.status.ns && data.status.ns.gateways) || []).map((g) => String(g.eui || ''));
  const euis = [...new Set([...heard, ...Object.keys(names)])].filter((e) => e);
  const edit = !!S.edit;
  const key = JSON.stringify([euis, names, edit]);
  if (S.namesKey === key) return;
  S.namesKey = key;
  const rows = euis.map((eui, i) => {
    const inp = el('input', { type: 'text', id: `gws-name-${i}`, maxlength: 40, value: names[eui] || '', disabled: !edit });
    const btn = el('button', { type: 'button', hidden: !edit, on: { click: () => saveName(ctx, eui, inp.value) } }, 'Save');
    return el('tr', null, el('td', null, eui), el('td', null, inp), el('td', null, btn));
  });
  const eui = el('input', { type: 'text', id: 'gws-name-new-eui', placeholder: 'gateway EUI', size: 18, disabled: !edit });
  const name = el('input', { type: 'text', id: 'gws-name-new', placeholder: 'name', maxlength: 40, disabled: !edit });
  rows.push(el('tr', null, el('td', null, eui), el('td', null, name),
    el('td', null, el('button', { type: 'button', id: 'gws-name-add', hidden: !edit, on: { click: () => saveName(ctx, eui.value, name.value) } }, 'Add'))));
  fill(S.names, el('table', { id: 'gws-names-table' },
    el('thead', null, el('tr', null, ['Gateway EUI', 'Name', ''].map((t) => el('th', null, t)))),
    el('tbody', null, rows)));
}

async function saveName(ctx, eui, name) {
  if (!(await ctx.unlock())) return;
  try { await ctx.api.post('/api/gw/gwname', { eui, name }); } catch { return; }
  ctx.toast('Gateway name saved.', 'ok');
  S.namesKey = '';
  await load(ctx, false, true);
}

// ---- sensor commands ----

function drawCommandSensors(data) {
  const list = ((data.cfg && data.cfg.sensors) || []).filter((s) => s.model === 'vm_gj4' || DRAGINO.includes(s.model));
  const key = list.map((s) => `${s.name}|${s.model}`).join(',');
  if (S.cmdKey === key) return;
  S.cmdKey = key;
  S.cmdModels = Object.fromEntries(list.map((s) => [s.name, s.model]));
  const was = S.dlSensor.value;
  fill(S.dlSensor, list.length ? list.map((s) => el('option', { value: s.name, selected: s.name === was }, s.name))
    : el('option', { value: '' }, 'no sensor takes commands'));
  drawCommands();
}

function drawCommands() {
  const model = (S.cmdModels || {})[S.dlSensor.value] || '';
  let cmds = [];
  if (model === 'vm_gj4') cmds = [['interval', 'Report interval'], ['reinstall', 'New cartridge baseline'], ['measure', 'Measure now']];
  else if (model === 'lht65n') cmds = [['tdc', 'Report interval']];
  else if (model) cmds = [['tdc', 'Report interval'], ['backup', 'Reading backup on'], ['backup_off', 'Reading backup off'], ['recover', 'Recover stored readings']];
  fill(S.dlCmd, cmds.map(([v, t]) => el('option', { value: v }, t)));
  drawCommandArgs();
}

function drawCommandArgs() {
  const cmd = S.dlCmd.value;
  S.dlArg = null;
  if (cmd === 'tdc') {
    S.dlArg = el('select', { id: 'gws-dl-seconds', 'aria-label': 'Interval' },
      TDC.map((s) => el('option', { value: s, selected: s === 1200 }, s < 3600 ? `${s / 60} min` : `${s / 3600} h`)));
  } else if (cmd === 'interval') {
    S.dlArg = el('input', { id: 'gws-dl-minutes', type: 'number', min: 10, max: 1440, value: 60, 'aria-label': 'Minutes' });
  } else if (cmd === 'recover') {
    S.dlArg = el('input', { id: 'gws-dl-hours', type: 'number', min: 1, max: 240, value: 24, 'aria-label': 'Hours' });
  }
  fill(S.dlArgs, S.dlArg);
}

async function sendCommand(ctx) {
  const name = S.dlSensor.value, cmd = S.dlCmd.value;
  if (!name || !cmd) return;
  if (!(await ctx.unlock())) return;
  const body = { name, cmd };
  if (cmd === 'tdc') body.seconds = Number(S.dlArg.value);
  if (cmd === 'interval') body.minutes = S.dlArg.value;
  if (cmd === 'recover') body.hours = S.dlArg.value;
  let r;
  try { r = await ctx.api.post('/api/gw/downlink', body); } catch { return; }
  // The command's interval is recorded in the stored setup: this page's own change.
  load(ctx, false, true).catch(() => {});
  setText(S.dlResult, `Queued for ${name}: ${r.queued} command(s) waiting for its next uplink.` + (r.bytes ? ` Bytes: ${r.bytes}` : ''));
}
