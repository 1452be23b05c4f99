// Settings: the alert rules and notification channels (with a test per channel) and this
// browser's own preferences (on the Tollamere PC kept through "/api/prefs", elsewhere in the
// browser). The report schedule has one home, the Reports page; this page only points there.
// Without the edit right the settings are shown as text only.

import { el, fill, editing, changed, saved } from '../dom.js';

let S = null;
const SEVS = ['info', 'warning', 'alarm'];
const TESTABLE = ['windows', 'email', 'ntfy', 'webhook'];
const LABELS = {
  offline: 'Sensor offline', gateway: 'Gateway offline', limits: 'Temperature limits', humidity: 'Humidity limits',
  gas: 'Gas setpoints', exposure: 'Gas exposure (TWA/STEL)', corrosion: 'Corrosion class / level',
  weak_signal: 'Weak signal', packet_loss: 'Packet loss', battery: 'Low battery', fault: 'Sensor fault',
  calibration: 'Calibration due', delay_min: 'Delay before raising (min)', deadband_f: 'Dead band (°F)',
  on: 'On', sev: 'Severity', after_min: 'After (min)', rssi: 'RSSI below (dBm)', pct: 'Success below (%)',
  volts: 'Below (V)', overdue_sev: 'Overdue severity', days_before: 'Days before',
  min_sev: 'Lowest severity', repeat_min: 'Repeat every (min, 0: never)', on_clear: 'Notify when cleared',
  site: 'Site name', screen: 'On screen', sound: 'Sound', windows: 'Desktop pop-up', email: 'E-mail',
  ntfy: 'ntfy push', webhook: 'Webhook', host: 'SMTP server', port: 'Port', security: 'Security',
  user: 'User', password: 'Password', from: 'From', to: 'To (comma-separated)', server: 'Server',
  topic: 'Topic', token: 'Token', url: 'URL',
};
const label = (k) => LABELS[k] || k.replace(/_/g, ' ');

export default {
  id: 'settings',
  title: 'Settings',
  mount(root, ctx) {
    S = { root, cfgKey: '' };
    S.alerts = el('div', { id: 'alert-settings' });
    S.page = el('div', { id: 'page-prefs' });
    S.unit = el('p');
    S.access = el('p');
    root.append(
      el('div', { class: 'panel' }, el('h2', null, 'Site'), S.unit, S.access),
      S.alerts,
      el('div', { class: 'panel' }, el('h2', null, 'This page'), S.page));
    drawPrefs(ctx);
  },
  async refresh(ctx) {
    const s = S;
    const f = ctx.fmt;
    fill(s.unit, `Temperatures are shown in ${f.isFahrenheit() ? 'degrees Fahrenheit (°F)' : 'degrees Celsius (°C)'}, as the site setting "fahrenheit" in settings.ini says; limits are kept in °F and converted for display.`);
    const r = ctx.rights;
    fill(s.access, r.local ? 'This is the Tollamere PC: every change is allowed here.' :
      r.edit ? 'Unlocked with the admin PIN: changes are allowed from this page.' : ctx.viewOnlyText());
    const reply = await ctx.api.get('/api/alerts/config');
    if (s !== S) return;
    const key = JSON.stringify([reply.cfg, ctx.canEdit()]);
    if (key === s.cfgKey || (s.cfgKey && editing(s.alerts))) return;
    s.cfgKey = key;
    drawAlerts(ctx, reply);
  },
  unsaved() { return S && changed(S.alerts) ? 'the alert settings' : ''; },
  unmount() { S = null; },
};

// ---- alert settings -------------------------------------------------------------------------

function field(path, key, v, edit) {
  const id = 'cfg-' + path.join('-');
  let ctl;
  if (!edit) ctl = el('span', { id }, typeof v === 'boolean' ? (v ? 'yes' : 'no') : (v === '' ? '–' : String(v)));
  else if (typeof v === 'boolean') ctl = el('input', { id, type: 'checkbox', checked: v, dataset: { path: path.join('.'), type: 'bool' } });
  else if (typeof v === 'number') ctl = el('input', { id, type: 'number', step: 'any', value: String(v), dataset: { path: path.join('.'), type: 'num' } });
  else if (key === 'sev' || key === 'min_sev' || key === 'overdue_sev') ctl = el('select', { id, dataset: { path: path.join('.'), type: 'text' } }, SEVS.map((x) => el('option', { value: x, selected: x === v }, x)));
  else if (key === 'security') ctl = el('select', { id, dataset: { path: path.join('.'), type: 'text' } }, ['starttls', 'ssl', 'none'].map((x) => el('option', { value: x, selected: x === v }, x)));
  else ctl = el('input', { id, type: key === 'password' || key === 'token' ? 'password' : 'text', value: v ?? '', autocomplete: 'off', dataset: { path: path.join('.'), type: 'text' } });
  return [el('label', { for: id }, label(key)), ctl];
}

function group(title, obj, path, edit, extra) {
  const rows = [];
  for (const [k, v] of Object.entries(obj || {})) {
    if (v !== null && typeof v === 'object') continue;
    rows.push(...field([...path, k], k, v, edit));
  }
  return el('fieldset', { class: 'panel' }, el('legend', null, title), el('div', { class: 'form' }, rows), extra || null);
}

