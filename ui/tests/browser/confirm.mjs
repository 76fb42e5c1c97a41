// The line a live page shows after a form is posted, through the live patch
// that follows, in headless Chromium against a running daemon for the
// browser test (ui/tests/browser_test.cpp), which gave this run's settings
// (the JSON in HX_BROWSER). A member turns one of the tenant's own backends
// off for a repo on the Backends page and puts a change that is testing
// first on its page; the operator, signed in with the host's token, pins the
// baseline on the install's brain page. On each page answering the post,
// the page's first live fetch is held until this script has changed what
// the page shows (the backend off for the whole tenant, by a post; the
// change's checks let end, by opening their gate; the pin lifted, by a
// post), then let go: the patch shows the change, and the line saying what
// the form did is still there, once, on a page that was patched and not
// reloaded. It prints one JSON report.
import fs from 'node:fs';
import path from 'node:path';
import { launch, reporter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const LIMIT = cfg.limit_ms || 60000;

// Every live fetch of the page (header X-Live) is held: `waitHeld(n)` waits
// until n have come, and `release(i)` lets the i-th (from 1) go on and every
// later one through. A page's first live fetch follows its stream's first
// answer at once, so a page is known to have asked once its fetch is held;
// a held fetch also keeps that page from asking again.
async function holdLive(page) {
  const held = [];
  let through = false;
  let wake = () => {};
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (r.isInterceptResolutionHandled()) return;
    if (!through && r.headers()['x-live'] === '1') {
      held.push(r);
      wake();
      return;
    }
    r.continue();
  });
  return {
    async waitHeld(n, what) {
      const end = Date.now() + LIMIT;
      while (held.length < n) {
        if (Date.now() > end) throw new Error(`timed out waiting: ${what}`);
        await new Promise((ok) => {
          wake = ok;
          setTimeout(ok, 200);
        });
      }
    },
    async release(i) {
      through = true;
      await held[i - 1].continue();
    },
  };
}

// Counts the page's patches from now on and marks the document, so a reload
// shows as the mark gone.
const watchPatches = (page) => page.evaluate(() => {
  window.__patches = 0;
  window.__marker = true;
  document.addEventListener('live:patched', () => { window.__patches += 1; });
});

// The page's lines that say how something went (class ok or err).
const keptLines = (page) => page.evaluate(() => [...document.querySelectorAll('main p.ok, main p.err')]
  .map((e) => e.textContent));

// A post sent from the page with its session, as a form would send it.
const postFrom = (page, path, fields) => page.evaluate(async (path, fields) => {
  const r = await fetch(path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  });
  return r.status;
}, path, fields);

const waitFor = (page, fn, what, arg) => page.waitForFunction(fn, { timeout: LIMIT, polling: 50 }, arg).catch(() => {
  throw new Error(`timed out waiting: ${what}`);
});

