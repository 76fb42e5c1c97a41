// Crawls every page of a tenant's rail in a running daemon for the browser
// test (ui/tests/browser_test.cpp), in the light and the dark theme: each
// page answers 200, compressed, its texts all read against what lies under
// them, and nothing failed; the front page's health line speaks of no
// missing step and its sign-in line has no empty part. Settings come in
// HX_BROWSER. It prints one JSON report and exits 1 when a check failed.
import fs from 'node:fs';
import { drive, inBothThemes, injected, lowContrast, narrowWhileReconnecting, reporter, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;
const shoot = shooter(cfg.shots);
// The pages that may still say they are not in this build: those other work
// brings. Empty it as they come.
const LATER = [];
// A page's path without its project prefix.
const later = (path) => LATER.some((p) => path === p || path.endsWith(p));

await drive(cfg, report, async (page) => {
  const encodings = {};
  page.on('response', (r) => {
    const type = (r.headers()['content-type'] || '').split(';')[0];
    if (['text/html', 'text/css', 'text/javascript'].includes(type) && r.url().startsWith(cfg.base))
      encodings[new URL(r.url()).pathname] = r.headers()['content-encoding'] || 'none';
  });

  // The sign-in page, and a page that is not there, read as well.
  const readable = async (what) => {
    const low = await inBothThemes(page, () => lowContrast(page));
    for (const scheme of ['light', 'dark'])
      check(low[scheme].length === 0, `${what} in the ${scheme} theme has text below its contrast: ${JSON.stringify(low[scheme].slice(0, 6))}`);
  };
  await page.goto(cfg.base + '/nowhere/at/all', { waitUntil: 'load' });
  await readable('the page that is not there');
  await page.goto(cfg.base + '/login', { waitUntil: 'load' });
  await readable('the sign-in page');
  await page.type('form.form input[name=user]', cfg.user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);

  // The front page's lead and health block, with the live script running.
  await page.waitForFunction(() => document.documentElement.classList.contains('live'), { timeout: 30000 });
  const front = await page.evaluate(() => ({
    lead: document.querySelector('.main-head p') ? document.querySelector('.main-head p').innerText : '',
    health: document.querySelector('.ledger[role=status]') ? document.querySelector('.ledger[role=status]').innerText : '',
  }));
  notes.front = front;
  check(front.lead.startsWith('Signed in as ' + cfg.user) && !/·\s*·/.test(front.lead), `the front page's lead: ${front.lead}`);
  check(!/could not read a repo|not in this build|later steps/i.test(front.health), `the health line: ${front.health}`);

  const rail = await page.evaluate(() => [...document.querySelectorAll('nav.rail a[href]')].map((a) => a.getAttribute('href')));
  // From the front page, every link of every page is followed, once per
  // address; an address whose path was read this often already is only
  // counted (one move page stands for the rest). Each path is read in full
  // (both themes, injected elements, its lead, a screenshot) the first time.
  const PER_PATH = 4;
  const seen = new Set();
  const perPath = {};
  const queue = ['/'].concat(cfg.extra || []);
  const from = {};
  notes.pages = {};
  notes.skipped = 0;
  const followable = (href) => {
    let url;
    try { url = new URL(href, cfg.base); } catch { return null; }
    if (url.origin !== new URL(cfg.base).origin) return null;
    if (/^\/(api|assets|live|icons)(\/|$)|^\/logout$|\.(md|xml|txt|json|png|svg|ico)$/.test(url.pathname)) return null;
    return url.pathname + url.search;
  };
  while (queue.length) {
    const url = queue.shift();
    if (seen.has(url)) continue;
    seen.add(url);
    const path = new URL(url, cfg.base).pathname;
    perPath[path] = (perPath[path] || 0) + 1;
    if (perPath[path] > PER_PATH) { ++notes.skipped; continue; }
    const first = perPath[path] === 1;
    const answer = await page.goto(cfg.base + url, { waitUntil: 'load' });
    const status = answer ? answer.status() : 0;
    const landed = new URL(page.url()).pathname;
    const text = await page.evaluate(() => document.body.innerText);
    notes.pages[url] = status;
    const where = from[url] ? ` (linked from ${from[url]})` : '';
    check(status === 200, `${url} answered ${status}${where}`);
    check(landed !== '/login', `${url} went to the sign-in page${where}`);
    // The event kinds a form offers (the hooks' "panic" reads "an internal
    // error") are choices, not failures.
    const said = await page.evaluate(() => {
      const body = document.body.cloneNode(true);
      body.querySelectorAll('fieldset.events').forEach((f) => f.remove());
      return body.textContent;
    });
    check(!/internal error|could not be read|no page at/i.test(said), `${url} shows a failure${where}: ${said.slice(0, 300)}`);
    check(!/in this build/i.test(text) || later(path),
          `${url} says it is not in this build${where}: ${(text.match(/[^\n]*in this build[^\n]*/i) || [''])[0]}`);
    check((await injected(page)).length === 0, `${url} holds injected elements`);
    const links = await page.evaluate(() => [...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')));
    for (const href of links) {
      const next = followable(href);
      if (next && !seen.has(next)) {
        if (!from[next]) from[next] = url;
        queue.push(next);
      }
    }
    if (!first) continue;
    await readable(url);
    // The lead as read while the page is live (its reload note hidden): no
    // separator stands alone beside another, a stop, or an end.
    await page.waitForFunction(() => !document.querySelector('script[src="/assets/live.js"]') ||
                                     document.documentElement.classList.contains('live'), { timeout: 30000 });
    const lead = await page.evaluate(() => {
      const p = document.querySelector('.main-head p');
      return p ? p.innerText : '';
    });
    check(!/(^|[·.:;,]\s*)·|·\s*$/.test(lead.trim()), `${url}'s lead has a separator with nothing beside it: ${lead}`);
    await shoot(page, 'crawl' + (url === '/' ? '-front' : url.replace(/[^a-z0-9]+/gi, '-')));
  }
  for (const url of rail) check(seen.has(url), `the crawl never reached ${url} of the rail`);
  const pages = rail;

  // A change pushed while the merge queue page is open shows up on it, as
  // text, without a reload: the test pushes it when the signal file appears;
  // the page is read after each patch the live script makes.
  if (cfg.signal) {
    await page.goto(cfg.base + '/queue', { waitUntil: 'load' });
    await page.waitForFunction(() => {
      const ind = document.querySelector('.live-ind');
      return ind && !ind.classList.contains('down') && (ind.getAttribute('aria-label') || '').startsWith('Live');
    }, { timeout: 60000 });
    await page.evaluate((title) => {
      window.__hx_not_reloaded = true;
      window.__hx_patches = 0;
      window.__hx_late = new Promise((resolve) => {
        const look = () => {
          ++window.__hx_patches;
          if (!document.body.textContent.includes(title)) return;
          document.removeEventListener('live:patched', look);
          resolve(true);
        };
        document.addEventListener('live:patched', look);
      });
    }, cfg.late_title);
    fs.writeFileSync(cfg.signal, 'push\n');
    const shown = await page.evaluate(() => Promise.race([
      window.__hx_late, new Promise((resolve) => setTimeout(() => resolve(false), 120000))]));
    if (shown !== true)
      notes.late = await page.evaluate(async () => ({
        patches: window.__hx_patches,
        text: document.body.innerText.slice(0, 3000),
        moves: (await (await fetch('/api/moves', { credentials: 'same-origin' })).json())
          .map((m) => [m.from, m.state, m.title]),
      }));
    check(shown === true, 'the pushed change never showed on the open merge queue page');
    check(await page.evaluate(() => window.__hx_not_reloaded === true), 'the merge queue page was reloaded, not patched');
    check((await injected(page)).length === 0, 'the patched merge queue page holds injected elements');
    if (shown === true) await shoot(page, 'crawl-queue-live');
  }

  // At a phone's width, with the live stream down (the bar says
  // "Reconnecting… · updated … ago"), no page is wider than the screen.
  await narrowWhileReconnecting(page, pages, check, notes, shoot, 'crawl-front-390');

  // Every page, its stylesheets and its script came compressed.
  notes.encodings = encodings;
  for (const [path, encoding] of Object.entries(encodings))
    check(encoding === 'gzip', `${path} came with the encoding ${encoding}`);
  check(Object.keys(encodings).some((p) => p.endsWith('.css')) && Object.keys(encodings).some((p) => p.endsWith('.js')),
        `the stylesheets and the live script were read: ${Object.keys(encodings)}`);
});
