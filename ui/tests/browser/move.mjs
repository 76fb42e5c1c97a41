// Drives headless Chromium through the move pages of a running daemon for
// the browser test (ui/tests/browser_test.cpp): from the merge queue to the
// red change's move page, its checks tab and log view; the approval panel of
// a change that touches .ci/, approved there; the question an agent asked,
// answered on the work page. Screenshots in light and dark theme. It prints
// one JSON report (with the session cookie, for the test's cross-origin
// post) and exits 1 when a check failed.
import { injected as injectedOf, launch, openPage, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const browser = await launch(cfg);

const shoot = shooter(cfg.shots);
// A log's markup shown as markup, too, would be an injection.
const injected = (page) => injectedOf(page, '.log b, img');
const text = (page) => page.evaluate(() => document.body.textContent);

try {
  const { page, errors } = await openPage(browser, cfg.shots);

  await page.goto(cfg.base + '/login?next=%2Fqueue', { waitUntil: 'load' });
  await page.type('form.form input[name=user]', cfg.user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
  notes.cookie = (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');

  // ---- from the merge queue to the red change ----
  const link = await page.evaluate((branch) => {
    const a = [...document.querySelectorAll('a[href^="/move?"]')]
      .find((x) => new URL(x.href).searchParams.get('from') === branch);
    return a ? a.getAttribute('href') : null;
  }, cfg.red_branch);
  check(link, 'the merge queue page links the red change');
  if (link) await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`a[href="${link}"]`)]);
  else await page.goto(cfg.base + `/move?repo=acme%2Fapp&from=${cfg.red_branch}`, { waitUntil: 'load' });
  check(new URL(page.url()).pathname === '/move', `the red change's page is ${page.url()}`);
  const h1 = await page.evaluate(() => document.querySelector('h1') && document.querySelector('h1').textContent);
  check(h1 === `${cfg.red_branch} → main`, `the move page's title: ${h1}`);
  check((await text(page)).includes('Where this PR stands'), 'the panel says where the PR stands');
  const stands = await page.evaluate(() => [...document.querySelectorAll('.kv tr, table tr')].map((r) => r.textContent));
  notes.stands = stands.slice(0, 12);
  check(stands.some((r) => r.includes('Waiting on') && r.includes('needs a person')), `waiting on: ${stands}`);
  const results = await tableRows(page, `The check results of ${cfg.red_branch} → main`);
  check(results && results.length === 1 && results[0][0].text === 'lint' &&
        results[0][1].chips.some((c) => c.includes('v-red')) && results[0][2].text.includes('your change') &&
        results[0][3].html.includes('#first-error-lint'),
        `check results: ${JSON.stringify(results)}`);
  check((await injected(page)).length === 0, `move page holds injected elements: ${await injected(page)}`);
  await shoot(page, 'move-checks');

  // ---- its log view ----
  const logLink = await page.evaluate(() => {
    const a = [...document.querySelectorAll('a')].find((x) => x.textContent === 'log');
    return a ? a.getAttribute('href') : null;
  });
  check(logLink, 'the checks tab links the log');
  if (logLink) {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`a[href="${logLink}"]`)]);
    const log = await page.evaluate(() => {
      const pre = document.querySelector('pre.log');
      const mark = document.getElementById('first-error-lint');
      return { text: pre && pre.textContent, marked: !!mark, markedLine: mark && mark.nextSibling && mark.nextSibling.textContent };
    });
    notes.log = log;
    check(log.text && log.text.includes('error: bad change'), `the log shows the failing line: ${JSON.stringify(log)}`);
    check(log.text && log.text.includes('<b>boom</b>') && !log.text.includes('\u001b'), 'the log shows its HTML as text, without escape codes');
    check(log.marked && log.markedLine && log.markedLine.startsWith('error: bad change'), 'the first error is marked');
    const repro = await page.evaluate(() => { const p = document.querySelector('.repro'); return p && p.textContent; });
    notes.repro = repro;
    check(repro && repro.startsWith('Run it again: '), `the log view names the command that reproduces it: ${repro}`);
    check((await injected(page)).length === 0, `log view holds injected elements: ${await injected(page)}`);
    await shoot(page, 'move-logs');
  }
  for (const tab of ['history', 'cost']) {
    await page.goto(cfg.base + `/move?repo=acme%2Fapp&from=${cfg.red_branch}&tab=${tab}`, { waitUntil: 'load' });
    check(!(await text(page)).includes('not in this build.'), `the ${tab} tab is built`);
    await shoot(page, `move-${tab}`);
  }

  // ---- the approval panel of the .ci/ change ----
  await page.goto(cfg.base + `/move?repo=acme%2Fapp&from=${cfg.ci_branch}`, { waitUntil: 'load' });
  const panel = await page.evaluate(() => { const s = document.getElementById('approval'); return s && s.textContent; });
  check(panel && panel.includes('Waiting on approval by'), `the approval panel: ${panel}`);
  // The patch of the guarded file, from the install's own diff of the change.
  const diff = await page.evaluate(() => [...document.querySelectorAll('#approval details.diff-file')]
    .map((d) => ({ path: d.querySelector('summary code').textContent, adds: d.querySelectorAll('.d-add').length })));
  check(diff.length === 1 && diff[0].path === '.ci/default.yaml' && diff[0].adds >= 1,
        `the approval's patch: ${JSON.stringify(diff)}`);
  await shoot(page, 'move-approval');
  // An agent's session is never shown what it would be refused.
  if (cfg.agent_token) {
    const context = await browser.createBrowserContext();
    const agent = await context.newPage();
    await agent.goto(cfg.base + '/login', { waitUntil: 'load' });
    await agent.$eval('details.auth-alt', (d) => { d.open = true; });
    await agent.type('input[name=token]', cfg.agent_token);
    await Promise.all([agent.waitForNavigation({ waitUntil: 'load' }),
                       agent.$eval('input[name=token]', (i) => i.form.requestSubmit())]);
    await agent.goto(cfg.base + `/move?repo=acme%2Fapp&from=${cfg.ci_branch}`, { waitUntil: 'load' });
    const offered = await agent.evaluate(() => [...document.querySelectorAll('#approval button, #approval form')]
      .map((b) => b.outerHTML.slice(0, 60)));
    const said = await agent.evaluate(() => { const s = document.getElementById('approval'); return s && s.textContent; });
    check(offered.length === 0 && said && said.includes("an agent's token never approves"),
          `an agent's session is offered: ${offered} (${said})`);
    await context.close();
  }
  if (panel) {
    const [answer] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.approve button')]);
    // The post was answered with a redirect: the page is read with a GET,
    // and a reload reads it again without posting.
    const chain = answer.request().redirectChain().map((r) => `${r.method()} ${r.response() && r.response().status()}`);
    check(answer.request().method() === 'GET' && chain.length === 1 && chain[0] === 'POST 303',
          `the approval's answer: ${answer.request().method()} after ${chain}`);
    check(new URL(page.url()).searchParams.get('done') === 'approve', `the page after the approval: ${page.url()}`);
    const notice = await page.evaluate(() => { const n = document.querySelector('.note'); return n && n.textContent; });
    check(notice === 'Approved this head. It merges once its checks allow.', `the approval's notice: ${notice}`);
    const again = await page.reload({ waitUntil: 'load' });
    check(again.request().method() === 'GET' && again.request().redirectChain().length === 0,
          `a reload posts again: ${again.request().method()}`);
    await shoot(page, 'move-approved');
  }
  // The red change's actions: what a maintainer may do, each with its scope.
  await page.goto(cfg.base + `/move?repo=acme%2Fapp&from=${cfg.red_branch}`, { waitUntil: 'load' });
  const actions = await page.evaluate(() => [...document.querySelectorAll('#actions form')].map((f) => f.textContent));
  notes.actions = actions;
  check(actions.length >= 1 && actions.every((a) => a.includes('needs the ') && a.includes(' scope')) &&
        actions.some((a) => a.startsWith('Put it first')), `the red change's actions: ${actions}`);
  if (actions.some((a) => a.startsWith('Put it first'))) {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#actions button[value=first]')]);
    const put = await page.evaluate(() => { const n = document.querySelector('#actions .note'); return n && n.textContent; });
    check(put && put.startsWith('Put first'), `putting it first: ${put} at ${page.url()}`);
    await shoot(page, 'move-actions');
  }

  // ---- the work page and the question ----
  await page.goto(cfg.base + '/work?show=all', { waitUntil: 'load' });
  const work = await tableRows(page, 'Reds and conflicts, and who has each');
  notes.work = work && work.map((r) => r.map((c) => c.text));
  check(work && work.some((r) => r[0].text.includes(cfg.red_branch)), `the work page lists the red: ${JSON.stringify(notes.work)}`);
  check((await injected(page)).length === 0, `work page holds injected elements: ${await injected(page)}`);
  await shoot(page, 'work');
  await page.goto(cfg.base + '/work?tab=questions', { waitUntil: 'load' });
  if (cfg.asked) {
    // The agent's card among the others (the program asks about guarded paths too).
    const cards = await page.evaluate(() => [...document.querySelectorAll('.q')].map((q) => q.textContent));
    check(cards.some((c) => c.includes('Fixing <lint>')), `the question's card: ${JSON.stringify(cards)}`);
    await shoot(page, 'questions');
    const option = await page.$('.q form button[value="keep the file"]');
    check(option, 'the card offers the option');
    if (option) {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), option.click()]);
      const ok = await page.evaluate(() => { const p = document.querySelector('p.ok'); return p && p.textContent; });
      check(ok && ok.endsWith('is ruled: keep the file'), `the ruling's notice: ${ok}`);
      await shoot(page, 'questions-ruled');
    }
  } else {
    failures.push('the agent could not ask its question');
  }
  // ---- the flow page: the approved change, once landed, among the numbers ----
  if (cfg.ci_branch) {
    await page.waitForFunction(async (branch) => {
      const moves = await (await fetch('/api/moves', { credentials: 'same-origin' })).json();
      const m = moves.find((x) => x.from === branch);
      return !m || m.state === 'landed';
    }, { timeout: 120000, polling: 500 }, cfg.ci_branch);
    await page.goto(cfg.base + '/flow', { waitUntil: 'load' });
    const numbers = await tableRows(page, 'The four numbers over the last day');
    notes.flow = numbers && numbers.map((r) => r.map((c) => c.text));
    const merged = numbers && numbers.find((r) => r[0].text === 'Check results to merged');
    check(merged && Number(merged[4].text) >= 1, `the flow page counts the landed change: ${JSON.stringify(notes.flow)}`);
    const pushed = numbers && numbers.find((r) => r[0].text === 'Push to check results');
    check(pushed && Number(pushed[4].text) >= 1, `the flow page counts the check results: ${JSON.stringify(notes.flow)}`);
  }
  // The other pages: each drawn, none fails, nothing injected.
  for (const p of ['/flow', '/unshipped', '/machines', '/backends', '/releases', '/settings', '/me', '/me/tokens',
                   '/cost', '/waste', '/spend', '/analysis', '/autofix', '/workflows', '/jobs', '/brain', '/glossary',
                   '/settings/setup', '/workflows?repo=acme%2Fapp&from=main']) {
    const answer = await page.goto(cfg.base + p, { waitUntil: 'load' });
    notes[p] = answer.status();
    check(answer.status() === 200, `${p} answers ${answer.status()}`);
    check(!(await page.evaluate(() => !!document.querySelector('.err'))), `${p} shows an error`);
    check((await injected(page)).length === 0, `${p} holds injected elements: ${await injected(page)}`);
    await shoot(page, p.slice(1).replace('/', '-').replace(/[?&=%].*$/, '-file'));
  }
  check(errors.length === 0, `page errors: ${errors}`);
} catch (e) {
  failures.push('the script failed: ' + (e && e.stack || e));
} finally {
  await browser.close();
}
done();