const browser = await launch(cfg);
try {
  // ---- the Backends page: a member turns a backend off for a repo ----
  {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const live = await holdLive(page);
    await page.goto(cfg.base + '/login?next=%2Fbackends', { waitUntil: 'load' });
    await page.type('form.form input[name=user]', cfg.user);
    await page.type('form.form input[name=password]', cfg.password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
    check(new URL(page.url()).pathname === '/backends', `signed in to ${page.url()}`);
    await live.waitHeld(1, 'the Backends page asks for its first patch');
    const row = `form:has(input[name=backend][value="${cfg.backend}"])`;
    await page.$eval(`${row} select[name=repo]`, (s, repo) => { s.value = repo; }, cfg.repo);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`${row} button[value=disable]`)]);
    await live.waitHeld(2, 'the answer of the post asks for its first patch');
    await watchPatches(page);
    const said = `${cfg.backend} is off for ${cfg.repo}.`;
    const before = await keptLines(page);
    check(JSON.stringify(before) === JSON.stringify([said]), `the post's line: ${JSON.stringify(before)}`);
    const state = () => page.evaluate((name) => {
      for (const tr of document.querySelectorAll('tr'))
        if (tr.cells[0] && tr.cells[0].textContent === name) return tr.cells[1].textContent;
      return null;
    }, cfg.backend);
    check((await state()) === 'on', `the backend before: ${await state()}`);
    check((await postFrom(page, '/backends', { do: 'disable', backend: cfg.backend })) === 200,
          'the backend is turned off for the whole tenant');
    await live.release(2);
    await waitFor(page, () => window.__patches >= 1, 'the patch');
    notes.backends = { kept: await keptLines(page), state: await state() };
    check((await state()) === 'off', `the patch shows the backend off: ${await state()}`);
    check(JSON.stringify(await keptLines(page)) === JSON.stringify([said]),
          `the post's line after the patch: ${JSON.stringify(await keptLines(page))}`);
    check(await page.evaluate(() => window.__marker === true), 'the Backends page was reloaded, not patched');
    await context.close();
  }

  // ---- a change's page: the member puts a change that is testing first ----
  // A done action answers with a redirect to the page's address naming it,
  // so the notice is drawn by every fetch of that address. What the patch
  // brings: the change's checks end once this script opens their gate.
  {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const live = await holdLive(page);
    const at = `/move?repo=${encodeURIComponent(cfg.repo)}&from=${cfg.testing}`;
    await page.goto(cfg.base + '/login?next=' + encodeURIComponent(at), { waitUntil: 'load' });
    await page.type('form.form input[name=user]', cfg.user);
    await page.type('form.form input[name=password]', cfg.password);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);
    await live.waitHeld(1, "the change's page asks for its first patch");
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#actions button[value=first]')]);
    await live.waitHeld(2, 'the page the action leads to asks for its first patch');
    await watchPatches(page);
    const read = () => page.evaluate(() => {
      const main = document.querySelector('main').cloneNode(true);
      const notes = [...main.querySelectorAll('#actions .note')];
      const said = notes.map((n) => n.textContent);
      for (const n of notes) n.remove();
      return { notes: said, rest: main.textContent };
    });
    const before = await read();
    check(before.notes.length === 1 && before.notes[0].startsWith('Put first'),
          `the page after putting it first: ${JSON.stringify(before.notes)} at ${page.url()}`);
    fs.writeFileSync(path.join(cfg.gate, 'go'), 'go\n');
    // The page's address, fetched as any reader would, until it is drawn
    // without its refresh: the change's checks have ended.
    const end = Date.now() + 2 * LIMIT;
    while (await page.evaluate(async () => (await (await fetch(location.href)).text()).includes('data-refresh='))) {
      if (Date.now() > end) throw new Error("timed out waiting: the change's checks end");
      await new Promise((ok) => setTimeout(ok, 200));
    }
    await live.release(2);
    await waitFor(page, () => window.__patches >= 1, 'the patch');
    const after = await read();
    notes.move = after.notes;
    check(after.rest !== before.rest, 'the patch changed nothing on the change\'s page');
    check(JSON.stringify(after.notes) === JSON.stringify(before.notes), `the notice after the patch: ${JSON.stringify(after.notes)}`);
    check(await page.evaluate(() => window.__marker === true), "the change's page was reloaded, not patched");
    await context.close();
  }

  // ---- the install's brain page: the operator pins the baseline ----
  {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const live = await holdLive(page);
    await page.goto(cfg.base + '/login', { waitUntil: 'load' });
    await page.click('details.auth-alt summary');
    await page.type('input[name=token]', cfg.host_token);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('details.auth-alt button')]);
    await page.goto(cfg.base + '/install/brain', { waitUntil: 'load' });
    await live.waitHeld(1, 'the brain page asks for its first patch');
    const pin = 'form.f-bar:has(input[name=do][value=pin])';
    await page.$eval(`${pin} select[name=question]`, (s) => { s.value = 'place'; });
    await page.$eval(`${pin} select[name=tenant]`, (s, t) => { s.value = t; }, cfg.tenant);
    await page.$eval(`${pin} input[name=why]`, (i) => { i.value = 'a bad week'; });
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`${pin} button`)]);
    await live.waitHeld(2, 'the answer of the pin asks for its first patch');
    await watchPatches(page);
    const unpins = () => page.evaluate(() => [...document.querySelectorAll('form button')].map((b) => b.textContent)
      .filter((t) => t.startsWith('Unpin')));
    check(JSON.stringify(await keptLines(page)) === '["Pinned."]', `the pin's line: ${JSON.stringify(await keptLines(page))}`);
    check((await unpins()).includes(`Unpin place in ${cfg.tenant}`), `the pin's button: ${await unpins()}`);
    const csrf = await page.$eval(`${pin} input[name=csrf]`, (i) => i.value);
    check((await postFrom(page, '/install/brain', { csrf, do: 'unpin', question: 'place', tenant: cfg.tenant })) === 200,
          'the pin is lifted');
    await live.release(2);
    await waitFor(page, () => window.__patches >= 1, 'the patch');
    notes.brain = { kept: await keptLines(page), unpins: await unpins() };
    check((await unpins()).length === 0, `the patch shows no pin: ${await unpins()}`);
    check(JSON.stringify(await keptLines(page)) === '["Pinned."]',
          `the pin's line after the patch: ${JSON.stringify(await keptLines(page))}`);
    check(await page.evaluate(() => window.__marker === true), 'the brain page was reloaded, not patched');
    await context.close();
  }
} catch (e) {
  failures.push('the script failed: ' + (e && e.stack || e));
} finally {
  await browser.close();
}
done();
