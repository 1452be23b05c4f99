// The dashboard in Debian's chromium against the real program on loopback:
//   views      each view loads with no console error, no failed request; a screenshot each
//   meta       a label/location/limit edit round-trips and survives a reload; a label holding
//              markup is shown as text (and nothing runs)
//   weather    a place searched and chosen; its forecast and warnings shown (outside services
//              played on loopback)
//   ack        an acknowledgement with a name shows in the alert log
//   plans      a new plan with an uploaded background and a dragged sensor is saved
//   uplinks    journal records in the data folder listed newest first, filtered by device, a
//              markup sensor name shown as text, a torn line skipped; the box report shown
//   reports    a site report of chosen sensors and the sensor records downloaded and read back
//              with pdftotext; the schedule saved; a report written now into the test's folder;
//              a swapped period said before it is asked for, a refused one said in place with
//              the choices kept
//   other PC   from 127.0.0.2 no edit control is shown and a change without the PIN is refused;
//              the PIN unlocks editing once
//   gateway box  the SD card listed from a card folder; a write answered on screen; refused
//              from another PC
//   layout     at 1366×768 and 390×844, for this PC, a viewer and an editor: no page scrolls
//              sideways, the current view is named, every navigation link is whole and clickable
//   chart      a gas sensor's series each on an axis of its unit; a saved limit moves its line
//   prefs      a viewer's acknowledgement name and layout are its own, not this PC's
//   set aside  a history file that is no database, set aside at start, named above every view
//   outage     when the program stops, the page says so at once and shows the data's age;
//              when it is back, the page picks up by itself
//   trial      findings of a new user's trial at 1366×768 and 390×844, as this PC and as another
//              PC: the navigation on one line; a gas chart's axes leave the plot most of a phone's
//              width and no two limit names overlap or touch (13 months too); a crystal sensor's rates
//              drawn against the ISA class lines up to the next above them; the Modbus page's state words those of the
//              overview; phone tables (Modbus slots, gateway sensors) as cards, nothing behind
//              a sideways scroll; the statistics panel says what its two counts count; every
//              sensor's 13-month chart has a value axis that covers its min/max band
//   views      (view_cases.mjs) Enter in the PIN dialog; a report period without an end; long
//              charts with today; sensors without a Modbus slot; column boxes within their
//              column at 390 px; crowded limit names apart; the status line of a site with no
//              readings yet
//   site size  a gateway setup of 1,000 sensors at their longest saved from the page; one
//              larger than the program reads not sent, and the page says what to do
//   edits      (edit_cases.mjs) a gateway-only site's data-source line without MQTT; an edit not
//              saved (a floor plan too) asks before the page is left; a rename says what it does; a PC locked out
//              is told until when
//   gateway setup  typing kept through refreshes, a setup changed elsewhere said in place, the
//              1,000-sensor table in its own scroll area with a search (gateway_setup_cases.mjs)
//
// Usage: node dashboard_test.mjs <tollamere program>   (TM_TEST_TMP: where files may go)

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, watch, shot, WAIT_MS } from './browser.mjs';
import { startSite, relayFrom, PIN } from './site.mjs';
import { trialOnSite, trialOnDemo } from './trial_cases.mjs';
import { siteSizeCases } from './site_size_cases.mjs';
import { gatewaySetupCases } from './gateway_setup_cases.mjs';
import { viewCasesOnSite, viewCasesOnOwnSite, viewCasesOnEmptySite } from './view_cases.mjs';
import { editCases } from './edit_cases.mjs';

const BIN = process.argv[2];
const TMP = path.join(process.env.TM_TEST_TMP || '/tmp', 'browser_dashboard');
const SHOTS = path.join(TMP, 'screenshots');
const WEB = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../web');
const XSS = '<img src=x onerror=alert(1)>';

const results = [];

