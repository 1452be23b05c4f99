// The trend chart: one uPlot chart of a sensor's trend entry. Every unit has an axis of its own,
// labelled with the unit, so no value is read against another quantity's scale; the limits in
// force (and a crystal sensor's ISA-71.04 class boundaries) are dashed reference lines named
// beside their line, never over another name; the outage gaps are shaded; over windows of days
// and longer each series carries its min/max band (the hourly spread behind the averages, as the
// PDF report draws it), and its axis covers the band as well as the line; drag-to-zoom on the
// time axis; click a legend entry to hide or show a series (its axis comes and goes with it).
// Values are in the site's units. On a narrow screen the axes are as thin as their numbers and
// name their unit above them, so three units still leave the plot most of the width.

import uPlot from '/ui/vendor/uPlot.esm.js';
import * as fmt from './format.js';

const COLOURS = ['#3aa0ff', '#2fbf71', '#f0b429', '#c77dff', '#ff8c42', '#5fd3f3', '#e85d75', '#a3be8c'];
// Shown only on request (click the legend): the radio and battery values, and the slow
// bookkeeping values of corrosion sensors.
const HIDDEN = new Set(['rssi', 'snr', 'battery_v', 'fcnt', 'days', 'life', 'life_used', 'cu_A', 'ag_A']);
const TEMP_KEYS = ['temp_f', 'probe_f', 'probe3_f'];
// The ISA-71.04 class boundaries a crystal sensor's rates are read against: the copper
// thresholds (Å per 30 days), named as the PDF report's rate chart names them.
const ISA_LINES = [[300, 'Cu G1|G2', 'c1'], [1000, 'G2|G3', 'c2'], [2000, 'G3|GX', 'c3']];
// Below this width (CSS px) a chart is laid out for a phone: thin axes with their unit on top.
const NARROW_W = 600;
const AXIS_FONT_NARROW = '10px system-ui, "DejaVu Sans", sans-serif';
const UNIT_FONT_NARROW = 'bold 10px system-ui, "DejaVu Sans", sans-serif';
const UNIT_ROW = 16;  // room above the plot for the unit names of the thin axes
// Windows at least this long draw the min/max band.
export const BAND_FROM_S = 3 * 86400;

// The least span an axis shows, by unit, so that noise of a few tenths never fills the height
// and looks like a swing across the limits.
const LEAST_SPAN = {
  '°F': 10, '°C': 5, '% RH': 20, V: 0.5, dBm: 20, dB: 10, ppm: 2, '%vol': 2, '%LEL': 10,
  'Å/30 d': 100, Å: 100, 'nm/30 d': 10, nm: 10, '%': 10, days: 10,
};

// The reference lines of the limits in force: [{key, y (shown unit), label, kind}]. `lim` is
// whatever holds `plim`, `hlim` and `gases` (the sensor's current row, or the trend entry).
export function referenceLines(lim, keys) {
  const out = [];
  const has = (k) => keys.includes(k);
  (lim.plim || []).forEach((p, i) => {
    const key = TEMP_KEYS[i];
    if (!Array.isArray(p) || !key || !has(key)) return;
    const name = fmt.keyName(key);
    if (typeof p[0] === 'number') out.push({ key, y: fmt.disp(key, p[0]), label: `${name} low`, kind: 'lo' });
    if (typeof p[1] === 'number') out.push({ key, y: fmt.disp(key, p[1]), label: `${name} high`, kind: 'hi' });
  });
  const h = lim.hlim;
  const hk = has('hum') ? 'hum' : has('rh') ? 'rh' : null;
  if (Array.isArray(h) && hk) {
    if (typeof h[0] === 'number') out.push({ key: hk, y: h[0], label: 'Humidity low', kind: 'lo' });
    if (typeof h[1] === 'number') out.push({ key: hk, y: h[1], label: 'Humidity high', kind: 'hi' });
  }
  // The summary row lists gases as [{k, sp}]; the trend entry as {key: sp}.
  const gases = Array.isArray(lim.gases) ? lim.gases.map((g) => [g.k, g.sp]) : Object.entries(lim.gases || {});
  for (const [k, sp] of gases) {
    if (!Array.isArray(sp) || !has(k)) continue;
    const o2 = k === 'o2';
    if (typeof sp[0] === 'number') out.push({ key: k, y: sp[0], label: `${fmt.keyName(k)} ${o2 ? 'low' : 'A1'}`, kind: o2 ? 'lo' : 'a1' });
    if (typeof sp[1] === 'number') out.push({ key: k, y: sp[1], label: `${fmt.keyName(k)} ${o2 ? 'high' : 'A2'}`, kind: 'hi' });
  }
  // The class lines belong to the rates' axis: shown while either rate is.
  const rate = has('cu_rate') ? 'cu_rate' : has('ag_rate') ? 'ag_rate' : null;
  if (rate) for (const [y, label, kind] of ISA_LINES) out.push({ key: rate, y, label, kind, dec: 0, onAxis: true });
  return out;
}

