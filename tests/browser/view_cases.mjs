// What a site manager meets in the views, at 1366×768 and 390×844, as this PC and as a viewer:
//   pin       Enter in the PIN dialog unlocks (Cancel is no submit button); a refusal of the API
//             names the button as the page labels it
//   reports   a custom period with an end left empty is refused in place, nothing asked; "Open
//             in the browser" refuses a period that has not begun itself
//   charts    the 90-day and 13-month charts draw the first and the last day of their window,
//             today's readings included, and their value axis covers them; a sensor's own
//             CAL DUE is said in its record as "reported by the sensor"
//   axes      a gas sensor's axes and an ER metal-loss axis stop at zero; a week's chart has a
//             tick for every date, on a phone too
//   weather   no "Forget place" before a place is set
//   modbus    more sensors than slots: the page says how many have none, names them, and this
//             PC hands a slot to one of them
//   columns   every box of a column layout (Settings' alert rules, a sensor's panels) within its
//             column and panel, on a phone too
//   names     limit names on a crowded chart apart, one above the other with a gap
//   empty     a site whose sensors have not reported yet: the status line says so
// Called by dashboard_test.mjs with its site, browser and helpers.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Program, freePort } from './site.mjs';
import { WAIT_MS } from './browser.mjs';

const SIZES = [[1366, 768], [390, 844]];
const DAY = 86400;
const pad = (n) => String(n).padStart(2, '0');
const localText = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
const localDate = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

// Runs `fn(page, url, who, w)` at both sizes, for this PC and for a viewer on another PC (through
// a relay from 127.0.0.2), with the page watched for errors; `sizes` narrows the sizes.
async function everywhere(h, prog, name, fn, { sizes = SIZES, allow = () => false } = {}) {
  const relay = await h.relayFrom('127.0.0.2', prog.port);
  const other = await h.openBrowser(path.join(h.TMP, `profile-view-${name}`));
  try {
    for (const [who, b, url] of [['pc', h.browser, prog.url()], ['viewer', other, `http://127.0.0.1:${relay.port}`]]) {
      for (const [w, ht] of sizes) {
        const page = await b.newPage();
        await page.setViewportSize({ width: w, height: ht });
        const problems = h.watch(page);
        await fn(page, url, who, w);
        assert.deepEqual(problems.filter((p) => !p.includes('/api/whoami') && !allow(p)), [], `${name} ${who} ${w}`);
        await page.close();
      }
    }
  } finally {
    await other.close();
    await relay.close();
  }
}

// A screenshot of what is in sight, `sel` scrolled into view (a full page of 250 rows shows nothing).
async function shotAt(h, page, sel, name) {
  await page.locator(sel).first().scrollIntoViewIfNeeded();
  fs.mkdirSync(h.SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(h.SHOTS, `${name}.png`) });
}

