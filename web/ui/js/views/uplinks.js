// Uplinks: the uplink journal (every uplink of the gateway roads, newest first, filtered by
// device and paged), the signal health of each LoRaWAN gateway the built-in network server hears
// (per sensor and per frequency), and the health report of the machine that runs the program
// (for commissioning a gateway box). The journal and the box report need the edit right; the
// signal health comes with every summary ("cfg.gw.ns").

import { el, fill, setText } from '../dom.js';

const PAGE = 50;    // records a page
const KEEP = 5000;  // newest records held in the page (the API's largest answer)

let S = null;

export default {
  id: 'uplinks',
  title: 'Uplinks',
  mount(root) {
    S = { root, recs: [], seq: null, infoSeq: 0, boot: null, page: 0, device: '' };
    S.locked = el('p', { id: 'up-locked', class: 'muted', hidden: true },
      'The uplink journal and the box report need the edit right: unlock with the admin PIN.');
    S.info = el('p', { id: 'up-info', class: 'muted' });
    S.filter = el('select', { id: 'up-device', on: { change: () => { S.device = S.filter.value; S.page = 0; drawJournal(); } } });
    S.newer = el('button', { id: 'up-newer', type: 'button', on: { click: () => { S.page = Math.max(0, S.page - 1); drawJournal(); } } }, 'Newer');
    S.older = el('button', { id: 'up-older', type: 'button', on: { click: () => { S.page += 1; drawJournal(); } } }, 'Older');
    S.pageText = el('span', { id: 'up-page', class: 'muted' });
    S.journal = el('div', { id: 'up-journal', class: 'table-wrap' });
    S.signal = el('div', { id: 'up-signal' });
    S.box = el('div', { id: 'up-box', class: 'table-wrap' });
    root.append(
      el('div', { class: 'panel' }, el('h2', null, 'Uplink journal'), S.locked, S.info,
        el('p', null, el('label', null, 'Device ', S.filter), ' ', S.newer, ' ', S.older, ' ', S.pageText),
        S.journal),
      el('div', { class: 'panel' }, el('h2', null, 'Gateway signal health'), S.signal),
      el('div', { class: 'panel' }, el('h2', null, 'Box health'), S.box));
  },
  async refresh(ctx) {
    if (!S) return;
    S.ctx = ctx;
    drawSignal(ctx);
    const edit = ctx.canEdit();
    S.locked.hidden = edit;
    if (!edit) {
      fill(S.journal);
      fill(S.box);
      return;
    }
    const s = S;
    await loadJournal(ctx);
    if (s !== S) return;  // another view was opened meanwhile
    drawJournal();
    let box = null;
    try { box = await ctx.api.get('/api/gw/box', null, { quiet: true }); } catch { /* said below */ }
    if (s !== S) return;
    if (box) drawBox(ctx, box);
    else fill(S.box, el('p', { class: 'muted' }, 'The box report could not be read.'));
  },
  unmount() { S = null; },
};

// Only what is new since the last round is asked for; a restart of the program (a new boot id)
// or a number that went back loads the newest page again.
async function loadJournal(ctx) {
  const first = S.seq === null;
  const since = first ? 0 : S.seq;
  let j = await ctx.api.get('/api/gw/uplinks', { since, limit: KEEP });
  if (!S) return;
  const info = j.info || {};
  if (first || info.boot_id !== S.boot || (typeof info.seq === 'number' && info.seq < S.infoSeq)) {
    const newest = typeof info.seq === 'number' ? info.seq : 0;
    if (!first || newest > KEEP) j = await ctx.api.get('/api/gw/uplinks', { since: Math.max(0, newest - KEEP), limit: KEEP });
    if (!S) return;
    S.recs = [];
  }
  for (const u of j.uplinks || []) if (u && typeof u === 'object') S.recs.push(u);
  if (S.recs.length > KEEP) S.recs.splice(0, S.recs.length - KEEP);
  S.boot = (j.info || {}).boot_id;
  S.infoSeq = (j.info || {}).seq ?? 0;
  S.seq = S.recs.length ? S.recs[S.recs.length - 1].seq : ((j.info || {}).seq ?? 0);
  setText(S.info, `Newest number ${(j.info || {}).seq ?? 0} · run ${S.boot || '–'}` +
    ((j.info || {}).first_in_memory ? ` · from ${(j.info || {}).first_in_memory} in memory` : ''));
}