// Temperatures first, then the sensor's other measured values, then the radio and battery
// values, which start hidden. One order for the chart's legend and the statistics table.
const FIRST = ['temp_f', 'probe_f', 'probe3_f', 'cart_f'];
export function keyRank(k) {
  const i = FIRST.indexOf(k);
  if (i >= 0) return i;
  return HIDDEN.has(k) ? 100 : (k === 'hum' || k === 'rh') ? 50 : 10;
}
export const byKeyRank = (a, b) => keyRank(a) - keyRank(b) || a.localeCompare(b);

// Joins the per-key point lists ([t, avg, min, max]) into uPlot's columns, with the min and max
// columns beside them for the band. A gap gets a point of nulls in its middle, so no line is
// drawn across an outage.
// A bucket's point stands at the bucket's middle: today's daily point at noon, the current
// hour's at half past. Before then it lies after the window's end (now) and would be left out,
// today's readings with it, so a point is drawn no later than `range[1]` and no earlier than
// `range[0]` (the first day's bucket starts at its midnight): every reading of the window shows.
export function columns(entry, range = null) {
  const pts = entry.pts || {};
  const keys = (entry.keys || Object.keys(pts)).filter((k) => (pts[k] || []).length).sort(byKeyRank);
  const at = range ? (t) => Math.min(Math.max(t, range[0]), range[1]) : (t) => t;
  const xs = new Set();
  for (const k of keys) for (const p of pts[k]) xs.add(at(p[0]));
  for (const g of entry.gaps || []) xs.add((g[0] + g[1]) / 2);
  const x = Float64Array.from(xs).sort();
  const index = new Map();
  x.forEach((t, i) => index.set(t, i));
  const ys = [], lows = [], highs = [];
  for (const k of keys) {
    const col = new Array(x.length).fill(null);
    const lo = new Array(x.length).fill(null);
    const hi = new Array(x.length).fill(null);
    let spread = false;
    for (const p of pts[k]) {
      const i = index.get(at(p[0]));
      col[i] = fmt.disp(k, p[1]);
      lo[i] = fmt.disp(k, p[2]);
      hi[i] = fmt.disp(k, p[3]);
      if (lo[i] !== null && hi[i] !== null && hi[i] !== lo[i]) spread = true;
    }
    ys.push(col);
    lows.push(spread ? lo : null);
    highs.push(spread ? hi : null);
  }
  return { keys, data: [Array.from(x), ...ys], lows, highs };
}

function unitScale(key) { return fmt.unitOf(key) || key; }

// [lo, hi] widened to the min/max bands of the shown series on the axis of `unit`, over the
// points in view (uPlot has set each series' `idxs` to them before it asks for a range). No
// shown series (lo and hi null): left as it is, so the axis is hidden as before.
function bandExtent(u, unit, lows, highs, lo, hi) {
  if (lo === null || hi === null || lo === undefined || hi === undefined) return [lo, hi];
  const [i0, i1] = u.series[0].idxs || [0, u.data[0].length - 1];
  if (i0 === null || i1 === null) return [lo, hi];
  lows.forEach((low, i) => {
    const s = u.series[i + 1], high = highs[i];
    if (!low || !high || !s.show || s.scale !== unit) return;
    for (let j = i0; j <= i1; j++) {
      if (low[j] !== null && Number.isFinite(low[j])) lo = Math.min(lo, low[j]);
      if (high[j] !== null && Number.isFinite(high[j])) hi = Math.max(hi, high[j]);
    }
  });
  return [lo, hi];
}

// Quantities that cannot fall below zero (a gas concentration, a humidity, a metal loss or film
// thickness, a voltage): their axis stops at zero unless a reading itself is below it.
const FROM_ZERO = new Set(['ppm', '%vol', '%LEL', '% RH', 'nm', 'Å', 'V']);

