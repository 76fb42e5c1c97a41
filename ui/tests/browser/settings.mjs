// The settings pages of a running daemon in headless Chromium for the
// browser test (ui/tests/browser_test.cpp). A maintainer adds a hook on the
// project page, an email channel with a hostile name on the notifications
// page, tests it (the fake mail server takes the notice) and removes it,
// mints a token for a hostile name on the members page and sets a repo's
// daily cap on the budget page; each form's outcome and the changed value
// are read back from the page. A reader is refused the maintainer's pages
// and their posts. Screenshots of every settings page in light and dark
// theme. It prints one JSON report (with the maintainer's session cookie,
// for the test's cross-origin posts) and exits 1 when a check failed.
import { injected, launch, lowContrast, inBothThemes, openPage, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const browser = await launch(cfg);
const shoot = shooter(cfg.shots);
const text = (page) => page.evaluate(() => (document.querySelector('main') || document.body).innerText);
const signIn = async (page, user, next) => {
  await page.goto(cfg.base + '/login?next=' + encodeURIComponent(next), { waitUntil: 'load' });
  await page.type('form.form input[name=user]', user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
};
// Submits the form holding `selector` by its button of `action` and waits
// for the page it answers with.
const submit = async (page, selector, action) => {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                     page.$eval(selector, (el, action) => {
                       const form = el.closest('form');
                       form.requestSubmit(form.querySelector(`button[name=do][value=${action}]`));
                     }, action)]);
};
const outcome = (page) => page.evaluate(() => {
  const p = document.querySelector('main p.ok, main p.err');
  return p ? `${p.className}: ${p.textContent}` : '';
});
const themes = async (page, name) => {
  const low = await inBothThemes(page, () => lowContrast(page));
  check(low.light.length === 0 && low.dark.length === 0, `${name}'s contrast: ${JSON.stringify(low)}`);
  const bad = await injected(page, 'main b img, main img');
  check(bad.length === 0, `${name} holds injected elements: ${bad}`);
  await shoot(page, name);
};

