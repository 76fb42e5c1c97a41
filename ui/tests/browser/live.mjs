// The live-page script (ui/assets/files/site/live.js) in headless Chromium
// against a small server of this script's own on 127.0.0.1: a page whose
// rows, counter and form change between two versions, and the event stream
// the script follows, whose messages this script sends. It checks that a
// burst of news makes at most two fetches, that a moved row is moved (the
// same element), a new row flashes, a counter counts up in its own format,
// a half-typed form is left alone, and that a page answer of 401 reloads
// the page. Settings come in HX_BROWSER; it prints one JSON report.
import fs from 'node:fs';
import http from 'node:http';
import { launch, reporter } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const { failures, notes, check, done } = reporter();
const LIMIT = cfg.limit_ms || 60000;
const script = fs.readFileSync(cfg.live_js);

const versions = [
  { total: '1,204', rows: [[1, 'waiting'], [2, 'testing']], form: 'server 0' },
  { total: '1,310', rows: [[2, 'testing'], [1, 'landed'], [3, 'new']], form: 'server 1' },
];
const pageOf = (v) => '<!doctype html><html lang=en><head><meta charset=utf-8><title>live</title>' +
  '<script src="/assets/live.js" defer data-refresh="2"></script></head><body>' +
  '<header class=bar><div class=bar-end></div></header>' +
  `<p>Total <b id=total>${v.total}</b></p><table><tbody id=rows>` +
  v.rows.map(([n, what]) => `<tr><td><a href="/x/${n}">row ${n}</a></td><td>${what}</td></tr>`).join('') +
  `</tbody></table><form id=f><input name=q value="${v.form}"></form></body></html>`;

let version = 0, fetches = 0, refuse = false, lastId = 0;
const streams = new Set();
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname === '/assets/live.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' });
    return res.end(script);
  }
  if (url.pathname === '/live') {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
    res.write('retry: 100\n\n');
    streams.add(res);
    req.on('close', () => streams.delete(res));
    return undefined;
  }
  if (url.pathname === '/page') {
    if (req.headers['x-live'] === '1') {
      ++fetches;
      if (refuse) {
        res.writeHead(401);
        return res.end();
      }
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    return res.end(pageOf(versions[version]));
  }
  res.writeHead(404);
  return res.end();
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

// `n` messages `at` with the given `why`, in one write to every open stream.
const send = (n, why) => {
  let text = '';
  for (let i = 0; i < n; ++i) text += `id: ${++lastId}\nevent: at\ndata: {"why":"${why}"}\n\n`;
  for (const s of streams) s.write(text);
};
const until = async (what, fn) => {
  const end = Date.now() + LIMIT;
  while (!fn()) {
    if (Date.now() > end) throw new Error(`timed out waiting: ${what}`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
};

const browser = await launch(cfg);
try {
  const page = await browser.newPage();
  const waitFor = (fn, what) => page.waitForFunction(fn, { timeout: LIMIT, polling: 20 }).catch(() => {
    throw new Error(`timed out waiting: ${what}`);
  });
  await page.goto(base + '/page', { waitUntil: 'load' });
  await until('the page follows the stream', () => streams.size > 0);
  send(1, 'ping');
  await waitFor(() => (document.querySelector('.live-ind')?.getAttribute('aria-label') || '').startsWith('Live'),
                'the indicator says live');
  await page.evaluate(() => {
    window.__marker = true;
    window.__row2 = document.querySelector('a[href="/x/2"]').closest('tr');
    window.__totals = [];
    window.__flashed = [];
    new MutationObserver(() => window.__totals.push(document.getElementById('total').textContent))
      .observe(document.getElementById('total'), { subtree: true, childList: true, characterData: true });
    new MutationObserver((records) => {
      for (const r of records)
        if (r.target.classList && r.target.classList.contains('live-flash')) window.__flashed.push(r.target.textContent);
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['class'] });
  });
  await page.focus('#f input');
  await page.keyboard.press('End');
  await page.keyboard.type(' typed');
  await page.evaluate(() => document.activeElement.blur());

  version = 1;
  fetches = 0;
  send(10, 'events');
  await waitFor(() => document.getElementById('total').textContent === '1,310' &&
                      document.querySelectorAll('#rows tr').length === 3, 'the page shows the new version');
  const seen = await page.evaluate(() => ({
    moved: document.querySelector('#rows tr') === window.__row2,
    order: [...document.querySelectorAll('#rows tr')].map((tr) => tr.textContent),
    totals: window.__totals,
    flashed: window.__flashed,
    typed: document.querySelector('#f input').value,
    marker: window.__marker === true,
  }));
  notes.burst_fetches = fetches;
  notes.totals = seen.totals;
  check(fetches >= 1 && fetches <= 2, `ten messages made ${fetches} fetches`);
  check(seen.moved, 'the row that moved up is the same element');
  check(JSON.stringify(seen.order) === JSON.stringify(['row 2testing', 'row 1landed', 'row 3new']), `rows: ${seen.order}`);
  check(seen.flashed.some((t) => t.includes('row 3')), `the new row flashed: ${seen.flashed}`);
  check(seen.totals.some((t) => t !== '1,204' && t !== '1,310' && /^1,[23]\d\d$/.test(t)),
        `the counter counted up with its comma: ${seen.totals}`);
  check(seen.totals[seen.totals.length - 1] === '1,310', 'the counter ends on the new value');
  check(seen.typed === 'server 0 typed', `the half-typed form was kept: ${seen.typed}`);
  check(seen.marker, 'the page was patched, not reloaded');

  // A page answer of 401 (the session ended) reloads the page: the sign-in road.
  refuse = true;
  await Promise.all([page.waitForNavigation({ waitUntil: 'load', timeout: LIMIT }), Promise.resolve(send(1, 'events'))]);
  check(await page.evaluate(() => window.__marker === undefined), 'a 401 reloaded the page');
} catch (e) {
  failures.push('the script failed: ' + (e && e.stack || e));
} finally {
  await browser.close();
  for (const s of streams) s.end();
  server.close();
}
done();
