// Reports: the site report as a PDF for a chosen period and sensors (download, or open in the
// browser), the sensor-records report, a scheduled report written into the report folder now,
// and the schedule itself (daily, weekly, monthly, the folder). The schedule lives in the alert
// settings' "reports" section and is saved through the alert settings route; without the edit
// right it is shown as text only.

import { el, fill, setText, editing, changed, saved } from '../dom.js';

let S = null;

const DAY = 86400;
const PERIODS = [
  ['24h', 'Last 24 hours'], ['7d', 'Last 7 days'], ['30d', 'Last 30 days'],
  ['yesterday', 'Yesterday'], ['week', 'Last week (Monday to Sunday)'], ['month', 'Last month'],
  ['custom', 'From … to …'],
];
const SCHEDULE = [['daily', 'Daily (yesterday)'], ['weekly', 'Weekly (last Monday to Sunday)'], ['monthly', 'Monthly (last month)']];

export default {
  id: 'reports',
  title: 'Reports',
  mount(root, ctx) {
    S = { root, names: '', cfgKey: '', cfg: null, loading: false };
    S.period = el('select', { id: 'rep-period', on: { change: showCustom } },
      PERIODS.map(([v, t]) => el('option', { value: v, selected: v === '24h' }, t)));
    S.from = el('input', { id: 'rep-from', type: 'datetime-local', on: { change: () => { say(''); sayCut(); } } });
    S.to = el('input', { id: 'rep-to', type: 'datetime-local', on: { change: () => { say(''); sayCut(); } } });
    // A "To" still to come: the report ends now, said beside it rather than done without a word.
    S.cut = el('p', { id: 'rep-cut', class: 'muted', role: 'status', hidden: true });
    S.customRow = el('div', { class: 'form', hidden: true },
      el('label', { for: 'rep-from' }, 'From'), S.from, el('label', { for: 'rep-to' }, 'To'), S.to);
    S.sensors = el('select', { id: 'rep-sensors', multiple: true, size: 8, 'aria-describedby': 'rep-sensors-note',
      on: { change: () => sayChosen() } });
    S.chosen = el('p', { id: 'rep-sensors-note', class: 'muted' });
    // The PDF is fetched first and saved only when it is one: a refusal is said here, beside the
    // choices it is about, and the page stays as the user left it.
    S.download = el('button', { id: 'rep-download', type: 'button', class: 'primary',
      on: { click: () => download(ctx) } }, 'Download PDF');
    S.open = el('button', { id: 'rep-open', type: 'button',
      on: { click: () => { if (periodFits(true)) window.open(reportUrl(true), '_blank', 'noopener'); } } }, 'Open in the browser');
    S.msg = el('p', { id: 'rep-msg', class: 'error', role: 'alert', hidden: true });
    S.runPer = el('select', { id: 'rep-run-per' }, SCHEDULE.map(([v, t]) => el('option', { value: v }, t)));
    S.runBtn = el('button', { id: 'rep-run', type: 'button', on: { click: () => runNow(ctx) } }, 'Write it now');
    S.runBox = el('div');
    S.schedule = el('div', { id: 'rep-schedule' });
    S.where = el('p', { id: 'rep-where', class: 'muted' });
    root.append(
      el('div', { class: 'panel' }, el('h2', null, 'Site report'),
        el('p', { class: 'muted' }, 'Statistics, trend charts and the alert log of the sensors you choose, as a PDF.'),
        el('div', { class: 'form' },
          el('label', { for: 'rep-period' }, 'Period'), S.period),
        S.customRow, S.cut,
        el('div', { class: 'form' },
          el('label', { for: 'rep-sensors' }, 'Sensors'), S.sensors),
        S.chosen,
        S.msg,
        el('div', { class: 'buttons' }, S.open, S.download)),
      el('div', { class: 'panel' }, el('h2', null, 'Sensor records'),
        el('p', { class: 'muted' }, 'Every sensor with its equipment record, calibration due dates and calibration history, as a PDF.'),
        el('div', { class: 'buttons' },
          el('button', { id: 'rep-records', type: 'button', class: 'primary',
            on: { click: () => { window.location.href = '/api/records.pdf'; } } }, 'Download sensor records'))),
      el('div', { class: 'panel' }, el('h2', null, 'Scheduled reports'), S.schedule, S.where, S.runBox));
    showCustom();
    sayChosen();
  },
  async refresh(ctx) {
    const s = S;
    drawSensors(ctx);
    if (!s.cfg && !s.loading) await loadCfg(ctx);
    if (s !== S) return;
    drawSchedule(ctx);
  },
  unsaved() { return S && changed(S.schedule) ? 'the report schedule' : ''; },
  unmount() { S = null; },
};

