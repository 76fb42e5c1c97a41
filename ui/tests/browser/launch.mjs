// What the browser scripts share: headless Chromium started for a test run
// (a profile of its own, no background traffic, the install's own
// certificate accepted), the list of failed checks, and the one-line JSON
// report the C++ test reads, printed last.
import fs from 'node:fs';
import http from 'node:http';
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

// The texts of the page whose contrast with what lies under them is below
// 4.5:1 (3:1 for large text: 24 px, or 18.66 px bold), in the page's current
// colour scheme: each with its ratio, colours and a sample of its text. The
// colours are resolved by painting them on a canvas, so every colour syntax
// (light-dark, color-mix, alpha) counts as the browser draws it; the
// background is the element's and its ancestors' colours laid on one another
// over the canvas colour.
export async function lowContrast(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    const rgba = (colour) => {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = '#000';
      g.fillStyle = colour;
      g.fillRect(0, 0, 1, 1);
      const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
      return [r, gr, b, a / 255];
    };
    const over = (top, under) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
    };
    const lum = ([r, gr, b]) => {
      const lin = (c) => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * lin(r) + 0.7152 * lin(gr) + 0.0722 * lin(b);
    };
    const dark = matchMedia('(prefers-color-scheme: dark)').matches;
    const canvasColour = dark ? [18, 18, 18, 1] : [255, 255, 255, 1];
    const found = [];
    for (const el of document.body.querySelectorAll('*')) {
      if (el.closest('svg, .sr, script, style, noscript, option')) continue;
      const own = [...el.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim()).map((n) => n.textContent.trim());
      if (!own.length) continue;
      const style = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      if (!box.width || !box.height || style.visibility !== 'visible') continue;
      let fg = rgba(style.color);
      if (fg[3] === 0) continue;  // drawn over (the branch arrow), not read
      let opacity = 1;
      const layers = [];
      for (let at = el; at; at = at.parentElement) {
        const s = getComputedStyle(at);
        opacity *= Number(s.opacity);
        layers.push(rgba(s.backgroundColor));
      }
      let bg = canvasColour;
      for (let i = layers.length - 1; i >= 0; --i) if (layers[i][3] > 0) bg = over(layers[i], bg);
      fg = over([fg[0], fg[1], fg[2], fg[3] * opacity], bg);
      const [hi, lo] = [lum(fg), lum(bg)].sort((a, b) => b - a);
      const ratio = (hi + 0.05) / (lo + 0.05);
      const px = parseFloat(style.fontSize);
      const large = px >= 24 || (px >= 18.66 && Number(style.fontWeight) >= 700);
      if (ratio < (large ? 3 : 4.5))
        found.push({ ratio: Math.round(ratio * 100) / 100, fg: fg.slice(0, 3).join(','), bg: bg.slice(0, 3).join(','),
                     el: el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''),
                     text: own.join(' ').slice(0, 40) });
    }
    return found;
  });
}

// Reads each of the pages at 390 px with the live stream refused, once the
// bar's indicator says it is reconnecting: no page may be wider than the
// screen. Each page's width goes to the notes, and the elements that reach
// past the screen's edge to the failure; the first page is shot as `shot`.
// The page is left at 1280 px with the stream let through again.
export async function narrowWhileReconnecting(page, urls, check, notes, shoot, shot) {
  const refuse = (r) => (new URL(r.url()).pathname.endsWith('/live') ? r.abort() : r.continue());
  await page.setRequestInterception(true);
  page.on('request', refuse);
  await page.setViewport({ width: 390, height: 900 });
  notes.widths_at_390 = {};
  try {
    for (const url of urls) {
      await page.goto(new URL(url, page.url()).href, { waitUntil: 'load' });
      const live = await page.evaluate(() => !!document.querySelector('script[src="/assets/live.js"]'));
      if (live) {
        const down = await page.waitForFunction(
          () => (document.querySelector('.live-ind')?.textContent || '').startsWith('Reconnecting'),
          { timeout: 30000, polling: 100 }).then(() => true, () => false);
        check(down, `${url} at 390 px: the bar never said it was reconnecting`);
      }
      const seen = await page.evaluate(() => {
        const edge = document.documentElement.clientWidth;
        const past = [];
        for (const el of document.body.querySelectorAll('*')) {
          const r = el.getBoundingClientRect();
          if (r.width > 0 && r.right > edge + 1 && !el.closest('.menu'))
            past.push(`${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''} to ${Math.round(r.right)}`);
        }
        return { width: document.documentElement.scrollWidth, edge, past: past.slice(0, 6) };
      });
      notes.widths_at_390[url] = seen.width;
      check(seen.width <= seen.edge, `${url} at 390 px is ${seen.width} px wide: ${seen.past.join(', ')}`);
      if (url === urls[0]) await shoot(page, shot);
    }
  } finally {
    page.off('request', refuse);
    await page.setRequestInterception(false);
    await page.setViewport({ width: 1280, height: 900 });
  }
}

// Holds a live page as it was loaded: the page's fetches of itself (the
// patches its event stream asks for) are refused, so what a script reads and
// fills is what the last navigation drew, however late the patches come.
export async function holdStill(page) {
  await page.setRequestInterception(true);
  page.on('request', (r) => (r.headers()['x-live'] === '1' ? r.abort() : r.continue()));
}

// Runs `read` with the page in the light and then the dark scheme (light
// again after); each scheme's result by name.
export async function inBothThemes(page, read) {
  const out = {};
  for (const scheme of ['light', 'dark']) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
    out[scheme] = await read(scheme);
  }
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  return out;
}

// Runs `body(page)` on a page of a new browser, then reports and exits: a
// script error or an error of the page is a failure. `after` runs once the
// browser is closed.
export async function drive(cfg, { failures, check, done }, body, after = async () => {}) {
  const browser = await launch(cfg);
  try {
    const { page, errors } = await openPage(browser, cfg.shots);
    await body(page);
    check(errors.length === 0, `page errors: ${errors.join('; ')}`);
  } catch (e) {
    failures.push(`the script failed: ${e.stack || e}`);
  } finally {
    await browser.close();
    await after();
  }
  done();
}

// The pages a test drew into `cfg.pages` ("{name}.html", served at "/{name}"),
// with the site's stylesheets and fonts from `cfg.assets` under "/assets/", on
// loopback: its base URL and a close that ends the server.
export async function servePages(cfg) {
  const TYPES = { '.css': 'text/css', '.woff2': 'font/woff2', '.js': 'text/javascript', '.html': 'text/html' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const file = url.pathname.startsWith('/assets/')
      ? path.join(cfg.assets, url.pathname.slice(8))
      : path.join(cfg.pages, path.basename(url.pathname) + '.html');
    if (!file.startsWith(cfg.assets) && !file.startsWith(cfg.pages)) { res.writeHead(404); res.end(); return; }
    fs.readFile(file, (err, bytes) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(bytes);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: async () => server.close() };
}
