// Sensor detail: the trend chart (reference lines, outage gaps, zoom, window picker from hours
// to 13 months), statistics, gas exposure, and the sensor's metadata and calibration records,
// editable with the edit right.

import { el, fill, setText, clear, editing, changed, saved } from '../dom.js';
import { trendChart, referenceLines, byKeyRank } from '../chart.js';

const HOUR = 3600, DAY = 86400;
const WINDOWS = [
  ['6 h', 6 * HOUR], ['24 h', DAY], ['3 d', 3 * DAY], ['7 d', 7 * DAY], ['30 d', 30 * DAY],
  ['90 d', 90 * DAY], ['13 months', 395 * DAY],
];
const REC_FIELDS = [
  ['maker', 'Maker'], ['model', 'Model'], ['serial', 'Serial number'], ['asset', 'Asset tag'],
  ['area', 'Area'], ['function', 'Function'], ['range', 'Range'], ['accuracy', 'Accuracy'],
  ['installed', 'Installed', 'date'], ['installed_by', 'Installed by'], ['connected', 'Connected', 'date'],
  ['cal_req', 'Calibration required', 'yesno'], ['cal_months', 'Calibration interval (months)', 'number'],
  ['last_cal', 'Last calibration', 'date'], ['cal_by', 'Calibrated by'], ['cert', 'Certificate'],
  ['cal_due_manual', 'Due date (typed)', 'date'], ['notes', 'Notes', 'area'],
];
const GAS_KEYS = ['h2s', 'cl2', 'nh3', 'co', 'o2', 'lel', 'clo2'];
// What the two counts of the statistics panel count, in the user's words. The program takes the
// statistics of windows longer than 45 days from its hourly summaries, which hold whole hours.
const BY_HOUR_FROM_S = 45 * DAY;
const REPORTS_TIP = 'Reports: the messages the sensor sent in this window.';
const READINGS_TIP = 'Readings: how many of those messages carry each value (a message may lack one).';
const HOURLY_NOTE = 'Over more than 45 days they are counted by whole hours, so the first hour may add a few readings from just before the window starts.';

let S = null;  // the view's state while mounted

function num(x) { return typeof x === 'number' && Number.isFinite(x) ? x : null; }

