// Drives headless Chromium through the operator's console of a running
// daemon for the browser test (ui/tests/browser_test.cpp), which started the
// daemon with a tenant, a red change and an open incident, and gave this
// run's settings (the JSON in HX_BROWSER). Signed in with the host's token,
// it reads every console page in the light and the dark theme (each in its
// frame, no answer dumped as JSON, every text readable), clears the incident
// with its button, follows every link of a tenant's page viewed as that
// tenant (each a page inside the view), watches the live indicator come up,
// and reads the pages a browser with the operator's sign-in alone is shown
// for a tenant's page. It prints one JSON report and exits 1 when a check
// failed.
import { drive, inBothThemes, injected, lowContrast, narrowWhileReconnecting, reporter, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { failures, notes, check } = report;
const shoot = shooter(cfg.shots);
const tenant = cfg.tenants[0];

// The page's links to this site, as written.
const ownLinks = (page) => page.evaluate(() => [...document.querySelectorAll('a[href]')]
  .map((a) => a.getAttribute('href')).filter((h) => h.startsWith('/') && !h.startsWith('//')));

// GETs each address with the page's session: its status and content type.
const fetched = (page, urls) => page.evaluate(async (urls) => {
  const out = {};
  for (const u of urls) {
    const r = await fetch(u, { credentials: 'same-origin', redirect: 'manual' });
    const type = (r.headers.get('content-type') || '').split(';')[0];
    // A page a later build brings says so, with its own status.
    const later = r.status === 501 && type === 'text/html' && (await r.text()).includes('not in this build');
    out[u] = { status: later ? 200 : r.status, type };
  }
  return out;
}, urls);

const waitLive = (page, what) => page.waitForFunction(() => {
  const ind = document.querySelector('.live-ind');
  return ind && !ind.classList.contains('down') && (ind.getAttribute('aria-label') || '').startsWith('Live');
}, { timeout: 30000, polling: 100 }).then(() => true, () => { failures.push(`the live indicator never came up on ${what}`); return false; });

await drive(cfg, report, async (page) => {
  await page.goto(cfg.base + '/login', { waitUntil: 'load' });
  await page.click('details.auth-alt summary');
  await page.type('input[name=token]', cfg.host_token);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('details.auth-alt button')]);

  // Every page of the console, in its frame, readable in both themes.
  await page.goto(cfg.base + '/operator/health', { waitUntil: 'load' });
  const rail = await page.evaluate(() => [...document.querySelectorAll('nav.rail a[href]')].map((a) => a.getAttribute('href')));
  const pages = rail.concat(['/operator/updates', '/operator/incidents', '/install/brain', '/operator/developer',
                             `/operator/view/${tenant}/`, `/operator/view/${tenant}/changes`]);
  notes.pages = {};
  for (const url of pages) {
    const answer = await page.goto(cfg.base + url, { waitUntil: 'load' });
    const status = answer ? answer.status() : 0;
    const seen = await page.evaluate(() => ({
      bar: !!document.querySelector('header.bar'),
      dumps: document.querySelectorAll('pre').length,
      text: document.body.innerText,
    }));
    const low = await inBothThemes(page, () => lowContrast(page));
    notes.pages[url] = { status, light: low.light.length, dark: low.dark.length };
    check(status === 200, `${url} answered ${status}`);
    check(seen.bar && seen.dumps === 0, `${url} is no page in its frame: ${seen.text.slice(0, 300)}`);
    check(!/could not be read|internal error|not_available/i.test(seen.text), `${url} shows a failure: ${seen.text.slice(0, 300)}`);
    for (const scheme of ['light', 'dark'])
      check(low[scheme].length === 0, `${url} in the ${scheme} theme has text below its contrast: ${JSON.stringify(low[scheme].slice(0, 6))}`);
    check((await injected(page)).length === 0, `${url} holds injected elements`);
    await shoot(page, 'console' + url.replace(/[^a-z0-9]+/gi, '-').replace(/-$/, ''));
  }
  // At a phone's width, with the live stream down, no console page is
  // wider than the screen.
  await narrowWhileReconnecting(page, pages, check, notes, shoot, 'console-health-390');

  // The developer side, while the browser holds the operator's sign-in alone.
  await page.goto(cfg.base + '/operator/developer', { waitUntil: 'load' });
  const developer = await page.evaluate(() => ({
    h1: document.querySelector('h1') && document.querySelector('h1').textContent,
    current: document.querySelector('nav.modes a[aria-current]') && document.querySelector('nav.modes a[aria-current]').textContent,
  }));
  check(developer.h1 === 'Sign in to a tenant' && developer.current === 'Developer', `/operator/developer: ${JSON.stringify(developer)}`);

  // The incident, cleared with its button.
  await page.goto(cfg.base + '/operator/incidents', { waitUntil: 'load' });
  const open = await page.evaluate(() => [...document.querySelectorAll('table tbody tr')].map((tr) => tr.innerText));
  notes.incidents = open;
  check(open.length === 1 && open[0].includes('open') && open[0].includes(cfg.incident), `the incidents: ${JSON.stringify(open)}`);
  const button = await page.$('form[action="/operator/incidents"] button');
  check(button, 'the open incident has its Clear button');
  if (button) {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), button.click()]);
    const after = await page.evaluate(() => ({
      said: document.querySelector('p.ok') ? document.querySelector('p.ok').textContent : '',
      rows: [...document.querySelectorAll('table tbody tr')].map((tr) => tr.innerText),
      buttons: document.querySelectorAll('form[action="/operator/incidents"] button').length,
    }));
    notes.cleared = after;
    check(after.said.startsWith('Cleared the incident of') && after.buttons === 0 &&
          after.rows.length === 1 && after.rows[0].includes('cleared'), `after Clear: ${JSON.stringify(after)}`);
  }

  // The live pages of the console follow the stream.
  await page.goto(cfg.base + '/operator/health', { waitUntil: 'load' });
  await waitLive(page, '/operator/health');

  // A tenant's pages viewed as the tenant: read-only, every link a page of
  // the view (or of the console), and live.
  for (const url of [`/operator/view/${tenant}/`, `/operator/view/${tenant}/changes`]) {
    await page.goto(cfg.base + url, { waitUntil: 'load' });
    const forms = await page.evaluate(() => document.querySelectorAll('main form').length);
    check(forms === 0, `${url} holds ${forms} forms`);
    const links = [...new Set(await ownLinks(page))].filter((h) => !h.startsWith('/assets/') && !h.startsWith('/icons/'));
    const outside = links.filter((h) => !h.startsWith('/operator/'));
    check(outside.length === 0, `${url} links outside the view: ${outside}`);
    const answers = await fetched(page, links);
    notes[url] = { links: links.length };
    for (const [link, a] of Object.entries(answers))
      check(a.status === 200 && a.type === 'text/html', `${url} links to ${link}, which answers ${a.status} ${a.type}`);
    check(links.some((h) => h.startsWith(`/operator/view/${tenant}/move?`)) || url.endsWith('/'),
          `${url} links to the changes' pages: ${links}`);
  }
  await page.goto(cfg.base + `/operator/view/${tenant}/`, { waitUntil: 'load' });
  await waitLive(page, 'the tenant view');

  // A tenant's own page reached with the operator's sign-in alone: a page
  // that offers it through the view.
  const refused = await page.goto(cfg.base + '/queue', { waitUntil: 'load' });
  const offered = await ownLinks(page);
  check(refused && refused.status() === 403 && (refused.headers()['content-type'] || '').startsWith('text/html'),
        `/queue answered ${refused && refused.status()} ${refused && refused.headers()['content-type']}`);
  check(offered.includes(`/operator/view/${tenant}/queue`), `the refusal offers the view: ${offered}`);
  await shoot(page, 'console-refused');
  const missing = await page.goto(cfg.base + `/operator/view/${tenant}/nowhere`, { waitUntil: 'load' });
  check(missing && missing.status() === 404 && (missing.headers()['content-type'] || '').startsWith('text/html'),
        `a page the view lacks answered ${missing && missing.status()} ${missing && missing.headers()['content-type']}`);
});
