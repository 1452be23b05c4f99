// Debian's chromium, headless, driven by playwright-core; never a downloaded browser.

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import path from 'node:path';

export const CHROMIUM = process.env.TM_CHROMIUM || '/usr/bin/chromium';

// How long a test waits for what it asserts (an element, a reply, a download, the program's
// start). A wait ends the moment its condition holds, so this costs a passing run nothing; it is
// sized for the sanitizer build on a busy two-core machine. Windows in which something must not
// happen keep their own figures.
export const WAIT_MS = 120000;

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// A browser with a fresh profile folder. `extra` adds command-line flags (e.g. resolver rules).
export async function openBrowser(profileDir, extra = []) {
  fs.rmSync(profileDir, { recursive: true, force: true });
  fs.mkdirSync(profileDir, { recursive: true });
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM, headless: true, args: [...FLAGS, ...extra],
    viewport: { width: 1400, height: 900 },
  });
  context.setDefaultTimeout(WAIT_MS);
  return context;
}

// Watches a page for what must not happen: console errors, uncaught errors, failed requests,
// error statuses and dialogs (an alert() from injected markup would be one).
export function watch(page) {
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => {
    // A navigation away aborts the polls that are still out; that is no failure of the page.
    const why = r.failure() && r.failure().errorText;
    if (why !== 'net::ERR_ABORTED') problems.push(`request failed: ${r.method()} ${r.url()} ${why}`);
  });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.request().method()} ${r.url()}`); });
  page.on('dialog', async (d) => {
    if (d.type() === 'confirm') { await d.accept(); return; }
    problems.push(`dialog: ${d.type()} ${d.message()}`);
    await d.dismiss();
  });
  return problems;
}

export async function shot(page, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