// What the report will hold: every sensor while none is chosen, else those chosen.
function sayChosen() {
  const names = [...S.sensors.selectedOptions].map((o) => o.textContent);
  setText(S.chosen, !names.length ? 'None chosen: every sensor. Ctrl-click or Shift-click to choose several.'
    : `${names.length} chosen: ${names.slice(0, 5).join(', ')}${names.length > 5 ? ` and ${names.length - 5} more` : ''}. `
      + 'Ctrl-click to add or take away one; with none chosen, every sensor.');
}

function sayCut() {
  const [t0, t1] = range();
  const now = Date.now() / 1000;
  const cut = S.period.value === 'custom' && t1 !== null && t1 > now + 60 && (t0 === null || t0 < now);
  S.cut.hidden = !cut;
  setText(S.cut, cut ? `"To" has not come yet: the report ends now (${localInput(new Date()).replace('T', ' ')}), `
    + 'the time after it has no readings.' : '');
}

function showCustom() {
  if (S.msg) say('');
  S.customRow.hidden = S.period.value !== 'custom';
  if (!S.customRow.hidden && !S.from.value) {
    const now = new Date();
    S.to.value = localInput(now);
    S.from.value = localInput(new Date(now.getTime() - DAY * 1000));
  }
  sayCut();
}

// "2026-03-14T09:30" in local time, the form a datetime-local input takes.
function localInput(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

function midnight(d, addDays = 0) {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + addDays);
}

// [t0, t1] in Unix seconds of the chosen period, in this PC's local time.
function range() {
  const now = new Date(), secs = (d) => Math.floor(d.getTime() / 1000);
  switch (S.period.value) {
    case '7d': return [secs(now) - 7 * DAY, secs(now)];
    case '30d': return [secs(now) - 30 * DAY, secs(now)];
    case 'yesterday': return [secs(midnight(now, -1)), secs(midnight(now))];
    case 'week': {
      const monday = midnight(now, -((now.getDay() + 6) % 7));
      return [secs(midnight(monday, -7)), secs(monday)];
    }
    case 'month': return [secs(new Date(now.getFullYear(), now.getMonth() - 1, 1)), secs(new Date(now.getFullYear(), now.getMonth(), 1))];
    case 'custom': {
      // An end left empty (or half typed) gives no period: never some other period in its place.
      const a = S.from.value ? new Date(S.from.value) : null, b = S.to.value ? new Date(S.to.value) : null;
      return [a && !isNaN(a) ? secs(a) : null, b && !isNaN(b) ? secs(b) : null];
    }
    default: return [secs(now) - DAY, secs(now)];
  }
}

function reportParams(view) {
  const [t0, t1] = range();
  return { n: [...S.sensors.selectedOptions].map((o) => o.value), t0, t1, view: view ? '1' : '' };
}

function reportUrl(view) {
  const p = reportParams(view);
  const q = new URLSearchParams();
  for (const n of p.n) q.append('n', n);
  q.append('t0', String(p.t0));
  q.append('t1', String(p.t1));
  if (p.view) q.append('view', p.view);
  return `/api/report.pdf?${q}`;
}

function say(text) {
  setText(S.msg, text || '');
  S.msg.hidden = !text;
}

// A period without one of its ends, or one that ends where or before it starts (the two ends
// swapped), is said before anything is asked, in the program's own words; true when the period
// can be asked for. `ahead`: a period that has not begun is said here too. The download leaves
// that to the program, which says it in place; a tab opened on the PDF could show only the bare
// refusal.
function periodFits(ahead = false) {
  const [t0, t1] = range();
  const at = (t) => localInput(new Date(t * 1000)).replace('T', ' ');
  const now = Date.now() / 1000;
  if (t0 === null || t1 === null) {
    say(`The period has no ${t0 === null && t1 === null ? 'start and no end' : t0 === null ? 'start' : 'end'}: choose both "From" and "To".`);
  } else if (ahead && t0 >= now) {
    say(`The report would start at ${at(t0)}, which has not come yet: choose a start before now.`);
  } else if (t1 <= t0) {
    say(`The report would start at ${at(t0)} and end at ${at(t1)}: choose an end after the start.`);
  } else {
    say('');
    return true;
  }
  return false;
}

