// The trend chart: one uPlot chart of a sensor's trend entry with the limits in force drawn as
// dashed reference lines and the outage gaps shaded, drag-to-zoom on the time axis, and a series
// per value key (click a legend entry to hide it). Values are shown in the site's units.

import uPlot from '/ui/vendor/uPlot.esm.js';
import * as fmt from './format.js';

const COLOURS = ['#3aa0ff', '#2fbf71', '#f0b429', '#c77dff', '#ff8c42', '#5fd3f3', '#e85d75', '#a3be8c'];
const HIDDEN = new Set(['rssi', 'snr', 'battery_v', 'fcnt']);

// The reference lines of a trend entry: [{key, y (shown unit), label}].
export function referenceLines(entry) {
  const out = [];
  (entry.plim || []).forEach((p, i) => {
    if (!Array.isArray(p)) return;
    const key = ['temp_f', 'probe_f', 'probe3_f'][i];
    if (!key || !entry.pts || !entry.pts[key]) return;
    const name = fmt.keyName(key);
    if (typeof p[0] === 'number') out.push({ key, y: fmt.disp(key, p[0]), label: `${name} low` });
    if (typeof p[1] === 'number') out.push({ key, y: fmt.disp(key, p[1]), label: `${name} high` });
  });
  const h = entry.hlim;
  const hk = entry.pts && (entry.pts.hum ? 'hum' : entry.pts.rh ? 'rh' : null);
  if (Array.isArray(h) && hk) {
    if (typeof h[0] === 'number') out.push({ key: hk, y: h[0], label: 'Humidity low' });
    if (typeof h[1] === 'number') out.push({ key: hk, y: h[1], label: 'Humidity high' });
  }
  for (const [k, sp] of Object.entries(entry.gases || {})) {
    if (!Array.isArray(sp) || !entry.pts || !entry.pts[k]) continue;
    if (typeof sp[0] === 'number') out.push({ key: k, y: sp[0], label: `${fmt.keyName(k)} A1` });
    if (typeof sp[1] === 'number') out.push({ key: k, y: sp[1], label: `${fmt.keyName(k)} A2` });
  }
  return out;
}

// Joins the per-key point lists into uPlot's columns. A gap gets a point of nulls in its middle,
// so no line is drawn across an outage.
export function columns(entry) {
  const keys = (entry.keys || Object.keys(entry.pts || {})).filter((k) => (entry.pts[k] || []).length)
    .sort((a, b) => keyRank(a) - keyRank(b) || a.localeCompare(b));
  const xs = new Set();
  for (const k of keys) for (const p of entry.pts[k]) xs.add(p[0]);
  for (const g of entry.gaps || []) xs.add((g[0] + g[1]) / 2);
  const x = Float64Array.from(xs).sort();
  const index = new Map();
  x.forEach((t, i) => index.set(t, i));
  const ys = keys.map((k) => {
    const col = new Array(x.length).fill(null);
    for (const p of entry.pts[k]) col[index.get(p[0])] = fmt.disp(k, p[1]);
    return col;
  });
  return { keys, data: [Array.from(x), ...ys] };
}

// Temperatures first (the left axis), then the sensor's other measured values, then the radio
// and battery values, which start hidden.
const FIRST = ['temp_f', 'probe_f', 'probe3_f', 'cart_f'];
function keyRank(k) {
  const i = FIRST.indexOf(k);
  if (i >= 0) return i;
  return HIDDEN.has(k) ? 100 : (k === 'hum' || k === 'rh') ? 50 : 10;
}

function unitScale(key) { return fmt.unitOf(key) || key; }

