// The changes, backends and brain pages of a running daemon in headless
// Chromium for the browser test (ui/tests/browser_test.cpp): the changes
// page lists every change the `moves` answer holds, a hostile title and a
// hostile check name as text, its group links and filter form narrow the
// list; the backends page offers the install's compute without its
// machine's name; the brain page shows its five decision types. Every link
// of each page's body resolves, and no text is below its contrast in either
// theme. Screenshots in light and dark theme. The live stream is refused,
// so a page stays as drawn while it is read and shot (pages.mjs follows the
// live pages). It prints one JSON report and exits 1 when a check failed.
import { injected, launch, lowContrast, inBothThemes, openPage, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const browser = await launch(cfg);
const shoot = shooter(cfg.shots);
const text = (page) => page.evaluate(() => (document.querySelector('main') || document.body).innerText);
const caption = 'Open PRs and what each waits on';

// Each link of the page's main part, fetched with the session (a project
// link is redirected to its project's path): those that did not end in 200.
const deadLinks = (page) => page.evaluate(async () => {
  const hrefs = [...new Set([...document.querySelectorAll('main a[href^="/"]')].map((a) => a.getAttribute('href')))];
  const dead = [];
  for (const h of hrefs) {
    const r = await fetch(h);
    if (r.status !== 200) dead.push(`${h} ${r.status}`);
  }
  return dead;
});

// Elements the hostile check name would make if it were written unescaped.
const boldLint = (page) => page.evaluate(() => [...document.querySelectorAll('b')].filter((b) => b.textContent.startsWith('lint')).length);

// The page's links, its injected elements and its contrast in both themes;
// then its screenshots.
const sound = async (page, name) => {
  const dead = await deadLinks(page);
  check(dead.length === 0, `dead links on ${name}: ${dead}`);
  const bad = await injected(page);
  check(bad.length === 0, `${name} holds injected elements: ${bad}`);
  const low = await inBothThemes(page, () => lowContrast(page));
  check(low.light.length === 0 && low.dark.length === 0, `${name}'s contrast: ${JSON.stringify(low)}`);
  await shoot(page, name);
};

try {
  const { page, errors } = await openPage(browser, cfg.shots);
  await page.setRequestInterception(true);
  page.on('request', (r) => (new URL(r.url()).pathname.endsWith('/live') ? r.abort() : r.continue()));
  await page.goto(cfg.base + '/login?next=%2Fchanges', { waitUntil: 'load' });
  await page.type('form.form input[name=user]', cfg.user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
  check(new URL(page.url()).pathname === '/changes', `signed in to ${page.url()}`);

  // ---- every open PR, the hostile texts as text ----
  const rows = await tableRows(page, caption);
  notes.rows = rows && rows.map((r) => r.map((c) => c.text));
  check(rows && rows.length === cfg.open, `${rows && rows.length} rows for ${cfg.open} changes in the moves answer`);
  const red = rows && rows.find((r) => r[0].text.includes(cfg.hostile_title));
  check(red && red[1].text.includes('red'), `the red PR, by its hostile title: ${JSON.stringify(notes.rows)}`);
  check(red && red[2].text.includes(cfg.hostile_check), `its failing check, by name: ${red && red[2].text}`);
  const testing = rows && rows.find((r) => r[0].text.includes(cfg.find));
  check(testing && testing[2].text.startsWith(`Testing now: ${cfg.hostile_check}`), `the testing PR: ${testing && testing[2].text}`);
  check(await boldLint(page) === 0, 'the check name made an element');
  check(rows && rows.some((r) => r[0].text.includes(`#${cfg.red}`)), `the red PR's number ${cfg.red}`);
  const all = await text(page);
  check(all.includes(`${cfg.open} open · 1 needs a person`), `the lead: ${all.slice(0, 300)}`);
  await sound(page, 'changes');

  // ---- the group link and the search narrow the list ----
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('main a.car[href*="state=needs"]')]);
  const needs = await tableRows(page, caption);
  check(needs && needs.length === 1 && needs[0][0].text.includes(cfg.hostile_title),
        `needs a person: ${JSON.stringify(needs && needs.map((r) => r[0].text))}`);
  check(await page.evaluate(() => !!document.querySelector('a.car.front[aria-current=page]')), 'the chosen group is marked');
  await page.goto(cfg.base + '/changes', { waitUntil: 'load' });
  await page.type('main form.f-bar input[name=q]', cfg.find);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('main form.f-bar button')]);
  const found = await tableRows(page, caption);
  check(found && found.length === 1 && found[0][0].text.includes(cfg.find),
        `found by ${cfg.find}: ${JSON.stringify(found && found.map((r) => r[0].text))}`);
  check((await deadLinks(page)).length === 0, `dead links on the found list: ${await deadLinks(page)}`);
  await shoot(page, 'changes-found');

  // ---- the backends page: the install's compute, its name kept out ----
  await page.goto(cfg.base + '/backends', { waitUntil: 'load' });
  const offered = await tableRows(page, 'Compute the install offers this tenant, by size class');
  notes.backends = offered && offered.map((r) => r.map((c) => c.text));
  check(offered && offered.length >= 1 && offered[0][0].text.startsWith('Halvorix compute'),
        `the install's compute: ${JSON.stringify(notes.backends)}`);
  const backends = await text(page);
  check(backends.includes('This tenant has no backends of its own.') && backends.includes('Waiting for room') &&
        backends.includes('What is running where'), `the backends page: ${backends.slice(0, 600)}`);
  check(!backends.includes(cfg.install_backend), `the install's backend name is shown: ${backends.slice(0, 600)}`);
  await sound(page, 'backends');

  // ---- the brain page ----
  await page.goto(cfg.base + '/brain', { waitUntil: 'load' });
  const types = await tableRows(page, "Each decision type's champion and why");
  notes.brain = types && types.map((r) => r.map((c) => c.text));
  check(types && types.length === 5 && ['place', 'duration', 'green', 'class', 'value'].every((t, i) => types[i][0].text === t),
        `the decision types: ${JSON.stringify(notes.brain)} ${(await text(page)).slice(0, 400)}`);
  await sound(page, 'brain');
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
} catch (e) {
  failures.push(`the script failed: ${e.stack || e}`);
} finally {
  await browser.close();
}
done();
