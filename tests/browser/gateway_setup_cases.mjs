// The gateway setup of a live site with 1,000 gateway sensors, as a site manager works in it:
//   typing    a field clicked into and left for two refreshes keeps the focus and what is typed
//             into it, a changed field that lost the focus too, and Save stores what was typed;
//             the toast leaves Save in sight; at 1,000 of 1,000 "Add a sensor" is off and says why
//   elsewhere a stored setup changed through the API while the form is edited is said above the
//             form with what changed and the edit kept; a save over it is refused, "Keep editing" then saves the
//             edit, "Reload the stored setup" shows the stored one
//   settings  the same on the Settings page: a field typed into and left keeps its text when the
//             stored alert settings change meanwhile
//   table     at 1366×768 and 390×844, as this PC and as a viewer: the page stays short, the
//             sensors scroll in an area of their own with the headings on top, and the search
//             narrows them to one row whose DevEUI and AppKey are in sight (a DevEUI typed in
//             groups as labels print it too), or to those of a location; the model's name is
//             whole, and the network server's site shows no EtherNet/IP field
//
// Usage: await gatewaySetupCases({ kase, watch, shot, relayFrom, openBrowser, startSite, BIN, TMP, SHOTS })

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { WAIT_MS } from './browser.mjs';

export const GW_SENSORS = 1000;
const KEY = '000102030405060708090A0B0C0D0E0F';
const SIZES = [[1366, 768], [390, 844]];

const eui = (i) => (0x70B3D57E00000000n + BigInt(i)).toString(16).toUpperCase().padStart(16, '0');
export const sensorName = (i) => `Cooler ${String(i).padStart(4, '0')}`;

// A gateway.json of `count` OTAA sensors on the built-in network server, switched off so that
// nothing listens.
export function gatewayConfig(count) {
  const sensors = [];
  for (let i = 0; i < count; i++) {
    sensors.push({ name: sensorName(i), model: 'd23lb', enabled: true, activation: 'otaa', location: `Aisle ${i % 40}`,
      keys: { dev_eui: eui(i), app_eui: eui(i), app_key: KEY } });
  }
  return { enabled: false, source: 'lorawan', lorawan: { region: 'US915', sub_band: 2 }, sensors };
}

// Rounds of the page's polling loop (app.js measures each as "round"); the page is told that it
// is visible again, which starts a round at once instead of waiting out the timer.
async function rounds(page, n) {
  for (let i = 0; i < n; i++) {
    const before = await page.evaluate(() => performance.getEntriesByName('round').length);
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await page.waitForFunction((b) => performance.getEntriesByName('round').length > b, before, { timeout: WAIT_MS });
  }
}

