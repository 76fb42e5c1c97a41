// What the browser scripts share: headless Chromium started for a test run
// (a profile of its own, no background traffic, the install's own
// certificate accepted), the list of failed checks, and the one-line JSON
// report the C++ test reads, printed last.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export function reporter() {
  const failures = [];
  const notes = {};
  return {
    failures,
    notes,
    check: (ok, what) => { if (!ok) failures.push(what); },
    done() {
      console.log(JSON.stringify({ failures, notes }));
      process.exit(failures.length ? 1 : 0);
    },
  };
}

export async function launch(cfg) {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${cfg.profile}`,
                '--ignore-certificate-errors'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: cfg.chromium, args, headless: true, acceptInsecureCerts: true });
}

// The cells of each row of the table whose caption is `caption`, as
// {text, html, chips} per cell.
export async function tableRows(page, caption) {
  return page.evaluate((caption) => {
    for (const table of document.querySelectorAll('table')) {
      const cap = table.querySelector('caption');
      if (!cap || cap.textContent !== caption) continue;
      return [...table.tBodies[0].rows].map((tr) => [...tr.cells].map((td) => ({
        text: td.textContent,
        html: td.innerHTML,
        chips: [...td.querySelectorAll('.v')].map((c) => c.className + ':' + c.textContent),
      })));
    }
    return null;
  }, caption);
}

// What a hostile text could have made: scripts other than the live script,
// event-handler attributes, and the elements the payloads name (`more`: a
// selector of further elements no page should hold).
export async function injected(page, more = 'img') {
  return page.evaluate((more) => {
    const found = [];
    for (const s of document.querySelectorAll('script'))
      if (s.getAttribute('src') !== '/assets/live.js') found.push('script ' + s.outerHTML.slice(0, 80));
    for (const el of document.querySelectorAll('*'))
      for (const a of el.attributes) if (a.name.startsWith('on')) found.push(el.tagName + ' ' + a.name);
    for (const el of document.querySelectorAll(more)) found.push(el.tagName + ' ' + el.outerHTML.slice(0, 80));
    return found;
  }, more);
}

// Screenshots of the page in the light and the dark theme, into `dir`.
export function shooter(dir) {
  return async (page, name) => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
      await page.screenshot({ path: path.join(dir, `${name}-${scheme}.png`), fullPage: true });
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  };
}

// A page at the desktop size whose script errors and dialogs are gathered in
// `errors` (a dialog is dismissed), with the screenshots' folder made.
export async function openPage(browser, shots) {
  fs.mkdirSync(shots, { recursive: true });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', async (d) => { errors.push('dialog: ' + d.message()); await d.dismiss(); });
  return { page, errors };
}