export default {
  id: 'sensor',
  title: 'Sensor',
  nav: false,
  mount(root, ctx) {
    const name = ctx.arg;
    S = { name, root, win: Number(ctx.prefs.get('tmWin', DAY)) || DAY, chart: null, trendAt: 0,
      trendWin: 0, row: null, entry: null, editKey: '' };
    S.head = el('div', { class: 'sensor-head' });
    S.winBox = el('div', { class: 'windows', role: 'group', 'aria-label': 'Time window' },
      WINDOWS.map(([label, s]) => el('button', { type: 'button', dataset: { s: String(s) },
        class: s === S.win ? 'active' : null,
        on: { click: () => { S.win = s; ctx.prefs.set('tmWin', String(s)); markWin(); S.trendAt = 0; ctx.refresh(); } } }, label)),
      el('button', { type: 'button', title: 'Back to the whole window', on: { click: () => resetZoom() } }, 'Reset zoom'));
    S.chartBox = el('div', { class: 'chart', id: 'trend-chart' });
    S.chartNote = el('p', { class: 'muted' }, 'Drag across the chart to zoom; double-click to zoom out. Shaded, hatched spans: no reports (outage).');
    S.stats = el('div');
    S.exposure = el('div');
    S.meta = el('div');
    S.cal = el('div');
    root.append(
      el('p', null, el('a', { href: '#/overview' }, '← Overview')),
      S.head,
      el('div', { class: 'panel' }, el('h2', null, 'Trend'), S.winBox, S.chartBox, S.chartNote),
      el('div', { class: 'cols' },
        el('div', { class: 'panel' }, el('h2', null, 'Statistics'), S.stats),
        el('div', { class: 'panel', id: 'exposure-panel', hidden: true }, el('h2', null, 'Gas exposure'), S.exposure)),
      el('div', { class: 'cols' },
        el('div', { class: 'panel', id: 'meta-panel' }, el('h2', null, 'Label, location and limits'), S.meta),
        el('div', { class: 'panel', id: 'record-panel' }, el('h2', null, 'Equipment and calibration record'), S.cal)));
    S.resize = () => { if (S.chart) S.chart.setSize({ width: chartWidth(), height: S.chart.height }); };
    window.addEventListener('resize', S.resize);
    if (!name) fill(S.head, el('p', null, 'No sensor chosen.'));
  },
  async refresh(ctx) {
    if (!S || !S.name) return;
    const s = S;
    const row = await ctx.api.get('/api/sensor', { n: s.name });
    if (s !== S) return;
    s.row = row && row.n ? row : (ctx.summary && (ctx.summary.rows || []).find((r) => r.n === s.name)) || null;
    drawHead(ctx);
    drawStats(ctx);
    drawExposure(ctx);
    const editKey = JSON.stringify([ctx.canEdit(), s.row && [s.row.lb, s.row.loc, s.row.lim, s.row.rec, (s.row.badges || []).includes('CAL DUE')]]);
    if (editKey !== s.editKey && (!s.editKey || !(editing(s.meta) || editing(s.cal)))) {
      s.editKey = editKey;
      drawMeta(ctx);
      drawRecord(ctx);
    }
    const age = (Date.now() - s.trendAt) / 1000;
    if (s.trendWin !== s.win || age > (s.win <= DAY ? 30 : 300)) await loadTrend(ctx);
    else updateRefs();
  },
  unsaved() {
    if (!S) return '';
    return [changed(S.meta) && 'the label, location and limits', changed(S.cal) && 'the equipment record'].filter(Boolean).join(' and ');
  },
  unmount() {
    if (S) {
      window.removeEventListener('resize', S.resize);
      if (S.chart) S.chart.destroy();
    }
    S = null;
  },
};

function markWin() {
  for (const b of S.winBox.querySelectorAll('button[data-s]')) b.classList.toggle('active', Number(b.dataset.s) === S.win);
}

function chartWidth() { return Math.max(280, S.chartBox.clientWidth || S.root.clientWidth - 30); }

function resetZoom() {
  if (S && S.chart && S.range) S.chart.setScale('x', { min: S.range[0], max: S.range[1] });
}

async function loadTrend(ctx) {
  const s = S;
  const t0m = performance.now();
  const now = (ctx.summary && ctx.summary.now) || Date.now() / 1000;
  const win = s.win;
  const reply = await ctx.api.get('/api/trend', { n: s.name, t0: Math.floor(now - win), t1: Math.ceil(now) });
  if (s !== S) return;
  s.trendAt = Date.now();
  s.trendWin = win;
  const entry = (reply.series || [])[0];
  s.entry = entry;
  s.range = [reply.t0, reply.t1];
  if (s.chart) { s.chart.destroy(); s.chart = null; }
  clear(s.chartBox);
  if (!entry || !Object.values(entry.pts || {}).some((p) => p.length)) {
    s.chartBox.append(el('p', { class: 'muted' }, 'No readings in this window.'));
  } else {
    s.chartState = { refs: [] };
    s.chart = trendChart(s.chartBox, entry, s.range, chartWidth(), s.chartState);
    s.refsKey = '';
    updateRefs();
  }
  performance.measure('trend-drawn', { start: t0m, end: performance.now(), detail: { win } });
  drawStats(ctx);
}

// The limit lines follow the limits in force now (the sensor's row, read every round), so a
// limit saved here or elsewhere moves its line without the trend being fetched again.
function updateRefs() {
  const s = S;
  if (!s.chart || !s.entry) return;
  const src = s.row && (s.row.plim || s.row.hlim || s.row.gases) ? s.row : s.entry;
  const refs = referenceLines(src, s.chart.tmKeys);
  const key = JSON.stringify(refs);
  if (key === s.refsKey) return;
  s.refsKey = key;
  s.chartState.refs = refs;
  s.chart.setData(s.chart.data, true);
  if (s.range) s.chart.setScale('x', { min: s.range[0], max: s.range[1] });
  s.chart.root.dataset.refs = refs.map((r) => `${r.label}=${r.y}`).join(';');
}

