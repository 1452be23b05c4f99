// Numbers, units, temperatures, times and state words as the dashboard shows them. Temperatures
// arrive in degrees Fahrenheit; `setFahrenheit` follows the site setting ("cfg.f" of the summary).

let fahrenheit = true;
export function setFahrenheit(f) { fahrenheit = !!f; }
export function isFahrenheit() { return fahrenheit; }

const TEMP_KEYS = new Set(['temp_f', 'probe_f', 'probe3_f', 'cart_f']);
export const isTempKey = (k) => TEMP_KEYS.has(k);

const UNITS = {
  hum: '% RH', rh: '% RH', battery_v: 'V', rssi: 'dBm', snr: 'dB', cu_rate: 'Å/30 d',
  ag_rate: 'Å/30 d', cu_A: 'Å', ag_A: 'Å', a30: 'Å/30 d', rate_nm: 'nm/30 d', loss_nm: 'nm',
  life: '%', life_used: '%', days: 'days',
  h2s: 'ppm', cl2: 'ppm', nh3: 'ppm', co: 'ppm', o2: '%vol', lel: '%LEL', clo2: 'ppm',
};
const NAMES = {
  temp_f: 'Temperature', probe_f: 'Probe 2', probe3_f: 'Probe 3', cart_f: 'Cartridge temperature',
  hum: 'Humidity', rh: 'Humidity', battery_v: 'Battery', rssi: 'Signal (RSSI)',
  snr: 'Signal-to-noise', cu_rate: 'Copper rate', ag_rate: 'Silver rate', cu_A: 'Copper film',
  ag_A: 'Silver film', a30: 'Reactivity', rate_nm: 'Metal loss rate', loss_nm: 'Total metal loss',
  life: 'Life left', life_used: 'Life used', days: 'Days in service',
  h2s: 'H₂S', cl2: 'Cl₂', nh3: 'NH₃', co: 'CO', o2: 'O₂', lel: 'LEL', clo2: 'ClO₂',
};
const TWO_DECIMALS = new Set(['battery_v', 'cl2', 'clo2']);

export function unitOf(key) {
  if (isTempKey(key)) return fahrenheit ? '°F' : '°C';
  return UNITS[key] || '';
}
export function keyName(key) { return NAMES[key] || key; }

// The number in the unit shown on screen (°C when the site shows Celsius).
export function disp(key, v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return null;
  if (isTempKey(key) && !fahrenheit) return (v - 32) * 5 / 9;
  return v;
}
// A temperature difference or a limit in °F shown in the site's unit.
export function tempDisp(vF) { return disp('temp_f', vF); }
// A value typed by the user in the site's unit back to °F.
export function tempToF(v) { return fahrenheit ? v : v * 9 / 5 + 32; }

export function num(v, digits = 1) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '–';
  return v.toFixed(digits);
}

// "72.4 °F", "3.61 V", "–".
export function fmt(key, v) {
  const d = disp(key, v);
  if (d === null) return '–';
  const u = unitOf(key);
  const s = d.toFixed(TWO_DECIMALS.has(key) ? 2 : 1);
  return u ? `${s} ${u}` : s;
}

// State words and shapes: a state is never told by its colour alone.
// The same word in every view (tiles, header, plans, sensor page): the states' own names.
const STATES = {
  ok: { word: 'OK', shape: '●', rank: 4 },
  warn: { word: 'Warning', shape: '◆', rank: 2 },
  hi: { word: 'High alarm', shape: '▲', rank: 0 },
  lo: { word: 'Low alarm', shape: '▼', rank: 1 },
  off: { word: 'Offline', shape: '○', rank: 3 },
};
export const STATE_KEYS = Object.keys(STATES);
export function stateWord(st) { return (STATES[st] || { word: String(st || '?') }).word; }
export function stateShape(st) { return (STATES[st] || { shape: '■' }).shape; }
// Alarms first, then warnings, offline, ok.
export function stateRank(st) { return STATES[st] ? STATES[st].rank : 5; }

const KINDS = { temp: 'Temperature', corr_q: 'Corrosion (ISA)', corr_er: 'Corrosion (ER)',
  corr_node: 'Corrosion node', gas: 'Gas' };
export function kindName(k) { return KINDS[k] || String(k || ''); }

export function sevWord(s) {
  return { alarm: 'Alarm', warning: 'Warning', info: 'Info' }[s] || String(s || '');
}

// "5 s", "3 min", "2 h 5 min", "4 d".
export function age(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '–';
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  if (s < 86400) {
    const m = Math.floor((s % 3600) / 60);
    return m ? `${Math.floor(s / 3600)} h ${m} min` : `${Math.floor(s / 3600)} h`;
  }
  return `${Math.floor(s / 86400)} d`;
}

