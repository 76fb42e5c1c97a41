// Drives headless Chromium through the operator's brain page of a running
// daemon for the browser test (ui/tests/browser_test.cpp), which started the
// daemon with one tenant and gave this run's settings (the JSON in
// HX_BROWSER). Signed in with the host's token, it pins the baseline on a
// decision type in the tenant, sets the evaluation slice with a hostile
// reason, lifts the pin again, and after each post reads the line that says
// what happened and the page the post left: every text shown as text, every
// link of the page a page, readable in the light and the dark theme; then
// reads the install's releases and updates page the same way. The pages are
// held as they were loaded (holdStill). It prints one JSON report and exits 1
// when a check failed.
import { drive, holdStill, inBothThemes, injected, lowContrast, reporter, shooter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;
const shoot = shooter(cfg.shots);

// The page's own links, each fetched with the page's session: status, type
// and, for a tenant's page the operator's sign-in alone is refused, whether
// the refusal offers the page through the view of the tenant.
const ownLinks = (page) => page.evaluate(async (tenant) => {
  const hrefs = [...new Set([...document.querySelectorAll('a[href]')].map((a) => a.getAttribute('href'))
    .filter((h) => h.startsWith('/') && !h.startsWith('//') && !h.startsWith('/assets/')))];
  const out = {};
  for (const h of hrefs) {
    const r = await fetch(h, { credentials: 'same-origin', redirect: 'manual' });
    const type = (r.headers.get('content-type') || '').split(';')[0];
    const offered = r.status === 403 && type === 'text/html' &&
      (await r.text()).includes(`href="/operator/view/${tenant}${h}"`);
    out[h] = { status: offered ? 200 : r.status, type };
  }
  return out;
}, cfg.tenant);

const seen = (page) => page.evaluate(() => ({
  ok: [...document.querySelectorAll('p.ok')].map((p) => p.textContent),
  err: [...document.querySelectorAll('main p.err, .main p.err, p.err')].map((p) => p.textContent),
  unpins: [...document.querySelectorAll('form button')].map((b) => b.textContent).filter((t) => t.startsWith('Unpin')),
  csrf: [...document.querySelectorAll('form.f-bar')].map((f) => !!f.querySelector('input[name=csrf]')),
  tenants: [...document.querySelectorAll('h2.tenant')].map((h) => h.textContent),
  slice: [...document.querySelectorAll('p')].map((p) => p.textContent).filter((t) => t.includes('of decisions')),
  text: document.body.innerText,
}));

// Submits the form that holds `marker` after `fill` has filled it in.
const post = async (page, marker, fill) => {
  const form = await page.$(`form.f-bar:has(${marker})`);
  check(form, `no form holds ${marker}`);
  if (!form) return;
  await fill(form);
  const button = await form.$('button');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), button.click()]);
};

const readable = async (page, what) => {
  const low = await inBothThemes(page, () => lowContrast(page));
  for (const scheme of ['light', 'dark'])
    check(low[scheme].length === 0, `${what} in the ${scheme} theme has text below its contrast: ${JSON.stringify(low[scheme].slice(0, 6))}`);
  check((await injected(page)).length === 0, `${what} holds injected elements: ${JSON.stringify(await injected(page))}`);
  for (const [link, a] of Object.entries(await ownLinks(page)))
    check(a.status === 200 && a.type === 'text/html', `${what} links to ${link}, which answers ${a.status} ${a.type}`);
};