try {
  const { page, errors } = await openPage(browser, cfg.shots);
  await signIn(page, cfg.user, '/settings');
  notes.cookie = (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  check(new URL(page.url()).pathname === '/settings', `signed in to ${page.url()}`);

  // ---- the project page: a hook ----
  check((await text(page)).includes('A hook sends the events you pick to a channel.'), 'the hooks section is shown');
  await themes(page, 'settings-project');
  await page.type('input[name=hook]', cfg.hook);
  await page.type('input[name=url]', cfg.hook_url);
  await page.$eval('input[name="ev.panic"]', (box) => { box.checked = true; });
  await submit(page, 'input[name=hook]', 'hook_add');
  notes.hook = await outcome(page);
  check(notes.hook === `ok: Hook ${cfg.hook} added: 1 event to ${cfg.hook_url}.`, `the hook's outcome: ${notes.hook}`);
  const file = await page.evaluate(() => { const f = document.querySelector('main pre.log'); return f && f.textContent; });
  check(file && file.includes(`"${cfg.hook}":`) && file.includes('"panic"'), `the hooks file after: ${file}`);
  await themes(page, 'settings-project-hook');
  await page.type('main input[name=title]', cfg.title);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                     page.$eval('main input[name=title]', (i) => i.form.requestSubmit())]);
  notes.title = await outcome(page);
  check(notes.title === 'ok: Saved the name.', `the name's outcome: ${notes.title}`);
  const named = await page.$eval('main input[name=title]', (i) => i.value);
  check(named === cfg.title, `the name after: ${named}`);

  // ---- the notifications page: an email channel, its test, its removal ----
  await page.goto(cfg.base + '/settings/notifications', { waitUntil: 'load' });
  const first = await text(page);
  check(first.includes("The project's channels") && first.includes('Your own channels'), `the channels tab: ${first.slice(0, 400)}`);
  await themes(page, 'settings-notifications');
  const add = 'main details:has(input[name=kind][value=email])';
  await page.$eval(add, (d) => { d.open = true; });
  await page.type(`${add} input[name=name]`, cfg.channel);
  await page.type(`${add} input[name="f.to"]`, 'team@example.com');
  await page.type(`${add} input[name="f.from"]`, 'ci@example.com');
  await page.type(`${add} input[name="f.host"]`, '127.0.0.1');
  await page.type(`${add} input[name="f.port"]`, String(cfg.smtp_port));
  await submit(page, `${add} input[name=name]`, 'channel_add');
  notes.added = await outcome(page);
  check(notes.added === 'ok: Channel added. Send it a test to be sure it arrives.', `the channel's outcome: ${notes.added}`);
  let rows = await tableRows(page, "The project's channels");
  notes.channels = rows;
  const row = rows && rows.find((r) => r[0].text === cfg.channel);
  check(row && row[1].text === 'Email' && row[3].text.includes('never tested'), `the new channel: ${JSON.stringify(rows)}`);
  if (row) {
    await submit(page, "main table form button[value=channel_test]", 'channel_test');
    notes.tested = await outcome(page);
    check(notes.tested === 'ok: Test sent: it arrived.', `the test's outcome: ${notes.tested}`);
    rows = await tableRows(page, "The project's channels");
    const tested = rows && rows.find((r) => r[0].text === cfg.channel);
    check(tested && tested[3].chips.some((c) => c.endsWith(':arrived')), `the tested channel: ${JSON.stringify(rows)}`);
    await themes(page, 'settings-notifications-tested');
    await submit(page, "main table form button[value=channel_remove]", 'channel_remove');
    notes.removed = await outcome(page);
    check(notes.removed === 'ok: Channel removed; rules that sent to it no longer do.', `the removal: ${notes.removed}`);
    rows = await tableRows(page, "The project's channels");
    const empty = await page.evaluate(() => document.querySelector('main').innerText.includes('No channel yet: add one below'));
    check((!rows || !rows.some((r) => r[0].text === cfg.channel)) && empty, `still listed: ${JSON.stringify(rows)}`);
  }
  for (const tab of ['rules', 'history']) {
    await page.goto(cfg.base + `/settings/notifications?tab=${tab}`, { waitUntil: 'load' });
    const current = await page.evaluate(() => { const a = document.querySelector('main a.car.front'); return a && a.textContent; });
    check(current && current.toLowerCase() === tab, `the ${tab} tab is marked: ${current}`);
    await themes(page, `settings-notifications-${tab}`);
  }

  // ---- the members page: a token for a hostile name ----
  await page.goto(cfg.base + '/settings/members', { waitUntil: 'load' });
  await themes(page, 'settings-members');
  await page.type('main input[name=who]', cfg.member);
  await submit(page, 'main input[name=who]', 'member_add');
  notes.member = await outcome(page);
  check(notes.member === `ok: Token minted for ${cfg.member}.`, `the member's outcome: ${notes.member}`);
  const tokens = await tableRows(page, "Tokens that reach this project: people's, then machines' and the operator's");
  notes.tokens = tokens;
  check(tokens && tokens.some((r) => r[0].text.includes(cfg.member)), `the minted token's row: ${JSON.stringify(tokens)}`);
  await themes(page, 'settings-members-minted');
  const minted = tokens && tokens.find((r) => r[0].text.includes(cfg.member));
  if (minted) {
    const id = minted[4].text;
    await submit(page, `main form input[name=id][value="${id}"]`, 'member_remove');
    notes.revoked = await outcome(page);
    check(notes.revoked === `ok: Token revoked ${id}.`, `the revocation: ${notes.revoked}`);
    const left = await tableRows(page, "Tokens that reach this project: people's, then machines' and the operator's");
    check(left && !left.some((r) => r[0].text.includes(cfg.member)), `the revoked token is listed: ${JSON.stringify(left)}`);
  }
  await page.type('main input[name=hours]', '2');
  await page.$eval('main input[name=hours]', (i) => { i.form.querySelector('input[name=who]').value = 'box-1'; });
  await submit(page, 'main input[name=hours]', 'join_token');
  notes.join = await outcome(page);
  check(notes.join.startsWith('ok: Join token minted for'), `the join token's outcome: ${notes.join}`);

  // ---- the secrets page ----
  await page.goto(cfg.base + '/settings/secrets', { waitUntil: 'load' });
  const secrets = await page.evaluate(() => document.documentElement.outerHTML);
  check(secrets.includes('DEPLOY_KEY') && !secrets.includes('s3cret-value-never-shown'), 'the secrets page shows the name and never the value');
  await themes(page, 'settings-secrets');

  // ---- the budget page: a repo's cap ----
  await page.goto(cfg.base + '/settings/budget', { waitUntil: 'load' });
  await themes(page, 'settings-budget');
  const capForm = 'main form input[name=repo][value="acme/app"]';
  await page.$eval(`${capForm} ~ input[name=dollars]`, (i) => { i.value = '7'; });
  await page.$eval(`${capForm} ~ input[name=minutes]`, (i) => { i.value = '90'; });
  await submit(page, capForm, 'set_budget');
  notes.budget = await outcome(page);
  check(notes.budget.startsWith('ok: '), `the cap's outcome: ${notes.budget}`);
  const capped = await page.evaluate(() => [...document.querySelectorAll('main tr')].map((tr) => tr.innerText)
    .filter((t) => t.includes('acme/app')));
  notes.capped = capped;
  check(capped.some((t) => t.includes('$7') && t.includes('90')), `the repo's cap after: ${JSON.stringify(capped)}`);
  await themes(page, 'settings-budget-set');

  await page.goto(cfg.base + '/settings/setup', { waitUntil: 'load' });
  await themes(page, 'settings-setup');
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);

  // ---- a reader: refused the maintainer's pages and their posts ----
  const context = await browser.createBrowserContext();
  const reader = await context.newPage();
  await reader.setViewport({ width: 1280, height: 900 });
  await signIn(reader, cfg.reader, '/settings/notifications');
  const own = await text(reader);
  check(own.includes('Your own channels') && !own.includes("The project's channels"),
        `the reader's notifications page: ${own.slice(0, 400)}`);
  const ownAdd = 'main details:has(input[name=kind][value=webhook]):has(input[name=personal])';
  await reader.$eval(ownAdd, (d) => { d.open = true; });
  await reader.type(`${ownAdd} input[name=name]`, cfg.own_channel);
  await reader.type(`${ownAdd} input[name="f.url"]`, 'https://127.0.0.1:9/own');
  await submit(reader, `${ownAdd} input[name=name]`, 'channel_add');
  notes.own_added = await outcome(reader);
  check(notes.own_added === 'ok: Channel added. Send it a test to be sure it arrives.', `the reader's channel: ${notes.own_added}`);
  const mine = await tableRows(reader, 'Your own channels');
  notes.own = mine;
  check(mine && mine.some((r) => r[0].text === cfg.own_channel && r[1].text === 'Webhook'), `the reader's own list: ${JSON.stringify(mine)}`);
  check((await injected(reader, 'main b img, main img')).length === 0, 'the reader\'s page holds injected elements');
  await shoot(reader, 'settings-notifications-reader');
  for (const path of ['/settings', '/settings/members', '/settings/budget', '/settings/secrets']) {
    const answer = await reader.goto(cfg.base + path, { waitUntil: 'load' });
    const said = await text(reader);
    check(answer.status() === 403 && said.includes('Settings need a maintainer') && said.includes('a Viewer'),
          `the reader at ${path}: ${answer.status()} ${said.slice(0, 200)}`);
  }
  await shoot(reader, 'settings-refused-reader');
  notes.reader_posts = await reader.evaluate(async (hook) => {
    const out = {};
    const forms = {
      '/settings': { do: 'hook_add', hook: `${hook}-reader`, url: 'https://127.0.0.1:9/r', 'ev.panic': 'on' },
      '/settings/members': { do: 'member_add', who: 'reader-minted' },
      '/settings/budget': { do: 'set_budget', repo: 'acme/app', dollars: '1' },
    };
    for (const [path, fields] of Object.entries(forms)) {
      const r = await fetch(path, { method: 'POST', body: new URLSearchParams(fields), redirect: 'manual' });
      out[path] = r.status;
    }
    return out;
  }, cfg.hook);
  check(Object.values(notes.reader_posts).every((s) => s === 403), `the reader's posts: ${JSON.stringify(notes.reader_posts)}`);
  await context.close();
} catch (e) {
  failures.push(`the script failed: ${e.stack || e}`);
} finally {
  await browser.close();
}
done();