function drawJournal() {
  const ctx = S.ctx;
  const names = [...new Set(S.recs.map((r) => String(r.sensor ?? '')))].sort();
  const want = ['', ...names];
  const have = [...S.filter.options].map((o) => o.value);
  if (want.join('\u0000') !== have.join('\u0000')) {
    fill(S.filter, want.map((n) => el('option', { value: n, selected: n === S.device }, n || 'All devices')));
  }
  const list = S.recs.filter((r) => !S.device || String(r.sensor ?? '') === S.device).reverse();
  const pages = Math.max(1, Math.ceil(list.length / PAGE));
  S.page = Math.min(S.page, pages - 1);
  S.newer.disabled = S.page === 0;
  S.older.disabled = S.page >= pages - 1;
  setText(S.pageText, `page ${S.page + 1} of ${pages} · ${list.length} uplinks`);
  const rows = list.slice(S.page * PAGE, (S.page + 1) * PAGE);
  if (!rows.length) {
    fill(S.journal, el('p', { class: 'muted' }, 'No uplink in the journal yet.'));
    return;
  }
  fill(S.journal, el('table', { id: 'up-table' },
    el('thead', null, el('tr', null, ['No.', 'Time', 'Sensor', 'Status', 'Values', 'Signal', 'Gateway', 'Note']
      .map((t) => el('th', null, t)))),
    el('tbody', null, rows.map((r) => el('tr', { dataset: { seq: String(r.seq) } },
      el('td', null, String(r.seq ?? '')),
      el('td', null, typeof r.t === 'number' ? ctx.fmt.dateTime(r.t, true) : '–'),
      el('td', null, String(r.sensor ?? '')),
      el('td', null, el('span', { class: `state st-${r.status === 'ok' ? 'ok' : r.status === 'rejected' ? 'hi' : 'warn'}` }, String(r.status ?? ''))),
      el('td', null, values(r.fields)),
      el('td', null, signalText(r)),
      el('td', null, r.gw ? String(r.gw) : '–'),
      el('td', null, String(r.note ?? '')))))));
}

function values(f) {
  if (!f || typeof f !== 'object') return '';
  return Object.entries(f).filter(([, v]) => typeof v === 'number' || typeof v === 'string' || typeof v === 'boolean')
    .slice(0, 6).map(([k, v]) => `${k} ${typeof v === 'number' ? Math.round(v * 100) / 100 : v}`).join(' · ');
}

function signalText(r) {
  const parts = [];
  if (typeof r.rssi === 'number') parts.push(`${r.rssi} dBm`);
  if (typeof r.snr === 'number') parts.push(`SNR ${r.snr}`);
  if (r.datr) parts.push(String(r.datr));
  return parts.join(' · ') || '–';
}

const RATING = { excellent: 'ok', good: 'ok', marginal: 'warn', poor: 'hi', unknown: 'off' };

function num(v, unit = '') {
  return typeof v === 'number' ? `${v}${unit}` : '–';
}

