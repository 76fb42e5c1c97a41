// Drives headless Chromium through the move panel "Where this PR stands" of
// a running daemon for the browser test (ui/tests/browser_test.cpp): a change
// waiting on its own check, one first in the merge queue and one behind it,
// a landed one and a red one, each with its Waiting on, Merge, Then, results
// and Live rows and its History tab; then the rate form posted to /rate by a
// person (asked for a note, and thanked) and by a read-only session (not
// recorded). Screenshots in light and dark theme. It prints one JSON report
// (with the session cookie, for the test's cross-origin post) and exits 1
// when a check failed.
import { injected, launch, openPage, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const browser = await launch(cfg);
const shoot = shooter(cfg.shots);

// The panel's rows: label -> {text, html}.
const panelRows = (page) => page.evaluate(() => {
  const h = [...document.querySelectorAll('.panel-h h2')].find((x) => x.textContent === 'Where this PR stands');
  const table = h && h.parentElement.nextElementSibling && h.parentElement.nextElementSibling.querySelector('table');
  if (!table) return null;
  const out = {};
  for (const tr of table.tBodies[0].rows) out[tr.cells[0].textContent] = { text: tr.cells[1].textContent, html: tr.cells[1].innerHTML };
  return out;
});

const signIn = async (page, user, password) => {
  await page.goto(cfg.base + '/login', { waitUntil: 'load' });
  await page.type('form.form input[name=user]', user);
  await page.type('form.form input[name=password]', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
};

const moveUrl = (branch, tab) =>
  cfg.base + `/move?repo=acme%2Fapp&from=${encodeURIComponent(branch)}` + (tab ? `&tab=${tab}` : '');

// What each change's panel must say, by its state.
const expectations = [
  { name: 'waiting on its check', branch: cfg.judging, rows: {
    'Waiting on': (t) => t.startsWith('its checks'),
    'Merge': (t) => t === 'after its checks pass: they are running now.',
    'Checks on this PR': (t) => t.includes('running'),
    'Check results': (t) => t.length > 0,
  }, history: (rows) => rows.some((r) => r[1].text.includes('a new head')) },
  { name: 'first in the train', branch: cfg.front, place: 0, rows: {
    'Merge queue': (t) => t.startsWith('1st of ') && t.endsWith('no PR ahead of it'),
    'Batch results': (t) => t.length > 0,
    'Waiting on': (t) => t.startsWith('batch '),
    'Merge': (t) => t.includes('on top of main'),
  }, absent: ['Ahead of it', 'Then'] },
  { name: 'queued behind another', branch: cfg.behind, place: 1, rows: {
    'Merge queue': (t) => /^(2nd|3rd|4th) of \d into main · \d PRs? ahead of it$/.test(t),
    'Ahead of it': (t, h) => h.includes('class="car front"'),
    'Waiting on': (t) => t.startsWith('batch ') || t.includes('ahead of it failing'),
  } },
  { name: 'landed', branch: cfg.landed, rows: {
    'Waiting on': (t) => t === 'nothing: it merged.',
    'Merge': (t) => t.startsWith('merged into main'),
    'Merged': (t) => t.startsWith('merged '),
    'Live': (t) => t.length > 0,
  }, absent: ['Then', 'Merge queue'], history: (rows) => rows.some((r) => r[1].text.includes('merged into main')) },
  { name: 'red', branch: cfg.red, rows: {
    'Waiting on': (t) => t.startsWith('needs a person: a fix: ') && t.includes('lint') && t.includes(cfg.hostile_check),
    'Merge': (t) => t === 'not until its checks pass.',
    'Then': (t) => t.startsWith('A new push'),
    'Checks on this PR': (t) => t.startsWith('✗ failed on ') && t.includes(cfg.hostile_check),
    'Merged': (t) => t === 'no time yet: it needs a fix first',
  }, history: (rows) => rows.some((r) => r[1].text.includes('its checks failed on ') && r[1].text.includes(cfg.hostile_check)),
  checks: true },
];

// The PRs in the train by place, as the API tells it now (read with the
// page's session).
const trainNow = (page) => page.evaluate(async () => {
  const moves = await (await fetch('/api/moves', { credentials: 'same-origin' })).json();
  return moves.filter((m) => m.wait && m.wait.on === 'train' && Number.isInteger(m.wait.position))
    .sort((a, b) => a.wait.position - b.wait.position).map((m) => m.from);
});

try {
  const { page, errors } = await openPage(browser, cfg.shots);
  await signIn(page, cfg.user, cfg.password);
  notes.cookie = (await page.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
  notes.panels = {};

  for (const e of expectations) {
    // A change of the train is the one at its place when the page is read:
    // the front may land between the test's reading and the page's (a change
    // alone at the head whose own test ran on the tip lands at once), so a
    // reading whose train moved meanwhile is taken again.
    let answer = null;
    let rows = null;
    for (let attempt = 1; attempt <= 5; ++attempt) {
      const before = e.place === undefined ? null : await trainNow(page);
      if (before && before[e.place]) e.branch = before[e.place];
      answer = await page.goto(moveUrl(e.branch), { waitUntil: 'load' });
      rows = await panelRows(page);
      if (!before || JSON.stringify(await trainNow(page)) === JSON.stringify(before)) break;
    }
    check(answer.status() === 200, `${e.name}: the page answers ${answer.status()}`);
    notes.panels[e.name] = rows && Object.fromEntries(Object.entries(rows).map(([k, v]) => [k, v.text]));
    check(rows, `${e.name}: no panel`);
    if (!rows) continue;
    // Every panel has these, in this order.
    const labels = Object.keys(rows);
    const order = ['Checks on this PR', 'Merge', 'Waiting on'];
    check(order.every((l, i) => labels[i] === l), `${e.name}: the rows begin ${labels.slice(0, 3)}`);
    check(labels.includes('Merged') && (labels.includes('Check results') || labels.includes('Batch results')),
          `${e.name}: the results rows: ${labels}`);
    for (const [label, ok] of Object.entries(e.rows))
      check(rows[label] && ok(rows[label].text, rows[label].html),
            `${e.name}: ${label} reads ${rows[label] ? JSON.stringify(rows[label].text) : 'nothing'}`);
    for (const label of e.absent || []) check(!rows[label], `${e.name}: a ${label} row: ${rows[label] && rows[label].text}`);
    check((await injected(page)).length === 0, `${e.name}: injected elements ${await injected(page)}`);
    await shoot(page, `panel-${e.name.replaceAll(' ', '-')}`);
    if (e.checks) {
      // The hostile check's name is a row of the check results, as text.
      const results = await tableRows(page, `The check results of ${e.branch} → main`);
      notes.red_checks = results && results.map((r) => r.map((c) => c.text));
      check(results && results.some((r) => r[0].text === cfg.hostile_check), `the red change's checks: ${JSON.stringify(notes.red_checks)}`);
      await page.goto(moveUrl(e.branch, 'logs'), { waitUntil: 'load' });
      check((await injected(page)).length === 0, `${e.name} logs: injected elements ${await injected(page)}`);
      await shoot(page, `logs-${e.name.replaceAll(' ', '-')}`);
    }
    if (e.history) {
      await page.goto(moveUrl(e.branch, 'history'), { waitUntil: 'load' });
      const rows = await tableRows(page, "This PR's history, oldest first");
      notes[`history ${e.name}`] = rows && rows.map((r) => r.map((c) => c.text));
      check(rows && e.history(rows), `${e.name}: its history ${JSON.stringify(notes[`history ${e.name}`])}`);
      check(rows && rows.every((r) => !r[2].html || r[2].html.includes('&amp;head=')), `${e.name}: history head links`);
      await shoot(page, `history-${e.name.replaceAll(' ', '-')}`);
    }
  }
  // The hostile PR's title and branch name are text on their pages.
  for (const branch of [cfg.hostile_branch, cfg.hostile_title_branch]) {
    await page.goto(moveUrl(branch), { waitUntil: 'load' });
    check((await injected(page)).length === 0, `${branch}: injected elements ${await injected(page)}`);
    await page.goto(moveUrl(branch, 'history'), { waitUntil: 'load' });
    check((await injected(page)).length === 0, `${branch} history: injected elements ${await injected(page)}`);
  }
  const titled = await page.goto(moveUrl(cfg.behind), { waitUntil: 'load' }) &&
    await page.evaluate((t) => document.body.innerHTML.includes(t.replaceAll('<', '&lt;').replaceAll('>', '&gt;')) ||
                              [...document.querySelectorAll('[title]')].some((e) => e.title === t), cfg.hostile_title);
  notes.hostile_title_shown = titled;

  // ---- the rate form, as the move page builds it, posted to /rate ----
  const back = `/move?repo=acme%2Fapp&from=${cfg.red}`;
  const rate = async (p, fields) => {
    await p.goto(cfg.base + '/rate', { waitUntil: 'load' });
    await p.evaluate((fields) => {
      const f = document.createElement('form');
      f.id = 'hx-rate';
      f.method = 'post';
      f.action = '/rate';
      for (const [k, v] of Object.entries(fields)) {
        const i = document.createElement('input');
        i.type = 'hidden'; i.name = k; i.value = v;
        f.appendChild(i);
      }
      document.body.appendChild(f);
    }, fields);
    await Promise.all([p.waitForNavigation({ waitUntil: 'load' }), p.$eval('#hx-rate', (f) => f.submit())]);
    return p.evaluate(() => document.querySelector('main, body').textContent);
  };
  const asGet = await page.goto(cfg.base + '/rate', { waitUntil: 'load' });
  check(asGet.status() === 200 && (await page.evaluate(() => document.body.textContent)).includes('There is nothing to rate here.'),
        'a GET of /rate rates nothing');
  const down = await rate(page, { kind: 'placement', id: 'acme/app:lint', back, thumb: 'down' });
  check(down.includes('What went wrong?'), `a thumbs-down asks for a note: ${down.slice(0, 300)}`);
  await shoot(page, 'rate-note');
  const note = await page.$('form.rate-note textarea[name=note]');
  if (note) {
    await note.type('placed on a <b>slow</b> machine');
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.rate-note button.btn')]);
    const thanked = await page.evaluate(() => document.body.textContent);
    check(thanked.includes('Noted.') && !thanked.includes('What went wrong?'), `the note is taken: ${thanked.slice(0, 300)}`);
    const backLink = await page.evaluate(() => {
      const a = [...document.querySelectorAll('a')].find((x) => x.textContent === 'Back to where you were');
      return a && a.getAttribute('href');
    });
    check(backLink === back, `the way back: ${backLink}`);
    if (backLink) {
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href="' + backLink + '"]')]);
      check(new URL(page.url()).searchParams.get('from') === cfg.red, `back at ${page.url()}`);
    }
    await shoot(page, 'rate-thanks');
  }
  // A way back to another site is not followed.
  await rate(page, { kind: 'job', id: 'acme/app:lint', back: '//elsewhere.example/x', thumb: 'up' });
  const offsite = await page.evaluate(() => [...document.querySelectorAll('a')].find((x) => x.textContent === 'Back to where you were')?.getAttribute('href'));
  check(offsite === '/moves', `an unsafe way back: ${offsite}`);

  // A read-only session may not rate: the page says so, nothing breaks.
  if (cfg.reader_token) {
    const context = await browser.createBrowserContext();
    const reader = await context.newPage();
    await reader.goto(cfg.base + '/login', { waitUntil: 'load' });
    await reader.$eval('details.auth-alt', (d) => { d.open = true; });
    await reader.type('input[name=token]', cfg.reader_token);
    await Promise.all([reader.waitForNavigation({ waitUntil: 'load' }),
                       reader.$eval('input[name=token]', (i) => i.form.requestSubmit())]);
    const said = await rate(reader, { kind: 'placement', id: 'acme/app:lint', back, thumb: 'up' });
    check(said.includes('That could not be recorded just now.'), `a reader's rating: ${said.slice(0, 300)}`);
    await context.close();
  }
  check(errors.length === 0, `page errors: ${errors}`);
} catch (e) {
  failures.push('the script failed: ' + (e && e.stack || e));
} finally {
  await browser.close();
}
done();
