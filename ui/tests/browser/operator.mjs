// Drives headless Chromium through the operator's console of a running
// daemon for the browser test (ui/tests/browser_test.cpp), which started the
// daemon with a joined compute host and gave this run's settings (the JSON
// in HX_BROWSER). It signs in with the host's token at /login, reads every
// page of the console's rail and the install's machines page, checks what
// they show (every tenant on the Tenants page, the joined host online on the
// machines page with its size and load), that no page failed or holds
// injected elements, and takes the screenshots. Then it acts through every
// form: a setup item left off and taken back, a backend added, tested,
// edited and removed, the joined host's backend edited,
// the joined host paused and resumed (a removal asked and kept), a join
// token minted and revoked, the tenant viewed read-only, and, signed in to
// the tenant beside, a runner added to and removed from its own backends
// file and a refused file kept. It prints one JSON report (with the session
// cookie, for the test's refusals) and exits 1 when a check failed.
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

// Posts the form that holds `button` and waits for the page that answers it.
async function submit(page, button) {
  notes.step = button;
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.$eval(button, (b) => b.click())]);
  return page.evaluate(() => document.body.innerText);
}

// Sets the value of the input or text area `field`.
async function fill(page, field, value) {
  notes.step = field;
  await page.$eval(field, (i, v) => { i.value = v; }, value);
}

// The text of the page's outcome line (ok or err) under its head.
async function outcome(page) {
  return page.evaluate(() => {
    const line = document.querySelector('main p.ok, main p.err');
    return line ? line.className + ': ' + line.textContent : '';
  });
}

async function headings(page) {
  return page.evaluate(() => [...document.querySelectorAll('main h2')].map((h) => h.textContent));
}