export function trendChart(host, entry, range, width) {
  const { keys, data } = columns(entry);
  const refs = referenceLines(entry);
  const gaps = entry.gaps || [];
  const units = [...new Set(keys.filter((k) => !HIDDEN.has(k)).map(unitScale))];
  const scales = { x: { time: true, min: range[0], max: range[1] } };
  for (const u of new Set(keys.map(unitScale))) scales[u] = { auto: true, range: (self, lo, hi) => padRange(lo, hi, refs, keys, u) };
  const axes = [
    { stroke: '#8fa1b5', grid: { stroke: '#263446' }, ticks: { stroke: '#263446' } },
  ];
  units.slice(0, 2).forEach((u, i) => axes.push({
    scale: u, side: i === 0 ? 3 : 1, label: u, stroke: '#8fa1b5',
    grid: { show: i === 0, stroke: '#263446' }, ticks: { stroke: '#263446' },
  }));
  const series = [{}].concat(keys.map((k, i) => ({
    label: `${fmt.keyName(k)}${fmt.unitOf(k) ? ' (' + fmt.unitOf(k) + ')' : ''}`,
    scale: unitScale(k),
    stroke: COLOURS[i % COLOURS.length],
    width: 1.5,
    show: !HIDDEN.has(k),
    spanGaps: false,
    points: { show: (u, si) => u.data[0].length < 60 },
    value: (u, v) => (v === null || v === undefined ? '–' : v.toFixed(k === 'battery_v' ? 2 : 1)),
  })));
  const opts = {
    width, height: Math.max(240, Math.min(420, Math.round(width * 0.42))),
    scales, axes, series,
    cursor: { drag: { x: true, y: false, setScale: true } },
    legend: { live: true },
    hooks: {
      drawClear: [(u) => shadeGaps(u, gaps)],
      draw: [(u) => drawRefs(u, refs, keys)],
    },
  };
  return new uPlot(opts, data, host);
}

function padRange(lo, hi, refs, keys, unit) {
  for (const r of refs) if (unitScale(r.key) === unit && typeof r.y === 'number') { lo = Math.min(lo ?? r.y, r.y); hi = Math.max(hi ?? r.y, r.y); }
  if (lo === null || hi === null || !Number.isFinite(lo) || !Number.isFinite(hi)) return [0, 1];
  const pad = (hi - lo) * 0.08 || 1;
  return [lo - pad, hi + pad];
}

function shadeGaps(u, gaps) {
  const { ctx, bbox } = u;
  ctx.save();
  ctx.fillStyle = 'rgba(138, 148, 163, 0.22)';
  ctx.strokeStyle = 'rgba(138, 148, 163, 0.5)';
  for (const [a, b] of gaps) {
    const x0 = Math.max(bbox.left, u.valToPos(a, 'x', true));
    const x1 = Math.min(bbox.left + bbox.width, u.valToPos(b, 'x', true));
    if (x1 <= x0) continue;
    ctx.fillRect(x0, bbox.top, x1 - x0, bbox.height);
    // hatching, so the shading reads in black and white too
    ctx.beginPath();
    for (let x = x0 - bbox.height; x < x1; x += 12) {
      ctx.moveTo(Math.max(x, x0), bbox.top + Math.max(0, x0 - x));
      ctx.lineTo(Math.min(x + bbox.height, x1), bbox.top + Math.min(bbox.height, x1 - x));
    }
    ctx.stroke();
  }
  ctx.restore();
}

function drawRefs(u, refs, keys) {
  const { ctx, bbox } = u;
  ctx.save();
  ctx.setLineDash([6, 4]);
  ctx.lineWidth = 1.2;
  ctx.font = '11px system-ui, sans-serif';
  const first = u.series.find((x, i) => i > 0 && x.show);
  for (const r of refs) {
    const si = keys.indexOf(r.key) + 1;
    if (si < 1 || !u.series[si].show) continue;
    const y = u.valToPos(r.y, unitScale(r.key), true);
    if (y < bbox.top || y > bbox.top + bbox.height) continue;
    const high = /high|A2/.test(r.label);
    ctx.strokeStyle = high ? '#ff4d4f' : /A1/.test(r.label) ? '#f0b429' : '#4da3ff';
    ctx.beginPath();
    ctx.moveTo(bbox.left, y);
    ctx.lineTo(bbox.left + bbox.width, y);
    ctx.stroke();
    ctx.fillStyle = ctx.strokeStyle;
    // Lines of the first axis are named on the left, those of the second on the right.
    const left = !first || first.scale === unitScale(r.key);
    ctx.textAlign = left ? 'left' : 'right';
    ctx.fillText(`${r.label} ${r.y.toFixed(1)}`, left ? bbox.left + 4 : bbox.left + bbox.width - 4, y - 3);
  }
  ctx.restore();
}
