// The gateway setup of a site as large as max_sensors allows, through the page: 1,000 OTAA
// sensors, every name, location and key at its longest, saved with one click; and a
// configuration still larger than the program reads, which the page does not send but says in
// place what to do about.
//
// Usage: await siteSizeCases({ kase, openView, watch, openBrowser, startSite, BIN, TMP })

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const KEY = '000102030405060708090A0B0C0D0E0F';
const WIDE = '\u{1D4AF}';  // beyond U+FFFF: four bytes in the page's JSON

// A gateway.json of `count` sensors at their longest (names of 128 characters, locations of 80),
// the gateway switched off so that nothing listens.
function widestConfig(count) {
  const sensors = [];
  for (let i = 0; i < count; i++) {
    const hex = (0x70B3D57E00000000n + BigInt(i)).toString(16).toUpperCase().padStart(16, '0');
    sensors.push({
      name: WIDE.repeat(124) + String(i).padStart(4, '0'), model: 'd23lb', enabled: true, activation: 'otaa',
      location: WIDE.repeat(80),
      keys: { dev_eui: hex, app_eui: hex, app_key: KEY, at_pin: '123456', ota_pin: hex, dev_addr: hex.slice(8), nwk_skey: KEY, app_skey: KEY },
    });
  }
  return { enabled: false, source: 'lorawan', lorawan: { region: 'US915', sub_band: 2 }, sensors };
}

export async function siteSizeCases(h) {
  const root = path.join(h.TMP, 'site_size');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  const count = 1000;
  fs.writeFileSync(path.join(root, 'gateway.json'), JSON.stringify(widestConfig(count)));
  const prog = await h.startSite(h.BIN, root, { sensors: 2, keep: true, demo: false });
  const browser = await h.openBrowser(path.join(h.TMP, 'profile-site-size'));
  const onDisk = () => JSON.parse(fs.readFileSync(path.join(root, 'gateway.json'), 'utf8'));
  try {
    await h.kase('gateway setup: 1,000 sensors with every name and key at its longest are saved from the page', async () => {
      const page = await browser.newPage();
      const problems = h.watch(page);
      await h.openView(page, prog.url(), '#/gateway-setup', `#gws-count:has-text("of ${count}")`);
      await page.click('#gws-save');
      await page.waitForFunction(() => [...document.querySelectorAll('.toast-ok, .toast-error')].length > 0, null, { timeout: 120000 });
      const errors = await page.$$eval('.toast-error', (ts) => ts.map((t) => t.textContent));
      assert.deepEqual(errors, []);
      assert.ok(await page.locator('.toast-ok:has-text("Gateway settings saved")').count() > 0);
      const saved = onDisk();
      assert.equal(saved.sensors.length, count);
      // The masked keys the page sent back stood for the stored ones.
      assert.equal(saved.sensors[count - 1].keys.app_key, KEY);
      assert.equal(saved.sensors[count - 1].name, WIDE.repeat(124) + '0999');
      assert.equal(await page.isHidden('#gws-save-note'), true);
      assert.deepEqual(problems, []);
      await page.close();
    });

    await h.kase('gateway setup: a configuration larger than the program reads is not sent, and the page says what to do', async () => {
      const page = await browser.newPage();
      const problems = h.watch(page);
      await h.openView(page, prog.url(), '#/gateway-setup', `#gws-count:has-text("of ${count}")`);
      const before = fs.readFileSync(path.join(root, 'gateway.json'), 'utf8');
      const limit = (await prog.json('/api/gw')).body_limits.config;
      // A location past any the form lets one type (pasted by a script): the only way left to
      // make the body larger than the limit sized for the site.
      await page.evaluate((n) => {
        const loc = document.getElementById('gws-s0-location');
        loc.value = 'x'.repeat(n);
        loc.dispatchEvent(new Event('input'));
      }, limit);
      const posts = [];
      page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url()); });
      await page.click('#gws-save');
      await page.waitForSelector('#gws-save-note:not([hidden])');
      const note = await page.textContent('#gws-save-note');
      assert.match(note, /^Not sent: the gateway configuration is [\d.]+ MB, more than the [\d.]+ MB Tollamere reads in one request/);
      assert.match(note, /Remove the sensors that are no longer in use, or raise max_sensors under \[app\] in settings\.ini/);
      assert.match(note, /Nothing was changed\.$/);
      await page.locator('#gws-save-note').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(h.TMP, 'screenshots', 'gateway-setup-too-large.png') });
      assert.deepEqual(posts, []);
      assert.equal(fs.readFileSync(path.join(root, 'gateway.json'), 'utf8'), before);
      assert.deepEqual(problems, []);
      await page.close();
    });
  } finally {
    await browser.close();
    await prog.stop();
  }
}
