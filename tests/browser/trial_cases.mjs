// A new user's trial of the dashboard, at 1366×768 and 390×844, on this PC and on another PC:
//   alert log    an alert that ended shows its end time; "active" only where it has none
//   why          every tile in alarm or warning says why (a crystal's or an ER probe's setting
//                too), and every ⚑ says which alerts, in the words of the Alerts page
//   names        every tile's whole name is readable (long names that differ only at the end)
//   unavailable  in the demo, Gateway box and Gateway setup say at their top that they are not
//                available and why, with their controls switched off; without the box's
//                program, Gateway box says so before the form is filled in
// Called by dashboard_test.mjs with its site, browser and helpers.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const SIZES = [[1366, 768], [390, 844]];
const pad = (n) => String(n).padStart(2, '0');
// The page's own form of a time (the browser runs in the test's time zone).
const localMinute = (t) => {
  const d = new Date(t * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
};

// An alert's title as a tile shows it: without the sensor's name and location in front.
function shortTitle(a, r) {
  const where = `${r.lb || r.n}${r.loc ? ` (${r.loc})` : ''}: `;
  const t = String(a.title || '');
  const s = t.startsWith(where) ? t.slice(where.length) : t;
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// Runs `fn(page, who, w)` at both sizes, for this PC and for another PC (through a relay from
// 127.0.0.2), with the page watched for errors.
async function everywhere(h, prog, name, fn) {
  const relay = await h.relayFrom('127.0.0.2', prog.port);
  const other = await h.openBrowser(path.join(h.TMP, `profile-trial-${name}`));
  try {
    for (const [who, b, url] of [['pc', h.browser, prog.url()], ['other-pc', other, `http://127.0.0.1:${relay.port}`]]) {
      for (const [w, ht] of SIZES) {
        const page = await b.newPage();
        await page.setViewportSize({ width: w, height: ht });
        const problems = h.watch(page);
        await fn(page, url, who, w);
        assert.deepEqual(problems.filter((p) => !p.includes('/api/whoami')), [], `${name} ${who} ${w}`);
        await page.close();
      }
    }
  } finally {
    await other.close();
    await relay.close();
  }
}

// The site of the main test (daily CSV logs, not the demo).
export async function trialOnSite(h, prog) {
  await h.kase('trial: alert log: an alert that ended shows its end time, and only an open one "active"', async () => {
    // A custom high limit under a sensor's temperature raises an alarm; a limit far above it
    // ends the alarm again.
    const s = await prog.json('/api/summary');
    const busy = new Set((s.alerts || []).map((a) => a.sensor));
    const warm = s.rows.find((r) => r.k === 'temp' && r.st === 'ok' && !busy.has(r.n) && r.v.temp_f > 50);
    assert.ok(warm, 'a warm sensor without alerts');
    const meta = (lim) => prog.json('/api/meta', { method: 'POST', body: JSON.stringify({ name: warm.n, lim: { t: [lim] } }) });
    const alerts = () => prog.json('/api/alerts?t0=0');
    const until = async (what, ok) => {
      for (let i = 0; i < 400; i++) {
        const r = await alerts();
        const hit = ok(r);
        if (hit) return hit;
        await new Promise((res) => setTimeout(res, 250));
      }
      throw new Error(`${what}: not within 100 s`);
    };
    assert.equal((await meta([null, 45])).ok, true);
    const raised = await until('raised', (r) => r.active.find((a) => a.sensor === warm.n));
    assert.equal((await meta([null, 300])).ok, true);
    const ended = await until('ended', (r) => r.log.find((a) => a.id === raised.id && typeof a.end === 'number'));
    const log = (await alerts()).log;
    await everywhere(h, prog, 'alert-log', async (page, url, who, w) => {
      await h.openView(page, url, '#/alerts', `#alert-log tr[data-id="${ended.id}"]`);
      const endOf = (id) => page.textContent(`#alert-log tr[data-id="${id}"] td[data-h="End"]`);
      assert.equal(await endOf(ended.id), localMinute(ended.end), `${who} ${w}: the ended alert`);
      // Every row: its end time, or "active" where it has none.
      for (const a of log.slice(0, 20)) {
        if (!(await page.locator(`#alert-log tr[data-id="${a.id}"]`).count())) continue;
        assert.equal(await endOf(a.id), typeof a.end === 'number' ? localMinute(a.end) : 'active', `${who} ${w}: row ${a.id}`);
      }
      await h.shot(page, h.SHOTS, `trial-alert-log-${who}-${w}`);
    });
  });

  await h.kase('trial: gateway box: without the box\'s program the page says so at its top, its form switched off', async () => {
    const archive = path.join(path.dirname(h.BIN), 'gateway_box', 'tollamere_pi.zip');
    if (fs.existsSync(archive)) return;  // a build that made the box's program: nothing to say
    await everywhere(h, prog, 'box-missing', async (page, url, who, w) => {
      await h.openView(page, url, '#/gateway-box', '#sd-unavailable:not(:empty)');
      const text = await page.textContent('#sd-unavailable');
      if (who === 'pc') {
        assert.match(text, /program archive is missing/);
        for (const sel of ['#sd-write', '#sd-host', '#sd-password', '#sd-pin', '#sd-drive'])
          assert.equal(await page.locator(sel).isDisabled(), true, `${w}: ${sel}`);
      } else {
        assert.match(text, /not available on this PC/i);
        assert.equal(await page.locator('#sd-form:visible').count(), 0);
      }
      assert.ok(await page.locator('#sd-unavailable').isVisible());
      await h.shot(page, h.SHOTS, `trial-box-missing-${who}-${w}`);
    });
  });
}

// A demo site of its own, with corrosion settings low enough that every crystal and ER probe is
// in warning or alarm.
export async function trialOnDemo(h) {
  const only = process.env.TM_BROWSER_ONLY;
  if (only && !['trial: overview (demo): every tile', 'trial: gateway box and gateway setup (demo)'].some((n) => n.includes(only))) return;
  const prog = await h.startSite(h.BIN, path.join(h.TMP, 'data-trial-demo'), {
    sensors: 60,
    ini: '[corrosion]\nwarn_class = G1\nalarm_class = G2\ner_alarm_level = Moderate\n',
  });
  try {
    if (prog.mode !== 'demo') { console.log('[skip] the demo cases: this build has no demo simulator'); return; }
    // The alert loop's first pass comes 20 s after the start.
    const sum = await prog.waitFor((s) => (s.alerts || []).some((a) => !a.ack && a.sensor && a.sensor !== '*'), 90000);

    await h.kase('trial: overview (demo): every tile\'s whole name is readable', async () => {
      assert.ok(sum.rows.some((r) => String(r.lb || r.n).length >= 20), 'long names on the site');
      await everywhere(h, prog, 'names', async (page, url, who, w) => {
        await h.openView(page, url, '#/overview', '.tile');
        const cut = await page.$$eval('.tile', (ts) => ts.map((t) => {
          const nm = t.querySelector('.t-name');
          const r = nm.getBoundingClientRect(), tile = t.getBoundingClientRect();
          return nm.scrollWidth > nm.clientWidth + 1 || r.right > tile.right + 1 ? nm.textContent : null;
        }).filter(Boolean));
        assert.deepEqual(cut, [], `${who} ${w}: names cut`);
        await h.shot(page, h.SHOTS, `trial-names-demo-${who}-${w}`);
      });
    });

    await h.kase('trial: overview (demo): every tile in alarm or warning and every ⚑ says why', async () => {
      const rows = new Map(sum.rows.map((r) => [r.n, r]));
      assert.ok(sum.rows.some((r) => r.k === 'corr_q' && r.st !== 'ok' && r.st !== 'off'), 'a crystal in alarm or warning');
      assert.ok(sum.rows.some((r) => r.k === 'corr_er' && r.st !== 'ok' && r.st !== 'off'), 'an ER probe in alarm or warning');
      await everywhere(h, prog, 'why', async (page, url, who, w) => {
        await h.openView(page, url, '#/overview', '.tile');
        // The page and this test each read the summary; an alert cycle (every 15 s) between the
        // two makes them differ, so the comparison is made again (a few times at most).
        for (let attempt = 1; ; attempt++) {
          try {
            await whyShown(page, who, w, rows);
            break;
          } catch (e) {
            if (attempt === 4) throw e;
            await page.waitForTimeout(2000);
          }
        }
        await h.shot(page, h.SHOTS, `trial-overview-demo-${who}-${w}`);
      });
    });

    async function whyShown(page, who, w, rows) {
      const s = await prog.json('/api/summary');
      const open = new Map();
      for (const a of s.alerts) if (!a.ack && rows.has(a.sensor)) open.set(a.sensor, [...(open.get(a.sensor) || []), a]);
      const tiles = await page.$$eval('.tile', (ts) => ts.map((t) => ({ n: t.dataset.n, cls: t.className,
        why: t.querySelector('.t-why').textContent, flag: t.querySelector('.t-alerts').textContent })));
      assert.equal(tiles.length, s.rows.length);
      for (const t of tiles) {
        const r = s.rows.find((x) => x.n === t.n) || rows.get(t.n);
        if (/st-(hi|lo|warn)\b/.test(t.cls)) {
          assert.notEqual(t.why, '', `${who} ${w}: ${t.n} (${t.cls}) says not why`);
          if (r.k === 'corr_q') assert.match(t.why, /^Class G\d ≥ (alarm setting G2|warning setting G1)$/, t.n);
          if (r.k === 'corr_er') assert.match(t.why, /^Level \w+ \(.+ nm\/30 d\) ≥ (alarm setting Moderate|warning setting Low)$/, t.n);
        }
        const mine = open.get(t.n) || [];
        assert.equal(!!t.flag, mine.length > 0, `${who} ${w}: ${t.n}: "${t.flag}" for ${mine.length} alerts`);
        if (!mine.length) continue;
        assert.match(t.flag, /^⚑ /);
        for (const a of mine) assert.ok(t.flag.includes(shortTitle(a, r)), `${who} ${w}: ${t.n}: "${t.flag}" lacks "${a.title}"`);
    }
    assert.ok(tiles.some((t) => /^⚑ /.test(t.flag)), `${who} ${w}: no tile shows its alerts`);
    }

    await h.kase('trial: gateway box and gateway setup (demo): not available, said at the top, controls switched off', async () => {
      await everywhere(h, prog, 'demo-gateway', async (page, url, who, w) => {
        await h.openView(page, url, '#/gateway-box', '#sd-unavailable:not(:empty)');
        assert.match(await page.textContent('#sd-unavailable'), /not available in the demo/);
        const top = async (sel) => (await page.locator(sel).first().boundingBox()).y;
        assert.ok(await top('#sd-unavailable') < await top('#main .panel'), `${who} ${w}: the notice is not at the top`);
        for (const sel of ['#sd-write', '#sd-host', '#sd-password', '#sd-drive'])
          if (await page.locator(`${sel}:visible`).count()) assert.equal(await page.locator(sel).isDisabled(), true, `${who} ${w}: ${sel}`);
        assert.equal(await page.locator('#sd-note').textContent(), '', `${who} ${w}: a card search promised in the demo`);
        await h.shot(page, h.SHOTS, `trial-demo-box-${who}-${w}`);

        await h.openView(page, url, '#/gateway-setup', '#gws-unavailable:not(:empty)');
        assert.match(await page.textContent('#gws-unavailable'), /not available in the demo/);
        assert.ok(await top('#gws-unavailable') < await top('#main .panel'), `${who} ${w}: the notice is not at the top`);
        for (const sel of ['#gws-form input', '#gws-form select', '#gws-names input', '#gws-dl-sensor']) {
          const n = await page.locator(sel).count();
          for (let i = 0; i < n; i++) assert.equal(await page.locator(sel).nth(i).isDisabled(), true, `${who} ${w}: ${sel} #${i}`);
        }
        for (const sel of ['#gws-save', '#gws-name-add', '#gws-add-sensor', '#gws-keysheet-import', '#gws-dl-send'])
          assert.equal(await page.locator(`${sel}:visible`).count(), 0, `${who} ${w}: ${sel} shown`);
        await h.shot(page, h.SHOTS, `trial-demo-setup-${who}-${w}`);
      });
    });
  } finally {
    await prog.stop();
  }
}