function drawHead(ctx) {
  const r = S.row, f = ctx.fmt;
  if (!r) {
    fill(S.head, el('h1', null, S.name), el('p', { class: 'muted' }, 'This sensor has no readings in memory.'));
    return;
  }
  const st = r.st || 'ok';
  const cfg = (ctx.summary && ctx.summary.cfg) || {};
  const why = st !== 'ok' && st !== 'off' ? f.stateReason(r, cfg.corr) : '';
  fill(S.head,
    el('h1', null, el('span', { class: `state st-${st}` }, `${f.stateShape(st)} ${f.stateWord(st)}`), ' ', r.lb || r.n),
    el('p', { class: 'muted' }, [r.n, f.kindName(r.k), r.loc].filter(Boolean).join(' · '),
      ` · last seen ${f.age(((ctx.summary && ctx.summary.now) || Date.now() / 1000) - r.ls)} ago`),
    el('div', null, (r.badges || []).map((b) => el('span', { class: 'chip' }, String(b)))),
    why ? el('p', { class: `t-why st-${st}` }, why) : null,
    // "dual" only marks a reading of two probes (shown as two values), no measurement of its own.
    el('p', { class: 'vals' }, Object.entries(r.v || {}).filter(([k, v]) => typeof v === 'number' && k !== 'dual')
      .sort(([a], [b]) => byKeyRank(a, b))
      .map(([k, v]) => el('span', { class: 'val' }, `${f.keyName(k)} `, el('b', null, f.fmt(k, v))))));
}

function kv(pairs) {
  return el('dl', { class: 'kv' }, pairs.filter(Boolean).map(([k, v]) => [el('dt', null, k), el('dd', null, v)]));
}

function drawStats(ctx) {
  const r = S.row, e = S.entry, f = ctx.fmt;
  const parts = [];
  if (r) {
    parts.push(kv([
      ['Uptime (24 h)', `${f.num(r.up)} %`],
      ['Outages (24 h)', `${r.ev ?? '–'}${typeof r.down_min === 'number' ? ` · ${r.down_min} min down` : ''}`],
      ['Report interval', f.interval(r.iv)],
      ['Signal', `${f.stateWord(r.sig) === r.sig ? r.sig : r.sig}${typeof r.rs === 'number' ? ` · ${r.rs} dBm` : ''}${typeof r.sn === 'number' ? ` · SNR ${r.sn} dB` : ''}`],
      ['Packet success', `${f.num(r.pl)} %${typeof r.lost === 'number' ? ` (${r.lost} lost of ${r.rx + r.lost})` : ''}`],
      ['Battery', typeof r.bat === 'number' ? `${r.bat.toFixed(2)} V` : '–'],
    ]));
  }
  if (e) {
    const win = WINDOWS.find(([, s]) => s === S.trendWin);
    parts.push(el('h3', null, `Over ${win ? win[0] : 'the window'}`));
    parts.push(kv([
      [el('span', { title: REPORTS_TIP }, 'Reports'), el('span', { title: REPORTS_TIP }, String(e.reports ?? '–'))],
      ['Uptime', `${f.num(e.uptime, 2)} %`],
      ['Time in alarm', f.age(e.alarm_s || 0)],
      ['Alerts', String(e.alerts ?? 0)],
    ]));
    // One row order in every window: the chart's order of the values.
    const rows = Object.entries(e.stats || {}).filter(([, s]) => s && s.n).sort(([a], [b]) => byKeyRank(a, b));
    if (rows.length) {
      const hourly = S.range && S.range[1] - S.range[0] > BY_HOUR_FROM_S;
      parts.push(el('div', { class: 'table-wrap' }, el('table', null,
        el('thead', null, el('tr', null, ['Value', 'Min', 'Mean', 'Max', 'Readings'].map((h) => el('th', h === 'Readings' ? { title: READINGS_TIP } : null, h)))),
        el('tbody', null, rows.map(([k, s]) => el('tr', null,
          el('td', null, f.keyName(k)), el('td', { class: 'num' }, f.fmt(k, s.min)),
          el('td', { class: 'num' }, f.fmt(k, s.avg)), el('td', { class: 'num' }, f.fmt(k, s.max)),
          el('td', { class: 'num' }, String(s.n))))))));
      parts.push(el('p', { class: 'muted', id: 'stats-counts-note' }, [REPORTS_TIP, READINGS_TIP, hourly ? HOURLY_NOTE : ''].join(' ').trim()));
    }
  }
  fill(S.stats, parts.length ? parts : el('p', { class: 'muted' }, 'No statistics yet.'));
}

