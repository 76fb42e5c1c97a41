// The tests page of a running daemon in headless Chromium for the browser
// test (ui/tests/browser_test.cpp): a red change's own failing test (with a
// hostile name) on the tab of tests failed on PRs, the flaky and quarantined
// test on the flaky tab, whose quarantine a Maintainer lifts there. Every
// link of the page's body resolves. Screenshots in light and dark theme. It
// prints one JSON report (with the session cookie, for the test's
// cross-origin post) and exits 1 when a check failed.
import { injected, launch, lowContrast, inBothThemes, openPage, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const browser = await launch(cfg);
const shoot = shooter(cfg.shots);
const text = (page) => page.evaluate(() => document.querySelector('main') ? document.querySelector('main').innerText : document.body.innerText);

// Each link of the page's main part, fetched with the session: those that
// did not answer 200.
const deadLinks = (page) => page.evaluate(async () => {
  const hrefs = [...new Set([...document.querySelectorAll('main a[href^="/"]')].map((a) => a.getAttribute('href')))];
  const dead = [];
  for (const h of hrefs) {
    const r = await fetch(h, { redirect: 'manual' });
    if (r.status !== 200) dead.push(`${h} ${r.status}`);
  }
  return dead;
});

try {
  const { page, errors } = await openPage(browser, cfg.shots);
  await page.goto(cfg.base + '/login?next=%2Ftests', { waitUntil: 'load' });
  await page.type('form.form input[name=user]', cfg.user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
  notes.cookie = (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  check(new URL(page.url()).pathname === '/tests', `signed in to ${page.url()}`);

  // ---- failing on a target now ----
  const now = await text(page);
  notes.now = now.slice(0, 600);
  check(now.includes('Failing on a target now') && now.includes('Quarantined'), `the figures: ${now.slice(0, 400)}`);
  check(now.includes('No target fails a test now'), `no target is red: ${now.slice(0, 400)}`);
  check((await deadLinks(page)).length === 0, `dead links on /tests: ${await deadLinks(page)}`);
  await shoot(page, 'tests-now');

  // ---- failed on PRs ----
  await page.goto(cfg.base + '/tests?tab=prs', { waitUntil: 'load' });
  const prs = await tableRows(page, 'Tests that failed on PRs, the most frequent first');
  notes.prs = prs;
  check(prs && prs.some((r) => r[0].text === cfg.hostile && r[2].text.length > 0), `the PR failures: ${JSON.stringify(prs)}`);
  check((await injected(page, 'table b, img')).length === 0, `the prs tab holds injected elements: ${await injected(page, 'table b, img')}`);
  check((await deadLinks(page)).length === 0, `dead links on the prs tab: ${await deadLinks(page)}`);
  await shoot(page, 'tests-prs');

  // ---- flaky, and lifting the quarantine ----
  await page.goto(cfg.base + '/tests?tab=flaky', { waitUntil: 'load' });
  const caption = 'Flaky tests, how often each passed alone, and their quarantine';
  const flaky = await tableRows(page, caption);
  notes.flaky = flaky;
  const row = flaky && flaky.find((r) => r[0].text === cfg.flaky);
  check(row && row[1].text.includes('quarantined') && row[4].html.includes('value="lift"'), `the flaky row: ${JSON.stringify(flaky)}`);
  check((await deadLinks(page)).length === 0, `dead links on the flaky tab: ${await deadLinks(page)}`);
  const low = await inBothThemes(page, () => lowContrast(page));
  check(low.light.length === 0 && low.dark.length === 0, `the tests page's contrast: ${JSON.stringify(low)}`);
  await shoot(page, 'tests-flaky');
  if (row) {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('main form button[name=do][value=lift]')]);
    const after = await text(page);
    check(after.includes(`${cfg.flaky} is no longer quarantined.`), `the notice: ${after.slice(0, 400)}`);
    const rows = await tableRows(page, caption);
    notes.lifted = rows;
    check(!rows || rows.every((r) => !r[1].text.includes('quarantined')),
          `still quarantined: ${JSON.stringify(rows)}`);
    await shoot(page, 'tests-lifted');
  }
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
} catch (e) {
  failures.push(`the script failed: ${e.stack || e}`);
} finally {
  await browser.close();
}
done();
