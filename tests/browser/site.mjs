// The program under test: a fresh data folder, a free loopback port, the program started and
// stopped by the test. Readings come from the demo simulator when this build has one; otherwise
// from daily CSV logs written here, which the program reloads at start like a real site's.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { WAIT_MS } from './browser.mjs';

export const PIN = '2468';

// A loopback port that was free a moment ago, chosen below the kernel's ephemeral range (32768
// and up), where any outgoing connection of a test running beside this one could take it first.
let nextPort = 20000 + ((process.pid * 7919) % 12000);
export async function freePort() {
  for (let attempt = 0; attempt < 2000; attempt++) {
    nextPort = 20000 + ((nextPort - 20000 + 7) % 12000);
    const port = nextPort;
    const ok = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  throw new Error('no free loopback port below 32768');
}

const pad = (n) => String(n).padStart(2, '0');
const localText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
const localDate = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

const COLS = ['temp_f', 'hum', 'probe_f', 'probe3_f', 'cu_A', 'ag_A', 'cu_rate', 'ag_rate', 'days', 'rh',
  'life', 'loss_nm', 'rate_nm', 'h2s', 'cl2', 'nh3', 'co', 'o2', 'lel', 'clo2', 'battery_v'];

// Daily logs of `count` sensors over the last `hours` hours, one reading every `stepMin` minutes.
// T-001 runs hot (an alarm), T-002 stopped reporting two hours ago (offline) and T-003 has a
// four-hour outage in the middle (a shaded gap); every tenth sensor is a gas sensor.
export function writeLogs(dataDir, { count = 12, hours = 30, stepMin = 10 } = {}) {
  const logs = path.join(dataDir, 'logs');
  fs.mkdirSync(logs, { recursive: true });
  const header = ['timestamp', 'sensor', 'kind', ...COLS, 'flags', 'rssi_dBm', 'snr_dB', 'frame_count'].join(',') + '\r\n';
  const files = new Map();
  const now = Date.now();
  const start = now - hours * 3600e3;
  let fcnt = 0;
  for (let t = start; t <= now - 60e3; t += stepMin * 60e3) {
    const d = new Date(t);
    const day = localDate(d);
    if (!files.has(day)) files.set(day, [header]);
    const rows = files.get(day);
    const k = (t - start) / 3600e3;
    fcnt++;
    for (let i = 1; i <= count; i++) {
      const name = `${i % 10 === 0 ? 'G' : 'T'}-${String(i).padStart(3, '0')}`;
      if (i === 2 && t > now - 2 * 3600e3) continue;
      if (i === 3 && k > hours / 2 - 2 && k < hours / 2 + 2) continue;
      const v = Object.fromEntries(COLS.map((c) => [c, '']));
      let kind = 'temp';
      if (name.startsWith('G')) {
        kind = 'gas';
        v.h2s = (1 + Math.sin(k + i)).toFixed(1);
        v.o2 = '20.9';
        v.co = (3 + 2 * Math.sin(k / 3 + i)).toFixed(1);
      } else {
        v.temp_f = (i === 1 ? 118 + Math.sin(k) : 68 + 4 * Math.sin(k / 4 + i) + (i % 7)).toFixed(1);
        v.hum = (45 + 10 * Math.sin(k / 5 + i)).toFixed(1);
      }
      v.battery_v = (3.6 - i * 0.001).toFixed(3);
      const rssi = -70 - (i % 40), snr = (8 - (i % 12)).toFixed(1);
      rows.push([localText(d), name, kind, ...COLS.map((c) => v[c]), '', rssi, snr, fcnt].join(',') + '\r\n');
    }
  }
  for (const [day, rows] of files) fs.writeFileSync(path.join(logs, `tollamere_${day}.csv`), rows.join(''));
}

export class Program {
  constructor(bin, dataDir, port) { Object.assign(this, { bin, dataDir, port, proc: null, out: '' }); }

  start(args) {
    this.args = args;
    this.out = '';
    this.proc = spawn(this.bin, ['--no-browser', ...args], {
      env: { ...process.env, TOLLAMERE_DATA: this.dataDir, ASAN_OPTIONS: 'detect_leaks=0' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (b) => { this.out = (this.out + b.toString()).slice(-20000); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, sig) => resolve({ code, sig })));
  }

  restart() { this.start(this.args); }

  url(host = '127.0.0.1') { return `http://${host}:${this.port}`; }

  async json(p, init = {}) {
    const r = await fetch(this.url() + p, { signal: AbortSignal.timeout(WAIT_MS), ...init });
    return r.json();
  }

  // Waits (bounded) until the summary answers and `ready(summary)` holds.
  async waitFor(ready, timeoutMs = WAIT_MS) {
    const until = Date.now() + timeoutMs;
    let last = null;
    while (Date.now() < until) {
      try {
        last = await this.json('/api/summary', { signal: AbortSignal.timeout(15000) });
        if (ready(last)) return last;
      } catch { /* not up yet */ }
      const gone = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 250))]);
      if (gone) throw new Error(`the program ended (${JSON.stringify(gone)}):\n${this.out}`);
    }
    throw new Error(`not ready within ${timeoutMs} ms; last summary rows: ${last && last.rows && last.rows.length}\n${this.out}`);
  }

  // SIGTERM, then SIGKILL once WAIT_MS has passed.
  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), WAIT_MS);
    await this.exited;
    clearTimeout(t);
  }
}

// Starts the site: --demo N when the simulator fills the table, else the CSV logs.
// `keep`: reuse the data folder of an earlier run (the demo's 13-month history is built once).
// `demo` false: always the CSV logs (a demo site refuses the gateway and SD-card routes and keeps
// its files under demo names, so tests of those need a real site's folder).
// `ini`: more sections for settings.ini.
export async function startSite(bin, root, { sensors = 12, demoWaitMs = WAIT_MS, keep = false, readyMs = WAIT_MS, demo = true, ini = '' } = {}) {
  if (!keep) fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(root, 'settings.ini'),
    `[app]\nweb_port = ${port}\nadmin_pin = ${PIN}\nkeep_pc_awake = no\nfahrenheit = yes\n${ini}`);
  const prog = new Program(bin, root, port);
  if (demo && !process.env.TM_BROWSER_NO_DEMO) {
    prog.start(['--demo', String(sensors)]);
    try {
      await prog.waitFor((s) => (s.rows || []).length >= Math.min(sensors, 10), demoWaitMs);
      prog.mode = 'demo';
      return prog;
    } catch { await prog.stop(); }
  }
  writeLogs(root, { count: sensors });
  prog.start([]);
  try {
    await prog.waitFor((s) => (s.rows || []).length >= sensors, readyMs);
  } catch (e) {
    await prog.stop();  // never leave the program running behind a failed start
    throw e;
  }
  prog.mode = 'logs';
  return prog;
}

// A loopback relay whose connections to the program leave from `fromAddr` (e.g. 127.0.0.2):
// a browser that opens the relay's address is "another PC" to the program, byte for byte
// otherwise. Resolves to { port, close() }.
export async function relayFrom(fromAddr, targetPort) {
  const socks = new Set();
  const server = net.createServer((client) => {
    const up = net.connect({ host: '127.0.0.1', port: targetPort, localAddress: fromAddr });
    for (const s of [client, up]) { socks.add(s); s.on('close', () => socks.delete(s)); s.on('error', () => {}); }
    client.pipe(up);
    up.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => { for (const s of socks) s.destroy(); server.close(() => resolve()); }),
  };
}
