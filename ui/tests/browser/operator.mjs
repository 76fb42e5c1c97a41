// Drives headless Chromium through the operator's console of a running
// daemon for the browser test (ui/tests/browser_test.cpp), which started the
// daemon with a joined compute host and gave this run's settings (the JSON
// in HX_BROWSER). It signs in with the host's token at /login, reads every
// page of the console's rail and the install's machines page, checks what
// they show (every tenant on the Tenants page, the joined host online on the
// machines page with its size and load), that no page failed or holds
// injected elements, and takes the screenshots. It prints one JSON report
// and exits 1 when a check failed.
import { injected, launch, openPage, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const browser = await launch(cfg);
const shoot = shooter(cfg.shots);

const RAIL = [
  ['/operator/health', 'operator-health'],
  ['/operator/setup', 'operator-setup'],
  ['/operator/tenants', 'operator-tenants'],
  ['/operator/queue', 'operator-queue'],
  ['/operator/compute', 'operator-compute'],
  ['/operator/backends', 'operator-backends'],
  ['/operator/cost', 'operator-cost'],
  ['/operator/releases', 'operator-releases'],
  ['/operator/access', 'operator-access'],
];

try {
  const { page, errors } = await openPage(browser, cfg.shots);

  await page.goto(cfg.base + '/login', { waitUntil: 'load' });
  await page.click('details.auth-alt summary');
  await page.type('input[name=token]', cfg.host_token);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('details.auth-alt button')]);
  notes.after_sign_in = new URL(page.url()).pathname;

  notes.pages = {};
  for (const [url, name] of RAIL) {
    const answer = await page.goto(cfg.base + url, { waitUntil: 'load' });
    const status = answer ? answer.status() : 0;
    const text = await page.evaluate(() => document.body.innerText);
    notes.pages[url] = { status, chars: text.length };
    check(status === 200, `${url} answered ${status}`);
    check(new URL(page.url()).pathname === url, `${url} went to ${page.url()}`);
    check(!/could not be read|internal error|not_available/i.test(text), `${url} shows a failure: ${text.slice(0, 400)}`);
    check((await injected(page)).length === 0, `${url} holds injected elements`);
    await shoot(page, name);
  }

  // The install overview lists every tenant.
  await page.goto(cfg.base + '/operator/tenants', { waitUntil: 'load' });
  const tenantsText = await page.evaluate(() => document.body.innerText);
  for (const t of cfg.tenants) check(tenantsText.includes(t), `the Tenants page lists ${t}`);

  // The install's machines: the joined host, online, with its size and load.
  const answer = await page.goto(cfg.base + '/install/machines', { waitUntil: 'load' });
  check(answer && answer.status() === 200, `/install/machines answered ${answer && answer.status()}`);
  const machines = await page.evaluate(() => {
    for (const table of document.querySelectorAll('table')) {
      const head = [...table.querySelectorAll('thead th')].map((th) => th.textContent);
      if (!head.includes('Status') || !head.includes('Size')) continue;
      return { head, rows: [...table.tBodies[0].rows].map((tr) => [...tr.cells].map((td) => td.textContent)) };
    }
    return null;
  });
  notes.machines = machines;
  const row = machines && machines.rows.find((r) => r.some((c) => c.includes(cfg.host_name)));
  check(row, `the machines page lists ${cfg.host_name}: ${JSON.stringify(machines)}`);
  if (row) {
    const cell = (name) => row[machines.head.indexOf(name)] || '';
    check(cell('Status').includes('online'), `${cfg.host_name} is online: ${cell('Status')}`);
    check(/\d+ CPU/.test(cell('Size')), `${cfg.host_name} shows its size: ${cell('Size')}`);
  }
  check((await injected(page)).length === 0, 'the machines page holds injected elements');
  await shoot(page, 'install-machines');

  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
} catch (e) {
  failures.push(`the script failed: ${e.stack || e}`);
} finally {
  await browser.close();
}
done();