// The main test's site (daily CSV logs, an admin PIN).
export async function viewCasesOnSite(h, prog) {
  await h.kase('views: Enter in the PIN dialog unlocks, and the API names the lock button as the page does', async () => {
    await everywhere(h, prog, 'pin', async (page, url, who, w) => {
      await h.openView(page, url, '#/modbus', '#mb-slots');
      if (who === 'pc') {
        assert.equal(await page.locator('#lock').isVisible(), false, 'this PC has nothing to unlock');
        await h.shot(page, h.SHOTS, `view-pin-pc-${w}`);
        return;
      }
      const button = await page.textContent('#lock');
      assert.equal(button, 'View only – unlock');
      // Refused without the PIN: the reason points at the button by the words on it.
      const refused = await page.evaluate(async () => (await fetch('/api/modbus/config', { method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-TM': '1' }, body: JSON.stringify({ cfg: { enabled: false } }) })).json());
      assert.equal(refused.ok, false);
      assert.ok(refused.error.includes(`"${button}"`), refused.error);
      assert.doesNotMatch(refused.error, /padlock/);
      await page.click('#lock');
      await page.fill('#pin-input', h.PIN);
      await h.shot(page, h.SHOTS, `view-pin-dialog-${w}`);
      await page.press('#pin-input', 'Enter');
      await page.waitForFunction(() => document.getElementById('lock').textContent === 'Unlocked', null, { timeout: WAIT_MS });
      assert.equal(await page.locator('#pin-dialog[open]').count(), 0);
      await page.waitForSelector('#mb-form');
      // Cancel still cancels: a new page, the dialog opened and closed with its button.
      const again = await page.context().newPage();
      await again.setViewportSize({ width: w, height: 844 });
      await h.openView(again, url, '#/modbus', '#mb-slots');
      await again.click('#lock');
      await again.fill('#pin-input', h.PIN);
      await again.click('#pin-cancel');
      assert.equal(await again.locator('#pin-dialog[open]').count(), 0);
      assert.equal(await again.textContent('#lock'), 'View only – unlock');
      await again.close();
      await h.shot(page, h.SHOTS, `view-pin-unlocked-${w}`);
    }, { allow: (p) => /HTTP 403: POST .*\/api\/modbus\/config/.test(p) });
  });

  await h.kase('views: a gas sensor\'s axes and an ER metal-loss axis never go below zero', async () => {
    const gas = (await prog.json('/api/summary')).rows.find((r) => r.k === 'gas');
    assert.ok(gas, 'a gas sensor on the site');
    await everywhere(h, prog, 'gas-axes', async (page, url, who, w) => {
      await h.openView(page, url, `#/sensor/${encodeURIComponent(gas.n)}`, '#trend-chart .uplot');
      const scales = await page.evaluate(() => {
        const u = document.getElementById('trend-chart').tmChart;
        return u.axes.slice(1).filter((a) => a._show).map((a) => [a.scale, u.scales[a.scale].min]);
      });
      assert.ok(scales.some(([s]) => s === 'ppm'), JSON.stringify(scales));
      for (const [s, min] of scales) if (['ppm', '%vol', '%LEL'].includes(s)) assert.ok(min >= 0, `${who} ${w}: ${s} axis from ${min}`);
      // An ER probe's metal loss near zero (0.4 to 3.2 nm): its axis starts at zero, not at −3.5.
      const er = await page.evaluate(async () => (await import('/ui/js/chart.js')).axisRange(0.4, 3.2, [], 'nm'));
      assert.ok(er[0] >= 0 && er[1] >= 3.2, JSON.stringify(er));
      await shotAt(h, page, '#trend-chart', `view-gas-axes-${who}-${w}`);
    });
  });

  await h.kase('views: every box of a column layout lies within its column and panel (Settings\' alert rules, a sensor)', async () => {
    const sensor = (await prog.json('/api/summary')).rows.find((r) => r.k === 'temp').n;
    const views = [['#/settings', '#alerts-form .cols > fieldset', 'settings'], [`#/sensor/${encodeURIComponent(sensor)}`, '#record-panel', 'sensor']];
    await everywhere(h, prog, 'columns', async (page, url, who, w) => {
      for (const [hash, ready, name] of views) {
        await h.openView(page, url, hash, ready);
        // Each child of a column grid against the grid's content box, and the grid against the
        // panel (or main area) around it; the page itself never scrolls sideways.
        const out = await page.evaluate(() => {
          const bad = [];
          const inner = (e) => {
            const r = e.getBoundingClientRect(), cs = getComputedStyle(e);
            return { left: r.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft),
              right: r.right - parseFloat(cs.borderRightWidth) - parseFloat(cs.paddingRight) };
          };
          for (const grid of document.querySelectorAll('#main .cols')) {
            const col = inner(grid), around = inner(grid.parentElement);
            const g = grid.getBoundingClientRect();
            if (g.right > around.right + 0.5 || g.left < around.left - 0.5) bad.push(`a column grid ${g.left}–${g.right} in ${around.left}–${around.right}`);
            for (const box of grid.children) {
              const b = box.getBoundingClientRect();
              if (box.offsetParent === null) continue;
              const what = (box.querySelector('legend, h2') || box).textContent.slice(0, 40);
              if (b.right > col.right + 0.5 || b.left < col.left - 0.5) bad.push(`"${what}" ${b.left}–${b.right} in its column ${col.left}–${col.right}`);
            }
          }
          return { bad, scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth };
        });
        assert.deepEqual(out.bad, [], `${who} ${w} ${name}`);
        assert.ok(out.scroll <= 0, `${who} ${w} ${name}: the page scrolls sideways by ${out.scroll} px`);
        await shotAt(h, page, ready, `view-columns-${name}-${who}-${w}`);
      }
    });
  });

  await h.kase('views: limit names on a crowded chart keep apart, one above the other with a gap', async () => {
    const page = await h.browser.newPage();
    const problems = h.watch(page);
    await h.openView(page, prog.url(), '#/overview', '.tile');
    // Lines in one spot, at the plot's top and bottom edges, a pixel apart, on both sides and
    // all on the left (a phone); the box is the plot, the names 15 px high.
    const box = { left: 40, top: 16, right: 330, bottom: 200 };
    const at = (ys, left = true, w = 100) => ys.map((y) => ({ y, w, left }));
    const cases = [
      ['two lines in one spot', at([30, 30])],
      ['three lines in one spot at the top', at([16, 16.5, 17])],
      ['three at the bottom', at([199, 199, 200])],
      ['lines a pixel apart', at([60, 61, 62, 63, 64, 65])],
      ['gas limits of three axes', at([28.9, 30.9, 45.9, 66.6, 93.4, 162])],
      ['both sides, wide names', [...at([50, 51], true, 160), ...at([50, 52], false, 160)]],
    ];
    const GAP = 3, H = 15;
    for (const [what, labels] of cases) {
      const spots = await page.evaluate(async ([ls, b, hh, gap]) => (await import('/ui/js/chart.js')).placeLabels(ls, b, hh, { pad: 2, gapX: 8, gapY: gap }), [labels, box, H, GAP]);
      const r = spots.map((s, i) => ({ left: s.x, right: s.x + labels[i].w, top: s.top, bottom: s.top + H }));
      for (const x of r) assert.ok(x.left >= box.left && x.right <= box.right && x.top >= box.top - 0.01 && x.bottom <= box.bottom + 0.01, `${what}: ${JSON.stringify(x)} outside the plot`);
      for (let i = 0; i < r.length; i++) {
        for (let j = i + 1; j < r.length; j++) {
          const a = r[i], b = r[j];
          const apart = a.right + 8 <= b.left || b.right + 8 <= a.left || a.bottom + GAP <= b.top + 0.01 || b.bottom + GAP <= a.top + 0.01;
          assert.ok(apart, `${what}: names ${i} and ${j} overlap or touch: ${JSON.stringify([a, b])}`);
        }
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  await h.kase('views: a report period with an end left empty is refused in place; "Open in the browser" refuses a period still to come', async () => {
    const midnight = (days) => {
      const d = new Date();
      d.setHours(0, 0, 0, 0);
      d.setDate(d.getDate() + days);
      return `${localDate(d)}T00:00`;
    };
    await everywhere(h, prog, 'report-period', async (page, url, who, w) => {
      await h.openView(page, url, '#/reports', '#rep-schedule .form');
      const asked = [], saved = [], tabs = [];
      page.on('request', (r) => { if (r.url().includes('/api/report.pdf')) asked.push(r.url()); });
      page.on('download', (d) => saved.push(d.suggestedFilename()));
      page.context().on('page', (p) => tabs.push(p));
      await page.selectOption('#rep-period', 'custom');
      const cases = [
        ['no start', '', midnight(-10), '#rep-download', /^The period has no start: choose both "From" and "To"\.$/],
        ['no end', midnight(-10), '', '#rep-download', /^The period has no end: choose both "From" and "To"\.$/],
        ['no start, open', '', midnight(-10), '#rep-open', /has no start/],
        ['ahead, open', midnight(1), midnight(2), '#rep-open', /^The report would start at .*, which has not come yet: choose a start before now\.$/],
      ];
      for (const [what, from, to, button, sentence] of cases) {
        await page.fill('#rep-from', from);
        await page.fill('#rep-to', to);
        await page.click(button);
        await page.waitForSelector('#rep-msg:not([hidden])', { timeout: WAIT_MS });
        assert.match(await page.textContent('#rep-msg'), sentence, `${who} ${w} ${what}`);
        assert.deepEqual([await page.inputValue('#rep-from'), await page.inputValue('#rep-to')], [from, to], what);
        await shotAt(h, page, '#rep-msg', `view-report-${what.replace(/\W+/g, '-')}-${who}-${w}`);
      }
      // Nothing was asked for, saved or opened.
      await page.waitForTimeout(300);
      assert.deepEqual([asked, saved, tabs.length], [[], [], 0], `${who} ${w}`);
    });
  });
}

// ---- a site of its own: a cooler's long history, and more gateway sensors than Modbus slots ----

const COOL = 37.5, HOT = 48.2, FIRST_HOT = 46.4, LIMIT = 41;
const COOLER = 'Cooler 3', GAS = 'Pit gas 2';
const WINDOWS = [[90 * DAY, '90 days'], [395 * DAY, '13 months']];
const GW_SENSORS = 300;

// Daily logs of the cooler over 396 days, every three hours at 37.5 °F; hot in the last 45 minutes
// (48.2 °F: today's excursion) and, for each long window, in the part of its first day's bucket
// that lies inside it (46.4 °F). A day's bucket starts at local midnight of the window's first
// date, so a reading after the window's start and before the next midnight is in the first bucket.
function writeCoolerLogs(root, nowMs) {
  const logs = path.join(root, 'logs');
  fs.mkdirSync(logs, { recursive: true });
  const cols = ['temp_f', 'hum', 'probe_f', 'probe3_f', 'cu_A', 'ag_A', 'cu_rate', 'ag_rate', 'days', 'rh',
    'life', 'loss_nm', 'rate_nm', 'h2s', 'cl2', 'nh3', 'co', 'o2', 'lel', 'clo2', 'battery_v'];
  const header = ['timestamp', 'sensor', 'kind', ...cols, 'flags', 'rssi_dBm', 'snr_dB', 'frame_count'].join(',') + '\r\n';
  const empty = ',,,,,,,,,,,,,,,,,,';  // probe_f … clo2
  const rows = [];
  for (let t = nowMs - 396 * DAY * 1000; t < nowMs - 50 * 60e3; t += 3 * 3600e3) rows.push([t, COOL]);
  for (let t = nowMs - 45 * 60e3; t < nowMs - 60e3; t += 5 * 60e3) rows.push([t, HOT]);
  for (const [win] of WINDOWS) {
    const t0 = nowMs - win * 1000;
    const next = new Date(t0);
    next.setHours(24, 0, 0, 0);
    // From a few minutes after the start (the page asks a little later) to an hour before midnight.
    for (let t = t0 + 15 * 60e3; t < next.getTime() - 3600e3; t += 20 * 60e3) rows.push([t, FIRST_HOT]);
  }
  const lines = rows.map(([t, v]) => [t, `${COOLER},temp,${v.toFixed(1)},60.0${empty},3.550,`]);
  // A gas sensor whose own readings say that its calibration is due.
  const gasCells = cols.map((c) => ({ h2s: '0.4', o2: '20.9', battery_v: '3.600' })[c] || '').join(',');
  for (let t = nowMs - 6 * 3600e3; t < nowMs - 60e3; t += 30 * 60e3) lines.push([t, `${GAS},gas,${gasCells},cal_due`]);
  lines.sort((a, b) => a[0] - b[0]);
  const files = new Map();
  let fcnt = 0;
  for (const [t, cells] of lines) {
    const d = new Date(t);
    const day = localDate(d);
    if (!files.has(day)) files.set(day, [header]);
    files.get(day).push(`${localText(d)},${cells},-80,7.0,${++fcnt}\r\n`);
  }
  for (const [day, text] of files) fs.writeFileSync(path.join(logs, `tollamere_${day}.csv`), text.join(''));
  return lines.length;
}

function gatewayConfig(count) {
  const key = '000102030405060708090A0B0C0D0E0F';
  const sensors = [];
  for (let i = 0; i < count; i++) {
    const hex = (0x70B3D57E00100000n + BigInt(i)).toString(16).toUpperCase().padStart(16, '0');
    sensors.push({ name: `Freezer ${String(i + 1).padStart(3, '0')}`, model: 'd23lb', enabled: true, activation: 'otaa',
      keys: { dev_eui: hex, app_eui: hex, app_key: key } });
  }
  return { enabled: false, source: 'lorawan', lorawan: { region: 'US915', sub_band: 2 }, sensors };
}

// Picks a window on the sensor page as a user does and waits until the chart of it is drawn.
async function chooseWindow(page, seconds) {
  const before = await page.evaluate(() => performance.getEntriesByName('trend-drawn').length);
  await page.click(`.windows button[data-s="${seconds}"]`);
  await page.waitForFunction(([s, n]) => {
    const all = performance.getEntriesByName('trend-drawn');
    return all.length > n && all[all.length - 1].detail.win === s;
  }, [seconds, before], { timeout: WAIT_MS });
}

export async function viewCasesOnOwnSite(h) {
  const only = process.env.TM_BROWSER_ONLY;
  if (only && !'views: own site:'.includes(only) && !only.includes('own site')) return;
  const root = path.join(h.TMP, 'data-views');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(root, 'settings.ini'),
    `[app]\nweb_port = ${port}\nadmin_pin = ${h.PIN}\nkeep_pc_awake = no\nfahrenheit = yes\n`);
  fs.writeFileSync(path.join(root, 'gateway.json'), JSON.stringify(gatewayConfig(GW_SENSORS)));
  const written = writeCoolerLogs(root, Date.now());
  const prog = new Program(h.BIN, root, port);
  prog.start([]);
  try {
    await prog.waitFor((s) => [COOLER, GAS].every((n) => (s.rows || []).some((r) => r.n === n)));
    // The cooler's limit, and its whole history imported.
    assert.equal((await prog.json('/api/meta', { method: 'POST', body: JSON.stringify({ name: COOLER, lim: { t: [[null, LIMIT]] } }) })).ok, true);
    for (let i = 0; ; i++) {
      const span = (await prog.json('/api/alerts/config')).hist || {};
      if (span.reports >= written) break;
      if (i > WAIT_MS / 250) throw new Error(`history holds ${span.reports} of ${written} reports`);
      await new Promise((r) => setTimeout(r, 250));
    }

    await h.kase('views: own site: the 90-day and 13-month charts draw their first day and today, their axis covering both', async () => {
      await everywhere(h, prog, 'long-charts', async (page, url, who, w) => {
        await h.openView(page, url, `#/sensor/${encodeURIComponent(COOLER)}`, '#trend-chart .uplot');
        for (const [win, label] of WINDOWS) {
          await chooseWindow(page, win);
          const f = await page.evaluate(() => {
            const u = document.getElementById('trend-chart').tmChart;
            const i = u.tmKeys.indexOf('temp_f');
            const s = u.series[i + 1];
            const [x0, x1] = [u.scales.x.min, u.scales.x.max];
            const xs = u.data[0], hi = u.tmBands.highs[i] || u.data[i + 1];
            const top = (a, b) => {
              let m = -Infinity;
              for (let j = 0; j < xs.length; j++) if (xs[j] >= a && xs[j] <= b && hi[j] !== null) m = Math.max(m, hi[j]);
              return m;
            };
            return { x0, x1, first: top(x0, x0 + 86400), last: top(x1 - 86400, x1),
              min: u.scales[s.scale].min, max: u.scales[s.scale].max, refs: u.root.dataset.refs || '' };
          });
          const what = `${who} ${w} ${label}`;
          assert.ok(f.last >= HOT - 0.05, `${what}: today's ${HOT} °F not drawn (last day's highest ${f.last})`);
          assert.ok(f.first >= FIRST_HOT - 0.05, `${what}: the first day's ${FIRST_HOT} °F not drawn (${f.first})`);
          assert.ok(f.max >= HOT && f.min <= COOL, `${what}: axis ${f.min}–${f.max}`);
          assert.match(f.refs, /Temperature high=41/, what);
          await shotAt(h, page, '#trend-chart', `view-chart-${label.replace(' ', '-')}-${who}-${w}`);
        }
        // A week has a tick for every date, on a phone too.
        await chooseWindow(page, 7 * DAY);
        const dates = await page.evaluate(() => document.getElementById('trend-chart').tmChart.axes[0]._values
          .map((v) => (String(v).match(/\d+\/\d+/) || [null])[0]).filter(Boolean));
        const days = [...new Set(dates)].map((d) => d.split('/').map(Number)).map(([m, dd]) => m * 100 + dd);
        assert.ok(days.length >= 7, `${who} ${w}: a week's dates ${JSON.stringify(dates)}`);
        for (let i = 1; i < days.length; i++) {
          const a = new Date(2026, Math.floor(days[i - 1] / 100) - 1, days[i - 1] % 100);
          const b = new Date(2026, Math.floor(days[i] / 100) - 1, days[i] % 100);
          assert.ok(Math.round((b - a) / 864e5) === 1 || (Math.floor(days[i] / 100) === 1 && Math.floor(days[i - 1] / 100) === 12),
            `${who} ${w}: a date skipped in ${JSON.stringify(dates)}`);
        }
        await shotAt(h, page, '#trend-chart', `view-chart-7-days-${who}-${w}`);
        // A sensor's own CAL DUE is said in its record as the alert says it.
        assert.ok((await prog.json(`/api/sensor?n=${encodeURIComponent(GAS)}`)).badges.includes('CAL DUE'));
        await h.openView(page, url, `#/sensor/${encodeURIComponent(GAS)}`, '#record-panel');
        await page.waitForSelector('#rec-sensor-cal');
        assert.match(await page.textContent('#rec-sensor-cal'), /^CAL DUE is reported by the sensor/);
        await shotAt(h, page, '#rec-sensor-cal', `view-record-cal-due-${who}-${w}`);
      });
    });

    await h.kase('views: own site: Weather offers no "Forget place" before a place is set', async () => {
      await everywhere(h, prog, 'weather-unset', async (page, url, who, w) => {
        await h.openView(page, url, '#/weather', '#wx-pick');
        await page.waitForFunction(() => /No place is set/.test(document.getElementById('main').textContent));
        assert.equal(await page.locator('#wx-forget').isVisible(), false, `${who} ${w}`);
        await shotAt(h, page, '#wx-pick', `view-weather-unset-${who}-${w}`);
      });
    });

    await h.kase('views: own site: the Modbus page says which sensors have no slot, and this PC gives one a slot', async () => {
      const status = await prog.json('/api/modbus');
      assert.equal(status.sensors.length, 250);
      const left = status.unslotted;
      assert.equal(left.length, GW_SENSORS + 2 - 250, JSON.stringify(left.slice(0, 5)));
      assert.ok(left.includes(COOLER));
      await everywhere(h, prog, 'modbus-slots', async (page, url, who, w) => {
        await h.openView(page, url, '#/modbus', '#mb-slot-table');
        await page.waitForSelector('#mb-unslotted-note:not([hidden])');
        assert.match(await page.textContent('#mb-unslotted-note'),
          new RegExp(`^${left.length} sensors have no slot: all 250 slots are given.*a PLC cannot read them\\. Choose below which sensors hold a slot\\.$`));
        assert.match(await page.textContent('#mb-counts'), new RegExp(`250 of 250 slots given · ${left.length} sensors without a slot`));
        await page.click('#mb-unslotted-list summary');
        const listed = await page.$$eval('#mb-unslotted-list .name-list a', (as) => as.map((a) => a.textContent));
        assert.deepEqual(listed, left);
        if (who === 'viewer') {
          assert.equal(await page.locator('#mb-choose').count(), 0);
          assert.match(await page.textContent('#mb-unslotted'), /View only.*choose which sensors have a slot/);
        } else {
          assert.equal(await page.locator('#mb-choose-sensor option').count(), left.length);
        }
        await shotAt(h, page, '#mb-unslotted-note', `view-modbus-unslotted-${who}-${w}`);
      });
      // This PC gives the cooler slot 7: its holder loses it, the register map follows.
      const holder = status.sensors.find((x) => x.slot === 7).name;
      const page = await h.browser.newPage();
      const problems = h.watch(page);
      await h.openView(page, prog.url(), '#/modbus', '#mb-choose');
      await page.selectOption('#mb-choose-sensor', COOLER);
      await page.selectOption('#mb-choose-slot', '7');
      await page.click('#mb-choose-save');
      await page.waitForSelector(`.toast-ok:has-text("Slot 7 is now ${COOLER}'s; ${holder} has no slot.")`);
      await page.waitForFunction((n) => document.querySelector('#mb-slot-table tr[data-n="' + n + '"] td')?.textContent === '7', COOLER);
      const after = await prog.json('/api/modbus');
      assert.equal(after.sensors.find((x) => x.slot === 7).name, COOLER);
      assert.equal(after.sensors.length, 250);
      assert.ok(after.unslotted.includes(holder) && !after.unslotted.includes(COOLER));
      const saved = JSON.parse(fs.readFileSync(path.join(root, 'modbus.json'), 'utf8'));
      assert.equal(saved.slots[COOLER], 7);
      assert.equal(saved.slots[holder], undefined);
      await shotAt(h, page, '#mb-unslotted-note', 'view-modbus-slot-given-pc');
      assert.deepEqual(problems, []);
      await page.close();
    });
  } finally {
    await prog.stop();
  }
}

// ---- a site whose sensors have not reported yet ----

// Three sensors set up on a gateway that is switched off: nothing has come in. The status line
// says so, in the overview's words, and leads no chip with a count and a colon.
export async function viewCasesOnEmptySite(h) {
  const only = process.env.TM_BROWSER_ONLY;
  if (only && !'views: empty site:'.includes(only) && !only.includes('empty site')) return;
  const root = path.join(h.TMP, 'data-views-empty');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(root, 'settings.ini'),
    `[app]\nweb_port = ${port}\nadmin_pin = ${h.PIN}\nkeep_pc_awake = no\nfahrenheit = yes\n`);
  fs.writeFileSync(path.join(root, 'gateway.json'), JSON.stringify(gatewayConfig(3)));
  const prog = new Program(h.BIN, root, port);
  prog.start([]);
  try {
    const first = await prog.waitFor((s) => Array.isArray(s.rows));
    assert.deepEqual(first.rows, []);
    await h.kase('views: empty site: the status line says no sensor has reported yet, with no dangling colon', async () => {
      await everywhere(h, prog, 'empty-site', async (page, url, who, w) => {
        await h.openView(page, url, '#/overview', '#main .empty');
        await page.waitForFunction(() => document.getElementById('counts').textContent !== '');
        const line = await page.textContent('#counts');
        assert.equal(line, 'No sensor has reported yet', `${who} ${w}`);
        assert.equal(await page.textContent('#main .empty'), 'No sensor has reported yet.');
        await h.shot(page, h.SHOTS, `view-empty-site-${who}-${w}`);
      });
    });
  } finally {
    await prog.stop();
  }
}