// A stand-in for the forecast, place-search and warnings services (replies shaped like theirs).
async function fakeWeather() {
  const http = await import('node:http');
  const seen = [];
  const hours = [], temps = [], days = [];
  const t0 = Date.UTC(2026, 10, 16);
  for (let i = 0; i < 47 * 24; i++) { hours.push(new Date(t0 + i * 3600e3).toISOString().slice(0, 16)); temps.push(40 + (i % 24) / 2); }
  for (let i = 0; i < 47; i++) days.push(new Date(t0 + i * 86400e3).toISOString().slice(0, 10));
  const fill = (v) => days.map(() => v);
  const forecast = {
    current: { time: hours[31 * 24 + 10], temperature_2m: 41.5, relative_humidity_2m: 80, apparent_temperature: 36, weather_code: 3,
      precipitation: 0, pressure_msl: 1012, wind_speed_10m: 9, wind_gusts_10m: 20 },
    hourly: { time: hours, temperature_2m: temps, weather_code: hours.map(() => 2) },
    daily: { time: days, weather_code: fill(61), temperature_2m_max: fill(45), temperature_2m_min: fill(30), precipitation_sum: fill(0.1), wind_gusts_10m_max: fill(25) },
  };
  const replies = {
    '/v1/search': { results: [{ name: 'Springfield <b>IL</b>', admin1: 'Illinois', country: 'United States', country_code: 'US', latitude: 39.80172, longitude: -89.64371 }] },
    '/v1/forecast': forecast,
    '/alerts/active': { features: [{ properties: { event: 'Ice Storm Warning', severity: 'Severe', headline: 'Ice <script>x</script>' } }] },
  };
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    const body = replies[req.url.split('?')[0]];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body || {}));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  server.unref();
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}
async function kase(name, fn) {
  if (process.env.TM_BROWSER_ONLY && !name.includes(process.env.TM_BROWSER_ONLY)) return;
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, 'ok']);
    console.log(`[ ok ] ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push([name, 'FAILED']);
    console.log(`[FAIL] ${name}: ${e.stack || e}`);
  }
}

// Opens a view and waits until its first refresh has drawn.
async function openView(page, base, hash, ready) {
  await page.goto(`${base}/${hash}`);
  await page.waitForSelector(ready, { timeout: WAIT_MS });
  await page.waitForLoadState('networkidle');
}

// The outside weather services, played on loopback; the program is pointed at them.
const weatherSvc = await fakeWeather();
for (const k of ['FORECAST', 'GEOCODE', 'ALERTS']) process.env[`TM_WEATHER_${k}_URL`] = weatherSvc.url;

// A Raspberry Pi card as the gateway-box writer sees one: a FAT boot partition below a media
// folder, named to the program through a mount table of its own.
const SD_CARD = path.join(TMP, 'media', 'user', 'bootfs');
{
  const fs = await import('node:fs');
  fs.rmSync(path.join(TMP, 'media'), { recursive: true, force: true });
  fs.mkdirSync(SD_CARD, { recursive: true });
  fs.writeFileSync(path.join(SD_CARD, 'cmdline.txt'), 'console=tty1 root=PARTUUID=1-02 rootwait\n');
  fs.writeFileSync(path.join(SD_CARD, 'config.txt'), '[all]\n');
  fs.writeFileSync(path.join(TMP, 'sd_mounts'), `/dev/sdz1 ${SD_CARD} vfat rw 0 0\n`);
  process.env.TM_SD_MOUNTS = path.join(TMP, 'sd_mounts');
  process.env.TM_SD_MEDIA = path.join(TMP, 'media');
}

// A real site's folder (daily CSV logs): the demo refuses the gateway and SD-card routes and
// keeps its uplink journal under a demo name, both of which cases here use.
const prog = await startSite(BIN, path.join(TMP, 'data'), { sensors: 12, demo: false });
console.log(`program up in ${prog.mode} mode at ${prog.url()}`);
const base = prog.url();
const summary = await prog.json('/api/summary');
// A temperature sensor that reports, and one more for the floor plan.
const temps = summary.rows.filter((r) => r.k === 'temp' && r.st !== 'off').map((r) => r.n).sort();
const SENSOR = temps[temps.length - 1];
const browser = await openBrowser(path.join(TMP, 'profile'));

// ---- findings of a new user's trial (layout at 1366×768 and 390×844) -------------------------

const SIZES = [[1366, 768], [390, 844]];
const WINDOW_13_MONTHS = 395 * 86400;

// A page of `b` at `w`×`h` showing `hash`, ready when `ready` is there.
async function pageAt(b, url, hash, [w, h], ready) {
  const page = await b.newPage();
  await page.setViewportSize({ width: w, height: h });
  const problems = watch(page);
  await openView(page, url, hash, ready);
  return { page, problems };
}

// Picks a window on the sensor page as a user does and waits until its trend and limit lines
// are drawn.
// `refs` false: a sensor that may have no limit line at all.
async function chooseWindow(page, seconds, { refs = true } = {}) {
  const drawn = () => performance.getEntriesByName('trend-drawn').length;
  const before = await page.evaluate(drawn);
  await page.click(`.windows button[data-s="${seconds}"]`);
  await page.waitForFunction(([s, n]) => {
    const all = performance.getEntriesByName('trend-drawn');
    return all.length > n && all[all.length - 1].detail.win === s;
  }, [seconds, before], { timeout: WAIT_MS });
  if (refs) await page.waitForFunction(() => { const u = document.getElementById('trend-chart').tmChart; return !!(u && u.root.dataset.refs); }, null, { timeout: WAIT_MS });
}

// The names of the reference lines as drawn, the plot area and the chart's size (CSS pixels).
function chartFacts(page) {
  return page.evaluate(() => {
    const u = document.getElementById('trend-chart').tmChart;
    const px = devicePixelRatio;
    return { labels: u.tmLabels || [], refs: u.root.dataset.refs, width: u.width,
      plot: { left: u.bbox.left / px, top: u.bbox.top / px, right: (u.bbox.left + u.bbox.width) / px, bottom: (u.bbox.top + u.bbox.height) / px } };
  });
}

// Every name inside the plot, and no two on or against each other: names one above the other
// keep a visible gap (two boxes that touch read as one name of two lines).
const LABEL_GAP_Y = 2;
function assertLabelsApart(labels, plot, what) {
  for (const l of labels) {
    assert.ok(l.x >= plot.left - 0.5 && l.x + l.w <= plot.right + 0.5 && l.y >= plot.top - 0.5 && l.y + l.h <= plot.bottom + 0.5,
      `${what}: "${l.text}" outside the plot (${JSON.stringify(l)} in ${JSON.stringify(plot)})`);
  }
  for (let i = 0; i < labels.length; i++) {
    for (let j = i + 1; j < labels.length; j++) {
      const a = labels[i], b = labels[j];
      const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h + LABEL_GAP_Y <= b.y || b.y + b.h + LABEL_GAP_Y <= a.y;
      assert.ok(apart, `${what}: "${a.text}" and "${b.text}" overlap or touch (${JSON.stringify([a, b])})`);
    }
  }
}

async function trialFindingCases() {
  // The real site (CSV logs) first: the navigation, the Modbus page and the gateway sensors.
  const relay = await relayFrom('127.0.0.2', prog.port);
  const other = await openBrowser(path.join(TMP, 'profile-trial-other'));
  const far = `http://127.0.0.1:${relay.port}`;
  try {
    await kase('trial: every navigation link and the lock button share one line at 1366 px, for this PC and another PC', async () => {
      for (const [who, b, url] of [['pc', browser, base], ['other PC', other, far]]) {
        const { page, problems } = await pageAt(b, url, '#/overview', [1366, 768], '.tile');
        if (who === 'other PC') assert.equal(await page.textContent('#lock'), 'View only – unlock');
        const tops = await page.$$eval('#nav a', (as) => as.map((a) => Math.round(a.getBoundingClientRect().top)));
        assert.equal(new Set(tops).size, 1, `${who}: the links lie on ${new Set(tops).size} lines (${tops})`);
        // This PC has nothing to unlock and shows no lock button.
        if (await page.locator('#lock').isVisible()) {
          const [lock, first] = await page.evaluate(() => [document.getElementById('lock'), document.querySelector('#nav a')].map((e) => e.getBoundingClientRect()).map((r) => [r.top, r.bottom]));
          assert.ok(lock[0] < first[1] && first[0] < lock[1], `${who}: the lock button is not on the links' line`);
        }
        await page.screenshot({ path: path.join(SHOTS, `trial-nav-1366-${who.replace(' ', '-')}.png`) });
        assert.deepEqual(problems, [], who);
        await page.close();
      }
    });

    await kase('trial: the Modbus page names each state as the overview does', async () => {
      for (const [w, h] of SIZES) {
        const { page, problems } = await pageAt(browser, base, '#/modbus', [w, h], '#mb-slot-table');
        const words = await page.$$eval('#mb-slot-table tbody td:last-child', (tds) => tds.map((td) => td.textContent));
        assert.ok(words.length >= 10, JSON.stringify(words));
        const known = new Set(['● OK', '◆ Warning', '▲ High alarm', '▼ Low alarm', '○ Offline', 'No data yet', '–']);
        for (const t of words) assert.ok(known.has(t), `a state word the overview does not use: "${t}"`);
        assert.ok(words.includes('● OK'), JSON.stringify(words));
        assert.doesNotMatch(await page.textContent('#mb-slot-table'), /normal/);
        assert.deepEqual(problems, [], `${w}`);
        await page.close();
      }
    });

    await kase('trial: on a phone the Modbus slots and the gateway sensors are cards, the State in sight without an inner scroll', async () => {
      const { page, problems } = await pageAt(browser, base, '#/modbus', [390, 844], '#mb-slot-table');
      const slots = await page.evaluate(() => {
        const wrap = document.getElementById('mb-slots');
        const cells = [...document.querySelectorAll('#mb-slot-table tbody td:last-child')].map((td) => td.getBoundingClientRect());
        return { scroll: wrap.scrollWidth - wrap.clientWidth, cells: cells.map((r) => [r.left, r.right, r.width]) };
      });
      assert.ok(slots.scroll <= 1, `the slot table scrolls sideways by ${slots.scroll} px`);
      for (const [l, r, wd] of slots.cells) assert.ok(wd > 0 && l >= 0 && r <= 390, `a State cell off screen: ${l}–${r}`);
      await page.locator('#mb-slot-table tbody tr').first().scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(SHOTS, 'trial-modbus-390.png') });
      // A new sensor row of the gateway setup: every field and its heading on screen.
      await openView(page, base, '#/gateway-setup', '#gws-add-sensor');
      await page.click('#gws-add-sensor');
      const row = page.locator('#gws-sensor-table tbody tr').last();
      await row.scrollIntoViewIfNeeded();
      const cells = await row.evaluate((tr) => {
        const wrap = document.getElementById('gws-sensors');
        return { scroll: wrap.scrollWidth - wrap.clientWidth,
          cells: [...tr.cells].map((td) => { const r = td.getBoundingClientRect(); return [td.dataset.h || '', r.left, r.right, r.width]; }) };
      });
      assert.ok(cells.scroll <= 1, `the sensor table scrolls sideways by ${cells.scroll} px`);
      assert.ok(cells.cells.length >= 16, JSON.stringify(cells.cells));
      for (const [hd, l, r, wd] of cells.cells) assert.ok(wd > 0 && l >= 0 && r <= 390, `"${hd}" off screen: ${l}–${r}`);
      assert.equal(await row.locator('td[data-h="Name"] input').isVisible(), true);
      await page.screenshot({ path: path.join(SHOTS, 'trial-gateway-setup-390.png') });
      assert.deepEqual(problems, []);
      await page.close();
    });
  } finally {
    await other.close();
    await relay.close();
  }

  // A demo site: a gas sensor and a crystal sensor with 13 months of history (built while the
  // cases run). Not started when TM_BROWSER_ONLY leaves out every case that needs it.
  const only = process.env.TM_BROWSER_ONLY;
  if (only && !['trial: a gas', 'trial: a crystal', 'trial: the statistics', 'trial: the trend chart'].some((n) => n.includes(only) || only.includes(n))) return;
  let demo = null, gas = null, crystal = null;
  try {
    demo = await startSite(BIN, path.join(TMP, 'demo-trial'), { sensors: 12 });
    assert.equal(demo.mode, 'demo', 'the demo site did not start');
    const rows = (await demo.json('/api/summary')).rows;
    gas = rows.find((r) => r.k === 'gas');
    crystal = rows.find((r) => r.k === 'corr_q');
    assert.ok(gas && crystal, JSON.stringify(rows.map((r) => r.k)));
  } catch (e) {
    results.push(['trial: the demo site', 'FAILED']);
    console.log(`[FAIL] trial: the demo site with a gas and a crystal sensor: ${e.stack || e}`);
    if (demo) await demo.stop();
    return;
  }
  const demoRelay = await relayFrom('127.0.0.2', demo.port);
  const demoOther = await openBrowser(path.join(TMP, 'profile-trial-demo-other'));
  try {
    const who = [['pc', browser, demo.url()], ['other PC', demoOther, `http://127.0.0.1:${demoRelay.port}`]];

    await kase("trial: a gas sensor's chart leaves a phone most of its width, and no two limit names overlap (24 h and 13 months)", async () => {
      for (const [name, b, url] of who) {
        for (const size of SIZES) {
          const { page, problems } = await pageAt(b, url, `#/sensor/${encodeURIComponent(gas.n)}`, size, '#trend-chart .uplot');
          for (const win of [86400, WINDOW_13_MONTHS]) {
            await chooseWindow(page, win);
            const f = await chartFacts(page);
            const what = `${name} ${size[0]} px, window ${win / 86400} d`;
            assert.ok(f.labels.length >= 4, `${what}: ${JSON.stringify(f)}`);
            assertLabelsApart(f.labels, f.plot, what);
            // Three units' axes once left the plot some 40 % of a phone's chart.
            if (size[0] < 600) assert.ok(f.plot.right - f.plot.left >= 0.6 * f.width, `${what}: the plot is ${f.plot.right - f.plot.left} of ${f.width} px`);
            await page.screenshot({ path: path.join(SHOTS, `trial-gas-${name.replace(' ', '-')}-${size[0]}-${win / 86400}d.png`) });
          }
          assert.deepEqual(problems, [], `${name} ${size[0]}`);
          await page.close();
        }
      }
    });

    await kase("trial: a crystal sensor's rates are drawn against the ISA class lines up to the next above them, the axis not stretched past it", async () => {
      const LINES = [[300, 'Cu G1|G2 300 Å/30 d'], [1000, 'G2|G3 1000 Å/30 d'], [2000, 'G3|GX 2000 Å/30 d']];
      for (const [name, b, url] of who) {
        for (const size of SIZES) {
          const { page, problems } = await pageAt(b, url, `#/sensor/${encodeURIComponent(crystal.n)}`, size, '#trend-chart .uplot');
          await chooseWindow(page, 30 * 86400);
          const f = await chartFacts(page);
          for (const line of ['Cu G1|G2=300', 'G2|G3=1000', 'G3|GX=2000']) assert.ok(f.refs.split(';').includes(line), `${line} in ${f.refs}`);
          // The highest rate drawn (lines and bands) and the rate axis's top.
          const axis = () => page.evaluate(() => {
            const u = document.getElementById('trend-chart').tmChart;
            let top = -Infinity;
            u.series.forEach((s, i) => {
              if (i === 0 || !s.show || s.scale !== 'Å/30 d') return;
              for (const v of [...u.data[i], ...((u.tmBands.highs[i - 1]) || [])]) if (v !== null && v > top) top = v;
            });
            return { top, max: u.scales['Å/30 d'].max };
          });
          const checkLines = async (what) => {
            const { top, max } = await axis();
            const next = LINES.find(([y]) => y > top);
            const labels = (await chartFacts(page)).labels;
            for (const [y, text] of LINES) {
              const drawn = labels.some((l) => l.text === text);
              assert.equal(drawn, y <= (next ? next[0] : Infinity), `${what}: "${text}" with rates up to ${top} (axis to ${max}): ${JSON.stringify(labels)}`);
            }
            if (next) assert.ok(max < next[0] * 1.2 || max < top * 1.2, `${what}: the axis goes to ${max} for rates up to ${top}`);
          };
          await checkLines(`${name} ${size[0]}`);
          assertLabelsApart(f.labels, f.plot, `${name} ${size[0]}`);
          // The lines stay while either rate is shown: copper hidden, silver still has them.
          await page.locator('.u-legend .u-series th', { hasText: 'Copper rate' }).click();
          await page.waitForFunction(() => !document.getElementById('trend-chart').tmChart.series.find((x) => x.label.startsWith('Copper rate')).show);
          await checkLines(`${name} ${size[0]}, silver alone`);
          assert.ok((await chartFacts(page)).labels.filter((l) => /G\d\|G/.test(l.text)).length >= 1);
          await page.screenshot({ path: path.join(SHOTS, `trial-crystal-${name.replace(' ', '-')}-${size[0]}.png`) });
          assert.deepEqual(problems, [], `${name} ${size[0]}`);
          await page.close();
        }
      }
    });

    await kase("trial: the trend chart's value axis covers every drawn min/max band (13 months, desktop and phone)", async () => {
      const rows = (await demo.json('/api/summary')).rows;
      const short = [];
      // The axis is sized from the data, not the width: every sensor on the desktop, the first
      // of each kind on a phone too.
      const onPhone = new Set();
      for (const r of rows) {
        const sizes = onPhone.has(r.k) ? SIZES.slice(0, 1) : SIZES;
        onPhone.add(r.k);
        for (const size of sizes) {
          const { page, problems } = await pageAt(browser, demo.url(), `#/sensor/${encodeURIComponent(r.n)}`, size, '#trend-chart .uplot');
          // The reply the chart is drawn from: the one asked for this window.
          const reply = page.waitForResponse((res) => {
            const q = new URL(res.url()).searchParams;
            return res.url().includes('/api/trend?') && Math.abs(q.get('t1') - q.get('t0') - WINDOW_13_MONTHS) <= 2;
          }, { timeout: WAIT_MS });
          await chooseWindow(page, WINDOW_13_MONTHS, { refs: false });
          const entry = (await (await reply).json()).series[0];
          // Every shown series: its band over the time axis against its value axis (the site
          // shows °F, the unit of the reply, so the values compare as they come).
          const facts = await page.evaluate((e) => {
            const u = document.getElementById('trend-chart').tmChart;
            const [x0, x1] = [u.scales.x.min, u.scales.x.max];
            return { band: u.tmBand, series: u.tmKeys.map((k, i) => {
              const s = u.series[i + 1];
              let lo = Infinity, hi = -Infinity;
              for (const p of e.pts[k] || []) {
                if (p[0] < x0 || p[0] > x1 || p[2] === null || p[3] === null) continue;
                lo = Math.min(lo, p[2]);
                hi = Math.max(hi, p[3]);
              }
              return { k, show: s.show, lo, hi, min: u.scales[s.scale].min, max: u.scales[s.scale].max };
            }) };
          }, entry);
          assert.equal(facts.band, true, `${r.n}: no band over 13 months`);
          for (const f of facts.series) {
            if (!f.show || !Number.isFinite(f.lo)) continue;
            if (f.min > f.lo + 1e-9 || f.max < f.hi - 1e-9) short.push(`${r.n} ${size[0]} px ${f.k}: band ${f.lo}–${f.hi}, axis ${f.min}–${f.max}`);
          }
          await page.screenshot({ path: path.join(SHOTS, `trial-band-${r.n.replace(/\W+/g, '-')}-${size[0]}.png`) });
          assert.deepEqual(problems, [], `${r.n} ${size[0]}`);
          await page.close();
        }
      }
      assert.deepEqual(short, [], 'bands outside their axis');
    });

    await kase('trial: the statistics panel says what its Reports and Readings count', async () => {
      const { page, problems } = await pageAt(browser, demo.url(), `#/sensor/${encodeURIComponent(gas.n)}`, [1366, 768], '#trend-chart .uplot');
      await chooseWindow(page, 86400);
      await page.waitForSelector('#stats-counts-note');
      assert.match(await page.textContent('#stats-counts-note'), /^Reports: the messages the sensor sent in this window\. Readings: how many of those messages carry each value/);
      assert.doesNotMatch(await page.textContent('#stats-counts-note'), /whole hours/);
      assert.match(await page.getAttribute('#view-sensor .kv dt span[title]', 'title'), /^Reports: the messages the sensor sent in this window/);
      await chooseWindow(page, WINDOW_13_MONTHS);
      await page.waitForFunction(() => /whole hours/.test(document.getElementById('stats-counts-note')?.textContent || ''));
      assert.match(await page.textContent('#stats-counts-note'), /counted by whole hours, so the first hour may add a few readings from just before the window starts/);
      await page.screenshot({ path: path.join(SHOTS, 'trial-statistics-13-months.png'), fullPage: true });
      assert.deepEqual(problems, []);
      await page.close();
    });
  } finally {
    await demoOther.close();
    await demoRelay.close();
    await demo.stop();
  }
}

