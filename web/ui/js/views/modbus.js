// Modbus: the read-only Modbus TCP server that PLCs poll. Its state and counters, the PLCs that
// have connected, its settings (on/off, port, unit id, allow list), the sensors' slots with
// their register ranges, and the register map as a CSV download. Without the edit right the
// settings are shown as text only.

import { el, fill, setText, editing, changed, saved } from '../dom.js';

let S = null;

const KIND = {
  temp: 'Temperature', corr_q: 'Patinor-Q', corr_er: 'Patinor-ER', corr_node: 'Patinor Wireless VM-GJ4',
  gas: 'Fumarel',
};
// The state register's values (0–5), shown in the words and shapes of every other view; the
// register's own number is kept in the cell's tooltip for whoever programs the PLC.
const STATE_ST = ['ok', 'warn', 'hi', 'lo', 'off', 'off'];
const NO_DATA = 5;
const MAX_SLOTS = 250;

export default {
  id: 'modbus',
  title: 'Modbus',
  mount(root) {
    S = { root, formKey: '' };
    S.status = el('p', { id: 'mb-status' });
    S.error = el('p', { id: 'mb-error', class: 'error', hidden: true });
    S.counts = el('p', { id: 'mb-counts', class: 'muted' });
    S.ips = el('p', { id: 'mb-ips', class: 'muted' });
    S.form = el('div', { id: 'mb-settings' });
    S.clients = el('div', { id: 'mb-clients', class: 'table-wrap' });
    S.slots = el('div', { id: 'mb-slots', class: 'table-wrap' });
    S.unslottedNote = el('p', { id: 'mb-unslotted-note', hidden: true });
    S.unslotted = el('div', { id: 'mb-unslotted' });
    S.chooseKey = '';
    root.append(
      el('div', { class: 'panel' }, el('h2', null, 'Modbus TCP server'), S.status, S.error, S.counts, S.ips,
        el('p', null, el('a', { id: 'mb-map', href: '/api/modbus/map.csv', download: 'Tollamere_Modbus_Map.csv' },
          'Download the register map (CSV)'))),
      el('div', { class: 'panel' }, el('h2', null, 'Settings'), S.form),
      el('div', { class: 'panel' }, el('h2', null, 'PLCs'), S.clients),
      el('div', { class: 'panel' }, el('h2', null, 'Sensor slots'), S.unslottedNote, S.unslotted, S.slots));
  },
  async refresh(ctx) {
    const s = S;
    const r = await ctx.api.get('/api/modbus');
    if (s !== S) return;
    const cfg = r.cfg || {};
    setText(s.status, r.running ? `Running: PLCs read this PC on port ${cfg.port}` +
      (cfg.unit_id ? `, unit id ${cfg.unit_id}.` : ' (any unit id).') :
      cfg.enabled ? 'Not running.' : 'Switched off.');
    s.error.hidden = !r.error;
    setText(s.error, r.error || '');
    setText(s.counts, `Heartbeat ${r.beat} · ${r.requests} requests answered · ${r.errors} refused or in error · ` +
      `${(r.sensors || []).length} of ${MAX_SLOTS} slots given` +
      ((r.unslotted || []).length ? ` · ${r.unslotted.length} ${r.unslotted.length === 1 ? 'sensor' : 'sensors'} without a slot` : ''));
    setText(s.ips, (r.ips || []).length ? `This PC's addresses: ${r.ips.join(', ')}` : '');
    drawForm(ctx, r);
    drawClients(r.clients || []);
    drawUnslotted(ctx, r);
    drawSlots(r, ctx.fmt);
  },
  unsaved() { return S && changed(S.form) ? 'the Modbus settings' : ''; },
  unmount() { S = null; },
};