export async function gatewaySetupCases(h) {
  const only = process.env.TM_BROWSER_ONLY;
  if (only && !'gateway setup at 1,000 sensors'.includes(only) && !only.includes('gateway setup at 1,000 sensors')) return;
  const root = path.join(h.TMP, 'gateway_setup');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  const file = path.join(root, 'gateway.json');
  fs.writeFileSync(file, JSON.stringify(gatewayConfig(GW_SENSORS)));
  const prog = await h.startSite(h.BIN, root, { sensors: 2, keep: true, demo: false });
  const browser = await h.openBrowser(path.join(h.TMP, 'profile-gateway-setup'));
  const onDisk = () => JSON.parse(fs.readFileSync(file, 'utf8'));
  const open = async (b, url, [w, ht] = [1366, 768]) => {
    const page = await b.newPage();
    await page.setViewportSize({ width: w, height: ht });
    const problems = h.watch(page);
    await page.goto(`${url}/#/gateway-setup`);
    await page.waitForSelector('#gws-sensor-table tbody tr', { timeout: WAIT_MS });
    await page.waitForLoadState('networkidle');
    return { page, problems };
  };
  const savedOk = (page) => page.waitForFunction(() => [...document.querySelectorAll('.toast-ok')].some((t) => t.textContent.includes('Gateway settings saved')), null, { timeout: 120000 });
  try {
    await h.kase('gateway setup at 1,000 sensors: a field clicked into keeps the focus and what is typed through refreshes, and Save stores it', async () => {
      const { page, problems } = await open(browser, prog.url());
      // Clicked into, then read for a while: two refreshes pass before the first key.
      await page.click('#gws-s0-location');
      await page.evaluate(() => { window.tmField = document.activeElement; });
      await rounds(page, 2);
      assert.equal(await page.evaluate(() => document.activeElement === window.tmField && window.tmField.isConnected), true,
        'the field clicked into was drawn anew');
      await page.keyboard.press('End');
      await page.keyboard.type(' north');
      // The name of another sensor changed and left: the next refreshes keep it too.
      await page.fill('#gws-s1-name', 'Cooler north');
      await page.click('#gws-tools .muted');
      await rounds(page, 2);
      assert.equal(await page.inputValue('#gws-s0-location'), 'Aisle 0 north');
      assert.equal(await page.inputValue('#gws-s1-name'), 'Cooler north');
      assert.equal(await page.isHidden('#gws-changed'), true);
      await page.click('#gws-save');
      await savedOk(page);
      const saved = onDisk();
      assert.equal(saved.sensors.length, GW_SENSORS);
      assert.equal(saved.sensors[0].location, 'Aisle 0 north');
      assert.equal(saved.sensors[1].name, 'Cooler north');
      assert.equal(saved.sensors[1].keys.app_key, KEY, 'the masked key stood for the stored one');
      // After the save the form shows what was stored.
      assert.equal(await page.inputValue('#gws-s1-name'), 'Cooler north');
      // The toast that says so leaves the Save button in sight and clickable.
      const [toast, button] = await Promise.all(['.toast-ok', '#gws-save'].map((sel) => page.locator(sel).first().boundingBox()));
      assert.ok(!button || !toast || toast.y + toast.height <= button.y || button.y + button.height <= toast.y
        || toast.x + toast.width <= button.x || button.x + button.width <= toast.x,
      `the toast ${JSON.stringify(toast)} covers Save ${JSON.stringify(button)}`);
      // At 1,000 of 1,000 no sensor can be added: the button is off and says why, before any Save.
      assert.equal(await page.isDisabled('#gws-add-sensor'), true);
      assert.match(await page.textContent('#gws-add-note'), /1,000 of 1,000 sensors: the most this site holds \(max_sensors/);
      // One removed, a new one opens on the last page, its name box ready; "Undo changes" brings
      // back the stored setup.
      await page.fill('#gws-filter', sensorName(999));
      await page.click('#gws-sensor-table tbody tr .gws-remove');
      await page.fill('#gws-filter', '');
      await page.click('#gws-add-sensor');
      assert.equal(await page.evaluate(() => document.activeElement.id), `gws-s${GW_SENSORS}-name`);
      assert.equal(await page.textContent('#gws-count'), `Sensors 951–${GW_SENSORS} of ${GW_SENSORS}`);
      assert.equal(await page.isDisabled('#gws-add-sensor'), true);
      await page.click('#gws-reload');
      await page.waitForFunction((n) => document.getElementById('gws-count').textContent === `Sensors 951–1000 of ${n}`, GW_SENSORS);
      assert.equal(await page.inputValue('#gws-s999-name'), sensorName(999));
      assert.deepEqual(problems, []);
      await page.close();
    });

    await h.kase('gateway setup at 1,000 sensors: a setup changed elsewhere while editing is said in place, the edit kept and never overwritten unseen', async () => {
      const { page, problems } = await open(browser, prog.url());
      const changeElsewhere = async (name) => {
        const r = await prog.json('/api/gw/gwname', { method: 'POST', body: JSON.stringify({ eui: 'A84041FFFE123456', name }) });
        assert.equal(r.ok, true, JSON.stringify(r));
      };
      await page.fill('#gws-s2-location', 'Bay 9');
      await changeElsewhere('Roof');
      await rounds(page, 1);
      await page.waitForSelector('#gws-changed:not([hidden])', { timeout: WAIT_MS });
      assert.match(await page.textContent('#gws-changed'), /changed elsewhere/);
      // What was changed is said, so "Keep editing" is chosen knowing what a save replaces.
      assert.match(await page.textContent('#gws-changed-what'), /Changed elsewhere:.*the gateway names changed/);
      assert.equal(await page.inputValue('#gws-s2-location'), 'Bay 9');
      // Said where the user is: in sight while the edited row is.
      await page.locator('#gws-s2-location').scrollIntoViewIfNeeded();
      const seen = await page.evaluate(() => {
        const r = document.getElementById('gws-changed').getBoundingClientRect();
        const top = document.getElementById('top').getBoundingClientRect();
        return r.top >= top.bottom - 1 && r.bottom <= innerHeight;
      });
      assert.equal(seen, true, 'the message is out of sight of the edited row');
      await page.screenshot({ path: path.join(h.SHOTS, 'gateway-setup-changed-elsewhere.png') });
      // Saved without a choice: the program keeps the newer setup and nothing says "saved".
      await page.click('#gws-save');
      await page.waitForFunction(() => !document.getElementById('gws-changed').hidden);
      await rounds(page, 1);
      assert.equal(await page.locator('.toast-ok').count(), 0);
      assert.equal(onDisk().sensors[2].location, 'Aisle 2');
      assert.equal(onDisk().gw_names.A84041FFFE123456, 'Roof');
      // Kept: the save replaces the stored setup with what the page shows, the name given
      // elsewhere included (the form does not show it).
      await page.click('#gws-changed-keep');
      // Kept once the stored setup is read (when the refusal was all the page had of it).
      await page.waitForFunction(() => document.getElementById('gws-changed').hidden, null, { timeout: WAIT_MS });
      await page.click('#gws-save');
      await savedOk(page);
      assert.equal(onDisk().sensors[2].location, 'Bay 9');
      assert.equal(onDisk().gw_names.A84041FFFE123456, 'Roof');
      // Reloaded: the form shows the stored setup.
      await page.fill('#gws-s3-location', 'Bay 10');
      await changeElsewhere('Roof 2');
      await rounds(page, 1);
      await page.waitForSelector('#gws-changed:not([hidden])', { timeout: WAIT_MS });
      assert.equal(await page.inputValue('#gws-s3-location'), 'Bay 10');
      await page.click('#gws-changed-reload');
      await page.waitForFunction(() => document.getElementById('gws-s3-location').value === 'Aisle 3' && document.getElementById('gws-changed').hidden);
      assert.deepEqual(problems, []);
      await page.close();
    });

    await h.kase('gateway setup at 1,000 sensors (and Settings): a changed field left for a refresh that brings other stored settings keeps its text', async () => {
      const page = await browser.newPage();
      const problems = h.watch(page);
      await page.goto(`${prog.url()}/#/settings`);
      await page.waitForSelector('#alerts-form input[type=text]');
      const field = await page.$eval('#alerts-form input[type=text]', (i) => i.id);
      await page.fill(`#${field}`, 'typed here');
      await page.click('#page-prefs');
      // Stored elsewhere meanwhile: the report folder, which this page does not show.
      const r = await prog.json('/api/alerts/config', { method: 'POST', body: JSON.stringify({ reports: { folder: path.join(root, 'reports') } }) });
      assert.notEqual(r.ok, false, JSON.stringify(r));
      await rounds(page, 2);
      assert.equal(await page.inputValue(`#${field}`), 'typed here');
      assert.deepEqual(problems, []);
      await page.close();
    });

    await h.kase('gateway setup at 1,000 sensors: the table scrolls in its own area, and the search finds a row with its keys in sight', async () => {
      const relay = await h.relayFrom('127.0.0.2', prog.port);
      const other = await h.openBrowser(path.join(h.TMP, 'profile-gateway-setup-other'));
      try {
        for (const [who, b, url] of [['pc', browser, prog.url()], ['viewer', other, `http://127.0.0.1:${relay.port}`]]) {
          for (const size of SIZES) {
            const [w, ht] = size;
            const at = `${who} ${w}`;
            const { page, problems } = await open(b, url, size);
            const shape = () => page.evaluate(() => {
              const wrap = document.getElementById('gws-sensors');
              const th = document.querySelector('#gws-sensor-table thead th');
              return { pageH: document.documentElement.scrollHeight, pageW: document.documentElement.scrollWidth,
                wrapH: wrap.clientHeight, wrapScrollH: wrap.scrollHeight, headSticky: getComputedStyle(th).position,
                rows: document.querySelectorAll('#gws-sensor-table tbody tr').length };
            });
            const s = await shape();
            assert.ok(s.pageH < 6 * ht, `${at}: the page is ${s.pageH} px tall`);
            assert.ok(s.pageW <= w, `${at}: the page scrolls sideways (${s.pageW} px)`);
            assert.ok(s.wrapH <= ht, `${at}: the sensor area is ${s.wrapH} px tall`);
            assert.ok(s.wrapScrollH > s.wrapH, `${at}: the sensors do not scroll in their area`);
            if (w > 640) assert.equal(s.headSticky, 'sticky', `${at}: the headings scroll away`);
            assert.match(await page.textContent('#gws-count'), new RegExp(`of ${GW_SENSORS}\\b`));
            await page.locator('#gws-tools').scrollIntoViewIfNeeded();
            await page.screenshot({ path: path.join(h.SHOTS, `gateway-setup-table-${who}-${w}.png`) });
            // The search: one row, its name, DevEUI and AppKey on screen once the row is in view.
            const i = 737;
            await page.fill('#gws-filter', sensorName(i).toLowerCase());
            await page.waitForFunction(() => document.querySelectorAll('#gws-sensor-table tbody tr').length === 1);
            assert.equal(await page.inputValue('#gws-sensor-table tbody tr td[data-h="Name"] input'), sensorName(i));
            await page.locator('#gws-sensor-table tbody tr').scrollIntoViewIfNeeded();
            for (const col of ['Name', 'DevEUI', 'AppKey']) {
              const box = await page.locator(`#gws-sensor-table tbody tr td[data-h="${col}"] input`).boundingBox();
              assert.ok(box && box.x >= 0 && box.x + box.width <= w && box.y >= 0 && box.y + box.height <= ht,
                `${at}: ${col} off screen: ${JSON.stringify(box)}`);
            }
            // The keys show their last four characters (to a viewer, and here until revealed).
            assert.ok((await page.inputValue('#gws-sensor-table tbody tr td[data-h="DevEUI"] input')).endsWith(eui(i).slice(-4)), at);
            assert.equal(await page.locator('#gws-sensor-table tbody tr td[data-h="AppKey"] input').isDisabled(), who !== 'pc');
            // A DevEUI as a label prints it, in groups with spaces or colons, finds the row too.
            const printed = eui(i).slice(-4);  // what a viewer's masked DevEUI shows
            for (const typed of [printed.replace(/(..)(?=.)/g, '$1 '), printed.replace(/(..)(?=.)/g, '$1:')]) {
              await page.fill('#gws-filter', typed);
              await page.waitForFunction(() => document.querySelectorAll('#gws-sensor-table tbody tr').length === 1);
              assert.equal(await page.inputValue('#gws-sensor-table tbody tr td[data-h="Name"] input'), sensorName(i), `${at}: "${typed}"`);
            }
            // The model's whole name is in sight in its box.
            const cut = await page.$eval('#gws-sensor-table tbody tr td[data-h="Model"] select', (x) => x.scrollWidth > x.clientWidth + 1
              || (() => { const c = document.createElement('canvas').getContext('2d'); c.font = getComputedStyle(x).font;
                return c.measureText(x.selectedOptions[0].textContent).width > x.clientWidth - 20; })());
            assert.equal(cut, false, `${at}: the model's name is cut`);
            // The built-in network server's site: no EtherNet/IP or PLC field is shown.
            for (const id of ['gws-direct-ip', 'gws-direct-instance', 'gws-plc-ip', 'gws-plc-tag', 'gws-poll'])
              assert.equal(await page.isVisible(`#${id}`), false, `${at}: #${id} shown while the source is the network server`);
            assert.equal(await page.isVisible('#gws-udp-port'), true, at);
            // By location: every sensor of one aisle, and the count says how many of all.
            await page.fill('#gws-filter', 'Aisle 7');
            await page.waitForFunction(() => document.querySelectorAll('#gws-sensor-table tbody tr').length === 25);
            assert.equal(await page.textContent('#gws-count'), `25 of ${GW_SENSORS} sensors match`);
            await h.shot(page, h.SHOTS, `gateway-setup-search-${who}-${w}`);
            assert.deepEqual(problems.filter((p) => !p.includes('/api/whoami')), [], at);
            await page.close();
          }
        }
      } finally {
        await other.close();
        await relay.close();
      }
    });
  } finally {
    await browser.close();
    await prog.stop();
  }
}
