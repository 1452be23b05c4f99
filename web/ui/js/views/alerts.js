// Alerts: the active alerts and the alert log, with acknowledgement of one alert or all of them
// under a name (kept in this browser's preferences). Anyone who can see the dashboard may
// acknowledge. On a narrow screen each alert is a card, so its button and figures stay in view.

import { el, fill, setText } from '../dom.js';

let S = null;
const SEV_SHAPE = { alarm: '▲', warning: '◆', info: '●' };
const SEV_ST = { alarm: 'hi', warning: 'warn', info: 'ok' };

export default {
  id: 'alerts',
  title: 'Alerts',
  mount(root, ctx) {
    S = { root, days: Number(ctx.prefs.get('tmAlertDays', '30')) || 30 };
    S.who = el('input', { id: 'ack-who', maxlength: 60, placeholder: 'Your name', value: ctx.prefs.get('tmWho', ''), 'aria-label': 'Acknowledge as',
      on: { change: () => ctx.prefs.set('tmWho', S.who.value.trim()) } });
    S.note = el('input', { id: 'ack-note', maxlength: 200, placeholder: 'Note (optional)', 'aria-label': 'Note' });
    S.ackAll = el('button', { type: 'button', id: 'ack-all', on: { click: () => ack(ctx, 'all') } }, 'Acknowledge all');
    S.active = el('div', { id: 'active-alerts' });
    S.sev = el('select', { 'aria-label': 'Severity', on: { change: () => ctx.refresh() } },
      el('option', { value: '' }, 'All severities'), ['alarm', 'warning', 'info'].map((s) => el('option', { value: s }, ctx.fmt.sevWord(s))));
    S.span = el('select', { 'aria-label': 'Period', on: { change: () => { S.days = Number(S.span.value); ctx.prefs.set('tmAlertDays', S.span.value); ctx.refresh(); } } },
      [[1, 'Last day'], [7, 'Last 7 days'], [30, 'Last 30 days'], [90, 'Last 90 days'], [365, 'Last year']].map(([d, t]) => el('option', { value: String(d), selected: d === S.days }, t)));
    S.filter = el('input', { type: 'search', placeholder: 'Sensor name', 'aria-label': 'Sensor', on: { change: () => ctx.refresh() } });
    S.log = el('div', { id: 'alert-log' });
    S.sent = el('div', { id: 'send-log' });
    root.append(
      el('div', { class: 'panel' }, el('h2', null, 'Active alerts'),
        el('div', { class: 'toolbar' }, el('label', { for: 'ack-who' }, 'Acknowledge as'), S.who, S.note, S.ackAll),
        S.active),
      el('div', { class: 'panel' }, el('h2', null, 'Alert log'), el('div', { class: 'toolbar' }, S.span, S.sev, S.filter), S.log),
      el('div', { class: 'panel' }, el('h2', null, 'Notifications sent'), S.sent));
  },
  async refresh(ctx) {
    const s = S;
    const now = (ctx.summary && ctx.summary.now) || Date.now() / 1000;
    const reply = await ctx.api.get('/api/alerts', { t0: Math.floor(now - s.days * 86400), sev: s.sev.value, sensor: s.filter.value.trim() });
    if (s !== S) return;
    drawActive(ctx, reply.active || []);
    drawLog(ctx, reply.log || []);
    drawSent(ctx, reply.sendlog || []);
  },
  unmount() { S = null; },
};

function sevCell(ctx, sev) {
  return el('span', { class: `state st-${SEV_ST[sev] || 'off'}` }, `${SEV_SHAPE[sev] || '■'} ${ctx.fmt.sevWord(sev)}`);
}

// The sensor's kind (an ER probe's alert value is a rate, a crystal's a class).
let kinds = { of: null, map: new Map() };
function kindOf(ctx, n) {
  const s = ctx.summary;
  if (kinds.of !== s) kinds = { of: s, map: new Map(((s && s.rows) || []).map((r) => [r.n, r.k])) };
  return kinds.map.get(n);
}

function sensorLink(n) {
  return n ? el('a', { href: '#/sensor/' + encodeURIComponent(n) }, n) : '–';
}