function drawSignal(ctx) {
  const sum = ctx.summary || {};
  const gw = (sum.cfg && sum.cfg.gw) || null;
  const ns = gw && gw.ns;
  const names = (gw && gw.gw_names) || {};
  const list = (ns && ns.gateways) || [];
  if (!ns) {
    fill(S.signal, el('p', { class: 'muted' }, 'The built-in LoRaWAN network server is not running, so no gateway signal is measured.'));
    return;
  }
  if (!list.length) {
    fill(S.signal, el('p', { class: 'muted' }, 'No gateway has been heard yet.'));
    return;
  }
  fill(S.signal, list.map((g) => {
    const sig = g.sig || {};
    const h1 = sig.h1 || null;
    const h24 = sig.h24 || null;
    const last = sig.last || null;
    const title = String(names[g.eui] ? `${names[g.eui]} (${g.eui})` : g.eui || '');
    const stat = (w, s) => s
      ? `${w}: ${s.n} packets, RSSI ${num(s.rssi_avg, ' dBm')} (${num(s.rssi_min)} to ${num(s.rssi_max)}), SNR ${num(s.snr_avg, ' dB')}, worst margin ${num(s.margin_min, ' dB')}, noise ${num(s.noise, ' dBm')}`
      : `${w}: no packets`;
    return el('div', { class: 'gw-signal', dataset: { eui: String(g.eui || '') } },
      el('h3', null, title),
      el('p', { class: 'muted' }, last
        ? `Last packet from ${last.name ?? 'an unknown device'}: ${num(last.rssi, ' dBm')}, SNR ${num(last.snr, ' dB')}, SF ${num(last.sf)}, margin ${num(last.margin, ' dB')} (${last.rating})`
        : 'No packet yet.'),
      el('p', null, stat('Last hour', h1)), el('p', null, stat('Last 24 hours', h24)),
      (sig.sensors || []).length ? el('table', { class: 'up-sensors' },
        el('thead', null, el('tr', null, ['Sensor', 'Last RSSI', 'Last SNR', 'SF', 'Recent RSSI', 'Margin', 'Worst'].map((t) => el('th', null, t)))),
        el('tbody', null, sig.sensors.map((s) => el('tr', null,
          el('td', null, String(s.name ?? '?')),
          el('td', null, num(s.last_rssi, ' dBm')),
          el('td', null, num(s.last_snr, ' dB')),
          el('td', null, num(s.last_sf)),
          el('td', null, num(s.rssi_recent, ' dBm')),
          el('td', null, el('span', { class: `state st-${RATING[s.rating] || 'off'}` }, `${num(s.margin, ' dB')} ${s.rating}`)),
          el('td', null, String(s.worst ?? '')))))) : null,
      (sig.chans || []).length ? el('table', { class: 'up-chans' },
        el('thead', null, el('tr', null, ['Frequency', 'Packets', 'Average RSSI'].map((t) => el('th', null, t)))),
        el('tbody', null, sig.chans.map((c) => el('tr', null,
          el('td', null, num(c.freq, ' MHz')), el('td', null, String(c.n ?? 0)),
          el('td', null, num(c.rssi_avg, ' dBm')))))) : null,
      el('p', { class: 'muted' }, `CRC errors ${sig.crc_bad ?? 0}` +
        (sig.stat ? ` · forwarder: ${num(sig.stat.rxnb)} received, ${num(sig.stat.rxok)} good, ${num(sig.stat.rxfw)} forwarded` : '')));
  }));
}

function drawBox(ctx, b) {
  if (!b || typeof b !== 'object') return;
  const rows = [
    ['Host', b.host], ['System', b.platform], ['Program', `${b.app ?? ''} ${b.ver ?? ''}`],
    ['Run', b.boot_id], ['Clock', typeof b.time_utc === 'number' ? new Date(b.time_utc * 1000).toISOString() : '–'],
    ['Up for', typeof b.uptime_s === 'number' ? ctx.fmt.age(b.uptime_s) : '–'],
    ['Processor temperature', num(b.cpu_temp_c, ' °C')],
    ['Disk free', 'disk_free_mb' in b ? `${b.disk_free_mb} of ${b.disk_total_mb} MB` : '–'],
    ['Memory free', 'mem_free_mb' in b ? `${b.mem_free_mb} of ${b.mem_total_mb} MB` : '–'],
    ['Load', num(b.load)],
    ['Data source', `${b.source ?? '–'}${b.enabled ? '' : ' (switched off)'} · ${b.sensors ?? 0} sensors configured`],
    ['Journal', b.journal ? `number ${b.journal.seq}` : '–'],
  ];
  fill(S.box, el('table', { id: 'up-box-table' },
    el('tbody', null, rows.map(([k, v]) => el('tr', null, el('th', null, k), el('td', null, String(v ?? '–')))))));
}
