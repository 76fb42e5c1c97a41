// Crawls every page of a tenant's rail in a running daemon for the browser
// test (ui/tests/browser_test.cpp), in the light and the dark theme: each
// page answers 200, compressed, its texts all read against what lies under
// them, and nothing failed; the front page's health line speaks of no
// missing step and its sign-in line has no empty part. Settings come in
// HX_BROWSER. It prints one JSON report and exits 1 when a check failed.
import { drive, inBothThemes, injected, lowContrast, narrowWhileReconnecting, reporter, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;
const shoot = shooter(cfg.shots);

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
  const pages = [...new Set(rail.concat(cfg.extra || []))];
  notes.pages = {};
  for (const url of pages) {
    const answer = await page.goto(cfg.base + url, { waitUntil: 'load' });
    const status = answer ? answer.status() : 0;
    const text = await page.evaluate(() => document.body.innerText);
    notes.pages[url] = status;
    // The rail lists only the pages this build draws; an extra page a later
    // build brings says so, with its own status.
    const later = !rail.includes(url) && status === 501 && /not in this build/.test(text);
    check(status === 200 || later, `${url} answered ${status}`);
    // The event kinds a form offers (the hooks' "panic" reads "an internal
    // error") are choices, not failures.
    const said = await page.evaluate(() => {
      const body = document.body.cloneNode(true);
      body.querySelectorAll('fieldset.events').forEach((f) => f.remove());
      return body.textContent;
    });
    check(!/internal error|could not be read/i.test(said), `${url} shows a failure: ${said.slice(0, 300)}`);
    await readable(url);
    check((await injected(page)).length === 0, `${url} holds injected elements`);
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