// The range of one unit's axis: the shown values and the limits on it (of the class lines, up to
// the next above the values), padded, at least the unit's least span. No shown series: no range, and uPlot hides the axis.
export function axisRange(lo, hi, refs, unit) {
  if (lo === null || hi === null || lo === undefined || hi === undefined || !Number.isFinite(lo) || !Number.isFinite(hi)) return [null, null];
  const mine = refs.filter((r) => unitScale(r.key) === unit && typeof r.y === 'number');
  // A limit is always in sight. Of the class lines only those up to the first one above the
  // readings are (the class they would reach next): the rest would squash rates near 100 into
  // the floor of an axis stretched to 2000.
  const next = Math.min(...mine.filter((r) => r.onAxis && r.y > hi).map((r) => r.y));
  for (const r of mine) {
    if (r.onAxis && r.y > next) continue;
    lo = Math.min(lo, r.y);
    hi = Math.max(hi, r.y);
  }
  const floor = FROM_ZERO.has(unit) && lo >= 0 ? 0 : -Infinity;
  const least = LEAST_SPAN[unit] || 0;
  if (hi - lo < least) {
    const mid = (hi + lo) / 2;
    lo = mid - least / 2;
    hi = mid + least / 2;
  }
  // The least span widened below zero: moved up instead, keeping its height.
  if (lo < floor) { hi += floor - lo; lo = floor; }
  const pad = (hi - lo) * 0.08 || 1;
  return [Math.max(floor, lo - pad), hi + pad];
}

// `state.refs` may be replaced later (a limit saved): redraw the chart to show the new lines.
export function trendChart(host, entry, range, width, state) {
  const { keys, data, lows, highs } = columns(entry, range);
  const band = range[1] - range[0] >= BAND_FROM_S;
  const units = [...new Set(keys.map(unitScale))];
  const scales = { x: { time: true, min: range[0], max: range[1] } };
  for (const u of units) {
    scales[u] = { auto: true, range: (self, lo, hi) => {
      // uPlot sizes a scale from the averages it draws; a band drawn beside them must fit too.
      if (band) [lo, hi] = bandExtent(self, u, lows, highs, lo, hi);
      return axisRange(lo, hi, state.refs, u);
    } };
  }
  const narrow = width < NARROW_W;
  // A phone's week still gets a tick a day: the dates are short enough for the closer spacing.
  const axes = [{ stroke: '#8fa1b5', grid: { stroke: '#263446' }, ticks: { stroke: '#263446' }, space: narrow ? 36 : 50 }];
  units.forEach((u, i) => axes.push(narrow ? {
    scale: u, side: i % 2 === 0 ? 3 : 1, stroke: '#8fa1b5', font: AXIS_FONT_NARROW, gap: 3,
    size: (self, values) => thinAxisSize(values, u),
    grid: { show: i === 0, stroke: '#263446' }, ticks: { size: 4, stroke: '#263446' },
  } : {
    scale: u, side: i % 2 === 0 ? 3 : 1, label: u, labelSize: 18, stroke: '#8fa1b5',
    grid: { show: i === 0, stroke: '#263446' }, ticks: { stroke: '#263446' },
  }));
  const series = [{}].concat(keys.map((k, i) => ({
    label: `${fmt.keyName(k)}${fmt.unitOf(k) ? ' (' + fmt.unitOf(k) + ')' : ''}`,
    scale: unitScale(k),
    stroke: COLOURS[i % COLOURS.length],
    width: 1.5,
    show: !HIDDEN.has(k),
    spanGaps: false,
    points: { show: (u) => u.data[0].length < 60 },
    value: (u, v) => (v === null || v === undefined ? '–' : v.toFixed(k === 'battery_v' || k === 'cl2' || k === 'clo2' ? 2 : 1)),
  })));
  const opts = {
    width, height: Math.max(240, Math.min(420, Math.round(width * 0.42))),
    scales, axes, series,
    padding: narrow ? [UNIT_ROW, null, null, null] : undefined,
    cursor: { drag: { x: true, y: false, setScale: true } },
    legend: { live: true },
    hooks: {
      drawClear: [(u) => shadeGaps(u, entry.gaps || [])],
      drawAxes: [(u) => { if (band) drawBands(u, lows, highs); }],
      draw: [(u) => { u.tmLabels = drawRefs(u, state.refs, keys); if (narrow) drawUnits(u); }],
    },
  };
  const chart = new uPlot(opts, data, host);
  // The chart stays reachable from its box, so its scales and axes can be checked from outside.
  host.tmChart = chart;
  chart.tmKeys = keys;
  chart.tmBand = band;
  chart.tmBands = { lows, highs };
  return chart;
}

// ---- thin axes (narrow charts) ----

let measurer = null;
function textWidth(text, font) {
  if (!measurer) measurer = document.createElement('canvas').getContext('2d');
  measurer.font = font;
  return measurer.measureText(text).width;
}