function drawExposure(ctx) {
  const r = S.row;
  const panel = S.root.querySelector('#exposure-panel');
  const exp = r && r.exp;
  panel.hidden = !exp || !Object.keys(exp).length;
  if (panel.hidden) return;
  const f = ctx.fmt;
  fill(S.exposure, el('table', null,
    el('thead', null, el('tr', null, ['Gas', 'TWA (8 h)', 'STEL (15 min)', 'Limits TWA / STEL'].map((h) => el('th', null, h)))),
    el('tbody', null, Object.entries(exp).map(([k, x]) => {
      const lim = Array.isArray(x.lim) ? x.lim : [null, null];
      const over = (v, l) => typeof v === 'number' && typeof l === 'number' && v >= l;
      return el('tr', null, el('td', null, f.keyName(k)),
        el('td', { class: 'num' + (over(x.twa, lim[0]) ? ' error' : '') }, `${f.fmt(k, x.twa)}${over(x.twa, lim[0]) ? ' ▲ over' : ''}`),
        el('td', { class: 'num' + (over(x.stel, lim[1]) ? ' error' : '') }, `${f.fmt(k, x.stel)}${over(x.stel, lim[1]) ? ' ▲ over' : ''}`),
        el('td', { class: 'num' }, `${f.fmt(k, lim[0])} / ${f.fmt(k, lim[1])}`));
    }))));
}

// ---- metadata --------------------------------------------------------------------------------

function input(name, value, attrs = {}) {
  return el('input', { name, value: value ?? '', ...attrs });
}

function limitPair(label, name, custom, inForce, toShown) {
  const a = Array.isArray(custom) ? custom : [null, null];
  const d = Array.isArray(inForce) ? inForce : [null, null];
  const shown = (v) => (num(v) === null ? '' : String(Math.round(toShown(v) * 100) / 100));
  return [el('label', { for: `${name}-lo` }, label), el('div', { class: 'pair' },
    input(`${name}-lo`, shown(a[0]), { id: `${name}-lo`, inputmode: 'decimal', placeholder: shown(d[0]) || 'none', 'aria-label': `${label} low` }),
    '–',
    input(`${name}-hi`, shown(a[1]), { inputmode: 'decimal', placeholder: shown(d[1]) || 'none', 'aria-label': `${label} high` }))];
}

