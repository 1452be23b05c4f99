// Weather: the conditions at the site's place, the official warnings in force (United States),
// the next two days by the hour, the 16-day forecast and the last 31 days, beside what the site's
// own temperature sensors show now. The program fetches the weather itself and serves its cache,
// so this view works on PCs without internet access. Choosing the place needs the edit right.

import { el, fill, setText } from '../dom.js';

let S = null;

// WMO weather codes as words (the forecast service reports these).
const WMO = {
  0: 'Clear', 1: 'Mainly clear', 2: 'Partly cloudy', 3: 'Overcast', 45: 'Fog', 48: 'Rime fog',
  51: 'Light drizzle', 53: 'Drizzle', 55: 'Heavy drizzle', 56: 'Freezing drizzle', 57: 'Freezing drizzle',
  61: 'Light rain', 63: 'Rain', 65: 'Heavy rain', 66: 'Freezing rain', 67: 'Freezing rain',
  71: 'Light snow', 73: 'Snow', 75: 'Heavy snow', 77: 'Snow grains', 80: 'Rain showers',
  81: 'Rain showers', 82: 'Violent showers', 85: 'Snow showers', 86: 'Snow showers',
  95: 'Thunderstorm', 96: 'Thunderstorm, hail', 99: 'Thunderstorm, hail',
};
const codeWord = (c) => (c === null || c === undefined ? '–' : WMO[c] || `Code ${c}`);
const n = (v, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(d) : '–');
const at = (list, i) => (Array.isArray(list) ? list[i] : undefined);

export default {
  id: 'weather',
  title: 'Weather',
  mount(root, ctx) {
    S = { root };
    S.place = el('p', { id: 'wx-place', class: 'muted' }, 'Loading…');
    S.error = el('p', { id: 'wx-error', class: 'error', hidden: true });
    S.now = el('div', { id: 'wx-now', class: 'cards' });
    S.site = el('p', { id: 'wx-site', class: 'muted' });
    S.warnings = el('div', { id: 'wx-warnings' });
    S.hourly = el('div', { id: 'wx-hourly', class: 'table-wrap' });
    S.daily = el('div', { id: 'wx-daily', class: 'table-wrap' });
    S.past = el('div', { id: 'wx-past', class: 'table-wrap' });
    S.q = el('input', { id: 'wx-q', type: 'search', maxlength: 80, placeholder: 'Town, city or postal code', 'aria-label': 'Place' ,
      on: { keydown: (e) => { if (e.key === 'Enter') search(ctx); } } });
    S.found = el('div', { id: 'wx-found' });
    S.pick = el('div', { class: 'panel', id: 'wx-pick' }, el('h2', null, 'Site location'),
      el('div', { class: 'toolbar' }, S.q,
        el('button', { type: 'button', id: 'wx-search', on: { click: () => search(ctx) } }, 'Search'),
        S.forget = el('button', { type: 'button', id: 'wx-forget', hidden: true, on: { click: () => choose(ctx, null) } }, 'Forget place')),
      S.found);
    // The forecast panels say nothing until a place is set: they wait hidden, and the place
    // search comes first.
    S.panels = [
      el('div', { class: 'panel' }, el('h2', null, 'Official warnings'), S.warnings),
      el('div', { class: 'panel' }, el('h2', null, 'Next 48 hours'), S.hourly),
      el('div', { class: 'panel' }, el('h2', null, '16-day forecast'), S.daily),
      el('div', { class: 'panel' }, el('h2', null, 'Last 31 days'), S.past)];
    S.top = el('div', { class: 'panel' }, el('h2', null, 'Weather at the site'), S.place, S.error, S.now, S.site);
    for (const p of S.panels) p.hidden = true;
    root.append(S.top, ...S.panels, S.pick);
  },
  async refresh(ctx) {
    const s = S;
    const wx = await ctx.api.get('/api/weather');
    if (s !== S) return;
    S.pick.hidden = !ctx.canEdit() && !ctx.rights.pin;
    const placed = !!wx.location;
    // Nothing to forget until a place is set.
    S.forget.hidden = !placed;
    for (const p of S.panels) p.hidden = !placed;
    if (!placed && S.pick.previousElementSibling !== S.top) S.top.after(S.pick);
    else if (placed && S.pick.nextElementSibling) S.root.append(S.pick);
    draw(ctx, wx);
  },
  unmount() { S = null; },
};

