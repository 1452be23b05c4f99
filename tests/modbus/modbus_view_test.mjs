// The dashboard's Modbus view in Debian's chromium against the real program on loopback: it
// loads without console errors, a sensor name holding markup shows as text, switching the
// server on from the view makes it answer a real Modbus read, and another PC sees no controls.
//
// Usage: node modbus_view_test.mjs <tollamere program>   (TM_TEST_TMP: where files may go)

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, watch, shot, WAIT_MS } from '../browser/browser.mjs';
import { freePort, relayFrom, startSite } from '../browser/site.mjs';

const BIN = process.argv[2];
const TMP = path.join(process.env.TM_TEST_TMP || '/tmp', 'browser_modbus');
const MARKUP = '<img src=x onerror=alert(1)>';

let failed = 0;
async function kase(name, fn) {
  try {
    await fn();
    console.log(`[ ok ] ${name}`);
  } catch (e) {
    failed++;
    console.log(`[FAIL] ${name}: ${e.stack || e}`);
  }
}

const prog = await startSite(BIN, path.join(TMP, 'data'), { sensors: 6 });
const browser = await openBrowser(path.join(TMP, 'profile'));
try {
  // A slot for a sensor whose name is markup, posted as the dashboard would.
  const r = await fetch(`${prog.url()}/api/modbus/config`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', 'X-TM': '1' },
    body: JSON.stringify({ cfg: { slots: { [MARKUP]: 250 } } }),
  });
  assert.equal((await r.json()).ok, true);
  if (prog.mode === 'demo') {
    // The simulated site's slots stay out of the live site's file.
    assert.ok(fs.existsSync(path.join(TMP, 'data', 'modbus_demo.json')));
    assert.ok(!fs.existsSync(path.join(TMP, 'data', 'modbus.json')));
  }

  await kase('the view loads, shows slots as text, and switches the server on', async () => {
    const page = await browser.newPage();
    const problems = watch(page);
    await page.goto(`${prog.url()}/#/modbus`);
    await page.waitForSelector('#mb-form', { timeout: WAIT_MS });
    await page.waitForSelector(`#mb-slot-table tr[data-n="${MARKUP.replace(/"/g, '\\"')}"]`, { timeout: WAIT_MS });
    const cell = await page.$eval(`#mb-slot-table tr[data-n="${MARKUP}"] td:nth-child(2)`, (td) => td.textContent);
    assert.equal(cell, MARKUP);
    assert.equal(await page.$$eval('#mb-slots img', (x) => x.length), 0);
    const port = await freePort();
    await page.check('#mb-enabled');
    await page.fill('#mb-port', String(port));
    await page.click('#mb-save');
    await page.waitForFunction(() => /Running/.test(document.querySelector('#mb-status').textContent), null, { timeout: WAIT_MS });
    // A real Modbus read of the header: map version 1, the highest slot 250. The image is rebuilt
    // once a second, so on a busy machine the first read may still show the one from before the
    // slot was posted (the program had only just started): read again for a few seconds.
    const read = () => execFileSync('mbpoll', ['-m', 'tcp', '-1', '-0', '-o', '2', '-p', String(port), '-r', '0', '-c', '2', '127.0.0.1']).toString();
    let out = read();
    for (const until = Date.now() + WAIT_MS; !/\[1\]:\s+250\b/.test(out) && Date.now() < until;) {
      await new Promise((done) => setTimeout(done, 250));
      out = read();
    }
    assert.match(out, /\[0\]:\s+1\b/);
    assert.match(out, /\[1\]:\s+250\b/);
    await shot(page, path.join(TMP, 'screenshots'), 'view-modbus');
    assert.deepEqual(problems, [], problems.join('\n'));
    await page.close();
  });

  await kase('another PC sees the settings as text only', async () => {
    const relay = await relayFrom('127.0.0.2', prog.port);
    try {
      const page = await browser.newPage();
      const problems = watch(page);
      await page.goto(`http://127.0.0.1:${relay.port}/#/modbus`);
      await page.waitForSelector('#mb-settings .view-only-note', { timeout: WAIT_MS });
      assert.equal(await page.$$eval('#mb-form', (x) => x.length), 0);
      assert.equal(await page.$eval('#mb-enabled', (x) => x.textContent), 'on');
      assert.deepEqual(problems, [], problems.join('\n'));
      await page.close();
    } finally {
      await relay.close();
    }
  });
} finally {
  await browser.close();
  await prog.stop();
}
fs.mkdirSync(TMP, { recursive: true });
process.exit(failed ? 1 : 0);
