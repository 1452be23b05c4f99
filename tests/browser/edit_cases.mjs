// A site that reads only a (simulated) gateway, as a site manager edits it, at 1366×768 and
// 390×844, as this PC and as another PC:
//   source    the data-source line names the gateway and says nothing of MQTT, which the site
//             does not use
//   leave     a gateway setup (and Settings) edit not yet saved: another view asks first in
//             the page, and "Stay" keeps what was typed; a reload asks through the browser; once
//             saved, nothing asks; a new floor plan not saved asks the same, "Leave" drops it
//   rename    a sensor's new name is said before it is saved: a new sensor in the records, the
//             readings so far under the old name, the Label on the sensor's page for a display
//             name
//   reports   the sensors chosen for a report are named under the list; a "To" still to come is
//             said to end the report now
//   lockout   another PC locked out by wrong PINs is told so, and until when, when it types the
//             right one
// Called by dashboard_test.mjs with its helpers.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { WAIT_MS } from './browser.mjs';

const SIZES = [[1366, 768], [390, 844]];
const SIM = ['Sim 01', 'Sim 02', 'Sim 03'];

function simulatedGateway() {
  return {
    enabled: true, source: 'simulate', poll_s: 2,
    sensors: SIM.map((name, i) => ({ name, model: 'd22lb', enabled: true, start: 40 * i, counter: 40 * i + 20, location: `Room ${i + 1}` })),
  };
}

// Follows a navigation link as a user does (behind the menu button on a phone).
async function clickNav(page, view) {
  if (await page.locator('#menu').isVisible()) await page.click('#menu');
  await page.click(`#nav a[data-view="${view}"]`);
}