// A thin axis is as wide as its widest number or its unit name, plus the tick and the gap.
function thinAxisSize(values, unit) {
  let w = textWidth(unit, UNIT_FONT_NARROW);
  for (const v of values || []) if (v !== null && v !== undefined) w = Math.max(w, textWidth(String(v), AXIS_FONT_NARROW));
  return Math.ceil(w) + 4 + 3 + 2;
}

// Each thin axis names its unit in the row above the plot, centred over the axis.
function drawUnits(u) {
  const { ctx, bbox } = u;
  const px = uPlot.pxRatio;
  ctx.save();
  ctx.font = UNIT_FONT_NARROW.replace(/(\d+)px/, (m, n) => `${Number(n) * px}px`);
  ctx.fillStyle = '#8fa1b5';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'alphabetic';
  for (const a of u.axes.slice(1)) {
    if (!a._show || !a.scale) continue;
    const mid = a.side === 3 ? a._pos - a._size / 2 : a._pos + a._size / 2;
    ctx.fillText(a.scale, mid * px, bbox.top - 5 * px);
  }
  ctx.restore();
}

function shadeGaps(u, gaps) {
  const { ctx, bbox } = u;
  ctx.save();
  ctx.fillStyle = 'rgba(138, 148, 163, 0.22)';
  ctx.strokeStyle = 'rgba(138, 148, 163, 0.5)';
  ctx.lineWidth = uPlot.pxRatio;
  for (const [a, b] of gaps) {
    const x0 = Math.max(bbox.left, u.valToPos(a, 'x', true));
    const x1 = Math.min(bbox.left + bbox.width, u.valToPos(b, 'x', true));
    if (x1 <= x0) continue;
    ctx.fillRect(x0, bbox.top, x1 - x0, bbox.height);
    // hatching, so the shading reads in black and white too
    ctx.beginPath();
    const step = 12 * uPlot.pxRatio;
    for (let x = x0 - bbox.height; x < x1; x += step) {
      ctx.moveTo(Math.max(x, x0), bbox.top + Math.max(0, x0 - x));
      ctx.lineTo(Math.min(x + bbox.height, x1), bbox.top + Math.min(bbox.height, x1 - x));
    }
    ctx.stroke();
  }
  ctx.restore();
}

// The min/max band of each shown series: a translucent area in the series' colour, broken
// where the series is.
function drawBands(u, lows, highs) {
  const { ctx, bbox } = u;
  const xs = u.data[0];
  ctx.save();
  ctx.beginPath();
  ctx.rect(bbox.left, bbox.top, bbox.width, bbox.height);
  ctx.clip();
  lows.forEach((lo, i) => {
    const s = u.series[i + 1];
    const hi = highs[i];
    if (!lo || !hi || !s.show) return;
    ctx.fillStyle = COLOURS[i % COLOURS.length];
    ctx.globalAlpha = 0.2;
    let start = -1;
    const flush = (end) => {
      if (start < 0) return;
      ctx.beginPath();
      for (let j = start; j < end; j++) ctx.lineTo(u.valToPos(xs[j], 'x', true), u.valToPos(hi[j], s.scale, true));
      for (let j = end - 1; j >= start; j--) ctx.lineTo(u.valToPos(xs[j], 'x', true), u.valToPos(lo[j], s.scale, true));
      ctx.closePath();
      ctx.fill();
      start = -1;
    };
    for (let j = 0; j < xs.length; j++) {
      if (lo[j] === null || hi[j] === null) flush(j);
      else if (start < 0) start = j;
    }
    flush(xs.length);
  });
  ctx.restore();
}

const LINE_COLOUR = { hi: '#ff4d4f', a1: '#f0b429', lo: '#4da3ff', c1: '#f0b429', c2: '#ff8c42', c3: '#ff4d4f' };