await drive(cfg, report, async (page) => {
  // The brain page is live: a patch its stream asks for would swap the
  // forms being filled (their selects are set here without an input event,
  // so they do not count as being edited).
  await holdStill(page);
  await page.goto(cfg.base + '/login', { waitUntil: 'load' });
  await page.click('details.auth-alt summary');
  await page.type('input[name=token]', cfg.host_token);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('details.auth-alt button')]);

  const first = await page.goto(cfg.base + '/install/brain', { waitUntil: 'load' });
  check(first && first.status() === 200, `/install/brain answered ${first && first.status()}`);
  let now = await seen(page);
  notes.first = { tenants: now.tenants, slice: now.slice, csrf: now.csrf };
  check(now.tenants.join() === cfg.tenant, `the tenants' bodies: ${now.tenants}`);
  check(now.csrf.length >= 2 && now.csrf.every(Boolean), `every form carries the form token: ${now.csrf}`);
  check(now.unpins.length === 0 && now.ok.length === 0, `a fresh install shows ${JSON.stringify(now)}`);
  await readable(page, '/install/brain');
  await shoot(page, 'brain-operator');

  // The kill switch on one decision type in the tenant.
  await post(page, 'input[name=do][value=pin]', async (form) => {
    await form.$eval('select[name=question]', (s) => { s.value = 'place'; });
    await form.$eval('select[name=tenant]', (s, t) => { s.value = t; }, cfg.tenant);
    await (await form.$('input[name=why]')).type('a bad week');
  });
  now = await seen(page);
  notes.pinned = { ok: now.ok, err: now.err, unpins: now.unpins };
  check(now.ok.join() === 'Pinned.', `after the pin: ${JSON.stringify(now.ok)} ${JSON.stringify(now.err)}`);
  check(now.unpins.includes(`Unpin place in ${cfg.tenant}`), `the pin's button: ${now.unpins}`);

  // The evaluation slice, with a reason that is outside text.
  await post(page, 'input[name=do][value=slice]', async (form) => {
    await (await form.$('input[name=share]')).type('5');
    await (await form.$('input[name=why]')).type(cfg.hostile);
  });
  now = await seen(page);
  notes.sliced = { ok: now.ok, slice: now.slice };
  check(now.ok.join() === 'The evaluation slice is set.', `after the slice: ${JSON.stringify(now.ok)} ${JSON.stringify(now.err)}`);
  check(now.slice.some((t) => t.startsWith('5% of decisions, set by ') && t.includes(': ' + cfg.hostile)),
        `the slice's state: ${JSON.stringify(now.slice)}`);
  await readable(page, '/install/brain after the slice');
  await shoot(page, 'brain-operator-sliced');

  // The pin lifted with its own button.
  const unpin = await page.$('form.f-bar:has(input[name=do][value=unpin]) button');
  check(unpin, 'the pin has its Unpin button');
  if (unpin) await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), unpin.click()]);
  now = await seen(page);
  notes.unpinned = { ok: now.ok, unpins: now.unpins };
  check(now.ok.join() === 'Unpinned.' && now.unpins.length === 0, `after the unpin: ${JSON.stringify(now)}`);

  // The slice back to its default: a share left empty.
  await post(page, 'input[name=do][value=slice]', async (form) => {
    await (await form.$('input[name=why]')).type('back');
  });
  now = await seen(page);
  check(now.slice.some((t) => t.includes('the default') || t.includes('set by')), `after the default: ${JSON.stringify(now.slice)}`);
  notes.defaulted = now.slice;

  // The releases and updates page of the same install: the engine running,
  // no channel, nothing staged and no swap yet, every link a page.
  const releases = await page.goto(cfg.base + '/operator/releases', { waitUntil: 'load' });
  check(releases && releases.status() === 200, `/operator/releases answered ${releases && releases.status()}`);
  const read = await page.evaluate(() => ({
    h1: document.querySelector('h1') && document.querySelector('h1').textContent,
    empty: [...document.querySelectorAll('p.empty')].map((p) => p.textContent),
    text: document.body.innerText,
  }));
  notes.releases = read.empty;
  check(read.h1 === 'Releases & updates', `/operator/releases is headed ${read.h1}`);
  check(read.text.includes('no channel: releases are staged by hand') && read.empty.includes('Nothing is staged.') &&
        read.empty.includes('No swap yet on this install.'), `/operator/releases reads ${read.text.slice(0, 600)}`);
  await readable(page, '/operator/releases');
  await shoot(page, 'releases-operator');
});