try {
  await kase('each view loads with no console error and no failed request', async () => {
    const views = [
      ['overview', '#/overview', '.tile'],
      ['sensor', `#/sensor/${encodeURIComponent(SENSOR)}`, '#trend-chart .uplot'],
      ['alerts', '#/alerts', '#alert-log table, #alert-log p'],
      ['plans', '#/plans', '#plan-stage'],
      ['settings', '#/settings', '#alerts-form'],
      ['weather', '#/weather', '#wx-place'],
      ['gateway', '#/gateway', '#gw-source'],
      ['uplinks', '#/uplinks', '#up-journal p, #up-journal table'],
      ['gateway setup', '#/gateway-setup', '#gws-sensor-table'],
      ['gateway box', '#/gateway-box', '#sd-drive:has(option)'],
      ['reports', '#/reports', '#rep-schedule .form'],
    ];
    for (const [name, hash, ready] of views) {
      const page = await browser.newPage();
      const problems = watch(page);
      await openView(page, base, hash, ready);
      await shot(page, SHOTS, `view-${name}`);
      assert.deepEqual(problems, [], `${name}: ${problems.join('\n')}`);
      await page.close();
    }
    // A phone-width screen shows the same overview without sideways scrolling.
    const phone = await browser.newPage();
    await phone.setViewportSize({ width: 390, height: 844 });
    const problems = watch(phone);
    await openView(phone, base, '#/overview', '.tile');
    await shot(phone, SHOTS, 'view-overview-phone');
    assert.equal(await phone.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), true);
    assert.deepEqual(problems, []);
    await phone.close();
  });

  await kase('overview: every sensor, alarms first, state as a word as well as a colour', async () => {
    const page = await browser.newPage();
    await openView(page, base, '#/overview', '.tile');
    const tiles = await page.$$eval('.tile', (ts) => ts.map((t) => ({ n: t.dataset.n, st: t.querySelector('.state').textContent })));
    const s = await prog.json('/api/summary');
    assert.equal(tiles.length, s.rows.length);
    const rank = { 'High alarm': 0, 'Low alarm': 1, Warning: 2, Offline: 3, OK: 4 };
    const ranks = tiles.map((t) => rank[t.st.replace(/^\S+\s/, '')]);
    assert.ok(ranks.every((r) => r !== undefined), JSON.stringify(tiles));
    assert.deepEqual(ranks, [...ranks].sort((a, b) => a - b), 'alarms first');
    // The text filter narrows the tiles.
    await page.fill('input[type=search]', SENSOR);
    assert.equal(await page.locator('.tile:visible').count(), 1);
    await page.close();
  });

  await kase('metadata edit round-trips, survives a reload, and a markup label shows as text', async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, `#/sensor/${encodeURIComponent(SENSOR)}`, '#meta-form');
    await page.fill('#m-label', XSS);
    await page.fill('#m-loc', 'Bay 7 "north" & <east>');
    await page.fill('input[name=t0-hi]', '99.5');
    await page.click('#meta-form button[type=submit]');
    await page.waitForSelector('.toast-ok');
    const stored = await prog.json(`/api/sensor?n=${encodeURIComponent(SENSOR)}`);
    assert.equal(stored.lb, XSS);
    assert.equal(stored.loc, 'Bay 7 "north" & <east>');
    assert.deepEqual(stored.lim.t[0], [null, 99.5]);
    await page.reload();
    await page.waitForSelector('#meta-form');
    assert.equal(await page.inputValue('#m-label'), XSS);
    assert.equal(await page.inputValue('#m-loc'), 'Bay 7 "north" & <east>');
    assert.equal(await page.inputValue('input[name=t0-hi]'), '99.5');
    assert.ok((await page.textContent('.sensor-head h1')).includes(XSS));
    await openView(page, base, '#/overview', '.tile');
    const tile = page.locator(`.tile[data-n="${SENSOR}"]`);
    assert.equal(await tile.locator('.t-name').textContent(), XSS);
    assert.equal(await page.locator('#tiles img').count(), 0, 'no element made from the label');
    await shot(page, SHOTS, 'label-as-text');
    // A refused change says why: the low limit above the high one.
    await openView(page, base, `#/sensor/${encodeURIComponent(SENSOR)}`, '#meta-form');
    await page.fill('input[name=t0-lo]', '120');
    await page.click('#meta-form button[type=submit]');
    const err = await page.waitForSelector('.toast-error');
    assert.match(await err.textContent(), /Probe 1 \(deg F\): the low \/ warning value \(120\) must be below/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase('uplinks: the journal newest first, by device, a markup name as text', async () => {
    const fs = await import('node:fs');
    const dir = path.join(TMP, 'data', 'uplinks');
    fs.mkdirSync(dir, { recursive: true });
    const t0 = Date.now() / 1000 - 600;
    const names = ['Cold 1', 'Cold 0', XSS, 'Cold 0'];
    const recs = names.map((n, i) => ({ sensor: n, model: 'd22lb', raw: '0b8c', fcnt: i, seq: i + 1, t: t0 + i,
      utc: '', status: i === 3 ? 'rejected' : 'ok', note: i === 3 ? 'temperature outside -55 to 125 °C' : '',
      fields: { temp_c: 4.5 } }));
    fs.writeFileSync(path.join(dir, 'uplinks_2025-12-31.jsonl'),
      recs.slice(0, 2).map((r) => JSON.stringify(r)).join('\n') + '\n{"sensor": "torn", "seq": 9');
    fs.writeFileSync(path.join(dir, 'uplinks_2026-01-01.jsonl'), recs.slice(2).map((r) => JSON.stringify(r) + '\n').join(''));
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, '#/uplinks', '#up-table');
    const seqs = () => page.$$eval('#up-table tbody tr', (rs) => rs.map((r) => r.dataset.seq));
    assert.deepEqual(await seqs(), ['4', '3', '2', '1']);
    assert.equal(await page.textContent('#up-table tr[data-seq="3"] td:nth-child(3)'), XSS);
    assert.equal(await page.locator('#up-journal img').count(), 0, 'no element made from the name');
    await page.selectOption('#up-device', 'Cold 0');
    assert.deepEqual(await seqs(), ['4', '2']);
    await page.waitForSelector('#up-box-table');
    assert.match(await page.textContent('#up-box-table'), /Tollamere/);
    await shot(page, SHOTS, 'view-uplinks-filtered');
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase('weather: a place found, chosen, and its forecast and warnings shown', async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, '#/weather', '#wx-place');
    assert.match(await page.textContent('#wx-place'), /No place is set/);
    await page.fill('#wx-q', 'Springfield');
    await page.click('#wx-search');
    await page.waitForSelector('.wx-use');
    // The place's name comes from outside: it must show as text.
    assert.ok((await page.textContent('#wx-found')).includes('Springfield <b>IL</b>'));
    await page.click('.wx-use');
    await page.waitForSelector('#wx-now .card', { timeout: WAIT_MS });
    assert.match(await page.textContent('#wx-now'), /41\.5 °F/);
    await page.waitForSelector('#wx-warnings details', { timeout: WAIT_MS });
    assert.match(await page.textContent('#wx-warnings'), /Ice Storm Warning/);
    const wx = await prog.json('/api/weather');
    assert.equal(wx.location.cc, 'US');
    assert.equal(wx.location.lat, 39.8017);
    assert.ok(weatherSvc.seen.some((q) => q.startsWith('/v1/forecast?latitude=39.8017&longitude=-89.6437')));
    await shot(page, SHOTS, 'view-weather-place');
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase('an acknowledgement with a name shows in the alert log', async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    // A custom high limit below a sensor's temperature: the alert loop raises an alarm on its
    // next cycle.
    const s = await prog.json('/api/summary');
    const warm = s.rows.find((r) => r.k === 'temp' && r.n !== SENSOR && r.st !== 'off' && r.v.temp_f > 50);
    const set = await prog.json('/api/meta', { method: 'POST', body: JSON.stringify({ name: warm.n, lim: { t: [[null, 45]] } }) });
    assert.equal(set.ok, true, JSON.stringify(set));
    await openView(page, base, '#/alerts', '#alert-log');
    const btn = await page.waitForSelector('#active-alerts button.ack-one', { timeout: WAIT_MS });
    const id = await btn.evaluate((b) => b.closest('tr').dataset.id);
    await page.fill('#ack-who', 'Test Operator');
    await page.fill('#ack-note', 'checked on site');
    await btn.click();
    await page.waitForSelector('.toast-ok');
    // The toast comes as soon as the server answers; the log row changes when the view has
    // reloaded it, and until then it still shows the unacknowledged row.
    const row = page.locator(`#alert-log tr[data-id="${id}"] .ack-cell`, { hasText: 'by Test Operator' });
    await row.waitFor({ timeout: WAIT_MS });
    assert.match(await row.textContent(), /by Test Operator – checked on site/);
    await shot(page, SHOTS, 'alerts-acknowledged');
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase('a floor-plan placement is saved', async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, '#/plans', '#plan-stage');
    await page.click('#plan-edit');
    await page.click('#plan-new');
    await page.fill('#plan-name', 'Ground floor');
    await page.dispatchEvent('#plan-name', 'change');
    await page.setInputFiles('#plan-bg', path.join(WEB, 'splash2_nologo.png'));
    await page.waitForSelector('#plan-stage img');
    const pin = page.locator(`#plan-palette .pin[data-n="${SENSOR}"]`);
    await pin.scrollIntoViewIfNeeded();
    const stage = await page.locator('#plan-stage').boundingBox();
    const from = await pin.boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(stage.x + stage.width * 0.25, stage.y + stage.height * 0.5, { steps: 8 });
    await page.mouse.up();
    await page.click('#plan-save');
    await page.waitForSelector('.toast-ok');
    const plans = await prog.json('/api/plans');
    const plan = plans.plans.find((p) => p.name === 'Ground floor');
    assert.ok(plan && plan.bg.startsWith('data:image/png'), 'plan with its background stored');
    const row = await prog.json(`/api/sensor?n=${encodeURIComponent(SENSOR)}`);
    assert.equal(row.plan, plan.id);
    assert.ok(Math.abs(row.x - plan.w * 0.25) < plan.w * 0.03 && Math.abs(row.y - plan.h * 0.5) < plan.h * 0.03, JSON.stringify(row));
    await page.reload();
    await page.waitForSelector(`#plan-stage .pin[data-n="${SENSOR}"]`);
    await shot(page, SHOTS, 'view-plans-placed');
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase('reports: a site report of chosen sensors, the sensor records, the schedule saved and a report written now', async () => {
    const { execFileSync } = await import('node:child_process');
    const fs = await import('node:fs');
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, '#/reports', '#rep-form');
    const chosen = temps.slice(0, 2);
    await page.selectOption('#rep-sensors', chosen);
    await page.selectOption('#rep-period', '7d');
    const save = async (dl, name) => { const f = path.join(TMP, name); await dl.saveAs(f); return f; };
    let [dl] = await Promise.all([page.waitForEvent('download', { timeout: WAIT_MS }), page.click('#rep-download')]);
    assert.match(dl.suggestedFilename(), /^Tollamere Report \d{4}-\d{2}-\d{2} to \d{4}-\d{2}-\d{2}\.pdf$/);
    const site = execFileSync('pdftotext', [await save(dl, 'site-report.pdf'), '-']).toString();
    for (const n of chosen) assert.ok(site.includes(n), `${n} in the report`);
    [dl] = await Promise.all([page.waitForEvent('download', { timeout: WAIT_MS }), page.click('#rep-records')]);
    assert.match(dl.suggestedFilename(), /^Tollamere Sensor Records \d{4}-\d{2}-\d{2}\.pdf$/);
    assert.match(execFileSync('pdftotext', [await save(dl, 'records.pdf'), '-']).toString(), /Sensor records and calibration/);

    // The schedule is saved in the alert settings; the folder is one of the test's own.
    const folder = path.join(TMP, 'reports');
    await page.fill('#rep-folder', folder);
    await page.check('#rep-weekly');
    await page.click('#rep-save');
    await page.waitForSelector('.toast-ok');
    let cfg = await prog.json('/api/alerts/config');
    assert.equal(cfg.cfg.reports.weekly, true);
    assert.equal(cfg.cfg.reports.folder, folder);
    await page.waitForFunction((f) => document.getElementById('rep-where').textContent.includes(f), folder);
    // A report written now lands in that folder (a demo site's under a name of its own).
    await page.selectOption('#rep-run-per', 'monthly');
    await page.click('#rep-run');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-ok')].some((t) => t.textContent.includes('Report written')), null, { timeout: 120000 });
    const files = fs.readdirSync(folder);
    const want = prog.mode === 'demo' ? /^Tollamere Demo Monthly Report \d{4}-\d{2}\.pdf$/ : /^Tollamere Monthly Report \d{4}-\d{2}\.pdf$/;
    assert.ok(files.some((f) => want.test(f)), files.join(', '));
    await shot(page, SHOTS, 'view-reports-written');
    // Switched off again, so the schedule writes nothing while the other cases run.
    await page.uncheck('#rep-weekly');
    await page.click('#rep-save');
    await page.waitForFunction(async () => (await (await fetch('/api/alerts/config')).json()).cfg.reports.weekly === false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase('reports: a period that ends before it starts is said before anything is asked; a refused report is said in place, the choices kept', async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, '#/reports', '#rep-form');
    const asked = [], saved = [];
    page.on('request', (r) => { if (r.url().includes('/api/report.pdf')) asked.push(r.url()); });
    page.on('download', (d) => saved.push(d.suggestedFilename()));
    const chosen = temps.slice(0, 2);
    await page.selectOption('#rep-sensors', chosen);
    await page.selectOption('#rep-period', 'custom');
    // datetime-local values at local midnights, `days` from today (the browser shares this TZ).
    const pad = (n) => String(n).padStart(2, '0');
    const midnight = (days) => {
      const d = new Date();
      d.setHours(0, 0, 0, 0);
      d.setDate(d.getDate() + days);
      return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T00:00`;
    };
    const cases = [
      // The two ends swapped (as 30 June to 1 June): the page says so and asks nothing.
      ['swapped', midnight(-1), midnight(-30), /^The report would start at .* and end at .*: choose an end after the start\.$/, false],
      ['no length', midnight(-2), midnight(-2), /choose an end after the start/, false],
      // A period still to come is the program's to refuse: its sentence, here on the page.
      ['ahead', midnight(1), midnight(2), /^The report would start at .*, which has not come yet: choose a start before now\.$/, true],
    ];
    for (const [what, from, to, sentence, asks] of cases) {
      const before = asked.length;
      await page.fill('#rep-from', from);
      await page.fill('#rep-to', to);
      await page.click('#rep-download');
      await page.waitForSelector('#rep-msg:not([hidden])', { timeout: WAIT_MS });
      assert.match(await page.textContent('#rep-msg'), sentence, what);
      assert.equal(asked.length > before, asks, `${what}: asked ${asked.slice(before)}`);
      // Still this page, with every choice as the user left it.
      assert.ok(page.url().endsWith('#/reports'), `${what}: ${page.url()}`);
      assert.equal(await page.inputValue('#rep-period'), 'custom', what);
      assert.deepEqual([await page.inputValue('#rep-from'), await page.inputValue('#rep-to')], [from, to], what);
      assert.deepEqual(await page.$$eval('#rep-sensors option:checked', (os) => os.map((o) => o.value)), chosen, what);
      assert.equal(await page.isEnabled('#rep-download'), true, what);
      await shot(page, SHOTS, `reports-refused-${what.replace(' ', '-')}`);
    }
    assert.deepEqual(saved, [], 'a refused period downloaded something');
    // Put right, the same choices give the report: the message goes, the PDF is saved.
    await page.fill('#rep-from', midnight(-3));
    await page.fill('#rep-to', midnight(-1));
    const [dl] = await Promise.all([page.waitForEvent('download', { timeout: WAIT_MS }), page.click('#rep-download')]);
    const f = path.join(TMP, 'site-report-custom.pdf');
    await dl.saveAs(f);
    const { execFileSync } = await import('node:child_process');
    const text = execFileSync('pdftotext', [f, '-']).toString();
    for (const n of chosen) assert.ok(text.includes(n), `${n} in the report`);
    assert.equal(dl.suggestedFilename(), `Tollamere Report ${midnight(-3).slice(0, 10)} to ${midnight(-1).slice(0, 10)}.pdf`);
    assert.equal(await page.isHidden('#rep-msg'), true);
    // The one refusal the program sent is all that went wrong.
    assert.deepEqual(problems.filter((p) => !/400.*\/api\/report\.pdf|status of 400/.test(p)), []);
    assert.equal(problems.length <= 2, true, problems.join('\n'));
    await page.close();
  });

  await kase('gateway box: the card listed, a write answered on screen, and only on this PC', async () => {
    const fs = await import('node:fs');
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, '#/gateway-box', '#sd-drive:has(option)');
    assert.match(await page.textContent('#sd-drive:has(option)'), /bootfs — \d+ MB free/);
    const cmdline = fs.readFileSync(path.join(SD_CARD, 'cmdline.txt'), 'utf8');
    if (await page.locator('#sd-unavailable:visible').count()) {
      // This build ships no program for the box's processor: said at the top, the form off.
      assert.match(await page.textContent('#sd-unavailable'), /program archive is missing/);
      for (const sel of ['#sd-write', '#sd-host', '#sd-password', '#sd-drive', '#sd-rescan'])
        assert.equal(await page.locator(sel).isDisabled(), true, `${sel} enabled without the box's program`);
      // The server refuses such a write all the same: shown the form, the page says why.
      await page.route('**/api/sd/drives', async (route) => {
        const r = await route.fetch();
        route.fulfill({ response: r, json: { ...(await r.json()), missing: null } });
      });
      await page.reload();
      await page.waitForSelector('#sd-write:enabled');
    }
    await page.fill('#sd-host', 'Box-1');
    await page.fill('#sd-password', 'a good password');
    await page.fill('#sd-pin', '2468');
    await page.click('#sd-write');
    await page.waitForSelector('#sd-error:visible, #sd-result:visible');
    if (await page.locator('#sd-error:visible').count()) {
      // This build ships no program for the box's processor: refused, the card as it was.
      assert.match(await page.textContent('#sd-error'), /program archive is missing/);
      assert.equal(fs.readFileSync(path.join(SD_CARD, 'cmdline.txt'), 'utf8'), cmdline);
      assert.equal(fs.existsSync(path.join(SD_CARD, 'tm.env')), false);
    }
    await shot(page, SHOTS, 'gateway-box-write');
    // A written card: the box's address shown as a link, the passwords cleared.
    await page.route('**/api/sd/write', (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ ok: true, host: 'box-1', url: 'http://box-1.local:8080' }) }));
    await page.fill('#sd-password', 'a good password');
    await page.click('#sd-write');
    await page.waitForSelector('#sd-url');
    assert.equal(await page.getAttribute('#sd-url', 'href'), 'http://box-1.local:8080');
    assert.equal(await page.inputValue('#sd-password'), '');
    assert.deepEqual(problems, []);
    await page.close();
    // Another PC sees no card and no form, and its write is refused.
    const relay = await relayFrom('127.0.0.2', prog.port);
    const other = await openBrowser(path.join(TMP, 'profile-sd-other'));
    try {
      const op = await other.newPage();
      const url = `http://127.0.0.1:${relay.port}`;
      await openView(op, url, '#/gateway-box', '#sd-unavailable:not(:empty)');
      assert.match(await op.textContent('#sd-unavailable'), /Tollamere PC it is plugged into/);
      assert.equal(await op.locator('#sd-form:visible').count(), 0);
      const refused = await op.evaluate(async (p) => (await fetch('/api/sd/write', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-TM': '1' }, body: JSON.stringify({ path: p }) })).json(), SD_CARD);
      assert.equal(refused.ok, false);
      assert.match(refused.error, /^Prepare the SD card on the PC it is plugged into \(http:\/\/localhost:\d+\)\.$/);
    } finally {
      await other.close();
      await relay.close();
    }
  });

  await kase('gateway setup: a key sheet picked and imported, a gateway named, a sensor saved, a refusal on screen', async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, '#/gateway-setup', '#gws-sensor-table');
    // The file picker's text goes to the import; the keys never come back to the page.
    await page.setInputFiles('#gws-keysheet-file', { name: 'keys.csv', mimeType: 'text/csv',
      buffer: Buffer.from('\ufeffDev\u00a0EUI,AppKey,Model,Name\r\n70-b3-d5-7e-d0-00-12-34,000102030405060708090A0B0C0D0E0F,D22-LB,Freezer\r\nnot hex,00,,\r\n') });
    await page.click('#gws-keysheet-import');
    await page.waitForFunction(() => document.getElementById('gws-keysheet-result').textContent.includes('1 row(s) imported'));
    assert.match(await page.textContent('#gws-keysheet-result'), /Rows not usable: 3\./);
    // A gateway named with markup: stored under the clean EUI, shown as text.
    await page.fill('#gws-name-new-eui', 'a8-40-41-ff-fe-12-34-56');
    await page.fill('#gws-name-new', '<b>Roof</b>');
    await page.click('#gws-name-add');
    await page.waitForFunction(() => [...document.querySelectorAll('#gws-names-table td')].some((td) => td.textContent === 'A84041FFFE123456'));
    assert.equal((await prog.json('/api/gw')).cfg.gw_names.A84041FFFE123456, '<b>Roof</b>');
    assert.equal(await page.locator('#gws-names-table b').count(), 0);
    // A new sensor without a name is refused with the sentence on screen, then saved named.
    const before = (await prog.json('/api/gw')).cfg.sensors.length;
    await page.click('#gws-add-sensor');
    await page.click('#gws-save');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-error')].some((t) => t.textContent.includes('Every sensor needs a name')));
    assert.equal((await prog.json('/api/gw')).cfg.sensors.length, before);
    await page.fill(`#gws-s${before}-name`, 'Cold store');
    await page.click('#gws-save');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-ok')].some((t) => t.textContent.includes('Gateway settings saved')));
    const cfg = (await prog.json('/api/gw')).cfg;
    assert.equal(cfg.sensors[before].name, 'Cold store');
    assert.equal(cfg.gw_names.A84041FFFE123456, '<b>Roof</b>');
    await shot(page, SHOTS, 'view-gateway-setup-saved');
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase('another PC sees no edit control, is refused without the PIN, and unlocks once', async () => {
    // The other PC's requests reach the program from 127.0.0.2 through a loopback relay.
    const relay = await relayFrom('127.0.0.2', prog.port);
    const other = await openBrowser(path.join(TMP, 'profile-other'));
    try {
      const page = await other.newPage();
      const problems = watch(page);
      const url = `http://127.0.0.1:${relay.port}`;
      const who = await page.goto(`${url}/api/whoami`).then((r) => r.json());
      assert.deepEqual([who.local, who.edit, who.pin], [false, false, true]);
      for (const [hash, ready] of [[`#/sensor/${encodeURIComponent(SENSOR)}`, '#meta-panel .kv'], ['#/settings', '#alerts-form'], ['#/plans', '#plan-stage'], ['#/alerts', '#alert-log'], ['#/reports', '#rep-schedule .form']]) {
        await openView(page, url, hash, ready);
        for (const sel of ['#meta-form', '#rec-form', '#cal-form', '#alerts-save', '.test-ch', '#alerts-form input', '#alerts-form select', '#rep-form', '#rep-run'])
          assert.equal(await page.locator(sel).count(), 0, `${hash}: ${sel} shown to a viewer`);
        assert.equal(await page.locator('#plan-edit:visible').count(), 0, `${hash}: plan edit shown`);
        await shot(page, SHOTS, `other-pc-${hash.split('/')[1]}`);
      }
      await openView(page, url, '#/gateway-setup', '#gws-sensor-table');
      for (const sel of ['#gws-save', '#gws-test', '#gws-add-found', '#gws-keysheet-import', '#gws-dl-send', '#gws-name-add'])
        assert.equal(await page.locator(`${sel}:visible`).count(), 0, `gateway setup: ${sel} shown to a viewer`);
      assert.match(await page.textContent('#gws-unavailable'), /View only/);
      assert.match(await page.textContent('#lock'), /View only/);
      // A change without the PIN is refused with the reason, and nothing changes.
      const before = (await prog.json(`/api/sensor?n=${encodeURIComponent(SENSOR)}`)).lb;
      const refused = await page.evaluate(async (n) => (await fetch('/api/meta', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: n, label: 'hijacked' }) })).json(), SENSOR);
      assert.deepEqual(refused, { ok: false, error: 'View only. Unlock with the admin PIN, or make changes on the Tollamere PC itself.' });
      assert.equal((await prog.json(`/api/sensor?n=${encodeURIComponent(SENSOR)}`)).lb, before);
      // A wrong PIN is told; the right one unlocks, and the edit controls appear.
      await openView(page, url, `#/sensor/${encodeURIComponent(SENSOR)}`, '#meta-panel .kv');
      await page.click('#lock');
      await page.fill('#pin-input', '0000');
      await page.click('#pin-form button[value=ok]');
      await page.waitForFunction(() => document.getElementById('pin-msg').textContent.includes('not right'));
      await page.fill('#pin-input', PIN);
      await page.click('#pin-form button[value=ok]');
      await page.waitForSelector('#meta-form');
      await page.fill('#m-loc', 'set from another PC');
      await page.click('#meta-form button[type=submit]');
      await page.waitForSelector('.toast-ok');
      assert.equal((await prog.json(`/api/sensor?n=${encodeURIComponent(SENSOR)}`)).loc, 'set from another PC');
      assert.deepEqual(problems.filter((p) => !p.includes('/api/whoami')), []);
    } finally {
      await other.close();
      await relay.close();
    }
  });

  await kase('every view fits 1366×768 and 390×844 for this PC, a viewer and an editor; every navigation item is visible and clickable', async () => {
    const relay = await relayFrom('127.0.0.2', prog.port);
    const other = await openBrowser(path.join(TMP, 'profile-layout'));
    const far = `http://127.0.0.1:${relay.port}`;
    try {
      for (const [who, b, url] of [['pc', browser, base], ['viewer', other, far], ['editor', other, far]]) {
        for (const [w, h] of [[1366, 768], [390, 844]]) {
          const page = await b.newPage();
          await page.setViewportSize({ width: w, height: h });
          const problems = watch(page);
          await openView(page, url, '#/overview', '.tile');
          if (who === 'editor') {
            await page.click('#lock');
            await page.fill('#pin-input', PIN);
            await page.click('#pin-form button[value=ok]');
            await page.waitForSelector('body.can-edit');
          }
          const narrow = w < 600;
          const nav = await page.$$eval('#nav a', (as) => as.map((a) => [a.dataset.view, a.firstChild.textContent]));
          assert.ok(nav.length >= 10, JSON.stringify(nav));
          // Each view, reached as a user does (the hash; the PIN stays with the page).
          for (const [id, title] of [...nav, ['sensor', 'Sensor']]) {
            const hash = id === 'sensor' ? `#/sensor/${encodeURIComponent(SENSOR)}` : `#/${id}`;
            // A hash change is no navigation: wait for the view's own refresh to have ended.
            const done = await page.evaluate((x) => performance.getEntriesByName(`refresh-${x}`).length, id);
            await page.evaluate((x) => { location.hash = x; }, hash);
            await page.waitForFunction(([x, n]) => performance.getEntriesByName(`refresh-${x}`).length > n, [id, done], { timeout: WAIT_MS });
            if (id === 'sensor') await page.waitForSelector('#trend-chart .uplot, #trend-chart p');
            const [sw, iw] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
            assert.ok(sw <= iw + 1, `${who} ${w} px ${id}: the page scrolls sideways (${sw} > ${iw})`);
            // The current view is always named: the menu button on a phone, the marked link else.
            if (narrow) assert.equal(await page.textContent('#menu-view'), title, `${who} ${id}`);
            else if (id !== 'sensor') assert.ok(await page.locator(`#nav a.active[data-view="${id}"]`).isVisible(), `${who} ${w} ${id}: current link hidden`);
            await page.screenshot({ path: path.join(SHOTS, `layout-${who}-${w}-${id}.png`) });
          }
          // Every link whole on screen and clickable (nothing lies over it).
          for (const [id, title] of nav) {
            if (narrow) await page.click('#menu');
            const link = page.locator(`#nav a[data-view="${id}"]`);
            const box = await link.boundingBox();
            assert.ok(box && box.x >= 0 && box.x + box.width <= w + 0.5 && box.width > 20, `${who} ${w}: ${title} cut (${JSON.stringify(box)})`);
            assert.equal(await link.evaluate((a) => { const r = a.getBoundingClientRect(); const e = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); return !!e && a.contains(e); }), true, `${who} ${w}: ${title} covered`);
            await link.click({ timeout: WAIT_MS });
            await page.waitForFunction((x) => location.hash === `#/${x}`, id);
            if (narrow) assert.equal(await page.textContent('#menu-view'), title);
          }
          assert.deepEqual(problems, [], `${who} ${w}`);
          await page.close();
        }
      }
    } finally {
      await other.close();
      await relay.close();
    }
  });

  await kase("a gas sensor's series are each drawn on an axis of their own unit", async () => {
    const s = await prog.json('/api/summary');
    const gas = s.rows.filter((r) => r.k === 'gas')
      .sort((a, b) => Object.keys(b.v || {}).length - Object.keys(a.v || {}).length)[0];
    assert.ok(gas, 'a gas sensor on the test site');
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, `#/sensor/${encodeURIComponent(gas.n)}`, '#trend-chart .uplot');
    const { series, axes } = await page.evaluate(() => {
      const u = document.getElementById('trend-chart').tmChart;
      return { series: u.series.slice(1).map((x) => [x.label, x.scale]), axes: u.axes.slice(1).map((a) => [a.scale, a.label]) };
    });
    for (const [label, scale] of series) {
      // "O₂ (%vol)" on the axis of "%vol", labelled so.
      assert.ok(label.endsWith(`(${scale})`), `${label} on the scale ${scale}`);
      assert.ok(axes.some(([sc, l]) => sc === scale && l === scale), `${label}: no axis of ${scale} (${JSON.stringify(axes)})`);
    }
    assert.equal(new Set(axes.map(([sc]) => sc)).size, axes.length, 'one axis a unit');
    assert.ok(new Set(series.map(([, sc]) => sc)).size >= 2, JSON.stringify(series));
    await shot(page, SHOTS, 'gas-sensor-axes');
    assert.deepEqual(problems, []);
    await page.close();
  });

  await kase("a viewer's acknowledgement name and layout are its own, not this PC's", async () => {
    const page = await browser.newPage();
    const prefs = () => prog.json('/api/prefs');
    await openView(page, base, '#/alerts', '#alert-log');
    await page.fill('#ack-who', 'Pat (facilities)');
    await page.dispatchEvent('#ack-who', 'change');
    await openView(page, base, '#/overview', '.tile');
    if (!(await page.locator('#tiles.rows').count())) await page.click('.toolbar button:has-text("Rows")');
    for (let i = 0; i < WAIT_MS / 100 && ((await prefs()).tmWho !== 'Pat (facilities)' || (await prefs()).tmLayout !== 'rows'); i++) await page.waitForTimeout(100);
    assert.deepEqual([(await prefs()).tmWho, (await prefs()).tmLayout], ['Pat (facilities)', 'rows']);
    const relay = await relayFrom('127.0.0.2', prog.port);
    const other = await openBrowser(path.join(TMP, 'profile-prefs-other'));
    try {
      const op = await other.newPage();
      const url = `http://127.0.0.1:${relay.port}`;
      await openView(op, url, '#/alerts', '#alert-log');
      assert.equal(await op.inputValue('#ack-who'), '', 'this PC\'s name offered to a viewer');
      await openView(op, url, '#/overview', '.tile');
      assert.equal(await op.locator('#tiles.rows').count(), 0, 'this PC\'s layout shown to a viewer');
      // The viewer's own choices stay with its browser, and this PC's stay as they were.
      await openView(op, url, '#/alerts', '#alert-log');
      await op.fill('#ack-who', 'Sam (night shift)');
      await op.dispatchEvent('#ack-who', 'change');
      await op.reload();
      await op.waitForSelector('#alert-log > *');
      assert.equal(await op.inputValue('#ack-who'), 'Sam (night shift)');
      assert.equal((await prefs()).tmWho, 'Pat (facilities)');
    } finally {
      await other.close();
      await relay.close();
    }
    await page.click('.toolbar button:has-text("Tiles")');
    await page.close();
  });

  await kase("a saved limit moves the chart's limit line without a reload", async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    await openView(page, base, `#/sensor/${encodeURIComponent(SENSOR)}`, '#meta-form');
    await page.waitForFunction(() => /Temperature high=/.test(document.querySelector('#trend-chart .uplot')?.dataset.refs || ''));
    await page.evaluate(() => { window.tmSamePage = true; });
    await page.fill('input[name=t0-hi]', '97.5');
    await page.click('#meta-form button[type=submit]');
    await page.waitForSelector('.toast-ok');
    await page.waitForFunction(() => document.querySelector('#trend-chart .uplot').dataset.refs.includes('Temperature high=97.5'), null, { timeout: WAIT_MS });
    assert.equal(await page.evaluate(() => window.tmSamePage), true, 'the page was reloaded');
    assert.deepEqual(problems, []);
    await page.close();
  });

  // A new user's trial at two screen sizes, on this PC and another (trial_cases.mjs): on this
  // site, then on a demo site of its own.
  {
    const trial = { kase, openView, watch, shot, relayFrom, openBrowser, startSite, browser, BIN, TMP, SHOTS };
    await trialOnSite(trial, prog);
    await trialOnDemo(trial);
    await viewCasesOnSite({ ...trial, PIN }, prog);
    await viewCasesOnOwnSite({ ...trial, PIN });
    await viewCasesOnEmptySite({ ...trial, PIN });
    await editCases({ ...trial, PIN });
  }
  await trialFindingCases();
  await siteSizeCases({ kase, openView, watch, openBrowser, startSite, BIN, TMP });
  await gatewaySetupCases({ kase, watch, shot, relayFrom, openBrowser, startSite, BIN, TMP, SHOTS });

  await kase('a history file set aside at start is named above every view until the program stops', async () => {
    const root = path.join(TMP, 'set-aside');
    fs.rmSync(root, { recursive: true, force: true });
    fs.mkdirSync(root, { recursive: true });
    fs.writeFileSync(path.join(root, 'history.db'), 'x'.repeat(8192));  // no database at all
    const other = await startSite(BIN, root, { sensors: 3, demo: false, keep: true });
    try {
      const page = await browser.newPage();
      await openView(page, other.url(), '#/overview', '.tile');
      await page.waitForSelector('#stores:not([hidden])', { timeout: WAIT_MS });
      assert.match(await page.textContent('#stores'), /history\.db could not be opened \(.*\); set aside as history\.db\.bad-\d{8}-\d{6} and a new one started/);
      await shot(page, SHOTS, 'history-set-aside');
      await page.close();
    } finally {
      await other.stop();
    }
  });

  await kase('a store made again at its path after the data folder went writes: a note, and no red banner', async () => {
    const root = path.join(TMP, 'folder-gone');
    const other = await startSite(BIN, root, { sensors: 3 });
    try {
      const page = await browser.newPage();
      await openView(page, other.url(), '#/overview', '.tile');
      fs.rmSync(root, { recursive: true, force: true });
      // The history's writer finds its file gone at its next batch and makes it again.
      await page.waitForSelector('#store-notes:not([hidden])', { timeout: 30000 });
      assert.match(await page.textContent('#store-notes'),
        /History database writes since .*history(_demo)?\.db was removed or replaced while in use; the history writes to it again at its path/);
      // Drawn from the same answer: the store writes, so nothing says it cannot.
      assert.equal(await page.isHidden('#stores'), true, await page.textContent('#stores'));
      await shot(page, SHOTS, 'store-made-again');
      await page.close();
    } finally {
      await other.stop();
    }
  });

  await kase('when the program stops answering the page says so at once and shows the data age', async () => {
    const page = await browser.newPage();
    await openView(page, base, '#/overview', '.tile');
    await prog.stop();
    // The next poll (at most 5 s away) fails and the line says so at once.
    await page.waitForSelector('#link.link-down', { timeout: 12000 });
    const text = await page.textContent('#link');
    assert.match(text, /not answering/);
    assert.match(text, /Showing data from \d+ s ago/);
    assert.ok(await page.locator('.tile').count() > 0, 'the last data stays on screen');
    await shot(page, SHOTS, 'program-stopped');
    // Started again on the same port, the page picks up by itself.
    prog.restart();
    await page.waitForSelector('#link.link-up', { timeout: WAIT_MS });
    await page.close();
  });
} finally {
  await browser.close();
  await prog.stop();
}

const failed = results.filter(([, r]) => r !== 'ok');
console.log(`${results.length - failed.length} of ${results.length} cases passed; screenshots in ${SHOTS}`);
process.exit(failed.length ? 1 : 0);