function draw(ctx, wx) {
  const u = wx.units || { t: '°F', w: 'mph', p: 'in' };
  const loc = wx.location;
  if (!loc) {
    setText(S.place, 'No place is set. ' + (ctx.canEdit() ? 'Search for the site\'s town below.' :
      ctx.rights.pin ? 'Search for the site\'s town below (choosing it asks for the admin PIN).' : ctx.viewOnlyText('set the site\'s place')));
  } else {
    setText(S.place, [loc.name, loc.admin1, loc.country].filter(Boolean).join(', ') + ` (${n(loc.lat, 4)}, ${n(loc.lon, 4)})`);
  }
  S.error.hidden = !wx.error;
  setText(S.error, wx.error || '');
  const d = wx.data || null;
  const c = (d && d.current) || null;
  if (c) {
    fill(S.now,
      card('Now', `${n(c.temperature_2m, 1)} ${u.t}`, codeWord(c.weather_code)),
      card('Feels like', `${n(c.apparent_temperature, 1)} ${u.t}`),
      card('Humidity', `${n(c.relative_humidity_2m)} %`),
      card('Wind', `${n(c.wind_speed_10m)} ${u.w}`, `gusts ${n(c.wind_gusts_10m)} ${u.w}`),
      card('Precipitation', `${n(c.precipitation, 2)} ${u.p}`),
      card('Pressure', `${n(c.pressure_msl)} hPa`),
      card('Updated', d.fetched ? ctx.fmt.age(Date.now() / 1000 - d.fetched) + ' ago' : '–'));
  } else {
    fill(S.now, loc ? el('p', { class: 'muted' }, 'Waiting for the first forecast…') : null);
  }
  setText(S.site, siteLine(ctx, u));
  drawWarnings(wx);
  drawHourly(d, u);
  drawDaily(d, u);
}

function card(title, value, sub) {
  return el('div', { class: 'card' }, el('div', { class: 'card-title' }, title), el('div', { class: 'card-value' }, value),
    sub ? el('div', { class: 'muted' }, sub) : null);
}

// The site's own temperature sensors now, in the site's unit, beside the outdoor figures.
function siteLine(ctx, u) {
  const rows = (ctx.summary && ctx.summary.rows) || [];
  const temps = rows.map((r) => r.v && r.v.temp_f).filter((v) => typeof v === 'number' && Number.isFinite(v))
    .map((v) => ctx.fmt.tempDisp(v));
  if (!temps.length) return '';
  const avg = temps.reduce((a, b) => a + b, 0) / temps.length;
  const unit = ctx.fmt.unitOf('temp_f');
  return `Site sensors now: ${temps.length} reading temperature, from ${n(Math.min(...temps), 1)} to ${n(Math.max(...temps), 1)} ${unit}, average ${n(avg, 1)} ${unit}.`
    + (unit !== u.t ? ` (Outdoor figures are in ${u.t}.)` : '');
}

function drawWarnings(wx) {
  if (wx.alerts_error === 'na') { fill(S.warnings, el('p', { class: 'muted' }, 'Official warnings are available for places in the United States.')); return; }
  const list = wx.alerts || [];
  const msg = wx.alerts_error ? el('p', { class: 'error' }, wx.alerts_error) : null;
  if (!list.length) { fill(S.warnings, msg, el('p', { class: 'muted' }, wx.location ? 'No warnings in force.' : '–')); return; }
  fill(S.warnings, msg, list.map((a) => el('details', { class: 'warning' },
    el('summary', null, el('strong', null, a.event || 'Warning'), ` — ${a.severity || 'Unknown'}`, a.expires ? `, until ${a.expires}` : ''),
    a.headline ? el('p', null, a.headline) : null,
    a.description ? el('pre', { class: 'wrap' }, a.description) : null,
    a.instruction ? el('p', null, el('strong', null, 'What to do: '), a.instruction) : null,
    el('p', { class: 'muted' }, [a.areaDesc, a.senderName].filter(Boolean).join(' · ')))));
}