function drawActive(ctx, list) {
  const f = ctx.fmt;
  const open = list.filter((a) => !a.ack);
  S.ackAll.disabled = !open.length;
  if (!list.length) { fill(S.active, el('p', { class: 'muted' }, 'No active alerts.')); return; }
  fill(S.active, el('div', { class: 'table-wrap' }, el('table', { class: 'cards-narrow' },
    el('thead', null, el('tr', null, ['Severity', 'Sensor', 'Alert', 'Value', 'Since', ''].map((h) => el('th', null, h)))),
    el('tbody', null, list.map((a) => el('tr', { dataset: { id: String(a.id) } },
      el('td', { 'data-h': 'Severity' }, sevCell(ctx, a.sev)),
      el('td', { 'data-h': 'Sensor' }, sensorLink(a.sensor)),
      el('td', { 'data-h': 'Alert' }, el('b', null, a.title || a.cond || ''), a.detail ? el('div', { class: 'muted' }, String(a.detail)) : null),
      el('td', { class: 'num', 'data-h': 'Value' }, f.alertValue(a, kindOf(ctx, a.sensor))),
      el('td', { 'data-h': 'Since' }, `${f.dateTime(a.since)} (${f.age(((ctx.summary && ctx.summary.now) || Date.now() / 1000) - a.since)})`),
      el('td', null, a.ack ? el('span', { class: 'muted' }, `✓ acknowledged ${f.dateTime(a.ack)}`) :
        el('button', { type: 'button', class: 'ack-one', on: { click: () => ack(ctx, [a.id]) } }, 'Acknowledge'))))))));
}

function drawLog(ctx, rows) {
  const f = ctx.fmt;
  if (!rows.length) { fill(S.log, el('p', { class: 'muted' }, 'Nothing logged in this period.')); return; }
  const shown = rows.slice(0, 500);
  fill(S.log, el('div', { class: 'table-wrap' }, el('table', { class: 'cards-narrow' },
    el('thead', null, el('tr', null, ['Severity', 'Sensor', 'Alert', 'Value', 'Start', 'End', 'Acknowledged'].map((h) => el('th', null, h)))),
    el('tbody', null, shown.map((a) => el('tr', { dataset: { id: String(a.id) } },
      el('td', { 'data-h': 'Severity' }, sevCell(ctx, a.sev)),
      el('td', { 'data-h': 'Sensor' }, sensorLink(a.sensor)),
      el('td', { 'data-h': 'Alert' }, String(a.title || a.cond || ''), a.detail ? el('div', { class: 'muted' }, String(a.detail)) : null),
      el('td', { class: 'num', 'data-h': 'Value' }, f.alertValue(a, kindOf(ctx, a.sensor))),
      el('td', { 'data-h': 'Start' }, f.dateTime(a.start)),
      // `active` is when the alert was raised; only an empty `end` means it is still open.
      el('td', { 'data-h': 'End' }, typeof a.end === 'number' && a.end ? f.dateTime(a.end) : el('b', null, 'active')),
      el('td', { class: 'ack-cell', 'data-h': 'Acknowledged' }, a.ack ? `✓ ${f.dateTime(a.ack)} by ${a.ack_by || '?'}${a.ack_note ? ' – ' + a.ack_note : ''}` : '–')))))),
  rows.length > shown.length ? el('p', { class: 'muted' }, `${shown.length} of ${rows.length} rows shown; narrow the period or the sensor.`) : null);
}

function drawSent(ctx, list) {
  if (!list.length) { fill(S.sent, el('p', { class: 'muted' }, 'No notifications sent yet.')); return; }
  fill(S.sent, el('div', { class: 'table-wrap' }, el('table', null,
    el('tbody', null, list.slice().reverse().map((d) => el('tr', null,
      el('td', null, ctx.fmt.dateTime(d.t, true)),
      el('td', null, String(d.ch || '')),
      el('td', null, String(d.what || '')),
      el('td', null, d.ok ? '✓ delivered' : `✗ failed${d.err ? ': ' + d.err : ''}`),
      el('td', null, String(d.title || ''))))))));
}

async function ack(ctx, ids) {
  const who = S.who.value.trim();
  if (who) ctx.prefs.set('tmWho', who);
  try {
    const r = await ctx.api.post('/api/alerts/ack', { ids, who, note: S.note.value.trim() });
    ctx.toast(`${r.n} alert${r.n === 1 ? '' : 's'} acknowledged.`, 'ok');
    S.note.value = '';
    await ctx.refresh();
  } catch { /* shown */ }
}