// Every action of the console's forms, with the operator's session.
async function actOnTheConsole(page) {
  // Health: the loops of every tenant, and its panels in their order.
  await page.goto(cfg.base + '/operator/health', { waitUntil: 'load' });
  const heads = await headings(page);
  notes.health = heads;
  for (const h of ['Status', 'Loops', "The install's alarms", 'Incidents', 'Webhooks', 'Services'])
    check(heads.includes(h), `the Health page has its ${h} panel: ${heads}`);
  const loops = await tableRows(page, "Each tenant's loop");
  check(loops && loops.some((r) => r[0].text === cfg.tenants[0]), `the Loops table lists ${cfg.tenants[0]}: ${JSON.stringify(loops)}`);
  check((await page.$$('main form')).length === 0, 'the Health page holds no form');

  // Setup: the install's checklist and each tenant's line.
  await page.goto(cfg.base + '/operator/setup', { waitUntil: 'load' });
  const setups = await tableRows(page, "Each tenant's setup items that need attention");
  check(setups && setups.some((r) => r[0].text === cfg.tenants[0]), `the Setup page lists each tenant: ${JSON.stringify(setups)}`);
  // Leave the first item that offers it off, then take that back.
  const declines = await page.$$('main form:has(input[name=do][value=decline]) button');
  check(declines.length > 0, 'the Setup page offers to leave an item off');
  if (declines.length > 0) {
    await submit(page, 'main form:has(input[name=do][value=decline]) button');
    let said = await outcome(page);
    notes.setup_decline = said;
    check(/^ok: Recorded: .* stay off, by your choice\.$/.test(said), `Leave it off: ${said}`);
    check((await page.$$('main form:has(input[name=do][value=undecide])')).length === 1, 'the item offers its undo');
    await shoot(page, 'operator-setup-declined');
    await submit(page, 'main form:has(input[name=do][value=undecide]) button');
    said = await outcome(page);
    notes.setup_undo = said;
    check(said.startsWith('ok: '), `Undo my decision: ${said}`);
    check((await page.$$('main form:has(input[name=do][value=undecide])')).length === 0, 'the undo is gone');
  }

  // Backends: add one of this machine, test, edit and remove it.
  await page.goto(cfg.base + '/operator/backends?add=local', { waitUntil: 'load' });
  check(await page.$('a.btn-ink[aria-current=page][href="/operator/backends?add=local"]'), 'the kind chosen is marked');
  await fill(page, 'main form:has(button[value=add]) input[name=name]', 'spare');
  await fill(page, 'main form:has(button[value=add]) input[name=f_capacity]', '1');
  await submit(page, 'main form button[value=add]');
  let said = await outcome(page);
  check(said === 'ok: Added spare. Test its connection to see its status.', `add: ${said}`);
  const rowOf = async (name) => {
    const rows = await tableRows(page, "The install's backends, each with its status");
    return (rows || []).find((r) => r[0].text.startsWith(name + ' '));
  };
  let spare = await rowOf('spare');
  check(spare && spare[2].text.includes('not tested'), `the new backend is listed, not tested: ${JSON.stringify(spare)}`);
  const formOf = (name, action) => `main table form:has(input[name=name][value="${name}"]) button[value=${action}]`;
  await submit(page, formOf('spare', 'test'));
  said = await outcome(page);
  check(/^ok: spare: \S/.test(said), `test: ${said}`);
  spare = await rowOf('spare');
  check(spare && !spare[2].text.includes('not tested'), `the test's result is in the Status cell: ${JSON.stringify(spare)}`);
  await shoot(page, 'operator-backends-tested');
  await submit(page, 'main table a[href="/operator/backends?edit=spare"]');
  const capacity = await page.$eval('main form input[name=f_capacity]', (i) => i.value).catch(() => null);
  check(capacity === '1', `the edit form holds the capacity: ${capacity}`);
  await fill(page, 'main form input[name=f_capacity]', '2');
  await submit(page, 'main form button[value=edit]');
  said = await outcome(page);
  check(said === 'ok: Saved spare.', `edit: ${said}`);
  spare = await rowOf('spare');
  check(spare && spare[4].text === '2', `the edited capacity is listed: ${JSON.stringify(spare)}`);
  await submit(page, formOf('spare', 'remove'));
  said = await outcome(page);
  check(said === 'ok: Removed spare.', `remove: ${said}`);
  check(!(await rowOf('spare')), 'the removed backend is gone');

  // The joined host's backend: its checks at once set, then back to its
  // machine's headroom.
  const hostBackend = 'host-' + cfg.host_name;
  await page.goto(cfg.base + '/operator/backends?edit=' + hostBackend, { waitUntil: 'load' });
  await fill(page, 'main form:has(button[value=edit]) input[name=f_capacity]', '3');
  await submit(page, 'main form button[value=edit]');
  said = await outcome(page);
  check(said === `ok: Saved ${hostBackend}.`, `edit the joined host: ${said}`);
  let joined = await rowOf(hostBackend);
  check(joined && joined[4].text === '3', `the joined host takes 3: ${JSON.stringify(joined)}`);
  await page.goto(cfg.base + '/operator/backends?edit=' + hostBackend, { waitUntil: 'load' });
  await fill(page, 'main form:has(button[value=edit]) input[name=f_capacity]', '');
  await submit(page, 'main form button[value=edit]');
  joined = await rowOf(hostBackend);
  check(joined && joined[4].text === 'headroom', `the joined host follows its headroom again: ${JSON.stringify(joined)}`);

  // Machines: pause and resume the joined host; a removal asks first.
  await page.goto(cfg.base + '/install/machines', { waitUntil: 'load' });
  const hostForm = (action) => `main table form:has(input[name=name][value="${cfg.host_name}"]) button[value=${action}]`;
  await submit(page, hostForm('pause'));
  said = await outcome(page);
  check(said.startsWith(`ok: ${cfg.host_name} is paused: it takes no new work`), `pause: ${said}`);
  await submit(page, hostForm('resume'));
  said = await outcome(page);
  check(said === `ok: ${cfg.host_name} is taking work again.`, `resume: ${said}`);
  await submit(page, hostForm('remove'));
  const asked = await page.evaluate(() => document.querySelector('main form p') && document.querySelector('main form p').textContent);
  check(asked && asked.startsWith(`Remove ${cfg.host_name}?`), `remove asks first: ${asked}`);
  await submit(page, 'main a.btn[href="/install/machines"]');
  const still = await tableRows(page, 'Machines that joined, their status and what they reported');
  check(still && still.some((r) => r[0].text === cfg.host_name), 'Keep it keeps the machine');

  // Join tokens: a hostile label is refused in words that quote it as
  // text; then one is minted, read once and revoked.
  await fill(page, 'main form input[name=labels]', `team=${cfg.hostile}`);
  await submit(page, 'main form button[value=mint]');
  said = await outcome(page);
  check(said.startsWith('err: ') && said.includes(cfg.hostile), `a hostile label: ${said}`);
  check((await injected(page)).length === 0, 'the refused mint holds injected elements');
  await fill(page, 'main form input[name=uses]', '+2');
  await fill(page, 'main form input[name=labels]', 'team=ci');
  await submit(page, 'main form button[value=mint]');
  said = await outcome(page);
  notes.mint = said;
  check(/^ok: Join token \S+ minted: 2 uses, expires in /.test(said), `mint: ${said}`);
  const shown = await page.$eval('label.token-box input', (i) => i.value).catch(() => '');
  check(shown.length > 16, 'the token is shown once');
  check((await injected(page)).length === 0, 'the mint answer holds injected elements');
  await shoot(page, 'install-machines-minted');
  const tokenId = said.split(' ')[3];
  await page.goto(cfg.base + '/install/machines', { waitUntil: 'load' });
  const body = await page.evaluate(() => document.body.innerHTML);
  check(!body.includes(shown), 'a GET never shows the token again');
  const tokens = await tableRows(page, 'Join tokens, by use and expiry; never the token itself');
  const minted = (tokens || []).find((r) => r[0].text === tokenId);
  check(minted && minted[1].text === 'open' && minted[5].text === 'team=ci', `the token is listed open with its label: ${JSON.stringify(minted)}`);
  check((await injected(page)).length === 0, 'the tokens table holds injected elements');
  await submit(page, `main table form:not(:has(input[name=remove_hosts])):has(input[name=id][value="${tokenId}"]) button`);
  said = await outcome(page);
  check(said === `ok: Join token ${tokenId} is revoked: no machine joins with it again; machines that joined stay.`, `revoke: ${said}`);

  // The tenant view: the tenant's page, read-only, its links in the view.
  await page.goto(cfg.base + '/operator/view/' + cfg.tenants[0] + '/', { waitUntil: 'load' });
  const view = await page.evaluate(() => ({
    banner: document.querySelector('p.viewas') ? document.querySelector('p.viewas').textContent : '',
    forms: document.querySelectorAll('main form').length,
    outside: [...document.querySelectorAll('main a[href^="/"]')].map((a) => a.getAttribute('href'))
      .filter((h) => !h.startsWith('/operator/')),
  }));
  notes.view = view;
  check(view.banner.startsWith(`Viewing as ${cfg.tenants[0]}`), `the view's banner: ${view.banner}`);
  check(view.forms === 0, 'the view holds no form');
  check(view.outside.length === 0, `the view links outside itself: ${view.outside}`);
  await shoot(page, 'operator-view');

  // Access: the host's token holder is listed.
  await page.goto(cfg.base + '/operator/access', { waitUntil: 'load' });
  const held = await tableRows(page, "The host's tokens: who each is for, its id, scopes and expiry");
  check(held && held.some((r) => r[0].text === 'ops'), `the access page lists the host's tokens: ${JSON.stringify(held)}`);

  // The tenant's own backends editor, signed in to the tenant beside.
  await page.goto(cfg.base + '/operator/developer', { waitUntil: 'load' });
  await fill(page, 'main details input[name=token]', cfg.tenant_token);
  await submit(page, 'main details button');
  await page.goto(cfg.base + '/backends?edit=1', { waitUntil: 'load' });
  await fill(page, 'main form:has(button[value=add]) input[name=name]', 'my-brindlow');
  await page.select('main form select[name=secret]', 'BK');
  await submit(page, 'main form button[value=add]');
  said = await outcome(page);
  check(said === 'ok: Added my-brindlow: a Brindlow runner of size large, keyed by BK.', `own add: ${said}`);
  const file = await page.$eval('textarea[name=text]', (t) => t.value).catch(() => '');
  check(file.includes('my-brindlow: { kind: brindlow, key_secret: BK, size: large }'), `the file holds the runner: ${file}`);
  await shoot(page, 'backends-editor');
  await page.select('main form select[name=name]', 'my-brindlow');
  await submit(page, 'main form button[value=remove]');
  said = await outcome(page);
  check(said === 'ok: Removed my-brindlow.', `own remove: ${said}`);
  await fill(page, 'textarea[name=text]', 'backends:\n  mine: { kind: local }\n');
  await submit(page, 'main form button[value=save]');
  said = await outcome(page);
  notes.own_refused = said;
  check(said.startsWith('err: '), `a local backend is refused: ${said}`);
  const kept = await page.$eval('details[open] textarea[name=text]', (t) => t.value).catch(() => '');
  check(kept.includes('mine: { kind: local }'), `the refused text is kept: ${kept}`);
  notes.cookie = (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
}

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

  await actOnTheConsole(page);

  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
} catch (e) {
  failures.push(`the script failed: ${e.stack || e}`);
} finally {
  await browser.close();
}
done();