function drawAlerts(ctx, reply) {
  const cfg = reply.cfg || {};
  const edit = ctx.canEdit() && reply.edit !== false;
  const rules = cfg.rules || {}, notify = cfg.notify || {};
  const ruleBoxes = [group('General', Object.fromEntries(Object.entries(rules).filter(([, v]) => typeof v !== 'object')), ['rules'], edit)];
  for (const [k, v] of Object.entries(rules)) if (v && typeof v === 'object' && !Array.isArray(v)) ruleBoxes.push(group(label(k), v, ['rules', k], edit));
  const chanBoxes = [group('All channels', Object.fromEntries(Object.entries(notify).filter(([, v]) => typeof v !== 'object')), ['notify'], edit)];
  for (const [k, v] of Object.entries(notify)) {
    if (!v || typeof v !== 'object' || Array.isArray(v)) continue;
    const test = edit && TESTABLE.includes(k) ? el('div', { class: 'buttons' },
      el('button', { type: 'button', class: 'test-ch', dataset: { ch: k }, on: { click: () => testChannel(ctx, k) } }, `Send a test (${label(k)})`)) : null;
    // A channel that cannot work on this PC says why (its test button answers the same).
    const why = reply.unavailable && reply.unavailable[k];
    const state = why ? el('p', { class: 'muted', id: `ch-unavailable-${k}` }, `Not available on this PC: ${why}.`) : null;
    chanBoxes.push(group(label(k), v, ['notify', k], edit, el('div', null, state, test)));
  }
  const custom = Array.isArray(cfg.custom) ? cfg.custom : [];
  const form = el('form', { id: 'alerts-form', on: { submit: (ev) => { ev.preventDefault(); save(ctx); } } },
    el('div', { class: 'panel' }, el('h2', null, 'Alert rules'), el('div', { class: 'cols' }, ruleBoxes),
      custom.length ? el('p', { class: 'muted' }, `${custom.length} custom rule${custom.length === 1 ? '' : 's'} kept as they are.`) : null),
    el('div', { class: 'panel' }, el('h2', null, 'Notification channels'), el('div', { class: 'cols' }, chanBoxes)),
    el('div', { class: 'panel', id: 'schedule-pointer' }, el('h2', null, 'Scheduled reports'),
      el('p', null, 'The daily, weekly and monthly PDF reports and their folder are set on the ', el('a', { href: '#/reports' }, 'Reports page'), '.')),
    edit ? el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary', id: 'alerts-save' }, 'Save alert settings')) :
      el('p', { class: 'view-only-note' }, ctx.viewOnlyText('change the alert settings')));
  fill(S.alerts, form);
}

function collect() {
  const out = {};
  for (const ctl of S.alerts.querySelectorAll('[data-path]')) {
    const path = ctl.dataset.path.split('.');
    let o = out;
    for (const p of path.slice(0, -1)) o = o[p] = o[p] || {};
    const k = path[path.length - 1];
    const t = ctl.dataset.type;
    o[k] = t === 'bool' ? ctl.checked : t === 'num' ? (ctl.value.trim() === '' ? '' : Number(ctl.value)) : ctl.value;
  }
  return out;
}

async function save(ctx) {
  if (!(await ctx.unlock())) return;
  try {
    await ctx.api.post('/api/alerts/config', collect());
    saved(S.alerts);
    ctx.toast('Alert settings saved.', 'ok');
    S.cfgKey = '';
    if (document.activeElement) document.activeElement.blur();
    await ctx.refresh();
  } catch { /* shown */ }
}

async function testChannel(ctx, ch) {
  if (!(await ctx.unlock())) return;
  try {
    await ctx.api.post('/api/alerts/test', { ch, cfg: collect() }, { timeoutMs: 60000 });
    ctx.toast(`Test sent on ${label(ch)}.`, 'ok');
  } catch { /* the reason is on screen */ }
}

// ---- this page's preferences ----------------------------------------------------------------

function drawPrefs(ctx) {
  const p = ctx.prefs;
  const layout = el('select', { id: 'pref-layout', on: { change: () => p.set('tmLayout', layout.value) } },
    [['tiles', 'Tiles'], ['rows', 'Rows']].map(([v, t]) => el('option', { value: v, selected: p.get('tmLayout', 'tiles') === v }, t)));
  const win = el('select', { id: 'pref-win', on: { change: () => p.set('tmWin', win.value) } },
    [[21600, '6 h'], [86400, '24 h'], [259200, '3 d'], [604800, '7 d'], [2592000, '30 d'], [7776000, '90 d'], [34128000, '13 months']]
      .map(([v, t]) => el('option', { value: String(v), selected: String(p.get('tmWin', '86400')) === String(v) }, t)));
  const who = el('input', { id: 'pref-who', value: p.get('tmWho', ''), maxlength: 60, on: { change: () => p.set('tmWho', who.value.trim()) } });
  fill(S.page, el('div', { class: 'form' },
    el('label', { for: 'pref-layout' }, 'Overview layout'), layout,
    el('label', { for: 'pref-win' }, 'Chart window'), win,
    el('label', { for: 'pref-who' }, 'Acknowledge as'), who),
  el('p', { class: 'muted' }, p.where === 'pc' ? 'Kept on the Tollamere PC for the browsers of this PC.' :
    'Kept in this browser on this computer; other computers keep their own.'));
}