export async function editCases(h) {
  const only = process.env.TM_BROWSER_ONLY;
  if (only && !'edits: gateway site:'.includes(only) && !only.includes('gateway site')) return;
  const root = path.join(h.TMP, 'data-edits');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  const file = path.join(root, 'gateway.json');
  fs.writeFileSync(file, JSON.stringify(simulatedGateway()));
  const prog = await h.startSite(h.BIN, root, { sensors: 3, keep: true, demo: false });
  const relay = await h.relayFrom('127.0.0.2', prog.port);
  const locked = await h.relayFrom('127.0.0.9', prog.port);
  const other = await h.openBrowser(path.join(h.TMP, 'profile-edits-other'));
  const onDisk = () => JSON.parse(fs.readFileSync(file, 'utf8'));
  // Each PC at each size: `fn(page, who, w, problems)`; the other PC unlocked with the PIN.
  const everywhere = async (name, fn) => {
    for (const [who, b, url] of [['pc', h.browser, prog.url()], ['other PC', other, `http://127.0.0.1:${relay.port}`]]) {
      for (const [w, ht] of SIZES) {
        const page = await b.newPage();
        await page.setViewportSize({ width: w, height: ht });
        const problems = h.watch(page);
        await h.openView(page, url, '#/overview', '.tile');
        if (who !== 'pc') {
          await page.click('#lock');
          await page.fill('#pin-input', h.PIN);
          await page.press('#pin-input', 'Enter');
          await page.waitForFunction(() => document.getElementById('lock').textContent === 'Unlocked', null, { timeout: WAIT_MS });
        }
        await fn(page, who, w, problems);
        assert.deepEqual(problems.filter((p) => !p.includes('/api/whoami')), [], `${name} ${who} ${w}`);
        await page.close();
      }
    }
  };
  const openSetup = async (page) => {
    await clickNav(page, 'gateway-setup');
    await page.waitForSelector('#gws-s0-location:not([disabled])', { timeout: WAIT_MS });
  };
  try {
    await h.kase('edits: gateway site: the data-source line names the gateway and says nothing of MQTT', async () => {
      await everywhere('source', async (page, who, w) => {
        await page.waitForFunction(() => /Simulated gateway/.test(document.getElementById('source').textContent), null, { timeout: WAIT_MS });
        const line = await page.textContent('#source');
        assert.doesNotMatch(line, /MQTT|mqtt|messages/, `${who} ${w}: ${line}`);
        await h.shot(page, h.SHOTS, `edits-source-${who.replace(' ', '-')}-${w}`);
      });
    });

    await h.kase('edits: gateway site: leaving an edit not saved asks first, in the page and on a reload; "Stay" keeps it', async () => {
      await everywhere('leave', async (page, who, w, problems) => {
        await openSetup(page);
        await page.fill('#gws-s1-location', 'Room 2 north');
        // Another view: asked in the page; "Stay" keeps the view and what was typed.
        await clickNav(page, 'overview');
        await page.waitForSelector('#leave-dialog[open]', { timeout: WAIT_MS });
        assert.match(await page.textContent('#leave-msg'), /gateway configuration.*not saved/);
        await h.shot(page, h.SHOTS, `edits-leave-${who.replace(' ', '-')}-${w}`);
        await page.click('#leave-stay');
        assert.equal(await page.locator('#leave-dialog[open]').count(), 0);
        assert.match(page.url(), /#\/gateway-setup$/);
        assert.equal(await page.inputValue('#gws-s1-location'), 'Room 2 north');
        // A reload: the browser asks; staying keeps the page as it is.
        const asked = new Promise((resolve) => page.once('dialog', (d) => resolve(d.type())));
        await page.evaluate(() => { window.tmSamePage = true; setTimeout(() => location.reload(), 0); });
        assert.equal(await asked, 'beforeunload');
        await page.waitForFunction(() => window.tmSamePage === true);
        assert.equal(await page.inputValue('#gws-s1-location'), 'Room 2 north');
        problems.length = 0;  // the question asked, which the watch counts as a dialog
        // "Leave without saving": the other view, and the stored setup as it was.
        await clickNav(page, 'overview');
        await page.waitForSelector('#leave-dialog[open]', { timeout: WAIT_MS });
        await page.click('#leave-go');
        await page.waitForSelector('.tile');
        assert.equal(onDisk().sensors[1].location, 'Room 2');
        // Saved: nothing asks.
        await openSetup(page);
        await page.fill('#gws-s1-location', 'Room 2');
        await page.click('#gws-save');
        await page.waitForSelector('.toast-ok');
        await clickNav(page, 'overview');
        await page.waitForSelector('.tile');
        assert.equal(await page.locator('#leave-dialog[open]').count(), 0);
        // Settings holds its alert settings until "Save" too.
        await clickNav(page, 'settings');
        await page.waitForSelector('#alerts-form input[type=text]');
        await page.fill('#alerts-form input[type=text] >> nth=0', 'typed, not saved');
        await clickNav(page, 'overview');
        await page.waitForSelector('#leave-dialog[open]', { timeout: WAIT_MS });
        assert.match(await page.textContent('#leave-msg'), /alert settings/);
        await page.click('#leave-go');
        await page.waitForSelector('.tile');
      });
    });

    await h.kase('edits: gateway site: floor plans: leaving a new plan not saved asks first; "Stay" keeps it and its typed name, "Leave" drops it', async () => {
      const stored = async () => ((await prog.json('/api/plans')).plans || []).map((p) => p.name);
      const before = await stored();
      await everywhere('leave-plans', async (page, who, w, problems) => {
        await clickNav(page, 'plans');
        await page.click('#plan-edit');
        await page.click('#plan-new');
        await page.fill('#plan-name', 'Cold store');
        assert.match(await page.textContent('.plan-main > p.muted'), /unsaved changes/);
        // Another view: asked in the page; "Stay" keeps the plan and the name typed.
        await clickNav(page, 'overview');
        await page.waitForSelector('#leave-dialog[open]', { timeout: WAIT_MS });
        assert.match(await page.textContent('#leave-msg'), /floor plans on the Floor plans page are not saved/);
        await h.shot(page, h.SHOTS, `edits-leave-plans-${who.replace(' ', '-')}-${w}`);
        await page.click('#leave-stay');
        assert.equal(await page.locator('#leave-dialog[open]').count(), 0);
        assert.match(page.url(), /#\/plans$/);
        assert.equal(await page.inputValue('#plan-name'), 'Cold store');
        assert.equal(await page.locator('#plan-pick option', { hasText: 'Cold store' }).count(), 1);
        assert.match(await page.textContent('.plan-main > p.muted'), /^Cold store: .*unsaved changes/);
        // A reload: the browser asks; staying keeps the page as it is.
        const asked = new Promise((resolve) => page.once('dialog', (d) => resolve(d.type())));
        await page.evaluate(() => { window.tmSamePage = true; setTimeout(() => location.reload(), 0); });
        assert.equal(await asked, 'beforeunload');
        await page.waitForFunction(() => window.tmSamePage === true);
        assert.equal(await page.inputValue('#plan-name'), 'Cold store');
        problems.length = 0;  // the question asked, which the watch counts as a dialog
        // "Leave without saving": the other view, and no new plan stored or shown.
        await clickNav(page, 'overview');
        await page.waitForSelector('#leave-dialog[open]', { timeout: WAIT_MS });
        await page.click('#leave-go');
        await page.waitForSelector('.tile');
        assert.deepEqual(await stored(), before);
        await clickNav(page, 'plans');
        await page.waitForSelector('#plan-pick option', { state: 'attached' });
        assert.equal(await page.locator('#plan-pick option', { hasText: 'Cold store' }).count(), 0);
        // Editing left with nothing changed: nothing asks.
        await page.click('#plan-edit');
        await clickNav(page, 'overview');
        await page.waitForSelector('.tile');
        assert.equal(await page.locator('#leave-dialog[open]').count(), 0);
      });
    });

    await h.kase('edits: gateway site: a rename says before it is saved that the readings stay under the old name, and points to the Label', async () => {
      await everywhere('rename', async (page, who, w) => {
        await openSetup(page);
        assert.equal(await page.isHidden('#gws-rename-note'), true);
        await page.fill('#gws-s0-name', 'Sim 01 North');
        await page.waitForSelector('#gws-rename-note:not([hidden])');
        const note = await page.textContent('#gws-rename-note');
        assert.match(note, /“Sim 01” to “Sim 01 North”/);
        assert.match(note, /new sensor in the records/);
        assert.match(note, /readings so far stay under the old name/);
        assert.match(note, /Label/);
        assert.equal(await page.getAttribute('#gws-rename-label', 'href'), '#/sensor/Sim%2001');
        // Beside the button that saves it.
        const [n, s] = await Promise.all(['#gws-rename-note', '#gws-save'].map((sel) => page.locator(sel).boundingBox()));
        assert.ok(s.y - (n.y + n.height) < 80, `${who} ${w}: the note is ${s.y - (n.y + n.height)} px above Save`);
        await page.locator('#gws-save').scrollIntoViewIfNeeded();
        await h.shot(page, h.SHOTS, `edits-rename-${who.replace(' ', '-')}-${w}`);
        // The name as it was: nothing to say.
        await page.fill('#gws-s0-name', 'Sim 01');
        await page.waitForSelector('#gws-rename-note[hidden]', { state: 'attached' });
        await page.click('#gws-reload');
      });
    });

    await h.kase('edits: gateway site: the report page says which sensors it will hold, and that a "To" still to come ends now', async () => {
      await everywhere('report-choice', async (page, who, w) => {
        await clickNav(page, 'reports');
        await page.waitForSelector('#rep-sensors option');
        assert.match(await page.textContent('#rep-sensors-note'), /^None chosen: every sensor/);
        const names = await page.$$eval('#rep-sensors option', (os) => os.slice(0, 2).map((o) => o.value));
        await page.selectOption('#rep-sensors', names);
        const note = await page.textContent('#rep-sensors-note');
        assert.match(note, /^2 chosen: /, note);
        for (const n of names) assert.ok(note.includes(n), note);
        await page.selectOption('#rep-period', 'custom');
        const later = new Date(Date.now() + 7 * 86400e3);
        const p = (n) => String(n).padStart(2, '0');
        await page.fill('#rep-to', `${later.getFullYear()}-${p(later.getMonth() + 1)}-${p(later.getDate())}T00:00`);
        await page.waitForSelector('#rep-cut:not([hidden])');
        assert.match(await page.textContent('#rep-cut'), /"To" has not come yet: the report ends now/);
        await page.locator('#rep-cut').scrollIntoViewIfNeeded();
        await h.shot(page, h.SHOTS, `edits-report-choice-${who.replace(' ', '-')}-${w}`);
      });
    });

    await h.kase('edits: gateway site: another PC locked out by wrong PINs is told so and until when, even for the right PIN', async () => {
      const url = `http://127.0.0.1:${locked.port}`;
      for (const [w, ht] of SIZES) {
        const page = await other.newPage();
        await page.setViewportSize({ width: w, height: ht });
        await h.openView(page, url, '#/overview', '.tile');
        await page.evaluate(async () => {
          for (let i = 0; i < 11; i++) await fetch('/api/whoami', { headers: { 'X-Admin-Pin': '0000' } });
        });
        await page.click('#lock');
        await page.fill('#pin-input', h.PIN);
        await page.press('#pin-input', 'Enter');
        await page.waitForFunction(() => document.getElementById('pin-msg').textContent !== '', null, { timeout: WAIT_MS });
        const msg = await page.textContent('#pin-msg');
        assert.doesNotMatch(msg, /not right/, msg);
        const until = msg.match(/locked out until (\d{4}-\d\d-\d\d \d\d:\d\d)/);
        assert.ok(until, msg);
        // Ten minutes after the first wrong PIN, to the minute above.
        const t = new Date(until[1].replace(' ', 'T')).getTime();
        assert.ok(t > Date.now() + 8 * 60e3 && t <= Date.now() + 11 * 60e3, `${until[1]} from ${new Date().toString()}`);
        await h.shot(page, h.SHOTS, `edits-lockout-${w}`);
        await page.click('#pin-cancel');
        await page.close();
      }
    });
  } finally {
    await other.close();
    await relay.close();
    await locked.close();
    await prog.stop();
  }
}
