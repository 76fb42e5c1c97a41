// The cost, waste, spend, analysis, workflows, jobs and unshipped pages of a
// running daemon whose changes landed and whose checks and a job ran, for the
// browser test (ui/tests/browser_test.cpp), in the light and the dark theme:
// each page answers 200 and shows what its answers hold, its texts all read
// against what lies under them, no outside text became markup, and the cost
// trends are inline SVG whose lines and areas are drawn in both themes.
// Settings come in HX_BROWSER. It takes screenshots of each page, prints one
// JSON report and exits 1 when a check failed.
import { drive, inBothThemes, injected, lowContrast, reporter, shooter, tableRows } from './launch.mjs';

const cfg = JSON.parse(process.env.HX_BROWSER);
const report = reporter();
const { notes, check } = report;
const shoot = shooter(cfg.shots);

const drawn = (colour) => colour && colour !== 'none' && colour !== 'rgba(0, 0, 0, 0)';

// The inline charts of the page: each spark's and wide chart's strokes and
// fills as the theme resolves them.
const readCharts = (page) => page.evaluate(() => {
  const style = (el) => { const s = getComputedStyle(el); return { stroke: s.stroke, fill: s.fill }; };
  const box = (el) => { const r = el.getBoundingClientRect(); return { w: Math.round(r.width), h: Math.round(r.height) }; };
  return {
    sparks: [...document.querySelectorAll('svg.spark')].map((s) => ({ ...box(s), lines: [...s.querySelectorAll('polyline')].map(style) })),
    charts: [...document.querySelectorAll('svg.chart')].map((s) => ({
      ...box(s),
      lines: [...s.querySelectorAll('.line')].map(style),
      areas: [...s.querySelectorAll('.area')].map(style),
      axes: [...s.querySelectorAll('.axis')].map(style),
    })),
    notEnough: [...document.querySelectorAll('span.dim')].filter((s) => /^not enough/.test(s.textContent)).length,
  };
});

