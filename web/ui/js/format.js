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
const STATES = {
  ok: { word: 'OK', shape: '●', rank: 4 },
  warn: { word: 'Warning', shape: '◆', rank: 2 },
  hi: { word: 'High', shape: '▲', rank: 0 },
  lo: { word: 'Low', shape: '▼', rank: 1 },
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