function drawMeta(ctx) {
  const r = S.row, f = ctx.fmt;
  if (!r) { fill(S.meta, el('p', { class: 'muted' }, '–')); return; }
  const lim = r.lim || {};
  if (!ctx.canEdit()) {
    const lines = [['Label', r.lb || r.n], ['Location', r.loc || '–'], ['Limits from', r.lim_src || '–']];
    (r.plim || []).forEach((p, i) => lines.push([`Probe ${i + 1} limits`, `${f.fmt('temp_f', p[0])} – ${f.fmt('temp_f', p[1])}`]));
    if (Array.isArray(r.hlim)) lines.push(['Humidity limits', `${f.fmt('hum', r.hlim[0])} – ${f.fmt('hum', r.hlim[1])}`]);
    fill(S.meta, kv(lines), el('p', { class: 'view-only-note' }, ctx.viewOnlyText('change labels, locations and limits')));
    return;
  }
  const toShownT = (v) => f.tempDisp(v);
  const rows = [
    el('label', { for: 'm-label' }, 'Label'), input('label', r.lb === r.n ? '' : r.lb, { id: 'm-label', maxlength: 60, placeholder: r.n }),
    el('label', { for: 'm-loc' }, 'Location'), input('location', r.loc, { id: 'm-loc', maxlength: 80 }),
  ];
  const probes = r.k === 'temp' ? Math.max(1, (r.plim || []).length) : 0;
  for (let i = 0; i < probes; i++) rows.push(...limitPair(`Probe ${i + 1} (${f.unitOf('temp_f')})`, `t${i}`, (lim.t || [])[i], (r.plim || [])[i], toShownT));
  if (r.k === 'temp' && (r.v && (typeof r.v.hum === 'number' || typeof r.v.rh === 'number'))) rows.push(...limitPair('Humidity (% RH)', 'hum', lim.hum, r.hlim, (v) => v));
  const gasKeys = (r.gases || []).map((g) => g.k).filter((k) => GAS_KEYS.includes(k));
  for (const k of gasKeys) {
    const g = r.gases.find((x) => x.k === k);
    rows.push(...limitPair(`${f.keyName(k)} A1/A2 (${f.unitOf(k)})`, `g-${k}`, (lim.gas || {})[k], g && g.sp, (v) => v));
  }
  const form = el('form', { class: 'meta-form', id: 'meta-form', on: { submit: (ev) => { ev.preventDefault(); saveMeta(ctx, form, probes, gasKeys); } } },
    el('div', { class: 'form' }, rows),
    el('p', { class: 'muted' }, 'A blank limit box uses the default shown in grey.'),
    el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary' }, 'Save')));
  fill(S.meta, form);
}

async function saveMeta(ctx, form, probes, gasKeys) {
  if (!(await ctx.unlock())) return;
  const v = (n) => form.elements[n] ? form.elements[n].value.trim() : '';
  const box = (n, conv = (x) => x) => {
    const t = v(n);
    if (t === '') return null;
    const x = Number(t);
    return Number.isFinite(x) ? Math.round(conv(x) * 1000) / 1000 : t;  // the program explains a bad number
  };
  const lim = {};
  if (probes) lim.t = Array.from({ length: probes }, (_, i) => [box(`t${i}-lo`, ctx.fmt.tempToF), box(`t${i}-hi`, ctx.fmt.tempToF)]);
  if (form.elements['hum-lo']) lim.hum = [box('hum-lo'), box('hum-hi')];
  if (gasKeys.length) { lim.gas = {}; for (const k of gasKeys) lim.gas[k] = [box(`g-${k}-lo`), box(`g-${k}-hi`)]; }
  try {
    await ctx.api.post('/api/meta', { name: S.name, label: v('label'), location: v('location'), lim });
    saved(form);
    ctx.toast('Saved.', 'ok');
    S.editKey = '';
    if (document.activeElement) document.activeElement.blur();
    await ctx.refresh();
  } catch { /* the client has shown why */ }
}

// ---- equipment and calibration record ---------------------------------------------------------

function drawRecord(ctx) {
  const r = S.row;
  if (!r) { fill(S.cal, el('p', { class: 'muted' }, '–')); return; }
  const rec = r.rec || {};
  const due = rec.cal_due ? `${rec.cal_due}${typeof rec.cal_days === 'number' ? (rec.cal_days < 0 ? ` (▲ overdue by ${-rec.cal_days} d)` : ` (in ${rec.cal_days} d)`) : ''}` : '–';
  const log = Array.isArray(rec.cal_log) ? rec.cal_log : [];
  const logTable = log.length ? el('div', { class: 'table-wrap' }, el('table', { id: 'cal-log' },
    el('thead', null, el('tr', null, ['Date', 'By', 'Result', 'Certificate', 'As found', 'As left', 'Notes'].map((h) => el('th', null, h)))),
    el('tbody', null, log.map((c) => el('tr', null, [c.date, c.by, c.result, c.cert, c.found, c.left, c.notes].map((x) => el('td', null, x == null ? '' : String(x)))))))) :
    el('p', { class: 'muted' }, 'No calibration logged.');
  // CAL DUE comes from the sensor itself, not from this record: said here as the alert says it,
  // so a record that needs no calibration does not look contradicted by the badge.
  const sensorSays = (r.badges || []).includes('CAL DUE')
    ? el('p', { id: 'rec-sensor-cal', class: 'muted' }, 'CAL DUE is reported by the sensor: the sensor itself says its calibration is due, whatever this record says.')
    : null;
  if (!ctx.canEdit()) {
    fill(S.cal, kv(REC_FIELDS.filter(([k]) => rec[k] !== undefined && rec[k] !== '').map(([k, label]) => [label, String(rec[k])]).concat([['Calibration due', due]])),
      sensorSays, el('h3', null, 'Calibration log'), logTable);
    return;
  }
  const fields = REC_FIELDS.map(([k, label, type]) => {
    const id = `rec-${k}`;
    let ctl;
    if (type === 'area') ctl = el('textarea', { id, name: k, rows: 2, maxlength: 1000 }, rec[k] ?? '');
    else if (type === 'yesno') ctl = el('select', { id, name: k }, el('option', { value: 'no', selected: rec[k] !== 'yes' }, 'No'), el('option', { value: 'yes', selected: rec[k] === 'yes' }, 'Yes'));
    else ctl = input(k, rec[k], { id, type: type === 'date' ? 'date' : type === 'number' ? 'number' : 'text', min: type === 'number' ? 1 : null, max: type === 'number' ? 120 : null });
    return [el('label', { for: id }, label), ctl];
  });
  const recForm = el('form', { id: 'rec-form', on: { submit: async (ev) => {
    ev.preventDefault();
    if (!(await ctx.unlock())) return;
    const body = {};
    for (const [k] of REC_FIELDS) body[k] = recForm.elements[k].value;
    try {
      await ctx.api.post('/api/meta', { name: S.name, rec: body });
      saved(recForm);
      ctx.toast('Record saved.', 'ok');
      S.editKey = '';
      await ctx.refresh();
    } catch { /* shown */ }
  } } }, el('div', { class: 'form' }, fields, el('span', null, 'Calibration due'), el('span', null, due)),
  sensorSays,
  el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary' }, 'Save record')));

  const today = new Date();
  const iso = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
  const calForm = el('form', { id: 'cal-form', on: { submit: async (ev) => {
    ev.preventDefault();
    if (!(await ctx.unlock())) return;
    const c = {};
    for (const k of ['date', 'by', 'cert', 'result', 'found', 'left', 'notes']) c[k] = calForm.elements[k].value;
    try {
      await ctx.api.post('/api/meta', { name: S.name, cal_done: c });
      saved(calForm);
      ctx.toast('Calibration logged.', 'ok');
      S.editKey = '';
      await ctx.refresh();
    } catch { /* shown */ }
  } } },
  el('h3', null, 'Calibration done'),
  el('div', { class: 'form' },
    el('label', { for: 'cal-date' }, 'Date'), input('date', iso, { id: 'cal-date', type: 'date' }),
    el('label', { for: 'cal-by' }, 'By'), input('by', rec.cal_by || '', { id: 'cal-by', maxlength: 80 }),
    el('label', { for: 'cal-cert' }, 'Certificate'), input('cert', '', { id: 'cal-cert', maxlength: 80 }),
    el('label', { for: 'cal-result' }, 'Result'), el('select', { id: 'cal-result', name: 'result' }, ['pass', 'adjusted', 'fail'].map((x) => el('option', { value: x }, x))),
    el('label', { for: 'cal-found' }, 'As found'), input('found', '', { id: 'cal-found', maxlength: 120 }),
    el('label', { for: 'cal-left' }, 'As left'), input('left', '', { id: 'cal-left', maxlength: 120 }),
    el('label', { for: 'cal-notes' }, 'Notes'), input('notes', '', { id: 'cal-notes', maxlength: 300 })),
  el('div', { class: 'buttons' }, el('button', { type: 'submit' }, 'Log calibration')));
  fill(S.cal, recForm, calForm, el('h3', null, 'Calibration log'), logTable);
}