function table(head, rows) {
  return el('table', null, el('thead', null, el('tr', null, head.map((h) => el('th', null, h)))),
    el('tbody', null, rows.map((r) => el('tr', null, r.map((v) => el('td', null, v))))));
}

function drawHourly(d, u) {
  const h = (d && d.hourly) || {};
  const times = h.time || [];
  const cur = (d && d.current && d.current.time) || '';
  const rows = [];
  for (let i = 0; i < times.length; i++) {
    if (times[i] < cur.slice(0, 13)) continue;  // hours already past
    if (rows.length >= 48) break;
    rows.push([times[i].replace('T', ' '), `${n(at(h.temperature_2m, i), 1)} ${u.t}`, codeWord(at(h.weather_code, i)),
      `${n(at(h.precipitation_probability, i))} %`, `${n(at(h.precipitation, i), 2)} ${u.p}`, `${n(at(h.wind_speed_10m, i))} ${u.w}`, `${n(at(h.relative_humidity_2m, i))} %`]);
  }
  fill(S.hourly, rows.length ? table(['Time', 'Temperature', 'Sky', 'Rain chance', 'Rain', 'Wind', 'Humidity'], rows)
    : el('p', { class: 'muted' }, '–'));
}

function drawDaily(d, u) {
  const dl = (d && d.daily) || {};
  const days = dl.time || [];
  const today = ((d && d.current && d.current.time) || '').slice(0, 10);
  const row = (i) => [days[i], codeWord(at(dl.weather_code, i)), `${n(at(dl.temperature_2m_max, i), 1)} ${u.t}`,
    `${n(at(dl.temperature_2m_min, i), 1)} ${u.t}`, `${n(at(dl.precipitation_sum, i), 2)} ${u.p}`,
    `${n(at(dl.wind_gusts_10m_max, i))} ${u.w}`];
  const ahead = [], past = [];
  days.forEach((t, i) => (today && t < today ? past : ahead).push(row(i)));
  const head = ['Day', 'Sky', 'High', 'Low', 'Precipitation', 'Gusts'];
  fill(S.daily, ahead.length ? table(head, ahead) : el('p', { class: 'muted' }, '–'));
  fill(S.past, past.length ? table(head, past.reverse()) : el('p', { class: 'muted' }, '–'));
}

async function search(ctx) {
  const q = S.q.value.trim();
  if (q.length < 2) { fill(S.found, el('p', { class: 'muted' }, 'Type at least two letters.')); return; }
  const s = S;
  const reply = await ctx.api.get('/api/weather/search', { q });
  if (s !== S) return;
  if (reply.ok === false) { fill(S.found, el('p', { class: 'error' }, reply.error || 'Search failed.')); return; }
  const places = reply.places || [];
  fill(S.found, places.length ? el('ul', { class: 'plain' }, places.map((p) => el('li', null,
    el('button', { type: 'button', class: 'wx-use', on: { click: () => choose(ctx, p) } }, 'Use'), ' ',
    [p.name, p.admin1, p.country].filter(Boolean).join(', '), ` (${n(p.lat, 4)}, ${n(p.lon, 4)})`)))
    : el('p', { class: 'muted' }, 'No place found.'));
}

async function choose(ctx, place) {
  if (!(await ctx.unlock())) return;
  await ctx.api.post('/api/weather/location', { loc: place });
  ctx.toast(place ? 'Site location saved.' : 'Site location cleared.', 'ok');
  fill(S.found);
  ctx.refresh();
}
