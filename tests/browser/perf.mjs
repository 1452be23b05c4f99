// Dashboard speed figures with a large site, measured in the browser (not a pass/fail test):
//   - when the overview is first drawn after the page load (performance mark "overview-drawn");
//   - the main-thread time of one overview refresh (Chrome's TaskDuration over one poll round,
//     and the refresh's own performance measure);
//   - the sensor detail's 13-month trend, from its request to the drawn chart;
//   - when the gateway setup of a site with N gateway sensors is first drawn after the page load
//     (performance mark "gateway-setup-drawn").
// Usage: node perf.mjs <tollamere program> [sensors, default 1000]
// Run it against a release build (build/release or your own -rel folder) for figures that mean
// something; the sanitizer build is several times slower.

import path from 'node:path';
import { openBrowser } from './browser.mjs';
import fs from 'node:fs';
import { startSite } from './site.mjs';
import { gatewayConfig } from './gateway_setup_cases.mjs';

const BIN = process.argv[2];
const N = Number(process.argv[3] || 1000);
const TMP = path.join(process.env.TM_TEST_TMP || '/tmp', 'browser_perf');

// The demo builds 13 months of history on its first start; later runs reuse it.
const prog = await startSite(BIN, path.join(TMP, `data-${N}`), { sensors: N, demoWaitMs: Number(process.env.TM_DEMO_WAIT_MS || 20 * 60000), keep: true, readyMs: 10 * 60000 });
const browser = await openBrowser(path.join(TMP, 'profile'));
const out = { sensors: (await prog.json('/api/summary')).rows.length, mode: prog.mode };
try {
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const drawn = [];
  for (let i = 0; i < 3; i++) {
    await page.goto('about:blank');
    await page.goto(`${prog.url()}/#/overview`);
    await page.waitForFunction(() => performance.getEntriesByName('overview-drawn').length > 0, null, { timeout: 30000 });
    drawn.push(await page.evaluate(() => performance.getEntriesByName('overview-drawn')[0].startTime));
  }
  out.overview_drawn_ms = drawn.map(Math.round);

  const taskMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value * 1000;
  // One round: the summary request goes out (the main thread idles while the program answers),
  // the reply is parsed, the header and the overview are brought up to date. TaskDuration counts
  // only the main thread's busy time in between.
  const count = (name) => page.evaluate((n) => performance.getEntriesByName(n).length, name);
  const rounds = [];
  for (let i = 0; i < 5; i++) {
    const before = await count('round');
    await page.waitForFunction((n) => performance.getEntriesByName('round').length === n &&
      performance.getEntriesByName('round-start').length === 1 &&
      performance.getEntriesByName('round-start')[0].startTime > (performance.getEntriesByName('round').at(-1)?.startTime ?? -1), before, { timeout: 20000, polling: 5 });
    // Wait for the round's end without polling in the page (polling would add main-thread work).
    const ended = page.evaluate(() => new Promise((resolve) => {
      new PerformanceObserver((list, obs) => {
        if (list.getEntriesByName('round').length) { obs.disconnect(); resolve(); }
      }).observe({ type: 'measure' });
    }));
    const t0 = await taskMs();
    await ended;
    const t1 = await taskMs();
    const [round, own] = await page.evaluate(() => [performance.getEntriesByName('round').at(-1).duration,
      performance.getEntriesByName('refresh-overview').at(-1).duration]);
    rounds.push({ main_thread_ms: Math.round(t1 - t0), refresh_ms: Math.round(own), round_wall_ms: Math.round(round) });
  }
  out.refresh = rounds;

  const name = (await prog.json('/api/summary')).rows.find((r) => r.k === 'temp').n;
  await page.goto(`${prog.url()}/#/sensor/${encodeURIComponent(name)}`);
  await page.waitForSelector('#trend-chart');
  await page.waitForLoadState('networkidle');
  const trend = [];
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => performance.clearMeasures('trend-drawn'));
    await page.click('.windows button:has-text("13 months")');
    await page.waitForFunction(() => performance.getEntriesByName('trend-drawn').some((m) => m.detail && m.detail.win > 300 * 86400), null, { timeout: 30000 });
    trend.push(Math.round(await page.evaluate(() => performance.getEntriesByName('trend-drawn').find((m) => m.detail.win > 300 * 86400).duration)));
    await page.click('.windows button:has-text("24 h")');
    await page.waitForFunction(() => performance.getEntriesByName('trend-drawn').some((m) => m.detail && m.detail.win === 86400), null, { timeout: 30000 });
  }
  out.trend_13_months_ms = trend;
} finally {
  await browser.close();
  await prog.stop();
}
// A live site (not the demo, whose gateway setup is switched off) with N gateway sensors.
{
  const root = path.join(TMP, `gateway-${N}`);
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  fs.writeFileSync(path.join(root, 'gateway.json'), JSON.stringify(gatewayConfig(N)));
  const site = await startSite(BIN, root, { sensors: 2, keep: true, demo: false });
  const b = await openBrowser(path.join(TMP, 'profile-gateway'));
  try {
    const page = await b.newPage();
    await page.setViewportSize({ width: 1366, height: 768 });
    const drawn = [];
    for (let i = 0; i < 3; i++) {
      await page.goto('about:blank');
      await page.goto(`${site.url()}/#/gateway-setup`);
      await page.waitForFunction(() => performance.getEntriesByName('gateway-setup-drawn').length > 0, null, { timeout: 60000 });
      drawn.push(Math.round(await page.evaluate(() => performance.getEntriesByName('gateway-setup-drawn')[0].startTime)));
    }
    out.gateway_setup_drawn_ms = drawn;
  } finally {
    await b.close();
    await site.stop();
  }
}
console.log(JSON.stringify(out, null, 1));