function drawForm(ctx, r) {
  const cfg = r.cfg || {};
  const edit = ctx.canEdit() && r.local !== false;
  const key = JSON.stringify([cfg.enabled, cfg.port, cfg.unit_id, cfg.allow, edit]);
  if (key === S.formKey || (S.formKey && editing(S.form))) return;
  S.formKey = key;
  if (!edit) {
    fill(S.form, el('div', { class: 'form' },
      el('span', null, 'Server'), el('span', { id: 'mb-enabled' }, cfg.enabled ? 'on' : 'off'),
      el('span', null, 'Port'), el('span', { id: 'mb-port' }, String(cfg.port)),
      el('span', null, 'Unit id'), el('span', { id: 'mb-unit' }, cfg.unit_id ? String(cfg.unit_id) : '0 (any)'),
      el('span', null, 'Allowed PLCs'), el('span', { id: 'mb-allow' }, cfg.allow || 'any address')),
    el('p', { class: 'view-only-note' }, ctx.viewOnlyText('change Modbus settings')));
    return;
  }
  const enabled = el('input', { id: 'mb-enabled', type: 'checkbox', checked: !!cfg.enabled });
  const port = el('input', { id: 'mb-port', type: 'number', min: 1, max: 65535, step: 1, value: String(cfg.port) });
  const unit = el('input', { id: 'mb-unit', type: 'number', min: 0, max: 255, step: 1, value: String(cfg.unit_id) });
  const allow = el('input', { id: 'mb-allow', type: 'text', value: cfg.allow || '', placeholder: 'e.g. 192.168.1.20, 192.168.1.21', autocomplete: 'off' });
  const form = el('form', { id: 'mb-form', on: { submit: async (ev) => {
    ev.preventDefault();
    if (!(await ctx.unlock())) return;
    const body = { cfg: { enabled: enabled.checked, port: port.value.trim(), unit_id: unit.value.trim(), allow: allow.value } };
    try {
      const res = await ctx.api.post('/api/modbus/config', body);
      saved(S.form);
      ctx.toast(res.running ? 'Modbus settings saved; the server is running.' :
        res.error ? 'Modbus settings saved; the server could not start.' : 'Modbus settings saved; the server is off.',
      res.error ? 'error' : 'ok');
      S.formKey = '';
      if (document.activeElement) document.activeElement.blur();
      await ctx.refresh();
    } catch { /* the reason is on screen */ }
  } } },
  el('div', { class: 'form' },
    el('label', { for: 'mb-enabled' }, 'Server on'), enabled,
    el('label', { for: 'mb-port' }, 'Port'), port,
    el('label', { for: 'mb-unit' }, 'Unit id (0: any)'), unit,
    el('label', { for: 'mb-allow' }, 'Allowed PLCs'), allow),
  el('p', { class: 'muted' }, 'Port 502 is the Modbus standard; on Linux it needs administrator rights, so a port above 1024 is simpler. Leave the allowed PLCs blank to let any address read.'),
  el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary', id: 'mb-save' }, 'Save Modbus settings')));
  fill(S.form, form);
}

function ago(sec) {
  if (sec === null || sec === undefined) return '–';
  if (sec < 90) return `${sec} s ago`;
  if (sec < 5400) return `${Math.round(sec / 60)} min ago`;
  return `${Math.round(sec / 3600)} h ago`;
}

function drawClients(list) {
  if (!list.length) { fill(S.clients, el('p', { class: 'muted' }, 'No PLC has connected since the program started.')); return; }
  fill(S.clients, el('table', { id: 'mb-client-table' },
    el('thead', null, el('tr', null, ['PLC address', 'Connected', 'Requests', 'Last request'].map((t) => el('th', null, t)))),
    el('tbody', null, list.map((c) => el('tr', null,
      el('td', null, c.ip), el('td', null, c.connected ? 'yes' : 'no'), el('td', null, String(c.n)), el('td', null, ago(c.ago)))))));
}

function drawSlots(r, f) {
  const list = r.sensors || [];
  const regs = r.regs || [];
  if (!list.length) { fill(S.slots, el('p', { class: 'muted' }, 'No sensor has a slot yet: each sensor gets one when it first reports.')); return; }
  const rows = list.map((x) => {
    const st = regs[x.base + 2];
    const known = Number.isInteger(st) && st >= 0 && st < STATE_ST.length && regs.length > x.base;
    const word = st === NO_DATA ? 'No data yet' : `${f.stateShape(STATE_ST[st])} ${f.stateWord(STATE_ST[st])}`;
    return el('tr', { dataset: { n: x.name } },
      el('td', { 'data-h': 'Slot' }, String(x.slot)),
      el('td', { 'data-h': 'Sensor' }, el('a', { href: '#/sensor/' + encodeURIComponent(x.name) }, x.name)),
      el('td', { 'data-h': 'Type' }, KIND[x.kind] || (x.kind ? x.kind : '–')),
      el('td', { 'data-h': 'Registers (4xxxx)' }, `${40001 + x.base} – ${40001 + x.base + (r.block || 20) - 1}`),
      el('td', { 'data-h': 'Addresses (0-based)' }, `${x.base} – ${x.base + (r.block || 20) - 1}`),
      el('td', { 'data-h': 'State' }, known
        ? el('span', { class: `state st-${STATE_ST[st]}`, title: `Register ${40001 + x.base + 2} (address ${x.base + 2}) holds ${st}` }, word) : '–'));
  });
  // On a phone each slot is a card, so its state is in sight without scrolling the table.
  fill(S.slots, el('table', { id: 'mb-slot-table', class: 'cards-narrow compact-cards' },
    el('thead', null, el('tr', null, ['Slot', 'Sensor', 'Type', 'Registers (4xxxx)', 'Addresses (0-based)', 'State'].map((t) => el('th', null, t)))),
    el('tbody', null, rows)));
}

// More sensors than slots: a slot stays with the sensor that got it first, so the page says
// which sensors are left out of the register map and lets the user hand a slot to one of them
// (the whole slot map is sent with the one change; its holder loses the slot).
function drawUnslotted(ctx, r) {
  const left = r.unslotted || [];
  const list = r.sensors || [];
  const cfg = r.cfg || {};
  const edit = ctx.canEdit() && r.local !== false;
  S.unslottedNote.hidden = !left.length;
  const full = list.length >= MAX_SLOTS;
  setText(S.unslottedNote, !left.length ? '' : full
    ? `${left.length} ${left.length === 1 ? 'sensor has' : 'sensors have'} no slot: all ${MAX_SLOTS} slots are given, and a slot stays with the sensor that first got it, so ${left.length === 1 ? 'this sensor is' : 'these sensors are'} not in the register map and a PLC cannot read ${left.length === 1 ? 'it' : 'them'}. Choose below which sensors hold a slot.`
    : `${left.length} ${left.length === 1 ? 'sensor has' : 'sensors have'} no slot yet: each gets the lowest free slot within a second.`);
  const key = JSON.stringify([left, list.map((x) => [x.name, x.slot]), edit]);
  if (key === S.chooseKey || S.unslotted.contains(document.activeElement)) return;
  S.chooseKey = key;
  if (!left.length) { fill(S.unslotted); return; }
  const names = el('details', { id: 'mb-unslotted-list' },
    el('summary', null, `The ${left.length} ${left.length === 1 ? 'sensor' : 'sensors'} without a slot`),
    el('p', { class: 'name-list' }, left.map((n, i) => [i ? ', ' : '', el('a', { href: '#/sensor/' + encodeURIComponent(n) }, n)])));
  if (!full) { fill(S.unslotted, names); return; }
  if (!edit) {
    fill(S.unslotted, names, el('p', { class: 'view-only-note' }, ctx.viewOnlyText('choose which sensors have a slot')));
    return;
  }
  const who = el('select', { id: 'mb-choose-sensor' }, left.map((n) => el('option', { value: n }, n)));
  const bySlot = [...list].sort((a, b) => a.slot - b.slot);
  const slot = el('select', { id: 'mb-choose-slot' }, bySlot.map((x) => el('option', { value: String(x.slot) }, `${x.slot} – now ${x.name}`)));
  const form = el('form', { id: 'mb-choose', on: { submit: async (ev) => {
    ev.preventDefault();
    if (!(await ctx.unlock())) return;
    const n = who.value, k = Number(slot.value);
    const old = list.find((x) => x.slot === k);
    const slots = {};
    for (const x of list) if (x.slot !== k) slots[x.name] = x.slot;
    slots[n] = k;
    const body = { cfg: { enabled: !!cfg.enabled, port: cfg.port, unit_id: cfg.unit_id, allow: cfg.allow || '', slots } };
    try {
      await ctx.api.post('/api/modbus/config', body);
      ctx.toast(`Slot ${k} is now ${n}'s${old ? `; ${old.name} has no slot` : ''}.`, 'ok');
      S.chooseKey = '';
      if (document.activeElement) document.activeElement.blur();
      await ctx.refresh();
    } catch { /* the reason is on screen */ }
  } } },
  el('p', { class: 'muted' }, 'To give a sensor a slot, choose it and the slot it takes over. The sensor that holds that slot now loses it, and the PLC reads the new sensor at those registers.'),
  el('div', { class: 'form' },
    el('label', { for: 'mb-choose-sensor' }, 'Sensor without a slot'), who,
    el('label', { for: 'mb-choose-slot' }, 'Slot it takes'), slot),
  el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary', id: 'mb-choose-save' }, 'Give it this slot')));
  fill(S.unslotted, names, form);
}