await drive(cfg, report, async (page) => {
  await page.goto(cfg.base + '/login', { waitUntil: 'load' });
  await page.type('form.form input[name=user]', cfg.user);
  await page.type('form.form input[name=password]', cfg.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form.form button.btn-ink')]);

  notes.pages = {};
  const read = async (url, shot) => {
    const answer = await page.goto(cfg.base + url, { waitUntil: 'load' });
    const status = answer ? answer.status() : 0;
    const text = await page.evaluate(() => document.body.innerText);
    notes.pages[url] = status;
    check(status === 200, `${url} answered ${status}`);
    check(!/internal error|could not be read|not in this build/i.test(text), `${url} shows a failure: ${text.slice(0, 300)}`);
    const errs = await page.evaluate(() => [...document.querySelectorAll('p.err')].map((p) => p.innerText));
    check(errs.length === 0, `${url} shows an error: ${errs}`);
    const low = await inBothThemes(page, () => lowContrast(page));
    for (const scheme of ['light', 'dark'])
      check(low[scheme].length === 0, `${url} in the ${scheme} theme has text below its contrast: ${JSON.stringify(low[scheme].slice(0, 6))}`);
    // No table is wider than its ledger at the desktop size: nothing hides past its edge.
    const wide = await page.evaluate(() => [...document.querySelectorAll('.ledger')].flatMap((l) => {
      const t = l.querySelector('table');
      return t && t.getBoundingClientRect().width > l.clientWidth + 1 ? [l.getAttribute('aria-label')] : [];
    }));
    check(wide.length === 0, `${url} has tables wider than their ledger: ${wide}`);
    check((await injected(page)).length === 0, `${url} holds injected elements: ${JSON.stringify(await injected(page))}`);
    await shoot(page, shot);
    return text;
  };

  // The cost page's trends: inline SVG, drawn in both themes.
  const cost = await read('/cost', 'money-cost');
  check(/Cost per merged PR/.test(cost) && /Trends · 7 d, by day/.test(cost), `the cost page's trends: ${cost.slice(0, 400)}`);
  const charts = await inBothThemes(page, () => readCharts(page));
  notes.charts = charts;
  for (const [scheme, c] of Object.entries(charts)) {
    check(c.charts.length >= 1 && c.charts.every((b) => b.w >= 400 && b.h >= 120 && b.axes.every((a) => drawn(a.stroke))),
          `${scheme}: the wide charts: ${JSON.stringify(c.charts)}`);
    check(c.charts.every((b) => b.lines.every((l) => drawn(l.stroke) && l.fill === 'none') && b.areas.every((a) => drawn(a.fill))),
          `${scheme}: a wide chart's line or area is not drawn: ${JSON.stringify(c.charts)}`);
    check(c.sparks.every((s) => s.lines.length && s.lines.every((l) => drawn(l.stroke) && l.fill === 'none')),
          `${scheme}: a spark's line is not drawn: ${JSON.stringify(c.sparks)}`);
    check(c.sparks.length + c.notEnough >= 5, `${scheme}: the trend rows' sparks: ${JSON.stringify(c)}`);
  }
  const spent = await tableRows(page, 'Each measure over the window and against the window before');
  check(spent && spent.length >= 4, `the trends table: ${JSON.stringify(spent)}`);

  // Each tab shows what the costs answer holds.
  await read('/cost?days=1&tab=summary', 'money-cost-summary');
  const where = await tableRows(page, 'Cost by where it ran');
  check(where && where.length >= 1 && where[0].length === 7, `where it ran: ${JSON.stringify(where)}`);
  await read('/cost?tab=checks', 'money-cost-checks');
  const checks = await tableRows(page, 'The ten most costly checks');
  check(checks && checks.some((r) => r[0].text.startsWith('lint')), `the most costly checks: ${JSON.stringify(checks)}`);
  const prs = await tableRows(page, 'The ten most costly PRs');
  check(prs && prs.some((r) => r[0].text.startsWith('good')), `the most costly PRs: ${JSON.stringify(prs)}`);
  await read('/cost?tab=repos', 'money-cost-repos');
  const repos = await tableRows(page, 'Spent and saved by repo');
  check(repos && repos.some((r) => r[0].text === cfg.repo), `spent by repo: ${JSON.stringify(repos)}`);
  await read('/cost?tab=days', 'money-cost-days');
  const days = await tableRows(page, 'Cost by day');
  check(days && days.length >= 1 && !/no data/.test(days[0][0].text), `cost by day: ${JSON.stringify(days)}`);

  await read('/waste', 'money-waste');
  const savings = await tableRows(page, 'Savings by source');
  check(savings && savings.length >= 3, `the savings: ${JSON.stringify(savings)}`);

  await read('/spend', 'money-spend');
  const usage = await tableRows(page, 'Usage by repo, backend owner and size');
  check(usage && usage.some((r) => r[0].text === cfg.repo && Number(r[2].text) >= 1), `the usage: ${JSON.stringify(usage)}`);
  const forge = await tableRows(page, 'Forge API left, and requests');
  check(forge && forge.some((r) => r[0].text.startsWith(cfg.repo)), `the forge API: ${JSON.stringify(forge)}`);

  const analysis = await read('/analysis', 'money-analysis');
  check(/facts/.test(analysis), `the analysis page: ${analysis.slice(0, 300)}`);
  await read('/analysis?change=' + encodeURIComponent(cfg.head), 'money-facts');
  const facts = await tableRows(page, 'Facts');
  check(facts && facts.length >= 1, `the facts of the change: ${JSON.stringify(facts)}`);

  await read('/workflows', 'money-workflows');
  await read('/unshipped', 'money-unshipped');

  const jobs = await read('/jobs', 'money-jobs');
  check(jobs.includes(cfg.job), `the jobs page names the job: ${jobs.slice(0, 400)}`);
  const history = await tableRows(page, 'Each run, newest first');
  check(history && history.length >= 1, `the history: ${JSON.stringify(history)}`);
  const listed = await tableRows(page, 'Each job, its schedule, next run and last run');
  check(listed && listed.some((r) => r[0].text.includes(cfg.hostile_argv)), `the job's command as text: ${JSON.stringify(listed)}`);
  const log = await read('/jobs?log=' + encodeURIComponent(cfg.run), 'money-jobs-log');
  check(log.includes(cfg.hostile_argv), `the run's log view: ${log.slice(0, 400)}`);
});
