// Drives headless Chromium through the hub's signed-in pages of a running
// daemon that serves the hub role, for the browser test
// (ui/tests/browser_test.cpp), which linked a real daemon to the org and
// wrote a second daemon's report whose texts are hostile. A person signs in
// with a name and password and lands on Fleet, which lists both daemons and
// the alarm; Orgs lists the org; Members lists its members and invites one,
// showing the token once. A form posted from another site is refused and
// changes nothing; no text of an answer becomes markup. Prints one JSON
// report and exits 1 when a check failed.
import { drive, injected, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;
const shoot = shooter(cfg.shots);

const text = (page) => page.evaluate(() => document.querySelector('main').innerText);
const path = (page) => new URL(page.url()).pathname;
const submit = (page, selector) =>
  Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);

await drive(cfg, report, async (page) => {
  // Signed out, a page sends the browser to the sign-in page, and back.
  await page.goto(`${cfg.base}/app/members`, { waitUntil: 'load' });
  check(path(page) === '/app/signin', `signed out, /app/members led to ${page.url()}`);
  await page.type('form[action="/app/signin"] input[name=user]', cfg.user);
  await page.type('form[action="/app/signin"] input[name=password]', cfg.password);
  await submit(page, 'form[action="/app/signin"] button');
  check(path(page) === '/app/members', `after signing in: ${page.url()}`);

  // Fleet: both daemons (the one that reported connected), the alarm.
  await page.goto(`${cfg.base}/app/`, { waitUntil: 'load' });
  const fleet = await tableRows(page, 'Linked daemons');
  notes.fleet = fleet && fleet.map((r) => r.map((c) => c.text));
  check(fleet && fleet.length === 2, `the fleet: ${JSON.stringify(notes.fleet)}`);
  const ci = fleet && fleet.find((r) => r[0].text.startsWith('ci'));
  check(ci && ci[0].html.includes('href="/app/d/ci/"'), `the linked daemon's row: ${JSON.stringify(ci)}`);
  const cd = fleet && fleet.find((r) => r[0].text.startsWith('cd'));
  check(cd && cd[1].chips.some((c) => c.endsWith(':connected')) && cd[0].text.includes(cfg.hostile_engine),
        `the reporting daemon's row: ${JSON.stringify(cd)}`);
  const fleetText = await text(page);
  check(fleetText.includes(`2 daemons linked to ${cfg.org}`), `the fleet's lead: ${fleetText.slice(0, 200)}`);
  check(fleetText.includes(cfg.hostile), `the hostile alarm detail is shown as text: ${fleetText}`);
  check(await page.$('form[action="/app/"] input[name=hash]') !== null, 'no form to link a daemon');
  const fleetInjected = await injected(page, 'img, u');
  check(fleetInjected.length === 0, `fleet: markup from answers: ${JSON.stringify(fleetInjected)}`);
  await shoot(page, 'hub-fleet-live');

  // Orgs: the org with the person's role.
  await page.goto(`${cfg.base}/app/orgs`, { waitUntil: 'load' });
  const orgs = await tableRows(page, 'Your orgs');
  notes.orgs = orgs && orgs.map((r) => r.map((c) => c.text));
  check(orgs && orgs.length === 1 && orgs[0][0].text === cfg.org && orgs[0][1].text === 'owner',
        `the orgs: ${JSON.stringify(notes.orgs)}`);
  check(orgs && orgs[0][0].html.includes(`href="/app/?org=${cfg.org}"`), `the org's link: ${JSON.stringify(orgs)}`);
  await shoot(page, 'hub-orgs');

  // Members: the hostile member's name is text; an invite shows its token once.
  await page.goto(`${cfg.base}/app/members`, { waitUntil: 'load' });
  const members = await tableRows(page, "The org's members");
  notes.members = members && members.map((r) => r.slice(0, 2).map((c) => c.text));
  check(members && members.some((r) => r[0].text === cfg.user && r[1].text === 'owner') &&
        members.some((r) => r[0].text === cfg.hostile_member), `the members: ${JSON.stringify(notes.members)}`);
  const membersInjected = await injected(page, 'img, u');
  check(membersInjected.length === 0, `members: markup from answers: ${JSON.stringify(membersInjected)}`);
  await page.type('form input[name=who]', '<u>eve</u>');
  await submit(page, 'button[name=do][value=invite]');
  const invited = await text(page);
  check(invited.includes('Invited <u>eve</u>.') && /hih_\S+/.test(invited), `after the invite: ${invited.slice(0, 400)}`);
  check((await injected(page, 'img, u')).length === 0, 'the invite echoed markup');
  await shoot(page, 'hub-members');
  await page.goto(`${cfg.base}/app/members`, { waitUntil: 'load' });
  check(!/hih_/.test(await text(page)), 'the invite token is shown again on a later visit');

  // A form of another site posting to the hub, with the person's cookies.
  await page.setContent(`<form method=post action="${cfg.base}/app/orgs"><input name=do value=create>` +
                        `<input name=org value=evil-org></form>`);
  const [answer] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                                      page.evaluate(() => document.forms[0].submit())]);
  check(answer && answer.status() === 403, `a cross-site post answered ${answer && answer.status()}`);
  await page.goto(`${cfg.base}/app/orgs`, { waitUntil: 'load' });
  const after = await tableRows(page, 'Your orgs');
  check(after && after.length === 1, `a cross-site post made an org: ${JSON.stringify(after && after.map((r) => r[0].text))}`);

  // The person's own form makes one.
  await page.type('form input[name=org]', 'beta-org');
  await submit(page, 'button[name=do][value=create]');
  check((await text(page)).includes('Created beta-org.'), `creating an org: ${(await text(page)).slice(0, 300)}`);
});