const pad = (n) => String(n).padStart(2, '0');
// Local "2026-12-17 14:05:09" (or without seconds).
export function dateTime(t, seconds = false) {
  if (typeof t !== 'number' || !t) return '–';
  const d = new Date(t * 1000);
  const base = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return seconds ? `${base}:${pad(d.getSeconds())}` : base;
}
export function date(t) {
  if (typeof t !== 'number' || !t) return '–';
  const d = new Date(t * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
export function interval(s) {
  if (typeof s !== 'number') return '–';
  return s < 120 ? `${Math.round(s)} s` : `${Math.round(s / 60)} min`;
}

// A number as the alert texts write it: `digits` decimals, then the unit.
function withUnit(v, digits, unit) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '–';
  const t = v.toFixed(digits);
  return unit ? `${t} ${unit}` : t;
}

const CLASSES = ['G1', 'G2', 'G3', 'GX'];
const TEMP_PROBES = ['temp_f', 'probe_f', 'probe3_f'];

// An alert's value with its unit and the precision of its title, told from the condition id
// ("<sensor>|<what>|..."): a corrosion class as its name (G2), an exposure average with two
// decimals, a battery with two, signal in whole dBm. `kind` is the sensor's kind when known.
export function alertValue(a, kind) {
  const v = a && a.val;
  if (typeof v !== 'number' || !Number.isFinite(v)) return '–';
  const parts = String(a.cond || '').split('|');
  const sensor = String(a.sensor || '');
  // The sensor's own name may hold "|": the condition's parts follow it.
  const rest = parts.slice(sensor ? sensor.split('|').length : 1);
  const [what, key] = rest;
  if (TEMP_PROBES.includes(what)) return fmt(what, v);
  switch (what) {
    case 'hum': return withUnit(v, 0, '% RH');
    case 'gas': return fmt(key, v);
    case 'twa': case 'stel': return withUnit(v, 2, 'ppm');
    case 'corr':
      if (kind === 'corr_er') return fmt('rate_nm', v);
      return CLASSES[Math.round(v)] ? `class ${CLASSES[Math.round(v)]}` : withUnit(v, 0, '');
    case 'signal': return withUnit(v, 0, 'dBm');
    case 'loss': return withUnit(v, 1, '%');
    case 'battery': return withUnit(v, 2, 'V');
    default: return withUnit(v, 1, '');
  }
}

const STATE_BADGES = new Set(['FAULT', 'NO CARTRIDGE', 'UNKNOWN CARTRIDGE']);
const cmp = (v, op, lim, key) => `${fmt(key, v)} ${op} ${fmt(key, lim)}`;

// The corrosion setting a class or level has reached: `corr` is the summary's "cfg.corr"
// ({cls: [warning, alarm], lvl: [warning, alarm]}); empty when it is not known.
function corrSetting(st, pair) {
  if (!Array.isArray(pair)) return '';
  if (st === 'hi' && pair[1]) return ` ≥ alarm setting ${pair[1]}`;
  if (st === 'warn' && pair[0]) return ` ≥ warning setting ${pair[0]}`;
  return '';
}

// Why a sensor is in its state, in words: which quantity passed which limit ("Temperature
// 71.8 °F > 68.0 °F"), a gas past its setpoint, a corrosion class or level and the setting it
// reached (with `corr`, the summary's "cfg.corr"). Empty when the values give no reason (an OK
// sensor, or a warning that its badges explain).
export function stateReason(r, corr) {
  if (!r || !r.v) return '';
  const out = [];
  if (r.k === 'temp') {
    (r.plim || []).forEach((p, i) => {
      const key = TEMP_PROBES[i];
      const v = r.v[key];
      if (!Array.isArray(p) || typeof v !== 'number') return;
      const name = (r.gw && Array.isArray(r.gw.probes) && r.gw.probes[i]) || keyName(key);
      if (typeof p[1] === 'number' && v > p[1]) out.push(`${name} ${cmp(v, '>', p[1], key)}`);
      else if (typeof p[0] === 'number' && v < p[0]) out.push(`${name} ${cmp(v, '<', p[0], key)}`);
    });
    const h = r.v.hum, hl = r.hlim;
    if (Array.isArray(hl) && typeof h === 'number') {
      if (typeof hl[1] === 'number' && h > hl[1]) out.push(`Humidity ${cmp(h, '>', hl[1], 'hum')}`);
      else if (typeof hl[0] === 'number' && h < hl[0]) out.push(`Humidity ${cmp(h, '<', hl[0], 'hum')}`);
    }
  } else if (r.k === 'gas') {
    for (const g of r.gases || []) {
      if (!g.a || typeof g.v !== 'number') continue;
      const sp = Array.isArray(g.sp) ? g.sp : [];
      if (g.k === 'o2') out.push(`O₂ ${fmt('o2', g.v)} outside ${sp[0]}–${sp[1]} %vol`);
      else if (g.a === 2) out.push(`${keyName(g.k)} ${cmp(g.v, '≥', sp[1], g.k)} (A2)`);
      else out.push(`${keyName(g.k)} ${cmp(g.v, '≥', sp[0], g.k)} (A1)`);
    }
  } else if (r.lvl && (r.k === 'corr_er' || r.k === 'corr_node')) {
    out.push(`Level ${r.lvl}${typeof r.v.rate_nm === 'number' ? ` (${fmt('rate_nm', r.v.rate_nm)})` : ''}`
      + corrSetting(r.st, corr && corr.lvl));
  } else if (r.cls) {
    out.push(`Class ${r.cls}${corrSetting(r.st, corr && corr.cls)}`);
  }
  // A fault the sensor reports puts it in warning although its values are fine; named as the
  // alert of that badge names it ("Fault", "No cartridge").
  if (!out.length) {
    for (const b of r.badges || []) if (STATE_BADGES.has(b)) out.push(b.charAt(0) + b.slice(1).toLowerCase());
  }
  return out.join(' · ');
}

// A sensor's main value in a few characters, as a pin or a short line shows it.
export function mainText(r) {
  if (!r || !r.v) return '–';
  if (r.k === 'temp') return fmt('temp_f', r.v.temp_f);
  if (r.k === 'gas') {
    const g = (r.gases || []).find((x) => typeof x.v === 'number');
    return g ? `${keyName(g.k)} ${fmt(g.k, g.v)}` : '–';
  }
  if (r.k === 'corr_er') return fmt('rate_nm', r.v.rate_nm);
  return r.cls ? `Class ${r.cls}` : '–';
}
