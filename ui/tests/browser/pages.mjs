// Drives headless Chromium through the pages of a running daemon for the
// browser test (ui/tests/browser_test.cpp), which prepared the daemon, its
// merge queue and this run's settings (the JSON in HX_BROWSER). It signs in
// through the form, reads the rendered pages and checks what they show,
// takes the screenshots, then opens the gate of a check and waits for the
// open page to show it green. Every wait is for a state of the page, bounded
// by a generous limit. It prints one JSON report and exits 1 when a check
// failed.
import fs from 'node:fs';
import path from 'node:path';
import { injected, launch, openPage, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const LIMIT = cfg.limit_ms || 120000;
const browser = await launch(cfg);

// The merge queue as the API tells it now, read with the page's session:
// the PRs in the train by place, and how many changes the moves list holds.
async function queueNow(page) {
  return page.evaluate(async () => {
    const moves = await (await fetch('/api/moves', { credentials: 'same-origin' })).json();
    const placed = moves.filter((m) => m.wait && m.wait.on === 'train' && Number.isInteger(m.wait.position))
      .sort((a, b) => a.wait.position - b.wait.position);
    return { train: placed.map((m) => m.change), total: moves.length };
  });
}

// The page at `url` read with `read` while the queue stands still: the
// train may land a change between a page and the API's answer, so a
// reading whose queue moved meanwhile is taken again (a few times). A
// reading that `ready` refuses (the page caught a passing state) is taken
// again after a short pause, until the limit.
async function settledRead(page, url, read, ready = () => true) {
  const until = Date.now() + LIMIT;
  let moved = 0;
  for (let attempt = 1; ; ++attempt) {
    if (new URL(page.url()).pathname !== url || attempt > 1) await page.goto(cfg.base + url, { waitUntil: 'load' });
    const before = await queueNow(page);
    const seen = await read();
    const after = await queueNow(page);
    const still = JSON.stringify(before) === JSON.stringify(after);
    if (!still) ++moved;
    if ((still || moved >= 5) && (ready(seen) || Date.now() > until)) return { seen, queue: after, attempt };
    if (still) await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// A unit row that is testing: its stage chip says so.
const testingRow = (row) => row[2].chips.some((c) => c.includes('q-testing'));

const shoot = shooter(cfg.shots);

async function waitFor(page, fn, arg, what) {
  try {
    await page.waitForFunction(fn, { timeout: LIMIT, polling: 100 }, arg);
    return true;
  } catch (e) {
    failures.push(`timed out waiting: ${what}`);
    return false;
  }
}

try {
  const { page, errors } = await openPage(browser, cfg.shots);

  // Signed out, a page asks to sign in and comes back after.
  await page.goto(cfg.base + '/queue', { waitUntil: 'load' });
  check(new URL(page.url()).pathname === '/login', `signed out, /queue went to ${page.url()}`);
  await page.type('form.form input[name=user]', cfg.user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
  check(new URL(page.url()).pathname === '/queue', `after signing in the page is ${page.url()}`);

  // ---- the merge queue page ----
  const queueRead = await settledRead(page, '/queue', async () => ({
    units: await tableRows(page, 'The merge queue into main, in the order it merges'),
    health: await tableRows(page, 'Is each merge queue moving'),
  }), ({ units }) => !units || units.every((row) => !testingRow(row) || row[3].html.includes('<code>')));
  const { units, health } = queueRead.seen;
  const train = queueRead.queue.train;
  notes.queue_reads = queueRead.attempt;
  check(train.length >= 2, `the train holds ${train}`);
  check(units && units.length === train.length, `queue units: ${JSON.stringify(units && units.map((r) => r[1].text))}`);
  notes.queue_units = units && units.map((r) => r.map((c) => c.text));
  if (units) {
    units.forEach((row, i) => {
      check(row[0].text === String(i + 1), `unit ${i} has the place ${row[0].text}`);
      check(row[1].text.includes(`#${train[i]}`), `place ${i + 1} is #${train[i]}: ${row[1].text}`);
      // A change whose batch is in flight is testing, with its check named
      // (a batch the train starts anew prepares its commit first: the page
      // is read again until its check runs).
      if (testingRow(row))
        check(row[3].html.includes('<code>lint</code>'), `unit ${i} names its check: ${row[3].html}`);
    });
    check(units.filter(testingRow).length >= 1,
          `a batch is in flight: ${JSON.stringify(units.map((r) => r[2].chips))}`);
  }
  const before = await tableRows(page, 'Testing before joining the merge queue into main');
  check(before && before.length === 1 && before[0][0].text.includes(`#${cfg.slow}`) &&
        before[0][1].chips.some((c) => c.includes('testing on its own')),
        `testing before joining: ${JSON.stringify(before)}`);
  const blocked = await tableRows(page, 'Blocked or failing: PRs into main that a fix or a person must clear');
  check(blocked && blocked.length === 1 && blocked[0][0].text.includes(`#${cfg.red}`) &&
        blocked[0][1].chips.some((c) => c.includes('v-red') && c.includes('failing')) &&
        blocked[0][2].text.includes('Failing lint'),
        `blocked or failing: ${JSON.stringify(blocked)}`);
  check(health && health.length === 1 && health[0][1].text.includes('Moving') &&
        health[0][2].text === String(train.length) && Number(health[0][3].text) >= 1,
        `moving: ${JSON.stringify(health && health[0].map((c) => c.text))}`);
  check((await injected(page)).length === 0, `queue page holds injected elements: ${await injected(page)}`);
  check((await page.evaluate(() => document.body.textContent)).includes(cfg.hostile_title), 'the hostile title shows as text');
  await shoot(page, 'queue');

  // ---- the front page ----
  await page.goto(cfg.base + '/', { waitUntil: 'load' });
  const heads = await tableRows(page, "The head of each target's merge queue");
  check(heads && heads.length === 1 && heads[0][0].text.includes('main'), `queue heads: ${JSON.stringify(heads)}`);
  // The five latest results; newer greens may have pushed the red one out.
  const results = await tableRows(page, 'The latest check results');
  check(results && results.length >= 1 && results.every((r) => !r[0].html.includes(`from=${cfg.red_branch}`) ||
                                                               r[1].chips.some((c) => c.includes('v-red'))),
        `the latest results: ${JSON.stringify(results && results.map((r) => r[0].text + ' ' + r[1].text))}`);
  const needs = await tableRows(page, 'What needs a person, by kind');
  check(needs && needs.some((r) => r[0].text === 'Red' && r[1].text === '1'), `needs: ${JSON.stringify(needs)}`);
  check((await injected(page)).length === 0, `front page holds injected elements: ${await injected(page)}`);
  check((await page.evaluate(() => document.body.textContent)).includes(cfg.hostile_title), 'the hostile title shows as text');
  await shoot(page, 'front');

  // ---- the changes page ----
  const changesRead = await settledRead(page, '/changes', async () => ({
    groups: await page.evaluate(() => [...document.querySelectorAll('.cars a.car')].map((a) => a.textContent)),
    listed: await tableRows(page, 'Open PRs and what each waits on'),
  }));
  const { groups, listed } = changesRead.seen;
  notes.change_groups = groups;
  const expected = { 'Needs a person': 1, 'Testing now': 1, Waiting: changesRead.queue.train.length,
                     All: changesRead.queue.total };
  for (const [label, n] of Object.entries(expected)) check(groups.includes(`${label} ${n}`), `group ${label} ${n}: ${groups}`);
  check(listed && listed.length === changesRead.queue.total, `changes listed: ${listed && listed.length}`);
  check((await page.evaluate(() => document.body.textContent)).includes(cfg.hostile_branch), 'the hostile branch shows as text');
  check((await page.evaluate(() => document.body.textContent)).includes(cfg.hostile_title), 'the hostile author shows as text');
  if (listed) check(listed[0][1].text === 'failed' || listed.some((r) => r[1].text === 'red'), 'the red change is listed');
  check((await injected(page)).length === 0, `changes page holds injected elements: ${await injected(page)}`);
  await shoot(page, 'changes');

  // ---- long names and titles, at the desktop and the phone width ----
  // No table is wider than its box; a long branch name is cut with its
  // whole text in its title; a stacked cell's parts stay beside its label.
  for (const width of [1280, 390]) {
    await page.setViewport({ width, height: 900 });
    for (const p of ['/queue', '/changes', '/']) {
      await page.goto(cfg.base + p, { waitUntil: 'load' });
      const wide = await page.evaluate(() => [...document.querySelectorAll('table')]
        .filter((t) => t.scrollWidth > t.parentElement.clientWidth + 1)
        .map((t) => `${t.caption && t.caption.textContent}: ${t.scrollWidth} in ${t.parentElement.clientWidth}`));
      check(wide.length === 0, `${p} at ${width} px: tables wider than their box: ${wide}`);
      const cut = await page.evaluate((name) => [...document.querySelectorAll('.move .cut')]
        .filter((c) => c.textContent === name).map((c) => c.getAttribute('title') === name &&
                                                        c.getBoundingClientRect().width < c.scrollWidth), cfg.long_branch);
      // The merge queue shows the long branch while its change waits there:
      // the first change to join the queue lands at once, and under load
      // that may be this one. (Asked after the page was read: a change not
      // landed now was not landed when the page was made.)
      const waits = p === '/changes' || (p === '/queue' && await page.evaluate(async (name) => {
        const moves = await (await fetch('/api/moves', { credentials: 'same-origin' })).json();
        return moves.some((m) => m.from === name && m.state !== 'landed');
      }, cfg.long_branch));
      if (waits) check(cut.length >= 1 && cut.every(Boolean), `${p} at ${width} px cuts the long branch: ${cut}`);
      if (width === 390) {
        const parted = await page.evaluate(() => {
          const out = [];
          // Every cell but a row's first is labelled with its column's head; a
          // shown cell shows its label before it and its parts beside it.
          for (const table of document.querySelectorAll('table.stack')) {
            const heads = [...table.querySelectorAll(':scope > thead th')].map((h) => h.textContent);
            for (const tr of table.querySelectorAll(':scope > tbody > tr')) {
              for (const td of [...tr.cells].slice(1)) {
                const label = td.getAttribute('data-k') || heads[td.cellIndex];
                const box = td.getBoundingClientRect();
                if (box.width === 0) continue;
                const shown = getComputedStyle(td, '::before').content;
                if (shown !== JSON.stringify(label)) out.push(`${label}: labelled ${shown}`);
                for (const el of td.children) {
                  const r = el.getBoundingClientRect();
                  if (r.width > 0 && (r.left < box.left + 100 || r.top > box.bottom + 1))
                    out.push(`${label}: ${el.outerHTML.slice(0, 60)}`);
                }
              }
            }
          }
          return out;
        });
        check(parted.length === 0, `${p} at 390 px: parts of a cell away from its label: ${parted.slice(0, 3)}`);
      }
      await shoot(page, `${p === '/' ? 'front' : p.slice(1)}-${width}`);
    }
  }
  await page.setViewport({ width: 1280, height: 900 });
  // Each change is named by its title; the changes page is live.
  await page.goto(cfg.base + '/changes', { waitUntil: 'load' });
  const titles = await page.evaluate(() => [...document.querySelectorAll('.ctitle')].map((t) => t.textContent));
  check(titles.includes(cfg.hostile_title) && titles.includes('the red one'), `the changes' titles: ${titles}`);
  check(await page.evaluate(() => !!document.querySelector('script[src="/assets/live.js"][data-refresh]')),
        'the changes page follows the live stream');
  // A landed change's page shows its landing, and its title names the page.
  const landed = await page.evaluate(async () => {
    const moves = await (await fetch('/api/moves', { credentials: 'same-origin' })).json();
    return moves.filter((m) => m.state === 'landed').map((m) => ({ from: m.from, change: m.change, title: m.title }));
  });
  check(landed.length >= 1, `a change landed: ${JSON.stringify(landed)}`);
  if (landed.length) {
    const l = landed[0];
    await page.goto(cfg.base + `/move?repo=acme%2Fapp&from=${encodeURIComponent(l.from)}`, { waitUntil: 'load' });
    const stands = await page.evaluate(() => [...document.querySelectorAll('table tr')].map((r) => r.textContent));
    notes.landed_stands = stands.slice(0, 9);
    check(stands.some((r) => r.startsWith('Merged') && /merged .* into main as [0-9a-f]{7}/.test(r)),
          `the landed change's merge: ${stands}`);
    check(stands.some((r) => r === 'Waiting onnothing: it merged.'), `the landed change waits on nothing: ${stands}`);
    check(!stands.some((r) => r.includes('no PR on this branch') || r.includes('not open now')),
          `the landed change is not said closed: ${stands}`);
    const title = await page.title();
    const known = ['first', 'second', 'fourth', cfg.hostile_title, 'a change whose branch name is long'];
    check(known.some((t) => title === `#${l.change} ${t} · Halvorix`), `the landed change's page title: ${title}`);
  }
  // The hostile title names its page as text.
  await page.goto(cfg.base + '/move?repo=acme%2Fapp&from=c3', { waitUntil: 'load' });
  check((await page.title()).includes(cfg.hostile_title), `the hostile title names its page: ${await page.title()}`);
  check((await injected(page)).length === 0, `the hostile change's page holds injected elements: ${await injected(page)}`);

  // ---- live: the slow change's own check turns green on the open front page ----
  await page.goto(cfg.base + '/', { waitUntil: 'load' });
  await waitFor(page, () => {
    const ind = document.querySelector('.live-ind');
    return ind && !ind.classList.contains('down') && (ind.getAttribute('aria-label') || '').startsWith('Live');
  }, null, 'the live indicator says the stream is up');
  // Notes when the green chip first appears, against the page's own clock,
  // so the fetch that brought it can be told from the patch.
  await page.evaluate((branch) => {
    window.__hx_not_reloaded = true;
    performance.clearResourceTimings();
    window.__hx_green = () => {
      for (const table of document.querySelectorAll('table')) {
        const cap = table.querySelector('caption');
        if (!cap || cap.textContent !== 'The latest check results') continue;
        for (const tr of table.tBodies[0].rows)
          if (tr.cells[0].innerHTML.includes('from=' + branch) && tr.cells[1].querySelector('.v-green')) return true;
      }
      return false;
    };
    new MutationObserver((_, obs) => {
      if (window.__hx_green_at === undefined && window.__hx_green()) {
        window.__hx_green_at = performance.now();
        obs.disconnect();
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }, cfg.slow_branch);
  const opened = Date.now();
  fs.writeFileSync(path.join(cfg.gate, cfg.slow_branch), 'go\n');
  // A reload would lose the page's own function: the wait then fails.
  const green = await waitFor(page, () => window.__hx_green !== undefined && window.__hx_green(), null,
                              'the slow change shows green without a reload');
  notes.gate_to_green_ms = Date.now() - opened;
  // The last page fetch that ended before the chip showed: how long the
  // server took to answer it, and from its last byte to the patched page.
  Object.assign(notes, await page.evaluate(() => {
    const at = window.__hx_green_at;
    const fetches = performance.getEntriesByType('resource')
      .filter((e) => e.initiatorType === 'fetch' && at !== undefined && e.responseEnd <= at);
    const last = fetches[fetches.length - 1];
    if (!last) return { live_fetches: fetches.length };
    return {
      live_fetches: fetches.length,
      live_fetch_ms: Math.round(last.responseEnd - last.startTime),
      live_server_ms: Math.round(last.responseStart - last.requestStart),
      live_patch_ms: Math.round((at - last.responseEnd) * 10) / 10,
    };
  }));
  check(await page.evaluate(() => window.__hx_not_reloaded === true), 'the page was patched, not reloaded');
  if (green) await shoot(page, 'front-live');
  check(errors.length === 0, `page errors: ${errors}`);
} catch (e) {
  failures.push('the script failed: ' + (e && e.stack || e));
} finally {
  await browser.close();
}
done();