async function download(ctx) {
  sayCut();
  if (!periodFits()) return;
  const s = S, btn = S.download;
  btn.disabled = true;
  setText(btn, 'Making the report…');
  try {
    // A report may wait for its turn behind others and take a while to make.
    const { blob, name } = await ctx.api.file('/api/report.pdf', reportParams(false), { timeoutMs: 180000 });
    const url = URL.createObjectURL(blob);
    const a = el('a', { href: url, download: name || 'Tollamere Report.pdf', hidden: true });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (e) {
    if (s === S) say(e && e.message ? e.message : String(e));
  } finally {
    btn.disabled = false;
    setText(btn, 'Download PDF');
  }
}

function drawSensors(ctx) {
  const rows = (ctx.summary && ctx.summary.rows) || [];
  const list = rows.map((r) => [r.n, r.lb && r.lb !== r.n ? `${r.lb} (${r.n})` : r.n])
    .sort((a, b) => a[1].localeCompare(b[1]));
  const key = JSON.stringify(list);
  if (key === S.names) return;
  S.names = key;
  const chosen = new Set([...S.sensors.selectedOptions].map((o) => o.value));
  fill(S.sensors, list.map(([n, text]) => el('option', { value: n, selected: chosen.has(n) }, text)));
  sayChosen();
}

async function loadCfg(ctx) {
  const s = S;
  s.loading = true;
  try {
    const r = await ctx.api.get('/api/alerts/config');
    if (s === S) s.cfg = r;
  } finally {
    s.loading = false;
  }
}

function drawSchedule(ctx) {
  const r = S.cfg;
  if (!r) return;
  const rep = (r.cfg && r.cfg.reports) || {};
  const edit = ctx.canEdit() && r.edit !== false;
  setText(S.where, r.folder ? `Reports are written to ${r.folder}` : '');
  const key = JSON.stringify([rep.daily, rep.weekly, rep.monthly, rep.folder, rep.last, edit]);
  if (key === S.cfgKey || (S.cfgKey && editing(S.schedule))) return;
  S.cfgKey = key;
  const last = Object.entries(rep.last || {}).map(([k, v]) => `${k} ${v}`).join(' · ');
  const lastLine = el('p', { id: 'rep-last', class: 'muted' }, last ? `Last written: ${last}` : 'None written yet.');
  if (!edit) {
    fill(S.schedule, el('div', { class: 'form' },
      SCHEDULE.map(([k, t]) => [el('span', null, t), el('span', { id: `rep-${k}` }, rep[k] ? 'on' : 'off')]),
      el('span', null, 'Folder'), el('span', { id: 'rep-folder' }, rep.folder || 'the default folder')),
    lastLine,
    el('p', { class: 'view-only-note' }, ctx.viewOnlyText('change the schedule')));
    fill(S.runBox);
    return;
  }
  const boxes = SCHEDULE.map(([k]) => el('input', { id: `rep-${k}`, type: 'checkbox', checked: !!rep[k] }));
  const folder = el('input', { id: 'rep-folder', type: 'text', value: rep.folder || '', placeholder: 'empty: the default folder', autocomplete: 'off' });
  const form = el('form', { id: 'rep-form', on: { submit: async (ev) => {
    ev.preventDefault();
    if (!(await ctx.unlock())) return;
    const reports = { folder: folder.value.trim() };
    SCHEDULE.forEach(([k], i) => { reports[k] = boxes[i].checked; });
    try {
      await ctx.api.post('/api/alerts/config', { reports });
      saved(S.schedule);
      ctx.toast('Report schedule saved.', 'ok');
      if (document.activeElement) document.activeElement.blur();
      S.cfg = null;
      S.cfgKey = '';
      await ctx.refresh();
    } catch { /* shown */ }
  } } },
  el('div', { class: 'form' },
    SCHEDULE.map(([k, t], i) => [el('label', { for: `rep-${k}` }, t), boxes[i]]),
    el('label', { for: 'rep-folder' }, 'Folder'), folder),
  el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary', id: 'rep-save' }, 'Save schedule')));
  fill(S.schedule, form, lastLine);
  fill(S.runBox, el('h3', null, 'Write a report now'),
    el('p', { class: 'muted' }, 'The report of the last complete day, week or month, into the report folder. It does not count as the scheduled one.'),
    el('div', { class: 'form' }, el('label', { for: 'rep-run-per' }, 'Period'), S.runPer),
    el('div', { class: 'buttons' }, S.runBtn));
}

async function runNow(ctx) {
  if (!(await ctx.unlock())) return;
  const btn = S.runBtn;
  btn.disabled = true;
  setText(btn, 'Writing…');
  try {
    const r = await ctx.api.post('/api/reports/run', { per: S.runPer.value }, { timeoutMs: 180000 });
    ctx.toast(`Report written: ${r.file}`, 'ok');
  } catch { /* shown */ } finally {
    btn.disabled = false;
    setText(btn, 'Write it now');
  }
}
