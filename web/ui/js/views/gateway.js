// Gateway: the state of the data source the gateway service runs (the built-in LoRaWAN network
// server, or a gateway read over the network): which source, whether it runs, when data last
// came, its errors; with the network server also the packet-forwarder gateways it hears and its
// recent problems; and the note the service keeps on each sensor. It reads the gateway status
// that every summary already carries ("cfg.gw"), so it asks for nothing on its own.

import { el, fill, setText } from '../dom.js';

let S = null;

// The connection word, how it reads to a person, and the state style it takes.
const CONN = {
  off: ['off', 'off'],
  listening: ['listening, no data yet', 'warn'],
  connected: ['connected, reading', 'ok'],
  receiving: ['receiving', 'ok'],
  error: ['error', 'hi'],
};

export default {
  id: 'gateway',
  title: 'Gateway',
  mount(root) {
    S = { root };
    S.source = el('p', { id: 'gw-source' });
    S.conn = el('p', { id: 'gw-conn' });
    S.heard = el('p', { id: 'gw-heard', class: 'muted' });
    S.error = el('p', { id: 'gw-error', class: 'error', hidden: true });
    S.ips = el('p', { id: 'gw-ips', class: 'muted' });
    S.gateways = el('div', { id: 'gw-gateways', class: 'table-wrap' });
    S.events = el('div', { id: 'gw-events', class: 'table-wrap' });
    S.sensors = el('div', { id: 'gw-sensors', class: 'table-wrap' });
    S.sensorsPanel = el('div', { class: 'panel' }, el('h2', null, 'Sensors on the gateway'), S.sensors);
    S.nsPanel = el('div', { class: 'panel', hidden: true },
      el('h2', null, 'LoRaWAN gateways heard'), S.ips, S.gateways, el('h3', null, 'Recent problems'), S.events);
    root.append(
      el('div', { class: 'panel' }, el('h2', null, 'Data source'), S.source, S.conn, S.heard, S.error),
      S.nsPanel,
      S.sensorsPanel);
  },
  async refresh(ctx) {
    if (!S) return;
    const sum = ctx.summary || {};
    const gw = (sum.cfg && sum.cfg.gw) || null;
    const now = typeof sum.now === 'number' ? sum.now : Date.now() / 1000;
    if (!gw || (sum.status && sum.status.demo)) {
      setText(S.source, gw ? 'Demo mode: the site is simulated and no gateway is read.'
        : 'The gateway service is not running in this program.');
      setText(S.conn, '');
      setText(S.heard, '');
      S.error.hidden = true;
      S.nsPanel.hidden = true;
      // No gateway is read, so there is no sensor list to show (not an empty one).
      S.sensorsPanel.hidden = true;
      fill(S.sensors);
      return;
    }
    S.sensorsPanel.hidden = false;
    setText(S.source, `Source: ${gw.source_name || gw.source || '–'}` + (gw.enabled ? '' : ' (switched off)'));
    const [word, st] = CONN[gw.conn] || [String(gw.conn || '?'), 'off'];
    fill(S.conn, 'State: ', el('span', { class: `state st-${st}`, id: 'gw-conn-word' },
      word));
    const last = typeof gw.last_read === 'number' ? gw.last_read : null;
    setText(S.heard, last ? `Last data ${ctx.fmt.age(now - last)} ago (${ctx.fmt.dateTime(last, true)}) · ` +
      `${gw.uplinks || 0} uplinks since the last start` + (gw.reads ? ` · ${gw.reads} reads` : '')
      : 'No data received since the last start.');
    S.error.hidden = !gw.error;
    setText(S.error, gw.error || '');
    drawNetworkServer(ctx, gw, now);
    drawSensors(ctx, gw, now);
  },
  unmount() { S = null; },
};

function drawNetworkServer(ctx, gw, now) {
  const ns = gw.ns;
  S.nsPanel.hidden = !ns;
  if (!ns) return;
  setText(S.ips, (gw.ips || []).length
    ? `Set the packet forwarder's server address to one of this PC's addresses: ${gw.ips.join(', ')}`
    : 'This PC has no network address other than loopback.');
  const names = gw.gw_names || {};
  const list = ns.gateways || [];
  if (!list.length) {
    fill(S.gateways, el('p', { class: 'muted' }, 'No gateway has been heard since the network server started.'));
  } else {
    fill(S.gateways, el('table', { id: 'gw-gateway-table' },
      el('thead', null, el('tr', null, ['Gateway EUI', 'Name', 'Address', 'Last heard', 'Packets', 'Downlinks'].map((t) => el('th', null, t)))),
      el('tbody', null, list.map((g) => el('tr', null,
        el('td', null, String(g.eui || '')),
        el('td', null, String(names[g.eui] || '')),
        el('td', null, g.ip ? String(g.ip) : '–'),
        el('td', null, typeof g.ago === 'number' ? `${ctx.fmt.age(g.ago)} ago` : '–'),
        el('td', null, String(g.rx ?? 0)),
        el('td', null, g.down ? String(g.tx ?? 0) : 'no downlink path'))))));
  }
  const problems = (ns.events || []).filter((e) => e.kind === 'error' || e.kind === 'unknown').slice(-10).reverse();
  if (!problems.length) {
    fill(S.events, el('p', { class: 'muted' }, 'None.'));
  } else {
    fill(S.events, el('table', { id: 'gw-event-table' },
      el('thead', null, el('tr', null, ['When', 'What'].map((t) => el('th', null, t)))),
      el('tbody', null, problems.map((e) => el('tr', null,
        el('td', null, typeof e.t === 'number' ? `${ctx.fmt.age(now - e.t)} ago` : '–'),
        el('td', null, String(e.text || '')))))));
  }
}

function drawSensors(ctx, gw, now) {
  const entries = Object.entries(gw.sensors || {});
  if (!entries.length) {
    fill(S.sensors, el('p', { class: 'muted' }, 'No sensor has been heard through the gateway since the last start.'));
    return;
  }
  // The network server says which sensors joined; a polled HD67F25 says which it heard lately.
  const ns = gw.source === 'lorawan';
  const heard = (d) => (d.heard === true ? 'yes' : d.heard === false ? 'no' : '–');
  fill(S.sensors, el('table', { id: 'gw-sensor-table' },
    el('thead', null, el('tr', null, ['Sensor', 'Last uplink', 'Readings', ns ? 'Joined as' : 'Gateway hears it', 'Note'].map((t) => el('th', null, t)))),
    el('tbody', null, entries.map(([name, d]) => {
      const t = typeof d.last_rx === 'number' ? d.last_rx : (typeof d.changed === 'number' ? d.changed : null);
      return el('tr', { dataset: { n: name } },
        el('td', null, el('a', { href: '#/sensor/' + encodeURIComponent(name) }, name)),
        el('td', null, t ? `${ctx.fmt.age(now - t)} ago` : '–'),
        el('td', null, String(d.uplinks ?? 0)),
        el('td', null, ns ? (d.joined ? String(d.joined) : '–') : heard(d)),
        el('td', null, String(d.note || '')));
    }))));
}