// Where the names of the reference lines go, so that none covers another. Each label
// {y, w, left} (y its line, w its width, left: it starts at the plot's left edge, else it ends at
// the right edge) gets {x, top}: its box of height `h` sits just above its line; where a name is
// there already it moves beside it on the same row (as the PDF report sets close labels side
// by side), then just below its line, and only when neither row has room, down (then up) to the
// nearest free row. Names one above the other keep `gapY` between them: two boxes that touch
// read as one name of two lines, and neither line's name can be told. Everything in the units
// of `box` ({left, top, right, bottom}).
export function placeLabels(labels, box, h, { pad = 4, gapX = 8, gapY = 3 } = {}) {
  const placed = [];
  const out = new Array(labels.length);
  const fits = (r) => r.left >= box.left - 0.01 && r.right <= box.right + 0.01 && r.top >= box.top - 0.01 && r.bottom <= box.bottom + 0.01 &&
    !placed.some((p) => r.left < p.right + gapX && p.left < r.right + gapX && r.top < p.bottom + gapY && p.top < r.bottom + gapY);
  const order = labels.map((l, i) => i).sort((a, b) => labels[a].y - labels[b].y);
  for (const i of order) {
    const l = labels[i];
    const start = l.left ? box.left + pad : box.right - pad - l.w;
    const rect = (x, top) => ({ left: x, right: x + l.w, top, bottom: top + h });
    // On one row: the side's edge first, then beside each name already on that row.
    const spots = (top) => [start, ...placed.filter((p) => p.top < top + h && top < p.bottom)
      .sort((a, b) => (l.left ? a.left - b.left : b.right - a.right))
      .map((p) => (l.left ? p.right + gapX : p.left - gapX - l.w))];
    const above = l.y - h - 1, below = l.y + 2;
    let got = null;
    for (const top of [above, below]) {
      for (const x of spots(top)) if (fits(rect(x, top))) { got = rect(x, top); break; }
      if (got) break;
    }
    // Rows a pixel apart: a free row is found however the names above and below lie.
    for (let k = 1; !got && k <= Math.ceil(box.bottom - box.top); k++) {
      for (const top of [below + k, above - k]) if (fits(rect(start, top))) { got = rect(start, top); break; }
    }
    // A chart too small for all its names: the name sits at its line, over the others.
    if (!got) got = rect(start, Math.min(Math.max(above, box.top), box.bottom - h));
    placed.push(got);
    out[i] = { x: got.left, top: got.top };
  }
  return out;
}

// The reference lines, each named with its value and unit beside its line at its axis's side
// (placeLabels keeps the names apart); text and dashes are scaled with the screen's pixel ratio
// so they read the same at 2x. Returns the names' boxes in CSS pixels, so they can be checked.
function drawRefs(u, refs, keys) {
  const { ctx, bbox } = u;
  const px = uPlot.pxRatio;
  const fontPx = 11 * px;
  ctx.save();
  ctx.setLineDash([6 * px, 4 * px]);
  ctx.lineWidth = 1.2 * px;
  ctx.font = `${fontPx}px system-ui, sans-serif`;
  ctx.textAlign = 'left';
  ctx.textBaseline = 'alphabetic';
  const labels = [];
  for (const r of refs) {
    const si = keys.indexOf(r.key) + 1;
    if (si < 1) continue;
    const scale = unitScale(r.key);
    // A limit goes with its own series; a class line with any series on its axis.
    const shown = r.onAxis ? u.series.some((s, i) => i > 0 && s.show && s.scale === scale) : u.series[si].show;
    if (!shown) continue;
    const y = u.valToPos(r.y, scale, true);
    if (!Number.isFinite(y) || y < bbox.top || y > bbox.top + bbox.height) continue;
    const colour = LINE_COLOUR[r.kind] || '#4da3ff';
    ctx.strokeStyle = colour;
    ctx.beginPath();
    ctx.moveTo(bbox.left, y);
    ctx.lineTo(bbox.left + bbox.width, y);
    ctx.stroke();
    const axis = u.axes.find((a) => a.scale === scale);
    const digits = r.dec ?? (r.key === 'cl2' || r.key === 'clo2' ? 2 : 1);
    const text = `${r.label} ${r.y.toFixed(digits)} ${fmt.unitOf(r.key)}`.trim();
    labels.push({ y, colour, text, left: !axis || axis.side === 3, w: ctx.measureText(text).width + 4 * px });
  }
  // A narrow chart has room for one column of names only: all start at the left.
  if (bbox.width < 560 * px) for (const l of labels) l.left = true;
  const h = fontPx + 4 * px;
  const box = { left: bbox.left, top: bbox.top, right: bbox.left + bbox.width, bottom: bbox.top + bbox.height };
  const spots = placeLabels(labels, box, h, { pad: 2 * px, gapX: 8 * px, gapY: 3 * px });
  const boxes = [];
  labels.forEach((l, i) => {
    const { x, top } = spots[i];
    ctx.fillStyle = 'rgba(10, 16, 23, 0.75)';
    ctx.fillRect(x, top, l.w, h);
    ctx.fillStyle = l.colour;
    ctx.fillText(l.text, x + 2 * px, top + fontPx);
    boxes.push({ text: l.text, x: x / px, y: top / px, w: l.w / px, h: h / px });
  });
  ctx.restore();
  return boxes;
}
